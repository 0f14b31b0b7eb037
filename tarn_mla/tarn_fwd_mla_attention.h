// The split-KV attention kernel: one block per (query-row tile, key head, scheduler partition).
#pragma once

#include "tarn_mla/hw.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn {

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
TARN_KERNEL void tarn_fwd_splitkv_mla_kernel(const Tarn_fwd_mla_params params) {
  (void)params;
}

}  // namespace tarn

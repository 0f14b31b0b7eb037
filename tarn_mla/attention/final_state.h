// The final state of a query row as the call asks for it: the base of its log-sum-exp and the
// attention sink of its query head. The attention kernel's epilogue makes the final rows of the
// sequences one block covered whole, the combine those of the sequences the schedule cut (whose
// pieces stay natural and without the sink): both read the sink here, so that they agree on whose it is.
#pragma once

#include <cstdint>

#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

constexpr float kLog2e = 1.44269504f;  // log2(e) rounded to float

// The sink logit (natural-log units) of folded row `row` of key head `head`: the row's query head
// is head * ngroups + row % ngroups (the fold's order).
TARN_DEVICE float sink_of_row(const Tarn_fwd_mla_params& params, int head, int row) {
  const int query_head = head * params.ngroups + row % params.ngroups;
  return params.sink_ptr[Tarn_fwd_mla_params::index_t(query_head) * params.sink_stride];
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

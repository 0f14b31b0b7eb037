// Emulated build only: the attention launcher the host entry calls runs the checked copy of the
// kernels, or their results-only copy when launches are results-only (TARN_SIM_CHECKS=0). Both
// copies are the same sources and launchers, compiled twice: the results-only one without the
// memory-access instrumentation that feeds the emulator's checkers (most of the time kernel code
// spends), so it computes the same results and checks nothing but what the emulated instructions
// themselves check. Each copy's definitions live in an inline namespace of its own
// (hw/kernel_namespace.h), which is how this file names them.
#include <cutlass/numeric_types.h>

#include "tarn_mla/tarn_mla.h"
#include "tarn_sim/runtime.h"

namespace tarn {
inline namespace checked {
template <typename T, int Headdim>
void run_attention(Tarn_fwd_mla_params& params, cudaStream_t stream);
}  // namespace checked
inline namespace results_only {
template <typename T, int Headdim>
void run_attention(Tarn_fwd_mla_params& params, cudaStream_t stream);
}  // namespace results_only
}  // namespace tarn

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params& params, cudaStream_t stream) {
  if (tarn::sim::checks_enabled())
    tarn::checked::run_attention<T, Headdim>(params, stream);
  else
    tarn::results_only::run_attention<T, Headdim>(params, stream);
}

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, tarn::geometry::kHeadDim>(Tarn_fwd_mla_params& params,
                                                                                     cudaStream_t stream);
template void run_mha_fwd_splitkv_mla<cutlass::half_t, tarn::geometry::kHeadDim>(Tarn_fwd_mla_params& params,
                                                                                 cudaStream_t stream);

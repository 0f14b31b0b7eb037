// Emulated build only: the attention launcher the host entry calls runs the checked copy of the
// kernels, or their results-only copy when launches are results-only (TARN_SIM_CHECKS=0, see
// results_only.h). Both copies are the same sources and launchers.
#include <cutlass/numeric_types.h>

#include "tarn_mla/tarn_mla.h"
#include "tarn_sim/runtime.h"

template <typename T, int Headdim>
void checked_run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params& params, cudaStream_t stream);
template <typename T, int Headdim>
void results_only_run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params& params, cudaStream_t stream);

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params& params, cudaStream_t stream) {
  if (tarn::sim::checks_enabled()) checked_run_mha_fwd_splitkv_mla<T, Headdim>(params, stream);
  else results_only_run_mha_fwd_splitkv_mla<T, Headdim>(params, stream);
}

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, tarn::geometry::kHeadDim>(Tarn_fwd_mla_params& params,
                                                                                     cudaStream_t stream);
template void run_mha_fwd_splitkv_mla<cutlass::half_t, tarn::geometry::kHeadDim>(Tarn_fwd_mla_params& params,
                                                                                 cudaStream_t stream);

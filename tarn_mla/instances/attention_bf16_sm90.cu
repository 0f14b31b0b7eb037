// The bf16 instance of the attention launcher and of the kernels it launches.
#include "tarn_mla/launch.h"

template void tarn::run_attention<cutlass::bfloat16_t, tarn::geometry::kHeadDim>(Tarn_fwd_mla_params& params,
                                                                               cudaStream_t stream);
#if !defined(TARN_EMULATED)
template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, tarn::geometry::kHeadDim>(Tarn_fwd_mla_params& params,
                                                                     cudaStream_t stream);
#endif

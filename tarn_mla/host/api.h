// Host entries of the operators (api.cpp: the schedule and the forward; merge.cpp: the merge of
// attention states), as the operator registration binds them.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/DispatchKey.h>
#include <c10/core/DispatchKeySet.h>

namespace tarn::host {
// The dispatch key of the tensors this build serves: the emulated build stands host memory in for
// device memory, so its operators answer the CPU key.
#if defined(TARN_EMULATED)
constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CPU;
#else
constexpr c10::DispatchKey kDispatchKey = c10::DispatchKey::CUDA;
#endif
}  // namespace tarn::host

// The host functions the registration binds, each for this build's key and for the Meta key: the
// dispatch key set of a call tells a device call from a traced one (FakeTensor, torch.compile,
// torch.export, meta tensors), which makes the same checks and allocations and launches nothing.
std::vector<at::Tensor> get_mla_metadata(c10::DispatchKeySet keys, at::Tensor &seqlens_k,
                                         const int64_t num_heads_per_head_k, const int64_t num_heads_k,
                                         const std::optional<at::Tensor> &cu_seqlens_q = std::nullopt,
                                         const int64_t total_q = 0);

std::vector<at::Tensor> mha_fwd_kvcache_mla(c10::DispatchKeySet keys, at::Tensor &q, const at::Tensor &kcache,
                                            const std::optional<at::Tensor> &vcache_, const int64_t head_size_v,
                                            const at::Tensor &seqlens_k, const at::Tensor &block_table,
                                            const double softmax_scale, bool is_causal,
                                            const at::Tensor &tile_scheduler_metadata, const at::Tensor &num_splits,
                                            const std::optional<at::Tensor> &indices = std::nullopt,
                                            const std::optional<at::Tensor> &kv_scale = std::nullopt,
                                            const std::optional<at::Tensor> &cu_seqlens_q = std::nullopt,
                                            const int64_t cp_rank = 0, const int64_t cp_world = 1,
                                            const std::optional<at::Tensor> &cp_global_seqlens = std::nullopt,
                                            double lse_base = M_E,
                                            const std::optional<at::Tensor> &sink = std::nullopt);

std::vector<at::Tensor> merge_attention_states(c10::DispatchKeySet keys, const std::vector<at::Tensor> &outs,
                                               const std::vector<at::Tensor> &lses, double lse_base,
                                               const std::optional<at::Tensor> &sink = std::nullopt,
                                               std::optional<c10::ScalarType> out_dtype = std::nullopt);

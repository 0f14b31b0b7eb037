// The forward entry's view of decode context parallelism (cp_rank, cp_world, cp_global_seqlens):
// the call is one rank of a group that splits every sequence's keys between its ranks, interleaved
// (local key j of a sequence is its global key j * cp_world + cp_rank). The cache, the page table
// and the key lengths are the rank's own, and so is the schedule made from them; the rank's
// partial state (out, lse) is merged with the others' by merge_attention_states.
//
// Only the causal rule of several query tokens counts in global positions, from each sequence's
// global key length: a local length fits cp_world global ones, so the caller passes those
// (cp_global_seqlens, int32 (batch_size), read on the device only). A call of one query token, a
// non-causal one and a sparse one (whose index sets name local positions) need nothing more.
#pragma once

#include <cstdint>
#include <optional>

#include <torch/types.h>

#include "tarn_mla/host/args.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn::host {

class ContextParallelCall {
 public:
  // `causal`: the call keeps its causal mask (causal, with several query tokens).
  ContextParallelCall(int64_t rank, int64_t world, const std::optional<Arg> &global_seqlens, const Int &batch_size,
                      bool causal)
      : rank_(int(rank)), world_(int(world)) {
    TARN_CHECK(TARN_CHECK_AT_CP_GROUP, world >= 1 && world <= INT32_MAX,
               "cp_world must be at least 1 (the ranks of the context-parallel group; 1 without one), got ", world);
    TARN_CHECK(TARN_CHECK_AT_CP_GROUP, rank >= 0 && rank < world, "cp_rank must lie in [0, cp_world) = [0, ", world,
               "), got ", rank);
    if (global_seqlens) {
      const Arg &g = *global_seqlens;
      TARN_CHECK(TARN_CHECK_AT_CP_GLOBAL_SEQLENS, g.dtype() == torch::kInt32,
                 "cp_global_seqlens must have dtype int32, got ", g.tensor().scalar_type());
      TARN_CHECK(TARN_CHECK_AT_CP_GLOBAL_SEQLENS, g.on_device(), "cp_global_seqlens must be on CUDA");
      TARN_CHECK(TARN_CHECK_AT_CP_GLOBAL_SEQLENS, g.dim() == 1 && g.size(0) == batch_size,
                 "cp_global_seqlens must have shape (batch_size) = (", batch_size,
                 "), each sequence's key length over the whole group, got ", g.sizes());
      TARN_CHECK(TARN_CHECK_AT_CP_GLOBAL_SEQLENS, g.is_contiguous(), "cp_global_seqlens must be contiguous");
    }
    TARN_CHECK(TARN_CHECK_AT_CP_GLOBAL_SEQLENS, !causal || world == 1 || global_seqlens.has_value(),
               "causal attention of several query tokens under context parallelism (cp_world = ", world,
               ") needs cp_global_seqlens, each sequence's key length over the whole group: the local lengths "
               "leave the global query positions open");
    if (causal && world > 1) global_seqlens_ = global_seqlens;
  }

  void fill(Tarn_fwd_mla_params &params) const {
    params.cp_rank = rank_;
    params.cp_world = world_;
    params.cp_global_seqlens_ptr = global_seqlens_ ? global_seqlens_->data_ptr<int>() : nullptr;
  }
  // The global lengths the kernels read (undefined when they read none), for the call's launch memory.
  at::Tensor tensor() const { return global_seqlens_ ? global_seqlens_->tensor() : at::Tensor(); }

 private:
  int rank_, world_;
  std::optional<Arg> global_seqlens_;
};

}  // namespace tarn::host

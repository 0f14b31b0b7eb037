// The forward entry's view of a sparse call: every query token attends to its own chosen key
// positions (`indices`, int32 (batch_size, seqlen_q, topk)), so the kernels' work units are the
// tokens. Unit u = b * seqlen_q + t is one query token of one sequence, with its own index row and
// topk keys; the kernels see batch_size * seqlen_q units of one token each, whose folded rows are
// the query heads of one key head, and resolve each unit's positions through its sequence's key
// length and page-table row. A dense call (no indices) passes through unchanged.
#pragma once

#include <optional>

#include <torch/types.h>

#include "tarn_mla/host/args.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn::host {

// The index sets against the query's batch and length (no device read); causal masking is refused,
// since each token's set says what it sees.
inline void check_indices(const std::optional<Arg> &indices, const Int &batch_size, const Int &seqlen_q,
                          bool is_causal) {
  if (!indices) return;
  const Arg &idx = *indices;
  TARN_CHECK(TARN_CHECK_AT_INDICES, idx.dtype() == torch::kInt32, "indices must have dtype int32, got ",
             idx.tensor().scalar_type());
  TARN_CHECK(TARN_CHECK_AT_INDICES, idx.on_device(), "indices must be on CUDA");
  TARN_CHECK(TARN_CHECK_AT_INDICES, idx.dim() == 3, "indices must have shape (batch_size, seqlen_q, topk), got ",
             idx.dim(), " dimensions");
  TARN_CHECK(TARN_CHECK_AT_INDICES, idx.size(0) == batch_size && idx.size(1) == seqlen_q,
             "indices must have shape (batch_size, seqlen_q, topk) = (", batch_size, ", ", seqlen_q,
             ", topk) to match q, got ", idx.sizes());
  TARN_CHECK(TARN_CHECK_AT_INDICES, idx.stride(-1) == 1, "indices must have contiguous last dimension");
  // A token without a slot would have no key to attend to, nor a key block for its schedule.
  TARN_CHECK(TARN_CHECK_AT_INDICES, idx.size(2) >= 1,
             "indices: topk must be at least 1 (a token's unused slots hold -1), got ", idx.size(2));
  TARN_CHECK(TARN_CHECK_AT_INDICES, idx.size(2) <= int64_t(1) << 30, "indices: topk must be at most 2^30, got ",
             idx.size(2));
  TARN_CHECK(TARN_CHECK_AT_INDICES, !is_causal,
             "indices and causal=True cannot be combined: each query token attends to the keys its index set names");
}

class SparseCall {
 public:
  // The index sets must have passed check_indices.
  SparseCall(const std::optional<Arg> &indices, const Int &batch_size, const Int &seqlen_q)
      : batch_size_(batch_size), seqlen_q_(seqlen_q) {
    if (!indices) return;
    const Arg &idx = *indices;
    topk_ = narrowed(idx.size(2));
    rows_ = idx.reshape({batch_size * seqlen_q, topk_});  // a view when the strides allow one
  }

  bool on() const { return rows_.has_value(); }
  // The kernels' batch and query tokens per batch entry.
  Int units() const { return on() ? narrowed(batch_size_ * seqlen_q_) : batch_size_; }
  Int tokens() const { return on() ? Int(1) : seqlen_q_; }
  // The query as the kernels' units: (units, tokens, heads, head_size).
  Arg units_of(const Arg &q) const { return on() ? q.reshape({units(), Int(1), q.size(2), q.size(3)}) : q; }
  // The unfolded results back in the caller's (batch_size, seqlen_q, ...) shapes: out arrives as
  // (units, tokens, heads, head_size_v) and the log-sum-exps as (units, heads, tokens).
  Arg out_of_units(const Arg &out) const {
    return on() ? out.view({batch_size_, seqlen_q_, out.size(2), out.size(3)}) : out;
  }
  Arg lse_of_units(const Arg &lse) const {
    return on() ? lse.view({batch_size_, seqlen_q_, lse.size(1)}).transpose(1, 2) : lse;
  }

  void fill(Tarn_fwd_mla_params &params) const {
    if (!on()) return;
    params.indices_ptr = rows_->data_ptr<int>();
    params.indices_row_stride = rows_->stride(0).expect_int();
    params.topk = topk_.expect_int();
    params.tokens_per_sequence = seqlen_q_.expect_int();
  }
  // The index rows the kernels read (undefined for a dense call), for the call's launch memory.
  at::Tensor tensor() const { return on() ? rows_->tensor() : at::Tensor(); }

 private:
  Int batch_size_, seqlen_q_;
  Int topk_ = 0;
  std::optional<Arg> rows_;
};

}  // namespace tarn::host

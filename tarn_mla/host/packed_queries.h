// The forward entry's view of packed queries (cu_seqlens_q): q is (total_q, num_heads, head_size),
// sequence b owning tokens cu[b] .. cu[b+1] - 1. To the fold they are one batch entry of total_q
// tokens (a dense call, whose schedule's units are the query tiles of every sequence) or total_q
// entries of one token (a sparse call, whose units are the tokens anyway); the kernels read the
// offsets on the device to find each unit's rows and sequence. The entry never reads them: a bad
// packing gives wrong rows, never an access outside the call's tensors (the kernels clamp).
#pragma once

#include <optional>

#include <torch/types.h>

#include "tarn_mla/host/args.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn::host {

// The offsets of a call of batch_size sequences (no device read), as both entries check them, each
// in its own words: `prefix` opens every message, and `counted_from` names the tensor whose
// sequences the batch counts.
inline void check_packed_offsets(const Arg &cu, const Int &batch_size, const CheckPlace &where, const char *prefix,
                                 const char *counted_from) {
  TARN_CHECK_FROM(where, cu.dtype() == torch::kInt32, prefix, "cu_seqlens_q must have dtype int32, got ",
                  cu.tensor().scalar_type());
  TARN_CHECK_FROM(where, cu.on_device(), prefix, "cu_seqlens_q must be on CUDA");
  TARN_CHECK_FROM(where, cu.dim() == 1 && cu.size(0) == batch_size + 1, prefix,
                  "cu_seqlens_q must have shape (batch_size + 1) = (", batch_size + 1, "), one offset more than ",
                  counted_from, " has sequences, got ", cu.sizes());
  TARN_CHECK_FROM(where, cu.is_contiguous(), prefix, "cu_seqlens_q must be contiguous");
}

class PackedCall {
 public:
  PackedCall(const std::optional<Arg> &cu, const Arg &q, bool sparse) : cu_(cu), sparse_(sparse) {
    if (!cu_) return;
    TARN_CHECK(TARN_CHECK_AT_QUERY_RANK, q.dim() == 3,
               "q of packed queries (cu_seqlens_q) must be 3-dimensional (total_q, num_heads, head_size), got ",
               q.dim(), " dimensions");
    total_q_ = narrowed(q.size(0));
  }

  bool on() const { return cu_.has_value(); }
  const Int &total_q() const { return total_q_; }

  // The offsets against the batch of the page table (no device read).
  void check(const Int &batch_size) const {
    if (on()) check_packed_offsets(*cu_, batch_size, TARN_CHECK_PLACE(TARN_CHECK_AT_CU_SEQLENS_Q), "", "block_table");
  }

  // The query as batch entries of tokens (batch, tokens, heads, head_size), and a sparse call's index
  // sets as (batch, tokens, topk), which must be (total_q, topk).
  Arg entries_of(const Arg &q) const {
    if (!on()) return q;
    return sparse_ ? q.view({total_q_, Int(1), q.size(1), q.size(2)}) : q.view({Int(1), total_q_, q.size(1), q.size(2)});
  }
  std::optional<Arg> indices_of(const std::optional<Arg> &indices) const {
    if (!on() || !indices) return indices;
    const Arg &idx = *indices;
    TARN_CHECK(TARN_CHECK_AT_INDICES, idx.dim() == 2 && idx.size(0) == total_q_,
               "indices of packed queries must have shape (total_q, topk) = (", total_q_, ", topk), got ",
               idx.sizes());
    return idx.view({total_q_, Int(1), idx.size(1)});
  }

  // A dense call's schedule holds its units' tables after the prefix sums: it must be the one
  // get_mla_metadata made for these sizes.
  int64_t capacity(const Int &batch_size, const Int &ngroups) const {
    return on() && !sparse_ ? units_capacity(batch_size.guard_int(__FILE__, __LINE__),
                                             total_q_.guard_int(__FILE__, __LINE__),
                                             ngroups.guard_int(__FILE__, __LINE__))
                            : 0;
  }
  bool schedules_units() const { return on() && !sparse_; }

  void fill(Tarn_fwd_mla_params &params, int *num_splits, int64_t capacity, int num_seqs) const {
    if (!on()) return;
    params.cu_seqlens_q_ptr = cu_->data_ptr<int>();
    params.total_q = total_q_.expect_int();
    params.num_seqs = num_seqs;
    if (sparse_) return;
    // One tile per unit: the accumulator slots hold 64 rows, and the rows of a unit are found from
    // its sequence's offsets, not from a batch entry.
    params.batch_size = int(capacity);
    params.seqlen_q = tarn::geometry::kBlockM;
    params.q_batch_stride = params.o_batch_stride = params.lse_batch_stride = 0;
    params.unit_rows_ptr = num_splits;
    params.num_splits_ptr = num_splits + packed_num_splits_word(capacity);
  }

  // The unfolded results, (batch, tokens, heads, head_size_v) and (batch, heads, tokens), as
  // (total_q, heads, head_size_v) and (heads, total_q).
  Arg out_of_entries(const Arg &out) const {
    return on() ? out.view({total_q_, out.size(2), out.size(3)}) : out;
  }
  Arg lse_of_entries(const Arg &lse) const {
    if (!on()) return lse;
    if (!sparse_) return lse.view({lse.size(1), total_q_});
    return Arg(lse.view({total_q_, lse.size(1)}).tensor().t().contiguous(), lse.target());
  }
  at::Tensor tensor() const { return on() ? cu_->tensor() : at::Tensor(); }

 private:
  std::optional<Arg> cu_;
  bool sparse_;
  Int total_q_ = 0;
};

}  // namespace tarn::host

// The forward entry's view of the query and the results: the query's sizes, its fold (the query heads
// that share a key head become extra rows of it: folded row r of key head k is token r / ngroups of
// query head k * ngroups + r % ngroups), the outputs in the kernels' order, and their unfold into
// the caller's. Packed queries and index sets reach the fold through their own call objects.
#pragma once

#include <torch/types.h>

#include "tarn_mla/host/args.h"
#include "tarn_mla/host/packed_queries.h"
#include "tarn_mla/host/sparse_keys.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn::host {

class QueryCall {
 public:
  QueryCall(const Arg &q, const PackedCall &packed) : q_(q), entries_(q) {
    TARN_CHECK(TARN_CHECK_AT_QUERY_RANK, packed.on() || q.dim() == 4,
               "q must be 4-dimensional (batch_size, seqlen_q, num_heads, head_size), got ", q.dim(), " dimensions");
    // Packed queries are batch entries of tokens to everything but the page table's batch.
    entries_ = packed.entries_of(q);
    const auto sizes = entries_.sizes();
    batch_ = narrowed(sizes[0]);
    tokens_ = narrowed(sizes[1]);
    heads_ = narrowed(sizes[2]);
    head_size_ = narrowed(sizes[3]);
    TARN_CHECK(TARN_CHECK_AT_HEAD_SIZE_MULTIPLE_OF_8, head_size_ % 8 == 0, "head_size should be a multiple of 8");
  }

  const Int &batch() const { return batch_; }    // the query's batch entries
  const Int &tokens() const { return tokens_; }  // query tokens per entry
  const Int &head_size() const { return head_size_; }

  // The query heads per key head.
  Int groups_of(const Int &num_heads_k) const {
    TARN_CHECK(TARN_CHECK_AT_HEADS_DIVIDE, heads_ % num_heads_k == 0,
               "Number of heads in key/value must divide number of heads in query");
    return heads_ / num_heads_k;
  }

  // The folded query, (units, seqlen_q, num_heads_k, head_size): a view when the strides allow one,
  // else a contiguous copy; the record takes the strides of whichever results.
  const Arg &fold(const SparseCall &sparse, const Int &num_heads_k, const Int &ngroups) {
    units_ = sparse.units();
    unit_tokens_ = sparse.tokens();
    num_heads_k_ = num_heads_k;
    ngroups_ = ngroups;
    seqlen_q_ = narrowed(unit_tokens_ * ngroups);
    const Arg &q = q_;  // (the name the message gives)
    CHECK_ALIGNED(TARN_CHECK_AT_QUERY_ALIGNED, q, 16);
    folded_.emplace(sparse.units_of(entries_)
                        .view({units_, unit_tokens_, num_heads_k, ngroups, head_size_})
                        .transpose(2, 3)
                        .reshape({units_, seqlen_q_, num_heads_k, head_size_}));
    // Sizes are compared as the kernels will use them (narrowed to 32 bits).
    TARN_CHECK(TARN_CHECK_AT_FOLDED_QUERY_SHAPE,
               folded_->sizes() == c10::SymIntArrayRef({units_, seqlen_q_, num_heads_k, head_size_}),
               "q must have shape (batch_size, seqlen_q, num_heads, head_size)");
    return *folded_;
  }
  // After fold: the kernels' batch entries (work units) and folded rows per entry.
  const Int &units() const { return units_; }
  const Int &seqlen_q() const { return seqlen_q_; }
  void check_rows_32_bit() const {
    TARN_CHECK(TARN_CHECK_AT_QUERY_ROWS_32_BIT, units_ * seqlen_q_ <= Int(INT32_MAX) / num_heads_k_, "q holds ",
               units_, " × ", seqlen_q_, " × ", num_heads_k_,
               " rows (batch × folded query rows × key heads); the kernels index at most 2147483647");
  }

  // The outputs in the kernels' order, on the query's device (current since the entry began).
  void allocate_outputs(int64_t head_size_v, Target target) {
    const auto options = folded_->options();
    out_.emplace(empty({units_, seqlen_q_, num_heads_k_, head_size_v}, options, target));
    lse_.emplace(empty({units_, num_heads_k_, seqlen_q_}, options.dtype(at::kFloat), target));
  }

  void fill(Tarn_fwd_mla_params &params) const {
    params.batch_size = units_.expect_int();
    params.seqlen_q = seqlen_q_.expect_int();
    params.num_heads_k = num_heads_k_.expect_int();
    params.ngroups = ngroups_.expect_int();
    params.q_ptr = folded_->data_ptr();
    params.o_ptr = out_->data_ptr();
    params.softmax_lse_ptr = lse_->data_ptr();
    params.q_batch_stride = folded_->stride(0).expect_int();
    params.o_batch_stride = out_->stride(0).expect_int();
    params.q_row_stride = folded_->stride(-3).expect_int();
    params.o_row_stride = out_->stride(-3).expect_int();
    params.q_head_stride = folded_->stride(-2).expect_int();
    params.o_head_stride = out_->stride(-2).expect_int();
    params.lse_batch_stride = (num_heads_k_ * seqlen_q_).expect_int();
    params.lse_head_stride = seqlen_q_.expect_int();
  }
  const at::Tensor &out_tensor() const { return out_->tensor(); }
  const at::Tensor &lse_tensor() const { return lse_->tensor(); }

  // The results in the caller's token and head order.
  std::vector<at::Tensor> results(const PackedCall &packed, const SparseCall &sparse, int64_t head_size_v) const {
    const Arg out = packed.out_of_entries(sparse.out_of_units(
        out_->view({units_, unit_tokens_, ngroups_, num_heads_k_, head_size_v})
            .transpose(2, 3)
            .reshape({units_, unit_tokens_, heads_, head_size_v})));
    const Arg lse = packed.lse_of_entries(sparse.lse_of_units(
        lse_->view({units_, num_heads_k_, unit_tokens_, ngroups_}).transpose(2, 3).reshape({units_, heads_, unit_tokens_})));
    return {out.tensor(), lse.tensor()};
  }

 private:
  Arg q_, entries_;
  Int batch_ = 0, tokens_ = 0, heads_ = 0, head_size_ = 0;
  Int units_ = 0, unit_tokens_ = 0, num_heads_k_ = 0, ngroups_ = 0, seqlen_q_ = 0;
  std::optional<Arg> folded_, out_, lse_;
};

}  // namespace tarn::host

// Parameter records shared by the host entries and the kernels. Device translation units include
// this header, so it must stay free of torch headers.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>  // cudaStream_t

#include "tarn_mla/geometry.h"

// Member functions of the records that the host and the kernels both call.
#if defined(__CUDACC__)
#define TARN_MLA_HOST_DEVICE __host__ __device__
#else
#define TARN_MLA_HOST_DEVICE
#endif

// One attention call as the kernels see it: filled once per call by the forward entry, passed by
// value to the attention and combine kernels, never written by them. Sizes and counts are 32-bit,
// strides 64-bit in elements of their tensor. Rows are folded query rows (query heads sharing a key
// head become extra rows of it), so `seqlen_q` counts folded rows. The values are the first `d_v`
// columns of the key cache, read through `k_ptr` and its strides.
struct Tarn_fwd_mla_params {
  using index_t = int64_t;

  int batch_size;
  int seqlen_q;
  int d_v;
  int num_heads_k;
  int ngroups;
  bool is_causal;
  float softmax_scale;
  float softmax_scale_log2;
  int *__restrict__ seqlens_k_ptr;

  void *__restrict__ q_ptr;
  void *__restrict__ k_ptr;
  void *__restrict__ v_ptr;
  void *__restrict__ o_ptr;
  void *__restrict__ softmax_lse_ptr;

  index_t q_batch_stride;
  index_t k_batch_stride;
  index_t o_batch_stride;
  index_t q_row_stride;
  index_t k_row_stride;
  index_t o_row_stride;
  index_t q_head_stride;
  index_t k_head_stride;
  index_t o_head_stride;

  int *__restrict__ block_table_ptr;
  index_t block_table_batch_stride;
  int page_block_size;

  int *__restrict__ tile_scheduler_metadata_ptr;
  int num_sm_parts;
  int *__restrict__ num_splits_ptr;

  void *__restrict__ softmax_lse_accum_ptr;
  void *__restrict__ o_accum_ptr;

  // Sparse decoding (indices_ptr not null): the kernels' batch is one work unit per query token,
  // unit u being token u % tokens_per_sequence of sequence u / tokens_per_sequence (whose key length
  // and page-table row it uses); the unit attends to the topk key positions of its index row
  // (slots outside [0, key length) are unused).
  int *__restrict__ indices_ptr;
  index_t indices_row_stride;
  int topk;
  int tokens_per_sequence;

  // The key cache's form (geometry.h); the launcher chooses the kernels by it alone.
  tarn::geometry::CacheForm cache_form;
  // Dequantisation scale of an e4m3 cache of one scale (real value = stored value x scale): one
  // float32 in device memory, read by the kernel, so that a captured graph takes new contents. Null
  // for every other form. A cache of scaled rows holds its scales inline, and its strides count bytes.
  float *__restrict__ kv_scale_ptr;

  // The log-sum-exp rows: row r of head h of batch entry b is
  // softmax_lse_ptr[b * lse_batch_stride + h * lse_head_stride + r] (dense (batch, heads, seqlen_q),
  // or (heads, total rows) for packed queries, whose batch entry is 0).
  index_t lse_batch_stride;
  index_t lse_head_stride;

  // Packed queries (cu_seqlens_q_ptr not null): sequence s owns query tokens cu[s] .. cu[s+1] - 1 of
  // the total_q tokens, and its folded rows are rows cu[s] * ngroups .. cu[s+1] * ngroups - 1 of the
  // one batch entry of the folded query. A dense call's work units are the schedule's query tiles,
  // each described by its record in unit_rows_ptr (four int32: sequence, first folded row, folded
  // rows from there to the sequence's end, key length; made from the offsets clamped into
  // [0, total_q], and clamped again into the call's rows by the kernels), and seqlen_q is one tile,
  // the rows of an accumulator slot. A sparse call's units are the tokens, each finding its
  // sequence in the offsets.
  int *__restrict__ cu_seqlens_q_ptr;
  int total_q;
  int num_seqs;
  int *__restrict__ unit_rows_ptr;

  // Decode context parallelism: the call is rank cp_rank of a group of cp_world, whose cache, page
  // table and key lengths hold the rank's share of each sequence's keys, interleaved (local key j is
  // global key j * cp_world + cp_rank). Only the causal rule counts in global positions: it reads
  // each sequence's global key length from cp_global_seqlens_ptr, set for causal calls of a group of
  // more than one rank and null otherwise (attention/causal.h). Without context parallelism: 0, 1, null.
  int cp_rank;
  int cp_world;
  int *__restrict__ cp_global_seqlens_ptr;

  // The final states of the call's rows (written by the attention kernel's epilogue for a sequence
  // one block covered whole, by the combine for one the schedule cut): log-sum-exps in base 2 (else
  // natural), and null or one attention-sink logit per query head, sink_ptr[h * sink_stride] in
  // natural-log units of the scaled scores, added once to each final row's sum as a term without
  // output. The pieces of a cut sequence stay natural and without the sink: the combine weighs them
  // as in any other call.
  bool lse_base2;
  const float *__restrict__ sink_ptr;
  index_t sink_stride;
};

// Int32 words per tile-scheduler metadata row (tarn_mla/geometry.h names them): begin_idx,
// begin_seqlen, end_idx, end_seqlen, begin_n_split_idx, the row's entry of the list of cut
// sequences, then two reserved words, written 0 and read by nobody.
static constexpr int TileSchedulerMetaDataSize = tarn::geometry::kMetadataWords;

// The scheduler kernel's record.
struct Mla_metadata_params {
  int *__restrict__ seqlens_k_ptr;
  int *__restrict__ tile_scheduler_metadata_ptr;
  int *__restrict__ num_splits_ptr;
  int batch_size;
  int block_size_n;
  int fixed_overhead_num_blocks;
  int num_sm_parts;
  // Device scratch of batch_size + 1 + num_sm_parts words where metadata_needs_scratch holds
  // (unused otherwise): the cost prefix sums and the cut sequences of the walk.
  int64_t *__restrict__ scratch_ptr;
  // When not null, the number of sequences (work units) to schedule, read on the device: batch_size
  // is then only their capacity (the shared-memory and scratch layouts are sized by it).
  const int *__restrict__ batch_size_ptr;
};

// The work units of packed queries, made on the device before the walk (get_mla_units_kernel): every
// 64-row query tile of every sequence, each costing its sequence's key blocks. Its record:
struct Mla_units_params {
  const int *__restrict__ seqlens_k_ptr;     // num_seqs
  const int *__restrict__ cu_seqlens_q_ptr;  // num_seqs + 1
  int num_seqs;
  int total_q;
  int ngroups;
  int capacity;                        // units the tables hold (units_capacity)
  int *__restrict__ unit_rows_ptr;     // per unit: sequence, first folded row, rows to the end, key length
  int *__restrict__ unit_seqlens_k_ptr;  // per unit: its key length again, densely (the walk's lengths)
  int *__restrict__ count_ptr;         // the number of units, at most capacity
};

// An upper bound of the query tiles of packed queries of total_q tokens in num_seqs sequences with
// ngroups folded rows per token: a sequence of n > 0 tokens has ceil(n ngroups / 64) tiles, at most
// n ceil(ngroups / 64), and at most (n ngroups + 63) / 64.
inline int64_t units_capacity(int64_t num_seqs, int64_t total_q, int64_t ngroups) {
  const int64_t per_token = total_q * ((ngroups + tarn::geometry::kBlockM - 1) / tarn::geometry::kBlockM);
  const int64_t nonempty = num_seqs < total_q ? num_seqs : total_q;
  const int64_t by_rows = (total_q * ngroups + (tarn::geometry::kBlockM - 1) * nonempty) / tarn::geometry::kBlockM;
  return per_token < by_rows ? per_token : by_rows;
}

// The words of get_mla_metadata's num_splits for packed queries of a capacity of U units: the unit
// records (4 U, 16-byte aligned for the kernels' vector loads), their key lengths (U), the prefix
// sums of the pieces per unit (U + 1), then the number of units.
constexpr int64_t packed_unit_lengths_word(int64_t capacity) { return 4 * capacity; }
constexpr int64_t packed_num_splits_word(int64_t capacity) { return 5 * capacity; }
constexpr int64_t packed_count_word(int64_t capacity) { return 6 * capacity + 1; }
constexpr int64_t packed_schedule_words(int64_t capacity) { return 6 * capacity + 2; }

// Batches below this size and schedules of at most MaxFastSchedulerParts partitions are made in
// shared memory by one block of parallel passes (get_mla_metadata_kernel); others are walked over a
// prefix sum of the costs in device scratch (get_mla_metadata_large_kernel).
static constexpr int MaxBatchSize = 4096;
static constexpr int MaxFastSchedulerParts = 160;

inline bool metadata_needs_scratch(int batch_size, int num_sm_parts) {
  return batch_size >= MaxBatchSize || num_sm_parts > MaxFastSchedulerParts;
}

// Launchers, defined with the kernels (their translation units are the only ones that see kernel
// code). Neither throws: a launch-path failure prints one line to stderr and ends the process.
void get_mla_metadata_func(Mla_metadata_params &params, cudaStream_t stream);
void get_mla_units_func(Mla_units_params &params, cudaStream_t stream);

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params &params, cudaStream_t stream);

// One merge of attention states (merge/kernel.h): num_states partial states (out, lse) of the same
// rows, each over its own share of the keys (the ranks of a context-parallel group, or the parts of
// a cache), merged into the state over all of their keys. Row (b, s, h) of state i is out_ptrs[i] +
// out.at(b, s, h) (kHeadDimV dense columns) and lse_ptrs[i][lse.at(b, s, h)]; every state has the
// same strides. A call of tokens (no batch dimension) is batch = tokens, seqlen = 1. Strides count
// elements of their tensor.
struct Tarn_merge_params {
  using index_t = int64_t;
  // One state per lane of the warp that merges a row.
  static constexpr int kMaxStates = 32;
  enum class Element : int { kBFloat16 = 0, kHalf = 1, kFloat = 2 };
  struct RowStrides {
    index_t batch, row, head;
    TARN_MLA_HOST_DEVICE index_t at(index_t b, index_t s, index_t h) const { return b * batch + s * row + h * head; }
  };

  int num_states;
  int batch, seqlen, heads;
  // The log-sum-exps (inputs, output) are base 2, else natural; the sink is a natural-log logit.
  bool base2;
  Element in_type, out_type;
  // The launcher sizes its grid by the device's multiprocessors.
  int multiprocessors;

  const void *out_ptrs[kMaxStates];
  const float *lse_ptrs[kMaxStates];
  RowStrides out, lse;

  void *__restrict__ merged_out_ptr;
  float *__restrict__ merged_lse_ptr;
  RowStrides merged_out, merged_lse;

  // Null, or one float32 logit per head, sink_ptr[h * sink_stride].
  const float *__restrict__ sink_ptr;
  index_t sink_stride;
};

// The merge's launcher (instances/merge_sm90.cu); like the others, it does not throw.
void run_merge_attention_states(Tarn_merge_params &params, cudaStream_t stream);

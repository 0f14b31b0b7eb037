// Parameter records shared by the host entries and the kernels. Device translation units include
// this header, so it must stay free of torch headers.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>  // cudaStream_t

#include "tarn_mla/geometry.h"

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

  // Dequantisation scale of an e4m3 cache (real value = stored value x scale): one float32 in device
  // memory, read by the kernel, so that a captured graph takes new contents. Null for a 16-bit
  // cache; the launcher chooses the e4m3 kernels by it.
  float *__restrict__ kv_scale_ptr;
  // An FP8 cache of scaled rows (geometry::kScaledRowBytes per token and key head, its scales inline;
  // kv_scale_ptr is null): its strides count bytes. The launcher chooses the scaled-row kernels by it.
  bool kv_scaled_rows;
};

// Int32 words per tile-scheduler metadata row (tarn_mla/geometry.h names them): begin_idx,
// begin_seqlen, end_idx, end_seqlen, begin_n_split_idx, the row's entry of the list of cut
// sequences, then two reserved words that nobody writes or reads.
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
};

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

template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params &params, cudaStream_t stream);

// Tile scheduler: one warp divides the key blocks of a batch among num_sm_parts partitions so that
// each gets about the same cost (key blocks, plus a fixed overhead per piece), cutting sequences
// where a partition's share runs out. Writes one metadata row per partition and the prefix sums of
// the pieces per sequence (num_splits[b] is the split slot of sequence b's first piece).
#include "tarn_mla/device_runtime.h"
#include "tarn_mla/hw.h"
#include "tarn_mla/launch_check.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn {

// Entries of each of the kernel's two shared arrays; the prefix array needs batch_size + 1 of them.
static constexpr int MaxBatchSize = 4096;

TARN_KERNEL void get_mla_metadata_kernel(const Mla_metadata_params params) {
  TARN_STATIC_SHARED(int, num_blocks_shared, MaxBatchSize);  // key blocks of each sequence
  TARN_STATIC_SHARED(int, num_splits_shared, MaxBatchSize);  // prefix sums, built by lane 0
  const int lane = hw::lane_idx();
  const int batch_size = params.batch_size, block_size_n = params.block_size_n;
  const int fixed_overhead_num_blocks = params.fixed_overhead_num_blocks, num_sm_parts = params.num_sm_parts;
  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  // Counts are spread over the lanes; every lane ends with the batch's total cost.
  int total_num_blocks = 0;
  for (int i = lane; i < batch_size; i += hw::kWarpSize) {
    const int num_blocks = (seqlens_k_ptr[i] + block_size_n - 1) / block_size_n;
    total_num_blocks += num_blocks + fixed_overhead_num_blocks;
    num_blocks_shared[i] = num_blocks;
  }
  for (int offset = 16; offset >= 1; offset /= 2) total_num_blocks += hw::shfl_xor_sync(hw::kFullWarpMask, total_num_blocks, offset);
  hw::sync_warp();  // lane 0 reads every lane's counts
  // The walk is sequential: lane 0 hands out sequences in batch order and key blocks in order.
  if (lane == 0) {
    num_splits_shared[0] = 0;
    const int payload = num_sm_parts >= 1 ? (total_num_blocks + num_sm_parts - 1) / num_sm_parts + fixed_overhead_num_blocks : 0;
    int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
    for (int i = 0; i < num_sm_parts; ++i) {
      int4 row;  // words 0-3: begin_idx, begin_seqlen, end_idx, end_seqlen
      row.x = now_idx, row.y = now_block * block_size_n;
      const int begin_n_split_idx = now_n_split_idx;
      int remain_payload = payload;
      while (now_idx < batch_size) {
        const int cost = num_blocks_shared[now_idx] + fixed_overhead_num_blocks - now_block;
        if (remain_payload >= cost) {  // ties finish the sequence
          cum_num_splits += now_n_split_idx + 1;
          num_splits_shared[now_idx + 1] = cum_num_splits;
          remain_payload -= cost;
          ++now_idx, now_block = 0, now_n_split_idx = 0;
        } else {
          // Cut: take what the share still pays for beyond the piece's overhead, if anything.
          if (remain_payload - fixed_overhead_num_blocks > 0) {
            now_block += remain_payload - fixed_overhead_num_blocks;
            ++now_n_split_idx;
          }
          break;
        }
      }
      row.z = now_block > 0 ? now_idx : now_idx - 1;
      // A row ending at a sequence's end carries its exact length. An empty batch has no such
      // sequence; its rows are all idle (begin_idx 0 >= batch_size 0) and word 3 is left at 0.
      row.w = now_block > 0 ? now_block * block_size_n : (now_idx > 0 ? seqlens_k_ptr[now_idx - 1] : 0);
      *reinterpret_cast<int4*>(params.tile_scheduler_metadata_ptr + i * TileSchedulerMetaDataSize) = row;
      params.tile_scheduler_metadata_ptr[i * TileSchedulerMetaDataSize + 4] = begin_n_split_idx;
    }
    TARN_DEVICE_ASSERT(now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  hw::sync_warp();  // the copy-out reads lane 0's prefix sums
  for (int i = lane; i <= batch_size; i += hw::kWarpSize) params.num_splits_ptr[i] = num_splits_shared[i];
}

}  // namespace tarn

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  using tarn::MaxBatchSize;  // a refused launch configuration shows up as the last error
  TARN_HOST_ASSERT(params.batch_size < MaxBatchSize);
  TARN_LAUNCH(tarn::get_mla_metadata_kernel, dim3(1), dim3(tarn::hw::kWarpSize), 0, stream, params);
  TARN_CUDA_CHECK(tarn::rt::cudaGetLastError());
}

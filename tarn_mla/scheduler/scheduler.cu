// Tile scheduler: one warp divides the key blocks of a batch among num_sm_parts partitions so that
// each gets about the same cost (key blocks, plus a fixed overhead per piece), cutting sequences
// where a partition's share runs out. Writes one metadata row per partition and the prefix sums of
// the pieces per sequence (num_splits[b] is the split slot of sequence b's first piece).
#include "tarn_mla/hw/device_runtime.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/host/launch_check.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN

// Entries of each of the kernel's two shared arrays (MaxBatchSize, in tarn_mla.h); the prefix array
// needs batch_size + 1 of them. Larger batches take get_mla_metadata_large_kernel (below).
TARN_KERNEL void get_mla_metadata_kernel(const Mla_metadata_params params) {
  TARN_STATIC_SHARED(int, num_blocks_shared, MaxBatchSize);  // key blocks of each sequence
  TARN_STATIC_SHARED(int, num_splits_shared, MaxBatchSize);  // prefix sums, built by lane 0
  const int lane = hw::lane_idx();
  const int batch_size = params.batch_size, block_size_n = params.block_size_n;
  const int fixed_overhead_num_blocks = params.fixed_overhead_num_blocks, num_sm_parts = params.num_sm_parts;
  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  // Counts are spread over the lanes; every lane ends with the batch's total cost (64-bit: sequences
  // over shared pages outgrow 32 bits).
  int64_t total_num_blocks = 0;
  for (int i = lane; i < batch_size; i += hw::kWarpSize) {
    // A positive length's ceiling as (n - 1) / b + 1 cannot overflow near 2^31; other lengths keep the
    // truncating (n + b - 1) / b.
    const int n = seqlens_k_ptr[i];
    const int num_blocks = n > 0 ? (n - 1) / block_size_n + 1 : (n + block_size_n - 1) / block_size_n;
    total_num_blocks += num_blocks + fixed_overhead_num_blocks;
    num_blocks_shared[i] = num_blocks;
  }
  for (int offset = 16; offset >= 1; offset /= 2)
    total_num_blocks += hw::shfl_xor_sync(hw::kFullWarpMask, total_num_blocks, offset);
  hw::sync_warp();  // lane 0 reads every lane's counts
  // The walk is sequential: lane 0 hands out sequences in batch order and key blocks in order.
  if (lane == 0) {
    num_splits_shared[0] = 0;
    const int64_t payload =
        num_sm_parts >= 1 ? (total_num_blocks + num_sm_parts - 1) / num_sm_parts + fixed_overhead_num_blocks : 0;
    int now_idx = 0, now_block = 0, now_n_split_idx = 0, cum_num_splits = 0;
    for (int i = 0; i < num_sm_parts; ++i) {
      int4 row;  // words 0-3: begin_idx, begin_seqlen, end_idx, end_seqlen
      row.x = now_idx, row.y = now_block * block_size_n;
      const int begin_n_split_idx = now_n_split_idx;
      int64_t remain_payload = payload;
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
            now_block += int(remain_payload - fixed_overhead_num_blocks);  // less than the sequence's count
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
      params.tile_scheduler_metadata_ptr[i * TileSchedulerMetaDataSize + geometry::kMetadataBeginNSplitIdx] =
          begin_n_split_idx;
    }
    TARN_DEVICE_ASSERT_AT(TARN_REPORT_AT_SCHEDULER_WALK_END,
                          now_idx == batch_size && now_block == 0 && now_n_split_idx == 0);
  }
  hw::sync_warp();  // the copy-out reads lane 0's prefix sums
  for (int i = lane; i <= batch_size; i += hw::kWarpSize) params.num_splits_ptr[i] = num_splits_shared[i];
}

// The same schedule for any batch, without per-sequence state in shared memory. With P[j] the cost
// of sequences 0 .. j-1 (key blocks plus one overhead each) and X = P[now_idx] + now_block the walk's
// position, a partition finishes every sequence e with P[e] <= X + payload (costs are positive, so
// the lane-0 walk stops at the first that does not fit), then cuts the next one where the share
// runs out. So the walk takes one search of P per partition instead of one step per sequence, and
// a sequence's prefix entry is j + (cuts in sequences before j). The scratch holds P (int64: a large
// batch of long sequences outgrows 32 bits) and the list of cut sequences.
namespace large_schedule {
constexpr int kThreads = 1024;
constexpr int kPerThread = 4;  // consecutive sequences per thread and tile of the prefix sum
constexpr int kTile = kThreads * kPerThread;

// Inclusive prefix sum over the lanes of a warp.
TARN_DEVICE int64_t warp_inclusive_sum(int64_t x, int lane) {
  for (int d = 1; d < hw::kWarpSize; d *= 2) {
    const int64_t y = hw::shfl_sync(hw::kFullWarpMask, x, lane >= d ? lane - d : lane);
    if (lane >= d) x += y;
  }
  return x;
}

TARN_DEVICE int warp_count(bool flag) {
  int n = flag;
  for (int offset = 16; offset >= 1; offset /= 2) n += hw::shfl_xor_sync(hw::kFullWarpMask, n, offset);
  return n;
}
}  // namespace large_schedule

TARN_KERNEL void TARN_LAUNCH_BOUNDS(1024, 1) get_mla_metadata_large_kernel(const Mla_metadata_params params) {
  using namespace large_schedule;
  TARN_STATIC_SHARED(int64_t, warp_sums, hw::kWarpSize);
  TARN_STATIC_SHARED(int, num_cuts_shared, 1);
  const int tid = int(hw::thread_idx()), lane = hw::lane_idx(), warp = hw::warp_idx();
  const int batch_size = params.batch_size, block_size_n = params.block_size_n;
  const int overhead = params.fixed_overhead_num_blocks, num_sm_parts = params.num_sm_parts;
  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  int64_t* cost_prefix = params.scratch_ptr;               // P[0 .. batch_size]
  int64_t* cut_seq = params.scratch_ptr + batch_size + 1;  // at most num_sm_parts - 1 entries

  // 1. P, one tile of kTile sequences at a time. The counts cannot overflow (as the ceiling of a
  // length near 2^31 would) and a negative length counts as an empty sequence, so that every cost
  // is at least the overhead and P strictly increases.
  if (tid == 0) cost_prefix[0] = 0;
  int64_t running = 0;
  for (int base = 0; base < batch_size; base += kTile) {
    int cost[kPerThread];
    int64_t sum = 0;
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int b = base + kPerThread * tid + k;
      const int n = b < batch_size ? seqlens_k_ptr[b] : 0;
      cost[k] = b < batch_size ? (n > 0 ? n / block_size_n + (n % block_size_n != 0) : 0) + overhead : 0;
      sum += cost[k];
    }
    const int64_t inclusive = warp_inclusive_sum(sum, lane);
    if (lane == hw::kWarpSize - 1) warp_sums[warp] = inclusive;
    hw::sync_threads();
    if (warp == 0) warp_sums[lane] = warp_inclusive_sum(warp_sums[lane], lane);
    hw::sync_threads();
    int64_t prefix = running + (warp > 0 ? warp_sums[warp - 1] : 0) + inclusive - sum;
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int b = base + kPerThread * tid + k;
      prefix += cost[k];
      if (b < batch_size) cost_prefix[b + 1] = prefix;
    }
    running += warp_sums[hw::kWarpSize - 1];
    hw::sync_threads();  // the next tile rewrites warp_sums
  }

  // 2. The walk, by warp 0 with uniform state: one 32-way search of P per partition.
  if (warp == 0) {
    const int64_t payload = num_sm_parts >= 1 ? (running + num_sm_parts - 1) / num_sm_parts + overhead : 0;
    int now_idx = 0, now_block = 0, now_n_split_idx = 0, num_cuts = 0;
    int64_t pos = 0;  // P[now_idx] + now_block
    for (int i = 0; i < num_sm_parts; ++i) {
      int4 row;  // words 0-3: begin_idx, begin_seqlen, end_idx, end_seqlen
      row.x = now_idx, row.y = now_block * block_size_n;
      const int begin_n_split_idx = now_n_split_idx;
      if (now_idx < batch_size) {
        const int64_t limit = pos + payload;
        // The last e with P[e] <= limit; every finished sequence costs at least the overhead.
        const int64_t most = overhead > 0 ? payload / overhead : int64_t(batch_size);
        int lo = now_idx, hi = most < batch_size - now_idx ? now_idx + int(most) : batch_size;
        while (lo < hi) {
          const int step = (hi - lo + hw::kWarpSize - 1) / hw::kWarpSize;
          const int probe = lo + step * (lane + 1);
          lo += step * warp_count(probe <= hi && cost_prefix[probe] <= limit);
          hi = lo + step - 1 < hi ? lo + step - 1 : hi;
        }
        if (lo > now_idx) now_idx = lo, now_block = 0, now_n_split_idx = 0, pos = cost_prefix[lo];
        // Cut: take what the share still pays for beyond the piece's overhead, if anything.
        const int64_t remain_payload = limit - pos;
        if (now_idx < batch_size && remain_payload - overhead > 0) {
          now_block += int(remain_payload - overhead);
          ++now_n_split_idx;
          pos += remain_payload - overhead;
          if (lane == 0) cut_seq[num_cuts] = now_idx;
          ++num_cuts;
        }
      }
      row.z = now_block > 0 ? now_idx : now_idx - 1;
      row.w = now_block > 0 ? now_block * block_size_n : (now_idx > 0 ? seqlens_k_ptr[now_idx - 1] : 0);
      if (lane == 0) {
        *reinterpret_cast<int4*>(params.tile_scheduler_metadata_ptr + i * TileSchedulerMetaDataSize) = row;
        params.tile_scheduler_metadata_ptr[i * TileSchedulerMetaDataSize + geometry::kMetadataBeginNSplitIdx] =
            begin_n_split_idx;
      }
    }
    if (lane == 0) num_cuts_shared[0] = num_cuts;
  }
  hw::sync_threads();  // the prefix entries read the cut list

  // 3. num_splits[j] = j + (cuts in sequences before j); each thread's j ascend, so does its count.
  const int num_cuts = num_cuts_shared[0];
  int cuts_before = 0;
  for (int j = tid; j <= batch_size; j += kThreads) {
    while (cuts_before < num_cuts && cut_seq[cuts_before] < j) ++cuts_before;
    params.num_splits_ptr[j] = j + cuts_before;
  }
}

TARN_KERNEL_NAMESPACE_END

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  // A batch beyond the shared arrays is walked over a prefix sum in the scratch the entry allocated.
  if (params.batch_size >= MaxBatchSize)
    TARN_LAUNCH(tarn::get_mla_metadata_large_kernel, dim3(1), dim3(tarn::large_schedule::kThreads), 0, stream, params);
  else
    TARN_LAUNCH(tarn::get_mla_metadata_kernel, dim3(1), dim3(tarn::hw::kWarpSize), 0, stream, params);
  // A refused launch configuration shows up here.
  TARN_CUDA_CHECK(TARN_REPORT_AT_SCHEDULER_LAUNCH, tarn::rt::cudaGetLastError());
}

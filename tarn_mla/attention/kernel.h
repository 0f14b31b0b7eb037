// The split-KV attention kernel: one 256-thread block per (64-row query tile, key head, scheduler
// partition). Warpgroup 1 streams the query tile and the key tiles through the page table into
// shared memory and computes output columns 256-511; warpgroup 0 computes scores, masking, the
// base-2 online softmax and output columns 0-255. The epilogue writes final rows for a sequence the
// block covered whole and per-split accumulator rows for a piece of a cut sequence.
//
// The two key buffers are handed over through mbarriers, with no block barrier in the loop: "full"
// (the loader's 128 threads arrive once their copies of the tile have landed and are fenced for the
// tensor cores; both warpgroups wait before their products read it) and "empty" (all 256 threads
// arrive once their products are done with it; the loader waits before it copies the block after
// next into it). The next tile's copies are issued before the current one is waited for, so two
// tiles are in flight while a block is computed.
#pragma once

#include "tarn_mla/attention/loader.h"
#include "tarn_mla/attention/smem.h"
#include "tarn_mla/attention/softmax.h"
#include "tarn_mla/attention/traits.h"
#include "tarn_mla/work_units.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
TARN_KERNEL void TARN_LAUNCH_BOUNDS(256, 1) tarn_fwd_splitkv_mla_kernel(const Tarn_fwd_mla_params params) {
  using Element = typename Kernel_traits::Element;
  static_assert(Kernel_traits::kHeadDim == geometry::kHeadDim && Kernel_traits::kHeadDimV == geometry::kHeadDimV);
  static_assert(Kernel_traits::kBlockM == 64 && Kernel_traits::kBlockN == 64 && Kernel_traits::kNThreads == 256);
  static_assert(sizeof(SharedStorage) == AttentionSmem::kPadded);

  char* smem = hw::dynamic_smem<char>();
  // The 128-byte swizzle is taken on shared addresses and the descriptors carry base offset 0: the
  // tiles need a 1024-byte aligned window, which CUDA does not promise (it holds while the platform's
  // 1 KiB reserve is the only static shared memory before the dynamic window).
  TARN_DEVICE_ASSERT_QUIET((cute::cast_smem_ptr_to_uint(smem) & 1023) == 0);

  const int m_block = int(hw::block_idx().x);
  const int bidh = int(hw::block_idx().y);
  const int partition = int(hw::block_idx().z);
  const int* meta = params.tile_scheduler_metadata_ptr + partition * TileSchedulerMetaDataSize;
  const int4 range = *reinterpret_cast<const int4*>(meta);  // begin_idx, begin_seqlen, end_idx, end_seqlen
  // A schedule made for another call (stale, or of a larger batch) gives wrong results, never an
  // access outside this call's tensors: its units past the batch are dropped, and its key blocks
  // clamped to their sequence's.
  const int begin_idx = range.x, begin_seqlen = range.y, end_seqlen = range.w;
  const int end_idx = range.z < params.batch_size ? range.z : params.batch_size - 1;
  if (begin_idx >= params.batch_size) return;  // idle partition
  if (begin_idx > end_idx) return;
  const int begin_n_split_idx = meta[geometry::kMetadataBeginNSplitIdx];

  const int warpgroup = hw::warpgroup_idx();
  using Paging = typename Kernel_traits::Paging;
  const typename attention::KeyPages<Paging>::Divisor page_div(params.page_block_size);
  attention::KeyPipeline buffers(smem);
  if (hw::thread_idx() == 0) buffers.init();
  hw::sync_threads();
  for (int batch_id = begin_idx; batch_id <= end_idx; ++batch_id) {
    attention::Piece piece;
    piece.batch_id = batch_id;
    const attention::UnitRows rows = attention::unit_rows<Kernel_traits::kSparse>(params, batch_id, m_block);
    piece.seq = rows.seq, piece.row0 = rows.row0, piece.rows_left = rows.rows_left, piece.seqlen_k = rows.seqlen_k;
    piece.n_block_min = batch_id == begin_idx ? begin_seqlen / Kernel_traits::kBlockN : 0;
    if (batch_id > begin_idx) hw::sync_threads();  // the previous epilogue is done with shared memory
    // (an end within the sequence's keys, and a start at most the end)
    const int end = batch_id == end_idx && end_seqlen < piece.seqlen_k ? end_seqlen : piece.seqlen_k;
    piece.n_block_max = int((int64_t(end) + Kernel_traits::kBlockN - 1) / Kernel_traits::kBlockN);
    piece.n_split_idx = batch_id == begin_idx ? begin_n_split_idx : 0;
    piece.no_split = piece.n_block_min == 0 &&
                     piece.n_block_max == int((int64_t(piece.seqlen_k) + Kernel_traits::kBlockN - 1) / Kernel_traits::kBlockN);
    if (piece.n_block_min > piece.n_block_max) piece.n_block_min = piece.n_block_max;
    if (warpgroup == 0)
      attention::softmax_warpgroup<Element, typename Kernel_traits::ElementKV, Is_causal, Kernel_traits::kSparse>(
          params, smem, piece, bidh, buffers);
    else
      attention::loader_warpgroup<Element, Paging, typename Kernel_traits::ElementKV>(params, smem, piece, bidh,
                                                                                      page_div, buffers);
  }
}

TARN_KERNEL_NAMESPACE_END

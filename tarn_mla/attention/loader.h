// Warpgroup 1: streams the query tile and the key tiles through the page table into shared memory,
// hands the key buffers over, and computes output columns 256-511.
#pragma once

#include "tarn_mla/hw/hw.h"  // first: it gives CuTe the emulated build's shared addresses

#include <cstdint>
#include <type_traits>

#include <cute/tensor.hpp>

#include "tarn_mla/attention/e4m3.h"
#include "tarn_mla/attention/epilogue.h"
#include "tarn_mla/attention/paging.h"
#include "tarn_mla/attention/piece.h"
#include "tarn_mla/attention/pipeline.h"
#include "tarn_mla/attention/products.h"
#include "tarn_mla/attention/smem.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

using namespace cute;

// ---- loading (warpgroup 1) ---------------------------------------------------------------------
// One 16-byte asynchronous global-to-shared copy.
TARN_DEVICE void copy_16(char* smem_dst, const void* gmem_src) {
  hw::CpAsync16::copy(*reinterpret_cast<const uint128_t*>(gmem_src), *reinterpret_cast<uint128_t*>(smem_dst));
}

// Thread t of the loader owns rows t/8 + 16g (g = 0..3) of a tile and in each the nine chunks at
// columns 64j + 8(t mod 8): eight neighbouring threads read one 128-byte run of a row.
template <class Element>
TARN_DEVICE void load_query_tile(const Tarn_fwd_mla_params& params, char* smem, int t, const Piece& piece, int bidh) {
  const int rows_left = piece.rows_left;
  const Element* q = static_cast<const Element*>(params.q_ptr) + piece.batch_id * params.q_batch_stride +
                     int64_t(bidh) * params.q_head_stride;
#pragma unroll
  for (int g = 0; g < geometry::kLoaderRowGroups; ++g) {
    const int row = t / 8 + 16 * g;
    if (row >= rows_left) continue;  // rows past the query are left as they are and never written
    const Element* src = q + (int64_t(piece.row0) + row) * params.q_row_stride + 8 * (t % 8);
#pragma unroll
    for (int j = 0; j < geometry::kTileSubTiles; ++j)
      copy_16(smem + AttentionSmem::kQuery + tile_chunk_offset(row, 64 * j + 8 * (t % 8)), src + 64 * j);
  }
}

// Sparse blocks: the presence of the thread's rows, one flag byte per key row, for warpgroup 0's mask
// (one thread of the eight that share a row writes it).
template <class Pages>
TARN_DEVICE void store_key_flags(char* smem, unsigned present, int t, int n_block) {
  if constexpr (kSparsePages<Pages>) {
    if (t % 8 == 0) {
#pragma unroll
      for (int g = 0; g < geometry::kLoaderRowGroups; ++g)
        smem[AttentionSmem::key_flags(n_block) + t / 8 + 16 * g] = (present >> g) & 1;
    }
  }
}

template <class Element, bool Check_end, class Pages>
TARN_DEVICE void load_key_tile(const Tarn_fwd_mla_params& params, char* smem, int t, const Pages& pages, int n_block,
                               int seqlen_k, int bidh) {
  const Element* k = pages.key_rows(params, static_cast<const Element*>(params.k_ptr)) +
                     int64_t(bidh) * params.k_head_stride;
  char* tile = smem + AttentionSmem::key_buffer(n_block);
  const int rows_left = seqlen_k - 64 * n_block;
  store_key_flags<Pages>(smem, rows_present(pages), t, n_block);
#pragma unroll
  for (int g = 0; g < geometry::kLoaderRowGroups; ++g) {
    const int row = t / 8 + 16 * g;
    const Element* src = k + pages.row_offset(params, g, row) + 8 * (t % 8);
    const bool copied = kSparsePages<Pages> ? (rows_present(pages) >> g) & 1 : !Check_end || row < rows_left;
    if (copied) {
#pragma unroll
      for (int j = 0; j < geometry::kTileSubTiles; ++j)
        copy_16(tile + tile_chunk_offset(row, 64 * j + 8 * (t % 8)), src + 64 * j);
    } else {
      // Keys past the sequence end read as zeros in every column, so they can never bring a stale
      // or non-finite value into a product.
#pragma unroll
      for (int j = 0; j < geometry::kTileSubTiles; ++j)
        *reinterpret_cast<uint4*>(tile + tile_chunk_offset(row, 64 * j + 8 * (t % 8))) = make_uint4(0, 0, 0, 0);
    }
  }
}

// The rows of the key block `pages` was looked up for, into L2, by two threads of each eight that
// share a row (one row each): the block's copies are issued a block later, so its bytes stream from
// HBM while the current block is computed, although only one shared buffer is free to receive them.
template <class ElementKV, class Pages>
TARN_DEVICE void prefetch_key_tile(const Tarn_fwd_mla_params& params, const Pages& pages, int t, int bidh) {
  using Unit = typename CacheRows<ElementKV>::Unit;
  const Unit* k = pages.key_rows(params, static_cast<const Unit*>(params.k_ptr)) + int64_t(bidh) * params.k_head_stride;
  const unsigned present = rows_present(pages);
#pragma unroll
  for (int g = 0; g < geometry::kLoaderRowGroups; ++g)
    if (t % 8 == 2 * g && ((present >> g) & 1))
      hw::prefetch_l2_bulk(k + pages.row_offset(params, g, t / 8 + 16 * g), CacheRows<ElementKV>::kRowBytes);
}

// ElementKV is the cache's storage type: Element (16-bit tiles copied as they are), e4m3 or scaled
// rows, whose tiles go through registers, a few row groups in flight at a time (a whole tile held
// across this warpgroup's output product would need more than 255 registers). e4m3: where the
// copies would be issued, the next tile's row groups 0-2 are fetched; groups 0 and 1 are stored,
// and group 3 fetched into group 0's registers, while warpgroup 0 computes the scores; groups 2 and
// 3 are stored while this warpgroup's output product runs, so that their loads have most of the
// iteration to land and the conversions stay off warpgroup 0's path. Scaled rows: two row groups in
// flight (groups 0 and 1 fetched, group 2 into group 0's registers once it is stored, group 3 into
// group 1's), all four stored while warpgroup 0 computes the scores: no row group is held across
// the waits, where this warpgroup's accumulator leaves no room for one, and the loads of the later
// groups land while the earlier ones are converted, the loader's binding work.
template <class Element, class Paging, class ElementKV>
TARN_DEVICE void loader_warpgroup(const Tarn_fwd_mla_params& params, char* smem, const Piece& piece, int bidh,
                                  const typename KeyPages<Paging>::Divisor& page_div, KeyPipeline& buffers) {
  // FP8 tiles (one scale, or scaled rows) go through registers; 16-bit ones are copied.
  constexpr bool kFp8 = !std::is_same_v<ElementKV, Element>;
  constexpr bool kScaledRows = std::is_same_v<ElementKV, E4m3ScaledRows>;
  static_assert(!kFp8 || std::is_same_v<ElementKV, cutlass::float_e4m3_t> || std::is_same_v<ElementKV, E4m3ScaledRows>,
                "a cache of the query's type, e4m3, or scaled rows");
  const int t = int(hw::thread_idx() % 128);
  auto mma_o = make_tiled_mma(typename Mmas<Element>::Output{});
  Tensor tOrO = partition_fragment_C(mma_o, Shape<Int<geometry::kBlockM>, Int<geometry::kWarpgroupValueColumns>>{});
  Tensor tOrP = make_tensor<Element>(Layout<Shape<Shape<_2, _2, _2>, _1, _4>>{});
  float row_max[2], row_sum[2];

  const bool has_blocks = piece.n_block_max > piece.n_block_min;
  KeyPages<Paging> pages(page_div);
  KeyRowRegisters<ElementKV> runs0, runs1, runs2;
  if (has_blocks) {
    // A piece without key blocks reads neither the page table nor the caches; it does not need the
    // query either, and loading it would leave copies in flight under the epilogue's staging.
    pages.template lookup<true>(params, t, piece, piece.n_block_max - 1, piece.seqlen_k);
    load_query_tile<Element>(params, smem, t, piece, bidh);
    if constexpr (kFp8) {
      const int n_block = piece.n_block_max - 1, rows_left = piece.seqlen_k - 64 * n_block;
      const unsigned present = rows_present(pages);
      const auto in_sequence = [&](int g) { return t / 8 + 16 * g < rows_left && ((present >> g) & 1); };
      store_key_flags<KeyPages<Paging>>(smem, present, t, n_block);
      KeyRowRegisters<ElementKV> runs3;
      fetch_key_row(params, pages, t, 0, bidh, runs0, in_sequence(0));
      fetch_key_row(params, pages, t, 1, bidh, runs1, in_sequence(1));
      fetch_key_row(params, pages, t, 2, bidh, runs2, in_sequence(2));
      fetch_key_row(params, pages, t, 3, bidh, runs3, in_sequence(3));
      store_key_row<Element>(smem, runs0, t, 0, n_block);
      store_key_row<Element>(smem, runs1, t, 1, n_block);
      store_key_row<Element>(smem, runs2, t, 2, n_block);
      store_key_row<Element>(smem, runs3, t, 3, n_block);
    } else {
      load_key_tile<Element, true>(params, smem, t, pages, piece.n_block_max - 1, piece.seqlen_k, bidh);
    }
    if (piece.n_block_max - 2 >= piece.n_block_min)
      pages.template lookup<false>(params, t, piece, piece.n_block_max - 2, piece.seqlen_k);
    hw::cp_async_commit();
  }
  clear(tOrO);

  // The next tile goes into the buffer of the block before, once both warpgroups released it. Where
  // one query tile reads each key tile the loop waits for HBM: the next tile is issued before this one
  // is waited for, so that two are in flight. Otherwise the loop waits for its products: this tile is
  // reported full before the next one is issued, so that the issue stays off warpgroup 0's path, and
  // the next one is reported while this block's output product runs: warpgroup 0, back from its own
  // output product, then finds it full and queues its score product behind this one, and the tensor
  // cores go from block to block without waiting for this warpgroup's product to drain.
  // An e4m3 tile is stored by the loader itself, through registers, and waits for the tensor cores
  // most of the time: it is always reported full before the next is fetched.
  const bool copies_first = !kFp8 && params.seqlen_q <= 64;
  // This block's tile, once landed (the copies) or stored (e4m3), fenced for the tensor cores
  // (async proxy) and reported full.
  const auto report_full = [&](int n_block, bool next_in_flight) {
    if (next_in_flight) hw::cp_async_wait<1>();
    else hw::cp_async_wait<0>();
    hw::fence_proxy_async();
    buffers.producer_commit(n_block);
  };
  for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
    const bool has_next = n_block > piece.n_block_min;
    if (copies_first ? !has_next : n_block == piece.n_block_max - 1) report_full(n_block, false);
    if (has_next) {
      buffers.producer_acquire(piece, n_block - 1);
      if constexpr (kFp8) {
        // (a sparse block's absent rows are not fetched: stored as zeros)
        const unsigned next_present = rows_present(pages);
        const auto present = [&](int g) { return bool((next_present >> g) & 1); };
        store_key_flags<KeyPages<Paging>>(smem, next_present, t, n_block - 1);
        if constexpr (kScaledRows) {
          // A scaled row group holds a third more bytes: two in flight carry about the bytes of the
          // three above, and none is held across the waits, within the registers.
          fetch_key_row(params, pages, t, 0, bidh, runs0, present(0));
          fetch_key_row(params, pages, t, 1, bidh, runs1, present(1));
          store_key_row<Element>(smem, runs0, t, 0, n_block - 1);
          fetch_key_row(params, pages, t, 2, bidh, runs0, present(2));
          store_key_row<Element>(smem, runs1, t, 1, n_block - 1);
          fetch_key_row(params, pages, t, 3, bidh, runs1, present(3));
          store_key_row<Element>(smem, runs0, t, 2, n_block - 1);
          store_key_row<Element>(smem, runs1, t, 3, n_block - 1);
        } else {
          fetch_key_row(params, pages, t, 0, bidh, runs0, present(0));
          fetch_key_row(params, pages, t, 1, bidh, runs1, present(1));
          fetch_key_row(params, pages, t, 2, bidh, runs2, present(2));
          store_key_row<Element>(smem, runs0, t, 0, n_block - 1);
          fetch_key_row(params, pages, t, 3, bidh, runs0, present(3));
          store_key_row<Element>(smem, runs1, t, 1, n_block - 1);
        }
      } else {
        load_key_tile<Element, false>(params, smem, t, pages, n_block - 1, piece.seqlen_k, bidh);
        hw::cp_async_commit();
        if (copies_first) report_full(n_block, true);
      }
    }
    buffers.consumer_wait(n_block);  // the other loader threads' copies
    if (n_block - 2 >= piece.n_block_min) {
      pages.template lookup<false>(params, t, piece, n_block - 2, piece.seqlen_k);
      // (waits for the page-table loads while warpgroup 0 computes this block's scores)
      prefetch_key_tile<ElementKV>(params, pages, t, bidh);
    }

    wait(NamedBarrier::kProbabilitiesReady);
    const float2 f = *reinterpret_cast<const float2*>(smem + AttentionSmem::kRescale + 8 * t);
    const float factor[2] = {f.x, f.y};
    rescale_rows(tOrO, factor);
    const char* ptile = smem + AttentionSmem::kProbabilities;
#pragma unroll
    for (int k = 0; k < 8; ++k)
      *reinterpret_cast<uint2*>(tOrP.data() + 4 * k) = *reinterpret_cast<const uint2*>(ptile + 1024 * k + 8 * t);
    // While the products read block n_block's buffer, the other one takes block n_block - 1: its
    // last readers, the products of block n_block + 1, released it before its empty wait above.
    accumulate_output<Element>(smem, t, 1, n_block, tOrP, tOrO, [&] {
      if (n_block > piece.n_block_min) {
        if constexpr (kFp8 && !kScaledRows) {
          store_key_row<Element>(smem, runs2, t, 2, n_block - 1);
          store_key_row<Element>(smem, runs0, t, 3, n_block - 1);
        }
        if (!copies_first) report_full(n_block - 1, false);
      }
    });
    buffers.consumer_release(piece, n_block);
  }
  epilogue<Element>(params, smem, piece, t, 1, bidh, tOrO, row_max, row_sum, key_scale<ElementKV>(params));
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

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

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <cute/tensor.hpp>

#include "tarn_mla/hw.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn {

// Byte offsets of the regions of the attention block's dynamic shared memory.
struct AttentionSmem {
  static constexpr int kTileBytes = 64 * 576 * 2;                 // 9 swizzled 64x64 sub-tiles
  static constexpr int kQuery = 0;
  static constexpr int kKey0 = kQuery + kTileBytes;               // even key blocks
  static constexpr int kKey1 = kKey0 + kTileBytes;                // odd key blocks
  static constexpr int kProbabilities = kKey1 + kTileBytes;       // 64x64 elements, 8 slabs of 1024 B
  static constexpr int kRescale = kProbabilities + 64 * 64 * 2;   // 128 slots of two floats
  static constexpr int kBarriers = kRescale + 128 * 2 * 4;        // mbarriers: full 0, full 1, empty 0, empty 1
  static constexpr int kSize = kBarriers + 4 * 8;
  static constexpr int kPadded = (kSize + 1023) / 1024 * 1024;     // the storage type, padded to its alignment
  // Sparse calls only, after the storage: one byte per key row of each key buffer, nonzero when the
  // row holds a key of the token's set (the loader writes it with the tile, warpgroup 0 masks by it).
  static constexpr int kKeyFlags = kPadded;
  static constexpr int kKeyFlagBytes = 2 * 64;
  static constexpr int key_flags(int n_block) { return kKeyFlags + 64 * (n_block & 1); }
  // Epilogue, once no tile is in use any more.
  static constexpr int kRowMax = 0;
  static constexpr int kRowSum = 1024;
  static constexpr int kStaging = 2048;
  static constexpr int key_buffer(int n_block) { return (n_block & 1) ? kKey1 : kKey0; }
};
static_assert(AttentionSmem::kSize == 230432);

namespace attention {

using namespace cute;

constexpr float kLn2 = 0.693147182f;  // ln 2 rounded to float

// Byte offset of the 16-byte chunk holding columns [col, col + 8) of row `row` of a swizzled
// 64 x 576 tile: sub-tile col / 64, rows of 128 bytes, chunk position XOR (row mod 8).
TARN_DEVICE int tile_chunk_offset(int row, int col) {
  return 8192 * (col / 64) + 128 * row + 16 * (((col % 64) / 8) ^ (row % 8));
}

// CuTe views of the tiles, as the tensor-core products read them.
template <class Element>
struct Layouts {
  // Query and key tiles: 64 rows x 576 columns, K-major (the 576-long vector is contiguous).
  using QK = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<Element>{}, Shape<Int<64>, Int<576>>{}));
  // One warpgroup's value operand: 256 value columns x 64 keys of the key tile, value-column-major.
  // Key groups of 8 rows are 1024 bytes apart and 64-column sub-tiles 8192 bytes apart.
  using VHalf = decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<Element>{}, Shape<Int<256>, Int<64>>{},
                                       Step<_2, _1>{}));
};

// Scores S = Q K^T: 64 x 64 x 16 steps, both operands K-major in shared memory.
// Output O += P V: 64 x 256 x 16 steps, P in registers, V value-column-major in shared memory.
template <class Element>
struct Mmas {
  using Scores = hw::GmmaSS<Element, 64, GMMA::Major::K, GMMA::Major::K>;
  using Output = hw::GmmaRS<Element, 256, GMMA::Major::MN>;
};

// The mbarriers of the key buffers, and the phase parity each thread waits for next (bit b for
// buffer b); the phases run on across the pieces of the block.
struct KeyBuffers {
  uint64_t* bars;
  uint32_t full_parity = 0;
  uint32_t empty_parity = 0;

  TARN_DEVICE explicit KeyBuffers(char* smem) : bars(reinterpret_cast<uint64_t*>(smem + AttentionSmem::kBarriers)) {}
  TARN_DEVICE uint64_t* full(int n_block) { return bars + (n_block & 1); }
  TARN_DEVICE uint64_t* empty(int n_block) { return bars + 2 + (n_block & 1); }
  // The tile of n_block has landed in its buffer (the copies of all loader threads, fenced).
  TARN_DEVICE void wait_full(int n_block) {
    hw::mbarrier_wait_parity(full(n_block), (full_parity >> (n_block & 1)) & 1);
    full_parity ^= 1u << (n_block & 1);
  }
  // Both warpgroups are done with the buffer of n_block.
  TARN_DEVICE void wait_empty(int n_block) {
    hw::mbarrier_wait_parity(empty(n_block), (empty_parity >> (n_block & 1)) & 1);
    empty_parity ^= 1u << (n_block & 1);
  }
};

// Everything a warpgroup needs to know about the piece of one sequence the block works on.
struct Piece {
  int batch_id;
  int seqlen_k;
  int n_block_min;
  int n_block_max;
  int n_split_idx;
  bool no_split;
};

template <class Element>
TARN_DEVICE uint32_t pack2(float lo, float hi) {
  Element a(lo), b(hi);
  uint16_t ua, ub;
  memcpy(&ua, &a, 2);
  memcpy(&ub, &b, 2);
  return uint32_t(ua) | (uint32_t(ub) << 16);
}

// ---- loading (warpgroup 1) ---------------------------------------------------------------------
// One 16-byte asynchronous global-to-shared copy.
TARN_DEVICE void copy_16(char* smem_dst, const void* gmem_src) {
  hw::CpAsync16::copy(*reinterpret_cast<const uint128_t*>(gmem_src), *reinterpret_cast<uint128_t*>(smem_dst));
}

// Thread t of the loader owns rows t/8 + 16g (g = 0..3) of a tile and in each the nine chunks at
// columns 64j + 8(t mod 8): eight neighbouring threads read one 128-byte run of a row.
template <class Element>
TARN_DEVICE void load_query_tile(const Tarn_fwd_mla_params& params, char* smem, int t, int batch_id, int m_block,
                                 int bidh) {
  const int rows_left = params.seqlen_q - 64 * m_block;
  const Element* q = static_cast<const Element*>(params.q_ptr) + batch_id * params.q_batch_stride +
                     int64_t(bidh) * params.q_head_stride;
#pragma unroll
  for (int g = 0; g < 4; ++g) {
    const int row = t / 8 + 16 * g;
    if (row >= rows_left) continue;  // rows past the query are left as they are and never written
    const Element* src = q + (int64_t(64) * m_block + row) * params.q_row_stride + 8 * (t % 8);
#pragma unroll
    for (int j = 0; j < 9; ++j)
      copy_16(smem + AttentionSmem::kQuery + tile_chunk_offset(row, 64 * j + 8 * (t % 8)), src + 64 * j);
  }
}

TARN_DEVICE int lookup_page(const Tarn_fwd_mla_params& params, int batch_id, int n_block) {
  return params.block_table_ptr[batch_id * params.block_table_batch_stride + n_block];
}

// Division by the page size, which only the call knows. With s = ceil(log2 d) and
// m = floor(2^32 (2^s - d) / d) + 1, the 33-bit multiplier 2^32 + m exceeds 2^(32+s) / d by at most
// 1 and by more than 0, so for 0 <= n < 2^32 the product n (2^32 + m) / 2^(32+s) exceeds n / d by
// less than 1 / d, and its floor, (umulhi(n, m) + n) >> s, is n / d. m fits in 32 bits because
// d > 2^(s-1), and for n < 2^31 the sum umulhi(n, m) + n < 2n does not overflow. Made once per
// block; each division is then a multiply-high, an add and a shift.
struct PageDivisor {
  int divisor = 1;
  uint32_t multiplier = 1;
  uint32_t shift = 0;

  PageDivisor() = default;
  TARN_DEVICE explicit PageDivisor(int d) : divisor(d) {
    while ((uint32_t(1) << shift) < uint32_t(d)) ++shift;
    multiplier = uint32_t((((uint64_t(1) << shift) - uint64_t(d)) << 32) / uint64_t(d)) + 1;
  }
  TARN_DEVICE int div(int n) const {
    const uint32_t hi = uint32_t((uint64_t(uint32_t(n)) * multiplier) >> 32);
    return int((hi + uint32_t(n)) >> shift);
  }
};

// Where the rows a loader thread copies for one key block lie in the cache: looked up one key block
// ahead of their copies, so that the page-table loads have a whole block's computation to arrive in.
// One type per page addressing of the traits.
template <class Paging>
struct KeyPages;

// Pages of one key block: one lookup serves all 64 rows, and row i of the block is row i of its page.
template <>
struct KeyPages<PagesOfOneKeyBlock> {
  struct Divisor {  // no division
    TARN_DEVICE explicit Divisor(int) {}
  };
  int page = 0;

  TARN_DEVICE explicit KeyPages(const Divisor&) {}
  template <bool Check_end>
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int, int batch_id, int n_block, int) {
    page = lookup_page(params, batch_id, n_block);
  }
  template <class Element>
  TARN_DEVICE const Element* key_rows(const Tarn_fwd_mla_params& params, const Element* k) const {
    return k + int64_t(page) * params.k_batch_stride;
  }
  TARN_DEVICE int64_t row_offset(const Tarn_fwd_mla_params& params, int, int row) const {
    return int64_t(row) * params.k_row_stride;
  }
};

// Pages of a multiple of 64 keys: a key block lies in one page, so one lookup serves it, and row i
// of block n is row (64 n mod page size) + i of that page.
template <>
struct KeyPages<PagesOfKeyBlocks> {
  using Divisor = PageDivisor;
  Divisor div;
  int page = 0;
  int first_row = 0;  // in the page, of the block looked up last

  TARN_DEVICE explicit KeyPages(const Divisor& d) : div(d) {}
  template <bool Check_end>
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int, int batch_id, int n_block, int) {
    const int column = div.div(64 * n_block);
    first_row = 64 * n_block - column * div.divisor;
    page = lookup_page(params, batch_id, column);
  }
  template <class Element>
  TARN_DEVICE const Element* key_rows(const Tarn_fwd_mla_params& params, const Element* k) const {
    return k + int64_t(page) * params.k_batch_stride;
  }
  TARN_DEVICE int64_t row_offset(const Tarn_fwd_mla_params& params, int, int row) const {
    return int64_t(first_row + row) * params.k_row_stride;
  }
};

// Pages of any other size: the rows of a block may lie in several pages, so each of the thread's four
// rows looks up its own: key 64 n + i is row (64 n + i) mod page size of page column (64 n + i) / page size.
template <>
struct KeyPages<PagesOfAnySize> {
  using Divisor = PageDivisor;
  Divisor div;
  int page[4] = {0, 0, 0, 0};
  int page_row[4] = {0, 0, 0, 0};

  TARN_DEVICE explicit KeyPages(const Divisor& d) : div(d) {}
  // With Check_end, rows at or past the sequence end look nothing up: their page-table entries need
  // not exist, and the rows are zeroed instead of copied.
  template <bool Check_end>
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int t, int batch_id, int n_block, int seqlen_k) {
#pragma unroll
    for (int g = 0; g < 4; ++g) {
      const int key = 64 * n_block + t / 8 + 16 * g;
      if (Check_end && key >= seqlen_k) continue;
      resolve(params, g, batch_id, key);
    }
  }
  // Row group g holds key `key` of sequence `seq`.
  TARN_DEVICE void resolve(const Tarn_fwd_mla_params& params, int g, int seq, int key) {
    const int column = div.div(key);
    page_row[g] = key - column * div.divisor;
    page[g] = lookup_page(params, seq, column);
  }
  template <class Element>
  TARN_DEVICE const Element* key_rows(const Tarn_fwd_mla_params&, const Element* k) const {
    return k;
  }
  TARN_DEVICE int64_t row_offset(const Tarn_fwd_mla_params& params, int g, int) const {
    return int64_t(page[g]) * params.k_batch_stride + int64_t(page_row[g]) * params.k_row_stride;
  }
};

// Sparse decoding: each row of a key block is slot 64 n + i of the token's index row, and resolves the
// position it names through pages of any size. Slots past topk, unused (-1) or outside the sequence
// are absent: they look nothing up, their rows are zeroed, and their key flags tell warpgroup 0 to
// mask them.
template <>
struct KeyPages<SparseKeys> : KeyPages<PagesOfAnySize> {
  unsigned present = 0;  // bit g: the thread's row g holds a key of the set

  TARN_DEVICE explicit KeyPages(const Divisor& d) : KeyPages<PagesOfAnySize>(d) {}
  template <bool Check_end>
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int t, int unit, int n_block, int topk) {
    const int seq = unit / params.tokens_per_sequence;
    const int seqlen_k = params.seqlens_k_ptr[seq];
    const int* slots = params.indices_ptr + int64_t(unit) * params.indices_row_stride;
    present = 0;
#pragma unroll
    for (int g = 0; g < 4; ++g) {
      const int slot = 64 * n_block + t / 8 + 16 * g;
      const int key = slot < topk ? slots[slot] : -1;
      if (key < 0 || key >= seqlen_k) continue;
      resolve(params, g, seq, key);
      present |= 1u << g;
    }
  }
};

template <class Pages>
constexpr bool kSparsePages = std::is_same_v<Pages, KeyPages<SparseKeys>>;

// Bit g: the thread's row group g of the block `pages` was looked up for holds a key of the walk
// (every row of a dense block that is not past the sequence end; a slot naming a position of the
// sequence in a sparse one).
template <class Pages>
TARN_DEVICE unsigned rows_present(const Pages& pages) {
  if constexpr (kSparsePages<Pages>) return pages.present;
  return 0xfu;
}

// Sparse blocks: the presence of the thread's rows, one flag byte per key row, for warpgroup 0's mask
// (one thread of the eight that share a row writes it).
template <class Pages>
TARN_DEVICE void store_key_flags(char* smem, unsigned present, int t, int n_block) {
  if constexpr (kSparsePages<Pages>) {
    if (t % 8 == 0) {
#pragma unroll
      for (int g = 0; g < 4; ++g) smem[AttentionSmem::key_flags(n_block) + t / 8 + 16 * g] = (present >> g) & 1;
    }
  }
}

template <class Element, bool Check_end, class Pages>
TARN_DEVICE void load_key_tile(const Tarn_fwd_mla_params& params, char* smem, int t, const Pages& pages, int n_block,
                               int seqlen_k, int bidh) {
  const Element* k = pages.key_rows(params, static_cast<const Element*>(params.k_ptr)) +
                     int64_t(bidh / params.head_ratio) * params.k_head_stride;
  char* tile = smem + AttentionSmem::key_buffer(n_block);
  const int rows_left = seqlen_k - 64 * n_block;
  store_key_flags<Pages>(smem, rows_present(pages), t, n_block);
#pragma unroll
  for (int g = 0; g < 4; ++g) {
    const int row = t / 8 + 16 * g;
    const Element* src = k + pages.row_offset(params, g, row) + 8 * (t % 8);
    const bool copied = kSparsePages<Pages> ? (rows_present(pages) >> g) & 1 : !Check_end || row < rows_left;
    if (copied) {
#pragma unroll
      for (int j = 0; j < 9; ++j) copy_16(tile + tile_chunk_offset(row, 64 * j + 8 * (t % 8)), src + 64 * j);
    } else {
      // Keys past the sequence end read as zeros in every column, so they can never bring a stale
      // or non-finite value into a product.
#pragma unroll
      for (int j = 0; j < 9; ++j)
        *reinterpret_cast<uint4*>(tile + tile_chunk_offset(row, 64 * j + 8 * (t % 8))) = make_uint4(0, 0, 0, 0);
    }
  }
}

// An e4m3 key tile goes through registers: the loader fetches its 8-byte runs (the same rows and
// columns as the chunks of a 16-bit tile above), and stores each as the 16-byte chunk of Element
// values e4m3 x scale, rounded once from the float32 product, into the same swizzled tile. Rows
// past the sequence end are neither fetched nor dequantised: they are stored as zeros. One row
// group g (row t / 8 + 16 g of thread t) at a time: nine runs, 18 registers.
using KeyRowE4m3 = uint2[9];

// Start of thread t's first run in row group g of the key block that `pages` was looked up for
// (e4m3 elements are bytes).
template <class Pages>
TARN_DEVICE const uint8_t* key_row_e4m3(const Tarn_fwd_mla_params& params, const Pages& pages, int t, int g,
                                        int bidh) {
  const uint8_t* k = pages.key_rows(params, static_cast<const uint8_t*>(params.k_ptr)) +
                     int64_t(bidh / params.head_ratio) * params.k_head_stride;
  return k + pages.row_offset(params, g, t / 8 + 16 * g) + 8 * (t % 8);
}

TARN_DEVICE void fetch_key_row_e4m3(const uint8_t* src, KeyRowE4m3& runs, bool in_sequence = true) {
#pragma unroll
  for (int j = 0; j < 9; ++j) runs[j] = in_sequence ? *reinterpret_cast<const uint2*>(src + 64 * j) : make_uint2(0, 0);
}

template <class Element>
TARN_DEVICE uint4 dequantize_e4m3x8(uint2 run, float scale) {
  // e4m3 -> half -> float is exact; the product is rounded to float32, then to Element.
  uint32_t out[4];
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const uint32_t h2 = hw::cvt_e4m3x2_f16x2(uint16_t((i < 2 ? run.x : run.y) >> (16 * (i % 2))));
    const float lo = float(cutlass::half_t::bitcast(uint16_t(h2)));
    const float hi = float(cutlass::half_t::bitcast(uint16_t(h2 >> 16)));
    out[i] = pack2<Element>(lo * scale, hi * scale);
  }
  return make_uint4(out[0], out[1], out[2], out[3]);
}

template <class Element>
TARN_DEVICE void store_key_row_e4m3(char* smem, const KeyRowE4m3& runs, float scale, int t, int g, int n_block,
                                    bool in_sequence = true) {
  char* tile = smem + AttentionSmem::key_buffer(n_block);
  const int row = t / 8 + 16 * g;
#pragma unroll
  for (int j = 0; j < 9; ++j)
    *reinterpret_cast<uint4*>(tile + tile_chunk_offset(row, 64 * j + 8 * (t % 8))) =
        in_sequence ? dequantize_e4m3x8<Element>(runs[j], scale) : make_uint4(0, 0, 0, 0);
}

// ---- products ------------------------------------------------------------------------------------
template <class Element, class FragS>
TARN_DEVICE void compute_scores(char* smem, int t, int n_block, FragS& tSrS) {
  using L = Layouts<Element>;
  auto mma = make_tiled_mma(typename Mmas<Element>::Scores{});
  auto thr = mma.get_thread_slice(t);
  Tensor sQ = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(smem + AttentionSmem::kQuery)), typename L::QK{});
  Tensor sK = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(smem + AttentionSmem::key_buffer(n_block))),
                          typename L::QK{});
  Tensor tSrQ = thr.partition_fragment_A(sQ);
  Tensor tSrK = thr.partition_fragment_B(sK);
  cute::warpgroup_fence_operand(tSrS);
  hw::warpgroup_fence();
  mma.accumulate_ = GMMA::ScaleOut::Zero;
#pragma unroll
  for (int k = 0; k < size<2>(tSrQ); ++k) {
    cute::gemm(mma, tSrQ(_, _, k), tSrK(_, _, k), tSrS);
    mma.accumulate_ = GMMA::ScaleOut::One;
  }
  hw::warpgroup_commit();
  hw::warpgroup_wait<0>();
  cute::warpgroup_fence_operand(tSrS);
}

// O[:, 256 wg .. 256 wg + 255] += P V, with P in registers and V the first 512 columns of the key tile.
struct NoWork {
  TARN_DEVICE void operator()() const {}
};

// `meanwhile` runs once the products are issued, before they are waited for: work that touches
// neither their registers nor the key buffer they read.
template <class Element, class FragP, class FragO, class Meanwhile = NoWork>
TARN_DEVICE void accumulate_output(char* smem, int t, int warpgroup, int n_block, FragP& tOrP, FragO& tOrO,
                                   Meanwhile&& meanwhile = {}) {
  using L = Layouts<Element>;
  auto mma = make_tiled_mma(typename Mmas<Element>::Output{});
  auto thr = mma.get_thread_slice(t);
  // Value columns 256 wg .. 256 wg + 255 are sub-tiles 4 wg .. 4 wg + 3 of the key tile.
  Tensor sV = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(smem + AttentionSmem::key_buffer(n_block) +
                                                                   warpgroup * 4 * 8192)),
                          typename L::VHalf{});
  Tensor tOrV = thr.partition_fragment_B(sV);
  // The products read the probabilities from registers asynchronously: the compiler must neither
  // sink their writes below the fence nor reuse the registers before the wait.
  cute::warpgroup_fence_operand(tOrP);
  cute::warpgroup_fence_operand(tOrO);
  hw::warpgroup_fence();
  mma.accumulate_ = GMMA::ScaleOut::One;
#pragma unroll
  for (int k = 0; k < size<2>(tOrV); ++k) cute::gemm(mma, tOrP(_, _, k), tOrV(_, _, k), tOrO);
  hw::warpgroup_commit();
  meanwhile();
  hw::warpgroup_wait<0>();
  cute::warpgroup_fence_operand(tOrO);
  cute::warpgroup_fence_operand(tOrP);
}

// Fragment index i of the 64-row accumulator layout: row i0 + 8 * row_half(i), column
// 8 * (i / 4) + 2 * (lane mod 4) + (i mod 2).
TARN_DEVICE int row_half(int i) { return (i >> 1) & 1; }

template <class FragO>
TARN_DEVICE void scale_rows(FragO& tOrO, const float (&factor)[2]) {
#pragma unroll
  for (int i = 0; i < size(tOrO); ++i) tOrO(i) *= factor[row_half(i)];
}

// The online softmax's rescale of the accumulator rows, skipped where every factor of the warp's
// rows is 1 (the row maxima held), so that the 128 multiplies leave the chain of most late blocks.
// The skip keeps every bit: x * 1 is x for every float that is not a NaN (the product is exact,
// signed zeros and infinities keep their sign, and the build flushes no subnormal). An accumulator
// NaN is the result of an operation, hence quiet, and a multiply either returns such a NaN as it is
// (the host) or returns one canonical NaN; in the second case every accumulator value still passes
// the epilogue's multiply by the row's scale before it leaves the kernel, which makes it that
// canonical NaN with or without the skipped multiply.
template <class FragO>
TARN_DEVICE void rescale_rows(FragO& tOrO, const float (&factor)[2]) {
  if (hw::all_sync(hw::kFullWarpMask, factor[0] == 1.f && factor[1] == 1.f)) return;
  scale_rows(tOrO, factor);
}

// ---- epilogue ------------------------------------------------------------------------------------
template <class Element, class FragO>
TARN_DEVICE void epilogue(const Tarn_fwd_mla_params& params, char* smem, const Piece& piece, int t, int warpgroup,
                          int m_block, int bidh, FragO& tOrO, float (&row_max)[2], float (&row_sum)[2]) {
  float* stat_max = reinterpret_cast<float*>(smem + AttentionSmem::kRowMax);
  float* stat_sum = reinterpret_cast<float*>(smem + AttentionSmem::kRowSum);
  if (warpgroup == 0) {
    stat_max[2 * t] = row_max[0];
    stat_max[2 * t + 1] = row_max[1];
    stat_sum[2 * t] = row_sum[0];
    stat_sum[2 * t + 1] = row_sum[1];
    hw::named_barrier_arrive(8, 256);
  } else {
    hw::named_barrier_sync(8, 256);
    row_max[0] = stat_max[2 * t];
    row_max[1] = stat_max[2 * t + 1];
    row_sum[0] = stat_sum[2 * t];
    row_sum[1] = stat_sum[2 * t + 1];
  }

  const bool split = !piece.no_split;
  const int slot = split ? params.num_splits_ptr[piece.batch_id] + piece.n_split_idx : 0;

  float lse[2], scale[2];
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    float s = row_sum[h];
    s += hw::shfl_xor_sync(hw::kFullWarpMask, s, 2);
    s += hw::shfl_xor_sync(hw::kFullWarpMask, s, 1);
    if (s == 0.f || s != s) {  // no visible key (or a NaN sum)
      scale[h] = 1.f;
      lse[h] = split ? -INFINITY : INFINITY;
    } else {
      scale[h] = 1.f / s;
      lse[h] = fmaf(row_max[h], params.softmax_scale, hw::lg2_approx(s) * kLn2);
    }
  }
  scale_rows(tOrO, scale);

  hw::sync_threads();  // every warp is done with the tiles the staging overwrites

  const int lane = t % 32, warp = t / 32;
  char* staging = smem + AttentionSmem::kStaging;
  if (split) {
    // float32 staging: 64 rows of 2048 bytes, 16-byte chunks XOR-swizzled by row.
#pragma unroll
    for (int i = 0; i < size(tOrO); i += 2) {
      const int row = 16 * warp + lane / 4 + 8 * row_half(i);
      const int col = 256 * warpgroup + 8 * (i / 4) + 2 * (lane % 4);
      float2 v = make_float2(tOrO(i), tOrO(i + 1));
      *reinterpret_cast<float2*>(staging + 2048 * row + 16 * ((col / 4) ^ (row % 8)) + 4 * (col % 4)) = v;
    }
  } else {
    // Element staging with 8x8 matrix stores: one store per 16x16 block of the warp's rows; lane l
    // gives the row address of row l mod 8 of matrix l / 8.
    const int m = lane / 8;
    const int row = 16 * warp + lane % 8 + 8 * (m & 1);
#pragma unroll
    for (int q = 0; q < 16; ++q) {
      const int col = 256 * warpgroup + 16 * q + 8 * (m >> 1);
      hw::StsmX4::copy(pack2<Element>(tOrO(8 * q + 0), tOrO(8 * q + 1)), pack2<Element>(tOrO(8 * q + 2), tOrO(8 * q + 3)),
                       pack2<Element>(tOrO(8 * q + 4), tOrO(8 * q + 5)), pack2<Element>(tOrO(8 * q + 6), tOrO(8 * q + 7)),
                       *reinterpret_cast<uint128_t*>(staging + 1024 * row + 16 * ((col / 8) ^ (row % 8))));
    }
  }

  // The staging (and the statistics) overwrite query-tile rows that the next sequence of this block
  // may not load (rows past its query) but its score products still read through the async proxy.
  hw::fence_proxy_async();
  hw::sync_threads();  // the staged tile is complete
  if (warpgroup != 0) return;

  const int rows_left = params.seqlen_q - 64 * m_block;
  const int64_t row0 = ((int64_t(split ? slot : piece.batch_id) * params.num_heads + bidh) * params.seqlen_q) +
                       64 * m_block;
  if (lane % 4 == 0) {
    float* lse_out = static_cast<float*>(split ? params.softmax_lse_accum_ptr : params.softmax_lse_ptr);
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const int row = 16 * warp + lane / 4 + 8 * h;
      if (row < rows_left) lse_out[row0 + row] = lse[h];
    }
  }
  if (split) {
    float* o_accum = static_cast<float*>(params.o_accum_ptr);
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      const int row = t / 16 + 8 * j;
      if (row >= rows_left) continue;
      float* dst = o_accum + (row0 + row) * params.d_v;
#pragma unroll
      for (int k = 0; k < 8; ++k) {
        const int col = 4 * (t % 16) + 64 * k;
        *reinterpret_cast<float4*>(dst + col) =
            *reinterpret_cast<const float4*>(staging + 2048 * row + 16 * ((col / 4) ^ (row % 8)));
      }
    }
  } else {
    Element* o = static_cast<Element*>(params.o_ptr) + piece.batch_id * params.o_batch_stride +
                 int64_t(bidh) * params.o_head_stride;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
      const int row = t / 8 + 16 * j;
      if (row >= rows_left) continue;
      Element* dst = o + (int64_t(64) * m_block + row) * params.o_row_stride;
#pragma unroll
      for (int k = 0; k < 8; ++k) {
        const int col = 8 * (t % 8) + 64 * k;
        *reinterpret_cast<uint4*>(dst + col) =
            *reinterpret_cast<const uint4*>(staging + 1024 * row + 16 * ((col / 8) ^ (row % 8)));
      }
    }
  }
}

// ---- warpgroup 0: scores, masking, online softmax, output columns 0-255 -------------------------
template <class Element, bool Is_causal, bool Sparse>
TARN_DEVICE void softmax_warpgroup(const Tarn_fwd_mla_params& params, char* smem, const Piece& piece, int m_block,
                                   int bidh, KeyBuffers& buffers) {
  const int t = int(hw::thread_idx() % 128);
  const int lane = t % 32;
  auto mma_o = make_tiled_mma(typename Mmas<Element>::Output{});
  Tensor tOrO = partition_fragment_C(mma_o, Shape<Int<64>, Int<256>>{});
  clear(tOrO);
  auto mma_s = make_tiled_mma(typename Mmas<Element>::Scores{});
  Tensor tSrS = partition_fragment_C(mma_s, Shape<Int<64>, Int<64>>{});
  // The probabilities as the first operand of the output product: fragment order equals the score
  // accumulator's, so converting in place order needs no exchange between lanes.
  Tensor tOrP = make_tensor<Element>(Layout<Shape<Shape<_2, _2, _2>, _1, _4>>{});

  float row_max[2] = {0.f, 0.f};
  float row_sum[2] = {0.f, 0.f};
  const float scale_log2 = params.softmax_scale_log2;

  // Rows of this tile: i0 = 16 * warp + lane / 4 and i0 + 8.
  const int i0 = 16 * (t / 32) + lane / 4;
  // The smallest causal limit of the tile's real rows (its first row): blocks holding a key above it,
  // or past the sequence end, are masked.
  const int causal_limit_min =
      piece.seqlen_k - 1 - (params.seqlen_q - 1 - 64 * m_block) / params.ngroups;
  int masking_counter = Is_causal ? 2 : 1;

  for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
    const bool first = n_block == piece.n_block_max - 1;
    // The probabilities and factors of the block before were read by warpgroup 1 before it reported
    // this tile full.
    buffers.wait_full(n_block);
    compute_scores<Element>(smem, t, n_block, tSrS);

    const int last_key = 64 * n_block + 63;
    // A sparse block may lack any of its keys (the token's set decides), so every one is masked.
    const bool masked = Sparse || masking_counter >= 1 || last_key >= piece.seqlen_k ||
                        (Is_causal && last_key > causal_limit_min);
    if constexpr (Sparse) {
      // The loader's key flags of this block: two neighbouring columns of the thread per 16-bit read.
      const char* flags = smem + AttentionSmem::key_flags(n_block);
#pragma unroll
      for (int j = 0; j < 8; ++j) {
        const uint16_t pair = *reinterpret_cast<const uint16_t*>(flags + 8 * j + 2 * (lane % 4));
#pragma unroll
        for (int h = 0; h < 2; ++h) {
          if ((pair & 0xff) == 0) tSrS(4 * j + 2 * h) = -INFINITY;
          if ((pair >> 8) == 0) tSrS(4 * j + 2 * h + 1) = -INFINITY;
        }
      }
    } else if (masked) {
#pragma unroll
      for (int i = 0; i < size(tSrS); ++i) {
        const int key = 64 * n_block + 8 * (i / 4) + 2 * (lane % 4) + (i & 1);
        const int row = 64 * m_block + i0 + 8 * row_half(i);
        const int limit = Is_causal ? piece.seqlen_k - 1 - (params.seqlen_q - 1 - row) / params.ngroups
                                    : piece.seqlen_k - 1;
        if (key > limit) tSrS(i) = -INFINITY;
      }
    }

    // Row maxima as a tree: the running maximum, then the thread's 16 scores of the row half in
    // column order, reduced pairwise (depth 5 instead of a chain of 17), bit for bit the chain's
    // result. fmaxf drops a quiet NaN in either operand, and every NaN score is one (a product's
    // result); the running maximum never is one (it starts at -inf), so the result is the maximum of
    // the numbers among the values, which does not depend on the order but for the sign of a zero
    // maximum. That sign shows nowhere: max_scaled's and the factor's zeros meet ex2(+-0) = 1 or are
    // added to a nonzero value, and the log-sum-exp's fmaf adds to the zero times the scale lg2 of the
    // row's sum, which is at least 1 where the maximum is a zero (the maximum's own exponential is
    // ex2(+-0) = 1): an addend y >= +0, and 0 * scale + y is y (+0 for y = +0) whatever the sign.
    float m[2], rescale[2];
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      float v[8];
#pragma unroll
      for (int j = 0; j < 8; ++j) v[j] = fmaxf(tSrS(4 * j + 2 * h), tSrS(4 * j + 2 * h + 1));
#pragma unroll
      for (int w = 4; w >= 1; w /= 2)
#pragma unroll
        for (int j = 0; j < w; ++j) v[j] = fmaxf(v[2 * j], v[2 * j + 1]);
      float mx = fmaxf(first ? -INFINITY : row_max[h], v[0]);
      mx = fmaxf(mx, hw::shfl_xor_sync(hw::kFullWarpMask, mx, 2));
      mx = fmaxf(mx, hw::shfl_xor_sync(hw::kFullWarpMask, mx, 1));
      m[h] = mx;
    }
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const float max_scaled = m[h] == -INFINITY ? 0.f : m[h] * scale_log2;
#pragma unroll
      for (int j = 0; j < 8; ++j)
#pragma unroll
        for (int e = 0; e < 2; ++e) {
          float& x = tSrS(4 * j + 2 * h + e);
          x = hw::ex2_approx(fmaf(x, scale_log2, -max_scaled));
        }
      // The first block starts the sums (both accumulator halves are still zero, so its factor is 0);
      // a later one rescales the running sum into the first of its probabilities with one fused
      // multiply-add. The thread's 16 values of the row are then added one at a time in column order.
      float s;
      if (first) {
        rescale[h] = 0.f;
        s = tSrS(2 * h);
      } else {
        // A row still wholly masked compares its -inf maximum with 0: factor 2^-inf = 0, not NaN.
        const float m_ref = (masked && m[h] == -INFINITY) ? 0.f : m[h];
        const float diff = row_max[h] - m_ref;
        rescale[h] = hw::ex2_approx(diff * scale_log2);
        s = fmaf(rescale[h], row_sum[h], tSrS(2 * h));
      }
      s += tSrS(2 * h + 1);
#pragma unroll
      for (int j = 1; j < 8; ++j) {
        s += tSrS(4 * j + 2 * h);
        s += tSrS(4 * j + 2 * h + 1);
      }
      row_sum[h] = s;
      row_max[h] = m[h];
    }
    rescale_rows(tOrO, rescale);

    // Hand the probabilities and factors to warpgroup 1: slab k holds score columns 8k..8k+7, thread
    // t's four values of it at byte 8t.
    char* ptile = smem + AttentionSmem::kProbabilities;
#pragma unroll
    for (int k = 0; k < 8; ++k) {
      const uint32_t lo = pack2<Element>(tSrS(4 * k), tSrS(4 * k + 1));
      const uint32_t hi = pack2<Element>(tSrS(4 * k + 2), tSrS(4 * k + 3));
      *reinterpret_cast<uint2*>(ptile + 1024 * k + 8 * t) = make_uint2(lo, hi);
      uint32_t* p = reinterpret_cast<uint32_t*>(tOrP.data() + 4 * k);
      p[0] = lo;
      p[1] = hi;
    }
    *reinterpret_cast<float2*>(smem + AttentionSmem::kRescale + 8 * t) = make_float2(rescale[0], rescale[1]);
    hw::named_barrier_arrive(7, 256);

    accumulate_output<Element>(smem, t, 0, n_block, tOrP, tOrO);
    if (n_block - 2 >= piece.n_block_min) hw::mbarrier_arrive(buffers.empty(n_block));  // to be refilled
    --masking_counter;
  }
  epilogue<Element>(params, smem, piece, t, 0, m_block, bidh, tOrO, row_max, row_sum);
}

// ---- warpgroup 1: loads, output columns 256-511 ---------------------------------------------------
// ElementKV is the cache's storage type: Element (16-bit tiles copied as they are) or e4m3, whose
// tiles are dequantised through registers, three row groups in flight at a time (a whole tile
// held across this warpgroup's output product would need more than 255 registers). Where the
// copies would be issued, the next tile's row groups 0-2 are fetched; groups 0 and 1 are stored,
// and group 3 fetched into group 0's registers, while warpgroup 0 computes the scores; groups 2 and
// 3 are stored while this warpgroup's output product runs, so that their loads have most of the
// iteration to land and the conversions stay off warpgroup 0's path.
template <class Element, class Paging, class ElementKV>
TARN_DEVICE void loader_warpgroup(const Tarn_fwd_mla_params& params, char* smem, const Piece& piece, int m_block,
                                  int bidh, const typename KeyPages<Paging>::Divisor& page_div, KeyBuffers& buffers) {
  constexpr bool kE4m3 = std::is_same_v<ElementKV, cutlass::float_e4m3_t>;
  static_assert(kE4m3 || std::is_same_v<ElementKV, Element>, "a cache of the query's type, or e4m3");
  const int t = int(hw::thread_idx() % 128);
  auto mma_o = make_tiled_mma(typename Mmas<Element>::Output{});
  Tensor tOrO = partition_fragment_C(mma_o, Shape<Int<64>, Int<256>>{});
  Tensor tOrP = make_tensor<Element>(Layout<Shape<Shape<_2, _2, _2>, _1, _4>>{});
  float row_max[2], row_sum[2];

  const bool has_blocks = piece.n_block_max > piece.n_block_min;
  KeyPages<Paging> pages(page_div);
  float kv_scale = 0.f;
  KeyRowE4m3 runs0, runs1, runs2;
  unsigned next_present = 0xfu;  // rows_present of the block the loop's e4m3 row groups belong to
  if (has_blocks) {
    // A piece without key blocks reads neither the page table nor the caches; it does not need the
    // query either, and loading it would leave copies in flight under the epilogue's staging.
    pages.template lookup<true>(params, t, piece.batch_id, piece.n_block_max - 1, piece.seqlen_k);
    load_query_tile<Element>(params, smem, t, piece.batch_id, m_block, bidh);
    if constexpr (kE4m3) {
      kv_scale = *params.kv_scale_ptr;
      const int n_block = piece.n_block_max - 1, rows_left = piece.seqlen_k - 64 * n_block;
      const unsigned present = rows_present(pages);
      const auto in_sequence = [&](int g) { return t / 8 + 16 * g < rows_left && ((present >> g) & 1); };
      store_key_flags<KeyPages<Paging>>(smem, present, t, n_block);
      KeyRowE4m3 runs3;
      fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 0, bidh), runs0, in_sequence(0));
      fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 1, bidh), runs1, in_sequence(1));
      fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 2, bidh), runs2, in_sequence(2));
      fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 3, bidh), runs3, in_sequence(3));
      store_key_row_e4m3<Element>(smem, runs0, kv_scale, t, 0, n_block, in_sequence(0));
      store_key_row_e4m3<Element>(smem, runs1, kv_scale, t, 1, n_block, in_sequence(1));
      store_key_row_e4m3<Element>(smem, runs2, kv_scale, t, 2, n_block, in_sequence(2));
      store_key_row_e4m3<Element>(smem, runs3, kv_scale, t, 3, n_block, in_sequence(3));
    } else {
      load_key_tile<Element, true>(params, smem, t, pages, piece.n_block_max - 1, piece.seqlen_k, bidh);
    }
    if (piece.n_block_max - 2 >= piece.n_block_min)
      pages.template lookup<false>(params, t, piece.batch_id, piece.n_block_max - 2, piece.seqlen_k);
    hw::cp_async_commit();
  }
  clear(tOrO);

  // The next tile goes into the buffer of the block before, once both warpgroups released it (the
  // first two tiles of a piece find their buffers free: the block barrier between pieces). Where one
  // query tile reads each key tile the loop waits for HBM: the next tile is issued before this one is
  // waited for, so that two are in flight. Otherwise the loop waits for its products: this tile is
  // reported full before the next one is issued, so that the issue stays off warpgroup 0's path, and
  // the next one is reported while this block's output product runs: warpgroup 0, back from its own
  // output product, then finds it full and queues its score product behind this one, and the tensor
  // cores go from block to block without waiting for this warpgroup's product to drain.
  // An e4m3 tile is stored by the loader itself, through registers, and waits for the tensor cores
  // most of the time: it is always reported full before the next is fetched.
  const bool copies_first = !kE4m3 && params.seqlen_q <= 64;
  // This block's tile, once landed (the copies) or stored (e4m3), fenced for the tensor cores
  // (async proxy) and reported full.
  const auto report_full = [&](int n_block, bool next_in_flight) {
    if (next_in_flight) hw::cp_async_wait<1>();
    else hw::cp_async_wait<0>();
    hw::fence_proxy_async();
    hw::mbarrier_arrive(buffers.full(n_block));
  };
  for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
    const bool has_next = n_block > piece.n_block_min;
    if (copies_first ? !has_next : n_block == piece.n_block_max - 1) report_full(n_block, false);
    if (has_next) {
      if (n_block + 1 <= piece.n_block_max - 1) buffers.wait_empty(n_block - 1);
      if constexpr (kE4m3) {
        // (a sparse block's absent rows are neither fetched nor dequantised: stored as zeros)
        next_present = rows_present(pages);
        const auto present = [&](int g) { return bool((next_present >> g) & 1); };
        store_key_flags<KeyPages<Paging>>(smem, next_present, t, n_block - 1);
        fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 0, bidh), runs0, present(0));
        fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 1, bidh), runs1, present(1));
        fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 2, bidh), runs2, present(2));
        store_key_row_e4m3<Element>(smem, runs0, kv_scale, t, 0, n_block - 1, present(0));
        fetch_key_row_e4m3(key_row_e4m3(params, pages, t, 3, bidh), runs0, present(3));
        store_key_row_e4m3<Element>(smem, runs1, kv_scale, t, 1, n_block - 1, present(1));
      } else {
        load_key_tile<Element, false>(params, smem, t, pages, n_block - 1, piece.seqlen_k, bidh);
        hw::cp_async_commit();
        if (copies_first) report_full(n_block, true);
      }
    }
    buffers.wait_full(n_block);  // the other loader threads' copies
    if (n_block - 2 >= piece.n_block_min)
      pages.template lookup<false>(params, t, piece.batch_id, n_block - 2, piece.seqlen_k);

    hw::named_barrier_sync(7, 256);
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
        if constexpr (kE4m3) {
          store_key_row_e4m3<Element>(smem, runs2, kv_scale, t, 2, n_block - 1, (next_present >> 2) & 1);
          store_key_row_e4m3<Element>(smem, runs0, kv_scale, t, 3, n_block - 1, (next_present >> 3) & 1);
        }
        if (!copies_first) report_full(n_block - 1, false);
      }
    });
    if (n_block - 2 >= piece.n_block_min) hw::mbarrier_arrive(buffers.empty(n_block));  // to be refilled
  }
  epilogue<Element>(params, smem, piece, t, 1, m_block, bidh, tOrO, row_max, row_sum);
}

}  // namespace attention

template <typename Kernel_traits, bool Is_causal, typename SharedStorage>
TARN_KERNEL void TARN_LAUNCH_BOUNDS(256, 1) tarn_fwd_splitkv_mla_kernel(const Tarn_fwd_mla_params params) {
  using Element = typename Kernel_traits::Element;
  static_assert(Kernel_traits::kHeadDim == 576 && Kernel_traits::kHeadDimV == 512);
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
  const int begin_idx = range.x, begin_seqlen = range.y, end_idx = range.z, end_seqlen = range.w;
  if (begin_idx >= params.batch_size) return;  // idle partition
  if (begin_idx > end_idx) return;
  const int begin_n_split_idx = meta[4];

  const int warpgroup = hw::warpgroup_idx();
  using Paging = typename Kernel_traits::Paging;
  const typename attention::KeyPages<Paging>::Divisor page_div(params.page_block_size);
  attention::KeyBuffers buffers(smem);
  if (hw::thread_idx() == 0) {
    hw::mbarrier_init(buffers.full(0), 128);
    hw::mbarrier_init(buffers.full(1), 128);
    hw::mbarrier_init(buffers.empty(0), 256);
    hw::mbarrier_init(buffers.empty(1), 256);
  }
  hw::sync_threads();
  for (int batch_id = begin_idx; batch_id <= end_idx; ++batch_id) {
    attention::Piece piece;
    piece.batch_id = batch_id;
    // A sparse unit (one query token) has topk keys, the slots of its index row.
    piece.seqlen_k = Kernel_traits::kSparse ? params.topk : params.seqlens_k_ptr[batch_id];
    piece.n_block_min = batch_id == begin_idx ? begin_seqlen / Kernel_traits::kBlockN : 0;
    if (batch_id > begin_idx) hw::sync_threads();  // the previous epilogue is done with shared memory
    const int end = batch_id == end_idx ? end_seqlen : piece.seqlen_k;
    piece.n_block_max = int((int64_t(end) + Kernel_traits::kBlockN - 1) / Kernel_traits::kBlockN);
    piece.n_split_idx = batch_id == begin_idx ? begin_n_split_idx : 0;
    piece.no_split = piece.n_block_min == 0 &&
                     piece.n_block_max == int((int64_t(piece.seqlen_k) + Kernel_traits::kBlockN - 1) / Kernel_traits::kBlockN);
    if (warpgroup == 0)
      attention::softmax_warpgroup<Element, Is_causal, Kernel_traits::kSparse>(params, smem, piece, m_block, bidh,
                                                                            buffers);
    else
      attention::loader_warpgroup<Element, Paging, typename Kernel_traits::ElementKV>(params, smem, piece, m_block,
                                                                                      bidh, page_div, buffers);
  }
}

}  // namespace tarn

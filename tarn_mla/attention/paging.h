// Page resolution: where the loader finds each key row of a key block in the paged cache, for every
// page addressing of the traits, and which rows of a block hold keys.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tarn_mla/attention/piece.h"
#include "tarn_mla/attention/traits.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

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
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int, const Piece& piece, int n_block, int) {
    page = lookup_page(params, piece.seq, n_block);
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
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int, const Piece& piece, int n_block, int) {
    const int column = div.div(64 * n_block);
    first_row = 64 * n_block - column * div.divisor;
    page = lookup_page(params, piece.seq, column);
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
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int t, const Piece& piece, int n_block, int seqlen_k) {
#pragma unroll
    for (int g = 0; g < geometry::kLoaderRowGroups; ++g) {
      const int key = 64 * n_block + t / 8 + 16 * g;
      if (Check_end && key >= seqlen_k) continue;
      resolve(params, g, piece.seq, key);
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
  TARN_DEVICE void lookup(const Tarn_fwd_mla_params& params, int t, const Piece& piece, int n_block, int topk) {
    const int seq = piece.seq;
    const int seqlen_k = params.seqlens_k_ptr[seq];
    const int* slots = params.indices_ptr + int64_t(piece.batch_id) * params.indices_row_stride;
    present = 0;
#pragma unroll
    for (int g = 0; g < geometry::kLoaderRowGroups; ++g) {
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

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

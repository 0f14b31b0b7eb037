// The block's tensor-core products: scores S = Q K^T and the output O += P V, with the CuTe views of
// the tiles they read, and the row scaling of the output accumulator.
#pragma once

#include "tarn_mla/hw/hw.h"  // first: it gives CuTe the emulated build's shared addresses

#include <type_traits>

#include <cute/tensor.hpp>

#include "tarn_mla/attention/smem.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

using namespace cute;

// Whether a CuTe atom's swizzle is the tiles' own (swizzled_chunk_bytes, which the loader writes
// them by): Swizzle<3,4,3> on shared addresses, whose 1024-byte period is eight 128-byte rows.
template <class Atom>
constexpr bool swizzles_as_the_tiles() {
  using AtomSwizzle = std::decay_t<decltype(Atom{}.layout_a())>;
  if constexpr (!std::is_same_v<AtomSwizzle, Swizzle<3, 4, 3>>) {
    return false;
  } else {
    for (int row = 0; row < 8; ++row)
      for (int chunk = 0; chunk < 8; ++chunk)
        if (AtomSwizzle::apply(128 * row + 16 * chunk) != 128 * row + swizzled_chunk_bytes(row, chunk)) return false;
    return true;
  }
}

// CuTe views of the tiles, as the tensor-core products read them.
template <class Element>
struct Layouts {
  static_assert(swizzles_as_the_tiles<GMMA::Layout_K_SW128_Atom<Element>>() &&
                    swizzles_as_the_tiles<GMMA::Layout_MN_SW128_Atom<Element>>(),
                "the products read the tiles' chunks where the loader stores them");
  // Query and key tiles: 64 rows x 576 columns, K-major (the 576-long vector is contiguous).
  using QK = decltype(tile_to_shape(GMMA::Layout_K_SW128_Atom<Element>{},
                                    Shape<Int<geometry::kBlockM>, Int<geometry::kHeadDim>>{}));
  // One warpgroup's value operand: 256 value columns x 64 keys of the key tile, value-column-major.
  // Key groups of 8 rows are 1024 bytes apart and 64-column sub-tiles 8192 bytes apart.
  using VHalf = decltype(tile_to_shape(GMMA::Layout_MN_SW128_Atom<Element>{},
                                       Shape<Int<geometry::kWarpgroupValueColumns>, Int<geometry::kBlockN>>{},
                                       Step<_2, _1>{}));
};

// Scores S = Q K^T: 64 x 64 x 16 steps, both operands K-major in shared memory.
// Output O += P V: 64 x 256 x 16 steps, P in registers, V value-column-major in shared memory.
template <class Element>
struct Mmas {
  using Scores = hw::GmmaSS<Element, 64, GMMA::Major::K, GMMA::Major::K>;
  using Output = hw::GmmaRS<Element, 256, GMMA::Major::MN>;
};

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
  char* const values =
      smem + AttentionSmem::key_buffer(n_block) + warpgroup * geometry::kWarpgroupSubTiles * kSubTileBytes;
  Tensor sV = make_tensor(make_smem_ptr(reinterpret_cast<Element*>(values)), typename L::VHalf{});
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

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

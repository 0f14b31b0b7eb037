// Helpers of the SM90 feature and checker tests: CuTe tiles laid out as the attention kernel lays
// them out, and deterministic test data that bf16 and fp16 represent exactly.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core_test_util.h"

namespace tarn::sm90_test {

using namespace cute;
using cute::GMMA::Major;

template <class T, Major M>
using SW128Atom = std::conditional_t<M == Major::K, GMMA::Layout_K_SW128_Atom<T>, GMMA::Layout_MN_SW128_Atom<T>>;

// Multiples of 1/8 in [-2, 2]: exact in bf16 and fp16, and every product and every sum of up to a
// few hundred of them is exact in float, so emulated products can be compared bit for bit.
inline std::vector<float> small_values(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-16, 16);
  std::vector<float> v(n);
  for (auto& x : v) x = float(d(rng)) / 8.0f;
  return v;
}

// out (64 x 64, row-major) = A (64 x K) * B (64 x K)^T over the first `k_blocks` k-blocks of 16, A
// and B K-major tiles in shared memory: one chain of products of the calling warpgroup, waited for.
template <class T, class TileA, class TileB>
inline void product_to_global(const TileA& sA, const TileB& sB, int k_blocks, float* out) {
  auto mma = make_tiled_mma(hw::GmmaSS<T, 64>{});
  auto thr = mma.get_thread_slice(int(hw::thread_idx()) % 128);
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  Tensor tA = thr.partition_fragment_A(sA);
  Tensor tB = thr.partition_fragment_B(sB);
  hw::warpgroup_fence();
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  for (int k = 0; k < k_blocks; ++k) {
    gemm(mma, tA(_, _, k), tB(_, _, k), acc);
    mma.accumulate_ = GMMA::ScaleOut::One;
  }
  hw::warpgroup_commit();
  hw::warpgroup_wait<0>();
  copy(acc, thr.partition_C(make_tensor(make_gmem_ptr(out), make_layout(Shape<_64, _64>{}, LayoutRight{}))));
}

}  // namespace tarn::sm90_test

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

}  // namespace tarn::sm90_test

// Descriptor decoding and the float product kernel of the emulated warpgroup tensor-core products
// (the swizzle and the operand addressing are inline in sm90.h). Pure functions: the instruction
// state lives in sm90_gmma.cpp.
#include <cstring>

#include "tarn_sim/sm90.h"

namespace tarn::sim::gmma_detail {

Descriptor decode(uint64_t desc) {
  Descriptor d;
  d.start = uint32_t(desc & 0x3FFF) << 4;
  d.lbo = uint32_t((desc >> 16) & 0x3FFF) << 4;
  d.sbo = uint32_t((desc >> 32) & 0x3FFF) << 4;
  d.base_offset = int((desc >> 49) & 0x7);
  d.layout = int((desc >> 62) & 0x3);
  return d;
}

// Products of two bf16 or two fp16 values are exact in float (at most 22 significant bits, well
// inside the exponent range), so a float multiply then add gives exactly what a fused multiply-add
// gives; the k-ordered float sum is one of the orders the hardware may use.
// A chain of products on one accumulator adds its members' k steps in order, as one product over
// their concatenated k would: R rows x W columns of D stay in registers over all of them
// (independent add chains for the pipelines). n is a multiple of 8, so a last block of 8 columns
// takes the narrow form.
namespace {

template <int R, int W>
__attribute__((always_inline)) inline void chain_block(int n, int count, const float* const* a, const float* const* b,
                                                       int row, int col, float* __restrict d) {
  float acc[R][W];
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < W; ++j) acc[r][j] = d[size_t(row + r) * n + col + j];
  for (int c = 0; c < count; ++c) {
    const float* __restrict ac = a[c] + row * 16;
    const float* __restrict bc = b[c] + col;
    for (int k = 0; k < 16; ++k) {
      const float* __restrict brow = bc + size_t(k) * n;
      for (int r = 0; r < R; ++r) {
        const float av = ac[r * 16 + k];
        for (int j = 0; j < W; ++j) acc[r][j] += av * brow[j];
      }
    }
  }
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < W; ++j) d[size_t(row + r) * n + col + j] = acc[r][j];
}

template <int R, int W>
__attribute__((always_inline)) inline void chain_all(int n, int count, const float* const* a, const float* const* b,
                                                     float* d) {
  for (int m = 0; m < 64; m += R) {
    int j = 0;
    for (; j + W <= n; j += W) chain_block<R, W>(n, count, a, b, m, j, d);
    for (; j < n; j += 8) chain_block<R, 8>(n, count, a, b, m, j, d);
  }
}

// The block sizes fit each instruction set's register file.
__attribute__((target("avx512f,avx512vl,fma"))) void chain_avx512(int n, int count, const float* const* a,
                                                                   const float* const* b, float* d) {
  chain_all<8, 32>(n, count, a, b, d);
}
__attribute__((target("avx2,fma"))) void chain_avx2(int n, int count, const float* const* a, const float* const* b,
                                                    float* d) {
  chain_all<4, 16>(n, count, a, b, d);
}
void chain_generic(int n, int count, const float* const* a, const float* const* b, float* d) {
  chain_all<4, 16>(n, count, a, b, d);
}

using ChainFn = void (*)(int, int, const float* const*, const float* const*, float*);
ChainFn pick_chain() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("fma"))
    return chain_avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return chain_avx2;
  return chain_generic;
}

}  // namespace

void product_chain(int n, int count, const float* const* a, const float* const* b, float* d) {
  static const ChainFn fn = pick_chain();
  fn(n, count, a, b, d);
}

void product(int n, const float* a, const float* b, float* d, bool accumulate) {
  if (!accumulate) std::memset(d, 0, sizeof(float) * 64 * size_t(n));
  product_chain(n, 1, &a, &b, d);
}

}  // namespace tarn::sim::gmma_detail

// Descriptor decoding, the shared-memory swizzle and the float product kernel of the emulated
// warpgroup tensor-core products. Pure functions: the instruction state lives in sm90_gmma.cpp.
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

uint32_t swizzle(int layout, uint32_t a) {
  switch (layout) {
    case 1: return a ^ ((a & 0x380) >> 3);  // 128B: Swizzle<3,4,3>
    case 2: return a ^ ((a & 0x180) >> 3);  // 64B:  Swizzle<2,4,3>
    case 3: return a ^ ((a & 0x080) >> 3);  // 32B:  Swizzle<1,4,3>
    default: return a;
  }
}

// Canonical layouts of a 16-bit operand (PTX "Shared memory matrix layout"), in bytes, before the
// swizzle: a swizzle atom is 8 rows of `width` bytes (128/64/32); none = 8 x 16-byte core matrices.
uint32_t element_address(const Descriptor& d, bool mn_major, int mn, int k) {
  uint32_t off;
  if (d.layout == 0) {
    if (!mn_major)  // ((8,m),(T,2k)) : ((1T,SBO),(1,LBO))
      off = uint32_t(mn % 8) * 16 + uint32_t(mn / 8) * d.sbo + uint32_t(k % 8) * 2 + uint32_t(k / 8) * d.lbo;
    else  // ((T,1,m),(8,k)) : ((1,T,SBO),(1T,LBO))
      off = uint32_t(mn % 8) * 2 + uint32_t(mn / 8) * d.sbo + uint32_t(k % 8) * 16 + uint32_t(k / 8) * d.lbo;
  } else {
    const uint32_t width = d.layout == 1 ? 128 : d.layout == 2 ? 64 : 32;
    const int per_row = int(width / 2);  // elements in one swizzle-atom row
    if (!mn_major)  // ((8,m),(T,2k)) : ((8T,SBO),(1,T)); k stays inside one atom row per k16 step
      off = uint32_t(mn % 8) * width + uint32_t(mn / 8) * d.sbo + uint32_t(k) * 2;
    else  // ((T,8,m),(8,k)) : ((1,T,LBO),(8T,SBO))
      off = uint32_t(mn % per_row) * 2 + uint32_t(mn / per_row) * d.lbo + uint32_t(k % 8) * width +
            uint32_t(k / 8) * d.sbo;
  }
  return swizzle(d.layout, d.start + off);
}

// Products of two bf16 or two fp16 values are exact in float (at most 22 significant bits, well
// inside the exponent range), so a float multiply then add gives exactly what a fused multiply-add
// gives; the k-ordered float sum is one of the orders the hardware may use.
__attribute__((target_clones("avx2", "default")))
void product(int n, const float* a, const float* b, float* d, bool accumulate) {
  if (!accumulate) std::memset(d, 0, sizeof(float) * 64 * size_t(n));
  for (int m = 0; m < 64; ++m) {
    float* __restrict drow = d + size_t(m) * n;
    const float* arow = a + m * 16;
    for (int k = 0; k < 16; ++k) {
      const float av = arow[k];
      const float* __restrict brow = b + size_t(k) * n;
      for (int j = 0; j < n; ++j) drow[j] += av * brow[j];
    }
  }
}

}  // namespace tarn::sim::gmma_detail

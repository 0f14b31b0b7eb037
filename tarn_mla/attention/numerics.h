// Numeric helpers shared by the warpgroups.
#pragma once

#include <cstdint>

#include "tarn_mla/hw/hw.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

constexpr float kLn2 = 0.693147182f;  // ln 2 rounded to float
constexpr float kSmallestFactor = 1.40129846e-45f;  // the smallest positive (subnormal) float

// Two floats as two Element values, each rounded to nearest even (lo in bits 0-15): one conversion
// instruction a pair.
template <class Element>
TARN_DEVICE uint32_t pack2(float lo, float hi) {
  return hw::cvt_x2_f32<Element>(lo, hi);
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

// Numeric helpers shared by the warpgroups.
#pragma once

#include <cstdint>
#include <cstring>

#include "tarn_mla/hw/hw.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

constexpr float kLn2 = 0.693147182f;  // ln 2 rounded to float
constexpr float kSmallestFactor = 1.40129846e-45f;  // the smallest positive (subnormal) float

template <class Element>
TARN_DEVICE uint32_t pack2(float lo, float hi) {
  Element a(lo), b(hi);
  uint16_t ua, ub;
  memcpy(&ua, &a, 2);
  memcpy(&ub, &b, 2);
  return uint32_t(ua) | (uint32_t(ub) << 16);
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

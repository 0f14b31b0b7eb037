// The loader's division by the page size against the hardware's division: every divisor the tests'
// page sizes reach and far beyond, at the dividends where a multiplier that is off shows first
// (multiples of the divisor and their neighbours, and the largest key positions).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarn_mla/tarn_fwd_mla_kernel.h"

namespace {

using tarn::attention::PageDivisor;

void expect_exact(int d, const std::vector<int64_t>& dividends) {
  const PageDivisor div(d);
  for (int64_t n : dividends) {
    if (n < 0 || n > INT32_MAX) continue;
    ASSERT_EQ(div.div(int(n)), int(n / d)) << n << " / " << d;
  }
}

std::vector<int64_t> edges(int64_t d) {
  std::vector<int64_t> n = {0, 1, INT32_MAX, INT32_MAX - 1, INT32_MAX - d, int64_t(INT32_MAX) / d * d};
  for (int64_t q : {int64_t(1), int64_t(2), int64_t(3), int64_t(1000), int64_t(INT32_MAX) / d})
    for (int64_t delta = -1; delta <= 1; ++delta) n.push_back(q * d + delta);
  return n;
}

TEST(PageDivisor, EveryPageSizeUpTo5000) {
  for (int d = 1; d <= 5000; ++d) {
    std::vector<int64_t> n = edges(d);
    for (int64_t k = 0; k < 4 * d + 200; ++k) n.push_back(k);
    expect_exact(d, n);
  }
}

TEST(PageDivisor, LargePageSizes) {
  for (int64_t d : {int64_t(65535), int64_t(65536), int64_t(65537), int64_t(1) << 30, (int64_t(1) << 30) + 1,
                    int64_t(INT32_MAX) - 1, int64_t(INT32_MAX)})
    expect_exact(int(d), edges(d));
}

}  // namespace

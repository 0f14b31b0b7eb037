// The loader's division by the page size against the hardware's division: every divisor the tests'
// page sizes reach and far beyond, at the dividends where a multiplier that is off shows first
// (multiples of the divisor and their neighbours, and the largest key positions).
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tarn_mla/launch.h"

namespace {

using tarn::attention::PageDivisor;

// The divisors checked and those that failed, with the first wrong quotient: a multiplier that is
// off fails thousands of divisors at once, which one line says better than one report each.
struct Mismatches {
  int divisors = 0;
  int failed = 0;
  std::string first;

  void check(int d, const std::vector<int64_t>& dividends) {
    ++divisors;
    const PageDivisor div(d);
    for (int64_t n : dividends) {
      if (n < 0 || n > INT32_MAX) continue;
      const int got = div.div(int(n)), expected = int(n / d);
      if (got == expected) continue;
      if (failed++ == 0) {
        std::ostringstream s;
        s << n << " / " << d << ": expected " << expected << ", got " << got;
        first = s.str();
      }
      return;
    }
  }

  std::string summary() const {
    return std::to_string(failed) + " of " + std::to_string(divisors) + " divisors give a wrong quotient; the first: " +
           first;
  }
};

std::vector<int64_t> edges(int64_t d) {
  std::vector<int64_t> n = {0, 1, INT32_MAX, INT32_MAX - 1, INT32_MAX - d, int64_t(INT32_MAX) / d * d};
  for (int64_t q : {int64_t(1), int64_t(2), int64_t(3), int64_t(1000), int64_t(INT32_MAX) / d})
    for (int64_t delta = -1; delta <= 1; ++delta) n.push_back(q * d + delta);
  return n;
}

TEST(PageDivisor, EveryPageSizeUpTo5000) {
  Mismatches m;
  for (int d = 1; d <= 5000; ++d) {
    std::vector<int64_t> n = edges(d);
    for (int64_t k = 0; k < 4 * d + 200; ++k) n.push_back(k);
    m.check(d, n);
  }
  if (m.failed) ADD_FAILURE() << m.summary();
}

TEST(PageDivisor, LargePageSizes) {
  Mismatches m;
  for (int64_t d : {int64_t(65535), int64_t(65536), int64_t(65537), int64_t(1) << 30, (int64_t(1) << 30) + 1,
                    int64_t(INT32_MAX) - 1, int64_t(INT32_MAX)})
    m.check(int(d), edges(d));
  if (m.failed) ADD_FAILURE() << m.summary();
}

}  // namespace

// Launch, indices, printf order and determinism over worker counts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tarn_mla/hw.h"
#include "tarn_sim/runtime.h"

namespace {

using namespace tarn;

TARN_KERNEL void write_indices(unsigned* out) {
  const uint3 t = sim::thread_idx();
  const uint3 b = hw::block_idx();
  const dim3 bd = hw::block_dim();
  const dim3 gd = hw::grid_dim();
  const unsigned block_linear = b.x + gd.x * (b.y + gd.y * b.z);
  const unsigned thread_linear = t.x + bd.x * (t.y + bd.y * t.z);
  EXPECT_EQ(thread_linear, sim::linear_thread_idx());
  EXPECT_EQ(sim::block_thread_count(), bd.x * bd.y * bd.z);
  out[block_linear * sim::block_thread_count() + thread_linear] = block_linear * 10000 + thread_linear;
}

TEST(Launch, EveryThreadOfEveryBlockRunsWithItsIndices) {
  sim::reset_device_for_tests();
  const dim3 grid(3, 2, 2), block(8, 4, 3);
  const unsigned n = 12 * 96;
  std::vector<unsigned> out(n, ~0u);
  ASSERT_EQ(TARN_LAUNCH(write_indices, grid, block, 0, nullptr, out.data()), cudaSuccess);
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(out[i], i / 96 * 10000 + i % 96) << i;
}

}  // namespace

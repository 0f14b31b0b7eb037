// Launch over a grid, indices, printf order and independence from the worker count.
#include <cstdlib>
#include <string>
#include <vector>

#include "core_test_util.h"

namespace {

using namespace tarn;
using sim_test::SimTest;

TARN_KERNEL void write_indices(unsigned* out) {
  const uint3 t = sim::thread_idx();
  const uint3 b = hw::block_idx();
  const dim3 bd = hw::block_dim();
  const dim3 gd = hw::grid_dim();
  const unsigned block_linear = b.x + gd.x * (b.y + gd.y * b.z);
  const unsigned thread_linear = t.x + bd.x * (t.y + bd.y * t.z);
  const bool consistent = thread_linear == sim::linear_thread_idx() && sim::block_thread_count() == bd.x * bd.y * bd.z;
  out[block_linear * sim::block_thread_count() + thread_linear] = consistent ? block_linear * 10000 + thread_linear : ~0u;
}

TEST_F(SimTest, EveryThreadOfEveryBlockRunsWithItsIndices) {
  const dim3 grid(3, 2, 2), block(8, 4, 3);
  const unsigned n = 12 * 96;
  std::vector<unsigned> out(n, ~0u);
  ASSERT_EQ(TARN_LAUNCH(write_indices, grid, block, 0, nullptr, out.data()), cudaSuccess);
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(out[i], i / 96 * 10000 + i % 96) << i;
}

// cudaLaunchKernelEx's configuration gives the same launch; an attribute the emulator does not model
// is refused rather than ignored.
TEST_F(SimTest, LaunchWithConfigurationRunsTheGridAndRefusesUnmodelledAttributes) {
  const dim3 grid(3, 2, 2), block(8, 4, 3);
  std::vector<unsigned> out(12 * 96, ~0u);
  cudaLaunchAttribute attrs[1] = {};
  attrs[0].id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attrs[0].val.programmaticStreamSerializationAllowed = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = grid;
  config.blockDim = block;
  config.attrs = attrs;
  config.numAttrs = 1;
  ASSERT_EQ(TARN_LAUNCH_EX(config, write_indices, out.data()), cudaSuccess);
  for (unsigned i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i / 96 * 10000 + i % 96) << i;

  attrs[0].id = cudaLaunchAttributePriority;
  attrs[0].val.priority = 0;
  EXPECT_EQ(TARN_LAUNCH_EX(config, write_indices, out.data()), cudaErrorNotSupported);
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorNotSupported);
}

// Threads of a block append themselves to a per-block log at points that depend on the block and the
// thread, with barriers and shuffles in between: the log shows the fibers' schedule.
TARN_KERNEL void log_schedule(unsigned* log, unsigned* fill) {
  const unsigned b = hw::block_idx().x, t = hw::thread_idx();
  unsigned* mine = log + b * 4 * 128;
  auto note = [&](unsigned v) { mine[fill[b]++] = v; };
  note(t);
  if ((t + b) % 3 == 0) hw::sync_warp();
  else hw::sync_warp();
  note(1000 + t);
  unsigned v = hw::shfl_xor_sync(hw::kFullWarpMask, t * (b + 1), 1 + b % 4);
  note(2000 + v % 997);
  if (hw::warp_idx() == int(b % 4)) hw::named_barrier_arrive(3, 128);
  else hw::named_barrier_sync(3, 128);
  note(3000 + t);
}

std::vector<unsigned> run_schedule(const char* workers) {
  setenv("TARN_SIM_THREADS", workers, 1);
  const unsigned blocks = 24;
  std::vector<unsigned> log(blocks * 4 * 128, 0), fill(blocks, 0);
  EXPECT_EQ(TARN_LAUNCH(log_schedule, dim3(blocks), dim3(128), 0, nullptr, log.data(), fill.data()), cudaSuccess);
  unsetenv("TARN_SIM_THREADS");
  return log;
}

TEST_F(SimTest, BlockScheduleDoesNotDependOnWorkerCount) {
  const std::vector<unsigned> one = run_schedule("1");
  // Fibers run in thread order until they block.
  for (unsigned t = 0; t < 128; ++t) ASSERT_EQ(one[t], t);
  EXPECT_EQ(run_schedule("3"), one);
  EXPECT_EQ(run_schedule("16"), one);
}

TARN_KERNEL void say_hello(int rounds) {
  const unsigned b = hw::block_idx().x, t = hw::thread_idx();
  for (int r = 0; r < rounds; ++r) {
    if (t < 2) TARN_DEVICE_PRINTF("block %u thread %u round %d\n", b, t, r);
    hw::sync_threads();
  }
}

TEST_F(SimTest, PrintfIsWrittenInBlockOrderAfterTheLaunch) {
  std::string expected;
  for (unsigned b = 0; b < 9; ++b)
    for (int r = 0; r < 2; ++r)
      for (unsigned t = 0; t < 2; ++t)
        expected += "block " + std::to_string(b) + " thread " + std::to_string(t) + " round " + std::to_string(r) + "\n";
  for (const char* workers : {"1", "4"}) {
    setenv("TARN_SIM_THREADS", workers, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TARN_LAUNCH(say_hello, dim3(9), dim3(64), 0, nullptr, 2), cudaSuccess);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected) << workers << " workers";
    unsetenv("TARN_SIM_THREADS");
  }
}

// A grid of the attention kernel's shape: every block passes many barriers.
TARN_KERNEL void many_barriers(float* out, int rounds) {
  TARN_STATIC_SHARED(float, partial, 256);
  const unsigned t = hw::thread_idx();
  float acc = 0;
  for (int r = 0; r < rounds; ++r) {
    partial[t] = float(t + r);
    hw::sync_threads();
    acc += partial[(t + 1) % 256];
    hw::named_barrier_sync(1, 256);
  }
  out[hw::block_idx().x * 256 + t] = acc;
}

TEST_F(SimTest, FullGridOfBarrierHeavyBlocksRuns) {
  const int rounds = 16;
  std::vector<float> out(132 * 256, -1);
  ASSERT_EQ(TARN_LAUNCH(many_barriers, dim3(132), dim3(256), 0, nullptr, out.data(), rounds), cudaSuccess);
  for (unsigned i = 0; i < out.size(); ++i) {
    const unsigned n = (i % 256 + 1) % 256;
    ASSERT_EQ(out[i], float(rounds * n + rounds * (rounds - 1) / 2)) << i;
  }
}

}  // namespace

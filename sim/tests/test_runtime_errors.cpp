// The emulated runtime: launch-configuration errors, last and sticky errors, trap, strings, attributes.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"

namespace {

using namespace tarn;
using sim_test::expect_failure;
using sim_test::SimTest;

TARN_KERNEL void count_threads(int* n) { __atomic_add_fetch(n, 1, __ATOMIC_RELAXED); }

TEST_F(SimTest, LaunchConfigurationErrorsAreReturnedAndClearedByGetLastError) {
  const struct {
    dim3 grid, block;
    std::size_t smem;
    cudaError_t code;
  } cases[] = {
      {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {dim3(1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 1, 0), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 32, 2), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32), 49153, cudaErrorInvalidValue},  // above the default 48 KiB without opt-in
  };
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(TARN_LAUNCH(count_threads, c.grid, c.block, c.smem, nullptr, &n), c.code);
    EXPECT_EQ(sim::rt::cudaPeekAtLastError(), c.code);
    EXPECT_EQ(sim::rt::cudaGetLastError(), c.code);
    EXPECT_EQ(sim::rt::cudaGetLastError(), cudaSuccess);
  }
  EXPECT_EQ(n, 0);
  // Not sticky: the next good launch runs.
  EXPECT_EQ(TARN_LAUNCH(count_threads, dim3(2), dim3(32, 2), 49152, nullptr, &n), cudaSuccess);
  EXPECT_EQ(n, 128);
}

TEST_F(SimTest, DynamicSharedMemoryOptIn) {
  int n = 0;
  EXPECT_EQ(sim::rt::cudaFuncSetAttribute(count_threads, cudaFuncAttributeMaxDynamicSharedMemorySize, 232448), cudaSuccess);
  EXPECT_EQ(TARN_LAUNCH(count_threads, dim3(1), dim3(32), 232448, nullptr, &n), cudaSuccess);
  EXPECT_EQ(TARN_LAUNCH(count_threads, dim3(1), dim3(32), 232449, nullptr, &n), cudaErrorInvalidValue);
  EXPECT_EQ(sim::rt::cudaFuncSetAttribute(count_threads, cudaFuncAttributeMaxDynamicSharedMemorySize, 232449),
            cudaErrorInvalidValue);
  EXPECT_EQ(sim::rt::cudaFuncSetAttribute(count_threads, cudaFuncAttributeMaxDynamicSharedMemorySize, -1), cudaErrorInvalidValue);
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(n, 32);
}

// Block 1 traps; block 0 goes on to a barrier. Nothing after the trap runs in block 1.
TARN_KERNEL void trap_in_block_one(int* after, int* printed) {
  const unsigned b = hw::block_idx().x, t = hw::thread_idx();
  if (b == 1 && t == 5) {
    TARN_DEVICE_PRINTF("about to trap\n");
    __atomic_add_fetch(printed, 1, __ATOMIC_RELAXED);
    hw::trap();
  }
  hw::sync_threads();
  if (b == 1) __atomic_add_fetch(after, 1, __ATOMIC_RELAXED);
}

TEST_F(SimTest, TrapIsStickyForEveryLaterCall) {
  int after = 0, printed = 0, n = 0;
  testing::internal::CaptureStdout();
  cudaError_t e = TARN_LAUNCH(trap_in_block_one, dim3(4), dim3(64), 0, nullptr, &after, &printed);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "about to trap\n");  // printf before the trap is kept
  expect_failure(e, cudaErrorIllegalInstruction, {"trap in block (1,0,0), thread 5"});
  EXPECT_EQ(after, 0);
  EXPECT_EQ(printed, 1);
  EXPECT_STREQ(sim::rt::cudaGetErrorString(e), "an illegal instruction was encountered");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorIllegalInstruction);
  EXPECT_EQ(sim::rt::cudaPeekAtLastError(), cudaErrorIllegalInstruction);
  EXPECT_EQ(sim::rt::cudaDeviceSynchronize(), cudaErrorIllegalInstruction);
  EXPECT_EQ(sim::rt::cudaFuncSetAttribute(count_threads, cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            cudaErrorIllegalInstruction);
  int v = 0;
  EXPECT_EQ(sim::rt::cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), cudaErrorIllegalInstruction);
  EXPECT_EQ(TARN_LAUNCH(count_threads, dim3(1), dim3(32), 0, nullptr, &n), cudaErrorIllegalInstruction);
  EXPECT_EQ(TARN_LAUNCH(count_threads, dim3(0), dim3(32), 0, nullptr, &n), cudaErrorIllegalInstruction);
  EXPECT_EQ(n, 0);
}

TARN_KERNEL void checker_fails(int) {
  if (hw::thread_idx() == 3) sim::fail_launch(cudaErrorLaunchFailure, "planted fault %d", 42);
  hw::sync_threads();
}

TEST_F(SimTest, FailLaunchKeepsTheReport) {
  testing::internal::CaptureStderr();
  cudaError_t e = TARN_LAUNCH(checker_fails, dim3(3), dim3(32), 0, nullptr, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, cudaErrorLaunchFailure);
  EXPECT_EQ(sim::last_failure_message(), "planted fault 42");
  EXPECT_NE(err.find("planted fault 42"), std::string::npos) << err;
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_STREQ(sim::rt::cudaGetErrorString(e), "unspecified launch failure");
}

TEST(Runtime, ErrorStrings) {
  const std::pair<cudaError_t, const char*> cases[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorIllegalInstruction, "an illegal instruction was encountered"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {cudaErrorAssert, "device-side assert triggered"},
      {cudaErrorInvalidDevice, "invalid device ordinal"},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(sim::rt::cudaGetErrorString(code), text) << int(code);
}

TEST_F(SimTest, DeviceAttributesAndOverrides) {
  auto attr = [](cudaDeviceAttr a) {
    int v = -1;
    EXPECT_EQ(sim::rt::cudaDeviceGetAttribute(&v, a, 0), cudaSuccess);
    return v;
  };
  unsetenv("TARN_SIM_SM_COUNT");
  unsetenv("TARN_SIM_CC");
  EXPECT_EQ(attr(cudaDevAttrMultiProcessorCount), 132);
  EXPECT_EQ(attr(cudaDevAttrComputeCapabilityMajor), 9);
  EXPECT_EQ(attr(cudaDevAttrComputeCapabilityMinor), 0);
  EXPECT_EQ(attr(cudaDevAttrMaxSharedMemoryPerBlockOptin), 232448);
  setenv("TARN_SIM_SM_COUNT", "7", 1);
  setenv("TARN_SIM_CC", "8.0", 1);
  EXPECT_EQ(attr(cudaDevAttrMultiProcessorCount), 7);
  EXPECT_EQ(attr(cudaDevAttrComputeCapabilityMajor), 8);
  EXPECT_EQ(sim::device_properties().multiprocessor_count, 7);
  unsetenv("TARN_SIM_SM_COUNT");
  unsetenv("TARN_SIM_CC");
  EXPECT_EQ(attr(cudaDevAttrMultiProcessorCount), 132);
  int v = 0;
  EXPECT_EQ(sim::rt::cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorInvalidDevice);
}

// Host threads launch at once, each with a dynamic size of its own under one attribute that covers
// them all, and each refused above it: every launch runs (or is refused) whole, and a thread's refusal
// is its own last error, never another's.
TEST_F(SimTest, LaunchesFromSeveralHostThreads) {
  ASSERT_EQ(sim::rt::cudaFuncSetAttribute(count_threads, cudaFuncAttributeMaxDynamicSharedMemorySize, 65536), cudaSuccess);
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<int> wrong{0};
  std::vector<int> counts(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (TARN_LAUNCH(count_threads, dim3(t + 1), dim3(32), 1024 * (10 * t + r), nullptr, &counts[t]) != cudaSuccess ||
            sim::rt::cudaGetLastError() != cudaSuccess)
          ++wrong;
        const bool refused = TARN_LAUNCH(count_threads, dim3(1), dim3(32), 65537, nullptr, &counts[t]) == cudaErrorInvalidValue;
        if (!refused || sim::rt::cudaGetLastError() != cudaErrorInvalidValue) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << "launches within the attribute failed, or refusals were not the launching thread's last error";
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kRounds * 32 * (t + 1)) << "host thread " << t;
}

TEST_F(SimTest, TheLastErrorIsTheHostThreads) {
  int n = 0;
  std::thread([&] { EXPECT_EQ(TARN_LAUNCH(count_threads, dim3(0), dim3(32), 0, nullptr, &n), cudaErrorInvalidConfiguration); }).join();
  EXPECT_EQ(sim::rt::cudaPeekAtLastError(), cudaSuccess) << "another host thread's refused launch";
  EXPECT_EQ(TARN_LAUNCH(count_threads, dim3(1), dim3(0), 0, nullptr, &n), cudaErrorInvalidConfiguration);
  std::thread([] { EXPECT_EQ(sim::rt::cudaGetLastError(), cudaSuccess) << "the launching thread's error"; }).join();
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorInvalidConfiguration) << "cleared by another host thread";
}

}  // namespace

// Block and named barriers: ordering, producer/consumer reuse, exited warps, misuse and deadlock.
#include <algorithm>
#include <string>
#include <vector>

#include "core_test_util.h"

namespace {

using namespace tarn;
using sim_test::expect_failure;
using sim_test::SimTest;

// Each round every thread writes its slot, then reads its neighbour's after the barrier: a barrier
// that let a thread through early would read the previous round's value (or poison).
TARN_KERNEL void rotate_through_smem(int* out, int rounds) {
  int* slots = hw::dynamic_smem<int>();
  const unsigned t = hw::thread_idx(), n = hw::block_dim().x;
  int sum = 0;
  for (int r = 0; r < rounds; ++r) {
    slots[t] = r * 1000 + int(t);
    hw::sync_threads();
    sum += slots[(t + 1) % n];
    hw::sync_threads();
  }
  out[t] = sum;
}

TEST_F(SimTest, SyncThreadsSeparatesRounds) {
  std::vector<int> out(192);
  ASSERT_EQ(TARN_LAUNCH(rotate_through_smem, dim3(1), dim3(192), 192 * 4, nullptr, out.data(), 5), cudaSuccess);
  for (int t = 0; t < 192; ++t) EXPECT_EQ(out[t], 10000 + 5 * ((t + 1) % 192)) << t;
}

// Warpgroup 0 produces into a double buffer, warpgroup 1 consumes: "full" barriers 8/9 (producer
// arrives, consumer syncs), "empty" barriers 10/11 (consumer arrives, producer syncs), reused every
// other round. The consumer signals "empty" only for a round the producer will wait for: an arrive
// that nobody completes is reported at the block's end.
TARN_KERNEL void producer_consumer(int* out, int rounds) {
  int* buf = hw::dynamic_smem<int>();
  const unsigned t = hw::thread_idx();
  const int wg = hw::warpgroup_idx();
  const unsigned lane = t % 128;
  int sum = 0;
  for (int r = 0; r < rounds; ++r) {
    const int stage = r % 2;
    if (wg == 0) {
      if (r >= 2) hw::named_barrier_sync(10 + stage, 256);
      buf[stage * 128 + lane] = r * 128 + int(lane);
      hw::named_barrier_arrive(8 + stage, 256);
    } else {
      hw::named_barrier_sync(8 + stage, 256);
      sum += buf[stage * 128 + (lane + 1) % 128];
      if (r + 2 < rounds) hw::named_barrier_arrive(10 + stage, 256);
    }
  }
  if (wg == 1) out[lane] = sum;
}

TEST_F(SimTest, NamedBarrierProducerConsumerWithReuse) {
  const int rounds = 7;
  std::vector<int> out(128, -1);
  ASSERT_EQ(TARN_LAUNCH(producer_consumer, dim3(2), dim3(256), 256 * 4, nullptr, out.data(), rounds), cudaSuccess);
  for (int l = 0; l < 128; ++l) EXPECT_EQ(out[l], 128 * rounds * (rounds - 1) / 2 + rounds * ((l + 1) % 128)) << l;
}

// Warps that returned count as arrived at sync_threads (the hardware waits for non-exited warps only).
TARN_KERNEL void early_exit_then_sync(int* out) {
  TARN_STATIC_SHARED(int, flag, 1);
  const unsigned t = hw::thread_idx();
  if (hw::warp_idx() >= 2) return;
  if (t == 0) *flag = 42;
  hw::sync_threads();
  out[t] = *flag;
}

TEST_F(SimTest, ExitedWarpsCountAsArrivedForSyncThreads) {
  std::vector<int> out(64, 0);
  ASSERT_EQ(TARN_LAUNCH(early_exit_then_sync, dim3(1), dim3(160), 0, nullptr, out.data()), cudaSuccess);
  for (int v : out) EXPECT_EQ(v, 42);
}

// One kernel per misuse, selected by `which`.
TARN_KERNEL void misuse_barrier(int which) {
  const unsigned t = hw::thread_idx();
  const int w = hw::warp_idx();
  switch (which) {
    case 0: hw::named_barrier_sync(1, 48); break;                 // not a multiple of 32
    case 1: hw::named_barrier_arrive(1, 0); break;                // arrive needs a count
    case 2: hw::named_barrier_sync(1, w == 0 ? 64 : 128); break;  // different counts on one id
    case 3:                                                       // second op before the reset
      if (w == 0) {
        hw::named_barrier_arrive(2, 128);
        hw::named_barrier_arrive(2, 128);
      } else if (w == 1) {
        hw::named_barrier_sync(2, 128);
      }
      break;
    case 4: hw::named_barrier_sync(t % 32 == 0 ? 3 : 4, 128); break;  // lanes of a warp diverge
    case 5: hw::named_barrier_sync(16, 128); break;                   // no such barrier
    case 6: hw::named_barrier_sync(5, 256); break;                    // more threads than the block has
    case 7:                                                           // sync and arrive forms in one warp
      if (t % 2) hw::named_barrier_sync(6, 128);
      else hw::named_barrier_arrive(6, 128);
      break;
    // Misuse that the emulator's own order would let pass, since the first phase completes before
    // the second operation arrives: on hardware either order can happen.
    case 8:  // second arrive of warp 0, after warp 1's sync completed the first phase
      if (w == 0) {
        hw::named_barrier_arrive(2, 64);
        hw::named_barrier_arrive(2, 64);
      } else if (w == 1) {
        hw::named_barrier_sync(2, 64);
      }
      break;
    case 9:  // bar.sync 0 with 64 threads by warps 0-1, __syncthreads by warps 2-3
      if (w < 2) hw::named_barrier_sync(0, 64);
      else hw::sync_threads();
      break;
    case 10:  // as 9, in the other order of the program text
      if (w >= 2) hw::sync_threads();
      else hw::named_barrier_sync(0, 64);
      break;
    case 11:  // an arrive that no consumer completes before the block ends
      if (w == 1) hw::named_barrier_arrive(5, 64);
      break;
  }
}

TEST_F(SimTest, BarrierMisuseFailsTheLaunch) {
  const struct {
    int which;
    std::vector<const char*> report;
  } cases[] = {
      {0, {"named barrier 1", "count 48", "multiple of 32"}},
      {1, {"named barrier 1", "count 0"}},
      {2, {"barrier 1 with 128 threads", "in use with 64 threads"}},
      {3, {"warp 0 issues a second operation on barrier 2"}},
      {4, {"lanes of a warp meet different operations", "named barrier 4", "named barrier 3"}},
      {5, {"id 16", "0-15"}},
      {6, {"count 256", "only 4 warps"}},
      {7, {"lanes of a warp meet different operations", "arrive", "sync"}},
      {8, {"warp 0 issues a second operation on barrier 2 after arriving there", "thread 32's arrival is not ordered"}},
      {9, {"warp 2 arrives at sync_threads (barrier 0, all threads)", "last use as barrier 0 with count 64"}},
      {10, {"warp 2 arrives at sync_threads (barrier 0, all threads)", "last use as barrier 0 with count 64"}},
      {11, {"block (0,0,0) ends with named barrier 5 half-arrived: 32 of 64 threads arrived (warps 1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    sim::reset_device_for_tests();
    cudaError_t e = TARN_LAUNCH(misuse_barrier, dim3(1), dim3(128), 0, nullptr, c.which);
    EXPECT_EQ(e, cudaErrorLaunchFailure);
    const std::string msg = sim::last_failure_message();
    EXPECT_NE(msg.find("block (0,0,0)"), std::string::npos) << msg;
    for (const char* p : c.report) EXPECT_NE(msg.find(p), std::string::npos) << "missing \"" << p << "\" in: " << msg;
  }
}

// Misuse is judged by happens-before, not by the order the emulator runs the warps in: every
// schedule reports it (with the words of whichever check meets it first).
TEST_F(SimTest, BarrierMisuseIsFoundInEverySchedule) {
  for (uint64_t seed = 0; seed < 12; ++seed)
    for (int which : {3, 8, 9, 10, 11}) {
      SCOPED_TRACE(testing::Message() << "schedule " << seed << ", case " << which);
      sim::reset_device_for_tests();
      sim::set_schedule_for_tests(seed);
      EXPECT_EQ(TARN_LAUNCH(misuse_barrier, dim3(1), dim3(128), 0, nullptr, which), cudaErrorLaunchFailure);
      EXPECT_NE(sim::last_failure_message().find("barrier"), std::string::npos) << sim::last_failure_message();
    }
  sim::set_schedule_for_tests(0);
}

// The order in which threads reach a barrier: the fixed order without a seed, a permutation of it
// drawn from the seed otherwise, the same for every run with that seed.
TARN_KERNEL void arrival_order(int* order, int* next) {
  hw::sync_threads();
  order[(*next)++] = int(hw::thread_idx());
}

TEST_F(SimTest, ScheduleSeedPermutesTheOrderDeterministically) {
  auto run = [](uint64_t seed) {
    sim::set_schedule_for_tests(seed);
    std::vector<int> order(96, -1);
    int next = 0;
    EXPECT_EQ(TARN_LAUNCH(arrival_order, dim3(1), dim3(96), 0, nullptr, order.data(), &next), cudaSuccess);
    return order;
  };
  const std::vector<int> fixed = run(0), a = run(5), b = run(6);
  for (int t = 0; t < 96; ++t) EXPECT_EQ(fixed[t], t);
  EXPECT_NE(a, fixed);
  EXPECT_NE(a, b);
  EXPECT_EQ(run(5), a);
  std::vector<int> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, fixed);
  sim::set_schedule_for_tests(0);
}

// Half the block waits at a named barrier for all 256 threads; the other half has returned. Exited
// threads never count for a barrier with an explicit count, so this can never complete.
TARN_KERNEL void half_waits(int id) {
  if (hw::thread_idx() >= 128) return;
  hw::named_barrier_sync(unsigned(id), 256);
}

void nothing(void*, void* const*) {}

// Warp 0 waits at a collective of both warps, warp 1 at sync_threads.
TARN_KERNEL void stuck_collective(int) {
  if (hw::warp_idx() == 0) sim::collective("pair", 0, 64, nullptr, nothing, nullptr);
  else hw::sync_threads();
}

TEST_F(SimTest, DeadlockIsReportedWithWhoArrived) {
  cudaError_t e = TARN_LAUNCH(half_waits, dim3(2), dim3(256), 0, nullptr, 7);
  EXPECT_EQ(e, cudaErrorLaunchFailure);
  EXPECT_EQ(sim::last_failure_message(),
            "deadlock in block (0,0,0): named barrier 7 expects 256 threads, 128 arrived (warps 0-3); threads 128-255 finished");

  sim::reset_device_for_tests();
  e = TARN_LAUNCH(stuck_collective, dim3(1), dim3(64), 0, nullptr, 0);
  expect_failure(e, cudaErrorLaunchFailure,
                 {"deadlock in block (0,0,0): ", "sync_threads (barrier 0) expects 64 threads, 32 arrived (warps 1)",
                  "collective pair (threads 0-63) expects 64 threads, 32 arrived (threads 0-31)"});
}

// The last failure is kept, and sticky, until the device is reset.
TEST_F(SimTest, DeadlockIsSticky) {
  EXPECT_EQ(TARN_LAUNCH(half_waits, dim3(1), dim3(256), 0, nullptr, 3), cudaErrorLaunchFailure);
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(sim::rt::cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

}  // namespace

// mbarriers: phases and parities, arrival and transaction counts, cp.async arrive-on (plain and
// noinc), the ordering a completed wait gives, and each misuse the ISA leaves undefined.
//
// The expectations restate the PTX ISA's mbarrier section, not the emulator: a phase completes
// when the pending arrival count and the tx-count are both zero, and the pending count is then
// reset to the expected count; test_wait.parity(q) is true when the phase of parity q is the
// immediately preceding (completed) one, false when it is the current one; cp.async.mbarrier.arrive
// without .noinc raises the pending count by one before its asynchronous arrive-on (no net
// change), with .noinc the initialisation must have counted it.
#include <cstring>
#include <string>
#include <vector>

#include "sm90_test_util.h"
#include "tarn_sim/sm90.h"

namespace {

using namespace tarn;
using sim_test::SimTest;

// ---- phase arithmetic, one thread -----------------------------------------------------------------
// Each case runs a script of operations on one barrier and records test_wait.parity(0) and (1)
// after every step.
enum Step : int { kArrive, kArrive2, kArriveTx16, kExpectTx16, kCompleteTx16, kCopyArrive, kCopyArriveNoinc, kCopy };

struct ScriptParams {
  const int* steps;
  int n;
  uint32_t count;
  const uint4* src;
  int* out;  // 2 per step
};

TARN_KERNEL void run_script(ScriptParams p) {
  uint64_t* bar = hw::dynamic_smem<uint64_t>();
  uint4* data = reinterpret_cast<uint4*>(hw::dynamic_smem<char>() + 16);
  hw::mbarrier_init(bar, p.count);
  for (int i = 0; i < p.n; ++i) {
    switch (p.steps[i]) {
      case kArrive: hw::mbarrier_arrive(bar); break;
      case kArrive2: hw::mbarrier_arrive(bar, 2); break;
      case kArriveTx16: hw::mbarrier_arrive_expect_tx(bar, 16); break;
      case kExpectTx16: hw::mbarrier_expect_tx(bar, 16); break;
      case kCompleteTx16: hw::mbarrier_complete_tx(bar, 16); break;
      case kCopy: sim::cp_async_16(&data[0], &p.src[0]); break;
      case kCopyArrive: hw::cp_async_mbarrier_arrive(bar); break;
      case kCopyArriveNoinc: hw::cp_async_mbarrier_arrive_noinc(bar); break;
    }
    p.out[2 * i] = hw::mbarrier_test_wait_parity(bar, 0);
    p.out[2 * i + 1] = hw::mbarrier_test_wait_parity(bar, 1);
  }
}

TEST_F(SimTest, MbarrierPhasesFollowArrivalAndTransactionCounts) {
  // Expected: parity-0 result after each step (parity 1 is its negation while phase 0 or 1 is current).
  const struct {
    const char* what;
    uint32_t count;
    std::vector<int> steps;
    std::vector<int> done0;  // test_wait.parity(0) after each step
  } cases[] = {
      {"two arrivals complete phase 0, two more phase 1", 2, {kArrive, kArrive, kArrive, kArrive}, {0, 1, 1, 0}},
      {"one arrival of count 2", 2, {kArrive2, kArrive}, {1, 1}},
      {"arrive.expect_tx waits for the bytes", 1, {kArriveTx16, kCompleteTx16}, {0, 1}},
      {"bytes completed before they were expected", 2, {kCompleteTx16, kArrive, kExpectTx16, kArrive}, {0, 0, 0, 1}},
      {"expect_tx without arrival, then the arrival", 1, {kExpectTx16, kCompleteTx16, kArrive}, {0, 0, 1}},
      {"plain cp.async arrive-on changes nothing net", 1, {kCopy, kCopyArrive, kArrive}, {0, 0, 1}},
      {"noinc cp.async arrive-on is one of the counted arrivals", 2, {kCopy, kCopyArriveNoinc, kArrive}, {0, 0, 1}},
      {"noinc alone completes a barrier of count 1", 1, {kCopy, kCopyArriveNoinc}, {0, 1}},
  };
  const uint4 src{1, 2, 3, 4};
  for (const auto& c : cases) {
    std::vector<int> out(2 * c.steps.size(), -1);
    ASSERT_EQ(TARN_LAUNCH(run_script, 1, 1, 64, nullptr,
                          ScriptParams{c.steps.data(), int(c.steps.size()), c.count, &src, out.data()}),
              cudaSuccess)
        << c.what << ": " << sim::last_failure_message();
    // Phase k+1 is current after k+1 completions: parity 0 reads "done" in odd phases.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(out[2 * i], c.done0[i]) << c.what << ", step " << i;
      EXPECT_EQ(out[2 * i + 1], 1 - c.done0[i]) << c.what << ", step " << i;
    }
  }
}

// ---- a producer/consumer ring over cp.async ---------------------------------------------------------
// Warp 0 copies round r's 32 chunks into stage r % 2 and signals `full` through cp.async's arrive-on;
// warp 1 waits, reads, and releases the stage through `empty`. Stages are refilled only after their
// release, with no block barrier after the initialisation.
struct RingParams {
  const uint4* src;  // rounds x 32 chunks
  uint4* out;
  int rounds;
  int noinc;
};

TARN_KERNEL void ring(RingParams p) {
  char* smem = hw::dynamic_smem<char>();
  uint64_t* full = reinterpret_cast<uint64_t*>(smem);
  uint64_t* empty = full + 2;
  uint4* stage = reinterpret_cast<uint4*>(smem + 64);
  const int t = int(hw::thread_idx()), lane = t % 32;
  if (t == 0)
    for (int s = 0; s < 2; ++s) {
      hw::mbarrier_init(&full[s], 32);
      hw::mbarrier_init(&empty[s], 32);
    }
  hw::sync_threads();
  for (int r = 0; r < p.rounds; ++r) {
    const int s = r % 2;
    const uint32_t parity = uint32_t(r / 2) & 1;
    if (t < 32) {
      if (r >= 2) hw::mbarrier_wait_parity(&empty[s], parity ^ 1);
      sim::cp_async_16(&stage[32 * s + lane], &p.src[32 * r + lane]);
      if (p.noinc) {
        hw::cp_async_mbarrier_arrive_noinc(&full[s]);
      } else {
        hw::cp_async_mbarrier_arrive(&full[s]);
        hw::mbarrier_arrive(&full[s]);
      }
    } else {
      hw::mbarrier_wait_parity(&full[s], parity);
      // Another lane's chunk: the wait orders every copy of the phase, not just this lane's.
      p.out[32 * r + lane] = stage[32 * s + (lane + 7) % 32];
      hw::mbarrier_arrive(&empty[s]);
    }
  }
}

TEST_F(SimTest, MbarrierRingHandsOverCpAsyncStages) {
  const int rounds = 7;
  std::vector<uint4> src(32 * rounds);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = uint4{unsigned(i), unsigned(3 * i), 7u, unsigned(i ^ 5)};
  // Under the fixed order and drawn schedules: the hand-over must not depend on who runs first.
  for (uint64_t seed : {0, 1, 2, 3, 4})
  for (int noinc : {0, 1}) {
    SCOPED_TRACE(seed);
    sim::set_schedule_for_tests(seed);
    std::vector<uint4> out(src.size(), uint4{0, 0, 0, 0});
    ASSERT_EQ(TARN_LAUNCH(ring, 2, 64, 64 + 2 * 32 * 16, nullptr, RingParams{src.data(), out.data(), rounds, noinc}),
              cudaSuccess)
        << "noinc " << noinc << ": " << sim::last_failure_message();
    for (int r = 0; r < rounds; ++r)
      for (int l = 0; l < 32; ++l) {
        const uint4 want = src[32 * r + (l + 7) % 32];
        ASSERT_EQ(std::memcmp(&out[32 * r + l], &want, 16), 0) << "noinc " << noinc << " round " << r << " lane " << l;
      }
  }
  sim::set_schedule_for_tests(0);
}

// ---- misuse ------------------------------------------------------------------------------------------
// One kernel per fault, selected by `which`; 64 threads, the barrier at the start of shared memory.
struct FaultParams {
  int which;
  const uint4* src;
  int* out;
};

TARN_KERNEL void fault(FaultParams p) {
  char* smem = hw::dynamic_smem<char>();
  uint64_t* bar = reinterpret_cast<uint64_t*>(smem);
  int* word = reinterpret_cast<int*>(smem + 64);
  uint4* data = reinterpret_cast<uint4*>(smem + 128);
  const int t = int(hw::thread_idx());
  auto init_all = [&](uint32_t count) {
    if (t == 0) hw::mbarrier_init(bar, count);
    hw::sync_threads();
  };
  switch (p.which) {
    case 0:  // arrival count 0
      if (t == 0) hw::mbarrier_init(bar, 0);
      break;
    case 1:  // arrival count 2^20
      if (t == 0) hw::mbarrier_init(bar, 1u << 20);
      break;
    case 2:  // initialising a live barrier
      if (t == 0) {
        hw::mbarrier_init(bar, 1);
        hw::mbarrier_init(bar, 1);
      }
      break;
    case 3:  // an arrival where no barrier was initialised
      if (t == 0) hw::mbarrier_arrive(bar);
      break;
    case 4:  // a use that nothing orders after the initialisation
      if (t == 0) hw::mbarrier_init(bar, 2);
      if (t == 32) hw::mbarrier_arrive(bar);
      break;
    case 5:  // more arrivals than the phase expects: 64 threads on a barrier of 32 with bytes pending
      init_all(32);
      if (t == 0) hw::mbarrier_expect_tx(bar, 16);
      hw::sync_threads();
      hw::mbarrier_arrive(bar);
      break;
    case 6:  // an arrival that would take the pending count below the cp.async arrive-on still owed
      if (t == 0) {
        hw::mbarrier_init(bar, 2);
        hw::mbarrier_expect_tx(bar, 16);  // keeps the phase open once only the copy's arrival is owed
        sim::cp_async_16(data, p.src);
        hw::cp_async_mbarrier_arrive_noinc(bar);
        hw::mbarrier_arrive(bar);
        hw::mbarrier_arrive(bar);
      }
      break;
    case 7:  // more transaction bytes than expected once every arrival is in
      if (t == 0) {
        hw::mbarrier_init(bar, 1);
        hw::mbarrier_expect_tx(bar, 16);
        hw::mbarrier_complete_tx(bar, 32);
        hw::mbarrier_arrive(bar);
      }
      break;
    case 8:  // a tx-count out of range
      if (t == 0) {
        hw::mbarrier_init(bar, 1);
        hw::mbarrier_expect_tx(bar, 1u << 20);
      }
      break;
    case 9:  // an arrival in phase 1 before anyone saw phase 0 complete
      if (t == 0) {
        hw::mbarrier_init(bar, 1);
        hw::mbarrier_arrive(bar);
        hw::mbarrier_arrive(bar);
      }
      break;
    case 10:  // a parity that is not 0 or 1
      if (t == 0) {
        hw::mbarrier_init(bar, 1);
        hw::mbarrier_test_wait_parity(bar, 2);
      }
      break;
    case 11:  // a misaligned barrier
      if (t == 0) hw::mbarrier_init(reinterpret_cast<uint64_t*>(smem + 4), 1);
      break;
    case 12:  // waiting for a phase nobody completes: warp 1 arrives, warp 0 never does
      init_all(64);
      if (t >= 32) hw::mbarrier_arrive(bar);
      hw::mbarrier_wait_parity(bar, 0);
      break;
    case 13:  // polling test_wait for a phase nobody completes
      init_all(1);
      while (!hw::mbarrier_test_wait_parity(bar, 0)) {
      }
      break;
    case 14:  // invalidating a barrier a cp.async arrive-on is still owed to
      if (t == 0) {
        hw::mbarrier_init(bar, 2);
        sim::cp_async_16(data, p.src);
        hw::cp_async_mbarrier_arrive_noinc(bar);
        hw::mbarrier_inval(bar);
      }
      break;
    case 15:  // a write after the arrival is not ordered before the waiter's read
      init_all(32);
      if (t < 32) {
        hw::mbarrier_arrive(bar);
        if (t == 0) *word = 1;
      } else {
        hw::mbarrier_wait_parity(bar, 0);
        if (t == 32) p.out[0] = *word;
      }
      break;
    case 16:  // the issuer reads its copy's destination before the phase completes
      init_all(1);
      if (t == 0) {
        sim::cp_async_16(data, p.src);
        hw::cp_async_mbarrier_arrive(bar);
        p.out[0] = int(data->x);
      }
      break;
    // cp.async's arrive-on orders the copies it tracks and nothing else.
    case 17:  // the waiter reads the copy (ordered) and the issuer's earlier store (not ordered)
      init_all(1);
      if (t == 0) {
        *word = 1;
        sim::cp_async_16(data, p.src);
        hw::cp_async_mbarrier_arrive_noinc(bar);
      } else if (t == 32) {
        hw::mbarrier_wait_parity(bar, 0);
        p.out[1] = int(data->x);
        p.out[0] = *word;
      }
      break;
    case 18:  // the issuer reads its copy once the phase completed, without waiting for either
      init_all(1);
      if (t == 0) {
        sim::cp_async_16(data, p.src);
        hw::cp_async_mbarrier_arrive_noinc(bar);  // the only arrival: the phase completes, the copy lands
        p.out[0] = int(data->x);
      }
      break;
    // A live barrier's bytes belong to the mbarrier instructions.
    case 19:  // a plain load of the barrier's word
      init_all(1);
      if (t == 5) p.out[0] = int(*bar);
      break;
    case 20:  // a plain store to the barrier's upper half
      init_all(1);
      if (t == 33) reinterpret_cast<uint32_t*>(bar)[1] = 0;
      break;
    case 21:  // a cp.async over the barrier
      init_all(1);
      if (t == 0) {
        sim::cp_async_16(bar, p.src);
        hw::cp_async_wait<0>();
      }
      break;
    case 22:  // no fault: the rest of the barrier's chunk is ordinary memory, and so are its bytes after the inval
      init_all(1);
      if (t == 0) {
        bar[1] = 7;
        hw::mbarrier_inval(bar);
        bar[0] = 3;
      }
      hw::sync_threads();
      if (t == 32) p.out[0] = int(bar[0] + bar[1]);
      break;
  }
}

TEST_F(SimTest, MbarrierMisuseFailsTheLaunch) {
  const struct {
    int which;
    cudaError_t code;
    std::vector<const char*> report;
  } cases[] = {
      {0, cudaErrorLaunchFailure, {"mbarrier.init", "arrival count 0 is outside 1..2^20-1"}},
      {1, cudaErrorLaunchFailure, {"mbarrier.init", "arrival count 1048576"}},
      {2, cudaErrorLaunchFailure, {"mbarrier.init", "0x00400", "is live"}},
      {3, cudaErrorLaunchFailure, {"mbarrier.arrive", "holds no initialised mbarrier"}},
      {4, cudaErrorLaunchFailure, {"thread 32", "initialisation by thread 0 is not ordered before this use"}},
      {5, cudaErrorLaunchFailure, {"mbarrier.arrive", "more arrivals than phase 0 expects (32"}},
      {6, cudaErrorLaunchFailure, {"mbarrier.arrive", "more arrivals than phase 0 expects (2, of which 1"}},
      {7, cudaErrorLaunchFailure, {"mbarrier.arrive", "tx-count is -16", "more transaction bytes"}},
      {8, cudaErrorLaunchFailure, {"mbarrier.expect_tx", "1048576, outside"}},
      {9, cudaErrorLaunchFailure, {"arrive-on in phase 1 before any test_wait/try_wait saw phase 0 complete"}},
      {10, cudaErrorLaunchFailure, {"test_wait", "phase parity 2"}},
      {11, cudaErrorMisalignedAddress, {"mbarrier.init", "0x00404", "8-byte aligned"}},
      {12, cudaErrorLaunchFailure, {"deadlock", "threads 0-63 wait at", "0x00400 for phase 0", "32 of 64 arrivals pending"}},
      {13, cudaErrorLaunchFailure, {"deadlock", "threads 0-63 poll", "phase 0", "1 of 1 arrivals pending"}},
      {14, cudaErrorLaunchFailure, {"mbarrier.inval", "cp.async arrive-on(s) are still owed"}},
      {15, cudaErrorLaunchFailure, {"race", "thread 0", "thread 32"}},
      {16, cudaErrorLaunchFailure, {"read of an incomplete cp.async destination", "thread 0"}},
      {17, cudaErrorLaunchFailure,
       {"thread 32 (warp 1, lane 0): shared-memory race, load at shared address 0x00440",
        "written earlier by thread 0 with no synchronisation"}},
      {18, cudaErrorLaunchFailure,
       {"thread 0 (warp 0, lane 0): shared-memory race, load at shared address 0x00480",
        "written earlier by a cp.async of thread 0 that an mbarrier tracked"}},
      {19, cudaErrorLaunchFailure,
       {"thread 5 (warp 0, lane 5): access to a live mbarrier, load at shared address 0x00400",
        "the mbarrier at shared address 0x00400"}},
      {20, cudaErrorLaunchFailure,
       {"thread 33 (warp 1, lane 1): access to a live mbarrier, store at shared address 0x00404",
        "the mbarrier at shared address 0x00400"}},
      {21, cudaErrorLaunchFailure,
       {"thread 0 (warp 0, lane 0): access to a live mbarrier, cp.async at shared address 0x00400",
        "the mbarrier at shared address 0x00400"}},
      {22, cudaSuccess, {}},
  };
  const uint4 src{5, 6, 7, 8};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    int out[2] = {0, 0};
    const cudaError_t got = TARN_LAUNCH(fault, 1, 64, 256, nullptr, FaultParams{c.which, &src, out});
    EXPECT_EQ(got, c.code) << sim::rt::cudaGetErrorString(got);
    const std::string msg = sim::last_failure_message();
    for (const char* part : c.report) EXPECT_NE(msg.find(part), std::string::npos) << "missing \"" << part << "\" in: " << msg;
    if (c.code == cudaSuccess) EXPECT_EQ(out[0], 10) << "the bytes after the inval";
    sim::reset_device_for_tests();
  }
}

}  // namespace

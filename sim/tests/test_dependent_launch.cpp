// Programmatic dependent launch: a kernel launched with
// cudaLaunchAttributeProgrammaticStreamSerialization may run beside its primary (PTX ISA,
// griddepcontrol: "the dependent may launch before the completion of the current grid"), and only
// griddepcontrol.wait makes the primary's memory visible ("wait until all prerequisite grids in
// flight have completed and all the memory operations from the prerequisite grids are performed and
// made visible to the current grid"). The emulator runs the primary first; these tests hold it to
// reporting every access of a dependent that would depend on that schedule, and to nothing else.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "tarn_sim/sm90.h"

namespace {

using namespace tarn;
using sim_test::expect_failure;
using sim_test::SimTest;

constexpr int kElems = 2048;  // 8 KiB: the primary's output spans pages
constexpr unsigned kBlocks = 2, kThreads = 64;

int expected(int i) { return 3 * i + 1; }

// The primary: writes out[0, n), letting its dependent start halfway (writes after the trigger are
// the primary's all the same).
TARN_KERNEL void produce(int* out, int n) {
  const int g = int(hw::block_idx().x * hw::block_dim().x + hw::thread_idx());
  const int stride = int(hw::grid_dim().x * hw::block_dim().x);
  for (int i = g; i < n / 2; i += stride) out[i] = expected(i);
  hw::launch_dependents();
  for (int i = n / 2 + g; i < n; i += stride) out[i] = expected(i);
}

// What the dependent does before its first read of the primary's output.
enum class Dep { WaitThenRead, ReadFirst, WriteFirst, CpAsyncFirst, NeverWaits, OneWaitsThenBarrier, OneWaitsAlone, WaitsTwice };

struct DepParams {
  int* primary_out;  // thread t of every block reads primary_out[index + t]
  int index;
  int* own;     // the dependent's own memory, written before the wait (its prologue)
  int* early;   // what a read before the wait saw
  int* result;  // what the read after everything saw
  Dep mode;
};

TARN_KERNEL void consume(DepParams p) {
  const unsigned t = hw::thread_idx(), g = hw::block_idx().x * hw::block_dim().x + t;
  p.own[g] = int(g);
  int* in = p.primary_out + p.index;
  switch (p.mode) {
    case Dep::WaitThenRead:
      hw::wait_for_prerequisite_grids();
      break;
    case Dep::ReadFirst:
      p.early[g] = in[t];
      hw::wait_for_prerequisite_grids();
      break;
    case Dep::WriteFirst:
      in[t] = -1;
      hw::wait_for_prerequisite_grids();
      break;
    case Dep::CpAsyncFirst: {
      uint4* s = hw::dynamic_smem<uint4>();
      sim::cp_async_16(&s[t], in + 4 * t);
      hw::cp_async_wait<0>();
      hw::wait_for_prerequisite_grids();
      break;
    }
    case Dep::NeverWaits:
      break;
    case Dep::OneWaitsThenBarrier:
      if (t == 0) hw::wait_for_prerequisite_grids();
      hw::sync_threads();
      break;
    case Dep::OneWaitsAlone:
      if (t == 0) hw::wait_for_prerequisite_grids();
      break;
    case Dep::WaitsTwice:  // both instructions may repeat (PTX ISA: no effect past the first)
      hw::launch_dependents();
      hw::wait_for_prerequisite_grids();
      hw::launch_dependents();
      hw::wait_for_prerequisite_grids();
      break;
  }
  p.result[g] = in[t];
}

// The dependent's buffers, and a launch of it with or without the attribute.
struct Dependent {
  std::vector<int> own = std::vector<int>(kBlocks * kThreads, 0);
  std::vector<int> early = std::vector<int>(kBlocks * kThreads, 0);
  std::vector<int> result = std::vector<int>(kBlocks * kThreads, 0);

  cudaError_t launch(int* primary_out, int index, Dep mode, bool programmatic = true) {
    cudaLaunchAttribute attr = {};
    attr.id = cudaLaunchAttributeProgrammaticStreamSerialization;
    attr.val.programmaticStreamSerializationAllowed = programmatic ? 1 : 0;
    cudaLaunchConfig_t config = {};
    config.gridDim = dim3(kBlocks);
    config.blockDim = dim3(kThreads);
    config.dynamicSmemBytes = kThreads * 16;
    config.attrs = &attr;
    config.numAttrs = 1;
    return TARN_LAUNCH_EX(config, consume, DepParams{primary_out, index, own.data(), early.data(), result.data(), mode});
  }
};

cudaError_t launch_primary(std::vector<int>& out, int n = kElems) {
  return TARN_LAUNCH(produce, dim3(kBlocks), dim3(kThreads), 0, nullptr, out.data(), n);
}

std::string global_address(const void* p) {
  char s[48];
  std::snprintf(s, sizeof s, "global address 0x%" PRIxPTR " ", uintptr_t(p));
  return s;
}

constexpr const char* kReadRule = "read before griddepcontrol.wait of memory the primary grid wrote";
constexpr const char* kWriteRule = "write before griddepcontrol.wait over memory the primary grid wrote";

// ---- what a dependent may do ------------------------------------------------------------------------------
// Every thread ordered after a wait, by its own or by a barrier after another thread's, reads the
// primary's output; the prologue before the wait writes the dependent's own memory, and a byte the
// primary left unwritten (the one after its output) is the dependent's to write before the wait.
TEST_F(SimTest, DependentOrderedAfterItsWaitReadsThePrimarysOutput) {
  for (Dep mode : {Dep::WaitThenRead, Dep::OneWaitsThenBarrier, Dep::WaitsTwice}) {
    SCOPED_TRACE(int(mode));
    sim::reset_device_for_tests();
    std::vector<int> out(kElems + kThreads, 0);
    ASSERT_EQ(launch_primary(out), cudaSuccess) << sim::last_failure_message();
    Dependent dep;
    ASSERT_EQ(dep.launch(out.data(), 1000, mode), cudaSuccess) << sim::last_failure_message();
    for (unsigned g = 0; g < kBlocks * kThreads; ++g) {
      ASSERT_EQ(dep.own[g], int(g));
      ASSERT_EQ(dep.result[g], expected(1000 + int(g % kThreads))) << g;
    }
    // Past the primary's output: the dependent's own, before any wait.
    ASSERT_EQ(launch_primary(out), cudaSuccess);
    EXPECT_EQ(dep.launch(out.data(), kElems, Dep::WriteFirst), cudaSuccess) << sim::last_failure_message();
  }
}

// Without the attribute the launch waits for its predecessor: a read before the wait is ordered, and
// the wait returns at once.
TEST_F(SimTest, LaunchWithoutTheAttributeMayReadBeforeItsWait) {
  std::vector<int> out(kElems, 0);
  ASSERT_EQ(launch_primary(out), cudaSuccess);
  Dependent dep;
  ASSERT_EQ(dep.launch(out.data(), 500, Dep::ReadFirst, /*programmatic=*/false), cudaSuccess)
      << sim::last_failure_message();
  for (unsigned g = 0; g < kBlocks * kThreads; ++g) ASSERT_EQ(dep.early[g], expected(500 + int(g % kThreads))) << g;
  ASSERT_EQ(launch_primary(out), cudaSuccess);
  EXPECT_EQ(TARN_LAUNCH(consume, dim3(kBlocks), dim3(kThreads), kThreads * 16, nullptr,
                        DepParams{out.data(), 500, dep.own.data(), dep.early.data(), dep.result.data(), Dep::NeverWaits}),
            cudaSuccess)
      << sim::last_failure_message();
}

// ---- races: an access of the primary's memory not ordered after a wait ----------------------------------
TEST_F(SimTest, DependentAccessBeforeItsWaitOfThePrimarysMemoryIsARace) {
  struct Case {
    const char* name;
    Dep mode;
    int offset;  // of the reported address from primary_out[index]
    const char* thread;
    const char* rule;
    const char* access;
  };
  const Case cases[] = {
      {"read", Dep::ReadFirst, 0, "thread 0 (warp 0, lane 0)", kReadRule, "4-byte load"},
      {"write over the output", Dep::WriteFirst, 0, "thread 0 (warp 0, lane 0)", kWriteRule, "4-byte store"},
      {"cp.async source", Dep::CpAsyncFirst, 0, "thread 0 (warp 0, lane 0)", kReadRule, "16-byte cp.async source"},
      {"never waits", Dep::NeverWaits, 0, "thread 0 (warp 0, lane 0)", kReadRule, "4-byte load"},
      // Thread 0's wait, with no synchronisation after it, orders nothing for thread 1 (which the
      // fixed schedule runs later).
      {"another thread waited", Dep::OneWaitsAlone, 1, "thread 1 (warp 0, lane 1)", kReadRule, "4-byte load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset_device_for_tests();
    std::vector<int> out(kElems, 0);
    ASSERT_EQ(launch_primary(out), cudaSuccess);
    Dependent dep;
    const int index = 1500;  // in the primary's second page, written after its trigger
    const std::string at = global_address(out.data() + index + c.offset);
    expect_failure(dep.launch(out.data(), index, c.mode), cudaErrorLaunchFailure,
                   {c.rule, "block (0,0,0)", c.thread, c.access, at.c_str(), "kernel produce, the primary grid",
                    "kernel consume was launched with programmatic stream serialisation"});
    EXPECT_EQ(sim::rt::cudaDeviceSynchronize(), cudaErrorLaunchFailure) << "a race report is sticky";
  }
}

// A tensor copy reads its box at issue, so one issued before the wait over the primary's output is the
// same race (thread 0 issues it; the box is 256 ints of a 1d map over the output).
TARN_KERNEL void consume_by_tensor_copy(TARN_TENSOR_MAP_PARAM(map), int index, int* result) {
  char* smem = hw::dynamic_smem<char>();
  auto* bar = reinterpret_cast<uint64_t*>(smem);
  if (hw::thread_idx() == 0) {
    hw::mbarrier_init(bar, 1);
    hw::mbarrier_arrive_expect_tx(bar, 256 * 4);
    hw::tensor_copy_g2s<1>(smem + 1024, map, {index}, bar);
    hw::mbarrier_wait_parity(bar, 0);
    hw::wait_for_prerequisite_grids();
    result[0] = reinterpret_cast<int*>(smem + 1024)[0];
  }
}

TEST_F(SimTest, DependentTensorCopyBeforeItsWaitOfThePrimarysOutputIsARace) {
  std::vector<int> out(kElems, 0);
  ASSERT_EQ(launch_primary(out), cudaSuccess);
  hw::TensorMapEncodeTiled encode = nullptr;
  ASSERT_EQ(hw::get_tensor_map_encoder(&encode), cudaSuccess);
  CUtensorMap map;
  const cuuint64_t dim[1] = {kElems};
  const cuuint32_t box[1] = {256}, estride[1] = {1};
  ASSERT_EQ(encode(&map, CU_TENSOR_MAP_DATA_TYPE_INT32, 1, out.data(), dim, nullptr, box, estride,
                   CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_NONE, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                   CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_SUCCESS);
  int result = 0;
  cudaLaunchAttribute attr = {};
  attr.id = cudaLaunchAttributeProgrammaticStreamSerialization;
  attr.val.programmaticStreamSerializationAllowed = 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(1);
  config.blockDim = dim3(32);
  config.dynamicSmemBytes = 1024 + 256 * 4;
  config.attrs = &attr;
  config.numAttrs = 1;
  const int index = 1536;
  const std::string at = global_address(out.data() + index);
  expect_failure(TARN_LAUNCH_EX(config, consume_by_tensor_copy, map, index, &result), cudaErrorLaunchFailure,
                 {kReadRule, "thread 0 (warp 0, lane 0)", "cp.async.bulk.tensor", at.c_str(),
                  "kernel produce, the primary grid"});
}

// ---- chains -----------------------------------------------------------------------------------------------
// A, then B and C each launched programmatically: B may start C before its own wait, so A may still
// be running beside C, and C must wait for A's memory as for B's. A launch without the attribute
// ends the chain: what came before it completed before it started.
TEST_F(SimTest, ChainOfThreeLaunchesKeepsEveryGridInFlightUntilTheWait) {
  std::vector<int> a(kElems, 0);
  Dependent b, c;
  const int kB = 0;
  auto run_chain = [&](bool b_programmatic) {
    sim::reset_device_for_tests();
    EXPECT_EQ(launch_primary(a), cudaSuccess);
    EXPECT_EQ(b.launch(a.data(), 100, Dep::WaitThenRead, b_programmatic), cudaSuccess) << sim::last_failure_message();
  };

  run_chain(true);
  ASSERT_EQ(c.launch(b.result.data(), kB, Dep::WaitThenRead), cudaSuccess) << sim::last_failure_message();
  for (unsigned t = 0; t < kThreads; ++t) ASSERT_EQ(c.result[t], expected(100 + int(t))) << t;

  run_chain(true);
  expect_failure(c.launch(b.result.data(), kB, Dep::ReadFirst), cudaErrorLaunchFailure,
                 {kReadRule, "thread 0 (warp 0, lane 0)", global_address(b.result.data()).c_str(),
                  "kernel consume, the primary grid"});

  run_chain(true);
  expect_failure(c.launch(a.data(), 0, Dep::ReadFirst), cudaErrorLaunchFailure,
                 {"read before griddepcontrol.wait of memory a prerequisite grid wrote", "thread 0 (warp 0, lane 0)",
                  global_address(a.data()).c_str(), "kernel produce, a grid the primary itself depends on"});

  run_chain(false);
  EXPECT_EQ(c.launch(a.data(), 0, Dep::ReadFirst), cudaSuccess) << sim::last_failure_message();
}

// ---- no stale state -----------------------------------------------------------------------------------------
// What a launch wrote matters to the next launch that runs, and to nothing after it; a refused
// launch never ran, so the grid before it is still the next one's primary; a failed launch leaves
// no check switched on, and a fresh device has no primary.
TEST_F(SimTest, PrimaryWritesLastUntilTheNextLaunchThatRuns) {
  std::vector<int> out(kElems, 0), other(kElems, 0);
  Dependent dep;

  ASSERT_EQ(launch_primary(out), cudaSuccess);
  ASSERT_EQ(launch_primary(other), cudaSuccess);
  EXPECT_EQ(dep.launch(out.data(), 0, Dep::ReadFirst), cudaSuccess) << sim::last_failure_message();

  ASSERT_EQ(launch_primary(out), cudaSuccess);
  EXPECT_EQ(TARN_LAUNCH(produce, dim3(0), dim3(kThreads), 0, nullptr, other.data(), kElems), cudaErrorInvalidConfiguration);
  expect_failure(dep.launch(out.data(), 0, Dep::ReadFirst), cudaErrorLaunchFailure, {kReadRule, "kernel produce"});

  sim::reset_device_for_tests();
  EXPECT_EQ(dep.launch(out.data(), 0, Dep::ReadFirst), cudaSuccess) << "a fresh device has no primary grid: "
                                                                     << sim::last_failure_message();
  // Without the attribute, the next launch ends the chain: only its own writes are in flight beside
  // the programmatic launch after it.
  Dependent second;
  EXPECT_EQ(second.launch(out.data(), 0, Dep::NeverWaits, /*programmatic=*/false), cudaSuccess)
      << sim::last_failure_message();
  expect_failure(dep.launch(second.result.data(), 0, Dep::NeverWaits), cudaErrorLaunchFailure,
                 {kReadRule, global_address(second.result.data()).c_str(), "kernel consume, the primary grid"});
}

}  // namespace

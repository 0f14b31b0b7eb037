// Internal interface between the emulated runtime (launch, workers, errors) and the block executor.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>

#include "tarn_sim/runtime.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim::detail {

constexpr unsigned kWarpSize = 32;
constexpr unsigned kBarrierCount = 16;
constexpr unsigned kMaxBlockThreads = 1024;
constexpr std::size_t kReservedSmem = 1024;
constexpr std::size_t kMaxBlockSmem = 232448;

// One kernel launch while it runs: shared by the workers that execute its blocks.
struct Launch {
  const void* func = nullptr;
  const char* name = "";
  dim3 grid, block;
  std::size_t dynamic_smem = 0;
  std::size_t known_static_smem = 0;  // static shared memory seen in earlier launches of func
  const std::function<void()>* body = nullptr;
  unsigned threads_per_block = 0;
  unsigned long long block_count = 0;
  bool checks = true;  // false: results only (TARN_SIM_CHECKS=0)
  LaunchOptions options;  // cluster shape, programmatic serialisation

  // Taken by every worker at every block start; on a line of its own, away from what each of them
  // reads at every switch (stop_after).
  alignas(64) std::atomic<unsigned long long> next_block{0};
  // Blocks after the lowest failed block stop at their next emulator call and are not started;
  // blocks before it run on (they were all started already), so that the kept report is always the
  // lowest failing block's, whatever the worker count.
  alignas(64) std::atomic<unsigned long long> stop_after{~0ull};
  bool stopping(unsigned long long blk) const { return blk > stop_after.load(std::memory_order_relaxed); }

  alignas(64) std::mutex mu;  // guards everything below
  bool failed = false;
  unsigned long long failed_block = 0;
  cudaError_t error = cudaSuccess;
  bool sticky = false;         // a device exception (trap, checker, deadlock) rather than a bad launch
  bool report_stderr = false;  // fail_launch reports go to standard error
  std::string message;
  std::vector<std::pair<unsigned long long, std::string>> printf_output;  // (block, text)
  std::size_t static_smem_used = 0;

  void record_failure(unsigned long long blk, cudaError_t err, bool is_sticky, bool to_stderr, std::string msg) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failed || blk < failed_block) {
      failed = true;
      failed_block = blk;
      error = err;
      sticky = is_sticky;
      report_stderr = to_stderr;
      message = std::move(msg);
    }
    unsigned long long cur = stop_after.load(std::memory_order_relaxed);
    while (blk < cur && !stop_after.compare_exchange_weak(cur, blk, std::memory_order_relaxed)) {
    }
  }
};

// ---- waits of emulated features outside the core (mbarriers) ------------------------------------------
// Names what parked or polling threads wait for, in a deadlock report: ctx is what they passed.
using WaitDescriber = std::string (*)(const void* ctx);
// The calling thread blocks until unpark(); a block whose threads all wait reports a deadlock that
// names `describe(ctx)` for them.
void park(const void* ctx, WaitDescriber describe);
void unpark(unsigned thread);
// The calling thread polls (test_wait and the like): it stays ready and lets the others run first.
// When every ready thread has polled many times in a row and nothing else changed in the block in
// between, nothing can ever change what they poll: that is reported as a deadlock, as for park.
void poll_yield(const void* ctx, WaitDescriber describe);
// Something a polling thread may be waiting for changed (an arrival, a completed transfer).
void note_progress();
// Happens-before of feature synchronisations: the calling thread releases into `join` (one clock
// per entry, clock_entries() long: the threads of the block, then their copy units), or `thread`
// acquires it.
void release_current(uint32_t* join);
void acquire_into(unsigned thread, const uint32_t* join);
unsigned block_threads();
unsigned clock_entries();
// The clock entry of `thread`'s copy unit (sync_order.h), which joins walk from now on.
unsigned copy_unit(unsigned thread);
// The calling thread learns its copy unit's events up to `clock` (its wait for its own copies).
void acquire_copies(unsigned entry, uint32_t clock);

// The calling emulated thread's index in its block, for emulator code that already knows it runs
// in a block (check::self() without the check).
inline unsigned running_thread() { return t_clock.self; }

// Programmatic dependent launch (dependent_launch.cpp), around every launch that runs: what it
// records of its global writes, what it checks before griddepcontrol.wait; reset with the device.
void dependent_launch_begin(const Launch& launch);
void dependent_launch_end(const Launch& launch);
void dependent_launch_reset();

// Runs one block of the launch on the calling host thread (a worker).
void run_block(Launch& launch, unsigned long long block);
// True when the calling host thread is executing a block.
bool inside_block();

}  // namespace tarn::sim::detail

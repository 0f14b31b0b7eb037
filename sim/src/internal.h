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
  // What the workers take one at a time: blocks, or with clusters of more than one block whole
  // clusters (cluster_size blocks each, run together on one worker).
  unsigned long long unit_count = 0;
  unsigned cluster_size = 1;
  bool checks = true;  // false: results only (TARN_SIM_CHECKS=0)
  LaunchOptions options;  // cluster shape, programmatic serialisation

  // Taken by every worker at every block start; on a line of its own, away from what each of them
  // reads at every switch (stop_after).
  alignas(64) std::atomic<unsigned long long> next_unit{0};
  // Blocks after the lowest failed block stop at their next emulator call and are not started;
  // blocks before it run on (they were all started already), so that the kept report is always the
  // lowest failing block's, whatever the worker count. With clusters the units are clusters.
  alignas(64) std::atomic<unsigned long long> stop_after{~0ull};
  bool stopping(unsigned long long blk) const { return blk > stop_after.load(std::memory_order_relaxed); }

  alignas(64) std::mutex mu;  // guards everything below
  bool failed = false;
  unsigned long long failed_block = 0;  // the failed unit (block or cluster)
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

#pragma GCC visibility push(hidden)
class Block;  // block.h
#pragma GCC visibility pop

// ---- waits of emulated features outside the core (mbarriers) ------------------------------------------
// Names what parked or polling threads wait for, in a deadlock report: ctx is what they passed.
using WaitDescriber = std::string (*)(const void* ctx);
// The calling thread blocks until unpark(); a block whose threads all wait reports a deadlock that
// names `describe(ctx)` for them.
void park(const void* ctx, WaitDescriber describe);
void unpark(unsigned thread);
void unpark(Block* cta, unsigned thread);  // a thread of another block of the running cluster
// The calling thread polls (test_wait and the like): it stays ready and lets the others run first.
// When every ready thread has polled many times in a row and nothing else changed in the block in
// between, nothing can ever change what they poll: that is reported as a deadlock, as for park.
void poll_yield(const void* ctx, WaitDescriber describe);
// Something a polling thread may be waiting for changed (an arrival, a completed transfer).
void note_progress();
void note_progress(Block* cta);
// Happens-before of feature synchronisations: the calling thread releases into `join` (one clock
// per entry, clock_entries() long: the threads of the block, then their copy units), or `thread`
// acquires it.
void release_current(uint32_t* join);
void acquire_into(unsigned thread, const uint32_t* join);
void acquire_into(Block* cta, unsigned thread, const uint32_t* join);
unsigned block_threads();
unsigned clock_entries();
// The clock entry of `thread`'s copy unit (sync_order.h), which joins walk from now on.
unsigned copy_unit(unsigned thread);
// The calling thread learns its copy unit's events up to `clock` (its wait for its own copies).
void acquire_copies(unsigned entry, uint32_t clock);

// The calling emulated thread's index in its block, for emulator code that already knows it runs
// in a block (check::self() without the check). Its clock entry (t_clock.self) is the same number
// but in a cluster, where the clocks span the cluster's blocks.
extern __attribute__((tls_model("initial-exec"))) thread_local unsigned t_thread;
inline unsigned running_thread() { return t_thread; }

// ---- the blocks of the running cluster (cluster.cpp) ------------------------------------------------
// For emulated instructions that act on another block of the cluster (distributed shared memory,
// remote mbarrier arrivals, and asynchronous units writing into a peer's window):
//   running_cta()         the calling thread's block;
//   cluster_cta(rank)     the block of that rank in the calling thread's cluster (a launch without
//                         clusters is a cluster of one block, rank 0); fails the launch naming
//                         `what` for a rank outside the cluster;
//   cta_window(cta)       shared address 0 of the block's window, cta_window_end(cta) the end of its
//                         allocation (a shared address), for the bounds check of a peer's window;
//   cta_exited(cta)       every thread of the block has exited (its window may not be accessed);
//   note_remote_access(cta, address, what)
//                         the calling thread accesses the block's window (a peer's): fails the launch
//                         if the block has exited, and records the access for the check at the
//                         block's exit that it is ordered before that exit (a peer must not exit
//                         while another block may still access its shared memory).
// The shadow state of a peer's window is check::cta_state(cta) (check_state.h); a write of an
// asynchronous unit into it is check::write_at_epoch (the race check at the unit's epoch) and its
// completion on the peer's mbarrier mbarrier_complete_tx_in (sm90.h's complete_tx for a peer).
Block* running_cta();
Block* cluster_cta(unsigned rank, const char* what);
unsigned cta_rank(const Block* cta);
unsigned cluster_size_of(const Block* cta);
unsigned char* cta_window(const Block* cta);
uint32_t cta_window_end(const Block* cta);
bool cta_exited(const Block* cta);
void note_remote_access(Block* cta, uint32_t address, const char* what);
// "CTA rank r (block (x,y,z))", for reports about a peer.
std::string cta_name(const Block* cta);
// The thread of clock entry `entry` (sync_order.h), for reports: "thread t" in a launch without
// clusters, "thread t of CTA rank r" in a cluster.
std::string entry_name(unsigned entry);
// The per-block state `key` of another block (block_local), or null when it has none yet.
BlockLocal* find_block_local(Block* cta, const void* key);

// The cluster shape a launch of `func` runs with (its compiled shape, or the launch attribute's) in
// `options`, or the error the runtime refuses the configuration with (cluster_launch.cpp):
// smem_per_block is the block's dynamic and static shared memory.
cudaError_t resolve_cluster(const void* func, dim3 grid, unsigned threads_per_block, std::size_t smem_per_block,
                            bool non_portable, int multiprocessors, LaunchOptions* options);
// Runs one cluster of more than one block of the launch on the calling host thread (cluster.cpp).
void run_cluster(Launch& launch, unsigned long long cluster_index);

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

namespace tarn::sim {
// An asynchronous unit's completion of `tx_bytes` on the mbarrier at shared address `address` of
// block `cta` of the running cluster (the calling thread's block or a peer), with the checks of
// mbarrier.complete_tx (sm90_mbarrier.cpp).
void mbarrier_complete_tx_in(detail::Block* cta, uint32_t address, uint32_t tx_bytes);
}  // namespace tarn::sim

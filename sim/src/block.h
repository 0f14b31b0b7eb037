// The block executor: every CUDA thread of a block runs as a fiber on the worker that executes the
// block; fibers switch only at synchronisation points (barriers, shuffles, warp syncs, collectives),
// in a fixed order, so that a block's execution depends on nothing outside the block.
//
// This header holds the executor's state (one Block per worker, reused by every block it runs) and
// the few operations every part of it takes on its hot paths (waking and switching fibers, joining
// clocks), inline; the parts themselves each have a file:
//   block_scheduling.cpp  fibers, their stacks and the order they run in; waits of other features
//   block_lifecycle.cpp   a block's start and end, a thread's exit, the block's identity
//   block_failures.cpp    how a failure ends the block and the launch; report formatting
//   block_clocks.cpp      the vector clocks as the checkers and features see them
//   warp_ops.cpp          warp-synchronous operations (shuffles, votes, sync_warp) and collectives
//   barriers.cpp          barrier 0 and the named barriers
//   deadlock_report.cpp   what a block that can make no progress reports
//   shared_window.cpp     the block's shared-memory window: static arrays, the dynamic region
//   cluster.h/.cpp        a cluster's CTAs run together on one worker; its barrier and exit rules
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "internal.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sync_order.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace tarn::sim::detail {
// Nothing here is used outside this library: hidden, so that calls between the executor's files are
// direct and those within one file may inline (the library is built position-independent).
#pragma GCC visibility push(hidden)

namespace ctx = boost::context::detail;

// ---- fiber stacks (block_scheduling.cpp) -------------------------------------------------------
struct Stack {
  char* base = nullptr;  // guard page
  std::size_t size = 0;  // including the guard page
};

class StackPool {
 public:
  ~StackPool();
  // Top of the i-th stack and its usable size.
  std::pair<void*, std::size_t> get(unsigned i);

 private:
  std::vector<Stack> stacks_;
};

// The seed of TARN_SIM_SCHEDULE (0: the fixed first-come order).
uint64_t schedule_seed();

// ---- helpers (block_failures.cpp, block_clocks.cpp) ---------------------------------------------
std::string vformat(const char* fmt, va_list ap);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "0-3, 7, 9-10" from ascending integers.
std::string ranges(const std::vector<unsigned>& xs);
std::vector<unsigned> bits(uint32_t mask);

inline std::size_t align16(std::size_t x) { return (x + 15) / 16 * 16; }

// The set bits of a mask in ascending order, for range-for without an allocation (the warp
// operations walk their lanes at every completion).
struct SetBits {
  uint32_t mask;
  struct Iter {
    uint32_t m;
    unsigned operator*() const { return unsigned(__builtin_ctz(m)); }
    Iter& operator++() {
      m &= m - 1;
      return *this;
    }
    bool operator!=(const Iter& o) const { return m != o.m; }
  };
  Iter begin() const { return {mask}; }
  Iter end() const { return {0}; }
};
inline SetBits set_bits(uint32_t mask) { return {mask}; }

// dst = max(dst, src) element-wise, over n entries (block_clocks.cpp).
void join_clock(uint32_t* __restrict dst, const uint32_t* __restrict src, unsigned n);

[[noreturn]] void outside_kernel(const char* what);

// Thrown only on a worker's own stack (never across a fiber) to leave a block after a failure.
struct BlockStopped {};

// ---- fiber switches under AddressSanitizer -----------------------------------------------------
// ASan tracks one stack per host thread: every switch between the worker's stack and a fiber's must
// be announced, or it takes one stack's frames for the other's (false reports, and the unpoisoning
// it does at exceptions and no-return calls would clear the wrong range).
#if defined(__SANITIZE_ADDRESS__)
inline void asan_start_switch(void** fake, const void* bottom, std::size_t size) {
  __sanitizer_start_switch_fiber(fake, bottom, size);
}
inline void asan_finish_switch(void* fake, const void** bottom, std::size_t* size) {
  __sanitizer_finish_switch_fiber(fake, bottom, size);
}
inline void asan_unpoison(void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline void asan_start_switch(void**, const void*, std::size_t) {}
inline void asan_finish_switch(void*, const void**, std::size_t*) {}
inline void asan_unpoison(void*, std::size_t) {}
#endif

// ---- the block ----------------------------------------------------------------------------------
enum class Op : uint8_t { None, BarSync, BarArrive, Shfl, ShflXor, VoteAll, SyncWarp, Collective, Parked };

enum class State : uint8_t { Ready, Running, Blocked, Finished };

struct Thread {
  ctx::fcontext_t fiber = nullptr;
  char* stack_lo = nullptr;  // the fiber's stack, for the global-memory check and AddressSanitizer
  std::size_t stack_size = 0;
  void* asan_fake_stack = nullptr;
  State state = State::Ready;
  Op wait = Op::None;
  uint32_t value = 0;   // shuffle operand
  int param = 0;        // shuffle source lane / lane mask
  uint32_t result = 0;  // shuffle result
  // park / poll_yield: what the thread waits for, and (polling) how often it polled since the block
  // last changed
  const void* wait_ctx = nullptr;
  WaitDescriber wait_describe = nullptr;
  uint64_t polled_at = 0;
  unsigned polls = 0;
};

// Polls in a row, by every ready thread, with nothing changing in between, that make a livelock.
constexpr unsigned kIdlePolls = 64;

// Lanes of one warp meeting at one warp-synchronous operation.
struct Gather {
  Op op;
  unsigned id;     // barrier id
  unsigned count;  // barrier thread count
  bool all;        // barrier: the all-threads form (sync_threads)
  uint32_t mask;   // lanes the operation waits for
  uint32_t arrived;
};

struct Warp {
  uint32_t live = 0;  // lanes that exist and have not exited
  std::vector<Gather> gathers;
};

struct Barrier {
  unsigned count = 0;  // 0: idle
  bool all = false;    // a sync_threads use: exited warps count as arrived
  unsigned arrived_threads = 0;
  uint32_t arrived_warps = 0;
  uint32_t arrive_only_warps = 0;  // warps of this phase that did not wait for it
  std::vector<uint16_t> waiters;
  std::vector<uint32_t> join;  // vector clock of the releases so far
  // Which phase a warp's arrival joins depends on timing, so misuse is judged by happens-before
  // rather than by the order the emulator happened to run: the last completed phase (its form and
  // its releases), and for each warp that arrived without waiting, the releases of the phase it
  // joined, which its next operation on the barrier must be ordered after.
  unsigned last_count = 0;
  bool last_all = false;
  std::vector<uint32_t> last_join;
  uint32_t must_know = 0;
  std::vector<std::vector<uint32_t>> arrived_in;  // per warp
};

struct Collective {
  const char* what;
  unsigned first, count, arrived;
  std::vector<void*> records;
  std::vector<bool> present;
};

struct StaticArray {
  std::string key;
  std::size_t offset, bytes;
};

struct Extension {
  const void* key;
  std::unique_ptr<BlockLocal> state;
};

const char* op_name(Op op);  // warp_ops.cpp

class Block;
class Cluster;
// Read on every emulator call from kernel code: the initial-exec model makes that one load from the
// thread pointer instead of a call into the dynamic loader (the module is usually dlopen'd).
extern __attribute__((tls_model("initial-exec"))) thread_local Block* tl_block;

class Block {
 public:
  // Per worker: storage reused by every block the worker runs.
  StackPool stacks;
  unsigned char* smem_raw = nullptr;
  unsigned char* smem = nullptr;  // shared address 0, 4096-byte aligned on the host

  Launch* L = nullptr;
  unsigned long long index = 0;
  // What failures and stops are ordered by: the block's index, or in a launch with clusters of more
  // than one block its cluster's (a cluster's blocks run and stop together).
  unsigned long long unit = 0;
  // The cluster of the block: the worker's running cluster, or, in a launch without clusters of
  // more than one block, the block's own cluster of one, made when a cluster feature first needs it
  // (cluster.h). rank is %cluster_ctarank.
  Cluster* cluster = nullptr;
  std::unique_ptr<Cluster> own_cluster;
  unsigned rank = 0;
  uint3 bidx{};
  dim3 bdim{};
  unsigned T = 0, nwarps = 0;
  uint32_t all_warps = 0, exited_warps = 0;
  unsigned cur = 0;  // running thread
  unsigned finished = 0;
  bool stopped = false;  // failed here, or the launch was aborted elsewhere
  const void* asan_worker_stack = nullptr;
  std::size_t asan_worker_stack_size = 0;
  void* asan_worker_fake_stack = nullptr;
  ctx::fcontext_t sched = nullptr;

  std::vector<Thread> threads;
  std::vector<uint16_t> ready;  // ring buffer, each thread at most once
  unsigned ready_head = 0, ready_size = 0;
  uint64_t schedule = 0;  // generator state of a seeded schedule, 0: first come, first resumed
  uint64_t progress = 0;  // counts the changes a polling thread may be waiting for
  std::vector<Warp> warps;
  Barrier bars[kBarrierCount];
  std::vector<Collective> collectives;
  // T rows of clock_width entries: clocks[t * clock_width + u] = what thread t knows of entry u. A
  // block alone has 2T entries, 0..T-1 its threads and T + u thread u's copy unit (sync_order.h); in
  // a cluster of n blocks the clocks span the cluster, n * 2T entries, the block of rank r owning
  // entries r * 2T (clock_base) to (r + 1) * 2T laid as a block's. Only the first `clock_live`
  // entries of any clock or join are ever non-zero: joins walk just those.
  std::vector<uint32_t> clocks;
  unsigned clock_base = 0, clock_width = 0;
  unsigned clock_live = 0;
  unsigned clocks_T = 0;  // the block size whose clocks are zero beyond `clock_live` (0: none)
  std::vector<uint32_t> scratch;
  // The window as the hardware lays it: the reserve, the static arrays, then the dynamic region
  // (16-byte aligned, all CUDA promises). Static arrays are declared as the kernel runs, so the
  // dynamic base is placed after the static memory known when the block starts (the kernel's earlier
  // launches) and moves up over arrays declared before the kernel first takes it; an array declared
  // later that does not fit below it (first launch only) goes after the dynamic region.
  std::size_t dyn_offset = 0;   // window offset of the dynamic region
  bool dyn_taken = false;       // the kernel has its dynamic base
  std::size_t low_end = 0;      // end of the static arrays before the dynamic region
  std::size_t layout_end = 0;   // where the static arrays would end with all of them before it
  std::size_t static_end = 0;   // end of the window in use
  std::size_t static_bytes = 0;
  std::vector<StaticArray> statics;
  std::vector<Extension> extensions;
  std::string out;

  // block_lifecycle.cpp, where the Cluster a block may own is complete
  Block();
  ~Block();

  // ---- scheduling (block_scheduling.cpp; the switches themselves here, inline) ----------------
  void make_ready(unsigned t) {
    ++progress;
    threads[t].state = State::Ready;
    unsigned slot = ready_head + ready_size;  // the ring's index, without a division
    if (slot >= T) slot -= T;
    ready[slot] = uint16_t(t);
    ++ready_size;
  }
  static void fiber_entry(ctx::transfer_t from);

  // Suspends the running fiber until the scheduler resumes it; a fiber of a stopped block is never
  // resumed (its stack is simply reused by the next block).
  void yield() {
    Thread& me = threads[cur];
    asan_start_switch(&me.asan_fake_stack, asan_worker_stack, asan_worker_stack_size);
    ctx::transfer_t t = ctx::jump_fcontext(sched, nullptr);
    asan_finish_switch(me.asan_fake_stack, &asan_worker_stack, &asan_worker_stack_size);
    sched = t.fctx;
  }

  [[noreturn]] void stop_fiber() {
    stopped = true;
    yield();
    std::abort();  // unreachable: stopped fibers are not resumed
  }

  void unpoison_abandoned_stacks();

  void check_abort() {
    if (L->stopping(unit)) stop_fiber();
  }
  void thread_main();
  void run();
  // The steps of run() that a cluster takes for each of its blocks in turn (cluster.cpp).
  void start_threads();
  void resume_next();
  void resume_ready();

  // ---- waits of features outside the core --------------------------------------------------------
  void park(const void* ctx, WaitDescriber describe);
  void unpark(unsigned t);
  void poll_yield(const void* ctx, WaitDescriber describe);
  // Every ready thread is a poller that polled kIdlePolls times since the block last changed.
  bool idle_pollers() const;

  // ---- failures (block_failures.cpp) ------------------------------------------------------------
  std::string block_name() const;
  std::string where() const;
  [[noreturn]] void fail(cudaError_t err, bool sticky, bool to_stderr, std::string msg);
  [[noreturn]] void misuse(std::string msg);
  bool on_fiber = false;

  // ---- vector clocks (inline: every synchronisation joins them; queries in block_clocks.cpp) -----
  // Results-only launches keep no clocks (nothing asks them).
  bool checks = true;
  uint32_t* clock(unsigned t) { return clocks.data() + std::size_t(t) * clock_width; }
  unsigned clock_words_per_thread() const { return clock_width; }
  void release_into(unsigned t, uint32_t* join) {
    if (!checks) return;
    uint32_t* c = clock(t);
    join_clock(join, c, clock_live);
    ++c[clock_base + t];
  }
  void acquire_from(unsigned t, const uint32_t* join) {
    if (checks) join_clock(clock(t), join, clock_live);
  }
  // The entry of thread t's copy unit, from now on walked by every join.
  unsigned copy_unit(unsigned t) {
    const unsigned e = clock_base + T + t;
    if (e >= clock_live) clock_live = e + 1;
    return e;
  }
  // All of `ts` release, then all acquire: everything before the meeting in any of them happens
  // before everything after it in all of them.
  template <class Each>
  void meet(Each&& each) {
    if (!checks) return;
    std::fill(scratch.begin(), scratch.begin() + clock_live, 0u);
    each([&](unsigned t) { release_into(t, scratch.data()); });
    each([&](unsigned t) { acquire_from(t, scratch.data()); });
  }

  // ---- block start and end (block_lifecycle.cpp) ------------------------------------------------
  // blk: the block's linear index in the grid; unit_index and cta_rank as the fields say.
  void setup(Launch& launch, unsigned long long blk, unsigned long long unit_index, unsigned cta_rank);
  void finish();
  void thread_exit();

  // ---- warp-synchronous operations and collectives (warp_ops.cpp) --------------------------------
  Gather* arrive_warp(Gather op);
  std::string describe(const Gather& g) const;
  Gather take_gather(unsigned w, Gather* g);
  void check_mask_lanes(unsigned mask, const char* what);
  uint32_t shuffle(Op op, unsigned mask, uint32_t value, int param);
  bool vote_all(unsigned mask, bool pred);
  void sync_warp(unsigned mask);
  void collective(const char* what, unsigned first, unsigned count, void* record, CollectiveOp op, void* op_ctx);

  // ---- barriers (barriers.cpp) ------------------------------------------------------------------
  void barrier(unsigned id, unsigned count, bool sync, bool all);
  bool first_unordered(unsigned w, uint32_t lanes, const uint32_t* join, unsigned* lane_out, unsigned* missing);
  std::string form_name(unsigned id, unsigned count, bool all) const;
  void warp_arrives(unsigned w, const Gather& g);
  void maybe_complete(unsigned id);

  // ---- deadlock (deadlock_report.cpp) -----------------------------------------------------------
  void report_deadlock();
  void report_left_behind();
  // The parts of the reports: every wait of the block, and what it leaves half-arrived.
  std::vector<std::string> wait_report() const;
  std::vector<std::string> left_behind() const;

  // ---- shared memory (shared_window.cpp) --------------------------------------------------------
  std::size_t window_end() const { return static_end; }

  void* static_array(const char* key, std::size_t bytes, std::size_t align);

  unsigned char* dynamic_base() {
    dyn_taken = true;
    return smem + dyn_offset;
  }

  bool contains(const void* p, std::size_t bytes) const {
    const auto* c = static_cast<const unsigned char*>(p);
    return c >= smem + kReservedSmem && c <= smem + window_end() && bytes <= std::size_t(smem + window_end() - c);
  }
};

inline Block& running(const char* what) {
  Block* b = tl_block;
  if (!b || !b->on_fiber) outside_kernel(what);
  return *b;
}

#pragma GCC visibility pop
}  // namespace tarn::sim::detail

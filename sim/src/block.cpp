// The block executor: every CUDA thread of a block runs as a fiber on the worker that executes the
// block; fibers switch only at synchronisation points (barriers, shuffles, warp syncs, collectives),
// in a fixed order, so that a block's execution depends on nothing outside the block.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/context/detail/fcontext.hpp>

#include "internal.h"
#include "tarn_sim/check.h"
#include "tarn_sim/device.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/sync_order.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace tarn::sim {

BlockLocal::~BlockLocal() = default;

namespace detail {
namespace {

namespace ctx = boost::context::detail;

// ---- fiber stacks -------------------------------------------------------------------------------
// Stacks are mapped once per worker and reused by every block it runs; the lowest page of each is a
// guard page, so an overflow faults instead of corrupting the neighbouring fiber.
std::size_t stack_bytes() {
  static const std::size_t bytes = [] {
    std::size_t kib = 256;
    if (const char* s = std::getenv("TARN_SIM_STACK_KIB")) {
      char* end = nullptr;
      unsigned long v = std::strtoul(s, &end, 10);
      if (end != s && *end == 0 && v >= 64) kib = v;
      else std::fprintf(stderr, "tarn_sim: ignoring TARN_SIM_STACK_KIB=%s (a number of KiB >= 64)\n", s);
    }
    return kib * 1024;
  }();
  return bytes;
}

// TARN_SIM_SCHEDULE=<seed>: at every switch the next fiber is drawn from the ready ones by a
// generator seeded with the seed and the block's index (0 or unset: the fixed first-come order).
// Each seed is one deterministic schedule of every block, whatever the worker count.
std::atomic<uint64_t>& schedule_setting() {
  static std::atomic<uint64_t> seed{[] {
    const char* s = std::getenv("TARN_SIM_SCHEDULE");
    if (!s || !*s) return uint64_t(0);
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (end != s && *end == 0 && s[0] != '-') return uint64_t(v);
    std::fprintf(stderr, "tarn_sim: ignoring TARN_SIM_SCHEDULE=%s (a non-negative number)\n", s);
    return uint64_t(0);
  }()};
  return seed;
}
uint64_t schedule_seed() { return schedule_setting().load(std::memory_order_relaxed); }

inline uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

struct Stack {
  char* base = nullptr;  // guard page
  std::size_t size = 0;  // including the guard page
};

class StackPool {
 public:
  ~StackPool() {
    for (auto& s : stacks_) munmap(s.base, s.size);
  }
  // Top of the i-th stack and its usable size.
  std::pair<void*, std::size_t> get(unsigned i) {
    while (stacks_.size() <= i) {
      const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
      const std::size_t size = stack_bytes() + page;
      void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) {
        std::fprintf(stderr, "tarn_sim: cannot map a fiber stack of %zu bytes\n", size);
        std::abort();
      }
      mprotect(p, page, PROT_NONE);
      stacks_.push_back({static_cast<char*>(p), size});
    }
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return {stacks_[i].base + stacks_[i].size, stacks_[i].size - page};
  }

 private:
  std::vector<Stack> stacks_;
};

// ---- helpers -----------------------------------------------------------------------------------
std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string(fmt);
  if (std::size_t(n) < sizeof small) return std::string(small, std::size_t(n));
  std::string out(std::size_t(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), fmt, ap);
  out.resize(std::size_t(n));
  return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

// "0-3, 7, 9-10" from ascending integers.
std::string ranges(const std::vector<unsigned>& xs) {
  std::string out;
  for (std::size_t i = 0; i < xs.size();) {
    std::size_t j = i;
    while (j + 1 < xs.size() && xs[j + 1] == xs[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? format("%u", xs[i]) : format("%u-%u", xs[i], xs[j]);
    i = j + 1;
  }
  return out;
}

std::size_t align16(std::size_t x) { return (x + 15) / 16 * 16; }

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
SetBits set_bits(uint32_t mask) { return {mask}; }

std::vector<unsigned> bits(uint32_t mask) {
  std::vector<unsigned> v;
  for (unsigned i = 0; i < 32; ++i)
    if (mask >> i & 1u) v.push_back(i);
  return v;
}

// dst = max(dst, src) element-wise; the clocks never alias, which lets the compiler vectorise (the
// unsigned maximum needs SSE4.1 or AVX2, chosen at load time: this loop is most of a barrier's cost).
__attribute__((target_clones("avx2", "sse4.1", "default"), noinline)) void join_clock(uint32_t* __restrict dst, const uint32_t* __restrict src, unsigned n) {
  for (unsigned u = 0; u < n; ++u) dst[u] = std::max(dst[u], src[u]);
}

[[noreturn]] void outside_kernel(const char* what) {
  std::fprintf(stderr, "tarn_sim: %s called outside a running kernel\n", what);
  std::abort();
}

// Thrown only on a worker's own stack (never across a fiber) to leave a block after a failure.
struct BlockStopped {};

// ---- fiber switches under AddressSanitizer ----------------------------------------------------------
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

const char* op_name(Op op) {
  switch (op) {
    case Op::BarSync: return "barrier sync";
    case Op::BarArrive: return "barrier arrive";
    case Op::Shfl: return "shfl_sync";
    case Op::ShflXor: return "shfl_xor_sync";
    case Op::VoteAll: return "all_sync";
    case Op::SyncWarp: return "sync_warp";
    case Op::Collective: return "collective";
    case Op::Parked: return "wait";
    default: return "nothing";
  }
}

class Block;
// Read on every emulator call from kernel code: the initial-exec model makes that one load from the
// thread pointer instead of a call into the dynamic loader (the module is usually dlopen'd).
__attribute__((tls_model("initial-exec"))) thread_local Block* tl_block = nullptr;

class Block {
 public:
  // Per worker: storage reused by every block the worker runs.
  StackPool stacks;
  unsigned char* smem_raw = nullptr;
  unsigned char* smem = nullptr;  // shared address 0, 4096-byte aligned on the host

  Launch* L = nullptr;
  unsigned long long index = 0;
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
  // T rows of 2T entries: clocks[t * 2T + u] = what thread t knows of entry u, where entries 0..T-1
  // are the threads and T + u is thread u's copy unit (sync_order.h). Only the first `clock_live`
  // entries of any clock or join are ever non-zero: joins walk just those.
  std::vector<uint32_t> clocks;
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

  Block() {
    smem_raw = static_cast<unsigned char*>(std::aligned_alloc(4096, (kSharedWindowBytes + 4095) / 4096 * 4096));
    smem = smem_raw;
  }
  ~Block() { std::free(smem_raw); }

  // ---- scheduling -------------------------------------------------------------------------------
  void make_ready(unsigned t) {
    ++progress;
    threads[t].state = State::Ready;
    unsigned slot = ready_head + ready_size;  // the ring's index, without a division
    if (slot >= T) slot -= T;
    ready[slot] = uint16_t(t);
    ++ready_size;
  }

  static void fiber_entry(ctx::transfer_t from) {
    Block* b = static_cast<Block*>(from.data);
    asan_finish_switch(nullptr, &b->asan_worker_stack, &b->asan_worker_stack_size);
    b->sched = from.fctx;
    b->thread_main();
    asan_start_switch(nullptr, b->asan_worker_stack, b->asan_worker_stack_size);
    ctx::jump_fcontext(b->sched, nullptr);  // finished: never resumed
  }

  // Suspends the running fiber until the scheduler resumes it; a fiber of a stopped block is never
  // resumed (its stack is simply reused by the next block).
  void yield() {
    Thread& me = threads[cur];
    asan_start_switch(&me.asan_fake_stack, asan_worker_stack, asan_worker_stack_size);
    ctx::transfer_t t = ctx::jump_fcontext(sched, nullptr);
    asan_finish_switch(me.asan_fake_stack, &asan_worker_stack, &asan_worker_stack_size);
    sched = t.fctx;
  }

  void block_and_yield() { yield(); }

  [[noreturn]] void stop_fiber() {
    stopped = true;
    yield();
    std::abort();  // unreachable: stopped fibers are not resumed
  }

  // The frames of fibers abandoned in a stopped block (from their saved context to the stack's top)
  // never returned, so AddressSanitizer still has their redzones poisoned when the stacks are reused.
  void unpoison_abandoned_stacks() {
    for (const Thread& th : threads) {
      if (!th.fiber || th.state == State::Finished) continue;
      char* const top = th.stack_lo + th.stack_size;
      char* const sp = std::max(static_cast<char*>(th.fiber) - 256, th.stack_lo);
      if (sp < top) asan_unpoison(sp, std::size_t(top - sp));
    }
  }

  void check_abort() {
    if (L->stopping(index)) stop_fiber();
  }

  void thread_main() {
    try {
      (*L->body)();
    } catch (const std::exception& e) {
      fail(cudaErrorLaunchFailure, true, true, format("%s: uncaught exception in kernel code: %s", where().c_str(), e.what()));
    } catch (...) {
      fail(cudaErrorLaunchFailure, true, true, format("%s: uncaught exception in kernel code", where().c_str()));
    }
    thread_exit();
  }

  void run() {
    ready_head = 0;
    ready_size = 0;
    for (unsigned t = 0; t < T; ++t) make_ready(t);
    while (ready_size) {
      if (L->stopping(index)) {
        stopped = true;
        return;
      }
      if (schedule && ready_size > 1) {
        const unsigned pick = (ready_head + unsigned(splitmix64(schedule) % ready_size)) % T;
        std::swap(ready[pick], ready[ready_head]);
      }
      unsigned t = ready[ready_head];
      if (++ready_head == T) ready_head = 0;
      --ready_size;
      Thread& th = threads[t];
      cur = t;
      t_clock = ClockView{t, 2 * T, clock(t)};
      th.state = State::Running;
      if (!th.fiber) {
        auto [top, size] = stacks.get(t);
        th.fiber = ctx::make_fcontext(top, size, &Block::fiber_entry);
        th.stack_lo = static_cast<char*>(top) - size;
        th.stack_size = size;
      }
      // Kernel code may touch its own stack; the global-memory check holds it to the rest.
      check::t_stack_lo = uintptr_t(th.stack_lo);
      check::t_stack_bytes = th.stack_size;
      asan_start_switch(&asan_worker_fake_stack, th.stack_lo, th.stack_size);
      ctx::transfer_t r = ctx::jump_fcontext(th.fiber, this);
      asan_finish_switch(asan_worker_fake_stack, &asan_worker_stack, &asan_worker_stack_size);
      check::t_stack_bytes = 0;
      th.fiber = r.fctx;
      if (stopped) return;
    }
    if (finished != T) report_deadlock();
    else report_left_behind();
  }

  // ---- failures ---------------------------------------------------------------------------------
  std::string block_name() const { return format("block (%u,%u,%u)", bidx.x, bidx.y, bidx.z); }
  std::string where() const {
    return format("%s, thread %u (warp %u, lane %u)", block_name().c_str(), cur, cur / kWarpSize, cur % kWarpSize);
  }

  // Ends the block (and the launch). On a fiber the fiber is abandoned; on the worker's own stack
  // (block_finished hooks) the block runner unwinds.
  [[noreturn]] void fail(cudaError_t err, bool sticky, bool to_stderr, std::string msg) {
    L->record_failure(index, err, sticky, to_stderr, std::move(msg));
    stopped = true;
    if (on_fiber) stop_fiber();
    throw BlockStopped{};
  }
  [[noreturn]] void misuse(std::string msg) { fail(cudaErrorLaunchFailure, true, true, where() + ": " + msg); }
  bool on_fiber = false;

  // ---- vector clocks ----------------------------------------------------------------------------
  // Results-only launches keep no clocks (nothing asks them).
  bool checks = true;
  uint32_t* clock(unsigned t) { return clocks.data() + std::size_t(t) * 2 * T; }
  void release_into(unsigned t, uint32_t* join) {
    if (!checks) return;
    uint32_t* c = clock(t);
    join_clock(join, c, clock_live);
    ++c[t];
  }
  void acquire_from(unsigned t, const uint32_t* join) {
    if (checks) join_clock(clock(t), join, clock_live);
  }
  // The entry of thread t's copy unit, from now on walked by every join.
  unsigned copy_unit(unsigned t) {
    const unsigned e = T + t;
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

  // ---- block start and end ----------------------------------------------------------------------
  void setup(Launch& launch, unsigned long long blk) {
    L = &launch;
    index = blk;
    checks = launch.checks;
    check::t_checks = checks;
    const unsigned long long gx = launch.grid.x, gy = launch.grid.y;
    bidx = uint3{unsigned(blk % gx), unsigned(blk / gx % gy), unsigned(blk / (gx * gy))};
    bdim = launch.block;
    T = launch.threads_per_block;
    nwarps = (T + kWarpSize - 1) / kWarpSize;
    all_warps = nwarps == 32 ? ~0u : ((1u << nwarps) - 1);
    exited_warps = 0;
    finished = 0;
    if (stopped) unpoison_abandoned_stacks();
    stopped = false;
    on_fiber = false;
    threads.assign(T, Thread{});
    ready.assign(T, 0);
    progress = 0;
    warps.assign(nwarps, Warp{});
    for (unsigned w = 0; w < nwarps; ++w) {
      unsigned lanes = std::min(kWarpSize, T - w * kWarpSize);
      warps[w].live = lanes == 32 ? ~0u : ((1u << lanes) - 1);
    }
    for (auto& b : bars) {
      b.count = 0;
      b.all = false;
      b.arrived_threads = 0;
      b.arrived_warps = 0;
      b.arrive_only_warps = 0;
      b.waiters.clear();
      b.join.assign(2 * T, 0);
      b.last_count = 0;
      b.last_all = false;
      b.last_join.assign(2 * T, 0);
      b.must_know = 0;
      b.arrived_in.resize(nwarps);
    }
    if (const uint64_t seed = schedule_seed()) {
      schedule = seed ^ (blk * 0xd1b54a32d192ed03ull);
      if (!schedule) schedule = seed;
    } else {
      schedule = 0;
    }
    collectives.clear();
    const std::size_t clock_words = std::size_t(T) * 2 * T;
    if (checks) {
      // Clearing the entries the last block used is enough when it had this block's size (most
      // blocks: the copy units stay untouched, and unwalked, in blocks that never use them).
      if (clocks_T == T && clocks.size() == clock_words) {
        for (unsigned t = 0; t < T; ++t) std::fill(clock(t), clock(t) + clock_live, 0u);
      } else {
        clocks.assign(clock_words, 0);
        clocks_T = T;
      }
      for (unsigned t = 0; t < T; ++t) clock(t)[t] = 1;
      clock_live = T;
    } else if (clocks.size() < clock_words) {
      clocks.resize(clock_words);  // results only: nothing reads them, they need only exist
      clocks_T = 0;
    }
    scratch.assign(2 * T, 0);
    // Shared memory that was never written reads as 0xFF bytes (NaN as floats), in every block.
    dyn_offset = kReservedSmem + align16(launch.known_static_smem);
    dyn_taken = false;
    low_end = layout_end = kReservedSmem;
    static_end = dyn_offset + launch.dynamic_smem;
    t_smem_end = uint32_t(std::min(static_end, kSharedWindowBytes));
    std::memset(smem, 0xFF, std::min(static_end, kSharedWindowBytes));
    static_bytes = 0;
    statics.clear();
    extensions.clear();
    out.clear();
  }

  void finish() {
    if (!out.empty()) {
      std::lock_guard<std::mutex> lock(L->mu);
      L->printf_output.emplace_back(index, std::move(out));
      out.clear();
    }
    {
      std::lock_guard<std::mutex> lock(L->mu);
      L->static_smem_used = std::max(L->static_smem_used, static_bytes);
    }
    if (!stopped) {
      try {
        for (auto& e : extensions) e.state->block_finished();
      } catch (BlockStopped&) {
      }
    }
    extensions.clear();
  }

  // ---- thread exit ------------------------------------------------------------------------------
  void thread_exit() {
    const unsigned t = cur, w = t / kWarpSize, lane = t % kWarpSize;
    for (std::size_t i = 0; i < extensions.size(); ++i) extensions[i].state->thread_exited(t);
    Warp& warp = warps[w];
    for (std::size_t i = 0; i < warp.gathers.size(); ++i) {
      Gather& g = warp.gathers[i];
      if (!(g.mask >> lane & 1u)) continue;
      if (g.op == Op::BarSync || g.op == Op::BarArrive) {
        // The barrier waits only for the warp's non-exited threads.
        g.mask &= ~(1u << lane);
        if (g.arrived == g.mask) {
          Gather done = g;
          warp.gathers.erase(warp.gathers.begin() + long(i));
          warp_arrives(w, done);
          --i;
        }
      } else {
        misuse(format("exits while lanes %s of warp %u wait for it at %s (mask 0x%08x)", ranges(bits(g.arrived)).c_str(), w,
                      op_name(g.op), g.mask));
      }
    }
    for (auto& c : collectives)
      if (t >= c.first && t < c.first + c.count)
        misuse(format("exits while collective %s (threads %u-%u) waits for it", c.what, c.first, c.first + c.count - 1));
    threads[t].state = State::Finished;
    ++finished;
    ++progress;
    warp.live &= ~(1u << lane);
    if (warp.live == 0) {
      exited_warps |= 1u << w;
      for (unsigned id = 0; id < kBarrierCount; ++id)
        if (bars[id].count && bars[id].all) maybe_complete(id);
    }
  }

  // ---- warp-synchronous operations -------------------------------------------------------------
  // The running lane arrives at a warp operation waiting for `mask`. Lanes of one warp may be at
  // several operations at once (disjoint masks); an arrival that would have to wait for lanes
  // blocked at another operation which in turn waits for this lane can never complete.
  Gather* arrive_warp(Gather op) {
    const unsigned w = cur / kWarpSize, lane = cur % kWarpSize;
    Warp& warp = warps[w];
    for (auto& g : warp.gathers) {
      if (!(g.mask >> lane & 1u)) continue;
      const bool same = g.op == op.op && g.mask == op.mask && g.id == op.id && g.count == op.count && g.all == op.all;
      if (same && !(g.arrived >> lane & 1u)) {
        g.arrived |= 1u << lane;
        return &g;
      }
      if (g.arrived & op.mask)
        misuse(format("arrives at %s while lanes %s of warp %u wait for it at %s: lanes of a warp meet different operations",
                      describe(op).c_str(), ranges(bits(g.arrived)).c_str(), w, describe(g).c_str()));
    }
    op.arrived = 1u << lane;
    warp.gathers.push_back(op);
    return &warp.gathers.back();
  }

  std::string describe(const Gather& g) const {
    switch (g.op) {
      case Op::BarSync:
      case Op::BarArrive:
        if (g.all) return "sync_threads (barrier 0)";
        return format("named barrier %u (%s, count %u)", g.id, g.op == Op::BarSync ? "sync" : "arrive", g.count);
      default: return format("%s (mask 0x%08x)", op_name(g.op), g.mask);
    }
  }

  Gather take_gather(unsigned w, Gather* g) {
    Gather done = *g;
    warps[w].gathers.erase(warps[w].gathers.begin() + (g - warps[w].gathers.data()));
    return done;
  }

  void check_mask_lanes(unsigned mask, const char* what) {
    const unsigned w = cur / kWarpSize;
    if (mask == 0) misuse(format("%s with an empty mask", what));
    if (!(mask >> (cur % kWarpSize) & 1u)) misuse(format("%s with mask 0x%08x, which does not name the calling lane", what, mask));
    if (uint32_t gone = mask & ~warps[w].live)
      misuse(format("%s with mask 0x%08x names lanes %s, which have exited or do not exist", what, mask, ranges(bits(gone)).c_str()));
  }

  uint32_t shuffle(Op op, unsigned mask, uint32_t value, int param) {
    check_abort();
    const char* what = op_name(op);
    check_mask_lanes(mask, what);
    const unsigned w = cur / kWarpSize;
    Thread& me = threads[cur];
    me.value = value;
    me.param = param;
    me.state = State::Blocked;
    me.wait = op;
    Gather* g = arrive_warp(Gather{op, 0, 0, false, mask, 0});
    if (g->arrived == g->mask) {
      Gather done = take_gather(w, g);
      const unsigned base = w * kWarpSize;
      for (unsigned lane : set_bits(done.mask)) {
        Thread& th = threads[base + lane];
        unsigned src = op == Op::Shfl ? unsigned(th.param) & 31u : lane ^ unsigned(th.param);
        if (src > 31) {
          th.result = th.value;  // out of the warp: the lane keeps its own value
          continue;
        }
        if (!(done.mask >> src & 1u)) {
          cur = base + lane;
          misuse(format("%s reads lane %u, which is not in mask 0x%08x", what, src, done.mask));
        }
        th.result = threads[base + src].value;
      }
      // A shuffle exchanges registers only: it orders no memory access between the lanes (unlike
      // sync_warp), so it leaves their clocks alone and a race it does not order stays visible.
      for (unsigned lane : set_bits(done.mask)) make_ready(base + lane);
    }
    yield();
    me.wait = Op::None;
    return me.result;
  }

  // vote.sync.all: the lanes of mask meet as at a shuffle, and each gets whether every lane's
  // predicate holds. Like a shuffle it orders no memory access.
  bool vote_all(unsigned mask, bool pred) {
    check_abort();
    check_mask_lanes(mask, op_name(Op::VoteAll));
    const unsigned w = cur / kWarpSize;
    Thread& me = threads[cur];
    me.value = pred;
    me.state = State::Blocked;
    me.wait = Op::VoteAll;
    Gather* g = arrive_warp(Gather{Op::VoteAll, 0, 0, false, mask, 0});
    if (g->arrived == g->mask) {
      Gather done = take_gather(w, g);
      const unsigned base = w * kWarpSize;
      bool all = true;
      for (unsigned lane : set_bits(done.mask)) all = all && threads[base + lane].value;
      for (unsigned lane : set_bits(done.mask)) {
        threads[base + lane].result = all;
        make_ready(base + lane);
      }
    }
    yield();
    me.wait = Op::None;
    return me.result != 0;
  }

  void sync_warp(unsigned mask) {
    check_abort();
    check_mask_lanes(mask, "sync_warp");
    const unsigned w = cur / kWarpSize;
    threads[cur].state = State::Blocked;
    threads[cur].wait = Op::SyncWarp;
    Gather* g = arrive_warp(Gather{Op::SyncWarp, 0, 0, false, mask, 0});
    if (g->arrived == g->mask) {
      Gather done = take_gather(w, g);
      const unsigned base = w * kWarpSize;
      meet([&](auto&& f) {
        for (unsigned lane : set_bits(done.mask)) f(base + lane);
      });
      for (unsigned lane : set_bits(done.mask)) make_ready(base + lane);
    }
    yield();
    threads[cur].wait = Op::None;
  }

  // ---- barriers ---------------------------------------------------------------------------------
  void barrier(unsigned id, unsigned count, bool sync, bool all) {
    check_abort();
    const char* form = sync ? "sync" : "arrive";
    if (id >= kBarrierCount) misuse(format("barrier %s on id %u: ids are 0-15", form, id));
    if (!all) {
      if (count == 0 || count % kWarpSize)
        misuse(format("named barrier %u (%s) with count %u: the count must be a non-zero multiple of 32", id, form, count));
      if (count > nwarps * kWarpSize)
        misuse(format("named barrier %u (%s) with count %u: the block has only %u warps", id, form, count, nwarps));
    } else {
      count = nwarps * kWarpSize;
    }
    const unsigned w = cur / kWarpSize;
    threads[cur].state = State::Blocked;
    threads[cur].wait = sync ? Op::BarSync : Op::BarArrive;
    Gather* g = arrive_warp(Gather{sync ? Op::BarSync : Op::BarArrive, id, count, all, warps[w].live, 0});
    if (g->arrived == g->mask) warp_arrives(w, take_gather(w, g));
    yield();
    threads[cur].wait = Op::None;
  }

  // All non-exited lanes of warp w have executed the barrier instruction `g`.
  // First thread of `lanes` (of warp w) whose clock does not cover `join` (outside the warp, whose
  // own arrival precedes in program order), and the thread it misses.
  bool first_unordered(unsigned w, uint32_t lanes, const uint32_t* join, unsigned* lane_out, unsigned* missing) {
    const unsigned lo = w * kWarpSize, hi = std::min(T, lo + kWarpSize);
    for (unsigned lane : set_bits(lanes)) {
      const uint32_t* c = clock(lo + lane);
      uint32_t behind = 0;
      for (unsigned u = 0; u < lo; ++u) behind |= uint32_t(join[u] > c[u]);
      for (unsigned u = hi; u < T; ++u) behind |= uint32_t(join[u] > c[u]);
      if (!behind) continue;
      unsigned u = 0;
      while ((u >= lo && u < hi) || join[u] <= c[u]) ++u;
      *lane_out = lane;
      *missing = u;
      return true;
    }
    return false;
  }

  std::string form_name(unsigned id, unsigned count, bool all) const {
    return all ? std::string("sync_threads (barrier 0, all threads)") : format("barrier %u with count %u", id, count);
  }

  void warp_arrives(unsigned w, const Gather& g) {
    Barrier& b = bars[g.id];
    const unsigned base = w * kWarpSize;
    unsigned lane = 0, missing = 0;
    if (b.must_know >> w & 1u) {
      // The warp's last operation here was an arrive that did not wait: in a schedule where this
      // operation comes first, it would land in that same phase.
      if (first_unordered(w, g.arrived, b.arrived_in[w].data(), &lane, &missing)) {
        cur = base + lane;
        misuse(format("warp %u issues a second operation on barrier %u after arriving there, and nothing orders that "
                      "phase's completion before it (thread %u's arrival is not ordered before): in another schedule "
                      "the operation reaches the barrier before it completes",
                      w, g.id, missing));
      }
      b.must_know &= ~(1u << w);
    }
    if (b.count == 0 && b.last_count != 0 && b.last_count != g.count &&
        first_unordered(w, g.arrived, b.last_join.data(), &lane, &missing)) {
      cur = base + lane;
      misuse(format("warp %u arrives at %s, and nothing orders the completion of the barrier's last use as %s before "
                    "it (thread %u's arrival is not ordered before): in another schedule the two meet on one barrier "
                    "with different thread counts",
                    w, form_name(g.id, g.count, g.all).c_str(), form_name(g.id, b.last_count, b.last_all).c_str(), missing));
    }
    if (b.count == 0) {
      b.count = g.count;
      b.all = g.all;
    } else if (b.count != g.count) {
      cur = base + (31 - unsigned(__builtin_clz(g.arrived)));
      misuse(format("warp %u arrives at barrier %u with %u threads while the barrier is in use with %u threads", w, g.id,
                    g.count, b.count));
    }
    if (b.arrived_warps >> w & 1u) {
      cur = base + unsigned(__builtin_ctz(g.arrived));
      misuse(format("warp %u issues a second operation on barrier %u before the barrier completed", w, g.id));
    }
    b.all = b.all || g.all;
    b.arrived_warps |= 1u << w;
    if (g.op == Op::BarArrive) b.arrive_only_warps |= 1u << w;
    b.arrived_threads += kWarpSize;
    for (unsigned lane : set_bits(g.arrived)) {
      release_into(base + lane, b.join.data());
      if (g.op == Op::BarSync) b.waiters.push_back(uint16_t(base + lane));
      else make_ready(base + lane);
    }
    maybe_complete(g.id);
  }

  void maybe_complete(unsigned id) {
    Barrier& b = bars[id];
    const bool done = b.all ? ((b.arrived_warps | exited_warps) & all_warps) == all_warps : b.arrived_threads >= b.count;
    if (!done) return;
    for (uint16_t t : b.waiters) {
      acquire_from(t, b.join.data());
      make_ready(t);
    }
    b.waiters.clear();
    if (checks) {
      for (unsigned w : set_bits(b.arrive_only_warps)) b.arrived_in[w] = b.join;
      b.must_know |= b.arrive_only_warps;
    }
    b.last_count = b.count;
    b.last_all = b.all;
    std::swap(b.last_join, b.join);
    b.count = 0;
    b.all = false;
    b.arrived_threads = 0;
    b.arrived_warps = 0;
    b.arrive_only_warps = 0;
    if (checks) std::fill(b.join.begin(), b.join.begin() + clock_live, 0u);
  }

  // ---- collectives ------------------------------------------------------------------------------
  void collective(const char* what, unsigned first, unsigned count, void* record, CollectiveOp op, void* op_ctx) {
    check_abort();
    const unsigned t = cur;
    if (count == 0 || first >= T || count > T - first)
      misuse(format("collective %s over threads %u..%u+%u: outside the block's %u threads", what, first, first, count, T));
    if (t < first || t >= first + count)
      misuse(format("collective %s over threads %u-%u called by a thread outside the group", what, first, first + count - 1));
    Collective* c = nullptr;
    for (auto& p : collectives) {
      if (t < p.first || t >= p.first + p.count) continue;
      if (p.first == first && p.count == count && std::strcmp(p.what, what) == 0 && !p.present[t - first]) {
        c = &p;
        break;
      }
      // Is someone of our group already waiting at p, which waits for us?
      for (unsigned u = std::max(first, p.first); u < std::min(first + count, p.first + p.count); ++u)
        if (p.present[u - p.first])
          misuse(format("arrives at collective %s (threads %u-%u) while thread %u waits for it at collective %s (threads %u-%u)",
                        what, first, first + count - 1, u, p.what, p.first, p.first + p.count - 1));
    }
    if (!c) {
      for (unsigned u = first; u < first + count; ++u)
        if (threads[u].state == State::Finished)
          misuse(format("collective %s over threads %u-%u: thread %u has exited", what, first, first + count - 1, u));
      collectives.push_back(Collective{what, first, count, 0, std::vector<void*>(count, nullptr), std::vector<bool>(count, false)});
      c = &collectives.back();
    }
    c->records[t - first] = record;
    c->present[t - first] = true;
    ++c->arrived;
    threads[t].state = State::Blocked;
    threads[t].wait = Op::Collective;
    if (c->arrived == c->count) {
      Collective done = std::move(*c);
      collectives.erase(collectives.begin() + (c - collectives.data()));
      // Warp and warpgroup instructions (tensor-core products, matrix stores) execute together but
      // are no memory barrier between their threads: the clocks are left as they are.
      // The operation runs once, on the last participant, with every participant's record.
      op(op_ctx, done.records.data());
      for (unsigned u = done.first; u < done.first + done.count; ++u) make_ready(u);
    }
    yield();
    threads[t].wait = Op::None;
  }

  // ---- waits of features outside the core --------------------------------------------------------
  void park(const void* ctx, WaitDescriber describe) {
    check_abort();
    Thread& me = threads[cur];
    me.state = State::Blocked;
    me.wait = Op::Parked;
    me.wait_ctx = ctx;
    me.wait_describe = describe;
    yield();
    me.wait = Op::None;
    me.wait_ctx = nullptr;
  }

  void unpark(unsigned t) {
    if (threads[t].state == State::Blocked && threads[t].wait == Op::Parked) make_ready(t);
  }

  void poll_yield(const void* ctx, WaitDescriber describe) {
    check_abort();
    Thread& me = threads[cur];
    if (me.polled_at == progress) {
      ++me.polls;
    } else {
      me.polled_at = progress;
      me.polls = 1;
    }
    me.wait_ctx = ctx;
    me.wait_describe = describe;
    bool idle = me.polls >= kIdlePolls;
    for (unsigned i = 0; idle && i < ready_size; ++i) {
      const Thread& o = threads[ready[(ready_head + i) % T]];
      idle = o.wait_ctx && o.polled_at == progress && o.polls >= kIdlePolls;
    }
    if (idle) {
      report_deadlock();
      stop_fiber();
    }
    // Stay ready without counting as a change.
    const uint64_t p = progress;
    make_ready(cur);
    progress = p;
    yield();
    me.wait_ctx = nullptr;
  }

  // ---- deadlock ---------------------------------------------------------------------------------
  void report_deadlock() {
    std::vector<std::string> parts;
    // Threads waiting at (or polling) one feature object, grouped by it.
    std::vector<std::pair<const void*, std::vector<unsigned>>> feature_waits;
    for (unsigned t = 0; t < T; ++t) {
      const Thread& th = threads[t];
      if (!th.wait_ctx || th.state == State::Finished) continue;
      auto it = std::find_if(feature_waits.begin(), feature_waits.end(), [&](const auto& g) { return g.first == th.wait_ctx; });
      if (it == feature_waits.end()) feature_waits.push_back({th.wait_ctx, {t}});
      else it->second.push_back(t);
    }
    for (const auto& [ctx, ts] : feature_waits) {
      const Thread& th = threads[ts.front()];
      parts.push_back(format("threads %s %s %s", ranges(ts).c_str(), th.wait == Op::Parked ? "wait at" : "poll",
                             th.wait_describe(ctx).c_str()));
    }
    for (unsigned id = 0; id < kBarrierCount; ++id) {
      const Barrier& b = bars[id];
      if (!b.count) continue;
      const std::string warps_in = ranges(bits(b.arrived_warps));
      if (b.all) {
        unsigned expected = unsigned(__builtin_popcount(all_warps & ~(exited_warps & ~b.arrived_warps))) * kWarpSize;
        parts.push_back(format("sync_threads (barrier 0) expects %u threads, %u arrived (warps %s)", expected,
                               b.arrived_threads, warps_in.c_str()));
      } else {
        parts.push_back(format("named barrier %u expects %u threads, %u arrived (warps %s)", id, b.count, b.arrived_threads,
                               warps_in.c_str()));
      }
    }
    for (unsigned w = 0; w < nwarps; ++w)
      for (const Gather& g : warps[w].gathers)
        parts.push_back(format("warp %u at %s: lanes %s arrived, lanes %s did not", w, describe(g).c_str(),
                               ranges(bits(g.arrived)).c_str(), ranges(bits(g.mask & ~g.arrived)).c_str()));
    for (const Collective& c : collectives) {
      std::vector<unsigned> in;
      for (unsigned u = 0; u < c.count; ++u)
        if (c.present[u]) in.push_back(c.first + u);
      parts.push_back(format("collective %s (threads %u-%u) expects %u threads, %u arrived (threads %s)", c.what, c.first,
                             c.first + c.count - 1, c.count, c.arrived, ranges(in).c_str()));
    }
    std::vector<unsigned> done;
    for (unsigned t = 0; t < T; ++t)
      if (threads[t].state == State::Finished) done.push_back(t);
    if (!done.empty()) parts.push_back(format("threads %s finished", ranges(done).c_str()));
    std::string msg = "deadlock in " + block_name() + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? "; " : "") + parts[i];
    L->record_failure(index, cudaErrorLaunchFailure, true, true, std::move(msg));
    stopped = true;
  }

  // Every thread has exited, but warps arrived at a named barrier that nobody completes: their
  // arrival was meant for a consumer that never came (a lost hand-over on hardware).
  void report_left_behind() {
    std::vector<std::string> parts;
    for (unsigned id = 0; id < kBarrierCount; ++id) {
      const Barrier& b = bars[id];
      if (b.count)
        parts.push_back(format("named barrier %u half-arrived: %u of %u threads arrived (warps %s)", id, b.arrived_threads,
                               b.count, ranges(bits(b.arrived_warps)).c_str()));
    }
    if (parts.empty()) return;
    std::string msg = block_name() + " ends with ";
    for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? "; " : "") + parts[i];
    L->record_failure(index, cudaErrorLaunchFailure, true, true, std::move(msg));
    stopped = true;
  }

  // ---- shared memory ----------------------------------------------------------------------------
  std::size_t window_end() const { return static_end; }

  void* static_array(const char* key, std::size_t bytes, std::size_t align) {
    check_abort();
    for (const StaticArray& a : statics) {
      if (a.key == key) {
        if (a.bytes != bytes)
          misuse(format("static shared array %s declared with %zu bytes, earlier with %zu", key, bytes, a.bytes));
        return smem + a.offset;
      }
    }
    if (align == 0 || (align & (align - 1))) misuse(format("static shared array %s: alignment %zu is not a power of two", key, align));
    align = std::max<std::size_t>(align, 16);
    auto up = [align](std::size_t x) { return (x + align - 1) / align * align; };
    layout_end = up(layout_end) + bytes;
    static_bytes = layout_end - kReservedSmem;  // known to the runtime for the next launches, even when too big
    std::size_t offset = up(low_end), end = offset + bytes, new_end = static_end;
    if (end <= dyn_offset) {
      low_end = end;
    } else if (!dyn_taken) {
      low_end = end;
      new_end = kReservedSmem + align16(end - kReservedSmem) + L->dynamic_smem;
    } else {
      offset = up(static_end);
      end = offset + bytes;
      new_end = end;
    }
    if (new_end > kSharedWindowBytes) {
      // On hardware the launch would have been refused: more shared memory than a block may have.
      L->record_failure(index, cudaErrorInvalidValue, false, true,
                        format("%s: static shared array %s (%zu bytes) takes the block's shared memory to %zu bytes "
                               "(%zu dynamic), above the limit of %zu",
                               block_name().c_str(), key, bytes, new_end - kReservedSmem, L->dynamic_smem, kMaxBlockSmem));
      stop_fiber();
    }
    if (new_end > static_end) {
      std::memset(smem + static_end, 0xFF, new_end - static_end);
      static_end = new_end;
      t_smem_end = uint32_t(std::min(static_end, kSharedWindowBytes));
      if (!dyn_taken) dyn_offset = static_end - L->dynamic_smem;
    }
    statics.push_back(StaticArray{key, offset, bytes});
    return smem + offset;
  }

  unsigned char* dynamic_base() {
    dyn_taken = true;
    return smem + dyn_offset;
  }

  bool contains(const void* p, std::size_t bytes) const {
    const auto* c = static_cast<const unsigned char*>(p);
    return c >= smem + kReservedSmem && c <= smem + window_end() && bytes <= std::size_t(smem + window_end() - c);
  }
};

Block& running(const char* what) {
  Block* b = tl_block;
  if (!b || !b->on_fiber) outside_kernel(what);
  return *b;
}

thread_local std::unique_ptr<Block> tl_worker_block;

}  // namespace

bool inside_block() { return tl_block != nullptr; }

__attribute__((tls_model("initial-exec"))) thread_local bool t_in_kernel = false;
__attribute__((tls_model("initial-exec"))) thread_local ClockView t_clock{};
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_smem_end = 0;

void run_block(Launch& launch, unsigned long long blk) {
  if (!tl_worker_block) tl_worker_block = std::make_unique<Block>();
  Block& b = *tl_worker_block;
  b.setup(launch, blk);
  tl_block = &b;
  b.on_fiber = true;  // set for the fibers; the scheduler loop itself never calls device functions
  t_in_kernel = true;
  b.run();
  b.on_fiber = false;
  t_in_kernel = false;
  b.finish();
  tl_block = nullptr;
}

void park(const void* ctx, WaitDescriber describe) { running("park").park(ctx, describe); }
void unpark(unsigned thread) { running("unpark").unpark(thread); }
void poll_yield(const void* ctx, WaitDescriber describe) { running("poll").poll_yield(ctx, describe); }
void note_progress() { ++running("note_progress").progress; }
void release_current(uint32_t* join) {
  Block& b = running("release");
  b.release_into(b.cur, join);
}
void acquire_into(unsigned thread, const uint32_t* join) { running("acquire").acquire_from(thread, join); }
unsigned block_threads() { return running("block_threads").T; }
unsigned clock_entries() { return 2 * running("clock_entries").T; }
unsigned copy_unit(unsigned thread) { return running("copy_unit").copy_unit(thread); }
void acquire_copies(unsigned entry, uint32_t clock) {
  Block& b = running("acquire_copies");
  if (!b.checks) return;
  uint32_t& c = b.clock(b.cur)[entry];
  if (clock > c) c = clock;
}

}  // namespace detail

// ---- device functions ------------------------------------------------------------------------------
using detail::running;

uint3 thread_idx() {
  auto& b = running("thread_idx");
  const unsigned t = b.cur;
  if (b.bdim.y == 1 && b.bdim.z == 1) return uint3{t, 0, 0};  // no divisions for a one-dimensional block
  return uint3{t % b.bdim.x, t / b.bdim.x % b.bdim.y, t / (b.bdim.x * b.bdim.y)};
}
uint3 block_idx() { return running("block_idx").bidx; }
dim3 block_dim() { return running("block_dim").bdim; }
dim3 grid_dim() { return running("grid_dim").L->grid; }
unsigned linear_thread_idx() { return running("linear_thread_idx").cur; }
unsigned block_thread_count() { return running("block_thread_count").T; }

void sync_threads() { running("sync_threads").barrier(0, 0, true, true); }
void barrier_sync(unsigned id, unsigned count) { running("barrier_sync").barrier(id, count, true, false); }
void barrier_arrive(unsigned id, unsigned count) { running("barrier_arrive").barrier(id, count, false, false); }
void sync_warp(unsigned mask) { running("sync_warp").sync_warp(mask); }

uint32_t shfl_sync_u32(unsigned mask, uint32_t value, int src_lane) {
  return running("shfl_sync").shuffle(detail::Op::Shfl, mask, value, src_lane);
}
uint32_t shfl_xor_sync_u32(unsigned mask, uint32_t value, int lane_mask) {
  return running("shfl_xor_sync").shuffle(detail::Op::ShflXor, mask, value, lane_mask);
}

bool all_sync(unsigned mask, bool pred) { return running("all_sync").vote_all(mask, pred); }
void collective(const char* what, unsigned first_thread, unsigned count, void* record, CollectiveOp op, void* ctx) {
  running("collective").collective(what, first_thread, count, record, op, ctx);
}

void* dynamic_smem() { return running("dynamic_smem").dynamic_base(); }
std::size_t dynamic_smem_size() { return running("dynamic_smem_size").L->dynamic_smem; }
void* static_smem(const char* key, std::size_t bytes, std::size_t align) {
  return running("static_smem").static_array(key, bytes, align);
}

uint32_t smem_address(const void* generic) {
  auto& b = running("smem_address");
  const auto* p = static_cast<const unsigned char*>(generic);
  if (p < b.smem || p > b.smem + kSharedWindowBytes)
    b.misuse(detail::format("shared address of %p, which is not in the block's shared memory", generic));
  return uint32_t(p - b.smem);
}

void* smem_pointer(uint32_t shared_address) {
  auto& b = running("smem_pointer");
  if (shared_address > kSharedWindowBytes)
    b.misuse(detail::format("shared address 0x%x is outside the block's shared window", shared_address));
  return b.smem + shared_address;
}

bool in_smem(const void* p, std::size_t bytes) {
  detail::Block* b = detail::tl_block;
  return b && b->on_fiber && b->contains(p, bytes);
}

int device_printf(const char* format, ...) {
  auto& b = running("device_printf");
  b.check_abort();
  va_list ap;
  va_start(ap, format);
  std::string s = detail::vformat(format, ap);
  va_end(ap);
  b.out += s;
  return int(s.size());
}

void trap() {
  auto& b = running("trap");
  b.fail(cudaErrorIllegalInstruction, true, false, "trap in " + b.where());
}

void fail_launch(cudaError_t error, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = detail::vformat(format, ap);
  va_end(ap);
  detail::Block* b = detail::tl_block;
  if (!b) {
    std::fprintf(stderr, "tarn_sim: fail_launch outside a running kernel: %s\n", msg.c_str());
    std::abort();
  }
  b->fail(error, true, true, std::move(msg));
}

// ---- happens-before ---------------------------------------------------------------------------------
Epoch current_epoch() {
  auto& b = running("current_epoch");
  return Epoch{uint16_t(b.cur), b.clock(b.cur)[b.cur]};
}

bool ordered_before(Epoch e) {
  auto& b = running("ordered_before");
  if (e.thread == b.cur) return true;
  return e.thread < 2 * b.T && e.clock <= b.clock(b.cur)[e.thread];
}

ClockView current_clock() {
  auto& b = running("current_clock");
  return ClockView{b.cur, 2 * b.T, b.clock(b.cur)};
}

unsigned current_thread() { return running("current_thread").cur; }
std::string current_location() { return running("current_location").where(); }

void set_schedule_for_tests(uint64_t seed) { detail::schedule_setting().store(seed, std::memory_order_relaxed); }

BlockLocal* block_local(const void* key, BlockLocal* (*create)()) {
  detail::Block* b = detail::tl_block;
  if (!b) detail::outside_kernel("block_local");
  for (auto& e : b->extensions)
    if (e.key == key) return e.state.get();
  b->extensions.push_back(detail::Extension{key, std::unique_ptr<BlockLocal>(create())});
  return b->extensions.back().state.get();
}

}  // namespace tarn::sim

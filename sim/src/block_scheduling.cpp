// Scheduling of a block's threads: each runs as a fiber on its own stack, and the worker resumes the
// ready ones in turn (first come, first resumed, or in the order of a seeded schedule) until none is
// ready; a thread becomes ready again only when what it waits for completes. Waits of features
// outside the core (mbarriers) park or poll here. Kept apart from what the threads wait at (warp
// operations, barriers), which only mark threads ready.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "block.h"
#include "cluster.h"
#include "tarn_sim/global_memory.h"

namespace tarn::sim {
namespace detail {
namespace {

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

inline uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

uint64_t schedule_seed() { return schedule_setting().load(std::memory_order_relaxed); }

StackPool::~StackPool() {
  for (auto& s : stacks_) munmap(s.base, s.size);
}

// Top of the i-th stack and its usable size.
std::pair<void*, std::size_t> StackPool::get(unsigned i) {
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

void Block::fiber_entry(ctx::transfer_t from) {
  Block* b = static_cast<Block*>(from.data);
  asan_finish_switch(nullptr, &b->asan_worker_stack, &b->asan_worker_stack_size);
  b->sched = from.fctx;
  b->thread_main();
  asan_start_switch(nullptr, b->asan_worker_stack, b->asan_worker_stack_size);
  ctx::jump_fcontext(b->sched, nullptr);  // finished: never resumed
}

// The frames of fibers abandoned in a stopped block (from their saved context to the stack's top)
// never returned, so AddressSanitizer still has their redzones poisoned when the stacks are reused.
void Block::unpoison_abandoned_stacks() {
  for (const Thread& th : threads) {
    if (!th.fiber || th.state == State::Finished) continue;
    char* const top = th.stack_lo + th.stack_size;
    char* const sp = std::max(static_cast<char*>(th.fiber) - 256, th.stack_lo);
    if (sp < top) asan_unpoison(sp, std::size_t(top - sp));
  }
}

void Block::thread_main() {
  try {
    (*L->body)();
  } catch (const std::exception& e) {
    fail(cudaErrorLaunchFailure, true, true, format("%s: uncaught exception in kernel code: %s", where().c_str(), e.what()));
  } catch (...) {
    fail(cudaErrorLaunchFailure, true, true, format("%s: uncaught exception in kernel code", where().c_str()));
  }
  thread_exit();
}

void Block::start_threads() {
  ready_head = 0;
  ready_size = 0;
  for (unsigned t = 0; t < T; ++t) make_ready(t);
}

// Resumes the next ready fiber (the schedule's pick) until it switches back: inline in run(), the
// blocks' hot loop, and called by a cluster's loop through resume_next().
inline __attribute__((always_inline)) void Block::resume_ready() {
  if (schedule && ready_size > 1) {
    const unsigned pick = (ready_head + unsigned(splitmix64(schedule) % ready_size)) % T;
    std::swap(ready[pick], ready[ready_head]);
  }
  unsigned t = ready[ready_head];
  if (++ready_head == T) ready_head = 0;
  --ready_size;
  Thread& th = threads[t];
  cur = t;
  t_thread = t;
  t_clock = ClockView{clock_base + t, clock_width, clock(t)};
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
}

void Block::resume_next() { resume_ready(); }

void Block::run() {
  start_threads();
  while (ready_size) {
    if (L->stopping(unit)) {
      stopped = true;
      return;
    }
    resume_ready();
    if (stopped) return;
  }
  if (finished != T) report_deadlock();
  else report_left_behind();
}

// ---- waits of features outside the core --------------------------------------------------------
void Block::park(const void* ctx, WaitDescriber describe) {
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

bool Block::idle_pollers() const {
  for (unsigned i = 0; i < ready_size; ++i) {
    const Thread& o = threads[ready[(ready_head + i) % T]];
    if (!(o.wait_ctx && o.polled_at == progress && o.polls >= kIdlePolls)) return false;
  }
  return true;
}

void Block::unpark(unsigned t) {
  if (threads[t].state == State::Blocked && threads[t].wait == Op::Parked) make_ready(t);
}

void Block::poll_yield(const void* ctx, WaitDescriber describe) {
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
  bool idle = me.polls >= kIdlePolls && idle_pollers();
  // In a cluster the other blocks may yet change what this one polls for: they must be idle too.
  if (idle && cluster && cluster->running()) idle = cluster->idle_except(*this);
  if (idle) {
    if (cluster && cluster->running()) cluster->report_deadlock();
    else report_deadlock();
    stop_fiber();
  }
  // Stay ready without counting as a change.
  const uint64_t p = progress;
  make_ready(cur);
  progress = p;
  yield();
  me.wait_ctx = nullptr;
}

void park(const void* ctx, WaitDescriber describe) { running("park").park(ctx, describe); }
void unpark(unsigned thread) { running("unpark").unpark(thread); }
void unpark(Block* cta, unsigned thread) { cta->unpark(thread); }
void poll_yield(const void* ctx, WaitDescriber describe) { running("poll").poll_yield(ctx, describe); }
void note_progress() { ++running("note_progress").progress; }
void note_progress(Block* cta) { ++cta->progress; }

}  // namespace detail

void set_schedule_for_tests(uint64_t seed) { detail::schedule_setting().store(seed, std::memory_order_relaxed); }

}  // namespace tarn::sim

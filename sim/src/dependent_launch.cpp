// Programmatic dependent launch (tarn_sim/dependent_launch.h): the global writes a launch leaves for
// the next one, griddepcontrol.wait and launch_dependents, and the check of a dependent's accesses
// before its wait.
//
// Recording must cost launches that never meet a dependent next to nothing: each worker marks the
// bytes its blocks write in bitmaps of 4 KiB pages of its own (no lock, the last page at hand), and
// the launching thread merges the workers' pages once the launch has ended. A launch's pages are
// kept only until the next launch that runs; that one keeps them, and those before it in a
// programmatic chain, while it runs, if it is programmatic.
#include <algorithm>
#include <cinttypes>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <cuda_runtime_api.h>

#include "internal.h"
#include "tarn_sim/dependent_launch.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim {
namespace check {
std::atomic<unsigned> g_grid_watch{0};
}  // namespace check

namespace {

constexpr unsigned kPageShift = 12;
constexpr uintptr_t kPageBytes = uintptr_t(1) << kPageShift;

// One bit per byte of a page: written or not.
struct PageBits {
  uint64_t word[kPageBytes / 64] = {};
};
using PageMap = std::unordered_map<uintptr_t, std::unique_ptr<PageBits>>;

void mark(PageBits& bits, unsigned lo, unsigned hi) {  // bytes [lo, hi) of the page
  while (lo < hi) {
    const unsigned w = lo / 64, b = lo % 64, n = std::min(hi - lo, 64 - b);
    bits.word[w] |= (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1)) << b;
    lo += n;
  }
}

// The first marked byte of [lo, hi) of the page, or hi.
unsigned first_marked(const PageBits& bits, unsigned lo, unsigned hi) {
  while (lo < hi) {
    const unsigned w = lo / 64, b = lo % 64, n = std::min(hi - lo, 64 - b);
    const uint64_t m = bits.word[w] >> b & (n == 64 ? ~uint64_t(0) : ((uint64_t(1) << n) - 1));
    if (m) return lo + unsigned(__builtin_ctzll(m));
    lo += n;
  }
  return hi;
}

// What one worker's blocks wrote during the running launch.
struct WriteLog {
  PageMap pages;
  uintptr_t last_page = ~uintptr_t(0);
  PageBits* last = nullptr;

  void record(uintptr_t lo, uintptr_t hi) {
    while (lo < hi) {
      const uintptr_t page = lo >> kPageShift, end = std::min(hi, (page + 1) << kPageShift);
      if (page != last_page) {
        std::unique_ptr<PageBits>& slot = pages[page];
        if (!slot) slot = std::make_unique<PageBits>();
        last = slot.get();
        last_page = page;
      }
      mark(*last, unsigned(lo & (kPageBytes - 1)), unsigned(end - (page << kPageShift)));
      lo = end;
    }
  }
  void clear() {
    pages.clear();
    last_page = ~uintptr_t(0);
    last = nullptr;
  }
};

// The workers' logs, merged by the launching thread after every launch (the pool's hand-over orders
// the workers' recording before it).
struct Logs {
  std::mutex mu;
  std::vector<WriteLog*> all;
};
Logs& logs() {
  static Logs* l = new Logs;  // never destroyed: worker threads end after static destructors
  return *l;
}

struct LogHolder {
  WriteLog* log = nullptr;
  WriteLog& get() {
    if (!log) {
      log = new WriteLog;
      std::lock_guard<std::mutex> lock(logs().mu);
      logs().all.push_back(log);
    }
    return *log;
  }
  ~LogHolder() {
    if (!log) return;
    std::lock_guard<std::mutex> lock(logs().mu);
    auto& all = logs().all;
    all.erase(std::remove(all.begin(), all.end(), log), all.end());
    delete log;
  }
};
thread_local LogHolder t_log;

// The bytes a grid wrote, under its kernel's name.
struct GridWrites {
  std::string kernel;
  PageMap pages;
};

struct DependentLaunches {
  // Read by the running launch's workers, changed only between launches (under the launch mutex).
  std::vector<GridWrites> in_flight;  // of the running launch's prerequisite grids, its primary last
  std::string running;                // the running launch's kernel
  bool programmatic = false;
  std::vector<GridWrites> earlier;    // what the last launch that ran left (in_flight + its own)
};
DependentLaunches& state() {
  static DependentLaunches* s = new DependentLaunches;
  return *s;
}

// Per block of a programmatic launch: which threads waited, and at which point.
struct GridWaits final : BlockLocal {
  std::vector<uint32_t> wait_clock;  // the thread's clock at its first wait; 0: it has not waited
  std::vector<uint16_t> waiters;
  std::vector<uint8_t> after_wait;   // known to be ordered after some thread's wait
  void size_for_block() {
    if (wait_clock.empty()) {
      const unsigned n = block_thread_count();
      wait_clock.assign(n, 0);
      after_wait.assign(n, 0);
    }
  }
  // Whether the calling thread is ordered after a wait of its block: its own, or another's that a
  // synchronisation made it learn of.
  bool ordered_after_wait() {
    size_for_block();
    const unsigned self = current_thread();
    if (after_wait[self]) return true;
    const ClockView c = current_clock();
    for (const uint16_t w : waiters)
      if (wait_clock[w] <= c.clock[w]) {
        after_wait[self] = 1;
        return true;
      }
    return false;
  }
};

}  // namespace

void grid_launch_dependents() {
  (void)current_thread();  // kernel code only; the emulated dependent starts after this grid's end
}

void grid_dependency_wait() {
  const unsigned self = current_thread();
  if ((check::g_grid_watch.load(std::memory_order_relaxed) & check::kCheckBeforeGridWait) == 0) return;
  GridWaits& g = block_local<GridWaits>();
  g.size_for_block();
  if (g.wait_clock[self] != 0) return;  // a repeated wait changes nothing
  g.wait_clock[self] = current_epoch().clock;
  g.waiters.push_back(uint16_t(self));
}

namespace check {

void grid_dependency_access_slow(const void* p, std::size_t bytes, bool write, const char* what) {
  const unsigned watch = g_grid_watch.load(std::memory_order_relaxed);
  const uintptr_t lo = uintptr_t(p), hi = lo + bytes;
  if (hi < lo) return;  // wraps: the global-memory check reports it
  if (watch & kCheckBeforeGridWait) {
    const DependentLaunches& s = state();
    for (std::size_t k = s.in_flight.size(); k-- > 0;) {
      const GridWrites& g = s.in_flight[k];
      for (uintptr_t a = lo; a < hi;) {
        const uintptr_t page = a >> kPageShift, end = std::min(hi, (page + 1) << kPageShift);
        auto it = g.pages.find(page);
        const unsigned from = unsigned(a & (kPageBytes - 1)), to = unsigned(end - (page << kPageShift));
        const unsigned hit = it == g.pages.end() ? to : first_marked(*it->second, from, to);
        if (hit != to && !block_local<GridWaits>().ordered_after_wait()) {
          const bool primary = k + 1 == s.in_flight.size();
          fail_launch(cudaErrorLaunchFailure,
                      "%s: %s before griddepcontrol.wait %s memory %s wrote: %zu-byte %s at global address 0x%" PRIxPTR
                      " (byte 0x%" PRIxPTR " written by kernel %s%s); kernel %s was launched with programmatic "
                      "stream serialisation and sees that memory only after the thread's griddepcontrol.wait "
                      "(cudaGridDependencySynchronize) or a synchronisation after another thread's",
                      current_location().c_str(), write ? "write" : "read", write ? "over" : "of",
                      primary ? "the primary grid" : "a prerequisite grid", bytes, what, lo,
                      (page << kPageShift) + hit, g.kernel.c_str(),
                      primary ? ", the primary grid" : ", a grid the primary itself depends on programmatically",
                      s.running.c_str());
        }
        a = end;
      }
    }
  }
  if (write) t_log.get().record(lo, hi);
}

}  // namespace check

namespace detail {

void dependent_launch_begin(const Launch& launch) {
  DependentLaunches& s = state();
  // A launch without the attribute waits for its predecessor: nothing is in flight beside it.
  s.in_flight.clear();
  if (launch.options.programmatic) s.in_flight.swap(s.earlier);
  s.earlier.clear();
  s.running = launch.name;
  s.programmatic = launch.options.programmatic;
  unsigned watch = 0;
  if (launch.checks) watch = check::kRecordGridWrites | (s.in_flight.empty() ? 0u : unsigned(check::kCheckBeforeGridWait));
  check::g_grid_watch.store(watch, std::memory_order_relaxed);
}

void dependent_launch_end(const Launch& launch) {
  check::g_grid_watch.store(0, std::memory_order_relaxed);
  DependentLaunches& s = state();
  GridWrites own{launch.name, {}};
  {
    std::lock_guard<std::mutex> lock(logs().mu);
    for (WriteLog* log : logs().all) {
      for (auto& [page, bits] : log->pages) {
        std::unique_ptr<PageBits>& slot = own.pages[page];
        if (!slot) {
          slot = std::move(bits);
          continue;
        }
        for (unsigned w = 0; w < kPageBytes / 64; ++w) slot->word[w] |= bits->word[w];
      }
      log->clear();
    }
  }
  // A programmatic launch's prerequisite grids stay in flight for a programmatic launch after it
  // (this grid may start its dependent before its own wait).
  if (s.programmatic) s.earlier.swap(s.in_flight);
  s.in_flight.clear();
  if (!own.pages.empty()) s.earlier.push_back(std::move(own));
}

void dependent_launch_reset() {
  DependentLaunches& s = state();
  s.in_flight.clear();
  s.earlier.clear();
  std::lock_guard<std::mutex> lock(logs().mu);
  for (WriteLog* log : logs().all) log->clear();
}

}  // namespace detail
}  // namespace tarn::sim

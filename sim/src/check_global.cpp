// Registered device memory and the check of kernel code's global accesses against it
// (tarn_sim/global_memory.h).
//
// The ranges live in a fixed table of slots so that the check reads them without a lock while
// another host thread opens or closes a scope: a slot is published by storing its end last and
// retired by clearing its end first, and the ranges of a running launch's own scope do not change
// while it runs. A reader racing with another thread's registration can at worst miss that foreign
// range, never one of its own.
#include "tarn_sim/global_memory.h"

#include <cinttypes>
#include <cstdio>
#include <mutex>

#include <cuda_runtime_api.h>

#include "tarn_sim/device.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim {
namespace check {

std::atomic<unsigned> g_global_scopes{0};
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stack_lo = 0;
__attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stack_bytes = 0;

namespace {

// Enough for a few dozen concurrent calls of a dozen tensors each.
constexpr unsigned kSlots = 1024;

struct Slot {
  std::atomic<uintptr_t> lo{0};
  std::atomic<uintptr_t> hi{0};  // 0: free
};

Slot g_slots[kSlots];
std::atomic<unsigned> g_used{0};  // slots at or above are free
// A registration that found no free slot: the check cannot know the whole device memory any more,
// so it stays off (rather than report accesses to memory the caller did give) until it drains.
std::atomic<unsigned> g_overflow{0};

std::mutex& registry_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: scopes may close in static destructors
  return *m;
}

// The slots of this host thread's last hits, most recent first: a kernel's accesses go to a few
// tensors in turn (its parameters, the page table, the cache it copies from).
constexpr unsigned kRecent = 4;
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_recent[kRecent] = {};

inline bool in_slot(unsigned i, uintptr_t lo, uintptr_t hi) {
  const uintptr_t shi = g_slots[i].hi.load(std::memory_order_acquire);
  return hi <= shi && lo >= g_slots[i].lo.load(std::memory_order_relaxed) && shi != 0;
}

bool registered(uintptr_t lo, uintptr_t hi) {
  const unsigned n = g_used.load(std::memory_order_acquire);
  for (unsigned k = 0; k < kRecent; ++k) {
    const unsigned i = t_recent[k];
    if (i < n && in_slot(i, lo, hi)) {
      for (; k > 0; --k) t_recent[k] = t_recent[k - 1];
      t_recent[0] = i;
      return true;
    }
  }
  for (unsigned i = 0; i < n; ++i)
    if (in_slot(i, lo, hi)) {
      for (unsigned k = kRecent - 1; k > 0; --k) t_recent[k] = t_recent[k - 1];
      t_recent[0] = i;
      return true;
    }
  return false;
}

}  // namespace

void global_access_slow(const void* p, std::size_t bytes, bool write, const char* what) {
  const uintptr_t lo = uintptr_t(p);
  if (lo + bytes >= lo && registered(lo, lo + bytes)) return;
  if (g_overflow.load(std::memory_order_relaxed) != 0) return;
  fail_launch(cudaErrorIllegalAddress,
              "%s: illegal global %s of %zu bytes at address 0x%" PRIxPTR " (%s), outside the device memory given "
              "to the launch",
              current_location().c_str(), write ? "write" : "read", bytes, lo, what);
}

void misaligned_access(const void* p, std::size_t align, const char* what, const char* source) {
  if (!in_kernel()) return;
  const uintptr_t a = uintptr_t(p);
  const uintptr_t window = uintptr_t(smem_pointer(0));
  char where[64];
  if (a - window < kSharedWindowBytes) std::snprintf(where, sizeof where, "shared address 0x%05" PRIxPTR, a - window);
  else std::snprintf(where, sizeof where, "global address 0x%" PRIxPTR, a);
  fail_launch(cudaErrorMisalignedAddress, "%s: misaligned address: %s at %s, which is not %zu-byte aligned%s%s",
              current_location().c_str(), what, where, align, source ? " " : "", source ? source : "");
}

void misaligned(const void* p, std::size_t bytes, bool write) {
  char what[32];
  std::snprintf(what, sizeof what, "%zu-byte %s", bytes, write ? "store" : "load");
  misaligned_access(p, bytes, what, nullptr);
}

}  // namespace check

GlobalMemoryScope::GlobalMemoryScope(Mode mode) : mode_(mode) {
  if (mode_ == kStrict) check::g_global_scopes.fetch_add(1, std::memory_order_relaxed);
}

GlobalMemoryScope::~GlobalMemoryScope() {
  {
    std::lock_guard<std::mutex> lock(check::registry_mutex());
    for (unsigned i : slots_) {
      if (i == check::kSlots) {
        check::g_overflow.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      check::g_slots[i].hi.store(0, std::memory_order_release);
      check::g_slots[i].lo.store(0, std::memory_order_relaxed);
    }
    unsigned used = check::g_used.load(std::memory_order_relaxed);
    while (used > 0 && check::g_slots[used - 1].hi.load(std::memory_order_relaxed) == 0) --used;
    check::g_used.store(used, std::memory_order_release);
  }
  if (mode_ == kStrict) check::g_global_scopes.fetch_sub(1, std::memory_order_relaxed);
}

void GlobalMemoryScope::add(const void* p, std::size_t bytes) {
  if (bytes == 0 || p == nullptr) return;
  const uintptr_t lo = uintptr_t(p);
  std::lock_guard<std::mutex> lock(check::registry_mutex());
  unsigned i = 0;
  while (i < check::kSlots && check::g_slots[i].hi.load(std::memory_order_relaxed) != 0) ++i;
  if (i == check::kSlots) {
    check::g_overflow.fetch_add(1, std::memory_order_relaxed);
    slots_.push_back(i);
    return;
  }
  check::g_slots[i].lo.store(lo, std::memory_order_relaxed);
  check::g_slots[i].hi.store(lo + bytes, std::memory_order_release);
  if (i >= check::g_used.load(std::memory_order_relaxed)) check::g_used.store(i + 1, std::memory_order_release);
  slots_.push_back(i);
}

}  // namespace tarn::sim

// The shadow state of the running block's shared window (check_state.h): created with the block's
// first checked access, the shadow memory itself kept per host thread and cleared only where the
// last block touched it; the look-ups every checker starts from; and the check at a thread's exit
// that no cp.async copy or tensor-core product of its own is left without its wait.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "internal.h"
#include "shadow_access.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim::check {
namespace {

// One shadow per block a worker runs at once: the block alone, or each block of a cluster by its rank.
thread_local std::vector<std::unique_ptr<Shadow>> t_shadows;
// The state of the block this host thread runs, while it exists (every emulated instruction looks
// it up).
__attribute__((tls_model("initial-exec"))) thread_local BlockState* t_state = nullptr;

}  // namespace

[[noreturn]] void report(const char* kind, uint32_t address, const char* detail_fmt, unsigned other, const char* what) {
  char detail[200];
  std::snprintf(detail, sizeof detail, detail_fmt, other);
  fail_launch(cudaErrorLaunchFailure, "%s: %s, %s at shared address 0x%05x: %s", current_location().c_str(), kind, what,
              address, detail);
}

[[noreturn]] void report_entry(const char* kind, uint32_t address, const char* detail_fmt, unsigned entry, const char* what) {
  char detail[300];
  std::snprintf(detail, sizeof detail, detail_fmt, detail::entry_name(entry).c_str());
  fail_launch(cudaErrorLaunchFailure, "%s: %s, %s at shared address 0x%05x: %s", current_location().c_str(), kind, what,
              address, detail);
}

__attribute__((tls_model("initial-exec"))) thread_local unsigned char* t_window = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_checks = true;

PackedEpoch now() {
  const Epoch e = current_epoch();
  return (PackedEpoch(e.thread) + 1) << 32 | e.clock;
}
bool ordered(PackedEpoch e) { return ordered_before(Epoch{uint16_t(epoch_thread(e)), uint32_t(e)}); }
unsigned self() { return in_kernel() ? detail::t_thread : current_thread(); }

BlockState::BlockState() {
  threads = block_thread_count();
  // A read set has an entry per reader: the block's threads, or in a cluster the cluster's entries.
  read_set_entries = detail::cluster_size_of(detail::running_cta()) > 1 ? detail::clock_entries() : threads;
  window = static_cast<unsigned char*>(smem_pointer(0));
  t_window = window;
  const unsigned slot = detail::cta_rank(detail::running_cta());
  entry_base = slot * 2 * threads;
  if (t_shadows.size() <= slot) t_shadows.resize(slot + 1);
  std::unique_ptr<Shadow>& own = t_shadows[slot];
  if (!own) {
    own = std::make_unique<Shadow>();
    Shadow& s = *own;
    s.last_write.assign(kSharedWindowBytes, 0);
    s.write_fences.assign(kSharedWindowBytes, 0);
    s.reads.assign(2 * kSharedWindowBytes, 0);
    s.chunk.assign(kSharedWindowBytes / 16 + 1, ChunkState{});
    s.words.assign(kSharedWindowBytes / 4 + 4, WordState{});
  }
  Shadow& s = *own;
  // A results-only block neither reads nor marks the shadow: it stays for the next checked block to clear.
  // The per-byte entries need no clearing: a chunk's are read only after a spread in the same block.
  if (t_checks && s.dirty_lo < s.dirty_hi) {
    std::fill(s.chunk.begin() + s.dirty_lo / 16, s.chunk.begin() + (s.dirty_hi + 15) / 16, ChunkState{});
    s.dirty_lo = ~0u;
    s.dirty_hi = 0;
  }
  shadow = &s;
  last_write = s.last_write.data();
  write_fences = s.write_fences.data();
  reads = s.reads.data();
  chunk = s.chunk.data();
  words = s.words.data();
  thread.assign(threads, ThreadState{});
  warpgroup.assign((threads + 127) / 128, WarpgroupState{});
  t_state = this;
}

BlockState::~BlockState() {
  if (t_state == this) t_state = nullptr;
}

void BlockState::thread_exited(unsigned t) {
  const ThreadState& s = thread[t];
  // Copies an mbarrier's arrive-on tracks complete through it.
  std::size_t untracked = 0;
  const PendingCopy* first = nullptr;
  for (const PendingCopy& c : s.copies)
    if (!c.tracked && !untracked++) first = &c;
  if (untracked) {
    fail_launch(cudaErrorLaunchFailure,
                "%s: exits with %zu cp.async %s that no wait of the thread completed (the first to shared address "
                "0x%05x, %s)",
                current_location().c_str(), untracked, untracked == 1 ? "copy" : "copies", first->dst,
                first->group ? "committed" : "never committed");
  }
  if (t / 128 < warpgroup.size() && s.wgmma_issued > warpgroup[t / 128].completed)
    fail_launch(cudaErrorLaunchFailure,
                "%s: exits with %u tensor-core %s (wgmma) that no wait_group of its warpgroup completed",
                current_location().c_str(), unsigned(s.wgmma_issued - warpgroup[t / 128].completed),
                s.wgmma_issued - warpgroup[t / 128].completed == 1 ? "product" : "products");
}

BlockState* block() {
  if (!in_kernel()) return nullptr;
  return t_state ? t_state : &block_local<BlockState>();
}

BlockState& running_block(const char* what) {
  if (BlockState* s = t_state; s && in_kernel()) return *s;
  if (!in_kernel()) {
    std::fprintf(stderr, "tarn_sim: %s called outside a running kernel\n", what);
    std::abort();
  }
  return block_local<BlockState>();
}

void enter_cta(bool create) {
  t_state = static_cast<BlockState*>(detail::find_block_local(detail::running_cta(), block_local_key<BlockState>()));
  if (!t_state && create) block();
}

BlockState& cta_state(detail::Block* cta) {
  auto* s = static_cast<BlockState*>(detail::find_block_local(cta, block_local_key<BlockState>()));
  if (!s) {
    // Made at the cluster's start for every block of a checked launch; a block alone is the running one.
    if (cta != detail::running_cta()) fail_launch(cudaErrorLaunchFailure, "internal: no checker state for a peer block");
    s = &running_block("cta_state");
  }
  return *s;
}

bool in_window(const void* p) {
  unsigned char* w = t_window;
  if (__builtin_expect(w == nullptr, 0)) {
    if (!in_kernel()) return false;
    w = t_window = static_cast<unsigned char*>(smem_pointer(0));
  }
  return std::size_t(static_cast<const unsigned char*>(p) - w) < kSharedWindowBytes && in_kernel();
}

}  // namespace tarn::sim::check

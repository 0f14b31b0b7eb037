// Bytes that ordinary accesses may not touch: the destination of a cp.async until its issuer's wait
// completes it, and the 8 bytes of an mbarrier from mbarrier.init to mbarrier.inval. The chunk's
// `held` marks them (check_state.h); the per-access paths test it inline (check_held) and report
// here.
#include <cstdio>

#include "internal.h"
#include "shadow_access.h"
#include "tensor_copy_completion.h"

namespace tarn::sim::check {

// An access of [a, a + n) (inside one chunk) to a held chunk (ChunkState) may not touch the bytes
// of a pending copy, nor those of a live mbarrier: the PTX ISA lets a barrier's location serve
// another purpose only once mbarrier.inval has invalidated it. The chunk's other bytes stay
// ordinary memory.
[[noreturn]] __attribute__((noinline)) void report_held(const BlockState& b, uint16_t held, uint32_t x, bool write, const char* what) {
  if (held & kHeldByBarrier)
    report("access to a live mbarrier", x,
           "the bytes belong to the mbarrier at shared address 0x%05x, initialised and not invalidated: only "
           "mbarrier instructions may access them until mbarrier.inval",
           x & ~7u, what);
  if (held & kHeldByTensorCopy) {
    unsigned issuer = (held & ~kHeldByTensorCopy) - 1u;
    uint32_t barrier = 0;
    detail::tensor_copy_pending_at(b.window, x, &issuer, &barrier);
    char detail[400];
    std::snprintf(detail, sizeof detail,
                  "the tensor copy (cp.async.bulk.tensor) issued by %s writing it lands when the phase of the "
                  "mbarrier at shared address 0x%05x completes, and that phase has not completed",
                  detail::entry_name(issuer).c_str(), barrier);
    report(write ? "write to a pending tensor copy destination" : "read of a pending tensor copy destination", x,
           detail, 0, what);
  }
  report(write ? "write to an incomplete cp.async destination" : "read of an incomplete cp.async destination", x,
         "the cp.async issued by thread %u writing it has not been completed by that thread's wait", held - 1u, what);
}

void copy_issue(BlockState& b, uint32_t a) {
  const unsigned me = self();
  b.touch(a, a + 16);
  ChunkState& c = b.chunk[a / 16];
  if (c.held & kHeldByBarrier) report_held(b, c.held, barrier_byte(c.held, a, 16), true, "cp.async");
  if (c.held & kHeldByTensorCopy) report_held(b, c.held, a, true, "cp.async");
  if (c.held)
    report("overlapping cp.async destinations", a, "thread %u's cp.async to these bytes has not completed yet",
           c.held - 1u, "cp.async");
  if (c.in_flight)
    report("shared memory written while a tensor-core product reads it", a,
           "%u product(s) reading this byte have been issued but not yet waited for", c.in_flight, "cp.async");
  c.held = uint16_t(me + 1);
}

void tensor_copy_landed(BlockState& b, uint32_t a, PackedEpoch at) {
  ChunkState& c = b.chunk[a / 16];
  c.held = 0;
  // The issue wrote the whole chunk (one state, no reads), and nothing touched it since.
  c.mode = kWhole;
  c.last_write = at;
  c.write_fences = kAsyncProxyWrite;
  c.reads[0] = c.reads[1] = 0;
}

void copy_land(BlockState& b, uint32_t a) {
  b.chunk[a / 16].held = 0;
  write_bytes(b, a, 16, "cp.async (completing at the issuer's wait)");
}

namespace {
void set_write_fences(BlockState& b, uint32_t a, uint32_t fences) {
  ChunkState& cs = b.chunk[a / 16];
  if (cs.mode == kWhole) cs.write_fences = fences;
  else if (cs.mode == kWords)
    for (uint32_t w = a; w < a + 16; w += 4) b.words[w / 4].write_fences = fences;
  else
    for (uint32_t x = a; x < a + 16; ++x) b.write_fences[x] = fences;
}
}  // namespace

void copy_complete(BlockState& b, uint32_t a) { b.chunk[a / 16].held = 0; }

void copy_waited(BlockState& b, uint32_t a, PackedEpoch written) {
  const ChunkState& cs = b.chunk[a / 16];
  if (cs.held || cs.mode != kWhole || cs.last_write != written) return;  // overwritten since
  set_write_fences(b, a, uint32_t(b.thread[self()].fences.size()));
}

void barrier_live(BlockState& b, uint32_t a) {
  write_bytes(b, a, 8, "mbarrier.init");
  b.chunk[a / 16].held |= kHeldByBarrier | (a & 8 ? kBarrierHigh : kBarrierLow);
}

void barrier_dead(BlockState& b, uint32_t a) {
  uint16_t& held = b.chunk[a / 16].held;
  held &= uint16_t(~(a & 8 ? kBarrierHigh : kBarrierLow));
  if (held == kHeldByBarrier) held = 0;
  write_bytes(b, a, 8, "mbarrier.inval");
}

}  // namespace tarn::sim::check

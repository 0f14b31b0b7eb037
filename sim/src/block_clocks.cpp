// The block's vector clocks as the rest of the emulator sees them: the happens-before queries of the
// checkers (sync_order.h) and the releases and acquisitions of features outside the core (mbarriers,
// cp.async copy units). The joins themselves are inline in block.h, where each synchronisation takes
// them; here is the one loop they all call.
#include <algorithm>

#include "block.h"

namespace tarn::sim {
namespace detail {

// dst = max(dst, src) element-wise; the clocks never alias, which lets the compiler vectorise (the
// unsigned maximum needs SSE4.1 or AVX2, chosen at load time: this loop is most of a barrier's cost).
__attribute__((target_clones("avx2", "sse4.1", "default"), noinline)) void join_clock(uint32_t* __restrict dst, const uint32_t* __restrict src, unsigned n) {
  for (unsigned u = 0; u < n; ++u) dst[u] = std::max(dst[u], src[u]);
}

void release_current(uint32_t* join) {
  Block& b = running("release");
  b.release_into(b.cur, join);
}
void acquire_into(unsigned thread, const uint32_t* join) { running("acquire").acquire_from(thread, join); }
void acquire_into(Block* cta, unsigned thread, const uint32_t* join) { cta->acquire_from(thread, join); }
unsigned block_threads() { return running("block_threads").T; }
unsigned clock_entries() { return running("clock_entries").clock_width; }
unsigned copy_unit(unsigned thread) { return running("copy_unit").copy_unit(thread); }
void acquire_copies(unsigned entry, uint32_t clock) {
  Block& b = running("acquire_copies");
  if (!b.checks) return;
  uint32_t& c = b.clock(b.cur)[entry];
  if (clock > c) c = clock;
}

}  // namespace detail

using detail::running;

// ---- happens-before ---------------------------------------------------------------------------------
Epoch current_epoch() {
  auto& b = running("current_epoch");
  const unsigned self = b.clock_base + b.cur;
  return Epoch{uint16_t(self), b.clock(b.cur)[self]};
}

bool ordered_before(Epoch e) {
  auto& b = running("ordered_before");
  if (e.thread == b.clock_base + b.cur) return true;
  return e.thread < b.clock_width && e.clock <= b.clock(b.cur)[e.thread];
}

ClockView current_clock() {
  auto& b = running("current_clock");
  return ClockView{b.clock_base + b.cur, b.clock_width, b.clock(b.cur)};
}

unsigned current_thread() { return running("current_thread").cur; }

}  // namespace tarn::sim

// How the shared-memory checkers find and change the shadow state of a byte (check_state.h), and
// the reports they share. Every checker takes these on its per-access paths, so they are inline
// here rather than calls into another file; what only one checker does stays in its own file:
//   shadow_state.cpp          the per-block state: created, cleared, looked up; the thread-exit check
//   check_shared_bounds.cpp   accesses outside the block's allocation
//   check_races.cpp           races of ordinary accesses (and of the copies an mbarrier tracks)
//   check_tensor_operands.cpp tensor-core operands: the async-proxy fence, writes while in flight
//   check_held_bytes.cpp      bytes of pending cp.async destinations and of live mbarriers
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarn_sim/check_state.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim::check {
// Internal to the library: hidden, so that calls between the checkers' files are direct.
#pragma GCC visibility push(hidden)

// The write fence count of a write no fence of its writer can cover yet (a cp.async that completes
// through an mbarrier, until its issuer has waited for it).
constexpr uint32_t kNoFenceYet = ~0u;
// The write fence count of an async-proxy write (a tensor copy landing), which products read with no
// fence at all.
constexpr uint32_t kAsyncProxyWrite = ~0u - 1;

// Ends the launch with a report of `kind` at shared `address` by the calling thread's `what`;
// `detail_fmt` says what it conflicted with, `other` filling its one %u (shadow_state.cpp).
[[noreturn]] void report(const char* kind, uint32_t address, const char* detail_fmt, unsigned other, const char* what);
// The same, `detail_fmt`'s one %s filled with the thread of clock entry `entry` ("thread t", and in a
// cluster its CTA rank).
[[noreturn]] void report_entry(const char* kind, uint32_t address, const char* detail_fmt, unsigned entry, const char* what);

// The first of the bytes [a, a + n) (inside one chunk) that a live mbarrier holds, or ~0u.
inline uint32_t barrier_byte(uint16_t held, uint32_t a, uint32_t n) {
  const uint32_t lo = a & 15u, hi = lo + n;  // [lo, hi) within the chunk
  if ((held & kBarrierLow) && lo < 8) return a;
  if ((held & kBarrierHigh) && hi > 8) return lo >= 8 ? a : a + (8 - lo);
  return ~0u;
}

// Reports an access at byte x of a held chunk (check_held_bytes.cpp); check_held finds the byte.
[[noreturn]] __attribute__((noinline)) void report_held(const BlockState& b, uint16_t held, uint32_t x, bool write, const char* what);
inline void check_held(BlockState& b, uint32_t a, uint32_t n, bool write, const char* what) {
  const uint16_t held = b.chunk[a / 16].held;
  if (__builtin_expect(held == 0, 1)) return;
  if (!(held & kHeldByBarrier)) report_held(b, held, a, write, what);
  if (const uint32_t x = barrier_byte(held, a, n); x != ~0u) report_held(b, held, x, write, what);
}

// The thread whose write is `w`: a copy unit's writes are its issuer's copies.
// A clock entry of a copy unit (in a cluster each block's entries are laid as a block's, sync_order.h).
inline bool is_copy_unit(const BlockState& b, unsigned entry) { return entry % (2 * b.threads) >= b.threads; }
inline unsigned writer_of(const BlockState& b, PackedEpoch w) {
  const unsigned t = epoch_thread(w);
  return is_copy_unit(b, t) ? t - b.threads : t;
}

// Happens-before against the calling thread's vector clock, taken once per access: the clock does
// not move during one access, so every epoch met is answered by one compare.
struct Order {
  ClockView v;
  Order() : v(detail::t_clock) {}
  bool operator()(PackedEpoch x) const {
    const unsigned t = epoch_thread(x);
    return t == v.self || (t < v.entries && uint32_t(x) <= v.clock[t]);
  }
  PackedEpoch now() const { return (PackedEpoch(v.self) + 1) << 32 | v.clock[v.self]; }
};

inline void fill_bytes(BlockState& b, uint32_t from, uint32_t n, PackedEpoch w, uint32_t f, PackedEpoch r0,
                       PackedEpoch r1) {
  for (uint32_t y = from; y < from + n; ++y) {
    b.last_write[y] = w;
    b.write_fences[y] = f;
    b.reads[2 * std::size_t(y)] = r0;
    b.reads[2 * std::size_t(y) + 1] = r1;
  }
}

// The read set kept under `key` (a byte, a word's first byte or a chunk's, see Shadow), or null.
inline std::vector<uint32_t>* read_set(BlockState& b, uint32_t key) {
  if (b.read_sets.empty()) return nullptr;
  auto it = b.read_sets.find(key);
  return it == b.read_sets.end() ? nullptr : &it->second;
}

inline void add_to_read_set(BlockState& b, uint32_t key, PackedEpoch e) {
  auto& set = b.read_sets[key];
  if (set.empty()) set.assign(b.read_set_entries, 0);
  set[epoch_thread(e)] = uint32_t(e);
}

// The read set under `key` now also holds for the bytes [from, from + n).
inline void copy_read_set(BlockState& b, uint32_t key, uint32_t from, uint32_t n) {
  if (const std::vector<uint32_t>* set = read_set(b, key)) {
    const std::vector<uint32_t> copy = *set;  // (the map may rehash below)
    for (uint32_t y = from; y < from + n; ++y) b.read_sets[y] = copy;
  }
}

// Before a byte-wise access to the chunk holding x: the chunk's state, or each word's, becomes
// every byte's.
inline void spread(BlockState& b, uint32_t x) {
  ChunkState& c = b.chunk[x / 16];
  const uint32_t a = x & ~15u;
  if (c.mode == kWhole) {
    fill_bytes(b, a, 16, c.last_write, c.write_fences, c.reads[0], c.reads[1]);
    copy_read_set(b, a, a + 1, 15);
  } else if (c.mode == kWords) {
    for (uint32_t w = a; w < a + 16; w += 4) {
      const WordState& s = b.words[w / 4];
      fill_bytes(b, w, 4, s.last_write, s.write_fences, s.reads[0], s.reads[1]);
      copy_read_set(b, w, w + 1, 3);
    }
  }
  c.mode = kBytes;
}

inline void add_read(BlockState& b, uint32_t a, PackedEpoch e, const Order& memo) {
  spread(b, a);
  PackedEpoch* r = &b.reads[2 * std::size_t(a)];
  if (r[0] == e || r[1] == e) return;
  const unsigned me = epoch_thread(e);
  for (int i = 0; i < 2; ++i)
    if (r[i] == 0 || epoch_thread(r[i]) == me || memo(r[i])) {
      r[i] = e;
      return;
    }
  auto& set = b.read_sets[a];
  if (set.empty()) set.assign(b.read_set_entries, 0);
  set[me] = uint32_t(e);
}

template <class T>
inline bool uniform16(const T* v) {
  bool same = true;
  for (int i = 1; i < 16; ++i) same &= v[i] == v[0];
  return same;
}
// The two read slots of 16 consecutive bytes are the same for all of them.
inline bool uniform_reads16(const PackedEpoch* r) {
  bool same = true;
  for (int i = 1; i < 16; ++i) same &= r[2 * i] == r[0] && r[2 * i + 1] == r[1];
  return same;
}

inline bool no_read_set16(const BlockState& b, uint32_t a) {
  if (b.read_sets.empty()) return true;
  for (uint32_t x = a; x < a + 16; ++x)
    if (b.read_sets.count(x)) return false;
  return true;
}

#pragma GCC visibility pop
}  // namespace tarn::sim::check

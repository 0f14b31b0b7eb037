// Shadow memory of the running block's shared window and the checks made on every access.
//
// Races follow FastTrack: each byte keeps the epoch of its last write and up to two read epochs
// (a read that happens after an older one replaces it; more concurrent readers go to a read set).
// A write must be ordered after the last write and after every read; a read after the last write.
// The proxy check keeps, per byte, the writer's fence count at the write: the first
// fence.proxy.async of that writer after the write must happen before the product's issue. Bytes
// that share their state share one entry (a whole chunk's or a word's, see Shadow): the checks are
// the same, made once for all of them.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "tarn_sim/check_state.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim::check {

// The write fence count of a write no fence of its writer can cover yet (a cp.async that completes
// through an mbarrier, until its issuer has waited for it).
constexpr uint32_t kNoFenceYet = ~0u;
namespace {

thread_local std::unique_ptr<Shadow> t_shadow;
// The state of the block this host thread runs, while it exists (every emulated instruction looks
// it up).
__attribute__((tls_model("initial-exec"))) thread_local BlockState* t_state = nullptr;

[[noreturn]] void report(const char* kind, uint32_t address, const char* detail_fmt, unsigned other, const char* what) {
  char detail[200];
  std::snprintf(detail, sizeof detail, detail_fmt, other);
  fail_launch(cudaErrorLaunchFailure, "%s: %s, %s at shared address 0x%05x: %s", current_location().c_str(), kind, what,
              address, detail);
}

}  // namespace

__attribute__((tls_model("initial-exec"))) thread_local unsigned char* t_window = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_checks = true;

PackedEpoch now() {
  const Epoch e = current_epoch();
  return (PackedEpoch(e.thread) + 1) << 32 | e.clock;
}
bool ordered(PackedEpoch e) { return ordered_before(Epoch{uint16_t(epoch_thread(e)), uint32_t(e)}); }
unsigned self() { return in_kernel() ? detail::t_clock.self : current_thread(); }

BlockState::BlockState() {
  threads = block_thread_count();
  window = static_cast<unsigned char*>(smem_pointer(0));
  t_window = window;
  if (!t_shadow) {
    t_shadow = std::make_unique<Shadow>();
    Shadow& s = *t_shadow;
    s.last_write.assign(kSharedWindowBytes, 0);
    s.write_fences.assign(kSharedWindowBytes, 0);
    s.reads.assign(2 * kSharedWindowBytes, 0);
    s.chunk.assign(kSharedWindowBytes / 16 + 1, ChunkState{});
    s.words.assign(kSharedWindowBytes / 4 + 4, WordState{});
  }
  Shadow& s = *t_shadow;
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

bool in_window(const void* p) {
  unsigned char* w = t_window;
  if (__builtin_expect(w == nullptr, 0)) {
    if (!in_kernel()) return false;
    w = t_window = static_cast<unsigned char*>(smem_pointer(0));
  }
  return std::size_t(static_cast<const unsigned char*>(p) - w) < kSharedWindowBytes && in_kernel();
}

uint32_t checked_range(uint32_t a, std::size_t bytes, const char* what) {
  // Inside the allocation of the running block (every operand chunk of every product): no look-up.
  if (__builtin_expect(in_kernel() && a >= detail::kReservedSmem && uint64_t(a) + bytes <= detail::t_smem_end, 1))
    return a;
  BlockState& b = running_block(what);
  if (uint64_t(a) + bytes > kSharedWindowBytes || !in_smem(b.window + a, bytes)) {
    const char* where = a < 1024 ? "lies in the 1024 bytes the platform reserves ahead of the allocation"
                                 : "lies outside the block's shared allocation (dynamic and static shared memory)";
    fail_launch(cudaErrorLaunchFailure, "%s: shared memory out of range: %s of %zu bytes at shared address 0x%05x %s",
                current_location().c_str(), what, bytes, a, where);
  }
  return a;
}

uint32_t checked_address(const void* p, std::size_t bytes, const char* what) {
  BlockState& b = running_block(what);
  const auto* c = static_cast<const unsigned char*>(p);
  if (c < b.window || c + bytes > b.window + kSharedWindowBytes)
    fail_launch(cudaErrorLaunchFailure, "%s: %s of %zu bytes at %p: not an address in the block's shared memory",
                current_location().c_str(), what, bytes, p);
  return checked_range(uint32_t(c - b.window), bytes, what);
}

namespace {

// The first of the bytes [a, a + n) (inside one chunk) that a live mbarrier holds, or ~0u.
inline uint32_t barrier_byte(uint16_t held, uint32_t a, uint32_t n) {
  const uint32_t lo = a & 15u, hi = lo + n;  // [lo, hi) within the chunk
  if ((held & kBarrierLow) && lo < 8) return a;
  if ((held & kBarrierHigh) && hi > 8) return lo >= 8 ? a : a + (8 - lo);
  return ~0u;
}

// An access of [a, a + n) (inside one chunk) to a held chunk (ChunkState) may not touch the bytes
// of a pending copy, nor those of a live mbarrier: the PTX ISA lets a barrier's location serve
// another purpose only once mbarrier.inval has invalidated it. The chunk's other bytes stay
// ordinary memory.
[[noreturn]] __attribute__((noinline)) void report_held(uint16_t held, uint32_t x, bool write, const char* what) {
  if (held & kHeldByBarrier)
    report("access to a live mbarrier", x,
           "the bytes belong to the mbarrier at shared address 0x%05x, initialised and not invalidated: only "
           "mbarrier instructions may access them until mbarrier.inval",
           x & ~7u, what);
  report(write ? "write to an incomplete cp.async destination" : "read of an incomplete cp.async destination", x,
         "the cp.async issued by thread %u writing it has not been completed by that thread's wait", held - 1u, what);
}
inline void check_held(BlockState& b, uint32_t a, uint32_t n, bool write, const char* what) {
  const uint16_t held = b.chunk[a / 16].held;
  if (__builtin_expect(held == 0, 1)) return;
  if (!(held & kHeldByBarrier)) report_held(held, a, write, what);
  if (const uint32_t x = barrier_byte(held, a, n); x != ~0u) report_held(held, x, write, what);
}

// The thread whose write is `w`: a copy unit's writes are its issuer's copies.
inline unsigned writer_of(const BlockState& b, PackedEpoch w) {
  const unsigned t = epoch_thread(w);
  return t >= b.threads ? t - b.threads : t;
}
// A write `w` that nothing orders before the calling thread's access to byte x.
[[noreturn]] __attribute__((noinline)) void report_unordered_write(const BlockState& b, uint32_t x, PackedEpoch w,
                                                                   const char* what) {
  if (epoch_thread(w) >= b.threads)
    report("shared-memory race", x,
           "written earlier by a cp.async of thread %u that an mbarrier tracked, and no wait (for the barrier's phase, "
           "or the thread's own for the copy) orders the copy before this access",
           writer_of(b, w), what);
  report("shared-memory race", x, "written earlier by thread %u with no synchronisation ordering the two accesses",
         epoch_thread(w), what);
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
  if (set.empty()) set.assign(b.threads, 0);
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

// A whole chunk about to be accessed by words: its state becomes each word's.
inline void split_words(BlockState& b, ChunkState& c, uint32_t a) {
  for (WordState* s = b.words + a / 4; s < b.words + a / 4 + 4; ++s) {
    s->last_write = c.last_write;
    s->reads[0] = c.reads[0];
    s->reads[1] = c.reads[1];
    s->write_fences = c.write_fences;
  }
  for (uint32_t w = a + 4; w < a + 16; w += 4) copy_read_set(b, a, w, 1);
  c.mode = kWords;
}

void add_read(BlockState& b, uint32_t a, PackedEpoch e, const Order& memo) {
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
  if (set.empty()) set.assign(b.threads, 0);
  set[me] = uint32_t(e);
}

}  // namespace

namespace {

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

// A write of the whole chunk by one thread: one state for its bytes.
inline void set_written(ChunkState& c, PackedEpoch e, uint32_t fences) {
  c.mode = kWhole;
  c.last_write = e;
  c.write_fences = fences;
  c.reads[0] = c.reads[1] = 0;
}

// The read slot a read at e takes among r[0], r[1] (2: it is there already), or -1 when neither
// may go (it then joins the read set).
inline int read_slot(const PackedEpoch* r, PackedEpoch e, const Order& ord) {
  if (r[0] == e || r[1] == e) return 2;
  const unsigned me = epoch_thread(e);
  for (int i = 0; i < 2; ++i)
    if (r[i] == 0 || epoch_thread(r[i]) == me || ord(r[i])) return i;
  return -1;
}

// A write at e may follow the state (w, r) of some bytes without a report.
inline bool may_write(PackedEpoch w, const PackedEpoch* r, PackedEpoch e, const Order& ord) {
  if (w && w != e && !ord(w)) return false;
  for (int i = 0; i < 2; ++i)
    if (r[i] && r[i] != e && !ord(r[i])) return false;
  return true;
}

// A write at e may follow every read of the read set under `key` without a report.
inline bool read_set_ordered(BlockState& b, uint32_t key, const Order& ord) {
  const std::vector<uint32_t>* set = read_set(b, key);
  if (!set) return true;
  for (unsigned t = 0; t < set->size(); ++t)
    if ((*set)[t] && !ord((PackedEpoch(t + 1) << 32) | (*set)[t])) return false;
  return true;
}

inline void drop_read_set(BlockState& b, uint32_t key) {
  if (!b.read_sets.empty()) b.read_sets.erase(key);
}

// Most bulk accesses (cp.async landing, 16-byte stores and loads) cover whole 16-byte chunks whose
// per-byte state is uniform: one decision then holds for all 16 bytes. These return false, having
// changed nothing, whenever the chunk needs the byte-by-byte path (which also writes the reports).

// A chunk kept by words, read whole: the four words' decisions, then all four applied.
inline bool read_words(BlockState& b, uint32_t a, PackedEpoch e, const Order& ord) {
  WordState* s = b.words + a / 4;
  int slot[4];
  for (int i = 0; i < 4; ++i) {
    const PackedEpoch w = s[i].last_write;
    if (w && w != e && !ord(w)) return false;
    slot[i] = read_slot(s[i].reads, e, ord);
  }
  for (int i = 0; i < 4; ++i) {
    if (slot[i] < 0) add_to_read_set(b, a + 4 * i, e);
    else if (slot[i] < 2) s[i].reads[slot[i]] = e;
  }
  return true;
}

__attribute__((always_inline)) inline bool read_chunk(BlockState& b, uint32_t a, PackedEpoch e, const Order& ord) {
  ChunkState& c = b.chunk[a / 16];
  if (c.mode == kWords && !c.held) return read_words(b, a, e, ord);
  const bool uniform = c.mode == kWhole;
  if (c.held || (!uniform && !uniform16(b.last_write + a))) return false;
  const PackedEpoch w = uniform ? c.last_write : b.last_write[a];
  if (w && w != e && !ord(w)) return false;
  PackedEpoch* r = uniform ? c.reads : b.reads + 2 * std::size_t(a);
  if (!uniform && !uniform_reads16(r)) return false;
  if (r[0] == e || r[1] == e) return true;
  const unsigned me = epoch_thread(e);
  for (int i = 0; i < 2; ++i)
    if (r[i] == 0 || epoch_thread(r[i]) == me || ord(r[i])) {
      if (uniform) r[i] = e;
      else
        for (int j = 0; j < 16; ++j) r[2 * j + i] = e;
      return true;
    }
  if (!uniform) return false;
  add_to_read_set(b, a, e);  // more concurrent readers: one set for the chunk
  return true;
}

__attribute__((always_inline)) inline bool write_chunk(BlockState& b, uint32_t a, PackedEpoch e, uint32_t fences,
                                                       const Order& ord) {
  ChunkState& c = b.chunk[a / 16];
  if (c.held || c.in_flight) return false;
  if (c.mode == kWords) {
    for (uint32_t w = a; w < a + 16; w += 4)
      if (!may_write(b.words[w / 4].last_write, b.words[w / 4].reads, e, ord) || !read_set_ordered(b, w, ord))
        return false;
    for (uint32_t w = a; w < a + 16; w += 4) drop_read_set(b, w);
    set_written(c, e, fences);
    return true;
  }
  const bool uniform = c.mode == kWhole;
  if (!uniform && (!uniform16(b.last_write + a) || !uniform_reads16(b.reads + 2 * std::size_t(a)) || !no_read_set16(b, a)))
    return false;
  const PackedEpoch w = uniform ? c.last_write : b.last_write[a];
  if (w && w != e && !ord(w)) return false;
  const PackedEpoch* r = uniform ? c.reads : b.reads + 2 * std::size_t(a);
  for (int i = 0; i < 2; ++i)
    if (r[i] && r[i] != e && !ord(r[i])) return false;
  if (uniform) {
    if (!read_set_ordered(b, a, ord)) return false;
    drop_read_set(b, a);
  }
  set_written(c, e, fences);
  return true;
}

// The same for a run [x, x + len) inside one chunk, on the per-byte state (the chunk's state is
// spread first): one decision when the run's bytes agree, else false with nothing changed.
inline bool run_agrees(const BlockState& b, uint32_t x, uint32_t len) {
  const PackedEpoch w = b.last_write[x], r0 = b.reads[2 * std::size_t(x)], r1 = b.reads[2 * std::size_t(x) + 1];
  bool same = true;
  for (uint32_t y = x + 1; y < x + len; ++y)
    same &= b.last_write[y] == w && b.reads[2 * std::size_t(y)] == r0 && b.reads[2 * std::size_t(y) + 1] == r1;
  return same;
}

// Bytes of [x, x + len) from x on that share byte x's state (the chunk's state already spread):
// those one earlier, narrower access left alike, so that one decision covers them.
inline uint32_t agreeing_prefix(const BlockState& b, uint32_t x, uint32_t len) {
  const PackedEpoch w = b.last_write[x], r0 = b.reads[2 * std::size_t(x)], r1 = b.reads[2 * std::size_t(x) + 1];
  uint32_t n = 1;
  while (n < len && b.last_write[x + n] == w && b.reads[2 * std::size_t(x + n)] == r0 &&
         b.reads[2 * std::size_t(x + n) + 1] == r1)
    ++n;
  return n;
}

// An aligned 4-byte word of a chunk kept whole or by words (probabilities, factors and float32
// staging handed between threads, as the compiler splits their 8-byte vectors): one decision on
// the word's state, or false with nothing changed but the representation (a whole chunk is split
// into four equal words first).
inline bool read_word(BlockState& b, uint32_t x, PackedEpoch e, const Order& ord) {
  ChunkState& c = b.chunk[x / 16];
  if (c.held || c.mode == kBytes) return false;
  if (c.mode == kWhole) split_words(b, c, x & ~15u);
  WordState& s = b.words[x / 4];
  const PackedEpoch w = s.last_write;
  if (w && w != e && !ord(w)) return false;
  PackedEpoch* r = s.reads;
  const int slot = read_slot(r, e, ord);
  if (slot < 0) add_to_read_set(b, x, e);
  else if (slot < 2) r[slot] = e;
  return true;
}

inline bool write_word(BlockState& b, uint32_t x, PackedEpoch e, uint32_t fences, const Order& ord) {
  ChunkState& c = b.chunk[x / 16];
  if (c.held || c.in_flight || c.mode == kBytes) return false;
  const uint32_t a = x & ~15u;
  if (c.mode == kWhole) split_words(b, c, a);
  WordState& s = b.words[x / 4];
  if (!may_write(s.last_write, s.reads, e, ord) || !read_set_ordered(b, x, ord)) return false;
  drop_read_set(b, x);
  s.last_write = e;
  s.write_fences = fences;
  s.reads[0] = s.reads[1] = 0;
  // Every word written alike (one thread's stores of the whole chunk): one state for it again.
  bool alike = true;
  for (uint32_t w = a; w < a + 16; w += 4) {
    const WordState& o = b.words[w / 4];
    alike &= o.last_write == e && o.write_fences == fences && (o.reads[0] | o.reads[1]) == 0 && !read_set(b, w);
  }
  if (alike) set_written(c, e, fences);
  return true;
}

bool read_run(BlockState& b, uint32_t x, uint32_t len, PackedEpoch e, const Order& ord) {
  if (b.chunk[x / 16].held) return false;
  spread(b, x);
  if (!run_agrees(b, x, len)) return false;
  const PackedEpoch w = b.last_write[x];
  if (w && w != e && !ord(w)) return false;
  PackedEpoch* r = b.reads + 2 * std::size_t(x);
  if (r[0] == e || r[1] == e) return true;
  const unsigned me = epoch_thread(e);
  for (int i = 0; i < 2; ++i)
    if (r[i] == 0 || epoch_thread(r[i]) == me || ord(r[i])) {
      for (uint32_t j = 0; j < len; ++j) r[2 * j + i] = e;
      return true;
    }
  return false;
}

bool write_run(BlockState& b, uint32_t x, uint32_t len, PackedEpoch e, uint32_t fences, const Order& ord) {
  if (b.chunk[x / 16].held || b.chunk[x / 16].in_flight) return false;
  spread(b, x);
  if (!run_agrees(b, x, len)) return false;
  if (!b.read_sets.empty())
    for (uint32_t y = x; y < x + len; ++y)
      if (b.read_sets.count(y)) return false;
  const PackedEpoch w = b.last_write[x];
  if (w && w != e && !ord(w)) return false;
  PackedEpoch* r = b.reads + 2 * std::size_t(x);
  for (int i = 0; i < 2; ++i)
    if (r[i] && r[i] != e && !ord(r[i])) return false;
  for (uint32_t j = 0; j < len; ++j) {
    r[2 * j] = r[2 * j + 1] = 0;
    b.last_write[x + j] = e;
    b.write_fences[x + j] = fences;
  }
  return true;
}

void read_byte(BlockState& b, uint32_t x, PackedEpoch e, const Order& memo, const char* what) {
  spread(b, x);
  check_held(b, x, 1, false, what);
  const PackedEpoch w = b.last_write[x];
  if (w && w != e && !memo(w)) report_unordered_write(b, x, w, what);
  add_read(b, x, e, memo);
}

void write_byte(BlockState& b, uint32_t x, PackedEpoch e, uint32_t fences, const Order& memo, const char* what) {
  spread(b, x);
  const ChunkState& c = b.chunk[x / 16];
  check_held(b, x, 1, true, what);
  if (c.in_flight)
    report("shared memory written while a tensor-core product reads it", x,
           "%u product(s) reading this byte have been issued but not yet waited for", c.in_flight, what);
  const PackedEpoch w = b.last_write[x];
  if (w && w != e && !memo(w)) report_unordered_write(b, x, w, what);
  PackedEpoch* r = &b.reads[2 * std::size_t(x)];
  for (int i = 0; i < 2; ++i)
    if (r[i] && r[i] != e && !memo(r[i]))
      report("shared-memory race", x, "read earlier by thread %u with no synchronisation ordering the two accesses",
             epoch_thread(r[i]), what);
  r[0] = r[1] = 0;
  if (!b.read_sets.empty()) {
    auto it = b.read_sets.find(x);
    if (it != b.read_sets.end()) {
      for (unsigned t = 0; t < it->second.size(); ++t)
        if (it->second[t] && !memo((PackedEpoch(t + 1) << 32) | it->second[t]))
          report("shared-memory race", x, "read earlier by thread %u with no synchronisation ordering the two accesses", t,
                 what);
      b.read_sets.erase(it);
    }
  }
  b.last_write[x] = e;
  b.write_fences[x] = fences;
}

}  // namespace

__attribute__((target_clones("avx2", "default")))
void read_bytes(BlockState& b, uint32_t a, std::size_t n, const char* what) {
  const Order memo;
  const PackedEpoch e = memo.now();
  b.touch(a, uint32_t(a + n));
  const uint32_t end = uint32_t(a + n);
  for (uint32_t x = a; x < end;) {
    if ((x & 15) == 0 && end - x >= 16 && read_chunk(b, x, e, memo)) {
      x += 16;
      continue;
    }
    // A narrower access within one chunk, or a chunk that narrower writes left in pieces: the
    // bytes of each piece share one state.
    const uint32_t len = std::min(end, (x | 15u) + 1) - x;
    if ((x & 3) == 0 && len >= 4 && read_word(b, x, e, memo)) {
      x += 4;
      continue;
    }
    if (len > 1) {
      spread(b, x);
      const uint32_t run = agreeing_prefix(b, x, len);
      if (run > 1 && read_run(b, x, run, e, memo)) {
        x += run;
        continue;
      }
    }
    read_byte(b, x, e, memo, what);
    ++x;
  }
}

namespace {
// A write of [a, a + n) at epoch e (the calling thread's, or its copy unit's), checked against the
// calling thread's point.
__attribute__((always_inline)) inline void write_at(BlockState& b, uint32_t a, std::size_t n, PackedEpoch e,
                                                    uint32_t fences, const Order& memo, const char* what) {
  b.touch(a, uint32_t(a + n));
  const uint32_t end = uint32_t(a + n);
  for (uint32_t x = a; x < end;) {
    if ((x & 15) == 0 && end - x >= 16) {
      if (!write_chunk(b, x, e, fences, memo)) {
        spread(b, x);
        for (uint32_t y = x; y < x + 16;) {
          const uint32_t run = agreeing_prefix(b, y, x + 16 - y);
          if (run > 1 && write_run(b, y, run, e, fences, memo)) {
            y += run;
            continue;
          }
          write_byte(b, y, e, fences, memo, what);
          ++y;
        }
        // Every byte now has this write and no reads: one state again.
        set_written(b.chunk[x / 16], e, fences);
      }
      x += 16;
      continue;
    }
    const uint32_t len = std::min(end, (x | 15u) + 1) - x;
    if ((x & 3) == 0 && len >= 4 && write_word(b, x, e, fences, memo)) {
      x += 4;
      continue;
    }
    if (len > 1) {
      spread(b, x);
      const uint32_t run = agreeing_prefix(b, x, len);
      if (run > 1 && write_run(b, x, run, e, fences, memo)) {
        x += run;
        continue;
      }
    }
    write_byte(b, x, e, fences, memo, what);
    ++x;
  }
}
}  // namespace

__attribute__((target_clones("avx2", "default")))
void write_bytes(BlockState& b, uint32_t a, std::size_t n, const char* what) {
  const Order memo;
  write_at(b, a, n, memo.now(), uint32_t(b.thread[memo.v.self].fences.size()), memo, what);
}

namespace {
// Writes a call of tensor_read_issue found fenced, by writer thread: within one call the writers'
// fences and the caller's clock stand still, so a write (epoch and fence count) checked once holds
// for every chunk it covers (an operand tile landed by each loader thread's wait in one write).
struct FencedWrite {
  PackedEpoch w = 0;
  uint32_t wf = 0;
  uint32_t call = 0;  // the call that checked it
};
thread_local std::vector<FencedWrite> t_fenced;
thread_local uint32_t t_fenced_call = 0;
}  // namespace

// Tensor-core operands are read in whole 16-byte chunks, mostly written by one cp.async or one
// 16-byte store each: the per-byte state of a chunk is then uniform and one decision covers it.
__attribute__((target_clones("avx2", "default")))
void tensor_read_issue(BlockState& b, const std::vector<uint32_t>& chunks, std::size_t first, std::size_t count) {
  static const char* what = "tensor-core product (wgmma) operand read";
  PackedEpoch checked_w = 0;
  uint32_t checked_f = 0;
  const Order memo;
  if (t_fenced.size() < b.threads || ++t_fenced_call == 0) {
    t_fenced.assign(std::max<std::size_t>(b.threads, t_fenced.size()), FencedWrite{});
    t_fenced_call = 1;
  }
  const uint32_t call = t_fenced_call;
  FencedWrite* fenced = t_fenced.data();
  for (std::size_t c = first; c < first + count; ++c) {
    const uint32_t a = chunks[c];
    check_held(b, a, 16, false, what);
    ChunkState& cs = b.chunk[a / 16];
    if (cs.mode == kWords) spread(b, a);
    bool uniform = cs.mode == kWhole;
    if (!uniform && uniform16(b.last_write + a) && uniform16(b.write_fences + a)) {
      uniform = true;
      // Equal state in every byte (bytes of one thread's narrower stores): one state for the chunk
      // from here on, unless some byte has a read set.
      if (uniform_reads16(b.reads + 2 * std::size_t(a)) && no_read_set16(b, a)) {
        cs.last_write = b.last_write[a];
        cs.write_fences = b.write_fences[a];
        cs.reads[0] = b.reads[2 * std::size_t(a)];
        cs.reads[1] = b.reads[2 * std::size_t(a) + 1];
        cs.mode = kWhole;
      }
    }
    for (uint32_t x = a; x < (uniform ? a + 1 : a + 16); ++x) {
      const bool one = cs.mode == kWhole;
      const PackedEpoch w = one ? cs.last_write : b.last_write[x];
      const uint32_t wf = one ? cs.write_fences : b.write_fences[x];
      // Bytes of one store share the writer's epoch and fence count: one check covers them.
      if (!w || (w == checked_w && wf == checked_f)) continue;
      checked_w = w;
      checked_f = wf;
      const unsigned writer = writer_of(b, w);
      FencedWrite& known = fenced[writer];
      if (known.call == call && known.w == w && known.wf == wf) continue;
      const auto& fences = b.thread[writer].fences;
      const uint32_t first_fence = wf;
      if (first_fence == kNoFenceYet)
        report("missing async-proxy fence", x,
               "written by a cp.async of thread %u that completed through an mbarrier: only a fence.proxy.async of "
               "that thread after its own wait for the copy (cp.async.wait_group) makes it readable by products",
               writer, what);
      if (first_fence >= fences.size())
        report("missing async-proxy fence", x,
               "written by thread %u in the generic proxy, and that thread executed no fence.proxy.async after the write",
               writer, what);
      if (!memo(fences[first_fence]))
        report("missing async-proxy fence", x,
               "written by thread %u, whose fence.proxy.async after the write is not ordered before the product by a "
               "synchronisation",
               writer, what);
      known = FencedWrite{w, wf, call};
    }
  }
}

void tensor_in_flight(BlockState& b, const std::vector<uint32_t>& chunks) {
  for (uint32_t a : chunks) {
    b.touch(a, a + 16);
    uint8_t& f = b.chunk[a / 16].in_flight;
    if (f == 255) report("too many tensor-core products in flight", a, "%u products read this chunk", 255, "wgmma.mma_async");
    ++f;
  }
}

__attribute__((target_clones("avx2", "default")))
void tensor_read_complete(BlockState& b, const std::vector<uint32_t>& chunks, PackedEpoch e) {
  const Order memo;
  for (uint32_t a : chunks) {
    ChunkState& cs = b.chunk[a / 16];
    --cs.in_flight;
    if (cs.mode == kWords) spread(b, a);
    const bool one_state = cs.mode == kWhole;
    PackedEpoch* r = one_state ? cs.reads : b.reads + 2 * std::size_t(a);
    const bool uniform = one_state || uniform_reads16(r);
    if (uniform && (r[0] == e || r[1] == e)) continue;
    if (uniform) {
      // The decision of add_read for byte 0 holds for all 16 bytes.
      const unsigned me = epoch_thread(e);
      int slot = -1;
      for (int i = 0; i < 2 && slot < 0; ++i)
        if (r[i] == 0 || epoch_thread(r[i]) == me || memo(r[i])) slot = i;
      if (slot >= 0) {
        if (one_state) r[slot] = e;
        else
          for (int i = 0; i < 16; ++i) r[2 * i + slot] = e;
        continue;
      }
      if (one_state) {
        add_to_read_set(b, a, e);
        continue;
      }
    }
    for (uint32_t x = a; x < a + 16; ++x) add_read(b, x, e, memo);
  }
}

void copy_issue(BlockState& b, uint32_t a) {
  const unsigned me = self();
  b.touch(a, a + 16);
  ChunkState& c = b.chunk[a / 16];
  if (c.held & kHeldByBarrier) report_held(c.held, barrier_byte(c.held, a, 16), true, "cp.async");
  if (c.held)
    report("overlapping cp.async destinations", a, "thread %u's cp.async to these bytes has not completed yet",
           c.held - 1u, "cp.async");
  if (c.in_flight)
    report("shared memory written while a tensor-core product reads it", a,
           "%u product(s) reading this byte have been issued but not yet waited for", c.in_flight, "cp.async");
  c.held = uint16_t(me + 1);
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

void copy_track(BlockState& b, uint32_t a, PackedEpoch at) {
  uint16_t& pending = b.chunk[a / 16].held;
  const uint16_t issuer = pending;
  pending = 0;
  const Order memo;
  write_at(b, a, 16, at, kNoFenceYet, memo, "cp.async (tracked by an mbarrier)");
  pending = issuer;
}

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

// ---- ordinary accesses of kernel code ------------------------------------------------------------------------
// Inside the allocation (the common case) the shared address needs no further look-up; anything
// else takes the checked path, which reports it.
inline uint32_t access_address(const BlockState& b, const void* p, std::size_t bytes, const char* what) {
  const std::size_t a = std::size_t(static_cast<const unsigned char*>(p) - b.window);
  if (__builtin_expect(a >= detail::kReservedSmem && a + bytes <= detail::t_smem_end, 1)) return uint32_t(a);
  return checked_address(p, bytes, what);
}

void on_read(const void* p, std::size_t bytes) {
  BlockState& b = running_block("load");
  read_bytes(b, access_address(b, p, bytes, "load"), bytes, "load");
}

void on_write(const void* p, std::size_t bytes) {
  BlockState& b = running_block("store");
  write_bytes(b, access_address(b, p, bytes, "store"), bytes, "store");
}

}  // namespace tarn::sim::check

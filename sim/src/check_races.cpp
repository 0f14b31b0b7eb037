// The race check of shared memory, on every ordinary access of kernel code and every write of an
// emulated instruction. Races follow FastTrack: each byte keeps the epoch of its last write and up
// to two read epochs (a read that happens after an older one replaces it; more concurrent readers
// go to a read set). A write must be ordered after the last write and after every read; a read
// after the last write. Bytes that share their state share one entry (a whole chunk's or a word's,
// see Shadow): the checks are the same, made once for all of them. This is the emulated suite's
// hottest code: its paths are inline within this file.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "shadow_access.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim::check {
namespace {

// A write `w` that nothing orders before the calling thread's access to byte x.
[[noreturn]] __attribute__((noinline)) void report_unordered_write(const BlockState& b, uint32_t x, PackedEpoch w,
                                                                   const char* what) {
  if (is_copy_unit(b, epoch_thread(w))) {
    const ChunkState& c = b.chunk[x / 16];
    if ((c.mode == kWhole ? c.write_fences : b.write_fences[x]) == kAsyncProxyWrite)
      report_entry("shared-memory race", x,
                   "written earlier by a tensor copy (cp.async.bulk.tensor) of %s that landed when its mbarrier phase "
                   "completed, and no wait for that phase orders the copy before this access",
                   writer_of(b, w), what);
    report_entry("shared-memory race", x,
                 "written earlier by a cp.async of %s that an mbarrier tracked, and no wait (for the barrier's phase, "
                 "or the thread's own for the copy) orders the copy before this access",
                 writer_of(b, w), what);
  }
  report_entry("shared-memory race", x, "written earlier by %s with no synchronisation ordering the two accesses",
               epoch_thread(w), what);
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
      report_entry("shared-memory race", x, "read earlier by %s with no synchronisation ordering the two accesses",
                   epoch_thread(r[i]), what);
  r[0] = r[1] = 0;
  if (!b.read_sets.empty()) {
    auto it = b.read_sets.find(x);
    if (it != b.read_sets.end()) {
      for (unsigned t = 0; t < it->second.size(); ++t)
        if (it->second[t] && !memo((PackedEpoch(t + 1) << 32) | it->second[t]))
          report_entry("shared-memory race", x, "read earlier by %s with no synchronisation ordering the two accesses", t,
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
  write_at(b, a, n, memo.now(), uint32_t(b.thread[detail::t_thread].fences.size()), memo, what);
}

void write_at_epoch(BlockState& b, uint32_t a, std::size_t n, PackedEpoch at, uint32_t fences, const char* what) {
  const Order memo;
  write_at(b, a, n, at, fences, memo, what);
}

// A copy an mbarrier tracks is written at its arrive-on: the same write check as any other write,
// at the copy unit's epoch.
void copy_track(BlockState& b, uint32_t a, PackedEpoch at) {
  uint16_t& pending = b.chunk[a / 16].held;
  const uint16_t issuer = pending;
  pending = 0;
  const Order memo;
  write_at(b, a, 16, at, kNoFenceYet, memo, "cp.async (tracked by an mbarrier)");
  pending = issuer;
}

// A tensor copy's chunk is checked as the issuer's write when it is issued (everything it may not
// overwrite is ordered before the issue, or it races), and held until it lands.
void tensor_copy_issue(BlockState& b, uint32_t a, const char* what) {
  ChunkState& c = b.chunk[a / 16];
  if (c.held & kHeldByBarrier) report_held(b, c.held, barrier_byte(c.held, a, 16), true, what);
  if (c.held) report_held(b, c.held, a, true, what);
  if (c.in_flight)
    report("shared memory written while a tensor-core product reads it", a,
           "%u product(s) reading this byte have been issued but not yet waited for", c.in_flight, what);
  const Order memo;
  write_at(b, a, 16, memo.now(), kAsyncProxyWrite, memo, what);
  c.held = uint16_t(kHeldByTensorCopy | (memo.v.self + 1));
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

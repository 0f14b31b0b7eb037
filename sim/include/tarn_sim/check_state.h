// Internal to the emulator's SM90 and checker sources: the per-block shadow state of shared memory
// and the per-thread state of the asynchronous instructions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tarn_sim/check.h"
#include "tarn_sim/sm90.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim::check {

// An epoch packed in 64 bits: (thread + 1) << 32 | clock; 0 = none.
using PackedEpoch = uint64_t;
PackedEpoch now();                  // the calling thread's current epoch
bool ordered(PackedEpoch e);        // e happens-before the calling thread's current point
unsigned self();                    // the calling thread's linear index in its block
// The clock entry of e: a thread, or (from the block's thread count on) a thread's copy unit.
inline unsigned epoch_thread(PackedEpoch e) { return unsigned(e >> 32) - 1; }
inline PackedEpoch pack_epoch(unsigned entry, uint32_t clock) { return (PackedEpoch(entry) + 1) << 32 | clock; }

struct PendingCopy {
  uint32_t dst;         // shared address
  uint32_t group;       // 0 = not committed yet
  uint64_t seq;         // issue number of the thread's copies
  bool tracked;         // an mbarrier arrive-on waits for it (its write is recorded already)
  PackedEpoch written;  // tracked: the copy unit's epoch its write was recorded with
  unsigned char data[16];
};

// A thread's pending copies, oldest first: a vector whose consumed front is dropped when it
// empties or outgrows the rest, so that issue and completion allocate nothing once it has grown.
class PendingCopies {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  PendingCopy& front() { return items_[head_]; }
  PendingCopy& operator[](std::size_t i) { return items_[head_ + i]; }
  PendingCopy* begin() { return items_.data() + head_; }
  PendingCopy* end() { return items_.data() + items_.size(); }
  const PendingCopy* begin() const { return items_.data() + head_; }
  const PendingCopy* end() const { return items_.data() + items_.size(); }
  std::reverse_iterator<PendingCopy*> rbegin() { return std::reverse_iterator<PendingCopy*>(end()); }
  std::reverse_iterator<PendingCopy*> rend() { return std::reverse_iterator<PendingCopy*>(begin()); }
  PendingCopy& emplace_back() {
    if (items_.capacity() == 0) items_.reserve(64);  // a tile's copies without regrowing
    if (head_ >= 64 && head_ >= items_.size() / 2) {
      items_.erase(items_.begin(), items_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
    return items_.emplace_back();
  }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }

 private:
  std::vector<PendingCopy> items_;
  std::size_t head_ = 0;
};

struct ThreadState {
  // cp.async
  PendingCopies copies;
  uint32_t committed_groups = 0;
  uint64_t copies_issued = 0;
  uint64_t copies_landed = 0;  // copies numbered below it landed through an mbarrier (a prefix)
  uint32_t copy_unit_clock = 0;  // the copy unit's clock: one tick per arrive-on that tracks copies
  // fence.proxy.async: epochs of this thread's fences, in program order
  std::vector<PackedEpoch> fences;
  // wgmma
  bool wgmma_fenced = false;
  uint32_t wgmma_issued = 0;
  uint32_t wgmma_committed = 0;       // number of commits
  std::vector<uint32_t> wgmma_commit_marks;  // issued count at each commit (pending groups only)
  float* wgmma_last_base = nullptr;          // registers of the thread's last product
  const int32_t* wgmma_last_offsets = nullptr;
  int wgmma_last_n = 0;
};

struct PendingMma {
  GmmaOp op{};
  uint64_t desc_a = 0, desc_b = 0;
  int scale_d = 0;
  unsigned issued = 0;                 // threads that have issued it
  std::vector<float> a;                // 64 x 16, taken when the last thread issues
  std::vector<float> b;                // 16 x n
  std::vector<uint32_t> a_regs;        // RS: 128 threads x 4, their values at issue
  const uint32_t* a_base[128] = {};    // RS: thread t's register r is at a_base[t] + a_offsets[t][r]
  const int32_t* a_offsets[128] = {};
  float* d_base[128] = {};             // thread t's register i is at d_base[t] + d_offsets[t][i]
  const int32_t* d_offsets[128] = {};
  bool chained = true;                 // every thread issued it on the registers of its previous,
                                       // still pending product (a k step of one batch)
  std::vector<uint32_t> d_snapshot;    // chain starts: the registers' bits at issue (128 x n/2), the
                                       // product's input (the registers hold NaN until the wait)
  bool input_in_registers[128] = {};   // not chained: thread t issued it on its previous product's
                                       // registers, whose results are its input
  std::vector<uint32_t> chunks;        // shared addresses of the 16-byte operand chunks read
};

// A warpgroup's pending products, oldest first. Their slots (several KiB each, with their operand
// buffers) are kept and reused by later products rather than allocated for each.
class PendingProducts {
 public:
  std::size_t size() const { return end_ - head_; }
  PendingMma& operator[](std::size_t i) { return slots_[head_ + i]; }
  PendingMma& back() { return slots_[end_ - 1]; }
  // A new product at the back, as a default-constructed one would start.
  PendingMma& add() {
    if (end_ == slots_.size() && head_ > 0) {
      std::rotate(slots_.begin(), slots_.begin() + std::ptrdiff_t(head_), slots_.end());
      end_ -= head_;
      head_ = 0;
    }
    if (end_ == slots_.size()) {
      if (slots_.capacity() == 0) slots_.reserve(64);  // a batch of k steps without moving them
      slots_.emplace_back();
    } else {
      PendingMma& m = slots_[end_];
      m.op = GmmaOp{};
      m.desc_a = m.desc_b = 0;
      m.scale_d = 0;
      m.issued = 0;
      m.a_regs.clear();
      std::fill(std::begin(m.d_base), std::end(m.d_base), nullptr);
      m.chained = true;
      m.d_snapshot.clear();
      std::fill(std::begin(m.input_in_registers), std::end(m.input_in_registers), false);
      m.chunks.clear();
    }
    return slots_[end_++];
  }
  void pop_front(std::size_t n) {
    head_ += n;
    if (head_ == end_) head_ = end_ = 0;
  }

 private:
  std::vector<PendingMma> slots_;
  std::size_t head_ = 0, end_ = 0;
};

struct WarpgroupState {
  PendingProducts ops;         // issued, not yet completed, in order
  uint32_t completed = 0;      // products completed before ops.front()
  std::vector<float> acc;      // accumulator tile of the chain being completed
  std::vector<const float*> a_ops, b_ops;  // operands of its members
  std::vector<uint32_t> tile_index;        // where each thread's registers sit in the tile
  int tile_index_n = 0;                    // ... for products of this many columns
};

enum ChunkMode : uint8_t { kBytes = 0, kWhole = 1, kWords = 2 };

struct alignas(32) ChunkState {
  PackedEpoch last_write = 0;
  PackedEpoch reads[2] = {0, 0};
  uint32_t write_fences = 0;
  // cp.async destinations and tensor-core operands are whole aligned chunks (both are checked at
  // issue), so these two are exact per chunk. `held` keeps ordinary accesses off the chunk's bytes:
  // the issuer + 1 of a cp.async to the chunk not yet completed, or kHeldByBarrier with the halves
  // that hold a live mbarrier (kBarrierLow: bytes 0-7, kBarrierHigh: 8-15). Every access to a held
  // chunk takes the byte-wise path, which reports the bytes it may not touch.
  uint16_t held = 0;
  uint8_t in_flight = 0;      // tensor-core products reading the chunk, issued and not waited
  uint8_t mode = kWhole;      // how the bytes' states are kept (Shadow)
};
static_assert(sizeof(ChunkState) == 32, "one chunk's state in half a cache line");

constexpr uint16_t kHeldByBarrier = 0x8000;  // above every issuer + 1
// With the issuer + 1: the destination of a tensor copy that has not landed (its barrier phase has
// not completed).
constexpr uint16_t kHeldByTensorCopy = 0x4000;
constexpr uint16_t kBarrierLow = 1, kBarrierHigh = 2;

// The state of one aligned 4-byte word of a chunk kept by words (four consecutive per chunk).
struct alignas(32) WordState {
  PackedEpoch last_write = 0;
  PackedEpoch reads[2] = {0, 0};
  uint32_t write_fences = 0;
};

// Shadow memory of the shared window; owned by the host thread that runs blocks and reused by each
// of them. Per 16-byte chunk, `mode` says where its bytes' states (last write, write fences, reads)
// are:
//   kWhole:  one state for all 16 bytes, in `chunk` (per-byte entries stale);
//   kWords:  one state for each aligned 4 bytes, in `words` (per-byte entries stale);
//   kBytes:  in the per-byte entries of each byte.
// Read sets (more concurrent readers than the two read epochs) follow the mode: in kWhole the
// chunk's is keyed by its first byte, in kWords each word's by the word's first byte, in kBytes
// each byte's by the byte. Whole-chunk and word accesses then touch one or four compact entries; a
// narrower access first spreads the states over all 16 bytes; a write of the whole chunk makes it
// kWhole again. Per-byte and per-word entries are read only after this block wrote them, and a new
// block clears just the chunks of the range the last one touched.
struct Shadow {
  std::vector<PackedEpoch> last_write;
  std::vector<uint32_t> write_fences;   // writer's fence count at the write
  std::vector<PackedEpoch> reads;       // two read epochs per byte
  std::vector<ChunkState> chunk;
  std::vector<WordState> words;  // indexed by address / 4, meaningful only in kWords chunks
  uint32_t dirty_lo = ~0u, dirty_hi = 0;
};

struct BlockState final : BlockLocal {
  BlockState();
  ~BlockState() override;
  // A thread exits with cp.async copies or tensor-core products that no wait of its own completed.
  void thread_exited(unsigned thread) override;
  unsigned threads = 0;
  unsigned read_set_entries = 0;    // entries of a read set (the threads, or a cluster's clock entries)
  unsigned entry_base = 0;          // the clock entry of thread 0 (in a cluster, its rank * 2 * threads)
  unsigned char* window = nullptr;  // shared address 0
  Shadow* shadow = nullptr;
  PackedEpoch* last_write = nullptr;
  uint32_t* write_fences = nullptr;
  PackedEpoch* reads = nullptr;
  ChunkState* chunk = nullptr;  // indexed by address / 16
  WordState* words = nullptr;
  std::unordered_map<uint32_t, std::vector<uint32_t>> read_sets;  // keyed as Shadow says

  std::vector<ThreadState> thread;
  std::vector<WarpgroupState> warpgroup;

  void touch(uint32_t lo, uint32_t hi) {
    if (lo < shadow->dirty_lo) shadow->dirty_lo = lo;
    if (hi > shadow->dirty_hi) shadow->dirty_hi = hi;
  }
};

// The block that the calling host thread runs (nullptr outside a block).
BlockState* block();
BlockState& running_block(const char* what);
}  // namespace tarn::sim::check
namespace tarn::sim::detail {
#pragma GCC visibility push(hidden)
class Block;  // the emulator's block executor (sim/src/block.h)
#pragma GCC visibility pop
}  // namespace tarn::sim::detail
namespace tarn::sim::check {
// The checker state of a block of the running cluster (cluster_cta in sim/src/internal.h): its
// window's shadow, for accesses to a peer's shared memory.
BlockState& cta_state(detail::Block* cta);

// Shared address of p, or fails the launch naming `what` when [p, p + bytes) is outside the block's
// allocation.
uint32_t checked_address(const void* p, std::size_t bytes, const char* what);
uint32_t checked_range(uint32_t address, std::size_t bytes, const char* what);

// Generic-proxy accesses with the calling thread's epoch (already range-checked). `what` names the
// instruction in reports.
void read_bytes(BlockState& b, uint32_t address, std::size_t bytes, const char* what);
void write_bytes(BlockState& b, uint32_t address, std::size_t bytes, const char* what);
// A write of [address, +bytes) in b's window at epoch `at` (the calling thread's, a copy unit's, or
// that of another asynchronous unit of the cluster), checked against the calling thread's point;
// `fences` is the writer's fence.proxy.async count at the write, or kNoFenceYet (shadow_access.h)
// when no fence of a writer in b covers it (a write from a peer block). b may be a peer's state
// (cta_state): the epochs of a cluster's threads are the cluster's clock entries.
void write_at_epoch(BlockState& b, uint32_t address, std::size_t bytes, PackedEpoch at, uint32_t fences,
                    const char* what);
// A write landing for `writer` (cp.async completing at the issuer's wait is the issuer's own write).
// A tensor-core product reading [address, +bytes): in flight from its first issuer to the wait
// (generic writes then conflict); read when its last issuer has issued it, which checks the proxy
// fence and pending copies at that thread's point.
// Operands are lists of 16-byte chunk addresses.
void tensor_in_flight(BlockState& b, const std::vector<uint32_t>& chunks);
void tensor_read_issue(BlockState& b, const std::vector<uint32_t>& chunks, std::size_t first, std::size_t count);
// The product completed at the calling thread's point (the warpgroup's wait).
void tensor_read_complete(BlockState& b, const std::vector<uint32_t>& chunks, PackedEpoch at);
void copy_issue(BlockState& b, uint32_t address);
void copy_land(BlockState& b, uint32_t address);
// A copy an mbarrier's arrive-on tracks: its write is recorded at the arrive, at the issuer's copy
// unit's epoch `at` (which the arrive releases), checked against the issuer's point (the copy follows
// the issuer's earlier accesses), and no fence of the issuer covers it until the issuer has waited
// for it.
void copy_track(BlockState& b, uint32_t address, PackedEpoch at);
// The tracked copy completed: its bytes are no longer pending.
void copy_complete(BlockState& b, uint32_t address);
// The issuer's wait covered the tracked copy written at `written`: the issuer's fences from here on
// cover its write, if the bytes still hold that write.
void copy_waited(BlockState& b, uint32_t address, PackedEpoch written);
// A tensor copy's destination chunk at `address`, issued by the calling thread: a write checked at
// the issuer's point (ordered after every access before the issue), then pending until it lands.
void tensor_copy_issue(BlockState& b, uint32_t address, const char* what);
// The chunk landed, an async-proxy write at the issuer's copy unit's epoch `at` (which the barrier
// phase completing with it releases): no longer pending, readable by products without a fence.
void tensor_copy_landed(BlockState& b, uint32_t address, PackedEpoch at);
// The mbarrier at `address` (8 bytes) is initialised, or invalidated, by the calling thread: a write
// of its bytes, which between the two only mbarrier instructions may access.
void barrier_live(BlockState& b, uint32_t address);
void barrier_dead(BlockState& b, uint32_t address);

}  // namespace tarn::sim::check

// The checks of tensor-core products' shared-memory operands. The proxy check keeps, per byte, the
// writer's fence count at the write: the first fence.proxy.async of that writer after the write must
// happen before the product's issue. While a product is in flight (issued, not yet waited for) its
// operand chunks may not be written; its completion records the product's reads for the race check.
#include <algorithm>
#include <vector>

#include "shadow_access.h"

namespace tarn::sim::check {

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
      // In a cluster the writer's entry is the cluster's; a peer's write (distributed shared memory)
      // has no fence of a thread of this block.
      if (writer_of(b, w) - b.entry_base >= b.threads)
        report_entry("missing async-proxy fence", x,
                     "written by %s of a peer CTA through distributed shared memory: no fence.proxy.async of this "
                     "block's threads covers a peer's write (write operands in the block that reads them)",
                     writer_of(b, w), what);
      const unsigned writer = writer_of(b, w) - b.entry_base;
      FencedWrite& known = fenced[writer];
      if (known.call == call && known.w == w && known.wf == wf) continue;
      const auto& fences = b.thread[writer].fences;
      const uint32_t first_fence = wf;
      if (first_fence == kAsyncProxyWrite) continue;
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

}  // namespace tarn::sim::check

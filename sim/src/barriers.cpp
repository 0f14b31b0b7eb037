// Barrier 0 (sync_threads) and the named barriers (bar.sync, bar.arrive): each warp arrives as one
// once all its non-exited lanes have executed the instruction; the barrier completes when its count
// of threads arrived, releasing the arrivals into the waiters. A misuse is judged by happens-before
// (an operation that another schedule would let meet the wrong phase), not only by the order the
// emulator happened to run.
#include <algorithm>

#include "block.h"

namespace tarn::sim {
namespace detail {

// ---- barriers ---------------------------------------------------------------------------------
void Block::barrier(unsigned id, unsigned count, bool sync, bool all) {
  check_abort();
  const char* form = sync ? "sync" : "arrive";
  if (id >= kBarrierCount) misuse(format("barrier %s on id %u: ids are 0-15", form, id));
  if (!all) {
    if (count == 0 || count % kWarpSize)
      misuse(format("named barrier %u (%s) with count %u: the count must be a non-zero multiple of 32", id, form, count));
    if (count > nwarps * kWarpSize)
      misuse(format("named barrier %u (%s) with count %u: the block has only %u warps", id, form, count, nwarps));
  } else {
    count = nwarps * kWarpSize;
  }
  const unsigned w = cur / kWarpSize;
  threads[cur].state = State::Blocked;
  threads[cur].wait = sync ? Op::BarSync : Op::BarArrive;
  Gather* g = arrive_warp(Gather{sync ? Op::BarSync : Op::BarArrive, id, count, all, warps[w].live, 0});
  if (g->arrived == g->mask) warp_arrives(w, take_gather(w, g));
  yield();
  threads[cur].wait = Op::None;
}

// First thread of `lanes` (of warp w) whose clock does not cover `join` (outside the warp, whose
// own arrival precedes in program order), and the thread it misses.
bool Block::first_unordered(unsigned w, uint32_t lanes, const uint32_t* join, unsigned* lane_out, unsigned* missing) {
  const unsigned lo = w * kWarpSize, hi = std::min(T, lo + kWarpSize);
  for (unsigned lane : set_bits(lanes)) {
    // The block's own threads' entries (in a cluster, from the block's clock_base on).
    const uint32_t* c = clock(lo + lane) + clock_base;
    const uint32_t* j = join + clock_base;
    uint32_t behind = 0;
    for (unsigned u = 0; u < lo; ++u) behind |= uint32_t(j[u] > c[u]);
    for (unsigned u = hi; u < T; ++u) behind |= uint32_t(j[u] > c[u]);
    if (!behind) continue;
    unsigned u = 0;
    while ((u >= lo && u < hi) || j[u] <= c[u]) ++u;
    *lane_out = lane;
    *missing = u;
    return true;
  }
  return false;
}

std::string Block::form_name(unsigned id, unsigned count, bool all) const {
  return all ? std::string("sync_threads (barrier 0, all threads)") : format("barrier %u with count %u", id, count);
}

// All non-exited lanes of warp w have executed the barrier instruction `g`.
void Block::warp_arrives(unsigned w, const Gather& g) {
  Barrier& b = bars[g.id];
  const unsigned base = w * kWarpSize;
  unsigned lane = 0, missing = 0;
  if (b.must_know >> w & 1u) {
    // The warp's last operation here was an arrive that did not wait: in a schedule where this
    // operation comes first, it would land in that same phase.
    if (first_unordered(w, g.arrived, b.arrived_in[w].data(), &lane, &missing)) {
      cur = base + lane;
      misuse(format("warp %u issues a second operation on barrier %u after arriving there, and nothing orders that "
                    "phase's completion before it (thread %u's arrival is not ordered before): in another schedule "
                    "the operation reaches the barrier before it completes",
                    w, g.id, missing));
    }
    b.must_know &= ~(1u << w);
  }
  if (b.count == 0 && b.last_count != 0 && b.last_count != g.count &&
      first_unordered(w, g.arrived, b.last_join.data(), &lane, &missing)) {
    cur = base + lane;
    misuse(format("warp %u arrives at %s, and nothing orders the completion of the barrier's last use as %s before "
                  "it (thread %u's arrival is not ordered before): in another schedule the two meet on one barrier "
                  "with different thread counts",
                  w, form_name(g.id, g.count, g.all).c_str(), form_name(g.id, b.last_count, b.last_all).c_str(), missing));
  }
  if (b.count == 0) {
    b.count = g.count;
    b.all = g.all;
  } else if (b.count != g.count) {
    cur = base + (31 - unsigned(__builtin_clz(g.arrived)));
    misuse(format("warp %u arrives at barrier %u with %u threads while the barrier is in use with %u threads", w, g.id,
                  g.count, b.count));
  }
  if (b.arrived_warps >> w & 1u) {
    cur = base + unsigned(__builtin_ctz(g.arrived));
    misuse(format("warp %u issues a second operation on barrier %u before the barrier completed", w, g.id));
  }
  b.all = b.all || g.all;
  b.arrived_warps |= 1u << w;
  if (g.op == Op::BarArrive) b.arrive_only_warps |= 1u << w;
  b.arrived_threads += kWarpSize;
  for (unsigned lane : set_bits(g.arrived)) {
    release_into(base + lane, b.join.data());
    if (g.op == Op::BarSync) b.waiters.push_back(uint16_t(base + lane));
    else make_ready(base + lane);
  }
  maybe_complete(g.id);
}

void Block::maybe_complete(unsigned id) {
  Barrier& b = bars[id];
  const bool done = b.all ? ((b.arrived_warps | exited_warps) & all_warps) == all_warps : b.arrived_threads >= b.count;
  if (!done) return;
  for (uint16_t t : b.waiters) {
    acquire_from(t, b.join.data());
    make_ready(t);
  }
  b.waiters.clear();
  if (checks) {
    for (unsigned w : set_bits(b.arrive_only_warps)) b.arrived_in[w] = b.join;
    b.must_know |= b.arrive_only_warps;
  }
  b.last_count = b.count;
  b.last_all = b.all;
  std::swap(b.last_join, b.join);
  b.count = 0;
  b.all = false;
  b.arrived_threads = 0;
  b.arrived_warps = 0;
  b.arrive_only_warps = 0;
  if (checks) std::fill(b.join.begin(), b.join.begin() + clock_live, 0u);
}

}  // namespace detail

using detail::running;

void sync_threads() { running("sync_threads").barrier(0, 0, true, true); }
void barrier_sync(unsigned id, unsigned count) { running("barrier_sync").barrier(id, count, true, false); }
void barrier_arrive(unsigned id, unsigned count) { running("barrier_arrive").barrier(id, count, false, false); }

}  // namespace tarn::sim

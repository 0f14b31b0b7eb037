// Warp-synchronous operations (shuffles, vote.all, sync_warp) and collectives (warp and warpgroup
// instructions that a group of threads executes together): the participants meet, the last to arrive
// completes the operation for all of them, and misuse (masks naming absent lanes, lanes of one warp at
// different operations) fails the block. Only sync_warp orders memory between its lanes.
#include <algorithm>
#include <cstring>

#include "block.h"

namespace tarn::sim {
namespace detail {

const char* op_name(Op op) {
  switch (op) {
    case Op::BarSync: return "barrier sync";
    case Op::BarArrive: return "barrier arrive";
    case Op::Shfl: return "shfl_sync";
    case Op::ShflXor: return "shfl_xor_sync";
    case Op::VoteAll: return "all_sync";
    case Op::SyncWarp: return "sync_warp";
    case Op::Collective: return "collective";
    case Op::Parked: return "wait";
    default: return "nothing";
  }
}

// ---- warp-synchronous operations -------------------------------------------------------------
// The running lane arrives at a warp operation waiting for `mask`. Lanes of one warp may be at
// several operations at once (disjoint masks); an arrival that would have to wait for lanes
// blocked at another operation which in turn waits for this lane can never complete.
Gather* Block::arrive_warp(Gather op) {
  const unsigned w = cur / kWarpSize, lane = cur % kWarpSize;
  Warp& warp = warps[w];
  for (auto& g : warp.gathers) {
    if (!(g.mask >> lane & 1u)) continue;
    const bool same = g.op == op.op && g.mask == op.mask && g.id == op.id && g.count == op.count && g.all == op.all;
    if (same && !(g.arrived >> lane & 1u)) {
      g.arrived |= 1u << lane;
      return &g;
    }
    if (g.arrived & op.mask)
      misuse(format("arrives at %s while lanes %s of warp %u wait for it at %s: lanes of a warp meet different operations",
                    describe(op).c_str(), ranges(bits(g.arrived)).c_str(), w, describe(g).c_str()));
  }
  op.arrived = 1u << lane;
  warp.gathers.push_back(op);
  return &warp.gathers.back();
}

std::string Block::describe(const Gather& g) const {
  switch (g.op) {
    case Op::BarSync:
    case Op::BarArrive:
      if (g.all) return "sync_threads (barrier 0)";
      return format("named barrier %u (%s, count %u)", g.id, g.op == Op::BarSync ? "sync" : "arrive", g.count);
    default: return format("%s (mask 0x%08x)", op_name(g.op), g.mask);
  }
}

Gather Block::take_gather(unsigned w, Gather* g) {
  Gather done = *g;
  warps[w].gathers.erase(warps[w].gathers.begin() + (g - warps[w].gathers.data()));
  return done;
}

void Block::check_mask_lanes(unsigned mask, const char* what) {
  const unsigned w = cur / kWarpSize;
  if (mask == 0) misuse(format("%s with an empty mask", what));
  if (!(mask >> (cur % kWarpSize) & 1u)) misuse(format("%s with mask 0x%08x, which does not name the calling lane", what, mask));
  if (uint32_t gone = mask & ~warps[w].live)
    misuse(format("%s with mask 0x%08x names lanes %s, which have exited or do not exist", what, mask, ranges(bits(gone)).c_str()));
}

uint32_t Block::shuffle(Op op, unsigned mask, uint32_t value, int param) {
  check_abort();
  const char* what = op_name(op);
  check_mask_lanes(mask, what);
  const unsigned w = cur / kWarpSize;
  Thread& me = threads[cur];
  me.value = value;
  me.param = param;
  me.state = State::Blocked;
  me.wait = op;
  Gather* g = arrive_warp(Gather{op, 0, 0, false, mask, 0});
  if (g->arrived == g->mask) {
    Gather done = take_gather(w, g);
    const unsigned base = w * kWarpSize;
    for (unsigned lane : set_bits(done.mask)) {
      Thread& th = threads[base + lane];
      unsigned src = op == Op::Shfl ? unsigned(th.param) & 31u : lane ^ unsigned(th.param);
      if (src > 31) {
        th.result = th.value;  // out of the warp: the lane keeps its own value
        continue;
      }
      if (!(done.mask >> src & 1u)) {
        cur = base + lane;
        misuse(format("%s reads lane %u, which is not in mask 0x%08x", what, src, done.mask));
      }
      th.result = threads[base + src].value;
    }
    // A shuffle exchanges registers only: it orders no memory access between the lanes (unlike
    // sync_warp), so it leaves their clocks alone and a race it does not order stays visible.
    for (unsigned lane : set_bits(done.mask)) make_ready(base + lane);
  }
  yield();
  me.wait = Op::None;
  return me.result;
}

// vote.sync.all: the lanes of mask meet as at a shuffle, and each gets whether every lane's
// predicate holds. Like a shuffle it orders no memory access.
bool Block::vote_all(unsigned mask, bool pred) {
  check_abort();
  check_mask_lanes(mask, op_name(Op::VoteAll));
  const unsigned w = cur / kWarpSize;
  Thread& me = threads[cur];
  me.value = pred;
  me.state = State::Blocked;
  me.wait = Op::VoteAll;
  Gather* g = arrive_warp(Gather{Op::VoteAll, 0, 0, false, mask, 0});
  if (g->arrived == g->mask) {
    Gather done = take_gather(w, g);
    const unsigned base = w * kWarpSize;
    bool all = true;
    for (unsigned lane : set_bits(done.mask)) all = all && threads[base + lane].value;
    for (unsigned lane : set_bits(done.mask)) {
      threads[base + lane].result = all;
      make_ready(base + lane);
    }
  }
  yield();
  me.wait = Op::None;
  return me.result != 0;
}

void Block::sync_warp(unsigned mask) {
  check_abort();
  check_mask_lanes(mask, "sync_warp");
  const unsigned w = cur / kWarpSize;
  threads[cur].state = State::Blocked;
  threads[cur].wait = Op::SyncWarp;
  Gather* g = arrive_warp(Gather{Op::SyncWarp, 0, 0, false, mask, 0});
  if (g->arrived == g->mask) {
    Gather done = take_gather(w, g);
    const unsigned base = w * kWarpSize;
    meet([&](auto&& f) {
      for (unsigned lane : set_bits(done.mask)) f(base + lane);
    });
    for (unsigned lane : set_bits(done.mask)) make_ready(base + lane);
  }
  yield();
  threads[cur].wait = Op::None;
}

// ---- collectives ------------------------------------------------------------------------------
void Block::collective(const char* what, unsigned first, unsigned count, void* record, CollectiveOp op, void* op_ctx) {
  check_abort();
  const unsigned t = cur;
  if (count == 0 || first >= T || count > T - first)
    misuse(format("collective %s over threads %u..%u+%u: outside the block's %u threads", what, first, first, count, T));
  if (t < first || t >= first + count)
    misuse(format("collective %s over threads %u-%u called by a thread outside the group", what, first, first + count - 1));
  Collective* c = nullptr;
  for (auto& p : collectives) {
    if (t < p.first || t >= p.first + p.count) continue;
    if (p.first == first && p.count == count && std::strcmp(p.what, what) == 0 && !p.present[t - first]) {
      c = &p;
      break;
    }
    // Is someone of our group already waiting at p, which waits for us?
    for (unsigned u = std::max(first, p.first); u < std::min(first + count, p.first + p.count); ++u)
      if (p.present[u - p.first])
        misuse(format("arrives at collective %s (threads %u-%u) while thread %u waits for it at collective %s (threads %u-%u)",
                      what, first, first + count - 1, u, p.what, p.first, p.first + p.count - 1));
  }
  if (!c) {
    for (unsigned u = first; u < first + count; ++u)
      if (threads[u].state == State::Finished)
        misuse(format("collective %s over threads %u-%u: thread %u has exited", what, first, first + count - 1, u));
    collectives.push_back(Collective{what, first, count, 0, std::vector<void*>(count, nullptr), std::vector<bool>(count, false)});
    c = &collectives.back();
  }
  c->records[t - first] = record;
  c->present[t - first] = true;
  ++c->arrived;
  threads[t].state = State::Blocked;
  threads[t].wait = Op::Collective;
  if (c->arrived == c->count) {
    Collective done = std::move(*c);
    collectives.erase(collectives.begin() + (c - collectives.data()));
    // Warp and warpgroup instructions (tensor-core products, matrix stores) execute together but
    // are no memory barrier between their threads: the clocks are left as they are.
    // The operation runs once, on the last participant, with every participant's record.
    op(op_ctx, done.records.data());
    for (unsigned u = done.first; u < done.first + done.count; ++u) make_ready(u);
  }
  yield();
  threads[t].wait = Op::None;
}

}  // namespace detail

using detail::running;

void sync_warp(unsigned mask) { running("sync_warp").sync_warp(mask); }

uint32_t shfl_sync_u32(unsigned mask, uint32_t value, int src_lane) {
  return running("shfl_sync").shuffle(detail::Op::Shfl, mask, value, src_lane);
}
uint32_t shfl_xor_sync_u32(unsigned mask, uint32_t value, int lane_mask) {
  return running("shfl_xor_sync").shuffle(detail::Op::ShflXor, mask, value, lane_mask);
}

bool all_sync(unsigned mask, bool pred) { return running("all_sync").vote_all(mask, pred); }
void collective(const char* what, unsigned first_thread, unsigned count, void* record, CollectiveOp op, void* ctx) {
  running("collective").collective(what, first_thread, count, record, op, ctx);
}

}  // namespace tarn::sim

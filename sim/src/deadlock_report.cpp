// What a block that can make no progress reports: every thread waits (or polls) and none can wake
// another, or every thread has exited while warps are left arrived at a named barrier. The report
// names each wait and who took part in it, so that the failing launch says where each thread is
// stuck; kept apart from the operations whose state it reads.
#include <algorithm>

#include "block.h"

namespace tarn::sim::detail {

// ---- deadlock ---------------------------------------------------------------------------------
std::vector<std::string> Block::wait_report() const {
  std::vector<std::string> parts;
  // Threads waiting at (or polling) one feature object, grouped by it.
  std::vector<std::pair<const void*, std::vector<unsigned>>> feature_waits;
  for (unsigned t = 0; t < T; ++t) {
    const Thread& th = threads[t];
    if (!th.wait_ctx || th.state == State::Finished) continue;
    auto it = std::find_if(feature_waits.begin(), feature_waits.end(), [&](const auto& g) { return g.first == th.wait_ctx; });
    if (it == feature_waits.end()) feature_waits.push_back({th.wait_ctx, {t}});
    else it->second.push_back(t);
  }
  for (const auto& [ctx, ts] : feature_waits) {
    const Thread& th = threads[ts.front()];
    parts.push_back(format("threads %s %s %s", ranges(ts).c_str(), th.wait == Op::Parked ? "wait at" : "poll",
                           th.wait_describe(ctx).c_str()));
  }
  for (unsigned id = 0; id < kBarrierCount; ++id) {
    const Barrier& b = bars[id];
    if (!b.count) continue;
    const std::string warps_in = ranges(bits(b.arrived_warps));
    if (b.all) {
      unsigned expected = unsigned(__builtin_popcount(all_warps & ~(exited_warps & ~b.arrived_warps))) * kWarpSize;
      parts.push_back(format("sync_threads (barrier 0) expects %u threads, %u arrived (warps %s)", expected,
                             b.arrived_threads, warps_in.c_str()));
    } else {
      parts.push_back(format("named barrier %u expects %u threads, %u arrived (warps %s)", id, b.count, b.arrived_threads,
                             warps_in.c_str()));
    }
  }
  for (unsigned w = 0; w < nwarps; ++w)
    for (const Gather& g : warps[w].gathers)
      parts.push_back(format("warp %u at %s: lanes %s arrived, lanes %s did not", w, describe(g).c_str(),
                             ranges(bits(g.arrived)).c_str(), ranges(bits(g.mask & ~g.arrived)).c_str()));
  for (const Collective& c : collectives) {
    std::vector<unsigned> in;
    for (unsigned u = 0; u < c.count; ++u)
      if (c.present[u]) in.push_back(c.first + u);
    parts.push_back(format("collective %s (threads %u-%u) expects %u threads, %u arrived (threads %s)", c.what, c.first,
                           c.first + c.count - 1, c.count, c.arrived, ranges(in).c_str()));
  }
  std::vector<unsigned> done;
  for (unsigned t = 0; t < T; ++t)
    if (threads[t].state == State::Finished) done.push_back(t);
  if (!done.empty()) parts.push_back(format("threads %s finished", ranges(done).c_str()));
  return parts;
}

void Block::report_deadlock() {
  const std::vector<std::string> parts = wait_report();
  std::string msg = "deadlock in " + block_name() + ": ";
  for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? "; " : "") + parts[i];
  L->record_failure(unit, cudaErrorLaunchFailure, true, true, std::move(msg));
  stopped = true;
}

// Every thread has exited, but warps arrived at a named barrier that nobody completes: their
// arrival was meant for a consumer that never came (a lost hand-over on hardware).
std::vector<std::string> Block::left_behind() const {
  std::vector<std::string> parts;
  for (unsigned id = 0; id < kBarrierCount; ++id) {
    const Barrier& b = bars[id];
    if (b.count)
      parts.push_back(format("named barrier %u half-arrived: %u of %u threads arrived (warps %s)", id, b.arrived_threads,
                             b.count, ranges(bits(b.arrived_warps)).c_str()));
  }
  return parts;
}

void Block::report_left_behind() {
  const std::vector<std::string> parts = left_behind();
  if (parts.empty()) return;
  std::string msg = block_name() + " ends with ";
  for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? "; " : "") + parts[i];
  L->record_failure(unit, cudaErrorLaunchFailure, true, true, std::move(msg));
  stopped = true;
}

}  // namespace tarn::sim::detail

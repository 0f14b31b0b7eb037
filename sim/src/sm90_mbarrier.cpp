// mbarriers of the emulated GPU: phases, arrival and transaction counts, parity waits, and the
// arrive-on of cp.async.mbarrier.arrive, with the misuse the hardware leaves undefined reported.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "tensor_copy_completion.h"
#include "tarn_sim/check_state.h"
#include "tarn_sim/sm90_cluster.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sm90.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim {

namespace {

using check::BlockState;
using check::PackedEpoch;

constexpr int64_t kMaxCount = (int64_t(1) << 20) - 1;  // of every count of the object

// An arrive-on that cp.async.mbarrier.arrive left to the copy unit: it happens once the issuer's
// copies numbered below `copies_end` have completed.
struct AsyncArrive {
  unsigned thread;
  uint64_t copies_end;
};

struct MBarrier {
  uint32_t address = 0;
  bool live = false;
  uint32_t expected = 0;
  int64_t pending = 0;      // arrivals still owed to the current phase, the async ones included
  int64_t tx = 0;           // tx-count
  uint64_t phase = 0;       // the current phase; phases before it are complete
  uint64_t waited = 0;      // phases up to this one (exclusive) were seen complete by a wait
  PackedEpoch init_at = 0;  // the initialisation, which every use must be ordered after
  PackedEpoch init_fenced_at = 0;  // the initialiser's fence.mbarrier_init after it (0: none yet)
  detail::Block* owner = nullptr;  // the block whose window holds it
  std::vector<AsyncArrive> async;
  // Tensor copies whose complete_tx is owed to the current phase, and the bytes they owe: they land
  // with the phase, which completes once the tx-count less these bytes is zero.
  std::vector<uint64_t> transfers;
  int64_t owed_tx = 0;
  std::vector<unsigned> waiters;  // parked in try_wait for the current phase
  std::vector<uint32_t> join;       // releases of the current phase
  std::vector<uint32_t> last_join;  // releases of the phase completed last
};

struct Retry {
  uint32_t address = 0;  // + 1; 0: none
  uint32_t parity = 0;
};

struct MBarriers;
// The running block's barriers on this host thread, while they exist (every operation looks them up).
__attribute__((tls_model("initial-exec"))) thread_local MBarriers* t_barriers = nullptr;

struct MBarriers final : BlockLocal {
  ~MBarriers() override {
    if (t_barriers == this) t_barriers = nullptr;
  }
  std::unordered_map<uint32_t, std::unique_ptr<MBarrier>> at;  // entries live as long as the block
  std::vector<Retry> retry;  // per thread: the try_wait that just returned false
  // Barriers found in `at` lately, by their address's position in 32 bytes (a kernel's few
  // barriers usually sit side by side).
  struct Found {
    uint32_t address = 0;  // + 1; 0: none
    MBarrier* barrier = nullptr;
  } found[4];
};

MBarriers* find_barriers(detail::Block* cta) {
  return static_cast<MBarriers*>(detail::find_block_local(cta, block_local_key<MBarriers>()));
}

MBarriers& barriers() {
  if (MBarriers* m = t_barriers) return *m;
  MBarriers& m = block_local<MBarriers>();
  if (m.retry.empty()) m.retry.resize(detail::block_threads());
  t_barriers = &m;
  return m;
}

[[noreturn]] void misuse(const MBarrier* bar, const char* what, const std::string& msg) {
  if (bar)
    fail_launch(cudaErrorLaunchFailure, "%s: %s on the mbarrier at shared address 0x%05x: %s", current_location().c_str(),
                what, bar->address, msg.c_str());
  fail_launch(cudaErrorLaunchFailure, "%s: %s: %s", current_location().c_str(), what, msg.c_str());
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string describe(const void* ctx) {
  const auto* b = static_cast<const MBarrier*>(ctx);
  std::string s = format("the mbarrier at shared address 0x%05x for phase %" PRIu64 " (parity %u) to complete: %" PRId64
                         " of %u arrivals pending (%zu of them by cp.async), tx-count %" PRId64,
                         b->address, b->phase, unsigned(b->phase & 1), b->pending, b->expected, b->async.size(), b->tx);
  if (b->owed_tx != 0)
    s += format(", of which %zu tensor copies in flight complete %" PRId64 " bytes", b->transfers.size(), b->owed_tx);
  if (b->tx - b->owed_tx > 0)
    s += format("; %" PRId64 " expected transaction bytes are missing: no copy in flight delivers them",
                b->tx - b->owed_tx);
  return s;
}

uint32_t address_of(void* bar, const char* what) {
  // Inside the allocation needs no more than this; anything else goes through the full check.
  const void* window = check::t_window ? check::t_window : smem_pointer(0);
  const uintptr_t offset = reinterpret_cast<uintptr_t>(bar) - reinterpret_cast<uintptr_t>(window);
  const uint32_t a = offset >= detail::kReservedSmem && offset + 8 <= detail::t_smem_end
                         ? uint32_t(offset)
                         : check::checked_address(bar, 8, what);
  if (a & 7)
    fail_launch(cudaErrorMisalignedAddress, "%s: %s at shared address 0x%05x: an mbarrier is 8-byte aligned",
                current_location().c_str(), what, a);
  return a;
}

// The live barrier at `bar`, which the calling thread may use.
MBarrier& use(void* bar, const char* what) {
  const uint32_t a = address_of(bar, what);
  MBarriers& m = barriers();
  MBarriers::Found& f = m.found[(a >> 3) & 3];
  if (f.address != a + 1) {
    auto it = m.at.find(a);
    f = it == m.at.end() ? MBarriers::Found{} : MBarriers::Found{a + 1, it->second.get()};
  }
  if (!f.barrier || !f.barrier->live)
    misuse(nullptr, what, format("shared address 0x%05x holds no initialised mbarrier", a));
  MBarrier& b = *f.barrier;
  if (check::t_checks && !check::ordered(b.init_at))
    misuse(&b, what,
           format("its initialisation by thread %u is not ordered before this use (a barrier between them orders it)",
                  check::epoch_thread(b.init_at)));
  return b;
}

void check_tx(MBarrier& b, const char* what) {
  if (b.tx > kMaxCount || b.tx < -kMaxCount)
    misuse(&b, what, format("the tx-count becomes %" PRId64 ", outside -(2^20-1)..2^20-1", b.tx));
}

// An arrive-on in the current phase: the previous phase must have been seen complete.
void check_phase_order(MBarrier& b, const char* what) {
  if (b.phase > 0 && b.waited < b.phase)
    misuse(&b, what,
           format("arrive-on in phase %" PRIu64 " before any test_wait/try_wait saw phase %" PRIu64 " complete", b.phase,
                  b.phase - 1));
}

// The issuer's copies numbered below `end` land now (the copy unit's arrive-on is due). They stay in
// the issuer's list until its own wait covers them (after which its fences cover them too); an
// issuer that never waits keeps at most kKeptLanded of them.
constexpr std::size_t kKeptLanded = 4096;
void land_tracked(BlockState& s, unsigned issuer, uint64_t end) {
  check::ThreadState& t = s.thread[issuer];
  if (t.copies.empty()) return;
  const uint64_t first = t.copies.front().seq;
  for (uint64_t q = std::max(t.copies_landed, first); q < end; ++q) {
    const check::PendingCopy& c = t.copies[std::size_t(q - first)];
    std::memcpy(s.window + c.dst, c.data, 16);
    if (check::t_checks) check::copy_complete(s, c.dst);
  }
  if (end > t.copies_landed) t.copies_landed = end;
  while (t.copies.size() > kKeptLanded && t.copies.front().seq < t.copies_landed) t.copies.pop_front();
}

// Completes the current phase when only the copy unit's arrivals are owed and no bytes are. Those
// arrivals are made as late as possible, so their copies land as late as the hardware may.
void maybe_complete(MBarrier& b, const char* what) {
  if (b.pending != int64_t(b.async.size())) return;
  if (b.tx - b.owed_tx < 0) {
    if (b.owed_tx != 0)
      misuse(&b, what,
             format("every arrival of phase %" PRIu64 " is in, the tx-count is %" PRId64 " and tensor copies in flight "
                    "complete %" PRId64 " bytes: more transaction bytes than were expected (which copy completes the "
                    "phase would depend on timing)",
                    b.phase, b.tx, b.owed_tx));
    misuse(&b, what,
           format("every arrival of phase %" PRIu64 " is in, and the tx-count is %" PRId64
                  ": more transaction bytes completed than were expected",
                  b.phase, b.tx));
  }
  if (b.tx - b.owed_tx > 0) return;
  if (!b.async.empty()) {
    BlockState& s = check::cta_state(b.owner);
    for (const AsyncArrive& a : b.async) land_tracked(s, a.thread, a.copies_end);
    b.async.clear();
  }
  if (!b.transfers.empty()) {
    for (uint64_t t : b.transfers) detail::tensor_copy_land(t, b.join.data());
    b.transfers.clear();
    b.owed_tx = 0;
  }
  ++b.phase;
  b.pending = b.expected;
  b.tx = 0;
  std::swap(b.join, b.last_join);
  std::fill(b.join.begin(), b.join.end(), 0u);
  // The parked waiters see the completion (and so has a wait of the phase been made).
  if (!b.waiters.empty()) b.waited = b.phase;
  for (unsigned t : b.waiters) {
    detail::acquire_into(b.owner, t, b.last_join.data());
    detail::unpark(b.owner, t);
  }
  b.waiters.clear();
  detail::note_progress(b.owner);
}

// An arrival has been counted: it may not take the pending count below the arrivals the copy unit
// still owes.
void check_counted(MBarrier& b, const char* what) {
  if (b.pending < int64_t(b.async.size()))
    misuse(&b, what,
           format("more arrivals than phase %" PRIu64 " expects (%u, of which %zu are owed by cp.async)", b.phase,
                  b.expected, b.async.size()));
}

// The calling thread's arrival has been counted: it releases, and may complete the phase.
void arrived(MBarrier& b, const char* what) {
  check_counted(b, what);
  detail::release_current(b.join.data());
  detail::note_progress(b.owner);
  maybe_complete(b, what);
}

void arrive_on(MBarrier& b, int64_t count, const char* what) {
  check_phase_order(b, what);
  b.pending -= count;
  arrived(b, what);
}

bool wait_parity(void* bar, uint32_t parity, bool may_block, const char* what) {
  MBarrier& b = use(bar, what);
  if (parity > 1) misuse(&b, what, format("phase parity %u: it is 0 or 1", parity));
  MBarriers& m = barriers();
  Retry& r = m.retry[detail::running_thread()];
  if ((b.phase & 1) != parity) {
    // The preceding phase (on a fresh barrier, parity 1 names the phase before the first).
    if (b.phase > 0) {
      detail::acquire_into(detail::running_thread(), b.last_join.data());
      if (b.waited < b.phase) b.waited = b.phase;
    }
    r.address = 0;
    return true;
  }
  if (may_block && r.address == b.address + 1 && r.parity == parity) {
    r.address = 0;
    b.waiters.push_back(detail::running_thread());
    detail::park(&b, describe);  // woken with the phase's releases acquired
    return true;
  }
  if (may_block) {
    r.address = b.address + 1;
    r.parity = parity;
  }
  detail::poll_yield(&b, describe);
  return false;
}

}  // namespace

void mbarrier_init(void* bar, uint32_t count) {
  const char* what = "mbarrier.init";
  const uint32_t a = address_of(bar, what);
  MBarriers& m = barriers();
  std::unique_ptr<MBarrier>& slot = m.at[a];
  if (!slot) slot = std::make_unique<MBarrier>();
  MBarrier& b = *slot;
  if (b.live) misuse(&b, what, "the barrier is live (initialised and not invalidated)");
  if (count < 1 || count > kMaxCount) misuse(nullptr, what, format("arrival count %u is outside 1..2^20-1", count));
  b = MBarrier{};
  b.address = a;
  b.live = true;
  b.expected = count;
  b.pending = count;
  b.init_at = check::now();
  b.owner = detail::running_cta();
  b.join.assign(detail::clock_entries(), 0u);
  b.last_join.assign(detail::clock_entries(), 0u);
  if (check::t_checks) check::barrier_live(check::running_block(what), a);
}

void mbarrier_inval(void* bar) {
  const char* what = "mbarrier.inval";
  MBarrier& b = use(bar, what);
  if (!b.waiters.empty()) misuse(&b, what, format("%zu thread(s) wait at it", b.waiters.size()));
  if (!b.async.empty()) misuse(&b, what, format("%zu cp.async arrive-on(s) are still owed to it", b.async.size()));
  if (!b.transfers.empty())
    misuse(&b, what, format("%zu tensor copies still owe it %" PRId64 " bytes", b.transfers.size(), b.owed_tx));
  b.live = false;
  if (check::t_checks) check::barrier_dead(check::running_block(what), b.address);
}

void mbarrier_arrive(void* bar, uint32_t count, uint32_t tx_bytes) {
  const char* what = tx_bytes ? "mbarrier.arrive.expect_tx" : "mbarrier.arrive";
  MBarrier& b = use(bar, what);
  if (count < 1 || count > kMaxCount) misuse(&b, what, format("arrival count %u is outside 1..2^20-1", count));
  if (tx_bytes) {
    b.tx += tx_bytes;
    check_tx(b, what);
  }
  arrive_on(b, count, what);
}

void mbarrier_expect_tx(void* bar, uint32_t tx_bytes) {
  const char* what = "mbarrier.expect_tx";
  MBarrier& b = use(bar, what);
  b.tx += tx_bytes;
  check_tx(b, what);
  detail::note_progress();
  maybe_complete(b, what);
}

void mbarrier_complete_tx(void* bar, uint32_t tx_bytes) {
  const char* what = "mbarrier.complete_tx";
  MBarrier& b = use(bar, what);
  b.tx -= tx_bytes;
  check_tx(b, what);
  detail::note_progress();
  maybe_complete(b, what);
}

// The live barrier at shared address `a` of block `cta` of the cluster.
MBarrier& peer_barrier(detail::Block* cta, uint32_t a, const char* what) {
  MBarriers* m = find_barriers(cta);
  auto it = m ? m->at.find(a) : decltype(m->at.end()){};
  if (!m || it == m->at.end() || !it->second->live)
    misuse(nullptr, what,
           format("shared address 0x%05x of %s holds no initialised mbarrier", a, detail::cta_name(cta).c_str()));
  return *it->second;
}

void enter_cta_mbarriers() { t_barriers = find_barriers(detail::running_cta()); }

// mbarrier.arrive.release.cluster.shared::cluster.b64 on a barrier of a peer (a mapa'd address):
// the arrival counts in the peer's barrier and releases the arriving thread's accesses to its
// waiters. The peer's initialisation must be visible: ordered before the arrival, and made visible
// to the cluster by the initialiser's fence.mbarrier_init (or a release at cluster scope after it).
void mbarrier_arrive_cluster(uint32_t cluster_address, uint32_t count, uint32_t tx_bytes) {
  const char* what = tx_bytes ? "mbarrier.arrive.expect_tx.release.cluster.shared::cluster"
                              : "mbarrier.arrive.release.cluster.shared::cluster";
  const uint32_t rank = cluster_address_rank(cluster_address), a = cluster_address_offset(cluster_address);
  detail::Block* cta = detail::cluster_cta(rank, what);
  if (cta == detail::running_cta()) return mbarrier_arrive(smem_pointer(a), count, tx_bytes);
  if (a & 7)
    fail_launch(cudaErrorMisalignedAddress, "%s: %s at shared address 0x%05x of %s: an mbarrier is 8-byte aligned",
                current_location().c_str(), what, a, detail::cta_name(cta).c_str());
  if (a < detail::kReservedSmem || a + 8 > detail::cta_window_end(cta))
    fail_launch(cudaErrorLaunchFailure,
                "%s: shared memory out of range: %s of 8 bytes at shared address 0x%05x of %s lies outside that "
                "block's shared allocation",
                current_location().c_str(), what, a, detail::cta_name(cta).c_str());
  detail::note_remote_access(cta, a, what);
  MBarrier& b = peer_barrier(cta, a, what);
  if (check::t_checks && (!check::ordered(b.init_at) || !b.init_fenced_at || !check::ordered(b.init_fenced_at)))
    misuse(&b, what,
           format("the initialisation by %s in %s is not visible to the cluster: a fence.mbarrier_init.release.cluster "
                  "of the initialiser after it, and a cluster barrier between that and this arrival, make it so",
                  detail::entry_name(check::epoch_thread(b.init_at)).c_str(), detail::cta_name(cta).c_str()));
  if (count < 1 || count > kMaxCount) misuse(&b, what, format("arrival count %u is outside 1..2^20-1", count));
  if (tx_bytes) {
    b.tx += tx_bytes;
    check_tx(b, what);
  }
  arrive_on(b, count, what);
}

void mbarrier_complete_tx_in(detail::Block* cta, uint32_t address, uint32_t tx_bytes) {
  const char* what = "mbarrier.complete_tx (of a peer's barrier)";
  MBarrier& b = peer_barrier(cta, address, what);
  b.tx -= tx_bytes;
  check_tx(b, what);
  detail::note_progress(cta);
  maybe_complete(b, what);
}

// fence.mbarrier_init.release.cluster: the calling thread's initialisations so far become visible
// to the cluster's threads that a later release (the cluster barrier) orders after the fence.
void fence_mbarrier_init_cluster() {
  detail::Block* cta = detail::running_cta();
  if (MBarriers* m = find_barriers(cta)) {
    const PackedEpoch at = check::now();
    const unsigned me = check::epoch_thread(at);
    for (auto& [address, b] : m->at)
      if (b->live && !b->init_fenced_at && check::epoch_thread(b->init_at) == me) b->init_fenced_at = at;
  }
  fence_acq_rel_cluster();
}

bool mbarrier_try_wait_parity(void* bar, uint32_t parity) {
  return wait_parity(bar, parity, true, "mbarrier.try_wait.parity");
}

bool mbarrier_test_wait_parity(void* bar, uint32_t parity) {
  return wait_parity(bar, parity, false, "mbarrier.test_wait.parity");
}

void cp_async_mbarrier_arrive(void* bar, bool noinc) {
  const char* what = noinc ? "cp.async.mbarrier.arrive.noinc" : "cp.async.mbarrier.arrive";
  MBarrier& b = use(bar, what);
  check_phase_order(b, what);
  BlockState& s = check::running_block(what);
  const unsigned me = detail::running_thread();
  check::ThreadState& t = s.thread[me];
  // The arrive-on "makes the mbarrier object track all prior cp.async operations initiated by the
  // executing thread" (PTX ISA, cp.async.mbarrier.arrive), and that is all it orders: it has no
  // .release semantics, as mbarrier.arrive has (.release.cta by default), for the thread's own
  // accesses. The copies' writes are the copy unit's (sync_order.h), at one new epoch for those not
  // tracked yet (the newest), and the arrive-on releases the copy unit's clock alone, which covers
  // every earlier copy.
  if (check::t_checks && !t.copies.empty() && !t.copies.rbegin()->tracked) {
    const unsigned unit = detail::copy_unit(me);
    const check::PackedEpoch at = check::pack_epoch(unit, ++t.copy_unit_clock);
    for (auto it = t.copies.rbegin(); it != t.copies.rend() && !it->tracked; ++it) {
      check::copy_track(s, it->dst, at);
      it->written = at;
    }
  }
  for (auto it = t.copies.rbegin(); it != t.copies.rend() && !it->tracked; ++it) it->tracked = true;
  if (!noinc) {
    if (b.pending + 1 > kMaxCount)
      misuse(&b, what, format("the pending count would exceed 2^20-1 (it is %" PRId64 ")", b.pending));
    ++b.pending;
  }
  b.async.push_back(AsyncArrive{me, t.copies_issued});
  check_counted(b, what);
  if (check::t_checks && t.copy_unit_clock) {
    uint32_t& released = b.join[detail::copy_unit(me)];
    released = std::max(released, t.copy_unit_clock);
  }
  detail::note_progress();
  maybe_complete(b, what);
}

namespace detail {

void mbarrier_owe_tx(void* bar, uint32_t bytes, uint64_t transfer, const char* what) {
  MBarrier& b = use(bar, what);
  b.owed_tx += bytes;
  if (b.owed_tx > kMaxCount)
    misuse(&b, what,
           format("tensor copies in flight would complete %" PRId64 " bytes of one phase, above 2^20-1", b.owed_tx));
  b.transfers.push_back(transfer);
  detail::note_progress();
  maybe_complete(b, what);
}

// The peer's barrier of a multicast (or of a copy into a peer's window): checked as a remote
// arrival checks it, its initialisation visible to the cluster before the issue.
void mbarrier_owe_tx_in(Block* cta, uint32_t a, uint32_t bytes, uint64_t transfer, const char* what) {
  if (a & 7)
    fail_launch(cudaErrorMisalignedAddress, "%s: %s at shared address 0x%05x of %s: an mbarrier is 8-byte aligned",
                current_location().c_str(), what, a, cta_name(cta).c_str());
  if (a < kReservedSmem || a + 8 > cta_window_end(cta))
    fail_launch(cudaErrorLaunchFailure,
                "%s: shared memory out of range: the mbarrier of %s at shared address 0x%05x of %s lies outside that "
                "block's shared allocation",
                current_location().c_str(), what, a, cta_name(cta).c_str());
  MBarrier& b = peer_barrier(cta, a, what);
  if (check::t_checks && (!check::ordered(b.init_at) || !b.init_fenced_at || !check::ordered(b.init_fenced_at)))
    misuse(&b, what,
           format("the initialisation by %s in %s is not visible to the cluster: a fence.mbarrier_init.release.cluster "
                  "of the initialiser after it, and a cluster barrier between that and this copy, make it so",
                  entry_name(check::epoch_thread(b.init_at)).c_str(), cta_name(cta).c_str()));
  b.owed_tx += bytes;
  if (b.owed_tx > kMaxCount)
    misuse(&b, what,
           format("tensor copies in flight would complete %" PRId64 " bytes of one phase, above 2^20-1", b.owed_tx));
  b.transfers.push_back(transfer);
  note_progress(cta);
  maybe_complete(b, what);
}

}  // namespace detail

}  // namespace tarn::sim

// Thread-block clusters (cluster.h): their blocks set up and run together on one worker, the cluster
// barrier, the rule that a block may not exit while a peer may still access its shared memory, and
// what a cluster that can make no progress reports.
#include "cluster.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "tarn_sim/check.h"
#include "tensor_copy_completion.h"

namespace tarn::sim::detail {

namespace {
thread_local std::unique_ptr<Cluster> tl_worker_cluster;

inline uint64_t mix(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string describe_barrier(const void* ctx) {
  const auto* c = static_cast<const Cluster*>(ctx);
  return format("barrier.cluster.wait for phase %llu: %u of the cluster's %u non-exited threads arrived",
                (unsigned long long)c->barrier.phase, c->barrier.arrived, c->barrier.expected);
}
}  // namespace

Cluster& cluster_of(Block& b) {
  if (!b.cluster) {
    b.own_cluster = std::make_unique<Cluster>();
    b.own_cluster->setup_single(b);
    b.cluster = b.own_cluster.get();
  }
  return *b.cluster;
}

// ---- set-up ----------------------------------------------------------------------------------------
void Cluster::start_state(unsigned live_threads) {
  barrier = ClusterBarrier{};
  barrier.expected = live_threads;
  const unsigned width = size * 2 * threads_per_cta;
  if (L->checks) {
    barrier.join.assign(width, 0);
    barrier.last_join.assign(width, 0);
  }
  threads.assign(std::size_t(size) * threads_per_cta, ClusterThread{});
  exits.assign(size, CtaExit{});
  if (L->checks)
    for (CtaExit& e : exits) {
      e.known.assign(width, 0);
      e.remote.assign(width, RemoteAccess{});
    }
}

void Cluster::setup_single(Block& b) {
  L = b.L;
  index = b.unit;
  size = 1;
  threads_per_cta = b.T;
  const dim3 c = L->options.cluster;
  id = uint3{b.bidx.x / c.x, b.bidx.y / c.y, b.bidx.z / c.z};
  ctas.assign(1, &b);
  interleaved_ = false;
  start_state(b.T - b.finished);
}

void Cluster::setup(Launch& launch, unsigned long long cluster_index) {
  L = &launch;
  index = cluster_index;
  const dim3 c = launch.options.cluster;
  size = launch.cluster_size;
  threads_per_cta = launch.threads_per_block;
  const unsigned long long ncx = launch.grid.x / c.x, ncy = launch.grid.y / c.y;
  id = uint3{unsigned(cluster_index % ncx), unsigned(cluster_index / ncx % ncy), unsigned(cluster_index / (ncx * ncy))};
  while (owned_.size() < size) owned_.push_back(std::make_unique<Block>());
  ctas.resize(size);
  for (unsigned r = 0; r < size; ++r) {
    // %cluster_ctarank is the linear index of %cluster_ctaid, x fastest.
    const unsigned cx = r % c.x, cy = r / c.x % c.y, cz = r / (c.x * c.y);
    const unsigned long long bx = (unsigned long long)id.x * c.x + cx, by = (unsigned long long)id.y * c.y + cy,
                             bz = (unsigned long long)id.z * c.z + cz;
    Block& b = *owned_[r];
    b.cluster = this;
    b.setup(launch, bx + launch.grid.x * (by + (unsigned long long)launch.grid.y * bz), cluster_index, r);
    ctas[r] = &b;
  }
  interleaved_ = true;
  start_state(size * threads_per_cta);
}

// The thread-locals the emulator keeps for the block its host thread runs follow the block whose
// fiber is resumed next.
void Cluster::enter(Block& b) {
  tl_block = &b;
  t_smem_end = uint32_t(std::min(b.static_end, kSharedWindowBytes));
  check::t_window = b.smem;
  check::enter_cta(false);
  enter_cta_mbarriers();
  enter_cta_tensor_copies();
}

// ---- running -------------------------------------------------------------------------------------
// One fiber of each block with a ready thread in turn (in a seeded schedule the blocks' order is
// drawn too), until no block has one.
void Cluster::run() {
  for (Block* b : ctas) b->on_fiber = true;
  // Every block's checker state exists from the start: a peer may write its window first.
  if (L->checks)
    for (Block* b : ctas) {
      enter(*b);
      check::enter_cta(true);
    }
  for (Block* b : ctas) b->start_threads();
  uint64_t order = ctas[0]->schedule;
  bool stop = false;
  for (bool any = true; any && !stop;) {
    any = false;
    const unsigned first = order ? unsigned(mix(order) % size) : 0;
    for (unsigned k = 0; k < size && !stop; ++k) {
      Block& b = *ctas[(first + k) % size];
      if (!b.ready_size) continue;
      any = true;
      if (L->stopping(b.unit)) {
        stop = true;
        break;
      }
      enter(b);
      b.resume_next();
      stop = b.stopped;
    }
  }
  if (stop) {
    for (Block* b : ctas) b->stopped = true;
  } else {
    bool done = true;
    for (Block* b : ctas) done &= b->finished == b->T;
    if (!done) {
      report_deadlock();
    } else {
      std::vector<std::string> parts;
      for (Block* b : ctas)
        for (const std::string& p : b->left_behind()) parts.push_back(b->block_name() + ": " + p);
      if (!parts.empty()) {
        std::string msg = format("cluster (%u,%u,%u) ends with ", id.x, id.y, id.z);
        for (std::size_t i = 0; i < parts.size(); ++i) msg += (i ? "; " : "") + parts[i];
        L->record_failure(index, cudaErrorLaunchFailure, true, true, std::move(msg));
        for (Block* b : ctas) b->stopped = true;
      }
    }
  }
  for (Block* b : ctas) b->on_fiber = false;
}

bool Cluster::idle_except(const Block& b) const {
  for (const Block* o : ctas)
    if (o != &b && !o->idle_pollers()) return false;
  return true;
}

void Cluster::report_deadlock() {
  std::string msg = format("deadlock in cluster (%u,%u,%u): ", id.x, id.y, id.z);
  bool first = true;
  for (const Block* b : ctas) {
    if (b->finished == b->T) continue;
    std::string part = b->block_name() + ": ";
    const std::vector<std::string> waits = b->wait_report();
    for (std::size_t i = 0; i < waits.size(); ++i) part += (i ? "; " : "") + waits[i];
    msg += (first ? "" : " | ") + part;
    first = false;
  }
  L->record_failure(index, cudaErrorLaunchFailure, true, true, std::move(msg));
  for (Block* b : ctas) b->stopped = true;
}

void run_cluster(Launch& launch, unsigned long long cluster_index) {
  if (!tl_worker_cluster) tl_worker_cluster = std::make_unique<Cluster>();
  Cluster& c = *tl_worker_cluster;
  c.setup(launch, cluster_index);
  t_in_kernel = true;
  c.run();
  t_in_kernel = false;
  for (Block* b : c.ctas) {
    c.enter(*b);
    b->finish();
  }
  tl_block = nullptr;
  check::t_window = nullptr;
}

// ---- thread exits and the exit rule ------------------------------------------------------------------
void Cluster::thread_exiting(Block& b, unsigned t) {
  const ClusterThread& me = thread_of(b, t);
  if (me.arrived_in)
    b.misuse(format("exits after barrier.cluster.arrive (phase %llu) without its barrier.cluster.wait: every arrive "
                    "must be followed by the thread's wait",
                    (unsigned long long)(me.arrived_in - 1)));
}

void Cluster::thread_exited(Block& b, unsigned t) {
  if (barrier.expected) --barrier.expected;
  if (barrier.arrived && barrier.arrived == barrier.expected) complete_phase();
  if (L->checks) join_clock(exits[b.rank].known.data(), b.clock(t), b.clock_width);
  if (b.finished == b.T) {
    if (size > 1) tensor_copies_at_exit(&b);
    check_exit(b);
  }
}

// Every peer's access to b's window must happen before b's exit (the exits of all its threads):
// judged by happens-before, so every schedule reports the same access, whether the peer's access
// ran before the exit in this schedule (here) or after it (note_remote_access).
void Cluster::check_exit(Block& b) {
  if (!L->checks || size == 1) return;
  const CtaExit& e = exits[b.rank];
  for (unsigned u = 0; u < e.remote.size(); ++u) {
    const RemoteAccess& a = e.remote[u];
    if (a.clock && a.clock > e.known[u])
      fail_launch(cudaErrorLaunchFailure,
                  "%s: remote access to an exited CTA's shared memory: %s exits while %s at its shared address 0x%05x "
                  "by %s is not ordered before the exit (a CTA must not exit while a peer may still access its shared "
                  "memory; a cluster barrier before the exit orders the peers' accesses)",
                  current_location().c_str(), b.block_name().c_str(), a.what, a.address, entry_name(u).c_str());
  }
}

void note_remote_write_at(Block* cta, unsigned entry, uint32_t clock, uint32_t address, const char* what) {
  Cluster* c = cta->cluster;
  if (!c || !c->L->checks || c->size == 1) return;
  RemoteAccess& a = c->exits[cta->rank].remote[entry];
  if (clock <= a.clock) return;
  a.clock = clock;
  a.address = address;
  a.what = what;
}

void Cluster::note_remote_access(Block& b, Block& target, uint32_t address, const char* what) {
  if (target.finished == target.T)
    fail_launch(cudaErrorLaunchFailure,
                "%s: remote access to an exited CTA's shared memory: %s at shared address 0x%05x of %s, which has "
                "exited (a CTA must not exit while a peer may still access its shared memory; a cluster barrier "
                "before the exit orders the peers' accesses)",
                current_location().c_str(), what, address, target.block_name().c_str());
  if (!L->checks) return;
  const unsigned self = b.clock_base + b.cur;
  RemoteAccess& a = exits[target.rank].remote[self];
  a.clock = b.clock(b.cur)[self];
  a.address = address;
  a.what = what;
}

// ---- the cluster barrier -------------------------------------------------------------------------------
void Cluster::complete_phase() {
  ++barrier.phase;
  barrier.arrived = 0;
  if (L->checks) {
    std::swap(barrier.join, barrier.last_join);
    std::fill(barrier.join.begin(), barrier.join.end(), 0u);
  }
  for (auto [cta, t] : barrier.waiters) {
    cta->acquire_from(t, barrier.last_join.data());
    cta->unpark(t);
  }
  barrier.waiters.clear();
  for (Block* cta : ctas) ++cta->progress;
}

void Cluster::arrive(Block& b, bool relaxed, const char* what) {
  b.check_abort();
  ClusterThread& me = thread_of(b, b.cur);
  if (me.arrived_in)
    b.misuse(format("%s again before its barrier.cluster.wait for phase %llu: a thread's arrive must be followed by "
                    "its wait before it arrives again",
                    what, (unsigned long long)(me.arrived_in - 1)));
  me.arrived_in = barrier.phase + 1;
  if (L->checks) {
    // A relaxed arrive orders nothing of its own; what a fence.acq_rel.cluster before it covers is
    // released all the same (the fence and the arrive make a release).
    if (!relaxed) b.release_into(b.cur, barrier.join.data());
    else if (!me.fence.empty()) join_clock(barrier.join.data(), me.fence.data(), b.clock_width);
  }
  if (++barrier.arrived == barrier.expected) complete_phase();
}

void Cluster::wait(Block& b, const char* what) {
  b.check_abort();
  ClusterThread& me = thread_of(b, b.cur);
  if (!me.arrived_in)
    b.misuse(format("%s without a barrier.cluster.arrive before it: a thread waits for the phase it arrived in", what));
  const uint64_t phase = me.arrived_in - 1;
  me.arrived_in = 0;
  if (barrier.phase > phase) {
    // Complete: its releases are the last phase's (no thread can arrive in the next phase before
    // this one's wait, so the phase completed last is this one).
    b.acquire_from(b.cur, barrier.last_join.data());
    return;
  }
  barrier.waiters.push_back({&b, b.cur});
  b.park(this, describe_barrier);  // woken with the phase's releases acquired
}

void Cluster::fence(Block& b) {
  if (!L->checks) return;
  ClusterThread& me = thread_of(b, b.cur);
  const uint32_t* c = b.clock(b.cur);
  me.fence.assign(c, c + b.clock_width);
  // The thread's accesses after the fence are not covered by it.
  ++b.clock(b.cur)[b.clock_base + b.cur];
}

// ---- the blocks of the running cluster, for the emulated instructions (internal.h) ------------------------
// Also between a cluster's fibers (its blocks' end-of-block hooks): the block the host thread runs.
Block* running_cta() {
  if (!tl_block) outside_kernel("running_cta");
  return tl_block;
}

Block* cluster_cta(unsigned rank, const char* what) {
  Block& b = running(what);
  const unsigned n = b.cluster ? b.cluster->size : 1;
  if (rank >= n)
    b.misuse(format("%s: CTA rank %u is outside the cluster, whose ranks are 0-%u", what, rank, n - 1));
  return b.cluster ? b.cluster->ctas[rank] : &b;
}

unsigned cta_rank(const Block* cta) { return cta->rank; }
unsigned cluster_size_of(const Block* cta) { return cta->cluster ? cta->cluster->size : 1; }
unsigned char* cta_window(const Block* cta) { return cta->smem; }
uint32_t cta_window_end(const Block* cta) { return uint32_t(std::min(cta->static_end, kSharedWindowBytes)); }
bool cta_exited(const Block* cta) { return cta->finished == cta->T; }
std::string cta_name(const Block* cta) { return cta->block_name(); }

void note_remote_access(Block* cta, uint32_t address, const char* what) {
  Block& b = running(what);
  if (cta == &b) return;
  cluster_of(b).note_remote_access(b, *cta, address, what);
}

std::string entry_name(unsigned entry) {
  Block* b = tl_block;
  if (!b || !b->L || b->L->cluster_size <= 1) return format("thread %u", entry);
  const unsigned per = 2 * b->T, local = entry % per, rank = entry / per;
  if (local >= b->T)
    return format("the copy unit of thread %u (warp %u, lane %u) of CTA rank %u", local - b->T, (local - b->T) / kWarpSize,
                  (local - b->T) % kWarpSize, rank);
  return format("thread %u (warp %u, lane %u) of CTA rank %u", local, local / kWarpSize, local % kWarpSize, rank);
}

}  // namespace tarn::sim::detail

// A thread-block cluster: its blocks (CTAs) run together on one worker, their fibers interleaved, so
// that they are resident at once as on the hardware; each keeps its own shared window, barriers,
// warps and checker state, and the cluster owns what spans them: the cluster barrier, the threads'
// state at it, and the record of accesses to each block's window by its peers (a block must not
// exit while a peer may still access its shared memory). The clocks of a cluster's blocks span the
// cluster (block.h), so that happens-before orders the accesses of any two of its threads.
//
// A launch without clusters of more than one block runs blocks alone (Block::run); a block that
// uses a cluster feature there makes its own cluster of one (own_cluster), as the hardware treats
// such a launch as one of implicit 1x1x1 clusters.
//
// Cluster-wide state of later generations (tensor memory, products over two CTAs) belongs here too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "block.h"

namespace tarn::sim::detail {
#pragma GCC visibility push(hidden)

// The cluster barrier (barrier.cluster.arrive / wait): every non-exited thread of the cluster
// arrives once per phase, and waits for the phase it arrived in.
struct ClusterBarrier {
  uint64_t phase = 0;     // the current phase; phases before it are complete
  unsigned expected = 0;  // the cluster's non-exited threads
  unsigned arrived = 0;   // arrivals of the current phase
  std::vector<uint32_t> join, last_join;  // releases of the current phase, of the phase completed last
  std::vector<std::pair<Block*, unsigned>> waiters;
};

// A thread of the cluster, as the cluster's synchronisations see it.
struct ClusterThread {
  uint64_t arrived_in = 0;     // phase + 1 of its barrier.cluster.arrive not yet waited for; 0: none
  std::vector<uint32_t> fence;  // its clock at its last fence.acq_rel.cluster (empty: none), which a
                                // relaxed arrive releases
};

// The latest access of one thread to a block's window from another block.
struct RemoteAccess {
  uint32_t clock = 0;  // 0: none
  uint32_t address = 0;
  const char* what = nullptr;
};

// What the exit rule keeps of one block: what its exited threads knew when they exited, and its
// peers' accesses to its window (per clock entry of the accessing thread).
struct CtaExit {
  std::vector<uint32_t> known;
  std::vector<RemoteAccess> remote;
};

class Cluster {
 public:
  Launch* L = nullptr;
  unsigned long long index = 0;  // linear index of the cluster in the grid of clusters
  uint3 id{};                    // %clusterid
  unsigned size = 1;             // blocks
  unsigned threads_per_cta = 0;
  std::vector<Block*> ctas;      // by rank
  ClusterBarrier barrier;
  std::vector<ClusterThread> threads;  // by rank * threads_per_cta + thread
  std::vector<CtaExit> exits;          // by rank

  // A worker's cluster of more than one block: the worker's blocks, reused by every cluster it runs.
  void setup(Launch& launch, unsigned long long cluster_index);
  void run();
  // A block's own cluster of one, made while the block runs (its exited threads no longer count).
  void setup_single(Block& b);

  // The worker runs this cluster's blocks interleaved (false for a block's own cluster of one).
  bool running() const { return interleaved_; }
  // Every block but `b` has no ready thread other than idle pollers (block_scheduling.cpp).
  bool idle_except(const Block& b) const;
  void report_deadlock();

  // A thread's exit: before its state changes (misuse reported on its fiber) and after.
  void thread_exiting(Block& b, unsigned t);
  void thread_exited(Block& b, unsigned t);

  // barrier.cluster.arrive{.release,.relaxed} and barrier.cluster.wait by the calling thread.
  void arrive(Block& b, bool relaxed, const char* what);
  void wait(Block& b, const char* what);
  // fence.acq_rel.cluster (and fence.mbarrier_init.release.cluster): what a relaxed arrive releases.
  void fence(Block& b);

  // The calling thread (of block b) accesses the window of `target`, a peer.
  void note_remote_access(Block& b, Block& target, uint32_t address, const char* what);

  ClusterThread& thread_of(const Block& b, unsigned t) { return threads[b.rank * threads_per_cta + t]; }
  // The host thread's per-block state follows the block whose fiber runs next.
  void enter(Block& b);

 private:
  void start_state(unsigned live_threads);
  void complete_phase();
  void check_exit(Block& b);
  bool interleaved_ = false;
  std::vector<std::unique_ptr<Block>> owned_;
};

// The calling block's cluster: the running cluster, or the block's own cluster of one.
Cluster& cluster_of(Block& b);

// Runs cluster `cluster_index` of the launch (all its blocks) on the calling host thread.
void run_cluster(Launch& launch, unsigned long long cluster_index);

// An asynchronous unit's write into the window of `cta` (a peer of the unit's issuer), at clock
// `clock` of clock entry `entry` (the issuer's copy unit), for the exit rule: the write must be
// ordered before `cta`'s exit, as a peer thread's access must (note_remote_access).
void note_remote_write_at(Block* cta, unsigned entry, uint32_t clock, uint32_t address, const char* what);

// The tensor copies' per-block cache follows the block the host thread runs (sm90_tma.cpp).
void enter_cta_tensor_copies();

#pragma GCC visibility pop
}  // namespace tarn::sim::detail

namespace tarn::sim::check {
// Switches the checkers' per-block caches to the block the calling host thread now runs
// (shadow_state.cpp); with `create`, the block's checker state is made if it has none.
void enter_cta(bool create);
}  // namespace tarn::sim::check
namespace tarn::sim {
// The same for the mbarriers (sm90_mbarrier.cpp).
void enter_cta_mbarriers();
}  // namespace tarn::sim

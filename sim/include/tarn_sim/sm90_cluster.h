// Thread-block clusters of the emulated SM90 (sim/src/cluster.h has the model): the cluster's
// special registers, the cluster barrier, mapa and distributed shared memory, the remote mbarrier
// arrival and the cluster-scope fences. A launch without a cluster shape is one of implicit 1x1x1
// clusters: every call works there, on a cluster of one block.
//
// Shared::cluster addresses: a shared::cta address (below 2^20) names the calling block's own
// window, as on the hardware; mapa gives the address of the same offset in the block of rank r,
// (r + 1) << 20 | offset in the emulator (kernel code treats it as opaque).
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

namespace tarn::sim {

// ---- special registers (PTX ISA, Special Registers: %cluster_ctarank ... %is_explicit_cluster) ----
unsigned cluster_ctarank();   // %cluster_ctarank: the block's rank in its cluster (x fastest)
unsigned cluster_nctarank();  // %cluster_nctarank: blocks in the cluster
uint3 cluster_id();           // %clusterid: the cluster's index in the grid of clusters
dim3 cluster_count();         // %nclusterid: clusters in the grid
uint3 cluster_ctaid();        // %cluster_ctaid: the block's index in its cluster
dim3 cluster_dim();           // %cluster_nctaid: the cluster's shape in blocks
bool is_explicit_cluster();   // %is_explicit_cluster: the launch gave a cluster shape

// ---- the cluster barrier (barrier.cluster) ----------------------------------------------------------
// Every non-exited thread of the cluster arrives, once per phase, and then waits for that phase. The
// default arrive releases the thread's accesses to every waiter of the phase (.release), the wait
// acquires them (.acquire); the relaxed arrive orders nothing but what a fence.acq_rel.cluster before
// it covers. A second arrive before the thread's wait, a wait without an arrive, and an exit between
// arrive and wait are misuse. `aligned` is the .aligned form (every thread of the warp executes it).
void cluster_arrive(bool aligned = false);
void cluster_arrive_relaxed(bool aligned = false);
void cluster_wait(bool aligned = false);

// ---- distributed shared memory -------------------------------------------------------------------------
constexpr unsigned kClusterRankShift = 20;
constexpr uint32_t cluster_address_rank_bits(uint32_t a) { return a >> kClusterRankShift; }
// mapa.shared::cluster.u32: the shared::cluster address of shared::cta address `a` in the block of
// rank `rank`; a rank outside the cluster is misuse.
uint32_t mapa(uint32_t shared_address, unsigned rank);
// ld / st .shared::cluster of `bytes` (1, 2, 4, 8 or 16, naturally aligned) at a shared::cluster
// address: bounds, alignment and race checks as for the block's own shared memory, in the target's
// window; an access to a block that has exited, or that is not ordered before its exit, is reported.
void dsmem_load(uint32_t cluster_address, void* out, std::size_t bytes);
void dsmem_store(uint32_t cluster_address, const void* in, std::size_t bytes);
// atom.shared::cluster.add.u32 (returns the old value) and red.shared::cluster.add.u32: performed, bounds
// and alignment checked, not race-checked (as atomics on the block's own shared memory).
uint32_t dsmem_atomic_add_u32(uint32_t cluster_address, uint32_t value);
void dsmem_red_add_u32(uint32_t cluster_address, uint32_t value);

// ---- remote mbarrier arrival and the cluster fences ---------------------------------------------------
// mbarrier.arrive{.expect_tx}.release.cluster.shared::cluster.b64 on a shared::cluster address (a
// barrier of any block of the cluster), `tx_bytes` 0 for the plain arrive.
void mbarrier_arrive_cluster(uint32_t cluster_address, uint32_t count, uint32_t tx_bytes);
// fence.acq_rel.cluster: a later relaxed cluster-barrier arrive releases what precedes the fence.
void fence_acq_rel_cluster();
// fence.mbarrier_init.release.cluster: the thread's mbarrier initialisations become visible to the
// cluster (to peers that a cluster barrier orders after the fence).
void fence_mbarrier_init_cluster();

// The rank and offset of a shared::cluster address (a shared::cta address names the calling block).
uint32_t cluster_address_rank(uint32_t cluster_address);
inline uint32_t cluster_address_offset(uint32_t cluster_address) {
  return cluster_address & ((1u << kClusterRankShift) - 1);
}

}  // namespace tarn::sim

// Thread-block clusters (SM90 section of the hardware layer, included from tarn_mla/hw/hw.h next to
// sm90.h): the cluster's indices, the cluster barrier, mapa and distributed shared memory, the
// remote mbarrier arrival and the cluster-scope fences, one wrapper per primitive. The GPU build
// uses CuTe's cute/arch/cluster_sm90.hpp where it has the function and inline PTX elsewhere; the
// emulated build calls tarn_sim (tarn_sim/sm90_cluster.h).
//
// A kernel with a compiled cluster shape is declared once, for both builds, its parameter list in
// parentheses:
//   TARN_CLUSTER_KERNEL(my_kernel, 2, 1, 1, (int* out, int n)) { ... }
// (__cluster_dims__ on the GPU; the emulated build declares the kernel and registers the shape for
// its launches before the definition).
// It is for kernels that are not templates; a template kernel takes its shape at launch
// (cudaLaunchAttributeClusterDimension through TARN_LAUNCH_EX).
#pragma once

#include <cstdint>

#if defined(TARN_EMULATED)
#include "tarn_sim/runtime.h"
#include "tarn_sim/sm90_cluster.h"
#else
#include <cute/arch/cluster_sm90.hpp>
#endif

#if defined(TARN_EMULATED)
#define TARN_CLUSTER_KERNEL(name, x, y, z, params)                                                        \
  void name params;                                                                                       \
  [[maybe_unused]] static const bool name##_tarn_cluster_shape_ =                                         \
      ::tarn::sim::register_cluster_shape(reinterpret_cast<const void*>(&name), dim3(x, y, z));            \
  void name params
#else
#define TARN_CLUSTER_KERNEL(name, x, y, z, params) __global__ void __cluster_dims__(x, y, z) name params
#endif

TARN_KERNEL_NAMESPACE_BEGIN
namespace hw {

// ---- indices (%cluster_ctarank, %cluster_nctarank, %cluster_ctaid, %cluster_nctaid, %clusterid,
// %nclusterid, %is_explicit_cluster) ------------------------------------------------------------------
TARN_SM90_DEVICE unsigned cluster_ctarank() {
#if defined(TARN_EMULATED)
  return sim::cluster_ctarank();
#else
  return cute::block_rank_in_cluster();
#endif
}
TARN_SM90_DEVICE unsigned cluster_nctarank() {
#if defined(TARN_EMULATED)
  return sim::cluster_nctarank();
#else
  uint32_t n;
  asm volatile("mov.u32 %0, %%cluster_nctarank;" : "=r"(n));
  return n;
#endif
}
TARN_SM90_DEVICE dim3 cluster_ctaid() {
#if defined(TARN_EMULATED)
  const uint3 c = sim::cluster_ctaid();
  return dim3(c.x, c.y, c.z);
#else
  return cute::block_id_in_cluster();
#endif
}
TARN_SM90_DEVICE dim3 cluster_nctaid() {
#if defined(TARN_EMULATED)
  return sim::cluster_dim();
#else
  return cute::cluster_shape();
#endif
}
TARN_SM90_DEVICE dim3 cluster_id() {
#if defined(TARN_EMULATED)
  const uint3 c = sim::cluster_id();
  return dim3(c.x, c.y, c.z);
#else
  return cute::cluster_id_in_grid();
#endif
}
TARN_SM90_DEVICE dim3 cluster_count() {
#if defined(TARN_EMULATED)
  return sim::cluster_count();
#else
  return cute::cluster_grid_dims();
#endif
}
TARN_SM90_DEVICE bool is_explicit_cluster() {
#if defined(TARN_EMULATED)
  return sim::is_explicit_cluster();
#else
  uint32_t p;
  asm volatile(
      "{\n .reg .pred p;\n mov.pred p, %%is_explicit_cluster;\n selp.u32 %0, 1, 0, p;\n}" : "=r"(p));
  return p != 0;
#endif
}

// ---- the cluster barrier ------------------------------------------------------------------------------
// barrier.cluster.arrive.aligned (.release): every thread of the warp executes it.
TARN_SM90_DEVICE void cluster_arrive() {
#if defined(TARN_EMULATED)
  sim::cluster_arrive(true);
#else
  cute::cluster_arrive();
#endif
}
// barrier.cluster.arrive.relaxed.aligned: orders nothing but what a fence.acq_rel.cluster before it covers.
TARN_SM90_DEVICE void cluster_arrive_relaxed() {
#if defined(TARN_EMULATED)
  sim::cluster_arrive_relaxed(true);
#else
  cute::cluster_arrive_relaxed();
#endif
}
// barrier.cluster.wait.aligned (.acquire).
TARN_SM90_DEVICE void cluster_wait() {
#if defined(TARN_EMULATED)
  sim::cluster_wait(true);
#else
  cute::cluster_wait();
#endif
}
TARN_SM90_DEVICE void cluster_sync() {
  cluster_arrive();
  cluster_wait();
}

// ---- distributed shared memory ----------------------------------------------------------------------------
// The shared::cta address of a pointer into the block's shared memory (cvta.to.shared).
TARN_SM90_DEVICE uint32_t shared_address(const void* p) {
#if defined(TARN_EMULATED)
  return sim::smem_address(p);
#else
  return cute::cast_smem_ptr_to_uint(p);
#endif
}
// mapa.shared::cluster.u32: the same offset in the shared memory of the block of rank `rank`.
TARN_SM90_DEVICE uint32_t map_shared_rank(uint32_t shared_address, unsigned rank) {
#if defined(TARN_EMULATED)
  return sim::mapa(shared_address, rank);
#else
  return cute::set_block_rank(shared_address, rank);
#endif
}
// ld.shared::cluster.u32 / st.shared::cluster.u32 at a shared::cluster address.
TARN_SM90_DEVICE uint32_t dsmem_load_u32(uint32_t cluster_address) {
#if defined(TARN_EMULATED)
  uint32_t v;
  sim::dsmem_load(cluster_address, &v, 4);
  return v;
#else
  uint32_t v;
  asm volatile("ld.shared::cluster.u32 %0, [%1];" : "=r"(v) : "r"(cluster_address) : "memory");
  return v;
#endif
}
TARN_SM90_DEVICE void dsmem_store_u32(uint32_t cluster_address, uint32_t value) {
#if defined(TARN_EMULATED)
  sim::dsmem_store(cluster_address, &value, 4);
#else
  asm volatile("st.shared::cluster.u32 [%0], %1;" ::"r"(cluster_address), "r"(value) : "memory");
#endif
}
// atom.shared::cluster.add.u32 (the old value) and red.shared::cluster.add.u32.
TARN_SM90_DEVICE uint32_t dsmem_atomic_add_u32(uint32_t cluster_address, uint32_t value) {
#if defined(TARN_EMULATED)
  return sim::dsmem_atomic_add_u32(cluster_address, value);
#else
  uint32_t old;
  asm volatile("atom.shared::cluster.add.u32 %0, [%1], %2;" : "=r"(old) : "r"(cluster_address), "r"(value) : "memory");
  return old;
#endif
}
TARN_SM90_DEVICE void dsmem_red_add_u32(uint32_t cluster_address, uint32_t value) {
#if defined(TARN_EMULATED)
  sim::dsmem_red_add_u32(cluster_address, value);
#else
  asm volatile("red.shared::cluster.add.u32 [%0], %1;" ::"r"(cluster_address), "r"(value) : "memory");
#endif
}

// ---- remote mbarrier arrival and cluster fences --------------------------------------------------------------
// mbarrier.arrive.release.cluster.shared::cluster.b64 on the barrier at a shared::cluster address
// (CUTLASS's ClusterBarrier::arrive(cta_id) form).
TARN_SM90_DEVICE void mbarrier_arrive_cluster(uint32_t cluster_address) {
#if defined(TARN_EMULATED)
  sim::mbarrier_arrive_cluster(cluster_address, 1, 0);
#else
  asm volatile("mbarrier.arrive.release.cluster.shared::cluster.b64 _, [%0];" ::"r"(cluster_address) : "memory");
#endif
}
// The same with expect-tx of `tx_bytes`.
TARN_SM90_DEVICE void mbarrier_arrive_expect_tx_cluster(uint32_t cluster_address, uint32_t tx_bytes) {
#if defined(TARN_EMULATED)
  sim::mbarrier_arrive_cluster(cluster_address, 1, tx_bytes);
#else
  asm volatile("mbarrier.arrive.expect_tx.release.cluster.shared::cluster.b64 _, [%0], %1;" ::"r"(cluster_address),
               "r"(tx_bytes)
               : "memory");
#endif
}
// mbarrier.try_wait.parity.acquire.cluster.shared::cta.b64: the wait acquiring at cluster scope
// (the waiter of a barrier that peers arrive on). The emulator does not tell scopes apart.
TARN_SM90_DEVICE bool mbarrier_try_wait_parity_cluster(void* bar, uint32_t parity) {
#if defined(TARN_EMULATED)
  return sim::mbarrier_try_wait_parity(bar, parity);
#else
  uint32_t done;
  asm volatile(
      "{\n .reg .pred p;\n mbarrier.try_wait.parity.acquire.cluster.shared::cta.b64 p, [%1], %2;\n"
      " selp.u32 %0, 1, 0, p;\n}"
      : "=r"(done)
      : "r"(shared_address(bar)), "r"(parity)
      : "memory");
  return done != 0;
#endif
}
// fence.acq_rel.cluster.
TARN_SM90_DEVICE void fence_acq_rel_cluster() {
#if defined(TARN_EMULATED)
  sim::fence_acq_rel_cluster();
#else
  asm volatile("fence.acq_rel.cluster;" ::: "memory");
#endif
}
// fence.mbarrier_init.release.cluster: the thread's mbarrier initialisations visible to the cluster.
TARN_SM90_DEVICE void fence_mbarrier_init_cluster() {
#if defined(TARN_EMULATED)
  sim::fence_mbarrier_init_cluster();
#else
  asm volatile("fence.mbarrier_init.release.cluster;" ::: "memory");
#endif
}

}  // namespace hw
TARN_KERNEL_NAMESPACE_END

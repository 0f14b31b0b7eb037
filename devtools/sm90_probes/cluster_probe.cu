// sm_90a probe of the cluster wrappers (tarn_mla/hw/sm90_cluster.h): compiled and linked by the GPU
// build so that tests/test_sm90_probes.py can read its SASS; it is never run here (no GPU). One
// kernel has a compiled cluster shape, the other takes its shape from cudaLaunchKernelEx's cluster
// attribute; between them they issue every cluster primitive the wrappers offer.
#include <cstdio>

#include "tarn_mla/hw/hw.h"

namespace hw = tarn::hw;

// A ring over the cluster through distributed shared memory, with a remote mbarrier arrival on the
// next block's barrier and the cluster barrier around it.
TARN_CLUSTER_KERNEL(cluster_probe_compiled, 2, 1, 1, (unsigned* out)) {
  __shared__ uint64_t bar;
  __shared__ unsigned slot[32];
  const unsigned rank = hw::cluster_ctarank(), n = hw::cluster_nctarank(), t = hw::thread_idx();
  if (t == 0) {
    hw::mbarrier_init(&bar, 1);
    hw::fence_mbarrier_init_cluster();
  }
  hw::cluster_arrive_relaxed();
  hw::cluster_wait();
  const unsigned next = (rank + 1) % n;
  hw::dsmem_store_u32(hw::map_shared_rank(hw::shared_address(slot + t), next), rank + t);
  hw::fence_acq_rel_cluster();
  if (t == 0) hw::mbarrier_arrive_cluster(hw::map_shared_rank(hw::shared_address(&bar), next));
  if (t == 0)
    while (!hw::mbarrier_try_wait_parity_cluster(&bar, 0)) {
    }
  hw::cluster_sync();
  out[hw::block_idx().x * 32 + t] = hw::dsmem_load_u32(hw::map_shared_rank(hw::shared_address(slot + t), rank));
  hw::cluster_sync();
}

// The cluster's indices and the distributed atomics, under a launch-time shape.
TARN_KERNEL void cluster_probe_launched(unsigned* out) {
  __shared__ unsigned counter;
  if (hw::thread_idx() == 0) counter = 0;
  hw::cluster_sync();
  const uint32_t at0 = hw::map_shared_rank(hw::shared_address(&counter), 0);
  const unsigned old = hw::dsmem_atomic_add_u32(at0, 1);
  hw::dsmem_red_add_u32(at0, 2);
  hw::cluster_sync();
  const dim3 id = hw::cluster_ctaid(), shape = hw::cluster_nctaid(), c = hw::cluster_id(), nc = hw::cluster_count();
  out[hw::block_idx().x * 32 + hw::thread_idx()] = old + id.x + shape.x + c.x + nc.x + (hw::is_explicit_cluster() ? 1 : 0);
}

int main() {
  unsigned* out = nullptr;
  if (cudaMalloc(&out, 4 * 32 * sizeof(unsigned)) != cudaSuccess) return 1;
  TARN_LAUNCH(cluster_probe_compiled, dim3(4), dim3(32), 0, nullptr, out);
  cudaLaunchAttribute attr{};
  attr.id = cudaLaunchAttributeClusterDimension;
  attr.val.clusterDim.x = 4;
  attr.val.clusterDim.y = 1;
  attr.val.clusterDim.z = 1;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(4);
  config.blockDim = dim3(32);
  config.attrs = &attr;
  config.numAttrs = 1;
  const cudaError_t e = TARN_LAUNCH_EX(config, cluster_probe_launched, out);
  std::printf("%s\n", cudaGetErrorString(e == cudaSuccess ? cudaDeviceSynchronize() : e));
  return 0;
}

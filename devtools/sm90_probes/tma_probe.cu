// GPU probe of the tensor memory accelerator wrappers (tarn_mla/hw/sm90_tma.h): the host gets the
// encoder through the runtime and encodes a map of a 64x64 bf16 tile with the 128-byte swizzle; the
// kernel takes the map as a __grid_constant__ parameter and issues the tensor copy, its multicast
// form, the copy into the peer CTA's window by shared::cluster addresses, and the tensor prefetch. Compiled and linked by the GPU build (tarn_probe_tma), never run
// here: tests/test_sm90_probes.py reads its SASS.
#include <cstdint>
#include <cstdio>

#include "tarn_mla/hw/hw.h"

namespace {

TARN_KERNEL void tma_probe_kernel(TARN_TENSOR_MAP_PARAM(map), int32_t row, uint16_t cta_mask, int* out) {
  auto* bar = tarn::hw::dynamic_smem<uint64_t>();
  char* tile = tarn::hw::dynamic_smem<char>() + 1024;
  if (tarn::hw::thread_idx() == 0) {
    tarn::hw::mbarrier_init(bar, 1);
    // Its own copy, the two CTAs' multicasts and the peer's copy into this window.
    tarn::hw::mbarrier_arrive_expect_tx(bar, 4 * 8192);
    tarn::hw::tensor_prefetch_l2<2>(map, {0, row + 64});
    tarn::hw::tensor_copy_g2s<2>(tile, map, {0, row}, bar);
    tarn::hw::tensor_copy_g2s_multicast<2>(tile + 8192, map, {0, row + 64}, bar, cta_mask);
    const unsigned peer = tarn::hw::cluster_ctarank() ^ 1;
    tarn::hw::tensor_copy_g2s_cluster<2>(tarn::hw::map_shared_rank(tarn::hw::shared_address(tile + 16384), peer), map,
                                         {0, row + 128}, tarn::hw::map_shared_rank(tarn::hw::shared_address(bar), peer));
    tarn::hw::mbarrier_wait_parity(bar, 0);
    out[0] = tile[int(tarn::hw::block_idx().x) % 8192];
  }
}

}  // namespace

int main() {
  tarn::hw::TensorMapEncodeTiled encode = nullptr;
  if (cudaError_t e = tarn::hw::get_tensor_map_encoder(&encode); e != cudaSuccess) {
    std::fprintf(stderr, "no tensor map encoder: %s\n", cudaGetErrorString(e));
    return 1;
  }
  void* tensor = nullptr;
  int* out = nullptr;
  if (cudaMalloc(&tensor, 256 * 128) != cudaSuccess || cudaMalloc(&out, sizeof(int)) != cudaSuccess) return 1;
  alignas(64) CUtensorMap map;
  const cuuint64_t dims[2] = {64, 256};
  const cuuint64_t strides[1] = {128};
  const cuuint32_t box[2] = {64, 64};
  const cuuint32_t element_strides[2] = {1, 1};
  if (encode(&map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, tensor, dims, strides, box, element_strides,
             CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_L2_128B,
             CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) != CUDA_SUCCESS)
    return 1;
  cudaLaunchConfig_t config = {};
  config.gridDim = dim3(2);
  config.blockDim = dim3(32);
  config.dynamicSmemBytes = 1024 + 3 * 8192;
  cudaLaunchAttribute cluster;
  cluster.id = cudaLaunchAttributeClusterDimension;
  cluster.val.clusterDim.x = 2;
  cluster.val.clusterDim.y = 1;
  cluster.val.clusterDim.z = 1;
  config.attrs = &cluster;
  config.numAttrs = 1;
  const cudaError_t e = TARN_LAUNCH_EX(config, tma_probe_kernel, map, int32_t(0), uint16_t(0x3), out);
  std::printf("launch: %s\n", cudaGetErrorString(e));
  return e == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess ? 0 : 1;
}

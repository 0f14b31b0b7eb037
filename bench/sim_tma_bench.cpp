// Emulated cost of a tensor copy against the cp.async copies it replaces: a 64x64 bf16 box with the
// 128-byte swizzle (8 KiB, one cp.async.bulk.tensor.2d completing on an mbarrier) against 256 and
// 512 cp.async of 16 bytes (4 and 8 KiB, committed and waited for), each issued by one thread of a
// one-warp block and read by nothing, repeated in one launch.
// Usage: sim_tma_bench [repetitions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tarn_mla/hw/hw.h"
#include "tarn_sim/runtime.h"

using namespace tarn;

namespace {

TARN_KERNEL void box_copies(TARN_TENSOR_MAP_PARAM(map), int reps) {
  auto* bar = hw::dynamic_smem<uint64_t>();
  char* tile = hw::dynamic_smem<char>() + 1024;
  if (hw::thread_idx() != 0) return;
  hw::mbarrier_init(bar, 1);
  for (int r = 0; r < reps; ++r) {
    hw::mbarrier_arrive_expect_tx(bar, 8192);
    hw::tensor_copy_g2s<2>(tile, map, {0, 0}, bar);
    hw::mbarrier_wait_parity(bar, uint32_t(r & 1));
  }
}

TARN_KERNEL void chunk_copies(const uint4* src, int chunks, int reps) {
  auto* tile = reinterpret_cast<uint4*>(hw::dynamic_smem<char>() + 1024);
  if (hw::thread_idx() != 0) return;
  for (int r = 0; r < reps; ++r) {
    for (int c = 0; c < chunks; ++c) sim::cp_async_16(tile + c, src + c);
    hw::cp_async_commit();
    hw::cp_async_wait<0>();
  }
}

template <class Launch>
double seconds(Launch&& launch) {
  const auto t0 = std::chrono::steady_clock::now();
  const cudaError_t e = launch();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (e != cudaSuccess) {
    std::fprintf(stderr, "launch failed: %s\n%s\n", sim::rt::cudaGetErrorString(e), sim::last_failure_message().c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::vector<uint16_t> tensor(64 * 64, 0x3e00);
  hw::TensorMapEncodeTiled encode = nullptr;
  if (hw::get_tensor_map_encoder(&encode) != cudaSuccess) return 1;
  alignas(64) CUtensorMap map;
  const cuuint64_t dims[2] = {64, 64}, strides[1] = {128};
  const cuuint32_t box[2] = {64, 64}, element_strides[2] = {1, 1};
  if (encode(&map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, tensor.data(), dims, strides, box, element_strides,
             CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_NONE,
             CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) != CUDA_SUCCESS)
    return 1;
  const auto* src = reinterpret_cast<const uint4*>(tensor.data());
  const double box_s = seconds([&] { return TARN_LAUNCH(box_copies, 1, 32, 1024 + 8192, nullptr, map, reps); });
  const double c256 = seconds([&] { return TARN_LAUNCH(chunk_copies, 1, 32, 1024 + 8192, nullptr, src, 256, reps); });
  const double c512 = seconds([&] { return TARN_LAUNCH(chunk_copies, 1, 32, 1024 + 8192, nullptr, src, 512, reps); });
  std::printf("64x64 bf16 box, 128B swizzle: %.2f us per copy\n", 1e6 * box_s / reps);
  std::printf("256 cp.async of 16 bytes:     %.2f us (box / these: %.2f)\n", 1e6 * c256 / reps, box_s / c256);
  std::printf("512 cp.async of 16 bytes:     %.2f us (box / these: %.2f, the same 8 KiB)\n", 1e6 * c512 / reps,
              box_s / c512);
  return 0;
}

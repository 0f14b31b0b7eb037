// Emulated tensor-core throughput: the two product shapes of the attention kernel, issued through
// CuTe exactly as a kernel issues them, on one block (one host core).
//   64x64x16 SS (scores: query tile x key tile, both K-major 128-byte swizzled), batches of 36 steps;
//   64x256x16 RS (output: probabilities in registers x value tile, MN-major), batches of 4 steps.
// Usage: sim_mma_bench [repetitions]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "tarn_mla/hw/hw.h"
#include "tarn_sim/runtime.h"

using namespace cute;
using namespace tarn;
using T = cutlass::bfloat16_t;

namespace {

// Tiles are filled in 16-byte chunks, one thread per chunk, as the kernel's cp.async loads do.
TARN_DEVICE void fill(T* base, std::size_t bytes, int t) {
  auto* chunks = reinterpret_cast<uint4*>(base);
  for (std::size_t c = std::size_t(t); c < bytes / 16; c += 128) {
    const uint32_t v = 0x3e003e00u + uint32_t(c % 5) * 0x00800080u;  // bf16 pairs 0.125 .. 0.375
    chunks[c] = uint4{v, v, v, v};
  }
}

TARN_KERNEL void scores(int reps) {
  T* base = hw::dynamic_smem<T>();
  Tensor sQ = make_tensor(make_smem_ptr(base), tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<576>>{}));
  Tensor sK = make_tensor(make_smem_ptr(base + 64 * 576), tile_to_shape(GMMA::Layout_K_SW128_Atom<T>{}, Shape<_64, Int<576>>{}));
  const int t = int(hw::thread_idx());
  fill(base, 2 * 64 * 576 * sizeof(T), t);
  hw::fence_proxy_async();
  hw::sync_threads();
  auto mma = make_tiled_mma(hw::GmmaSS<T, 64>{});
  auto thr = mma.get_thread_slice(t);
  Tensor tA = thr.partition_fragment_A(sQ);
  Tensor tB = thr.partition_fragment_B(sK);
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  for (int r = 0; r < reps; ++r) {
    hw::warpgroup_fence();
    mma.accumulate_ = GMMA::ScaleOut::Zero;
    for (int k = 0; k < 36; ++k) {
      gemm(mma, tA(_, _, k), tB(_, _, k), acc);
      mma.accumulate_ = GMMA::ScaleOut::One;
    }
    hw::warpgroup_commit();
    hw::warpgroup_wait<0>();
  }
}

TARN_KERNEL void output(int reps) {
  T* base = hw::dynamic_smem<T>();
  // The value operand: 256 value columns x 64 keys, value columns contiguous.
  Tensor sV = make_tensor(make_smem_ptr(base),
                          tile_to_shape(GMMA::Layout_MN_SW128_Atom<T>{}, Shape<_256, _64>{}, Step<_2, _1>{}));
  const int t = int(hw::thread_idx());
  fill(base, 256 * 64 * sizeof(T), t);
  hw::fence_proxy_async();
  hw::sync_threads();
  auto mma = make_tiled_mma(hw::GmmaRS<T, 256, GMMA::Major::MN>{});
  auto thr = mma.get_thread_slice(t);
  Tensor tB = thr.partition_fragment_B(sV);
  Tensor tA = thr.partition_fragment_A(make_tensor(make_smem_ptr(base), make_layout(Shape<_64, _64>{})));
  for (int i = 0; i < size(tA); ++i) tA(i) = T(float(i % 3) / 4);
  Tensor acc = partition_fragment_C(mma, Shape<_64, _256>{});
  clear(acc);
  for (int r = 0; r < reps; ++r) {
    hw::warpgroup_fence();
    for (int k = 0; k < 4; ++k) gemm(mma, tA(_, _, k), tB(_, _, k), acc);
    hw::warpgroup_commit();
    hw::warpgroup_wait<0>();
  }
}

double run(void (*kernel)(int), std::size_t smem, int reps) {
  sim::rt::cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, int(smem));
  const auto t0 = std::chrono::steady_clock::now();
  const cudaError_t e = TARN_LAUNCH(kernel, 1, 128, smem, nullptr, reps);
  const auto t1 = std::chrono::steady_clock::now();
  if (e != cudaSuccess) {
    std::fprintf(stderr, "launch failed: %s\n", sim::last_failure_message().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::atoi(argv[1]) : 50;
  run(scores, 2 * 64 * 576 * sizeof(T), 1);  // warm-up: pools, tables
  const double s = run(scores, 2 * 64 * 576 * sizeof(T), reps);
  const double sf = 2.0 * 64 * 64 * 16 * 36 * reps;
  const double o = run(output, 256 * 64 * sizeof(T), reps * 9);
  const double of = 2.0 * 64 * 256 * 16 * 4 * reps * 9;
  std::printf("emulated wgmma 64x64x16 SS  (36-step batches): %8.2f GFLOP/s  (%.3f ms per batch)\n", sf / s * 1e-9,
              s / reps * 1e3);
  std::printf("emulated wgmma 64x256x16 RS (4-step batches):  %8.2f GFLOP/s  (%.3f ms per batch)\n", of / o * 1e-9,
              o / (reps * 9) * 1e3);
  std::printf("one attention key block (36 + 2x4 steps, both warpgroups): about %.3f ms of products\n",
              (s / reps + 2 * o / (reps * 9)) * 1e3);
  return 0;
}

// Hardware primitives for kernel code: the one layer through which device code reaches the GPU.
//
// GPU build (nvcc, sm_90a): CUDA intrinsics, PTX and CuTe/CUTLASS operations.
// Emulated build (host compiler, TARN_EMULATED): the emulator in sim/, which runs every CUDA thread
// of a block as a fiber and checks what the hardware would leave undefined.
//
// Kernel code uses this header for everything that is hardware (indices, shared memory, barriers,
// shuffles, tensor-core products, asynchronous copies, matrix stores, launch, printf, trap) and CuTe
// directly for everything that is algebra (layouts, tensors, partitioning).
#pragma once

#include <cstdint>
#include <cstdio>

#include <cuda_runtime_api.h>  // dim3, cudaError_t, cudaStream_t: plain host declarations

#include "tarn_mla/diagnostic_places.h"
#include "tarn_mla/hw/kernel_namespace.h"

#if defined(TARN_EMULATED)
#include "tarn_sim/device.h"
#endif

#if defined(TARN_EMULATED)
#define TARN_KERNEL
#define TARN_DEVICE inline
#define TARN_HOST_DEVICE inline
#define TARN_LAUNCH_BOUNDS(threads, min_blocks)
#else
#define TARN_KERNEL __global__
#define TARN_DEVICE __device__ __forceinline__
#define TARN_HOST_DEVICE __host__ __device__ __forceinline__
#define TARN_LAUNCH_BOUNDS(threads, min_blocks) __launch_bounds__(threads, min_blocks)
#endif

TARN_KERNEL_NAMESPACE_BEGIN
namespace hw {

constexpr unsigned kFullWarpMask = 0xffffffffu;
constexpr int kWarpSize = 32;

// ---- indices ------------------------------------------------------------------------------------
#if defined(TARN_EMULATED)
TARN_DEVICE unsigned thread_idx() { return sim::thread_idx().x; }
TARN_DEVICE uint3 block_idx() { return sim::block_idx(); }
TARN_DEVICE dim3 block_dim() { return sim::block_dim(); }
TARN_DEVICE dim3 grid_dim() { return sim::grid_dim(); }
#else
TARN_DEVICE unsigned thread_idx() { return threadIdx.x; }
TARN_DEVICE uint3 block_idx() { return blockIdx; }
TARN_DEVICE dim3 block_dim() { return blockDim; }
TARN_DEVICE dim3 grid_dim() { return gridDim; }
#endif
TARN_DEVICE int lane_idx() { return int(thread_idx() % kWarpSize); }
TARN_DEVICE int warp_idx() { return int(thread_idx() / kWarpSize); }

// ---- barriers -------------------------------------------------------------------------------------
// Block barrier: bar.sync 0 over all threads of the block.
TARN_DEVICE void sync_threads() {
#if defined(TARN_EMULATED)
  sim::sync_threads();
#else
  __syncthreads();
#endif
}

TARN_DEVICE void sync_warp(unsigned mask = kFullWarpMask) {
#if defined(TARN_EMULATED)
  sim::sync_warp(mask);
#else
  __syncwarp(mask);
#endif
}

// Named barrier `id` (0-15) over `count` threads (a multiple of 32); the calling warp waits.
TARN_DEVICE void named_barrier_sync(unsigned id, unsigned count) {
#if defined(TARN_EMULATED)
  sim::barrier_sync(id, count);
#else
  asm volatile("bar.sync %0, %1;" ::"r"(id), "r"(count) : "memory");
#endif
}

// Arrive-only form: the calling warp is counted and goes on without waiting.
TARN_DEVICE void named_barrier_arrive(unsigned id, unsigned count) {
#if defined(TARN_EMULATED)
  sim::barrier_arrive(id, count);
#else
  asm volatile("bar.arrive %0, %1;" ::"r"(id), "r"(count) : "memory");
#endif
}

// ---- warp shuffles and votes -----------------------------------------------------------------------
template <class T>
TARN_DEVICE T shfl_xor_sync(unsigned mask, T value, int lane_mask) {
#if defined(TARN_EMULATED)
  return sim::shfl_xor_sync(mask, value, lane_mask);
#else
  return __shfl_xor_sync(mask, value, lane_mask);
#endif
}

template <class T>
TARN_DEVICE T shfl_sync(unsigned mask, T value, int src_lane) {
#if defined(TARN_EMULATED)
  return sim::shfl_sync(mask, value, src_lane);
#else
  return __shfl_sync(mask, value, src_lane);
#endif
}

// Whether `pred` holds on every lane of `mask` (vote.sync.all); every lane of the mask must call it.
TARN_DEVICE bool all_sync(unsigned mask, bool pred) {
#if defined(TARN_EMULATED)
  return sim::all_sync(mask, pred);
#else
  return __all_sync(mask, pred) != 0;
#endif
}

// Index of the lowest set bit of a non-zero word (FLO on the bit-reversed word, as __ffs - 1).
TARN_DEVICE int lowest_set_bit(uint32_t x) {
#if defined(TARN_EMULATED)
  return __builtin_ctz(x);
#else
  return __ffs(x) - 1;
#endif
}

// Warpgroup index (128 threads) made warp-uniform by taking lane 0's value, so that a role branch on
// it never diverges inside a warp.
TARN_DEVICE int warpgroup_idx() { return shfl_sync(kFullWarpMask, int(thread_idx() / 128), 0); }

// ---- shared memory -----------------------------------------------------------------------------------
// Base of the block's dynamic shared memory, 1024-byte aligned (the 128-byte swizzle repeats every
// 1024 bytes and is taken on shared addresses).
// On the GPU the array is declared with 16-byte alignment only: the alignment of a dynamic shared
// array holds for every kernel of the translation unit, and 1024 would round the static shared
// memory of the combine kernels (built beside the attention kernel) up to whole KiB. The base is
// 1024-byte aligned all the same for a kernel whose static shared memory is only the platform's
// 1024-byte reserve (the attention kernel): its dynamic window starts right after the reserve.
template <class T>
TARN_DEVICE T* dynamic_smem() {
#if defined(TARN_EMULATED)
  return static_cast<T*>(sim::dynamic_smem());
#else
  extern __shared__ __align__(16) unsigned char tarn_dynamic_smem[];
  return reinterpret_cast<T*>(tarn_dynamic_smem);
#endif
}

// ---- printf and trap ------------------------------------------------------------------------------
#if defined(TARN_EMULATED)
#define TARN_DEVICE_PRINTF(...) ::tarn::sim::device_printf(__VA_ARGS__)
#else
#define TARN_DEVICE_PRINTF(...) printf(__VA_ARGS__)
#endif

[[noreturn]] TARN_DEVICE void trap() {
#if defined(TARN_EMULATED)
  sim::trap();
#else
  __trap();
  __builtin_unreachable();
#endif
}

}  // namespace hw
TARN_KERNEL_NAMESPACE_END

// A static __shared__ array of the block: `TARN_STATIC_SHARED(int, counts, 4096);` declares
// `int* counts` (the same storage for every thread of the block).
#if defined(TARN_EMULATED)
#define TARN_STATIC_SHARED(T, name, count) \
  T* name = static_cast<T*>(::tarn::sim::static_smem(TARN_SHARED_KEY_(name), sizeof(T) * (count), alignof(T)))
#define TARN_SHARED_KEY_(name) __FILE__ ":" TARN_STRINGIFY_(__LINE__) ":" #name
#else
#define TARN_STATIC_SHARED(T, name, count) \
  __shared__ T name##_storage[count];        \
  T* name = name##_storage
#endif

#define TARN_STRINGIFY_(x) TARN_STRINGIFY2_(x)
#define TARN_STRINGIFY2_(x) #x

// Device assertions: every failing thread prints the condition with a source place, then traps.
// TARN_DEVICE_ASSERT_AT reports a documented place (diagnostic_places.h), TARN_DEVICE_ASSERT its own.
#if defined(TARN_EMULATED)
#define TARN_DEVICE_ASSERT_AT_(file, line, cond)                                                   \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      TARN_DEVICE_PRINTF("Assertion failed (%s:%d): %s\n", file, line, #cond);                     \
      ::tarn::hw::trap();                                                                          \
    }                                                                                              \
  } while (0)
#else
TARN_KERNEL_NAMESPACE_BEGIN
namespace hw {
constexpr bool no_percent(const char* s) { return *s == '\0' || (*s != '%' && no_percent(s + 1)); }
}  // namespace hw
TARN_KERNEL_NAMESPACE_END
// The GPU build prints the same line formatted at compile time: a device printf with arguments
// builds their buffer in the thread's stack frame, and the kernels are meant to run without any
// stack. The texts become the format string, so they must not hold a '%'.
#define TARN_DEVICE_ASSERT_AT_(file, line, cond)                                                   \
  do {                                                                                             \
    static_assert(::tarn::hw::no_percent(file #cond), "an asserted text must not contain '%'");    \
    if (!(cond)) {                                                                                 \
      TARN_DEVICE_PRINTF("Assertion failed (" file ":" TARN_STRINGIFY_(line) "): " #cond "\n");   \
      ::tarn::hw::trap();                                                                          \
    }                                                                                              \
  } while (0)
#endif
#define TARN_DEVICE_ASSERT_AT(place, cond) TARN_DEVICE_ASSERT_AT_(TARN_PLACE_FILE(place), TARN_PLACE_LINE(place), cond)
#define TARN_DEVICE_ASSERT(cond) TARN_DEVICE_ASSERT_AT_(__FILE__, __LINE__, cond)

// The assertion of a kernel with warpgroup products: ptxas serialises every product of a kernel
// that makes an external call (warning C7510), and the assertion's printf is one. On the GPU such a
// kernel traps without a message (the runtime then reports "an illegal instruction was
// encountered"); the emulated build prints the assertion's line as TARN_DEVICE_ASSERT does.
#if defined(TARN_EMULATED)
#define TARN_DEVICE_ASSERT_QUIET(cond) TARN_DEVICE_ASSERT(cond)
#else
#define TARN_DEVICE_ASSERT_QUIET(cond)  \
  do {                                  \
    if (!(cond)) ::tarn::hw::trap();    \
  } while (0)
#endif

// Kernel launch with grid, block, dynamic shared memory and stream.
#if defined(TARN_EMULATED)
#define TARN_LAUNCH(kernel, grid, block, smem, stream, ...) \
  ::tarn::sim::launch_kernel(#kernel, (kernel), (grid), (block), (smem), (stream), __VA_ARGS__)
#else
#define TARN_LAUNCH(kernel, grid, block, smem, stream, ...) (kernel)<<<(grid), (block), (smem), (stream)>>>(__VA_ARGS__)
#endif

// Kernel launch with a cudaLaunchConfig_t (grid, block, dynamic shared memory, stream and launch
// attributes: cluster shape, programmatic stream serialisation), as cudaLaunchKernelEx makes it.
#if defined(TARN_EMULATED)
#define TARN_LAUNCH_EX(config, kernel, ...) ::tarn::sim::launch_kernel_ex(#kernel, (config), (kernel), __VA_ARGS__)
#else
#define TARN_LAUNCH_EX(config, kernel, ...) ::cudaLaunchKernelEx(&(config), (kernel), __VA_ARGS__)
#endif

// SM90 features: tensor-core products, asynchronous copies, matrix stores, proxy fence, ex2/lg2,
// conversions.
#include "tarn_mla/hw/sm90.h"
// Tensor maps and tensor copies (the tensor memory accelerator).
#include "tarn_mla/hw/sm90_tma.h"
// Thread-block clusters: indices, the cluster barrier, distributed shared memory, remote mbarrier
// arrivals, cluster-scope fences.
#include "tarn_mla/hw/sm90_cluster.h"
// Programmatic dependent launch: launch_dependents, wait_for_prerequisite_grids.
#include "tarn_mla/hw/sm90_dependent_launch.h"

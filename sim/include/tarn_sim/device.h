// What running kernel code can ask of the emulated GPU. Every call is made by one emulated CUDA
// thread (a fiber of the block that the calling host thread is executing); calls that synchronise
// (barriers, shuffles, collectives) suspend that fiber until the operation completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cuda_runtime_api.h>

namespace tarn::sim {

// ---- indices ----------------------------------------------------------------------------------------
uint3 thread_idx();
uint3 block_idx();
dim3 block_dim();
dim3 grid_dim();
unsigned linear_thread_idx();  // x + y*dim.x + z*dim.x*dim.y
unsigned block_thread_count();

// ---- barriers ---------------------------------------------------------------------------------------
// bar.sync 0 over all threads of the block (__syncthreads).
void sync_threads();
// bar.sync id, count / bar.arrive id, count. Arrival is per warp; count must be a multiple of 32 and
// the same for all users of one id until the barrier completes; arrive-only warps do not wait.
void barrier_sync(unsigned id, unsigned count);
void barrier_arrive(unsigned id, unsigned count);
// __syncwarp(mask): the lanes of mask meet.
void sync_warp(unsigned mask);

// ---- shuffles ---------------------------------------------------------------------------------------
// Lanes of `mask` exchange 32-bit values in lockstep: each lane of the mask must arrive at the
// same kind of shuffle; the calling lane must be in the mask.
uint32_t shfl_sync_u32(unsigned mask, uint32_t value, int src_lane);
uint32_t shfl_xor_sync_u32(unsigned mask, uint32_t value, int lane_mask);

// __all_sync(mask, pred): whether pred holds on every lane of mask, under the shuffles' rules.
bool all_sync(unsigned mask, bool pred);

template <class T>
inline T shfl_sync(unsigned mask, T value, int src_lane) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8), "32- or 64-bit values");
  uint32_t w[sizeof(T) / 4];
  std::memcpy(w, &value, sizeof(T));
  for (auto& x : w) x = shfl_sync_u32(mask, x, src_lane);
  std::memcpy(&value, w, sizeof(T));
  return value;
}

template <class T>
inline T shfl_xor_sync(unsigned mask, T value, int lane_mask) {
  static_assert(std::is_trivially_copyable_v<T> && (sizeof(T) == 4 || sizeof(T) == 8), "32- or 64-bit values");
  uint32_t w[sizeof(T) / 4];
  std::memcpy(w, &value, sizeof(T));
  for (auto& x : w) x = shfl_xor_sync_u32(mask, x, lane_mask);
  std::memcpy(&value, w, sizeof(T));
  return value;
}

// ---- collectives ------------------------------------------------------------------------------------
// Rendezvous of the `count` consecutive threads starting at `first_thread` (a warp, a warpgroup) at
// one collective operation named `what`. Each participant passes a pointer to its own operand record;
// when the last one arrives, `op(ctx, records)` runs once (on the last participant, with the `ctx` it
// passed, after the participants' clocks were joined), with records[i] the record of thread
// first_thread + i, and then all participants resume. Participants that arrive at a different
// collective, or never arrive, fail the launch with a report. A collective orders no memory accesses
// between its participants (only barriers and sync_warp do).
using CollectiveOp = void (*)(void* ctx, void* const* records);
void collective(const char* what, unsigned first_thread, unsigned count, void* record, CollectiveOp op, void* ctx);

// ---- shared memory ---------------------------------------------------------------------------------
// The block's shared window, laid as the hardware lays it: the 1024 bytes the platform reserves,
// the kernel's static arrays, then dynamic shared memory at the next 16-byte boundary (all CUDA
// promises: 1024-byte aligned only while the kernel has no static shared memory). Static arrays
// are declared as the kernel runs: on a kernel's first launch, an array declared after the kernel
// took its dynamic base and not fitting below it is placed after the dynamic region instead; later
// launches know the kernel's static size and lay every array before the dynamic region.
void* dynamic_smem();
std::size_t dynamic_smem_size();
// A static __shared__ array identified by `key` (one per declaration): the same storage for every
// thread of the block. Its contents are undefined at block start, as on hardware.
void* static_smem(const char* key, std::size_t bytes, std::size_t align);
// Generic pointer <-> 32-bit shared-window address (cvta.to.shared / cvta.shared).
uint32_t smem_address(const void* generic);
void* smem_pointer(uint32_t shared_address);
// True when [p, p + bytes) lies inside the block's usable shared memory: the dynamic region and the
// static arrays declared so far (not the reserved first kilobyte).
bool in_smem(const void* p, std::size_t bytes);

// ---- printf and trap -------------------------------------------------------------------------------
// Device printf: buffered per block and written to standard output in block order after the launch.
int device_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Ends the launch with cudaErrorIllegalInstruction, sticky for every later runtime call.
[[noreturn]] void trap();

// ---- launch failures --------------------------------------------------------------------------------
// Ends the running launch with `error` and a report naming what went wrong and where; the report is
// written to standard error and kept for last_failure_message(). Used by the emulator's checkers.
[[noreturn]] void fail_launch(cudaError_t error, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tarn::sim

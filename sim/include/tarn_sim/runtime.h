// The emulated CUDA runtime: the calls the library's launchers make, with the real runtime's error
// codes, strings and rules, on one emulated SM90 device. Kernels run to completion inside the launch
// call (blocks spread over the host's cores); an error raised while a kernel runs (trap, checker
// failure, deadlock) is sticky from then on, as a device exception is on real hardware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <cuda_runtime_api.h>

#include "tarn_sim/global_memory.h"

namespace tarn::sim {

// Properties of the emulated device. TARN_SIM_SM_COUNT and TARN_SIM_CC ("9.0") override the
// multiprocessor count and compute capability (they configure the emulated platform, for tests).
struct DeviceProperties {
  int multiprocessor_count = 132;
  int major = 9;
  int minor = 0;
  int max_shared_memory_per_block_optin = 232448;  // 227 KiB
  int shared_memory_per_block = 49152;             // default dynamic limit without opt-in
  int reserved_shared_memory_per_block = 1024;
};
const DeviceProperties& device_properties();

// Whether launches check kernel code: TARN_SIM_CHECKS=0 makes them results-only (read at every
// launch). Results-only launches compute the same results but keep no race, fence or barrier
// bookkeeping: shared-memory races, accesses to incomplete copies or in-flight operands, missing
// proxy fences, changed product registers and ordinary shared accesses outside the allocation go
// unreported, so they are unfit for testing kernels. Launch-shape and barrier-use errors, the
// checks of emulated instructions' addresses and the global-memory check stay.
bool checks_enabled();

namespace rt {
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value);
template <class Kernel, std::enable_if_t<std::is_function_v<Kernel>, int> = 0>
inline cudaError_t cudaFuncSetAttribute(Kernel* kernel, cudaFuncAttribute attr, int value) {
  // Qualified: argument-dependent lookup would also find the toolkit's declaration.
  return rt::cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attr, value);
}
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);
// The driver's entry points (tarn_sim/tma.h: cuTensorMapEncodeTiled) as the runtime hands them out: the
// emulated driver is CUDA 13.0's, a later version is cudaErrorInvalidValue, an unknown symbol or one
// newer than `version` gives a null function and cudaSuccess (with the status saying which).
cudaError_t cudaGetDriverEntryPointByVersion(const char* symbol, void** func, unsigned int version,
                                             unsigned long long flags,
                                             cudaDriverEntryPointQueryResult* status = nullptr);
cudaError_t cudaGetDriverEntryPoint(const char* symbol, void** func, unsigned long long flags,
                                    cudaDriverEntryPointQueryResult* status = nullptr);
}  // namespace rt

// What a launch asks beyond its grid: the attributes of cudaLaunchKernelEx.
struct LaunchOptions {
  dim3 cluster{1, 1, 1};         // cudaLaunchAttributeClusterDimension: the cluster shape in blocks
  bool explicit_cluster = false;  // a cluster shape was given (%is_explicit_cluster)
  bool programmatic = false;      // cudaLaunchAttributeProgrammaticStreamSerialization
};

// A kernel's compiled cluster shape (__cluster_dims__ on the GPU): every launch of `func` runs with
// it, and a launch attribute may repeat it but not change it. Called by the static initialiser that
// TARN_CLUSTER_KERNEL (tarn_mla/hw/sm90_cluster.h) places beside the kernel; returns true.
bool register_cluster_shape(const void* func, dim3 shape);

// Reads the attributes of a cudaLaunchKernelEx configuration into `options`: cudaErrorInvalidValue
// for a malformed attribute, cudaErrorNotSupported for one the emulator does not model.
cudaError_t read_launch_attributes(const cudaLaunchConfig_t& config, LaunchOptions* options);

// Launch `body` once per thread of a grid of blocks (what `kernel<<<grid, block, smem, stream>>>`
// does). `func` identifies the kernel for its attributes and in reports. Returns the launch's
// error (also recorded as the last error).
cudaError_t launch(const void* func, const char* name, dim3 grid, dim3 block, std::size_t dynamic_smem,
                   cudaStream_t stream, const LaunchOptions& options, const std::function<void()>& body);
inline cudaError_t launch(const void* func, const char* name, dim3 grid, dim3 block, std::size_t dynamic_smem,
                          cudaStream_t stream, const std::function<void()>& body) {
  return launch(func, name, grid, block, dynamic_smem, stream, LaunchOptions{}, body);
}

template <class... Params, class... Args>
cudaError_t launch_kernel_with(const char* name, const LaunchOptions& options, void (*kernel)(Params...), dim3 grid,
                               dim3 block, std::size_t dynamic_smem, cudaStream_t stream, Args&&... args) {
  // Arguments are copied once per launch, as the kernel's parameter space is; every thread then
  // receives its own by-value copy. Kernel code reads the space (and the body handing it over) in
  // place, so both are device memory of the launch for the global-memory check.
  struct Space {
    void (*kernel)(Params...);
    std::tuple<std::decay_t<Params>...> params;
  } space{kernel, std::tuple<std::decay_t<Params>...>(std::forward<Args>(args)...)};
  const std::function<void()> body = [s = &space] { std::apply(s->kernel, s->params); };
  GlobalMemoryScope parameter_space(GlobalMemoryScope::kRangesOnly);
  parameter_space.add(&space, sizeof space);
  parameter_space.add(&body, sizeof body);
  return launch(reinterpret_cast<const void*>(kernel), name, grid, block, dynamic_smem, stream, options, body);
}

template <class... Params, class... Args>
cudaError_t launch_kernel(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block, std::size_t dynamic_smem,
                          cudaStream_t stream, Args&&... args) {
  return launch_kernel_with(name, LaunchOptions{}, kernel, grid, block, dynamic_smem, stream, std::forward<Args>(args)...);
}

// cudaLaunchKernelEx: the configuration's grid, block, dynamic shared memory, stream and attributes.
template <class... Params, class... Args>
cudaError_t launch_kernel_ex(const char* name, const cudaLaunchConfig_t& config, void (*kernel)(Params...),
                             Args&&... args) {
  LaunchOptions options;
  if (cudaError_t e = read_launch_attributes(config, &options); e != cudaSuccess) return e;
  return launch_kernel_with(name, options, kernel, config.gridDim, config.blockDim, config.dynamicSmemBytes,
                            config.stream, std::forward<Args>(args)...);
}

// What the last failed launch reported (checker message, deadlock report, trap), for tests.
std::string last_failure_message();

// Tests only: clears a sticky error, the calling thread's last error and the kernels' attributes, as a
// new process would have them.
void reset_device_for_tests();
// Tests only: the schedule of later launches, as TARN_SIM_SCHEDULE=<seed> sets it (0: the fixed order).
void set_schedule_for_tests(uint64_t seed);

}  // namespace tarn::sim

// Per-build host platform calls of the operator entries: which device the operators serve, its
// properties, the device guard and the stream to queue work on.
//
// GPU build: PyTorch's CUDA context, guard and current stream.
// Emulated build: host memory stands for device memory, so the operators take CPU tensors; the
// device is the emulator's single SM90 device and all work runs on its null stream.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/DeviceType.h>
#include <cuda_runtime_api.h>

#include <vector>

#if defined(TARN_EMULATED)
#include "tarn_sim/global_memory.h"
#include "tarn_sim/runtime.h"
#else
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAGuard.h>
#endif

namespace tarn::host {

struct DeviceProperties {
  int major;
  int minor;
  int multiprocessor_count;
};

}  // namespace tarn::host

#if defined(TARN_HOST_PLATFORM)
#include TARN_HOST_PLATFORM  // a test's stand-in for the declarations below
#else
namespace tarn::host {

#if defined(TARN_EMULATED)

// Tensors of this device type are the "device" tensors of this build.
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CPU;

inline DeviceProperties current_device_properties() {
  const sim::DeviceProperties& p = sim::device_properties();  // honours TARN_SIM_SM_COUNT / TARN_SIM_CC
  return {p.major, p.minor, p.multiprocessor_count};
}

// There is one emulated device: nothing to switch.
class DeviceGuard {
 public:
  explicit DeviceGuard(c10::Device) {}
};

inline cudaStream_t current_stream() { return nullptr; }

// The storage of every tensor a call hands its kernels is that call's device memory: for as long as
// this object lives, the emulator fails a launch whose kernel code touches any other address (as
// the GPU faults on unmapped memory) instead of letting it read or write the host's memory.
class LaunchMemory {
 public:
  template <class... Tensors>
  explicit LaunchMemory(const Tensors&... tensors) {
    (add(tensors), ...);
  }

 private:
  void add(const at::Tensor& t) {
    if (t.defined() && t.has_storage()) scope_.add(t.storage().data(), t.storage().nbytes());
  }
  void add(const std::vector<at::Tensor>& ts) {  // a call's list of tensors (the merge's states)
    for (const at::Tensor& t : ts) add(t);
  }
  sim::GlobalMemoryScope scope_;
};

#else

constexpr c10::DeviceType kDeviceType = c10::DeviceType::CUDA;

inline DeviceProperties current_device_properties() {
  const cudaDeviceProp* p = at::cuda::getCurrentDeviceProperties();
  return {p->major, p->minor, p->multiProcessorCount};
}

using DeviceGuard = c10::cuda::CUDAGuard;

inline cudaStream_t current_stream() { return at::cuda::getCurrentCUDAStream().stream(); }

// The GPU itself faults on memory no allocation maps.
class LaunchMemory {
 public:
  template <class... Tensors>
  explicit LaunchMemory(const Tensors&...) {}
};

#endif

}  // namespace tarn::host
#endif

// CUDA runtime calls made by the launchers, per build: the real runtime on the GPU build, the
// emulator's runtime on the emulated build. Same names and semantics in both, under tarn::rt.
#pragma once

#include <cuda_runtime_api.h>

#if defined(TARN_EMULATED)
#include "tarn_sim/runtime.h"
namespace tarn::rt {
using sim::rt::cudaDeviceGetAttribute;
using sim::rt::cudaDeviceSynchronize;
using sim::rt::cudaFuncSetAttribute;
using sim::rt::cudaGetDriverEntryPointByVersion;
using sim::rt::cudaGetErrorString;
using sim::rt::cudaGetLastError;
using sim::rt::cudaPeekAtLastError;
}  // namespace tarn::rt
#else
namespace tarn::rt {
using ::cudaDeviceGetAttribute;
using ::cudaDeviceSynchronize;
using ::cudaGetDriverEntryPointByVersion;
using ::cudaGetErrorString;
using ::cudaGetLastError;
using ::cudaPeekAtLastError;
template <class Kernel>
inline cudaError_t cudaFuncSetAttribute(Kernel* kernel, cudaFuncAttribute attr, int value) {
  return ::cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attr, value);
}
}  // namespace tarn::rt
#endif

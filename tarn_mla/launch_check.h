// Launch-path diagnostics of the host launchers. These never throw: a launch that cannot be made or
// that the runtime refused leaves nothing sensible to return, so the process reports the place and
// ends. Keep each use on one source line: the line printed is the line of the use.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "tarn_mla/device_runtime.h"

#define TARN_HOST_ASSERT(cond)                                                              \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", __FILE__, __LINE__, #cond);   \
      std::exit(1);                                                                         \
    }                                                                                       \
  } while (0)

#define TARN_CUDA_CHECK(call)                                                               \
  do {                                                                                      \
    const cudaError_t tarn_status_ = (call);                                                \
    if (tarn_status_ != cudaSuccess) {                                                      \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", __FILE__, __LINE__,                  \
                   ::tarn::rt::cudaGetErrorString(tarn_status_));                           \
      std::exit(1);                                                                         \
    }                                                                                       \
  } while (0)

// Launch-path diagnostics of the host launchers. These never throw: a launch that cannot be made or
// that the runtime refused leaves nothing sensible to return, so the process reports the place and
// ends. Each report names its documented place (diagnostic_places.h), not the line it stands on.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "tarn_mla/hw/device_runtime.h"
#include "tarn_mla/diagnostic_places.h"

// TARN_HOST_ASSERT(TARN_REPORT_AT_..., cond)
#define TARN_HOST_ASSERT(place, cond)                                                                                \
  do {                                                                                                               \
    if (!(cond)) {                                                                                                   \
      std::fprintf(stderr, "Assertion failed (%s:%d): %s\n", TARN_PLACE_FILE(place), TARN_PLACE_LINE(place), #cond); \
      std::exit(1);                                                                                                  \
    }                                                                                                                \
  } while (0)

// TARN_CUDA_CHECK(TARN_REPORT_AT_..., runtime call)
#define TARN_CUDA_CHECK(place, call)                                                                   \
  do {                                                                                                 \
    const cudaError_t tarn_status_ = (call);                                                           \
    if (tarn_status_ != cudaSuccess) {                                                                 \
      std::fprintf(stderr, "CUDA error (%s:%d): %s\n", TARN_PLACE_FILE(place), TARN_PLACE_LINE(place), \
                   ::tarn::rt::cudaGetErrorString(tarn_status_));                                      \
      std::exit(1);                                                                                    \
    }                                                                                                  \
  } while (0)

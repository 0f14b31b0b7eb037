// The namespace of everything kernel code defines (the hardware layer, the kernels, their launchers).
//
// The emulated build compiles the attention sources twice into one module: a checked copy,
// instrumented for the emulator's checkers, and a results-only copy without that instrumentation
// (built with TARN_RESULTS_ONLY_COPY; emulated/launchers.cpp picks one per call). Their inline
// functions and templates must never be merged by the linker, or one copy would run the other's
// code, so each copy's definitions sit in an inline namespace of its own: tarn::checked or
// tarn::results_only. Kernel code still names them tarn::..., and the GPU build, which has one
// copy, has no inner namespace at all (its kernels' names stay tarn::...).
#pragma once

#if defined(TARN_EMULATED)
#if defined(TARN_RESULTS_ONLY_COPY)
#define TARN_KERNEL_COPY results_only
#else
#define TARN_KERNEL_COPY checked
#endif
#define TARN_KERNEL_NAMESPACE_BEGIN \
  namespace tarn {                  \
  inline namespace TARN_KERNEL_COPY {
#define TARN_KERNEL_NAMESPACE_END \
  }                               \
  }
#else
#define TARN_KERNEL_NAMESPACE_BEGIN namespace tarn {
#define TARN_KERNEL_NAMESPACE_END }
#endif

// Global memory of the emulated GPU. Host memory stands for device memory, so a kernel with a bad
// index would otherwise read or write whatever host memory lies at the address, where the GPU would
// fault on unmapped memory. While a GlobalMemoryScope is open, the emulator holds kernel code to the
// memory it was given: every global access of kernel code (ordinary loads and stores through the
// compiler's instrumentation, cp.async sources) outside the registered ranges and outside the calling
// thread's own stack fails the launch with cudaErrorIllegalAddress ("an illegal memory access was
// encountered"), sticky as the device exception is, with a report naming the thread, the block and
// the address. Nothing is touched at the illegal address.
//
// The registered set is process-wide: while several scopes are open (calls on several host threads),
// a launch may use the ranges of all of them. With no scope open, global accesses are not checked
// (the emulator's own tests launch on memory they never register).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarn::sim {

class GlobalMemoryScope {
 public:
  // kRangesOnly adds ranges without switching the check on (a launch's parameter space).
  enum Mode { kStrict, kRangesOnly };
  explicit GlobalMemoryScope(Mode mode = kStrict);
  ~GlobalMemoryScope();
  GlobalMemoryScope(const GlobalMemoryScope&) = delete;
  GlobalMemoryScope& operator=(const GlobalMemoryScope&) = delete;

  // [p, p + bytes) is device memory until the scope closes. Empty ranges are ignored.
  void add(const void* p, std::size_t bytes);

 private:
  Mode mode_;
  std::vector<unsigned> slots_;
};

namespace check {

// Open scopes; 0 switches the check off.
extern std::atomic<unsigned> g_global_scopes;
// The running fiber's stack, [t_stack_lo, t_stack_lo + t_stack_bytes); t_stack_bytes is 0 while the
// host thread is not executing kernel code (host code of kernel translation units is not checked).
extern __attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stack_lo;
extern __attribute__((tls_model("initial-exec"))) thread_local uintptr_t t_stack_bytes;

// Slow path: fails the launch unless [p, p + bytes) lies inside one registered range.
void global_access_slow(const void* p, std::size_t bytes, bool write, const char* what);

// An access of kernel code that its type promises to be naturally aligned but is not: fails the
// launch with cudaErrorMisalignedAddress ("misaligned address"), sticky, naming the thread, the block
// and the address (shared or global). Ignored outside kernel code (host code of kernel translation
// units is instrumented too).
void misaligned(const void* p, std::size_t bytes, bool write);
// The same for an access described by `what` that needs `align` bytes; `source` (or null) is
// appended to the report.
void misaligned_access(const void* p, std::size_t align, const char* what, const char* source);

// A global (not shared-memory) access of the calling emulated thread.
inline void global_access(const void* p, std::size_t bytes, bool write, const char* what) {
  if (__builtin_expect(g_global_scopes.load(std::memory_order_relaxed) != 0, 0) && t_stack_bytes != 0 &&
      uintptr_t(p) - t_stack_lo >= t_stack_bytes)
    global_access_slow(p, bytes, write, what);
}

}  // namespace check
}  // namespace tarn::sim

// Entry points of the compiler's thread-sanitizer instrumentation, implemented by the emulator
// (libtsan is not linked). Kernel translation units are compiled with -fsanitize=thread, so every
// ordinary load and store of kernel code calls one of these; accesses outside the running block's
// shared window (registers spilled to the fiber stack, global memory, host code) return at once,
// the rest feed the shared-memory checkers.
//
// Atomics are performed (sequentially consistent) but not checked: kernels of this library use none
// on shared memory, and treating them as plain accesses would report the races they exist to allow.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarn_sim/check.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/sync_order.h"

using tarn::sim::check::in_window;
using tarn::sim::check::on_read;
using tarn::sim::check::on_write;

// Hidden: the hooks serve this binary's instrumented code and must not interpose on anything else in
// the process.
#define TARN_TSAN_EXPORT extern "C" __attribute__((visibility("hidden"), used))

namespace {
// Most instrumented accesses are to the fiber stacks and to global memory: reject them with one
// compare against the host thread's window before anything else.
inline bool maybe_shared(const void* p) {
  const unsigned char* w = tarn::sim::check::t_window;
  return w == nullptr || std::size_t(static_cast<const unsigned char*>(p) - w) < tarn::sim::kSharedWindowBytes;
}
// Everything else is held to the launch's device memory and the thread's own stack (global_memory.h).
inline void rd(const void* p, std::size_t n) {
  if (__builtin_expect(maybe_shared(p), 0) && in_window(p)) on_read(p, n);
  else tarn::sim::check::global_access(p, n, false, "load");
}
inline void wr(const void* p, std::size_t n) {
  if (__builtin_expect(maybe_shared(p), 0) && in_window(p)) on_write(p, n);
  else tarn::sim::check::global_access(p, n, true, "store");
}
}  // namespace

TARN_TSAN_EXPORT void __tsan_init() {}
TARN_TSAN_EXPORT void __tsan_func_entry(void*) {}
TARN_TSAN_EXPORT void __tsan_func_exit() {}
TARN_TSAN_EXPORT void __tsan_ignore_thread_begin() {}
TARN_TSAN_EXPORT void __tsan_ignore_thread_end() {}

#define TARN_TSAN_ACCESS(N)                                                                  \
  TARN_TSAN_EXPORT void __tsan_read##N(void* p) { rd(p, N); }                                \
  TARN_TSAN_EXPORT void __tsan_write##N(void* p) { wr(p, N); }                               \
  TARN_TSAN_EXPORT void __tsan_unaligned_read##N(void* p) { rd(p, N); }                      \
  TARN_TSAN_EXPORT void __tsan_unaligned_write##N(void* p) { wr(p, N); }                     \
  TARN_TSAN_EXPORT void __tsan_read##N##_pc(void* p, void*) { rd(p, N); }                    \
  TARN_TSAN_EXPORT void __tsan_write##N##_pc(void* p, void*) { wr(p, N); }                   \
  TARN_TSAN_EXPORT void __tsan_volatile_read##N(void* p) { rd(p, N); }                       \
  TARN_TSAN_EXPORT void __tsan_volatile_write##N(void* p) { wr(p, N); }
TARN_TSAN_ACCESS(1)
TARN_TSAN_ACCESS(2)
TARN_TSAN_ACCESS(4)
TARN_TSAN_ACCESS(8)
TARN_TSAN_ACCESS(16)
#undef TARN_TSAN_ACCESS

TARN_TSAN_EXPORT void __tsan_read_range(void* p, std::size_t n) { rd(p, n); }
TARN_TSAN_EXPORT void __tsan_write_range(void* p, std::size_t n) { wr(p, n); }
TARN_TSAN_EXPORT void __tsan_vptr_read(void**) {}
TARN_TSAN_EXPORT void __tsan_vptr_update(void**, void*) {}

TARN_TSAN_EXPORT void* __tsan_memcpy(void* d, const void* s, std::size_t n) {
  rd(s, n);
  wr(d, n);
  return std::memcpy(d, s, n);
}
TARN_TSAN_EXPORT void* __tsan_memmove(void* d, const void* s, std::size_t n) {
  rd(s, n);
  wr(d, n);
  return std::memmove(d, s, n);
}
TARN_TSAN_EXPORT void* __tsan_memset(void* d, int c, std::size_t n) {
  wr(d, n);
  return std::memset(d, c, n);
}

#define TARN_TSAN_ATOMIC(BITS, T)                                                                           \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_load(const volatile T* a, int) { return __atomic_load_n(a, __ATOMIC_SEQ_CST); } \
  TARN_TSAN_EXPORT void __tsan_atomic##BITS##_store(volatile T* a, T v, int) { __atomic_store_n(a, v, __ATOMIC_SEQ_CST); } \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_exchange(volatile T* a, T v, int) {                             \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                                    \
  }                                                                                                          \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_fetch_add(volatile T* a, T v, int) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); } \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_fetch_sub(volatile T* a, T v, int) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); } \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_fetch_and(volatile T* a, T v, int) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); } \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_fetch_or(volatile T* a, T v, int) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }   \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_fetch_xor(volatile T* a, T v, int) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); } \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_fetch_nand(volatile T* a, T v, int) {                           \
    return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST);                                                    \
  }                                                                                                          \
  TARN_TSAN_EXPORT int __tsan_atomic##BITS##_compare_exchange_strong(volatile T* a, T* c, T v, int, int) { \
    return __atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                \
  }                                                                                                          \
  TARN_TSAN_EXPORT int __tsan_atomic##BITS##_compare_exchange_weak(volatile T* a, T* c, T v, int, int) {   \
    return __atomic_compare_exchange_n(a, c, v, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                 \
  }                                                                                                          \
  TARN_TSAN_EXPORT T __tsan_atomic##BITS##_compare_exchange_val(volatile T* a, T c, T v, int, int) {       \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                      \
    return c;                                                                                                \
  }
TARN_TSAN_ATOMIC(8, char)
TARN_TSAN_ATOMIC(16, short)
TARN_TSAN_ATOMIC(32, int)
TARN_TSAN_ATOMIC(64, long)
#undef TARN_TSAN_ATOMIC

TARN_TSAN_EXPORT void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
TARN_TSAN_EXPORT void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

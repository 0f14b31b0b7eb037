// Entry points of the compiler's thread-sanitizer instrumentation, implemented by the emulator
// (libtsan is not linked). Kernel translation units are compiled with -fsanitize=thread, so every
// ordinary load and store of kernel code calls one of these; accesses outside the running block's
// shared window (registers spilled to the fiber stack, global memory, host code) return at once,
// the rest feed the shared-memory checkers.
//
// The hooks of naturally aligned accesses (the compiler calls the unaligned_ and range forms where
// the type promises less) hold kernel code to that alignment, as the hardware does for every
// vector access: one mask test on the address.
//
// Atomics are performed (sequentially consistent) but not checked: kernels of this library use none
// on shared memory, and treating them as plain accesses would report the races they exist to allow.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarn_sim/check.h"
#include "tarn_sim/dependent_launch.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/sync_order.h"

using tarn::sim::check::in_window;
using tarn::sim::check::on_read;
using tarn::sim::check::on_write;
using tarn::sim::check::t_checks;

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
// Everything else is held to the launch's device memory and the thread's own stack (global_memory.h),
// and seen by the dependent-launch check (dependent_launch.h).
inline void rd(const void* p, std::size_t n) {
  if (__builtin_expect(maybe_shared(p), 0) && in_window(p)) {
    if (t_checks) on_read(p, n);
  } else {
    tarn::sim::check::global_access(p, n, false, "load");
    tarn::sim::check::grid_dependency_access(p, n, false, "load");
  }
}
inline void wr(const void* p, std::size_t n) {
  if (__builtin_expect(maybe_shared(p), 0) && in_window(p)) {
    if (t_checks) on_write(p, n);
  } else {
    tarn::sim::check::global_access(p, n, true, "store");
    tarn::sim::check::grid_dependency_access(p, n, true, "store");
  }
}
template <std::size_t N>
__attribute__((noinline)) void rd_aligned_slow(const void* p) {
  if (__builtin_expect((reinterpret_cast<uintptr_t>(p) & (N - 1)) != 0, 0)) tarn::sim::check::misaligned(p, N, false);
  rd(p, N);
}
template <std::size_t N>
__attribute__((noinline)) void wr_aligned_slow(const void* p) {
  if (__builtin_expect((reinterpret_cast<uintptr_t>(p) & (N - 1)) != 0, 0)) tarn::sim::check::misaligned(p, N, true);
  wr(p, N);
}
// An aligned access to the running fiber's own stack (a register the compiler spilled: most
// accesses) has nothing to check; decided without a call, so that the hook stays a leaf until it
// hands everything else to the full path.
template <std::size_t N>
inline bool own_stack_aligned(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return (a & (N - 1)) == 0 && a - tarn::sim::check::t_stack_lo < tarn::sim::check::t_stack_bytes;
}
template <std::size_t N>
inline void rd_aligned(const void* p) {
  if (__builtin_expect(own_stack_aligned<N>(p), 1)) return;
  rd_aligned_slow<N>(p);
}
template <std::size_t N>
inline void wr_aligned(const void* p) {
  if (__builtin_expect(own_stack_aligned<N>(p), 1)) return;
  wr_aligned_slow<N>(p);
}
}  // namespace

TARN_TSAN_EXPORT void __tsan_init() {}
TARN_TSAN_EXPORT void __tsan_func_entry(void*) {}
TARN_TSAN_EXPORT void __tsan_func_exit() {}
TARN_TSAN_EXPORT void __tsan_ignore_thread_begin() {}
TARN_TSAN_EXPORT void __tsan_ignore_thread_end() {}

#define TARN_TSAN_ACCESS(N)                                                                  \
  TARN_TSAN_EXPORT void __tsan_read##N(void* p) { rd_aligned<N>(p); }                        \
  TARN_TSAN_EXPORT void __tsan_write##N(void* p) { wr_aligned<N>(p); }                       \
  TARN_TSAN_EXPORT void __tsan_unaligned_read##N(void* p) { rd(p, N); }                      \
  TARN_TSAN_EXPORT void __tsan_unaligned_write##N(void* p) { wr(p, N); }                     \
  TARN_TSAN_EXPORT void __tsan_read##N##_pc(void* p, void*) { rd_aligned<N>(p); }            \
  TARN_TSAN_EXPORT void __tsan_write##N##_pc(void* p, void*) { wr_aligned<N>(p); }           \
  TARN_TSAN_EXPORT void __tsan_volatile_read##N(void* p) { rd_aligned<N>(p); }               \
  TARN_TSAN_EXPORT void __tsan_volatile_write##N(void* p) { wr_aligned<N>(p); }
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

// Kernel code is also compiled with -fsanitize=alignment: every dereference of a typed pointer
// tests the address against the type's alignment inline and calls these handlers when it fails. They
// see what the access hooks cannot: the compiler splits a store of a vector value built in place
// (`*reinterpret_cast<uint2*>(p) = make_uint2(a, b)`) into stores of its fields, each aligned only
// to its own size, where the hardware issues one vector store. They take the sanitizer runtime's
// place in sanitized builds too; outside kernel code they report as it does.
namespace {
struct UbsanLocation {
  const char* file;
  uint32_t line, column;
};
struct UbsanType {
  uint16_t kind, info;
  char name[1];
};
struct UbsanTypeMismatch {
  UbsanLocation loc;
  const UbsanType* type;
  unsigned char log_alignment;
  unsigned char check_kind;
};

void type_mismatch(const UbsanTypeMismatch* d, uintptr_t p, bool abort) {
  static const char* const kinds[] = {"load of", "store to", "reference binding to", "member access within",
                                      "member call on", "constructor call on"};
  const std::size_t align = std::size_t(1) << d->log_alignment;
  const char* kind = d->check_kind < 6 ? kinds[d->check_kind] : "access to";
  if (p == 0) {
    // UndefinedBehaviorSanitizer's null check (a sanitizer build) reaches this handler too, since
    // it replaces the runtime's: report it as the runtime would, so that the run names it.
    std::fprintf(stderr, "%s:%u:%u: runtime error: %s null pointer of type %s\n", d->loc.file, unsigned(d->loc.line),
                 unsigned(d->loc.column), kind, d->type->name);
    if (abort) std::abort();
    return;
  }
  if ((p & (align - 1)) == 0) return;
  if (!tarn::sim::in_kernel()) {
    std::fprintf(stderr, "%s:%u:%u: runtime error: %s misaligned address %p for type %s, which requires %zu byte alignment\n",
                 d->loc.file, unsigned(d->loc.line), unsigned(d->loc.column), kind, reinterpret_cast<void*>(p),
                 d->type->name, align);
    if (abort) std::abort();
    return;
  }
  char what[160], source[200];
  std::snprintf(what, sizeof what, "%s %s", kind, d->type->name);
  std::snprintf(source, sizeof source, "(%s:%u)", d->loc.file, unsigned(d->loc.line));
  tarn::sim::check::misaligned_access(reinterpret_cast<const void*>(p), align, what, source);
}
}  // namespace

TARN_TSAN_EXPORT void __ubsan_handle_type_mismatch_v1(const UbsanTypeMismatch* d, uintptr_t p) { type_mismatch(d, p, false); }
TARN_TSAN_EXPORT [[noreturn]] void __ubsan_handle_type_mismatch_v1_abort(const UbsanTypeMismatch* d, uintptr_t p) {
  type_mismatch(d, p, true);
  std::abort();  // not reached: the check calls it only for a misaligned address
}

TARN_TSAN_EXPORT void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
TARN_TSAN_EXPORT void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

// SM90 section of the hardware layer (included at the end of tarn_mla/hw/hw.h): tensor-core products,
// asynchronous copies, 8x8 matrix stores, the async-proxy fence, the approximate base-2
// exponential and logarithm and the conversions to 16 bits.
//
// Kernels pick their CuTe operation types here and only here:
//   tarn::hw::GmmaSS<Element, N, MajorA, MajorB>   warpgroup product 64xNx16, A and B in shared memory
//   tarn::hw::GmmaRS<Element, N, MajorB>           the same with A in registers (always K-major)
//   tarn::hw::CpAsync16 / CpAsync16Zfill           16-byte cp.async (.cg), the latter with a predicate
//   tarn::hw::StsmX4                               stmatrix .x4, non-transposed
// The GPU build uses CuTe's SM90/SM80 operations; the emulated build uses the emulator's stand-ins
// (tarn_sim/cute_ops.h), which inherit the real ones' traits (so CuTe's layouts, partitioning and
// descriptor code are the same in both builds) and run on the emulator. CuTe's own fence/commit/wait helpers compile to nothing
// (or to an invalid-path assert) on a host compile, so kernels call the wrappers below instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(TARN_EMULATED)
#include "tarn_sim/cute_ops.h"  // first: it gives CuTe the emulator's shared addresses
#endif

#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/copy_sm90.hpp>
#include <cute/arch/mma_sm90.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>

#if defined(TARN_EMULATED)
#define TARN_SM90_DEVICE inline
#else
#define TARN_SM90_DEVICE __device__ __forceinline__
#endif

TARN_KERNEL_NAMESPACE_BEGIN
namespace hw {

namespace gmma_select {
using cute::SM90::GMMA::Major;

// The CuTe SM90 GMMA operation for (element, N, A in registers, majors).
template <class Element, int N, bool kRS, Major MA, Major MB>
struct RealOp;

#define TARN_GMMA_REAL(ELEM, TAG, N)                                                              \
  template <Major MA, Major MB>                                                                   \
  struct RealOp<ELEM, N, false, MA, MB> {                                                         \
    using type = cute::SM90_64x##N##x16_F32##TAG##TAG##_SS<MA, MB>;                               \
  };                                                                                              \
  template <Major MA, Major MB>                                                                   \
  struct RealOp<ELEM, N, true, MA, MB> {                                                          \
    using type = cute::SM90_64x##N##x16_F32##TAG##TAG##_RS<MA, MB>;                               \
  };
TARN_GMMA_REAL(cutlass::bfloat16_t, BF16, 8)
TARN_GMMA_REAL(cutlass::bfloat16_t, BF16, 16)
TARN_GMMA_REAL(cutlass::bfloat16_t, BF16, 32)
TARN_GMMA_REAL(cutlass::bfloat16_t, BF16, 64)
TARN_GMMA_REAL(cutlass::bfloat16_t, BF16, 128)
TARN_GMMA_REAL(cutlass::bfloat16_t, BF16, 256)
TARN_GMMA_REAL(cutlass::half_t, F16, 8)
TARN_GMMA_REAL(cutlass::half_t, F16, 16)
TARN_GMMA_REAL(cutlass::half_t, F16, 32)
TARN_GMMA_REAL(cutlass::half_t, F16, 64)
TARN_GMMA_REAL(cutlass::half_t, F16, 128)
TARN_GMMA_REAL(cutlass::half_t, F16, 256)
#undef TARN_GMMA_REAL
}  // namespace gmma_select


// ---- the operation types kernels use ------------------------------------------------------------------
#if defined(TARN_EMULATED)
// The emulator's stand-ins (tarn_sim/cute_ops.h), each with the real operation's traits.
template <class Element, int N, cute::GMMA::Major MA = cute::GMMA::Major::K, cute::GMMA::Major MB = cute::GMMA::Major::K>
using GmmaSS = sim::cute_ops::Gmma<typename gmma_select::RealOp<Element, N, false, MA, MB>::type, Element, N, false, MA, MB>;
template <class Element, int N, cute::GMMA::Major MB = cute::GMMA::Major::K>
using GmmaRS = sim::cute_ops::Gmma<typename gmma_select::RealOp<Element, N, true, cute::GMMA::Major::K, MB>::type, Element, N,
                                   true, cute::GMMA::Major::K, MB>;
using CpAsync16 = sim::cute_ops::CpAsync16;
using CpAsync16Zfill = sim::cute_ops::CpAsync16Zfill;
using StsmX4 = sim::cute_ops::StsmX4;
#else
template <class Element, int N, cute::GMMA::Major MA = cute::GMMA::Major::K, cute::GMMA::Major MB = cute::GMMA::Major::K>
using GmmaSS = typename gmma_select::RealOp<Element, N, false, MA, MB>::type;
template <class Element, int N, cute::GMMA::Major MB = cute::GMMA::Major::K>
using GmmaRS = typename gmma_select::RealOp<Element, N, true, cute::GMMA::Major::K, MB>::type;
using CpAsync16 = cute::SM80_CP_ASYNC_CACHEGLOBAL<cute::uint128_t>;
using CpAsync16Zfill = cute::SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<cute::uint128_t>;
using StsmX4 = cute::SM90_U32x4_STSM_N;
#endif

// ---- warpgroup product ordering ---------------------------------------------------------------------------
// wgmma.fence: before the first product of a batch, and after any access to its accumulator or
// register-A operands.
TARN_SM90_DEVICE void warpgroup_fence() {
#if defined(TARN_EMULATED)
  sim::wgmma_fence();
#else
  cute::warpgroup_arrive();
#endif
}
// wgmma.commit_group: the warpgroup's products issued since the last commit become one group.
TARN_SM90_DEVICE void warpgroup_commit() {
#if defined(TARN_EMULATED)
  sim::wgmma_commit();
#else
  cute::warpgroup_commit_batch();
#endif
}
// wgmma.wait_group N: all but the N most recent groups are complete (their results are in registers).
template <int N>
TARN_SM90_DEVICE void warpgroup_wait() {
  static_assert(N >= 0 && N <= 7, "wgmma.wait_group takes 0..7");
#if defined(TARN_EMULATED)
  sim::wgmma_wait(N);
#else
  cute::warpgroup_wait<N>();
#endif
}

// ---- asynchronous copies ----------------------------------------------------------------------------------
TARN_SM90_DEVICE void cp_async_commit() {
#if defined(TARN_EMULATED)
  sim::cp_async_commit();
#else
  cute::cp_async_fence();
#endif
}
// N = 0 is wait_all (commit and wait for everything), as CuTe's cp_async_wait<0> emits.
template <int N>
TARN_SM90_DEVICE void cp_async_wait() {
#if defined(TARN_EMULATED)
  if constexpr (N == 0)
    sim::cp_async_wait_all();
  else
    sim::cp_async_wait(N);
#else
  cute::cp_async_wait<N>();
#endif
}

// ---- mbarriers -------------------------------------------------------------------------------------------
// 8-byte barrier objects in shared memory (see tarn_sim/sm90.h for the rules the emulator checks).
// Release arrivals and acquire waits at CTA scope; waits on a phase parity.
TARN_SM90_DEVICE uint32_t smem_u32(const void* p) { return uint32_t(__cvta_generic_to_shared(p)); }

TARN_SM90_DEVICE void mbarrier_init(uint64_t* bar, uint32_t count) {
#if defined(TARN_EMULATED)
  sim::mbarrier_init(bar, count);
#else
  asm volatile("mbarrier.init.shared::cta.b64 [%0], %1;\n" ::"r"(smem_u32(bar)), "r"(count) : "memory");
#endif
}
TARN_SM90_DEVICE void mbarrier_inval(uint64_t* bar) {
#if defined(TARN_EMULATED)
  sim::mbarrier_inval(bar);
#else
  asm volatile("mbarrier.inval.shared::cta.b64 [%0];\n" ::"r"(smem_u32(bar)) : "memory");
#endif
}
TARN_SM90_DEVICE void mbarrier_arrive(uint64_t* bar) {
#if defined(TARN_EMULATED)
  sim::mbarrier_arrive(bar, 1, 0);
#else
  asm volatile("mbarrier.arrive.release.cta.shared::cta.b64 _, [%0];\n" ::"r"(smem_u32(bar)) : "memory");
#endif
}
TARN_SM90_DEVICE void mbarrier_arrive(uint64_t* bar, uint32_t count) {
#if defined(TARN_EMULATED)
  sim::mbarrier_arrive(bar, count, 0);
#else
  asm volatile("mbarrier.arrive.release.cta.shared::cta.b64 _, [%0], %1;\n" ::"r"(smem_u32(bar)), "r"(count) : "memory");
#endif
}
TARN_SM90_DEVICE void mbarrier_arrive_expect_tx(uint64_t* bar, uint32_t tx_bytes) {
#if defined(TARN_EMULATED)
  sim::mbarrier_arrive(bar, 1, tx_bytes);
#else
  asm volatile("mbarrier.arrive.expect_tx.release.cta.shared::cta.b64 _, [%0], %1;\n" ::"r"(smem_u32(bar)),
               "r"(tx_bytes) : "memory");
#endif
}
TARN_SM90_DEVICE void mbarrier_expect_tx(uint64_t* bar, uint32_t tx_bytes) {
#if defined(TARN_EMULATED)
  sim::mbarrier_expect_tx(bar, tx_bytes);
#else
  asm volatile("mbarrier.expect_tx.relaxed.cta.shared::cta.b64 [%0], %1;\n" ::"r"(smem_u32(bar)), "r"(tx_bytes)
               : "memory");
#endif
}
TARN_SM90_DEVICE void mbarrier_complete_tx(uint64_t* bar, uint32_t tx_bytes) {
#if defined(TARN_EMULATED)
  sim::mbarrier_complete_tx(bar, tx_bytes);
#else
  asm volatile("mbarrier.complete_tx.relaxed.cta.shared::cta.b64 [%0], %1;\n" ::"r"(smem_u32(bar)), "r"(tx_bytes)
               : "memory");
#endif
}
#if !defined(TARN_EMULATED)
#define TARN_MBARRIER_WAIT_PARITY(OP)                                                                          \
  uint32_t done;                                                                                               \
  asm volatile("{\n .reg .pred p;\n mbarrier." OP ".parity.acquire.cta.shared::cta.b64 p, [%1], %2;\n"            \
               " selp.u32 %0, 1, 0, p;\n}\n"                                                                      \
               : "=r"(done)                                                                                    \
               : "r"(smem_u32(bar)), "r"(parity)                                                               \
               : "memory");                                                                                    \
  return done != 0;
#endif
// True when the phase of `parity` has completed; may return false before it has (time limit).
TARN_SM90_DEVICE bool mbarrier_try_wait_parity(uint64_t* bar, uint32_t parity) {
#if defined(TARN_EMULATED)
  return sim::mbarrier_try_wait_parity(bar, parity);
#else
  TARN_MBARRIER_WAIT_PARITY("try_wait")
#endif
}
// Non-blocking test.
TARN_SM90_DEVICE bool mbarrier_test_wait_parity(uint64_t* bar, uint32_t parity) {
#if defined(TARN_EMULATED)
  return sim::mbarrier_test_wait_parity(bar, parity);
#else
  TARN_MBARRIER_WAIT_PARITY("test_wait")
#endif
}
// Waits until the phase of `parity` has completed.
TARN_SM90_DEVICE void mbarrier_wait_parity(uint64_t* bar, uint32_t parity) {
  while (!mbarrier_try_wait_parity(bar, parity)) {
  }
}
// An arrive-on once every earlier cp.async of the calling thread has completed. The plain form
// raises the pending count first (no net change: the thread arrives as well); noinc counts as one
// of the arrivals the initialisation expects.
TARN_SM90_DEVICE void cp_async_mbarrier_arrive(uint64_t* bar) {
#if defined(TARN_EMULATED)
  sim::cp_async_mbarrier_arrive(bar, false);
#else
  asm volatile("cp.async.mbarrier.arrive.shared::cta.b64 [%0];\n" ::"r"(smem_u32(bar)) : "memory");
#endif
}
TARN_SM90_DEVICE void cp_async_mbarrier_arrive_noinc(uint64_t* bar) {
#if defined(TARN_EMULATED)
  sim::cp_async_mbarrier_arrive(bar, true);
#else
  asm volatile("cp.async.mbarrier.arrive.noinc.shared::cta.b64 [%0];\n" ::"r"(smem_u32(bar)) : "memory");
#endif
}

// A hint that the L2 cache should fetch [gmem, gmem + bytes) (16-byte aligned, a multiple of 16 bytes):
// the bytes of a later copy then come from L2 instead of HBM, without a shared buffer held for them.
TARN_SM90_DEVICE void prefetch_l2_bulk(const void* gmem, uint32_t bytes) {
#if defined(TARN_EMULATED)
  sim::prefetch_l2_bulk(gmem, bytes);
#else
  asm volatile("cp.async.bulk.prefetch.L2.global [%0], %1;\n" ::"l"(gmem), "r"(bytes) : "memory");
#endif
}

// ---- async-proxy fence --------------------------------------------------------------------------------------
// Shared memory written by ordinary stores, stmatrix or cp.async must pass this fence (in the
// writing thread, then a barrier) before a tensor-core product reads it.
TARN_SM90_DEVICE void fence_proxy_async() {
#if defined(TARN_EMULATED)
  sim::fence_proxy_async();
#else
  asm volatile("fence.proxy.async.shared::cta;\n" ::: "memory");
#endif
}

// ---- approximate base-2 exponential and logarithm (subnormals kept) ------------------------------------------
TARN_SM90_DEVICE float ex2_approx(float x) {
#if defined(TARN_EMULATED)
  return sim::ex2_approx(x);
#else
  float r;
  asm("ex2.approx.f32 %0, %1;" : "=f"(r) : "f"(x));
  return r;
#endif
}
TARN_SM90_DEVICE float lg2_approx(float x) {
#if defined(TARN_EMULATED)
  return sim::lg2_approx(x);
#else
  float r;
  asm("lg2.approx.f32 %0, %1;" : "=f"(r) : "f"(x));
  return r;
#endif
}

// ---- e4m3 to half (exact): two codes, the lower in bits 0-7, to two halves, the lower in bits 0-15 ------------
TARN_SM90_DEVICE uint32_t cvt_e4m3x2_f16x2(uint16_t codes) {
#if defined(TARN_EMULATED)
  return sim::cvt_e4m3x2_f16x2(codes);
#else
  uint32_t r;
  asm("cvt.rn.f16x2.e4m3x2 %0, %1;" : "=r"(r) : "h"(codes));
  return r;
#endif
}

// ---- float32 to Element (half or bfloat16), rounded to nearest even: two floats, lo to bits 0-15 --------------
// The emulated build takes the emulator's conversions, exact to the instruction's definition, and
// not CUTLASS's host conversion (its float16 one overflows a signed int for inputs near 2^-45, far
// below half's subnormals). The instruction's first source goes to the upper half.
template <class Element>
TARN_SM90_DEVICE uint32_t cvt_x2_f32(float lo, float hi) {
  constexpr bool kHalf = std::is_same_v<Element, cutlass::half_t>;
  static_assert(kHalf || std::is_same_v<Element, cutlass::bfloat16_t>, "16-bit element types only");
#if defined(TARN_EMULATED)
  return kHalf ? sim::cvt_f16x2_f32(lo, hi) : sim::cvt_bf16x2_f32(lo, hi);
#else
  uint32_t r;
  if constexpr (kHalf)
    asm("cvt.rn.f16x2.f32 %0, %1, %2;" : "=r"(r) : "f"(hi), "f"(lo));
  else
    asm("cvt.rn.bf16x2.f32 %0, %1, %2;" : "=r"(r) : "f"(hi), "f"(lo));
  return r;
#endif
}

}  // namespace hw
TARN_KERNEL_NAMESPACE_END

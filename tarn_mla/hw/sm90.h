// SM90 section of the hardware layer (included at the end of tarn_mla/hw/hw.h): tensor-core products,
// asynchronous copies, 8x8 matrix stores, the async-proxy fence and the approximate base-2
// exponential and logarithm.
//
// Kernels pick their CuTe operation types here and only here:
//   tarn::hw::GmmaSS<Element, N, MajorA, MajorB>   warpgroup product 64xNx16, A and B in shared memory
//   tarn::hw::GmmaRS<Element, N, MajorB>           the same with A in registers (always K-major)
//   tarn::hw::CpAsync16 / CpAsync16Zfill           16-byte cp.async (.cg), the latter with a predicate
//   tarn::hw::StsmX4                               stmatrix .x4, non-transposed
// The GPU build uses CuTe's SM90/SM80 operations; the emulated build uses operations of ours that
// inherit the real ones' traits (so CuTe's layouts, partitioning and descriptor code are the same
// in both builds) and run on the emulator. CuTe's own fence/commit/wait helpers compile to nothing
// (or to an invalid-path assert) on a host compile, so kernels call the wrappers below instead.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(TARN_EMULATED)
// CuTe's shared-address conversion is chosen when its header is parsed, and on a host compiler it
// falls back to printing an error and returning 0 (descriptors and alignment checks would then see
// address 0). So nothing of CUTLASS or CuTe may come before this point: cute/config.hpp, which every
// one of their headers includes first, defines CUTE_HOST_DEVICE.
#if defined(CUTE_HOST_DEVICE) && !defined(TARN_CVTA_PROVIDED)
#error "include tarn_mla/hw/hw.h before any CUTLASS or CuTe header: the emulated build provides CuTe's shared-address conversion"
#endif
#include "tarn_sim/device.h"
#include "tarn_sim/sm90.h"
// CuTe converts shared pointers to 32-bit shared addresses for descriptors and PTX operands; in the
// emulated build the emulator's address of the running block's shared window stands in, so
// descriptors carry the real addresses (and the 128-byte swizzle is taken on them).
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1
#define TARN_CVTA_PROVIDED 1
inline std::size_t __cvta_generic_to_shared(const void* p) { return ::tarn::sim::smem_address(p); }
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
namespace cute {
// warpgroup_fence_operand keeps the compiler from moving a fragment's register accesses across a
// product's issue and wait. On a host compile CuTe's version is an empty body per register, which
// the checked build's alignment instrumentation still walks register by register; emulated
// registers are memory in program order, so there is nothing to pin and the fragment's is empty too.
template <class T, std::size_t N, class Layout>
inline void warpgroup_fence_operand(Tensor<ArrayEngine<T, N>, Layout>&) {
  static_assert(is_static<Layout>::value, "a register fragment");
}
}  // namespace cute

#define TARN_SM90_DEVICE inline
// The copy operations' glue only hands register and pointer operands to the emulator; it is kept
// out of the kernel TUs' memory-access instrumentation (which is there for shared memory).
#define TARN_SM90_GLUE __attribute__((no_sanitize("thread")))
#else
#define TARN_SM90_DEVICE __device__ __forceinline__
#endif

namespace tarn::hw {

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

#if defined(TARN_EMULATED)
namespace emu {
using cute::SM90::GMMA::Major;

// Emulated warpgroup product. Its traits are the real operation's (see below); its mma_unpack, found
// by argument-dependent lookup in this namespace, hands the thread's operands to the emulator.
template <class Element, int N, bool kRS, Major MA, Major MB>
struct Gmma {
  using Real = typename gmma_select::RealOp<Element, N, kRS, MA, MB>::type;
  using DRegisters = void;
  using ARegisters = typename Real::ARegisters;
  using BRegisters = typename Real::BRegisters;
  using CRegisters = typename Real::CRegisters;
  static constexpr sim::GmmaOp op{N,
                                  std::is_same_v<Element, cutlass::half_t> ? sim::GmmaElem::f16 : sim::GmmaElem::bf16,
                                  kRS, MA == Major::MN, MB == Major::MN};
};

template <class Element, int N, bool kRS, Major MA, Major MB, class TD, class DLayout, class TA, class ALayout,
          class TB, class BLayout, class TC, class CLayout>
inline void mma_unpack(cute::MMA_Traits<Gmma<Element, N, kRS, MA, MB>> const& traits, cute::Tensor<TD, DLayout>& D,
                       cute::Tensor<TA, ALayout> const& A, cute::Tensor<TB, BLayout> const& B,
                       cute::Tensor<TC, CLayout> const&) {
  using Op = Gmma<Element, N, kRS, MA, MB>;
  static_assert(cute::is_rmem<TD>::value && cute::is_rmem<TA>::value && cute::is_rmem<TB>::value,
                "Expected registers in MMA_Atom::call");
  using RegTypeA = typename cute::remove_extent<typename Op::ARegisters>::type;
  cute::Tensor rA = cute::recast<RegTypeA>(A);
  cute::Tensor rB = cute::recast<uint64_t>(B);
  cute::Tensor rD = cute::recast<float>(D);
  static_assert(decltype(cute::size(rD))::value == N / 2, "accumulator fragment of one product");
  // Register i lives at rD.data() + offset i of the fragment's static layout, computed at compile
  // time (the emulator gets the base and the table: no per-register work in kernel code).
  using DLayoutT = decltype(rD.layout());
  static constexpr auto d_offsets = [] {
    cute::array<int32_t, N / 2> o{};
    for (int i = 0; i < N / 2; ++i) o[i] = int32_t(DLayoutT{}(i));
    return o;
  }();
  float* const d = rD.data();
  const uint64_t desc_b = uint64_t(rB(0));
  if constexpr (kRS) {
    static_assert(decltype(cute::size(rA))::value == 4, "RS A fragment is four 32-bit registers");
    using ALayoutT = decltype(rA.layout());
    static constexpr auto a_offsets = [] {
      cute::array<int32_t, 4> o{};
      for (int i = 0; i < 4; ++i) o[i] = int32_t(ALayoutT{}(i));
      return o;
    }();
    const uint32_t* const a = &*rA.data();
    sim::wgmma_mma(Op::op, 0, a, a_offsets.data(), desc_b, d, d_offsets.data(), int(traits.accumulate_));
  } else {
    sim::wgmma_mma(Op::op, uint64_t(rA(0)), nullptr, nullptr, desc_b, d, d_offsets.data(), int(traits.accumulate_));
  }
}

// 16-byte cp.async; the source is global memory, the destination shared memory.
struct CpAsync16 {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];
  TARN_SM90_GLUE static void copy(cute::uint128_t const& src, cute::uint128_t& dst) { sim::cp_async_16(&dst, &src, 16); }
};
struct CpAsync16Zfill {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];
  TARN_SM90_GLUE static void copy(cute::uint128_t const& src, cute::uint128_t& dst, bool pred) {
    sim::cp_async_16(&dst, &src, pred ? 16 : 0);
  }
};

// stmatrix .x4 (warp collective in the emulator).
struct StsmX4 {
  using SRegisters = uint32_t[4];
  using DRegisters = cute::uint128_t[1];
  TARN_SM90_GLUE static void copy(uint32_t const& s0, uint32_t const& s1, uint32_t const& s2, uint32_t const& s3,
                   cute::uint128_t& dst) {
    const uint32_t regs[4] = {s0, s1, s2, s3};
    sim::stmatrix_x4(&dst, regs);
  }
};
}  // namespace emu
#endif

// ---- the operation types kernels use ------------------------------------------------------------------
#if defined(TARN_EMULATED)
template <class Element, int N, cute::GMMA::Major MA = cute::GMMA::Major::K, cute::GMMA::Major MB = cute::GMMA::Major::K>
using GmmaSS = emu::Gmma<Element, N, false, MA, MB>;
template <class Element, int N, cute::GMMA::Major MB = cute::GMMA::Major::K>
using GmmaRS = emu::Gmma<Element, N, true, cute::GMMA::Major::K, MB>;
using CpAsync16 = emu::CpAsync16;
using CpAsync16Zfill = emu::CpAsync16Zfill;
using StsmX4 = emu::StsmX4;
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

}  // namespace tarn::hw

#if defined(TARN_EMULATED)
// The emulated operations take the real operations' traits: layouts, value types, thread maps.
namespace cute {
template <class Element, int N, bool kRS, SM90::GMMA::Major MA, SM90::GMMA::Major MB>
struct MMA_Traits<tarn::hw::emu::Gmma<Element, N, kRS, MA, MB>>
    : MMA_Traits<typename tarn::hw::emu::Gmma<Element, N, kRS, MA, MB>::Real> {};

template <>
struct Copy_Traits<tarn::hw::emu::CpAsync16> : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>> {};

// Not inherited: the real zero-fill traits' with() and friend copy_unpack name the real operation.
template <>
struct Copy_Traits<tarn::hw::emu::CpAsync16Zfill> {
  using Real = Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL_ZFILL<uint128_t>>;
  using ThrID = typename Real::ThrID;
  using SrcLayout = typename Real::SrcLayout;
  using DstLayout = typename Real::DstLayout;
  using RefLayout = typename Real::RefLayout;
  bool pred = true;
  CUTE_HOST_DEVICE constexpr Copy_Traits with(bool p) const { return {p}; }
  template <class TS, class SLayout, class TD, class DLayout>
  CUTE_HOST_DEVICE friend constexpr void copy_unpack(Copy_Traits const& traits, Tensor<TS, SLayout> const& src,
                                                     Tensor<TD, DLayout>& dst) {
    static_assert(is_gmem<TS>::value, "Expected gmem source for cp.async.");
    static_assert(is_smem<TD>::value, "Expected smem destination for cp.async.");
    Tensor rS = recast<uint128_t>(src);
    Tensor rD = recast<uint128_t>(dst);
    CUTE_STATIC_ASSERT_V(size(rS) == Int<1>{});
    CUTE_STATIC_ASSERT_V(size(rD) == Int<1>{});
    tarn::hw::emu::CpAsync16Zfill::copy(rS[0], rD[0], traits.pred);
  }
};

template <>
struct Copy_Traits<tarn::hw::emu::StsmX4> : Copy_Traits<SM90_U32x4_STSM_N> {};
}  // namespace cute
#endif

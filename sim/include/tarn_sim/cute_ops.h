// CuTe operations that run on the emulator, for kernel code compiled by the host compiler (the
// emulated build). Each inherits the traits of the real SM90/SM80 operation it stands for, so CuTe's
// layouts, partitioning and descriptor code are the same in both builds; only the instruction
// itself (the operation's mma_unpack or copy) hands its operands to the emulator. The kernels'
// hardware layer (tarn_mla/hw/sm90.h) picks these or the real operations; nothing else names them.
//
// CuTe chooses its shared-address conversion when its header is parsed, and on a host compiler it
// falls back to printing an error and returning 0 (descriptors and alignment checks would then see
// address 0). So this header provides the conversion first, and nothing of CUTLASS or CuTe may come
// before it: cute/config.hpp, which every one of their headers includes first, defines
// CUTE_HOST_DEVICE. Header-only: only kernel translation units, which have CuTe, include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(CUTE_HOST_DEVICE) && !defined(TARN_CVTA_PROVIDED)
#error "include tarn_mla/hw/hw.h before any CUTLASS or CuTe header: the emulated build provides CuTe's shared-address conversion"
#endif

#include "tarn_sim/device.h"
#include "tarn_sim/sm90.h"

// The emulator's address of the running block's shared window stands in for cvta.to.shared, so
// descriptors carry real addresses (and the 128-byte swizzle is taken on them).
#define CUTE_CVTA_GENERIC_TO_SHARED_ACTIVATED 1
#define TARN_CVTA_PROVIDED 1
inline std::size_t __cvta_generic_to_shared(const void* p) { return ::tarn::sim::smem_address(p); }

#include <cute/arch/copy_sm80.hpp>
#include <cute/arch/copy_sm90.hpp>
#include <cute/arch/mma_sm90.hpp>
#include <cute/atom/copy_traits_sm80.hpp>
#include <cute/atom/copy_traits_sm90.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>
#include <cute/tensor.hpp>
#include <cutlass/numeric_types.h>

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

// The copy operations' glue only hands register and pointer operands to the emulator; it is kept
// out of the kernel TUs' memory-access instrumentation (which is there for shared memory).
#define TARN_SIM_CUTE_GLUE __attribute__((no_sanitize("thread")))

namespace tarn::sim::cute_ops {
using cute::SM90::GMMA::Major;

// Warpgroup product 64xNx16 standing for the real operation Real. Its traits are Real's (see
// below); its mma_unpack, found by argument-dependent lookup in this namespace, hands the thread's
// operands to the emulator.
template <class Real_, class Element, int N, bool kRS, Major MA, Major MB>
struct Gmma {
  using Real = Real_;
  using DRegisters = void;
  using ARegisters = typename Real::ARegisters;
  using BRegisters = typename Real::BRegisters;
  using CRegisters = typename Real::CRegisters;
  static constexpr GmmaOp op{N, std::is_same_v<Element, cutlass::half_t> ? GmmaElem::f16 : GmmaElem::bf16, kRS,
                             MA == Major::MN, MB == Major::MN};
};

template <class Real, class Element, int N, bool kRS, Major MA, Major MB, class TD, class DLayout, class TA,
          class ALayout, class TB, class BLayout, class TC, class CLayout>
inline void mma_unpack(cute::MMA_Traits<Gmma<Real, Element, N, kRS, MA, MB>> const& traits, cute::Tensor<TD, DLayout>& D,
                       cute::Tensor<TA, ALayout> const& A, cute::Tensor<TB, BLayout> const& B,
                       cute::Tensor<TC, CLayout> const&) {
  using Op = Gmma<Real, Element, N, kRS, MA, MB>;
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
    wgmma_mma(Op::op, 0, a, a_offsets.data(), desc_b, d, d_offsets.data(), int(traits.accumulate_));
  } else {
    wgmma_mma(Op::op, uint64_t(rA(0)), nullptr, nullptr, desc_b, d, d_offsets.data(), int(traits.accumulate_));
  }
}

// 16-byte cp.async; the source is global memory, the destination shared memory.
struct CpAsync16 {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];
  TARN_SIM_CUTE_GLUE static void copy(cute::uint128_t const& src, cute::uint128_t& dst) { cp_async_16(&dst, &src, 16); }
};
struct CpAsync16Zfill {
  using SRegisters = cute::uint128_t[1];
  using DRegisters = cute::uint128_t[1];
  TARN_SIM_CUTE_GLUE static void copy(cute::uint128_t const& src, cute::uint128_t& dst, bool pred) {
    cp_async_16(&dst, &src, pred ? 16 : 0);
  }
};

// stmatrix .x4 (warp collective in the emulator).
struct StsmX4 {
  using SRegisters = uint32_t[4];
  using DRegisters = cute::uint128_t[1];
  TARN_SIM_CUTE_GLUE static void copy(uint32_t const& s0, uint32_t const& s1, uint32_t const& s2, uint32_t const& s3,
                                      cute::uint128_t& dst) {
    const uint32_t regs[4] = {s0, s1, s2, s3};
    stmatrix_x4(&dst, regs);
  }
};
}  // namespace tarn::sim::cute_ops

// The emulated operations take the real operations' traits: layouts, value types, thread maps.
namespace cute {
template <class Real, class Element, int N, bool kRS, SM90::GMMA::Major MA, SM90::GMMA::Major MB>
struct MMA_Traits<tarn::sim::cute_ops::Gmma<Real, Element, N, kRS, MA, MB>> : MMA_Traits<Real> {};

template <>
struct Copy_Traits<tarn::sim::cute_ops::CpAsync16> : Copy_Traits<SM80_CP_ASYNC_CACHEGLOBAL<uint128_t>> {};

// Not inherited: the real zero-fill traits' with() and friend copy_unpack name the real operation.
template <>
struct Copy_Traits<tarn::sim::cute_ops::CpAsync16Zfill> {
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
    tarn::sim::cute_ops::CpAsync16Zfill::copy(rS[0], rD[0], traits.pred);
  }
};

template <>
struct Copy_Traits<tarn::sim::cute_ops::StsmX4> : Copy_Traits<SM90_U32x4_STSM_N> {};
}  // namespace cute

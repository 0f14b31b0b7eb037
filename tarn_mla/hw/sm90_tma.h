// Tensor memory accelerator section of the hardware layer (included from tarn_mla/hw/hw.h after
// sm90.h): tensor maps and the tiled tensor copies from global to shared memory.
//
//   tarn::hw::get_tensor_map_encoder(&encode)    host: cuTensorMapEncodeTiled, through the runtime
//   TARN_TENSOR_MAP_PARAM(name)                   a kernel parameter taking a map (__grid_constant__)
//   tarn::hw::tensor_copy_g2s<Rank>(...)          cp.async.bulk.tensor.{1-5}d, completing on an mbarrier
//   tarn::hw::tensor_copy_g2s_multicast<Rank>     the same box to the CTAs of a 16-bit mask
//   tarn::hw::tensor_copy_g2s_cluster<Rank>       the box to one CTA's window by shared::cluster addresses
//   tarn::hw::tensor_prefetch_l2<Rank>(...)       cp.async.bulk.prefetch.tensor.{1-5}d.L2
//
// The GPU build uses CuTe's SM90 TMA operations (cute/arch/copy_sm90_tma.hpp); the emulated build
// the emulator's copies (tarn_sim/tma.h), which hold the destination until the barrier phase the
// copy completes completes. A box copy's destination is 128-byte aligned; with the 128-byte swizzle
// it is 1024-byte aligned for the pattern to start at the box's first row (the swizzle is taken on
// the shared address).
#pragma once

#include <cstdint>

#include <cuda.h>  // CUtensorMap and its enums

#include "tarn_mla/hw/device_runtime.h"

#if defined(TARN_EMULATED)
#include "tarn_sim/tma.h"
#else
#include <cute/arch/copy_sm90_desc.hpp>
#include <cute/arch/copy_sm90_tma.hpp>
#endif

// A kernel parameter holding a tensor map: the map stays in the parameter space, where the copies
// read it (a by-value parameter without __grid_constant__ would be copied to local memory, which
// the copies cannot address). The emulated build binds a reference to the launch's parameter space.
#if defined(TARN_EMULATED)
#define TARN_TENSOR_MAP_PARAM(name) const CUtensorMap& name
#else
#define TARN_TENSOR_MAP_PARAM(name) const __grid_constant__ CUtensorMap name
#endif

TARN_KERNEL_NAMESPACE_BEGIN
namespace hw {

// ---- the encoder (host) -----------------------------------------------------------------------------------
// cudaTypedefs.h's PFN_cuTensorMapEncodeTiled_v12000, spelled out: CUTLASS includes that header
// inside its own namespace, so which of the two names a translation unit has depends on its includes.
using TensorMapEncodeTiled = CUresult(CUDAAPI*)(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*,
                                                const cuuint64_t*, const cuuint64_t*, const cuuint32_t*,
                                                const cuuint32_t*, CUtensorMapInterleave, CUtensorMapSwizzle,
                                                CUtensorMapL2promotion, CUtensorMapFloatOOBfill);

// cuTensorMapEncodeTiled as the runtime hands it out (the driver's, or the emulated driver's):
// cudaErrorNotSupported when the driver has none.
inline cudaError_t get_tensor_map_encoder(TensorMapEncodeTiled* encode) {
  void* f = nullptr;
  cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
  const cudaError_t e =
      rt::cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &f, 12000, cudaEnableDefault, &status);
  if (e != cudaSuccess) return e;
  if (status != cudaDriverEntryPointSuccess || f == nullptr) return cudaErrorNotSupported;
  *encode = reinterpret_cast<TensorMapEncodeTiled>(f);
  return cudaSuccess;
}

// ---- the copies (device) ------------------------------------------------------------------------------------
#if !defined(TARN_EMULATED)
namespace tma_select {
// CuTe's operation for a rank, and the cache hint its .L2::cache_hint form takes (evict normal).
template <int Rank>
struct Ops;
template <> struct Ops<1> { using Load = cute::SM90_TMA_LOAD_1D; using Multicast = cute::SM90_TMA_LOAD_MULTICAST_1D; };
template <> struct Ops<2> { using Load = cute::SM90_TMA_LOAD_2D; using Multicast = cute::SM90_TMA_LOAD_MULTICAST_2D; };
template <> struct Ops<3> { using Load = cute::SM90_TMA_LOAD_3D; using Multicast = cute::SM90_TMA_LOAD_MULTICAST_3D; };
template <> struct Ops<4> { using Load = cute::SM90_TMA_LOAD_4D; using Multicast = cute::SM90_TMA_LOAD_MULTICAST_4D; };
template <> struct Ops<5> { using Load = cute::SM90_TMA_LOAD_5D; using Multicast = cute::SM90_TMA_LOAD_MULTICAST_5D; };
constexpr uint64_t kEvictNormal = uint64_t(cute::TMA::CacheHintSm90::EVICT_NORMAL);
}  // namespace tma_select
#endif

// The box of `map` whose first element is at `coords` (signed element indices, Rank of them: the
// map's rank) to shared `dst`, completing its bytes on the mbarrier `bar` (whose phase must expect
// them: mbarrier_arrive_expect_tx or mbarrier_expect_tx).
template <int Rank>
TARN_SM90_DEVICE void tensor_copy_g2s(void* dst, const CUtensorMap& map, const int32_t (&coords)[Rank], uint64_t* bar) {
  static_assert(Rank >= 1 && Rank <= 5, "tensor copies have 1 to 5 dimensions");
#if defined(TARN_EMULATED)
  sim::tensor_copy_g2s(dst, &map, coords, Rank, bar);
#else
  using Op = typename tma_select::Ops<Rank>::Load;
  if constexpr (Rank == 1) Op::copy(&map, bar, tma_select::kEvictNormal, dst, coords[0]);
  if constexpr (Rank == 2) Op::copy(&map, bar, tma_select::kEvictNormal, dst, coords[0], coords[1]);
  if constexpr (Rank == 3) Op::copy(&map, bar, tma_select::kEvictNormal, dst, coords[0], coords[1], coords[2]);
  if constexpr (Rank == 4)
    Op::copy(&map, bar, tma_select::kEvictNormal, dst, coords[0], coords[1], coords[2], coords[3]);
  if constexpr (Rank == 5)
    Op::copy(&map, bar, tma_select::kEvictNormal, dst, coords[0], coords[1], coords[2], coords[3], coords[4]);
#endif
}

// The same box to `dst`'s offset in every CTA of the cluster named by `cta_mask` (bit r: rank r),
// each completing its own mbarrier at `bar`'s offset.
template <int Rank>
TARN_SM90_DEVICE void tensor_copy_g2s_multicast(void* dst, const CUtensorMap& map, const int32_t (&coords)[Rank],
                                                uint64_t* bar, uint16_t cta_mask) {
  static_assert(Rank >= 1 && Rank <= 5, "tensor copies have 1 to 5 dimensions");
#if defined(TARN_EMULATED)
  sim::tensor_copy_g2s_multicast(dst, &map, coords, Rank, bar, cta_mask);
#else
  using Op = typename tma_select::Ops<Rank>::Multicast;
  constexpr uint64_t hint = tma_select::kEvictNormal;
  if constexpr (Rank == 1) Op::copy(&map, bar, cta_mask, hint, dst, coords[0]);
  if constexpr (Rank == 2) Op::copy(&map, bar, cta_mask, hint, dst, coords[0], coords[1]);
  if constexpr (Rank == 3) Op::copy(&map, bar, cta_mask, hint, dst, coords[0], coords[1], coords[2]);
  if constexpr (Rank == 4) Op::copy(&map, bar, cta_mask, hint, dst, coords[0], coords[1], coords[2], coords[3]);
  if constexpr (Rank == 5)
    Op::copy(&map, bar, cta_mask, hint, dst, coords[0], coords[1], coords[2], coords[3], coords[4]);
#endif
}

// The box to a shared::cluster destination: `dst` and `bar` are shared::cluster addresses
// (map_shared_rank of shared addresses, tarn_mla/hw/sm90_cluster.h) of any one CTA of the cluster,
// both in the same CTA. CuTe's copy takes generic pointers into the issuing CTA's window, so the GPU
// build issues the instruction itself.
template <int Rank>
TARN_SM90_DEVICE void tensor_copy_g2s_cluster(uint32_t dst, const CUtensorMap& map, const int32_t (&coords)[Rank],
                                              uint32_t bar) {
  static_assert(Rank >= 1 && Rank <= 5, "tensor copies have 1 to 5 dimensions");
#if defined(TARN_EMULATED)
  sim::tensor_copy_g2s_cluster(dst, &map, coords, Rank, bar);
#else
  const uint64_t m = reinterpret_cast<uint64_t>(&map);
  if constexpr (Rank == 1)
    asm volatile("cp.async.bulk.tensor.1d.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1, {%3}], [%2];"
                 :: "r"(dst), "l"(m), "r"(bar), "r"(coords[0]) : "memory");
  if constexpr (Rank == 2)
    asm volatile("cp.async.bulk.tensor.2d.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1, {%3, %4}], [%2];"
                 :: "r"(dst), "l"(m), "r"(bar), "r"(coords[0]), "r"(coords[1]) : "memory");
  if constexpr (Rank == 3)
    asm volatile(
        "cp.async.bulk.tensor.3d.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1, {%3, %4, %5}], [%2];"
        :: "r"(dst), "l"(m), "r"(bar), "r"(coords[0]), "r"(coords[1]), "r"(coords[2]) : "memory");
  if constexpr (Rank == 4)
    asm volatile(
        "cp.async.bulk.tensor.4d.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1, {%3, %4, %5, %6}], "
        "[%2];"
        :: "r"(dst), "l"(m), "r"(bar), "r"(coords[0]), "r"(coords[1]), "r"(coords[2]), "r"(coords[3]) : "memory");
  if constexpr (Rank == 5)
    asm volatile(
        "cp.async.bulk.tensor.5d.shared::cluster.global.mbarrier::complete_tx::bytes [%0], [%1, {%3, %4, %5, %6, "
        "%7}], [%2];"
        :: "r"(dst), "l"(m), "r"(bar), "r"(coords[0]), "r"(coords[1]), "r"(coords[2]), "r"(coords[3]),
        "r"(coords[4]) : "memory");
#endif
}

// A hint that the L2 cache should fetch the box at `coords`: a later copy of it then reads L2.
template <int Rank>
TARN_SM90_DEVICE void tensor_prefetch_l2(const CUtensorMap& map, const int32_t (&coords)[Rank]) {
  static_assert(Rank >= 1 && Rank <= 5, "tensor copies have 1 to 5 dimensions");
#if defined(TARN_EMULATED)
  sim::tensor_prefetch_l2(&map, coords, Rank);
#else
  using Op = typename tma_select::Ops<Rank>::Load::PREFETCH;
  if constexpr (Rank == 1) Op::copy(&map, coords[0]);
  if constexpr (Rank == 2) Op::copy(&map, coords[0], coords[1]);
  if constexpr (Rank == 3) Op::copy(&map, coords[0], coords[1], coords[2]);
  if constexpr (Rank == 4) Op::copy(&map, coords[0], coords[1], coords[2], coords[3]);
  if constexpr (Rank == 5) Op::copy(&map, coords[0], coords[1], coords[2], coords[3], coords[4]);
#endif
}

}  // namespace hw
TARN_KERNEL_NAMESPACE_END

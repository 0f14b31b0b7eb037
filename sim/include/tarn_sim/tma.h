// The tensor memory accelerator of the emulated GPU: tensor maps (the driver's
// cuTensorMapEncodeTiled, reached through cudaGetDriverEntryPoint{,ByVersion}), the tiled tensor copy
// from global to shared memory (cp.async.bulk.tensor, unicast and multicast) and its L2 prefetch.
//
// A tensor map is the driver's opaque 128 bytes (CUtensorMap of cuda.h); the emulator's encoder
// fills them in a format of its own (checked by the copy, so that bytes no encoder wrote are
// refused). Kernels take a map as a `const __grid_constant__ CUtensorMap` parameter, which the
// emulated build declares as a reference into the launch's parameter space (TARN_TENSOR_MAP_PARAM in
// tarn_mla/hw/sm90_tma.h); a map in a thread's local memory (a by-value copy) is refused, as the
// hardware refuses a tensor-map address outside the parameter, constant and global spaces.
//
// The copy is asynchronous and completes through an mbarrier, as the hardware guarantees and no
// earlier: its source is read at issue (box elements outside the tensor are filled, never read),
// its destination bytes are written, and its bytes counted off the barrier's tx-count, when the
// barrier phase it completes completes. Until then the destination is pending: any access to it is
// reported, as is a second copy into it. The writes are the async proxy's: tensor-core products
// read them after the wait without a proxy fence, and so do ordinary loads (the completion carries
// an implicit generic-async proxy fence).
#pragma once

#include <cstdint>

#include <cuda.h>  // CUtensorMap and its enums, CUresult

namespace tarn::sim {

// cuTensorMapEncodeTiled with the driver's documented requirements (CUDA_ERROR_INVALID_VALUE for any
// breach): the map 64-byte aligned; rank 1-5 (3-5 when interleaved); the global address 16-byte
// aligned (32 with the 32-byte interleave); dimensions 1..2^32; strides multiples of 16 (32 with the
// 32-byte interleave) below 2^40; box sizes 1-256, the inner box a multiple of 16 bytes without
// interleave and within the swizzle span when swizzled; element strides 1-8; the 32-byte interleave
// only with the 32-byte swizzle; the NaN fill only for floating-point types. The SM90 device has
// neither the packed 4- and 6-bit types nor the 128-byte swizzles of 32- and 64-byte atoms.
CUresult tensor_map_encode_tiled(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank, void* global_address,
                                 const cuuint64_t* global_dim, const cuuint64_t* global_strides,
                                 const cuuint32_t* box_dim, const cuuint32_t* element_strides,
                                 CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                 CUtensorMapL2promotion l2_promotion, CUtensorMapFloatOOBfill oob_fill);

// cp.async.bulk.tensor.{rank}d.shared::cluster.global.tile.mbarrier::complete_tx::bytes
// [dst], [map, {coords[0..rank)}], [bar], by the calling thread; `multicast` adds
// .multicast::cluster with the 16-bit CTA mask `cta_mask` (bit r: %cluster_ctarank r of the running
// cluster): the box lands at dst's offset in every CTA of the mask, each completing its own barrier
// at bar's offset, when that barrier's phase completes (a peer's barrier initialisation must be
// visible to the cluster; a destination must wait for the phase before it exits). Coordinates are signed element
// indices of the box's first element. The destination is 128-byte aligned; the swizzle is taken on
// its shared-address bits. Refused: a map that no encoder wrote, or one outside the parameter,
// constant and global spaces; a rank other than the map's; an interleaved map (not modelled); a
// destination outside the allocation, overlapping a pending copy, a live mbarrier or the operand of
// a product in flight; a mask naming a CTA outside the cluster.
void tensor_copy_g2s(void* dst, const CUtensorMap* map, const int32_t* coords, int rank, void* bar);
void tensor_copy_g2s_multicast(void* dst, const CUtensorMap* map, const int32_t* coords, int rank, void* bar,
                               uint16_t cta_mask);
// The same copy to a shared::cluster destination: `dst` and `bar` are shared::cluster addresses
// (mapa's, tarn_sim/sm90_cluster.h), which may name any CTA of the cluster, the barrier in the same
// CTA as the destination (the PTX ISA's rule without .cta_group::2; refused otherwise). A peer's
// barrier must have been made visible to the cluster (fence.mbarrier_init, then a cluster barrier),
// and the peer must not exit before the copy into it lands and is waited for.
void tensor_copy_g2s_cluster(uint32_t dst, const CUtensorMap* map, const int32_t* coords, int rank, uint32_t bar);
// cp.async.bulk.prefetch.tensor.{rank}d.L2.global.tile [map, {coords}]: a hint that changes no
// memory and completes nothing, held to its operands as the copy is (the map, the rank, the
// box's elements inside the tensor inside the call's memory).
void tensor_prefetch_l2(const CUtensorMap* map, const int32_t* coords, int rank);

namespace tma_detail {
// The encoder's content of a map, as the copy reads it.
struct TensorMap {
  const unsigned char* global;
  int rank;
  int element_bytes;
  CUtensorMapDataType type;
  uint64_t dim[5];
  uint64_t stride[5];  // bytes; stride[0] is the element size
  uint32_t box[5];
  uint32_t element_stride[5];  // 1 for dimension 0 without interleave (the driver ignores it)
  CUtensorMapInterleave interleave;
  CUtensorMapSwizzle swizzle;
  CUtensorMapL2promotion l2_promotion;
  CUtensorMapFloatOOBfill oob_fill;
};
// False when the bytes are not a map the encoder wrote.
bool decode(const CUtensorMap& map, TensorMap* out);
// Elements the box holds along dimension d: ceil(box / element stride).
inline uint32_t box_elements(const TensorMap& m, int d) {
  return (m.box[d] + m.element_stride[d] - 1) / m.element_stride[d];
}
// The bytes a copy of the map writes and completes on its barrier (filled elements included).
uint32_t box_bytes(const TensorMap& m);
// The shared address that a box byte at (unswizzled) shared address `a` lands at, 16-byte chunks
// moved within the swizzle span: 128B = CuTe Swizzle<3,4,3>, 64B = Swizzle<2,4,3>, 32B =
// Swizzle<1,4,3>, on shared-address bits.
inline uint32_t swizzle(CUtensorMapSwizzle s, uint32_t a) {
  switch (s) {
    case CU_TENSOR_MAP_SWIZZLE_128B: return a ^ ((a & 0x380) >> 3);
    case CU_TENSOR_MAP_SWIZZLE_64B: return a ^ ((a & 0x180) >> 3);
    case CU_TENSOR_MAP_SWIZZLE_32B: return a ^ ((a & 0x080) >> 3);
    default: return a;
  }
}
// The driver entry point `symbol` of the emulated driver (nullptr: none of that name).
void* driver_entry_point(const char* symbol);
// The emulated driver's version (CUDA_VERSION of the toolkit the emulator stands for).
constexpr unsigned kDriverVersion = 13000;
}  // namespace tma_detail

}  // namespace tarn::sim

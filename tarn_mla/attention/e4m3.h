// FP8 key tiles, fetched through registers into the 16-bit tiles of the block: an e4m3 cache with one
// scale widened exactly, a cache of scaled rows dequantised with each token's group scales.
#pragma once

#include "tarn_mla/hw/hw.h"  // first: it gives CuTe the emulated build's shared addresses

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "tarn_mla/attention/numerics.h"
#include "tarn_mla/attention/smem.h"
#include "tarn_mla/attention/traits.h"
#include "tarn_mla/geometry.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

// An e4m3 key tile goes through registers: the loader fetches its 8-byte runs (the same rows and
// columns as the chunks of a 16-bit tile above), and stores each as the 16-byte chunk of the codes'
// Element values into the same swizzled tile. Every e4m3 code is exact in float16 and in bfloat16,
// so the tile holds the stored values unrounded; the cache's scale multiplies the float32 scores
// and the float32 output instead (`key_scale` below). Rows past the sequence end (and a sparse block's
// absent rows) are not fetched: their runs are zeros, which widen to zeros, so the stores need no
// branch and the loads of a row group stay back to back. One row group g (row t / 8 + 16 g of
// thread t) at a time: nine runs, 18 registers.
using KeyRowE4m3 = uint2[geometry::kTileSubTiles];

// Start of thread t's first run in row group g of the key block that `pages` was looked up for
// (e4m3 elements are bytes).
template <class Pages>
TARN_DEVICE const uint8_t* key_row_e4m3(const Tarn_fwd_mla_params& params, const Pages& pages, int t, int g,
                                        int bidh) {
  const uint8_t* k = pages.key_rows(params, static_cast<const uint8_t*>(params.k_ptr)) +
                     int64_t(bidh) * params.k_head_stride;
  return k + pages.row_offset(params, g, t / 8 + 16 * g) + 8 * (t % 8);
}

TARN_DEVICE void fetch_key_row_e4m3(const uint8_t* src, KeyRowE4m3& runs, bool in_sequence = true) {
#pragma unroll
  for (int j = 0; j < geometry::kTileSubTiles; ++j)
    runs[j] = in_sequence ? *reinterpret_cast<const uint2*>(src + 64 * j) : make_uint2(0, 0);
}

// Eight codes as eight Element values, exactly: e4m3 -> half is exact (one conversion per pair).
// For bfloat16 the halves widen to float, exactly, and each float's upper 16 bits are its bfloat16
// value: a code has at most 4 significant bits, so the lower 16 are zero and nothing is rounded
// (zeros keep their sign, NaNs stay NaNs). Taking the bits instead of converting again keeps the
// conversion pipe, which the loader's dequantisation binds, at one instruction per pair.
TARN_DEVICE uint32_t upper_halves(float lo, float hi) {
  uint32_t l, h;
  memcpy(&l, &lo, 4);
  memcpy(&h, &hi, 4);
  return (l >> 16) | (h & 0xffff0000u);
}

template <class Element>
TARN_DEVICE uint4 widen_e4m3x8(uint2 run) {
  uint32_t out[4];
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const uint32_t h2 = hw::cvt_e4m3x2_f16x2(uint16_t((i < 2 ? run.x : run.y) >> (16 * (i % 2))));
    if constexpr (std::is_same_v<Element, cutlass::half_t>) {
      out[i] = h2;
    } else {
      static_assert(std::is_same_v<Element, cutlass::bfloat16_t>);
      out[i] = upper_halves(float(cutlass::half_t::bitcast(uint16_t(h2))),
                            float(cutlass::half_t::bitcast(uint16_t(h2 >> 16))));
    }
  }
  return make_uint4(out[0], out[1], out[2], out[3]);
}

template <class Element>
TARN_DEVICE void store_key_row_e4m3(char* smem, const KeyRowE4m3& runs, int t, int g, int n_block) {
  char* tile = smem + AttentionSmem::key_buffer(n_block);
  const int row = t / 8 + 16 * g;
#pragma unroll
  for (int j = 0; j < geometry::kTileSubTiles; ++j)
    *reinterpret_cast<uint4*>(tile + tile_chunk_offset(row, 64 * j + 8 * (t % 8))) = widen_e4m3x8<Element>(runs[j]);
}

// ---- FP8 caches of scaled rows -------------------------------------------------------------------
// A row group g of thread t fills the tile chunks above: chunk j < 8 (latent columns 64 j + 8 (t % 8))
// from the row's e4m3 bytes at the same offset, dequantised with the scale of group j / 2; chunk 8
// (rotary columns 512 + 8 (t % 8)) from the row's bfloat16 values at byte 528 + 16 (t % 8). Each
// thread needs all four scales of its row: it fetches scale t % 4, with the codes, and takes the
// other three from the threads of its row that fetched them (shuffles at the store), so that the
// scales cost one register and no load of a row group waits for another's data: the first use of
// any of them is the store. Absent rows fetch zeros, codes and scales alike, which dequantise to
// zeros. 21 registers a row group.
struct ScaledKeyRow {
  uint2 latent[geometry::kValueSubTiles];
  uint4 rope;
  float scale;  // of group t % 4
};

// The loads of one row group, back to back.
template <class Pages>
TARN_DEVICE void fetch_key_row(const Tarn_fwd_mla_params& params, const Pages& pages, int t, int g, int bidh,
                               ScaledKeyRow& row, bool present) {
  const uint8_t* src = pages.key_rows(params, static_cast<const uint8_t*>(params.k_ptr)) +
                       int64_t(bidh) * params.k_head_stride + pages.row_offset(params, g, t / 8 + 16 * g);
#pragma unroll
  for (int j = 0; j < 8; ++j)
    row.latent[j] = present ? *reinterpret_cast<const uint2*>(src + 64 * j + 8 * (t % 8)) : make_uint2(0, 0);
  row.scale = present ? *reinterpret_cast<const float*>(src + geometry::kScaledRowScalesOffset + 4 * (t % 4)) : 0.f;
  row.rope = present ? *reinterpret_cast<const uint4*>(src + geometry::kScaledRowRopeOffset + 16 * (t % 8))
                     : make_uint4(0, 0, 0, 0);
}

// Eight codes times their scale as eight Element values: each product is taken in float32 from the
// exact half value of its code, then rounded once to Element.
template <class Element>
TARN_DEVICE uint4 dequantize_e4m3x8(uint2 run, float scale) {
  uint32_t out[4];
#pragma unroll
  for (int i = 0; i < 4; ++i) {
    const uint32_t h2 = hw::cvt_e4m3x2_f16x2(uint16_t((i < 2 ? run.x : run.y) >> (16 * (i % 2))));
    const float lo = float(cutlass::half_t::bitcast(uint16_t(h2)));
    const float hi = float(cutlass::half_t::bitcast(uint16_t(h2 >> 16)));
    out[i] = pack2<Element>(lo * scale, hi * scale);
  }
  return make_uint4(out[0], out[1], out[2], out[3]);
}

// Eight bfloat16 rotary values as Element: as they are for bfloat16 tiles, rounded once for float16.
template <class Element>
TARN_DEVICE uint4 rope_as(uint4 rope) {
  if constexpr (std::is_same_v<Element, cutlass::bfloat16_t>) {
    return rope;
  } else {
    const uint32_t in[4] = {rope.x, rope.y, rope.z, rope.w};
    uint32_t out[4];
#pragma unroll
    for (int i = 0; i < 4; ++i)
      out[i] = pack2<Element>(float(cutlass::bfloat16_t::bitcast(uint16_t(in[i]))),
                              float(cutlass::bfloat16_t::bitcast(uint16_t(in[i] >> 16))));
    return make_uint4(out[0], out[1], out[2], out[3]);
  }
}

// Run by all 32 lanes of each loader warp together (the shuffles).
template <class Element>
TARN_DEVICE void store_key_row(char* smem, const ScaledKeyRow& row, int t, int g, int n_block) {
  char* tile = smem + AttentionSmem::key_buffer(n_block);
  const int r = t / 8 + 16 * g;
  const int row_lanes = (t % 32) & ~7;  // the eight lanes of this row
#pragma unroll
  for (int group = 0; group < geometry::kScaleGroups; ++group) {
    const float scale = hw::shfl_sync(hw::kFullWarpMask, row.scale, row_lanes + group);
#pragma unroll
    for (int j = 2 * group; j < 2 * group + 2; ++j)
      *reinterpret_cast<uint4*>(tile + tile_chunk_offset(r, 64 * j + 8 * (t % 8))) =
          dequantize_e4m3x8<Element>(row.latent[j], scale);
  }
  *reinterpret_cast<uint4*>(tile + tile_chunk_offset(r, geometry::kHeadDimV + 8 * (t % 8))) =
      rope_as<Element>(row.rope);
}

// ---- either FP8 form, as the loader takes it ------------------------------------------------------
// The registers of one row group of the cache's storage type, and their loads and stores.
template <class ElementKV>
using KeyRowRegisters = std::conditional_t<std::is_same_v<ElementKV, E4m3ScaledRows>, ScaledKeyRow, KeyRowE4m3>;

template <class Pages>
TARN_DEVICE void fetch_key_row(const Tarn_fwd_mla_params& params, const Pages& pages, int t, int g, int bidh,
                               KeyRowE4m3& runs, bool present) {
  fetch_key_row_e4m3(key_row_e4m3(params, pages, t, g, bidh), runs, present);
}

template <class Element>
TARN_DEVICE void store_key_row(char* smem, const KeyRowE4m3& runs, int t, int g, int n_block) {
  store_key_row_e4m3<Element>(smem, runs, t, g, n_block);
}

// The cache's scale where the tiles hold e4m3 codes, 1 for a 16-bit cache and for scaled rows, whose
// tiles hold the dequantised values (which multiplies nothing: those instances compute as they would
// without it). Real keys are codes x scale, so the
// scores are (Q codes^T) x scale and the output (P codes) x scale, both in float32.
template <class ElementKV>
TARN_DEVICE float key_scale(const Tarn_fwd_mla_params& params) {
  if constexpr (std::is_same_v<ElementKV, cutlass::float_e4m3_t>) return *params.kv_scale_ptr;
  else return 1.f;
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

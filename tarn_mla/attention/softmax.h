// Warpgroup 0: scores, masking, the base-2 online softmax, and output columns 0-255.
#pragma once

#include "tarn_mla/hw/hw.h"  // first: it gives CuTe the emulated build's shared addresses

#include <cmath>
#include <cstdint>

#include <cute/tensor.hpp>

#include "tarn_mla/attention/causal.h"
#include "tarn_mla/attention/e4m3.h"
#include "tarn_mla/attention/epilogue.h"
#include "tarn_mla/attention/numerics.h"
#include "tarn_mla/attention/piece.h"
#include "tarn_mla/attention/pipeline.h"
#include "tarn_mla/attention/products.h"
#include "tarn_mla/attention/smem.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

using namespace cute;

template <class Element, class ElementKV, bool Is_causal, bool Sparse>
TARN_DEVICE void softmax_warpgroup(const Tarn_fwd_mla_params& params, char* smem, const Piece& piece, int bidh,
                                   KeyPipeline& buffers) {
  const int t = int(hw::thread_idx() % 128);
  const int lane = t % 32;
  auto mma_o = make_tiled_mma(typename Mmas<Element>::Output{});
  Tensor tOrO = partition_fragment_C(mma_o, Shape<Int<geometry::kBlockM>, Int<geometry::kWarpgroupValueColumns>>{});
  clear(tOrO);
  auto mma_s = make_tiled_mma(typename Mmas<Element>::Scores{});
  Tensor tSrS = partition_fragment_C(mma_s, Shape<Int<geometry::kBlockM>, Int<geometry::kBlockN>>{});
  // The probabilities as the first operand of the output product: fragment order equals the score
  // accumulator's, so converting in place order needs no exchange between lanes.
  Tensor tOrP = make_tensor<Element>(Layout<Shape<Shape<_2, _2, _2>, _1, _4>>{});

  float row_max[2] = {0.f, 0.f};
  float row_sum[2] = {0.f, 0.f};
  const float cache_scale = key_scale<ElementKV>(params);
  // The scores' factor on Q K^T. With an e4m3 scale, read on the device, at least the smallest
  // subnormal: a product that underflows (a subnormal kv_scale) would make a masked score's -inf x 0 a
  // NaN, where the factor's true value leaves every exponential at 1 either way. The entry refuses a
  // softmax scale that underflows alone, so the other forms take the record's factor as it is.
  float scale_log2 = params.softmax_scale_log2 * cache_scale;
  if constexpr (std::is_same_v<ElementKV, cutlass::float_e4m3_t>) scale_log2 = fmaxf(scale_log2, kSmallestFactor);

  // Rows of this tile: i0 = 16 * warp + lane / 4 and i0 + 8.
  const int i0 = 16 * (t / 32) + lane / 4;
  // The smallest causal limit of the tile's real rows (its first row): blocks holding a key above it,
  // or past the sequence end, are masked.
  const int causal_limit_min = Is_causal ? last_visible_key(params, piece, (piece.rows_left - 1) / params.ngroups) : 0;
  // The last key each of the thread's two rows sees (the same for every block of the piece).
  int row_limit[2];
#pragma unroll
  for (int h = 0; h < 2; ++h)
    row_limit[h] = Is_causal ? last_visible_key(params, piece, (piece.rows_left - 1 - (i0 + 8 * h)) / params.ngroups)
                             : piece.seqlen_k - 1;
  int masking_counter = Is_causal ? 2 : 1;

  for (int n_block = piece.n_block_max - 1; n_block >= piece.n_block_min; --n_block) {
    const bool first = n_block == piece.n_block_max - 1;
    // The probabilities and factors of the block before were read by warpgroup 1 before it reported
    // this tile full.
    buffers.consumer_wait(n_block);
    compute_scores<Element>(smem, t, n_block, tSrS);

    const int last_key = 64 * n_block + 63;
    // A sparse block may lack any of its keys (the token's set decides), so every one is masked.
    const bool masked = Sparse || masking_counter >= 1 || last_key >= piece.seqlen_k ||
                        (Is_causal && last_key > causal_limit_min);
    if constexpr (Sparse) {
      // The loader's key flags of this block: two neighbouring columns of the thread per 16-bit read.
      const char* flags = smem + AttentionSmem::key_flags(n_block);
#pragma unroll
      for (int j = 0; j < 8; ++j) {
        const uint16_t pair = *reinterpret_cast<const uint16_t*>(flags + 8 * j + 2 * (lane % 4));
#pragma unroll
        for (int h = 0; h < 2; ++h) {
          if ((pair & 0xff) == 0) tSrS(4 * j + 2 * h) = -INFINITY;
          if ((pair >> 8) == 0) tSrS(4 * j + 2 * h + 1) = -INFINITY;
        }
      }
    } else if (masked) {
#pragma unroll
      for (int i = 0; i < size(tSrS); ++i) {
        const int key = 64 * n_block + 8 * (i / 4) + 2 * (lane % 4) + (i & 1);
        if (key > row_limit[row_half(i)]) tSrS(i) = -INFINITY;
      }
    }

    // Row maxima as a tree: the running maximum, then the thread's 16 scores of the row half in
    // column order, reduced pairwise (depth 5 instead of a chain of 17), bit for bit the chain's
    // result. fmaxf drops a quiet NaN in either operand, and every NaN score is one (a product's
    // result); the running maximum never is one (it starts at -inf), so the result is the maximum of
    // the numbers among the values, which does not depend on the order but for the sign of a zero
    // maximum. That sign shows nowhere: max_scaled's and the factor's zeros meet ex2(+-0) = 1 or are
    // added to a nonzero value, and the log-sum-exp's fmaf adds to the zero times the scale lg2 of the
    // row's sum, which is at least 1 where the maximum is a zero (the maximum's own exponential is
    // ex2(+-0) = 1): an addend y >= +0, and 0 * scale + y is y (+0 for y = +0) whatever the sign.
    float m[2], rescale[2];
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      float v[8];
#pragma unroll
      for (int j = 0; j < 8; ++j) v[j] = fmaxf(tSrS(4 * j + 2 * h), tSrS(4 * j + 2 * h + 1));
#pragma unroll
      for (int w = 4; w >= 1; w /= 2)
#pragma unroll
        for (int j = 0; j < w; ++j) v[j] = fmaxf(v[2 * j], v[2 * j + 1]);
      float mx = fmaxf(first ? -INFINITY : row_max[h], v[0]);
      mx = fmaxf(mx, hw::shfl_xor_sync(hw::kFullWarpMask, mx, 2));
      mx = fmaxf(mx, hw::shfl_xor_sync(hw::kFullWarpMask, mx, 1));
      m[h] = mx;
    }
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const float max_scaled = m[h] == -INFINITY ? 0.f : m[h] * scale_log2;
#pragma unroll
      for (int j = 0; j < 8; ++j)
#pragma unroll
        for (int e = 0; e < 2; ++e) {
          float& x = tSrS(4 * j + 2 * h + e);
          x = hw::ex2_approx(fmaf(x, scale_log2, -max_scaled));
        }
      // The first block starts the sums (both accumulator halves are still zero, so its factor is 0);
      // a later one rescales the running sum into the first of its probabilities with one fused
      // multiply-add. The thread's 16 values of the row are then added one at a time in column order.
      float s;
      if (first) {
        rescale[h] = 0.f;
        s = tSrS(2 * h);
      } else {
        // A row still wholly masked compares its -inf maximum with 0: factor 2^-inf = 0, not NaN.
        const float m_ref = (masked && m[h] == -INFINITY) ? 0.f : m[h];
        const float diff = row_max[h] - m_ref;
        rescale[h] = hw::ex2_approx(diff * scale_log2);
        s = fmaf(rescale[h], row_sum[h], tSrS(2 * h));
      }
      s += tSrS(2 * h + 1);
#pragma unroll
      for (int j = 1; j < 8; ++j) {
        s += tSrS(4 * j + 2 * h);
        s += tSrS(4 * j + 2 * h + 1);
      }
      row_sum[h] = s;
      row_max[h] = m[h];
    }
    rescale_rows(tOrO, rescale);

    // Hand the probabilities and factors to warpgroup 1: slab k holds score columns 8k..8k+7, thread
    // t's four values of it at byte 8t.
    char* ptile = smem + AttentionSmem::kProbabilities;
#pragma unroll
    for (int k = 0; k < 8; ++k) {
      const uint32_t lo = pack2<Element>(tSrS(4 * k), tSrS(4 * k + 1));
      const uint32_t hi = pack2<Element>(tSrS(4 * k + 2), tSrS(4 * k + 3));
      *reinterpret_cast<uint2*>(ptile + 1024 * k + 8 * t) = make_uint2(lo, hi);
      uint32_t* p = reinterpret_cast<uint32_t*>(tOrP.data() + 4 * k);
      p[0] = lo;
      p[1] = hi;
    }
    *reinterpret_cast<float2*>(smem + AttentionSmem::kRescale + 8 * t) = make_float2(rescale[0], rescale[1]);
    arrive(NamedBarrier::kProbabilitiesReady);

    accumulate_output<Element>(smem, t, 0, n_block, tOrP, tOrO);
    buffers.consumer_release(piece, n_block);
    --masking_counter;
  }
  epilogue<Element>(params, smem, piece, t, 0, bidh, tOrO, row_max, row_sum, cache_scale);
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

// The end of a piece: the row statistics of both warpgroups, the final normalisation, and the
// output rows (final, or a split's accumulator rows) with their log-sum-exps.
#pragma once

#include "tarn_mla/hw/hw.h"  // first: it gives CuTe the emulated build's shared addresses

#include <cmath>
#include <cstdint>

#include <cute/tensor.hpp>

#include "tarn_mla/attention/final_state.h"
#include "tarn_mla/attention/numerics.h"
#include "tarn_mla/attention/piece.h"
#include "tarn_mla/attention/pipeline.h"
#include "tarn_mla/attention/products.h"
#include "tarn_mla/attention/smem.h"
#include "tarn_mla/work_units.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

using namespace cute;

// The exponentials' factor on the scores, as the softmax warpgroup takes it (at least the smallest
// subnormal, which only a subnormal e4m3 scale reaches).
TARN_DEVICE float exponent_factor(const Tarn_fwd_mla_params& params, float cache_scale) {
  return fmaxf(params.softmax_scale_log2 * cache_scale, kSmallestFactor);
}

// A row's sum of exponentials as the epilogue ends it: total = sum x the leading term, where the
// leading term is the exponential of the row's largest score m (lead = m and factor its scale to
// the call's base: the natural scores' factor, or in base 2 the exponentials' own, so that base 2
// takes no natural logarithm on the way), or that of a sink above the row's scores (lead = the sink
// in the call's base, factor 1). share is the row's largest exponential relative to the leading
// one, which its output keeps: 1 unless the sink leads. Then lse = lead x factor + log(sum), and
// out = the accumulators x share / sum.
struct RowTotal {
  float lead, factor, sum, share;
};

// The call's sink as one more term of the row's sum, without output: out' = out e^lse / (e^lse +
// e^sink), lse' = log(e^lse + e^sink). A sink far below the row's scores leaves it bit for bit (a
// sink of -inf adds +0), one far above leaves lse' = the sink and an output near 0. A row without
// keys (sum 0) gets the sink alone: out 0, lse' = the sink. A NaN or +inf sink makes the row NaN, as
// the merge of states does. max_scaled is the softmax's offset of the row's exponentials.
TARN_DEVICE void add_sink(RowTotal& row, bool base2, float sink, float max_scaled) {
  const float sink2 = sink * kLog2e;  // in the exponentials' base-2 units
  const float above = sink2 - max_scaled;
  const float smaller = row.sum == 0.f ? 0.f : hw::ex2_approx(-fabsf(above));  // the smaller term over the larger
  if (row.sum == 0.f || above > 0.f) {
    row.lead = base2 ? sink2 : sink;
    row.factor = 1.f;
    row.share = smaller;
    row.sum = fmaf(row.sum, smaller, 1.f);
  } else {
    row.sum += smaller;
  }
  if (!(sink2 < INFINITY)) row.lead = row.share = sink2 - sink2;  // NaN
}

template <class Element, class FragO>
TARN_DEVICE void epilogue(const Tarn_fwd_mla_params& params, char* smem, const Piece& piece, int t, int warpgroup,
                          int bidh, FragO& tOrO, float (&row_max)[2], float (&row_sum)[2],
                          float cache_scale) {
  const bool split = !piece.no_split;
  // A final row takes the call's base and sink; a piece's stays natural, the combine's input. The
  // sinks of the thread's two rows are read first, so that their loads wait with the statistics.
  const bool base2 = params.lse_base2 && !split;
  const bool with_sink = params.sink_ptr != nullptr && !split;
  float sink[2] = {};
  if (with_sink) {
#pragma unroll
    for (int h = 0; h < 2; ++h) sink[h] = sink_of_row(params, bidh, piece.row0 + 16 * (t / 32) + t % 32 / 4 + 8 * h);
  }
  float* stat_max = reinterpret_cast<float*>(smem + AttentionSmem::kRowMax);
  float* stat_sum = reinterpret_cast<float*>(smem + AttentionSmem::kRowSum);
  if (warpgroup == 0) {
    stat_max[2 * t] = row_max[0];
    stat_max[2 * t + 1] = row_max[1];
    stat_sum[2 * t] = row_sum[0];
    stat_sum[2 * t + 1] = row_sum[1];
    arrive(NamedBarrier::kRowStatisticsReady);
  } else {
    wait(NamedBarrier::kRowStatisticsReady);
    row_max[0] = stat_max[2 * t];
    row_max[1] = stat_max[2 * t + 1];
    row_sum[0] = stat_sum[2 * t];
    row_sum[1] = stat_sum[2 * t + 1];
  }

  // (within the accumulators, of batch_size + num_sm_parts slots, whatever schedule was given)
  const int slot = split ? clamp_slot(params, params.num_splits_ptr[piece.batch_id] + piece.n_split_idx) : 0;

  float lse[2], scale[2];
#pragma unroll
  for (int h = 0; h < 2; ++h) {
    float s = row_sum[h];
    s += hw::shfl_xor_sync(hw::kFullWarpMask, s, 2);
    s += hw::shfl_xor_sync(hw::kFullWarpMask, s, 1);
    if (s == s && (s != 0.f || with_sink)) {
      // The values are the tile's times cache_scale (1 unless the tiles hold e4m3 codes), and so
      // are the scores whose maximum row_max is. (A product with the reciprocal, not a second
      // division: the 16-bit instances keep their reciprocal as it was.)
      RowTotal row = {row_max[h], base2 ? exponent_factor(params, cache_scale) : params.softmax_scale * cache_scale, s,
                      1.f};
      if (with_sink) add_sink(row, base2, sink[h], row_max[h] * exponent_factor(params, cache_scale));
      scale[h] = cache_scale * row.share * (1.f / row.sum);
      const float log2_sum = hw::lg2_approx(row.sum);
      lse[h] = fmaf(row.lead, row.factor, base2 ? log2_sum : log2_sum * kLn2);
    } else {
      // No visible key: +inf, or -inf for a piece, which its combine then weighs as nothing. A NaN
      // sum (a NaN score: a NaN in the query or the keys) stays NaN, not a row without keys.
      scale[h] = 1.f;
      lse[h] = s != s ? s : (split ? -INFINITY : INFINITY);
    }
  }
  scale_rows(tOrO, scale);

  hw::sync_threads();  // every warp is done with the tiles the staging overwrites

  const int lane = t % 32, warp = t / 32;
  char* staging = smem + AttentionSmem::kStaging;
  if (split) {
    // float32 staging: 64 rows of 2048 bytes, 16-byte chunks XOR-swizzled by row.
#pragma unroll
    for (int i = 0; i < size(tOrO); i += 2) {
      const int row = 16 * warp + lane / 4 + 8 * row_half(i);
      const int col = geometry::kWarpgroupValueColumns * warpgroup + 8 * (i / 4) + 2 * (lane % 4);
      float2 v = make_float2(tOrO(i), tOrO(i + 1));
      *reinterpret_cast<float2*>(staging + 2048 * row + swizzled_chunk_bytes(row, col / 4) + 4 * (col % 4)) = v;
    }
  } else {
    // Element staging with 8x8 matrix stores: one store per 16x16 block of the warp's rows; lane l
    // gives the row address of row l mod 8 of matrix l / 8.
    const int m = lane / 8;
    const int row = 16 * warp + lane % 8 + 8 * (m & 1);
#pragma unroll
    for (int q = 0; q < 16; ++q) {
      const int col = geometry::kWarpgroupValueColumns * warpgroup + 16 * q + 8 * (m >> 1);
      hw::StsmX4::copy(pack2<Element>(tOrO(8 * q + 0), tOrO(8 * q + 1)), pack2<Element>(tOrO(8 * q + 2), tOrO(8 * q + 3)),
                       pack2<Element>(tOrO(8 * q + 4), tOrO(8 * q + 5)), pack2<Element>(tOrO(8 * q + 6), tOrO(8 * q + 7)),
                       *reinterpret_cast<uint128_t*>(staging + 1024 * row + swizzled_chunk_bytes(row, col / 8)));
    }
  }

  // The staging (and the statistics) overwrite query-tile rows that the next sequence of this block
  // may not load (rows past its query) but its score products still read through the async proxy.
  hw::fence_proxy_async();
  hw::sync_threads();  // the staged tile is complete
  if (warpgroup != 0) return;

  const int rows_left = piece.rows_left;
  // A split's rows are its slot's (a packed unit's slot holds its one tile); final log-sum-exps go
  // to the call's layout.
  const int64_t row0 =
      split ? (int64_t(slot) * params.num_heads_k + bidh) * params.seqlen_q +
                  (params.unit_rows_ptr != nullptr ? 0 : piece.row0)
            : piece.batch_id * params.lse_batch_stride + bidh * params.lse_head_stride + piece.row0;
  if (lane % 4 == 0) {
    float* lse_out = static_cast<float*>(split ? params.softmax_lse_accum_ptr : params.softmax_lse_ptr);
#pragma unroll
    for (int h = 0; h < 2; ++h) {
      const int row = 16 * warp + lane / 4 + 8 * h;
      if (row < rows_left) lse_out[row0 + row] = lse[h];
    }
  }
  if (split) {
    float* o_accum = static_cast<float*>(params.o_accum_ptr);
#pragma unroll
    for (int j = 0; j < 8; ++j) {
      const int row = t / 16 + 8 * j;
      if (row >= rows_left) continue;
      float* dst = o_accum + (row0 + row) * params.d_v;
#pragma unroll
      for (int k = 0; k < 8; ++k) {
        const int col = 4 * (t % 16) + 64 * k;
        *reinterpret_cast<float4*>(dst + col) =
            *reinterpret_cast<const float4*>(staging + 2048 * row + swizzled_chunk_bytes(row, col / 4));
      }
    }
  } else {
    Element* o = static_cast<Element*>(params.o_ptr) + piece.batch_id * params.o_batch_stride +
                 int64_t(bidh) * params.o_head_stride;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
      const int row = t / 8 + 16 * j;
      if (row >= rows_left) continue;
      Element* dst = o + (int64_t(piece.row0) + row) * params.o_row_stride;
#pragma unroll
      for (int k = 0; k < 8; ++k) {
        const int col = 8 * (t % 8) + 64 * k;
        *reinterpret_cast<uint4*>(dst + col) =
            *reinterpret_cast<const uint4*>(staging + 1024 * row + swizzled_chunk_bytes(row, col / 8));
      }
    }
  }
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

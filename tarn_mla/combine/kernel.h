// The split combine kernel: merges the pieces of the sequences the schedule cut. Its work items are
// (entry of the schedule's list of cut sequences, key head and folded row); a 128-thread block takes
// items from its index on, a grid apart, so sequences the schedule did not cut cost no block.
#pragma once

#include <cmath>
#include <cstdint>

#include "tarn_mla/attention/final_state.h"
#include "tarn_mla/work_units.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN

// Work items of a call's combine: (list entry, key head, folded row) for every entry the list can
// hold. 64-bit: the rows of a call reach 2^31 - 1.
TARN_HOST_DEVICE int64_t combine_items(const Tarn_fwd_mla_params& params) {
  const int entries = params.batch_size < params.num_sm_parts - 1 ? params.batch_size : params.num_sm_parts - 1;
  return entries > 0 ? int64_t(entries) * params.num_heads_k * params.seqlen_q : 0;
}

// The block's threads, each owning kCombineColumns value columns of the row it merges.
constexpr int kCombineThreads = 128;
constexpr int kCombineColumns = geometry::kHeadDimV / kCombineThreads;
static_assert(kCombineColumns == 4, "a thread's columns are one float4 of each piece and one 8-byte store");

// Merges the pieces of row hs_idx (key head and folded row) of sequence batch_idx, if it was cut.
template <typename Element, int kMaxSplits>
TARN_DEVICE void combine_row(const Tarn_fwd_mla_params& params, int batch_idx, int hs_idx, float* sLseScale) {
  // The accumulators are float32, indexed as the record's strides are (a call's rows reach 2^31 - 1).
  using ElementAccum = float;
  using index_t = Tarn_fwd_mla_params::index_t;
  constexpr int kNLsePerThread = kMaxSplits / 32;
  const int tidx = int(hw::thread_idx());
  const int hs = params.num_heads_k * params.seqlen_q;
  // The unit's rows: a dense unit's are its batch entry's seqlen_q rows, a packed unit's its tile of
  // its sequence's rows (the tile's rows past the sequence end have nothing to merge).
  const int head = hs_idx / params.seqlen_q;
  int row = hs_idx % params.seqlen_q;
  if (params.unit_rows_ptr != nullptr) {
    const attention::UnitRows rows = attention::unit_rows<false>(params, batch_idx, 0);
    if (row >= rows.rows_left) return;
    row += rows.row0;
  }
  const int64_t lse_idx = batch_idx * params.lse_batch_stride + head * params.lse_head_stride + row;
  // (the pieces within the accumulators, whatever schedule was given)
  const int split_offset = attention::clamp_slot(params, params.num_splits_ptr[batch_idx]);
  const int split_end = attention::clamp_slot(params, params.num_splits_ptr[batch_idx + 1] - 1) + 1;
  const int actual_num_splits = split_end > split_offset ? split_end - split_offset : 1;
  TARN_DEVICE_ASSERT_AT(TARN_REPORT_AT_COMBINE_PIECES, actual_num_splits <= kMaxSplits);
  if (actual_num_splits == 1) return;

  const ElementAccum* lse_accum = reinterpret_cast<const ElementAccum*>(params.softmax_lse_accum_ptr);
  if (hw::warp_idx() == 0) {
    // Lane l owns pieces l, l + 32, ...; absent pieces count as -inf.
    ElementAccum local_lse[kNLsePerThread];
    for (int k = 0; k < kNLsePerThread; ++k) {
      const int split = k * 32 + tidx;
      local_lse[k] = split < actual_num_splits ? lse_accum[(index_t(split_offset) + split) * hs + hs_idx] : -INFINITY;
    }
    ElementAccum max_lse = -INFINITY;
    for (int k = 0; k < kNLsePerThread; ++k) max_lse = fmaxf(max_lse, local_lse[k]);
    for (int offset = 16; offset >= 1; offset /= 2)
      max_lse = fmaxf(max_lse, hw::shfl_xor_sync(hw::kFullWarpMask, max_lse, offset));
    // The call's sink is one more term of the row's sum, without output (natural-log units, as the
    // pieces' log-sum-exps): the weights of the pieces then hold its share. A NaN or +inf sink
    // makes the row NaN (fmaxf passes a NaN over; the sum does not).
    const bool with_sink = params.sink_ptr != nullptr;
    const ElementAccum sink = with_sink ? attention::sink_of_row(params, head, row) : -INFINITY;
    if (with_sink) max_lse = fmaxf(max_lse, sink);
    if (max_lse == -INFINITY) max_lse = 0.f;  // every piece empty: keep exp() away from inf - inf
    ElementAccum sum_lse = 0.f;
    for (int k = 0; k < kNLsePerThread; ++k) sum_lse += expf(local_lse[k] - max_lse);
    for (int offset = 16; offset >= 1; offset /= 2) sum_lse += hw::shfl_xor_sync(hw::kFullWarpMask, sum_lse, offset);
    if (with_sink) sum_lse += expf(sink - max_lse);
    // No piece saw a key: +inf, which weighs every piece 0. A NaN piece (a NaN score) makes the row NaN.
    const ElementAccum global_lse =
        sum_lse != sum_lse ? sum_lse : (sum_lse == 0.f ? INFINITY : logf(sum_lse) + max_lse);
    // The pieces are natural, so the row is too: a base-2 result is its one conversion (and the
    // weights, hence the output, are those of the natural call bit for bit). With a sink the sum
    // is 0 only for a sink of -inf over no keys: the row's lse is then the sink's.
    if (tidx == 0) {
      const ElementAccum row_lse = with_sink && sum_lse == 0.f ? -INFINITY : global_lse;
      reinterpret_cast<ElementAccum*>(params.softmax_lse_ptr)[lse_idx] =
          params.lse_base2 ? row_lse * attention::kLog2e : row_lse;
    }
    for (int k = 0; k < kNLsePerThread; ++k) {
      const int split = k * 32 + tidx;
      if (split < actual_num_splits) sLseScale[split] = expf(local_lse[k] - global_lse);
    }
  }
  hw::sync_threads();

  // Thread t owns value columns 4t .. 4t + 3; consecutive pieces of a row are hs rows apart.
  const index_t piece_stride = index_t(hs) * geometry::kHeadDimV;
  const ElementAccum* o_accum = reinterpret_cast<const ElementAccum*>(params.o_accum_ptr) +
                                (index_t(split_offset) * hs + hs_idx) * geometry::kHeadDimV +
                                kCombineColumns * tidx;
  float4 acc = {0.f, 0.f, 0.f, 0.f};
  const auto accumulate = [&](float w, const float4& p) {
    acc.x = fmaf(w, p.x, acc.x);
    acc.y = fmaf(w, p.y, acc.y);
    acc.z = fmaf(w, p.z, acc.z);
    acc.w = fmaf(w, p.w, acc.w);
  };
  int i = 0;
  for (; i + 4 <= actual_num_splits; i += 4) {
    const float4 w = *reinterpret_cast<const float4*>(sLseScale + i);
    accumulate(w.x, *reinterpret_cast<const float4*>(o_accum + (i + 0) * piece_stride));
    accumulate(w.y, *reinterpret_cast<const float4*>(o_accum + (i + 1) * piece_stride));
    accumulate(w.z, *reinterpret_cast<const float4*>(o_accum + (i + 2) * piece_stride));
    accumulate(w.w, *reinterpret_cast<const float4*>(o_accum + (i + 3) * piece_stride));
  }
  for (; i < actual_num_splits; ++i)
    accumulate(sLseScale[i], *reinterpret_cast<const float4*>(o_accum + i * piece_stride));

  // Round to nearest even and write the four columns as one 8-byte store.
  Element* out = reinterpret_cast<Element*>(params.o_ptr) + index_t(batch_idx) * params.o_batch_stride +
                 index_t(head) * params.o_head_stride + index_t(row) * params.o_row_stride +
                 kCombineColumns * tidx;
  *reinterpret_cast<uint2*>(out) = make_uint2(hw::cvt_x2_f32<Element>(acc.x, acc.y), hw::cvt_x2_f32<Element>(acc.z, acc.w));
}

// Merges the pieces of each (cut sequence, head, folded row) of its items: each piece's normalised
// partial output is weighted by its share exp(lse_i - global_lse) of the row's softmax mass. Rows of
// uncut sequences were finished by the attention kernel and are left alone. The list is word
// kMetadataSplitSeq of the metadata rows: the cut sequences in batch order, then -1; a batch cuts at
// most min(batch, num_sm_parts - 1) sequences (combine_items bounds the items by that).
template <typename Element, int kMaxSplits>
TARN_KERNEL void tarn_fwd_splitkv_mla_combine_kernel(const Tarn_fwd_mla_params params) {
  static_assert(kMaxSplits % 32 == 0 && kMaxSplits <= 160, "each lane holds at most five pieces");
  // One weight per piece; float4 storage so that groups of four weights are 16-byte loads.
  TARN_STATIC_SHARED(float4, lse_scale_storage, kMaxSplits / 4);
  float* sLseScale = reinterpret_cast<float*>(lse_scale_storage);

  const int hs = params.num_heads_k * params.seqlen_q;
  const int64_t items = combine_items(params);
  for (int64_t item = hw::block_idx().x; item < items; item += hw::grid_dim().x) {
    // The list is packed, so once it has ended it has for every later item too.
    const int batch_idx =
        params.tile_scheduler_metadata_ptr[int(item / hs) * TileSchedulerMetaDataSize + geometry::kMetadataSplitSeq];
    if (batch_idx < 0) break;
    if (batch_idx >= params.batch_size) continue;  // a schedule of another batch: nothing of this call
    combine_row<Element, kMaxSplits>(params, batch_idx, int(item % hs), sLseScale);
    hw::sync_threads();  // the next item's weights replace these
  }
}

// The combine instance that can merge num_sm_parts pieces per row (the smallest sufficient one), or
// null when no instance can.
template <typename Element>
inline auto combine_kernel_for(int num_sm_parts) {
  using Kernel = void (*)(const Tarn_fwd_mla_params);
  if (num_sm_parts <= 32) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, 32>);
  if (num_sm_parts <= 64) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, 64>);
  if (num_sm_parts <= 96) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, 96>);
  if (num_sm_parts <= 128) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, 128>);
  if (num_sm_parts <= 160) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, 160>);
  return Kernel(nullptr);
}

TARN_KERNEL_NAMESPACE_END

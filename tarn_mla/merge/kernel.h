// The merge kernel of attention states: N partial states (out, lse) of the same rows, each over its
// own share of the keys (the ranks of a context-parallel group), merged into the state over all of
// their keys, as the split combine (combine/kernel.h) merges the pieces of one call. Here the
// states are the caller's tensors, in any strides, and a row's states may be empty.
//
// One warp per row (token, head), a 128-thread block four rows at a time and a grid apart: lane i
// reads state i's log-sum-exp, the warp's shuffles make the row's, and each lane accumulates four
// chunks of four consecutive value columns (columns 4 (32 j + lane) ..) over the states in float32.
// No shared memory and no block barrier: a warp's row is its own.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "tarn_mla/geometry.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace merge {

constexpr int kThreads = 128;
constexpr int kWarps = kThreads / hw::kWarpSize;
constexpr int kColumns = 4;  // consecutive value columns of one access (8 bytes of 16-bit values, 16 of float)
constexpr int kChunks = geometry::kHeadDimV / (kColumns * hw::kWarpSize);
static_assert(kChunks == 4, "each lane owns four chunks of four columns of the 512");
static_assert(Tarn_merge_params::kMaxStates == hw::kWarpSize, "lane i holds state i's log-sum-exp");

constexpr float kLog2e = 1.4426950408889634f;

// Four consecutive columns of a row, as float32 (exact from every input type).
template <class T>
TARN_DEVICE void load_columns(const T* p, float (&v)[kColumns]) {
  if constexpr (std::is_same_v<T, float>) {
    const float4 x = *reinterpret_cast<const float4*>(p);
    v[0] = x.x, v[1] = x.y, v[2] = x.z, v[3] = x.w;
  } else {
    const uint2 x = *reinterpret_cast<const uint2*>(p);
    const uint32_t words[2] = {x.x, x.y};
    for (int k = 0; k < 2; ++k) {
      v[2 * k] = float(T::bitcast(uint16_t(words[k])));
      v[2 * k + 1] = float(T::bitcast(uint16_t(words[k] >> 16)));
    }
  }
}

// Four consecutive columns stored in T, rounded to nearest even: one 16- or 8-byte store.
template <class T>
TARN_DEVICE void store_columns(T* p, const float (&v)[kColumns]) {
  if constexpr (std::is_same_v<T, float>) {
    *reinterpret_cast<float4*>(p) = make_float4(v[0], v[1], v[2], v[3]);
  } else {
    *reinterpret_cast<uint2*>(p) = make_uint2(hw::cvt_x2_f32<T>(v[0], v[1]), hw::cvt_x2_f32<T>(v[2], v[3]));
  }
}

// The exponential and logarithm of the call's base (the correctly rounded functions of the CUDA
// math library, not the approximate instructions: a merge of one state must give its lse back).
TARN_DEVICE float exp_in_base(bool base2, float x) { return base2 ? exp2f(x) : expf(x); }
TARN_DEVICE float log_in_base(bool base2, float x) { return base2 ? log2f(x) : logf(x); }

TARN_DEVICE float warp_max(float x) {
  for (int offset = hw::kWarpSize / 2; offset >= 1; offset /= 2)
    x = fmaxf(x, hw::shfl_xor_sync(hw::kFullWarpMask, x, offset));
  return x;
}

// The butterfly gives every lane the same bits: each step adds two values equal on both lanes of
// the pair, and float addition commutes.
TARN_DEVICE float warp_sum(float x) {
  for (int offset = hw::kWarpSize / 2; offset >= 1; offset /= 2) x += hw::shfl_xor_sync(hw::kFullWarpMask, x, offset);
  return x;
}

// Merges row (b, s, h): its log-sum-exp g = log(sum_i e^lse_i [+ e^sink]) with the largest term
// subtracted, then out = sum_i e^(lse_i - g) out_i. An empty state (lse +inf, as the forward gives
// a row without keys, or -inf) weighs nothing and its out is never read; so is a state whose
// weight is 0 in float32. Every state empty (and no sink): zeros and -inf. A NaN log-sum-exp (or
// sink) makes the row NaN. With a sink the sum has one more term and no output, which is
// out x e^lse / (e^lse + e^sink) and lse' = log(e^lse + e^sink) of the merged state in one pass.
template <class In, class Out>
TARN_DEVICE void merge_row(const Tarn_merge_params& params, int64_t b, int s, int h) {
  using index_t = Tarn_merge_params::index_t;
  const int lane = hw::lane_idx();
  const bool base2 = params.base2;

  float x = -INFINITY;
  if (lane < params.num_states) {
    x = params.lse_ptrs[lane][params.lse.at(b, s, h)];
    if (x == INFINITY) x = -INFINITY;  // the forward's row without keys: as empty as an engine's -inf
  }
  float sink = -INFINITY;
  if (params.sink_ptr != nullptr) {
    sink = params.sink_ptr[index_t(h) * params.sink_stride];
    if (base2) sink *= kLog2e;
  }
  float max_lse = warp_max(fmaxf(x, sink));
  if (max_lse == -INFINITY) max_lse = 0.f;  // nothing but empty states: keep exp() away from inf - inf
  // (fmaxf passes NaN over; the sum does not)
  const float sum = warp_sum(exp_in_base(base2, x - max_lse)) + exp_in_base(base2, sink - max_lse);
  const float lse = sum != sum ? sum : (sum == 0.f ? -INFINITY : max_lse + log_in_base(base2, sum));
  if (lane == 0)
    params.merged_lse_ptr[params.merged_lse.at(b, s, h)] = lse;
  const float weight = sum == 0.f ? 0.f : exp_in_base(base2, x - lse);

  // The first weighted state's products start the sums (a product, not an fma onto +0, so that a
  // state of weight 1 comes out bit for bit, -0 included).
  float acc[kChunks][kColumns] = {};
  bool first = true;
  const index_t row = params.out.at(b, s, h) + kColumns * lane;
  for (int i = 0; i < params.num_states; ++i) {
    const float w = hw::shfl_sync(hw::kFullWarpMask, weight, i);
    if (w == 0.f) continue;  // the same on every lane
    const In* out = static_cast<const In*>(params.out_ptrs[i]) + row;
    float v[kChunks][kColumns];
    for (int j = 0; j < kChunks; ++j) load_columns(out + j * kColumns * hw::kWarpSize, v[j]);
    for (int j = 0; j < kChunks; ++j)
      for (int c = 0; c < kColumns; ++c) acc[j][c] = first ? w * v[j][c] : fmaf(w, v[j][c], acc[j][c]);
    first = false;
  }
  Out* merged = static_cast<Out*>(params.merged_out_ptr) + params.merged_out.at(b, s, h) + kColumns * lane;
  for (int j = 0; j < kChunks; ++j) store_columns(merged + j * kColumns * hw::kWarpSize, acc[j]);
}

}  // namespace merge

// Rows (b, s, h) in that order, h fastest: the warps of a block read neighbouring heads, which are
// neighbours in memory for the forward's outputs and an all-gathered buffer of them.
template <class In, class Out>
TARN_KERNEL void TARN_LAUNCH_BOUNDS(merge::kThreads, 1) tarn_merge_attention_states_kernel(const Tarn_merge_params params) {
  const int64_t rows = int64_t(params.batch) * params.seqlen * params.heads;
  const int64_t step = int64_t(hw::grid_dim().x) * merge::kWarps;
  for (int64_t row = int64_t(hw::block_idx().x) * merge::kWarps + hw::warp_idx(); row < rows; row += step) {
    const int h = int(row % params.heads);
    const int64_t token = row / params.heads;
    merge::merge_row<In, Out>(params, token / params.seqlen, int(token % params.seqlen), h);
  }
}

// The instance of the record's input and output types, or null for a record of other types.
template <class In>
inline auto merge_kernel_with_input(Tarn_merge_params::Element out_type) {
  using Kernel = void (*)(const Tarn_merge_params);
  using E = Tarn_merge_params::Element;
  switch (out_type) {
    case E::kBFloat16: return Kernel(&tarn_merge_attention_states_kernel<In, cutlass::bfloat16_t>);
    case E::kHalf: return Kernel(&tarn_merge_attention_states_kernel<In, cutlass::half_t>);
    case E::kFloat: return Kernel(&tarn_merge_attention_states_kernel<In, float>);
  }
  return Kernel(nullptr);
}

inline auto merge_kernel_for(const Tarn_merge_params& params) {
  using Kernel = void (*)(const Tarn_merge_params);
  using E = Tarn_merge_params::Element;
  switch (params.in_type) {
    case E::kBFloat16: return merge_kernel_with_input<cutlass::bfloat16_t>(params.out_type);
    case E::kHalf: return merge_kernel_with_input<cutlass::half_t>(params.out_type);
    case E::kFloat: return merge_kernel_with_input<float>(params.out_type);
  }
  return Kernel(nullptr);
}

TARN_KERNEL_NAMESPACE_END

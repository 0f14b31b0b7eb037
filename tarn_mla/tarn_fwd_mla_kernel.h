// Kernel traits, the attention block's shared-memory layout, the split combine kernel and the
// launchers of one attention call.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "tarn_mla/device_runtime.h"
#include "tarn_mla/hw.h"
#include "tarn_mla/launch_check.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn {

// How the attention kernel's loader finds the cache page of a key row: a property of its traits,
// chosen by the launcher from the call's page size (keys per cache page). A key block is always
// kBlockN keys.
struct PagesOfOneKeyBlock {};  // pages of kBlockN keys: one page is one key block
struct PagesOfKeyBlocks {};    // pages of a multiple of kBlockN keys: a key block lies in one page
struct PagesOfAnySize {};      // any other size: the rows of a key block may lie in several pages
// Sparse decoding: each query token attends to its own set of key positions (params.indices_ptr),
// resolved through pages of any size; a work unit of the schedule is one query token.
struct SparseKeys {};

// Tile geometry of the attention kernel: kBlockM folded query rows per block against kBlockN keys
// per iteration, kNWarps warps in two warpgroups; Paging_ is one of the page addressings above.
template <int kHeadDim_, int kBlockM_, int kBlockN_, int kNWarps_, typename elem_type, int kHeadDimV_,
          typename Paging_ = PagesOfOneKeyBlock>
struct Tarn_fwd_kernel_traits_mla {
  using Element = elem_type;
  using Paging = Paging_;
  static constexpr bool kSparse = std::is_same_v<Paging_, SparseKeys>;
  using ElementKV = elem_type;  // storage type of the key/value cache
  using ElementAccum = float;
  using index_t = int64_t;

  static constexpr int kNWarps = kNWarps_;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kNWarpsS = 4;  // warps of the warpgroup that computes scores and softmax
  static constexpr int kNThreadsS = kNWarpsS * 32;

  static constexpr int kBlockM = kBlockM_;
  static constexpr int kBlockN = kBlockN_;
  static constexpr int kHeadDim = kHeadDim_;
  static constexpr int kHeadDimV = kHeadDimV_;
  static_assert(kHeadDim % 32 == 0 && kHeadDimV % 32 == 0 && kHeadDimV <= kHeadDim);
  static_assert(kNWarps == 8 && kBlockM == 64 && kBlockN == 64);
};

// The same kernel over an e4m3 cache: the loader dequantises the keys with the call's scale into
// the 16-bit tiles of Element on their way into shared memory, so everything past the loader (and
// the shared-memory layout) is that of Base. A per-tensor scale for now (the record's kv_scale_ptr).
template <typename Base>
struct Kv_e4m3_traits : Base {
  using ElementKV = cutlass::float_e4m3_t;
};

// Dynamic shared memory of one attention block. Tiles are 64 rows x 576 columns, stored as nine
// 128-byte-swizzled 64 x 64 sub-tiles; the swizzle is taken on shared addresses, so every region
// starts at a multiple of 1024 bytes from a 1024-byte aligned base.
template <typename Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kTileElems = Kernel_traits::kBlockM * Kernel_traits::kHeadDim;

  alignas(1024) Element smem_q[kTileElems];                                   // query tile
  alignas(1024) Element smem_k[2][Kernel_traits::kBlockN * Kernel_traits::kHeadDim];  // key blocks n % 2
  alignas(1024) Element smem_p[Kernel_traits::kBlockM * Kernel_traits::kBlockN];      // probabilities
  alignas(16) float smem_scale[2 * Kernel_traits::kNThreadsS];                // two row factors per thread
  alignas(8) uint64_t smem_barriers[4];  // mbarriers: key buffers 0 and 1 full, then empty
};

// The layout that the kernels (and the dynamic shared-memory size of the launch) rely on.
template <typename Kernel_traits>
constexpr bool shared_storage_layout_ok() {
  using S = SharedStorageMLA<Kernel_traits>;
  return sizeof(S) == 231424 && alignof(S) == 1024 && offsetof(S, smem_q) == 0 && offsetof(S, smem_k) == 73728 &&
         offsetof(S, smem_k[1]) == 147456 && offsetof(S, smem_p) == 221184 && offsetof(S, smem_scale) == 229376 &&
         offsetof(S, smem_barriers) == 230400;
}
static_assert(shared_storage_layout_ok<Tarn_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::bfloat16_t, 512>>());
static_assert(shared_storage_layout_ok<Tarn_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>>());
static_assert(shared_storage_layout_ok<Kv_e4m3_traits<Tarn_fwd_kernel_traits_mla<576, 64, 64, 8, cutlass::half_t, 512>>>());

}  // namespace tarn

#include "tarn_mla/tarn_fwd_mla_attention.h"
// (Blank lines keep the diagnostics of this file at the source lines that are documented for them.)
namespace tarn {
// The attention instance of a call: a sparse one is never causal (its index sets say what each token
// sees), and its loader hands the presence of every key to warpgroup 0 in a flag area after the tiles.
template <typename Kernel_traits, typename SharedStorage>
inline auto attention_kernel_for(bool is_causal) {
  if constexpr (!Kernel_traits::kSparse) {
    if (is_causal) return &tarn_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>;
  }
  return &tarn_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
}
template <typename Kernel_traits, typename SharedStorage>
constexpr int attention_smem_bytes() {
  return int(sizeof(SharedStorage)) + (Kernel_traits::kSparse ? AttentionSmem::kKeyFlagBytes : 0);
}
}  // namespace tarn















































































































































































































































































































































































namespace tarn {

// Merges the pieces of one (sequence, head, folded row) of a cut sequence: each piece's normalised
// partial output is weighted by its share exp(lse_i - global_lse) of the row's softmax mass. Rows of
// uncut sequences were finished by the attention kernel and are left alone.
template <typename Element, typename ElementAccum, typename index_t, int kHeadDimV, int kMaxSplits>
TARN_KERNEL void tarn_fwd_splitkv_mla_combine_kernel(const Tarn_fwd_mla_params params) {
  static_assert(kHeadDimV == 4 * 128, "128 threads own four value columns each");
  static_assert(kMaxSplits % 32 == 0 && kMaxSplits <= 160, "each lane holds at most five pieces");
  constexpr int kNLsePerThread = kMaxSplits / 32;
  // One weight per piece; float4 storage so that groups of four weights are 16-byte loads.
  TARN_STATIC_SHARED(float4, lse_scale_storage, kMaxSplits / 4);
  float* sLseScale = reinterpret_cast<float*>(lse_scale_storage);

  const int tidx = int(hw::thread_idx());
  const int bidx = int(hw::block_idx().x);
  const int hs = params.num_heads * params.seqlen_q;
  const int batch_idx = bidx / hs;
  const int hs_idx = bidx % hs;

  const int split_offset = params.num_splits_ptr[batch_idx];
  const int actual_num_splits = params.num_splits_ptr[batch_idx + 1] - split_offset;
  TARN_DEVICE_ASSERT(actual_num_splits <= kMaxSplits);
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
    for (int offset = 16; offset >= 1; offset /= 2) max_lse = fmaxf(max_lse, hw::shfl_xor_sync(hw::kFullWarpMask, max_lse, offset));
    if (max_lse == -INFINITY) max_lse = 0.f;  // every piece empty: keep exp() away from inf - inf
    ElementAccum sum_lse = 0.f;
    for (int k = 0; k < kNLsePerThread; ++k) sum_lse += expf(local_lse[k] - max_lse);
    for (int offset = 16; offset >= 1; offset /= 2) sum_lse += hw::shfl_xor_sync(hw::kFullWarpMask, sum_lse, offset);
    const ElementAccum global_lse = (sum_lse == 0.f || sum_lse != sum_lse) ? INFINITY : logf(sum_lse) + max_lse;
    if (tidx == 0) reinterpret_cast<ElementAccum*>(params.softmax_lse_ptr)[bidx] = global_lse;
    for (int k = 0; k < kNLsePerThread; ++k) {
      const int split = k * 32 + tidx;
      if (split < actual_num_splits) sLseScale[split] = expf(local_lse[k] - global_lse);
    }
  }
  hw::sync_threads();

  // Thread t owns value columns 4t .. 4t + 3; consecutive pieces of a row are hs rows apart.
  const index_t piece_stride = index_t(hs) * kHeadDimV;
  const ElementAccum* o_accum = reinterpret_cast<const ElementAccum*>(params.o_accum_ptr) +
                                (index_t(split_offset) * hs + hs_idx) * kHeadDimV + 4 * tidx;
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
  for (; i < actual_num_splits; ++i) accumulate(sLseScale[i], *reinterpret_cast<const float4*>(o_accum + i * piece_stride));

  // Round to nearest even and write the four columns as one 8-byte store.
  const int head = hs_idx / params.seqlen_q;
  const int row = hs_idx % params.seqlen_q;
  Element* out = reinterpret_cast<Element*>(params.o_ptr) + index_t(batch_idx) * params.o_batch_stride +
                 index_t(head) * params.o_head_stride + index_t(row) * params.o_row_stride + 4 * tidx;
  const Element o0(acc.x), o1(acc.y), o2(acc.z), o3(acc.w);
  uint2 packed;
  packed.x = uint32_t(o0.raw()) | (uint32_t(o1.raw()) << 16);
  packed.y = uint32_t(o2.raw()) | (uint32_t(o3.raw()) << 16);
  *reinterpret_cast<uint2*>(out) = packed;
}

// The combine instance that can merge num_sm_parts pieces per row (the smallest sufficient one), or
// null when no instance can.
template <typename Element>
inline auto combine_kernel_for(int num_sm_parts) {
  using Kernel = void (*)(const Tarn_fwd_mla_params);
  if (num_sm_parts <= 32) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 32>);
  if (num_sm_parts <= 64) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 64>);
  if (num_sm_parts <= 96) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 96>);
  if (num_sm_parts <= 128) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 128>);
  if (num_sm_parts <= 160) return Kernel(&tarn_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, 512, 160>);
  return Kernel(nullptr);
}

}  // namespace tarn
// Launchers (global namespace).


template <typename Kernel_traits, typename SharedStorage>
void run_tarn_splitkv_fwd_mla(Tarn_fwd_mla_params& params, cudaStream_t stream) {
  // Key blocks are kBlockN keys whatever the page size: the traits' page addressing finds the page
  // of each key, so the schedule and the combine are those of any other call.
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto mla_kernel = tarn::attention_kernel_for<Kernel_traits, SharedStorage>(params.is_causal);

  constexpr int smem_size = tarn::attention_smem_bytes<Kernel_traits, SharedStorage>();  // one block per multiprocessor
  TARN_CUDA_CHECK(tarn::rt::cudaFuncSetAttribute(mla_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_size));
  const dim3 grid_attn(num_m_block, params.num_heads, params.num_sm_parts);
  TARN_LAUNCH(mla_kernel, grid_attn, dim3(Kernel_traits::kNThreads), smem_size, stream, params);
  TARN_CUDA_CHECK(tarn::rt::cudaGetLastError());
  // Always launched: blocks of uncut sequences return at once.
  const auto combine_kernel = tarn::combine_kernel_for<typename Kernel_traits::Element>(params.num_sm_parts);
  if (combine_kernel == nullptr) TARN_HOST_ASSERT(false);
  const dim3 grid_combine(params.batch_size * params.num_heads * params.seqlen_q);
  TARN_LAUNCH(combine_kernel, grid_combine, dim3(128), 0, stream, params);
  // Same stream as the attention kernel: the combine kernel sees all of its writes without any
  // further synchronisation.
  TARN_CUDA_CHECK(tarn::rt::cudaGetLastError());
}


template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params& params, cudaStream_t stream) {
  TARN_HOST_ASSERT(params.d_v == 512);
  TARN_HOST_ASSERT(params.k_ptr == params.v_ptr);  // values are read through the key cache
  static_assert(Headdim == 576, "the kernels are built for 576-element queries and keys");
  // The page addressing is chosen once per call: a page of one key block keeps the plain lookup, a
  // page of several needs one division per key block, and any other size one per key row. The
  // forward entry refuses pages of no keys. The entry sets a scale exactly when the cache is e4m3.
  const auto run = [&](auto paging) {
    using Kernel_traits = tarn::Tarn_fwd_kernel_traits_mla<576, 64, 64, 8, T, 512, decltype(paging)>;
    if (params.kv_scale_ptr != nullptr) {
      using E4m3_traits = tarn::Kv_e4m3_traits<Kernel_traits>;
      run_tarn_splitkv_fwd_mla<E4m3_traits, tarn::SharedStorageMLA<E4m3_traits>>(params, stream);
      return;
    }
    run_tarn_splitkv_fwd_mla<Kernel_traits, tarn::SharedStorageMLA<Kernel_traits>>(params, stream);
  };
  if (params.indices_ptr != nullptr)
    run(tarn::SparseKeys{});
  else if (params.page_block_size == 64)
    run(tarn::PagesOfOneKeyBlock{});
  else if (params.page_block_size % 64 == 0)
    run(tarn::PagesOfKeyBlocks{});
  else
    run(tarn::PagesOfAnySize{});
}

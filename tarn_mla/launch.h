// The launcher of one attention call: picks the instance of the call's page addressing, cache type
// and masking, then queues the attention kernel and the combine kernel on the call's stream.
#pragma once

#include "tarn_mla/attention/kernel.h"
#include "tarn_mla/attention/smem.h"
#include "tarn_mla/attention/traits.h"
#include "tarn_mla/combine/kernel.h"
#include "tarn_mla/hw/launch_check.h"
#include "tarn_mla/hw/device_runtime.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN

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
void launch_attention_and_combine(Tarn_fwd_mla_params& params, cudaStream_t stream) {
  // Key blocks are kBlockN keys whatever the page size: the traits' page addressing finds the page
  // of each key, so the schedule and the combine are those of any other call.
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto mla_kernel = attention_kernel_for<Kernel_traits, SharedStorage>(params.is_causal);

  // One block per multiprocessor. The size is the instance's, the same for every call: the attribute
  // is the process's, and a size of the call's own would let a call on another thread lower it
  // between this call's setting and its launch.
  constexpr int smem_size = attention_smem_bytes<Kernel_traits, SharedStorage>();
  TARN_CUDA_CHECK(TARN_REPORT_AT_ATTENTION_SMEM_ATTRIBUTE,
                  rt::cudaFuncSetAttribute(mla_kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_size));
  const dim3 grid_attn(num_m_block, params.num_heads_k, params.num_sm_parts);
  TARN_LAUNCH(mla_kernel, grid_attn, dim3(Kernel_traits::kNThreads), smem_size, stream, params);
  TARN_CUDA_CHECK(TARN_REPORT_AT_ATTENTION_LAUNCH, rt::cudaGetLastError());
  // The combine's items cover the schedule's list of cut sequences, at most one wave of blocks (a
  // multiprocessor holds 16 of 128 threads; the attention grid has about one block per
  // multiprocessor): nothing in the batch is sized by its uncut sequences. One partition cuts nothing.
  const auto combine_kernel = combine_kernel_for<typename Kernel_traits::Element>(params.num_sm_parts);
  if (combine_kernel == nullptr) TARN_HOST_ASSERT(TARN_REPORT_AT_COMBINE_SPLITS, false);
  const int64_t wave = int64_t(16) * grid_attn.x * grid_attn.y * grid_attn.z, items = combine_items(params);
  if (items > 0)
    TARN_LAUNCH(combine_kernel, dim3(unsigned(items < wave ? items : wave)), dim3(kCombineThreads), 0, stream, params);
  // Same stream as the attention kernel: the combine kernel sees all of its writes without any
  // further synchronisation.
  TARN_CUDA_CHECK(TARN_REPORT_AT_COMBINE_LAUNCH, rt::cudaGetLastError());
}

// The page addressing of a call, as the tag f is called with: a sparse call's index sets, pages of
// one key block (the plain lookup), of several (one division per key block), or of any other size
// (one per key row). The forward entry refuses pages of no keys. Without kOneBlockPages, pages of one
// key block take the addressing of several, so that a form of cache needs one instance fewer.
template <bool kOneBlockPages, typename F>
void with_paging(const Tarn_fwd_mla_params& params, F&& f) {
  if (params.indices_ptr != nullptr) {
    f(SparseKeys{});
    return;
  }
  if constexpr (kOneBlockPages) {
    if (params.page_block_size == geometry::kBlockN) {
      f(PagesOfOneKeyBlock{});
      return;
    }
  }
  if (params.page_block_size % geometry::kBlockN == 0)
    f(PagesOfKeyBlocks{});
  else
    f(PagesOfAnySize{});
}

// The instance of a call: its cache form, then its page addressing, as the tag f is called with
// (a value of the instance's traits type).
template <typename T, geometry::CacheForm kForm, typename F>
void with_form_instance(const Tarn_fwd_mla_params& params, F&& f) {
  using Form = CacheFormInstances<kForm>;
  with_paging<Form::kOneBlockPages>(params, [&](auto paging) {
    f(typename Form::template Traits<Instance_traits<T, decltype(paging)>>{});
  });
}

// The attention call of one element type: the instance for its cache form and page addressing.
template <typename T, int Headdim>
void run_attention(Tarn_fwd_mla_params& params, cudaStream_t stream) {
  // The assertion spells the value columns: its text is the report.
  static_assert(geometry::kHeadDimV == 512, "the value-column assertion names the kernels' value columns");
  TARN_HOST_ASSERT(TARN_REPORT_AT_VALUE_COLUMNS, params.d_v == 512);
  TARN_HOST_ASSERT(TARN_REPORT_AT_VALUES_IN_KEY_CACHE,
                   params.k_ptr == params.v_ptr);  // values are read through the key cache
  static_assert(Headdim == tarn::geometry::kHeadDim, "the kernels are built for 576-element queries and keys");
  const auto launch = [&](auto traits) {
    using Kernel_traits = decltype(traits);
    launch_attention_and_combine<Kernel_traits, SharedStorageMLA<Kernel_traits>>(params, stream);
  };
  switch (params.cache_form) {
    case geometry::CacheForm::kQueryType:
      return with_form_instance<T, geometry::CacheForm::kQueryType>(params, launch);
    case geometry::CacheForm::kE4m3PerTensor:
      return with_form_instance<T, geometry::CacheForm::kE4m3PerTensor>(params, launch);
    case geometry::CacheForm::kE4m3ScaledRows:
      return with_form_instance<T, geometry::CacheForm::kE4m3ScaledRows>(params, launch);
  }
  TARN_HOST_ASSERT(TARN_REPORT_AT_CACHE_FORM, false);  // a record the entry did not fill
}

TARN_KERNEL_NAMESPACE_END

#if !defined(TARN_EMULATED)
// The host entry's launcher (tarn_mla.h). The emulated build defines it in emulated/launchers.cpp,
// where it picks the checked or the results-only copy of run_attention per call.
template <typename T, int Headdim>
void run_mha_fwd_splitkv_mla(Tarn_fwd_mla_params& params, cudaStream_t stream) {
  tarn::run_attention<T, Headdim>(params, stream);
}
#endif

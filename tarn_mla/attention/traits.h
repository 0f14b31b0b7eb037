// Compile-time properties of an attention instance: the tile geometry, the element and cache
// storage types, and how the loader finds a key row's page.
#pragma once

#include "tarn_mla/hw/hw.h"  // first: it gives CuTe the emulated build's shared addresses

#include <cstdint>
#include <type_traits>

#include <cutlass/numeric_types.h>

#include "tarn_mla/geometry.h"

TARN_KERNEL_NAMESPACE_BEGIN

// How the attention kernel's loader finds the cache page of a key row: a property of its traits,
// chosen by the launcher from the call's page size (keys per cache page). A key block is always
// kBlockN keys.
struct PagesOfOneKeyBlock {};  // pages of kBlockN keys: one page is one key block
struct PagesOfKeyBlocks {};    // pages of a multiple of kBlockN keys: a key block lies in one page
struct PagesOfAnySize {};      // any other size: the rows of a key block may lie in several pages
// Sparse decoding: each query token attends to its own set of key positions (params.indices_ptr),
// resolved through pages of any size; a work unit of the schedule is one query token.
struct SparseKeys {};

// Tile geometry of the attention kernel, the fixed geometry's (geometry.h): kBlockM folded query rows
// per block against kBlockN keys per iteration, kNWarps warps in two warpgroups, for one element type
// and Paging_, one of the page addressings above.
template <typename elem_type, typename Paging_ = PagesOfOneKeyBlock>
struct Tarn_fwd_kernel_traits_mla {
  using Element = elem_type;
  using Paging = Paging_;
  static constexpr bool kSparse = std::is_same_v<Paging_, SparseKeys>;
  using ElementKV = elem_type;  // storage type of the key/value cache

  static constexpr int kNWarps = 8;
  static constexpr int kNThreads = kNWarps * 32;
  static constexpr int kNWarpsS = 4;  // warps of the warpgroup that computes scores and softmax
  static constexpr int kNThreadsS = kNWarpsS * 32;

  static constexpr int kBlockM = geometry::kBlockM;
  static constexpr int kBlockN = geometry::kBlockN;
  static constexpr int kHeadDim = geometry::kHeadDim;
  static constexpr int kHeadDimV = geometry::kHeadDimV;
  static_assert(kHeadDim % 32 == 0 && kHeadDimV % 32 == 0 && kHeadDimV <= kHeadDim);
  static_assert(kBlockM == 64 && kBlockN == 64);
};

// The traits of the instances the launcher builds, for one element type and page addressing.
template <typename Element, typename Paging = PagesOfOneKeyBlock>
using Instance_traits = Tarn_fwd_kernel_traits_mla<Element, Paging>;

// The same kernel over an e4m3 cache: the loader widens the codes, exactly, into the 16-bit tiles of
// Element on their way into shared memory, so the products and the shared-memory layout are those of
// Base; the call's scale (the record's kv_scale_ptr, one per tensor) multiplies the float32 scores
// and output.
template <typename Base>
struct Kv_e4m3_traits : Base {
  using ElementKV = cutlass::float_e4m3_t;
};

// The storage of an FP8 cache of scaled rows (geometry::kScaledRowBytes per token and key head: e4m3
// latent values, a float32 scale per 128 of them, the rotary part in bfloat16).
struct E4m3ScaledRows {};

// The same kernel over an FP8 cache of scaled rows: the loader dequantises each latent value with
// its token's group scale on the way into the 16-bit tiles of Element (e4m3 x scale in float32,
// rounded once) and brings the rotary part in as it is, so the products, the shared-memory layout
// and the softmax are those of Base.
template <typename Base>
struct Kv_e4m3_rows_traits : Base {
  using ElementKV = E4m3ScaledRows;
};

// The instances of each cache form (geometry::CacheForm): the traits of the form over the traits of
// a page addressing, and whether pages of one key block get an instance of their own. Scaled rows
// do without one: their one division per key block is nothing beside a block's dequantisation, so
// pages of one block take the instance of several.
template <geometry::CacheForm kForm>
struct CacheFormInstances;
template <>
struct CacheFormInstances<geometry::CacheForm::kQueryType> {
  template <typename Base>
  using Traits = Base;
  static constexpr bool kOneBlockPages = true;
};
template <>
struct CacheFormInstances<geometry::CacheForm::kE4m3PerTensor> {
  template <typename Base>
  using Traits = Kv_e4m3_traits<Base>;
  static constexpr bool kOneBlockPages = true;
};
template <>
struct CacheFormInstances<geometry::CacheForm::kE4m3ScaledRows> {
  template <typename Base>
  using Traits = Kv_e4m3_rows_traits<Base>;
  static constexpr bool kOneBlockPages = false;
};

// A cache row as the loader addresses it: strides count Unit elements, and the row spans kRowBytes.
template <typename ElementKV>
struct CacheRows {
  using Unit = ElementKV;
  static constexpr int kRowBytes = geometry::kHeadDim * int(sizeof(ElementKV));
};
template <>
struct CacheRows<E4m3ScaledRows> {
  using Unit = uint8_t;
  static constexpr int kRowBytes = geometry::kScaledRowBytes;
};

TARN_KERNEL_NAMESPACE_END

// The forward entry's view of the key cache: its form (geometry::CacheForm), read once from the key
// cache's dtype and last dimension, and everything that depends on it (the accepted query types,
// the row width, the scale argument, the record's fields). The kernels see the form in the record
// and the launcher dispatches on it alone.
#pragma once

#include <optional>

#include <torch/types.h>

#include "tarn_mla/host/args.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn::host {

class CacheCall {
 public:
  // The form of a cache, its dtype checked against the query's (q's rank and shape come later).
  CacheCall(const Arg &q, const Arg &kcache, const std::optional<Arg> &vcache, const std::optional<Arg> &kv_scale)
      : kcache_(kcache), vcache_(vcache.value_or(kcache)), kv_scale_(kv_scale), values_given_(vcache.has_value()) {
    const at::ScalarType type = kcache.tensor().scalar_type();
    const bool bytes = type == at::kByte, e4m3 = type == at::kFloat8_e4m3fn;
    TARN_CHECK(TARN_CHECK_AT_QUERY_AND_CACHE_DTYPE, q.dtype() == kcache.dtype() || at::isFloat8Type(type) || bytes,
               "query and key must have the same dtype");
    TARN_CHECK(TARN_CHECK_AT_FP8_CACHE_DTYPES, e4m3 || !at::isFloat8Type(type), "kcache has dtype ", type,
               ": an FP8 key cache must be float8_e4m3fn");
    const bool eight_bit = e4m3 || bytes;
    TARN_CHECK(TARN_CHECK_AT_FP8_CACHE_DTYPES,
               !eight_bit || q.dtype() == torch::kBFloat16 || q.dtype() == torch::kHalf,
               "an FP8 key cache takes bfloat16 or float16 queries, got ", q.tensor().scalar_type());
    if (!eight_bit) return;
    // The last dimension of an 8-bit cache selects its form (a 16-bit cache's is the query's, checked
    // with its shape).
    width_ = kcache.dim() > 0 ? kcache.size(-1) : Int(0);
    if (width_ == geometry::kScaledRowBytes)
      form_ = geometry::CacheForm::kE4m3ScaledRows;
    else if (e4m3 && width_ == geometry::kHeadDim)
      form_ = geometry::CacheForm::kE4m3PerTensor;
    else
      form_known_ = false;
  }

  // An 8-bit cache of no form.
  void check_form() const {
    static_assert(geometry::kScaledRowBytes == 656 && geometry::kHeadDim == 576,
                  "the form check names the accepted widths");
    TARN_CHECK(TARN_CHECK_AT_KCACHE_FORM, form_known_,
               "kcache's last dimension selects its form: 576 for a cache of the query's dtype (bfloat16 or "
               "float16) and for a float8_e4m3fn cache with kv_scale, 656 for a uint8 or float8_e4m3fn cache of "
               "scaled rows (512 e4m3 values, their 4 float32 scales, 64 bfloat16 rotary values); got dtype ",
               kcache_.tensor().scalar_type(), " with last dimension ", width_);
  }

  const Arg &vcache() const { return vcache_; }

  // Elements of one key row: the query's head size, or the bytes of a scaled row.
  Int row_width(const Int &head_size) const {
    return form_ == geometry::CacheForm::kE4m3ScaledRows ? Int(geometry::kScaledRowBytes) : head_size;
  }

  // The values are the first head_size_v columns of the key rows, read through the key cache: without
  // a value cache they are taken from there, and a value cache given must be that view. A traced call
  // sees no storages to compare, so only a device call can tell (a tracer's functional graph may even
  // have copied the view).
  void check_values(const Int &num_blocks, const Int &page_block_size, const Int &num_heads_k,
                    int64_t head_size_v, Target target) const {
    if (!values_given_) return;
    TARN_CHECK(TARN_CHECK_AT_VCACHE_SHAPE,
               vcache_.sizes() == c10::SymIntArrayRef({num_blocks, page_block_size, num_heads_k, Int(head_size_v)}),
               "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)");
    if (target != Target::kDevice) return;
    const at::Tensor &k = kcache_.tensor(), &v = vcache_.tensor();
    TARN_CHECK(TARN_CHECK_AT_VALUES_IN_KEY_CACHE, v.data_ptr() == k.data_ptr() && v.strides() == k.strides(),
               "vcache must be kcache[..., :head_size_v] (or None): the kernels read the values through the key "
               "cache, and this vcache ", v.data_ptr() == k.data_ptr() ? "has other strides" : "is other memory");
  }

  // The dequantisation scale: exactly with an e4m3 cache of one scale, read on the device only.
  void check_scale() const {
    const bool one_scale = form_ == geometry::CacheForm::kE4m3PerTensor;
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, !(form_ == geometry::CacheForm::kE4m3ScaledRows && kv_scale_.has_value()),
               "kv_scale is not taken with a cache of scaled rows: their scales are in the rows (bytes 512-527)");
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale_.has_value() == one_scale,
               one_scale ? "an FP8 (float8_e4m3fn) key cache needs kv_scale, its float32 dequantisation scale"
                         : "kv_scale is only taken with an FP8 (float8_e4m3fn) key cache");
    if (!one_scale) return;
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale_->dtype() == torch::kFloat32, "kv_scale must have dtype float32, got ",
               kv_scale_->tensor().scalar_type());
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale_->on_device() && kv_scale_->device() == kcache_.device(),
               "kv_scale must be on the device of kcache");
    TARN_CHECK(TARN_CHECK_AT_KV_SCALE, kv_scale_->sizes() == c10::SymIntArrayRef({1}),
               "kv_scale must have shape (1) (one scale for the whole cache), got ", kv_scale_->sizes());
  }

  void fill(Tarn_fwd_mla_params &params) const {
    params.cache_form = form_;
    params.k_ptr = kcache_.data_ptr();
    params.v_ptr = vcache_.data_ptr();
    params.k_batch_stride = kcache_.stride(0).expect_int();
    params.k_row_stride = kcache_.stride(-3).expect_int();
    params.k_head_stride = kcache_.stride(-2).expect_int();
    // Read by the kernels, never here.
    params.kv_scale_ptr = form_ == geometry::CacheForm::kE4m3PerTensor ? kv_scale_->data_ptr<float>() : nullptr;
  }
  at::Tensor scale_tensor() const { return kv_scale_ ? kv_scale_->tensor() : at::Tensor(); }

 private:
  Arg kcache_, vcache_;
  std::optional<Arg> kv_scale_;
  bool values_given_;
  geometry::CacheForm form_ = geometry::CacheForm::kQueryType;
  bool form_known_ = true;
  Int width_ = 0;
};

}  // namespace tarn::host

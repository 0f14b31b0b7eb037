// Host entry of the merge of attention states: argument checks, output allocation, the kernel record
// and the launch. A traced call (the Meta key) makes the same checks and allocations and launches
// nothing (host/args.h).
//
// The states are a list of N tensors each (the Python wrapper unbinds a stacked tensor into views
// of it, which copies nothing), in the forward's own shapes: out (batch, seqlen_q, heads, 512) with
// lse (batch, heads, seqlen_q), or packed out (tokens, heads, 512) with lse (heads, tokens). Any
// strides (the last dimension of out dense), the same for every state: an all-gathered buffer's
// views are taken as they are.
#include <cmath>
#include <optional>
#include <vector>

#include <torch/types.h>

#include "tarn_mla/host/api.h"
#include "tarn_mla/host/args.h"
#include "tarn_mla/tarn_mla.h"

namespace {

using tarn::host::Arg;
using tarn::host::Int;
using tarn::host::Target;
using Element = Tarn_merge_params::Element;

std::optional<Element> element_of(c10::ScalarType t) {
  switch (t) {
    case c10::ScalarType::BFloat16: return Element::kBFloat16;
    case c10::ScalarType::Half: return Element::kHalf;
    case c10::ScalarType::Float: return Element::kFloat;
    default: return std::nullopt;
  }
}

// The states' geometry as the kernel indexes it: rows (batch, seqlen, heads). A packed state is
// batch = tokens, seqlen = 1; the dimension of length 1 has stride 0.
struct Rows {
  Int batch, seqlen, heads;
  bool packed;
};

Rows rows_of(const Arg &out) {
  if (out.dim() == 3) return {out.size(0), Int(1), out.size(1), true};
  return {out.size(0), out.size(1), out.size(2), false};
}

// (batch, row, head) strides of an out, and of an lse, in elements.
Tarn_merge_params::RowStrides out_strides(const Arg &out, bool packed) {
  if (packed) return {out.stride(0).expect_int(), 0, out.stride(1).expect_int()};
  return {out.stride(0).expect_int(), out.stride(1).expect_int(), out.stride(2).expect_int()};
}
Tarn_merge_params::RowStrides lse_strides(const Arg &lse, bool packed) {
  if (packed) return {lse.stride(1).expect_int(), 0, lse.stride(0).expect_int()};
  return {lse.stride(0).expect_int(), lse.stride(2).expect_int(), lse.stride(1).expect_int()};
}

void check_states(const std::vector<Arg> &outs, const std::vector<Arg> &lses) {
  const Arg &out0 = outs[0], &lse0 = lses[0];
  for (size_t i = 0; i < outs.size(); ++i) {
    const c10::Device device = out0.device();
    TARN_CHECK(TARN_CHECK_AT_MERGE_ON_DEVICE, outs[i].on_device() && lses[i].on_device(),
               "merge_attention_states: the states must be on CUDA: outs[", i, "] is on ", outs[i].device(),
               ", lses[", i, "] on ", lses[i].device());
    TARN_CHECK(TARN_CHECK_AT_MERGE_ON_DEVICE, outs[i].device() == device && lses[i].device() == device,
               "merge_attention_states: every state must be on one device: outs[0] is on ", device, ", outs[", i,
               "] on ", outs[i].device(), ", lses[", i, "] on ", lses[i].device());
  }
  TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_DTYPE, element_of(out0.tensor().scalar_type()).has_value(),
             "merge_attention_states: outs must be bfloat16, float16 or float32, got ", out0.tensor().scalar_type());
  for (size_t i = 0; i < outs.size(); ++i)
    TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_DTYPE, outs[i].dtype() == out0.dtype(),
               "merge_attention_states: every out must have one dtype: outs[0] is ", out0.tensor().scalar_type(),
               ", outs[", i, "] ", outs[i].tensor().scalar_type());
  for (size_t i = 0; i < lses.size(); ++i)
    TARN_CHECK(TARN_CHECK_AT_MERGE_LSE_DTYPE, lses[i].dtype() == torch::kFloat32,
               "merge_attention_states: lses must be float32, lses[", i, "] is ", lses[i].tensor().scalar_type());
  TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_SHAPE, out0.dim() == 4 || out0.dim() == 3,
             "merge_attention_states: each out must have the forward's shape, (batch, seqlen_q, heads, 512) or "
             "packed (tokens, heads, 512), got ", out0.sizes());
  static_assert(tarn::geometry::kHeadDimV == 512, "the value-column check names the kernels' value columns");
  TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_SHAPE, out0.size(-1) == tarn::geometry::kHeadDimV,
             "merge_attention_states: each out must have 512 value columns (head_size_v), got ", out0.sizes());
  for (size_t i = 0; i < outs.size(); ++i)
    TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_SHAPE, outs[i].sizes() == out0.sizes(),
               "merge_attention_states: every out must have one shape: outs[0] is ", out0.sizes(), ", outs[", i, "] ",
               outs[i].sizes());
  const Rows rows = rows_of(out0);
  // lse has the forward's shape for its out: (batch, heads, seqlen_q), packed (heads, tokens).
  const std::vector<Int> lse_shape = rows.packed ? std::vector<Int>{rows.heads, rows.batch}
                                                 : std::vector<Int>{rows.batch, rows.heads, rows.seqlen};
  for (size_t i = 0; i < lses.size(); ++i)
    TARN_CHECK(TARN_CHECK_AT_MERGE_LSE_SHAPE, lses[i].sizes() == c10::SymIntArrayRef(lse_shape),
               "merge_attention_states: lses[", i, "] must have shape ", c10::SymIntArrayRef(lse_shape),
               rows.packed ? " (heads, tokens)" : " (batch, heads, seqlen_q)", " for outs of shape ", out0.sizes(),
               ", got ", lses[i].sizes());
  for (const Int *size : {&rows.batch, &rows.seqlen, &rows.heads})
    TARN_CHECK(TARN_CHECK_AT_MERGE_SIZES_32_BIT, *size <= INT32_MAX,
               "merge_attention_states: the kernel's batch, query-length and head counts are 32-bit, outs have shape ",
               out0.sizes());
  for (size_t i = 0; i < outs.size(); ++i) {
    TARN_CHECK(TARN_CHECK_AT_MERGE_SAME_STRIDES, outs[i].strides() == out0.strides(),
               "merge_attention_states: every out must have the strides of outs[0], ", out0.strides(), ", outs[", i,
               "] has ", outs[i].strides(), " (a stacked tensor has them)");
    TARN_CHECK(TARN_CHECK_AT_MERGE_SAME_STRIDES, lses[i].strides() == lse0.strides(),
               "merge_attention_states: every lse must have the strides of lses[0], ", lse0.strides(), ", lses[", i,
               "] has ", lses[i].strides(), " (a stacked tensor has them)");
  }
  TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_LAST_DIM_DENSE, out0.stride(-1) == 1,
             "merge_attention_states: each out must have a dense last dimension, got stride ", out0.stride(-1));
  // The kernel reads four columns at once: 8 bytes of 16-bit values, 16 of float32.
  const int64_t bytes = 4 * out0.element_size();
  for (size_t i = 0; i < outs.size(); ++i) {
    if (const std::string why = tarn::host::misalignment(outs[i], bytes); !why.empty())
      TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_ALIGNED, false, "merge_attention_states: outs[", i, "]", why,
                 " (the kernel reads it in ", bytes, "-byte vectors)");
  }
}

void check_sink(const std::optional<Arg> &sink, const Arg &out0, const Int &heads) {
  if (!sink) return;
  TARN_CHECK(TARN_CHECK_AT_MERGE_ON_DEVICE, sink->on_device() && sink->device() == out0.device(),
             "merge_attention_states: sink must be on the states' device, ", out0.device(), ", got ", sink->device());
  TARN_CHECK(TARN_CHECK_AT_MERGE_SINK, sink->dtype() == torch::kFloat32 && sink->dim() == 1 && sink->size(0) == heads,
             "merge_attention_states: sink must be float32 of shape (heads,) = (", heads, ",), got ",
             sink->tensor().scalar_type(), " ", sink->sizes());
}

std::vector<at::Tensor> merge_attention_states(const std::vector<Arg> &outs, const std::vector<Arg> &lses,
                                               const double lse_base, const std::optional<Arg> &sink,
                                               const std::optional<c10::ScalarType> out_dtype, const Target target) {
  TARN_CHECK(TARN_CHECK_AT_MERGE_STATES_PRESENT, !outs.empty(), "merge_attention_states: no state to merge (N = 0)");
  const tarn::host::CallGuard device_guard{outs[0]};
  const std::optional<tarn::host::DeviceProperties> dprops = tarn::host::device_properties(target);
  const bool is_sm90 = !dprops || (dprops->major == 9 && dprops->minor == 0);
  TARN_CHECK_EXPLAINED(TARN_CHECK_AT_MERGE_SM90, is_sm90, "The kernels need a GPU of compute capability 9.0, this one is ",
                       dprops ? dprops->major : 0, ".", dprops ? dprops->minor : 0);
  TARN_CHECK(TARN_CHECK_AT_MERGE_STATES_LIMIT, outs.size() <= size_t(Tarn_merge_params::kMaxStates),
             "merge_attention_states: at most ", Tarn_merge_params::kMaxStates, " states (one per lane of a warp), got ",
             outs.size());
  TARN_CHECK(TARN_CHECK_AT_MERGE_LSE_COUNT, lses.size() == outs.size(), "merge_attention_states: ", outs.size(),
             " outs need as many lses, got ", lses.size());
  const bool base2 = lse_base == 2.0;
  TARN_CHECK(TARN_CHECK_AT_MERGE_LSE_BASE, base2 || lse_base == M_E,
             "merge_attention_states: lse_base must be 2 or e (math.e), got ", lse_base);
  check_states(outs, lses);
  const Arg &out0 = outs[0];
  const Rows rows = rows_of(out0);
  check_sink(sink, out0, rows.heads);
  const c10::ScalarType merged_type = out_dtype.value_or(out0.tensor().scalar_type());
  TARN_CHECK(TARN_CHECK_AT_MERGE_OUT_DTYPE, element_of(merged_type).has_value(),
             "merge_attention_states: out_dtype must be bfloat16, float16 or float32, got ", merged_type);

  // The merged state in the forward's layout: out dense, lse a transposed view of (batch, seqlen_q,
  // heads) (packed: of (tokens, heads)).
  const at::TensorOptions options = out0.options().dtype(merged_type);
  const Int dv(tarn::geometry::kHeadDimV);
  const Arg merged_out = rows.packed ? tarn::host::empty({rows.batch, rows.heads, dv}, options, target)
                                     : tarn::host::empty({rows.batch, rows.seqlen, rows.heads, dv}, options, target);
  const at::TensorOptions lse_options = out0.options().dtype(torch::kFloat32);
  const Arg merged_lse = rows.packed
                             ? tarn::host::empty({rows.batch, rows.heads}, lse_options, target).transpose(0, 1)
                             : tarn::host::empty({rows.batch, rows.seqlen, rows.heads}, lse_options, target).transpose(1, 2);
  if (target == Target::kMeta || merged_out.numel() == 0) return {merged_out.tensor(), merged_lse.tensor()};

  Tarn_merge_params params = {};
  params.num_states = int(outs.size());
  params.batch = int(rows.batch.expect_int());
  params.seqlen = int(rows.seqlen.expect_int());
  params.heads = int(rows.heads.expect_int());
  params.base2 = base2;
  params.in_type = *element_of(out0.tensor().scalar_type());
  params.out_type = *element_of(merged_type);
  params.multiprocessors = dprops->multiprocessor_count;
  std::vector<at::Tensor> memory;
  for (size_t i = 0; i < outs.size(); ++i) {
    params.out_ptrs[i] = outs[i].data_ptr();
    params.lse_ptrs[i] = lses[i].data_ptr<float>();
    memory.push_back(outs[i].tensor());
    memory.push_back(lses[i].tensor());
  }
  params.out = out_strides(out0, rows.packed);
  params.lse = lse_strides(lses[0], rows.packed);
  params.merged_out_ptr = merged_out.data_ptr();
  params.merged_lse_ptr = merged_lse.data_ptr<float>();
  params.merged_out = out_strides(merged_out, rows.packed);
  params.merged_lse = lse_strides(merged_lse, rows.packed);
  if (sink) {
    params.sink_ptr = sink->data_ptr<float>();
    params.sink_stride = sink->stride(0).expect_int();
  }
  const tarn::host::LaunchMemory launch_memory{merged_out.tensor(), merged_lse.tensor(),
                                               sink ? sink->tensor() : at::Tensor(), memory};
  run_merge_attention_states(params, tarn::host::current_stream());
  return {merged_out.tensor(), merged_lse.tensor()};
}

}  // namespace

std::vector<at::Tensor> merge_attention_states(const c10::DispatchKeySet keys, const std::vector<at::Tensor> &outs,
                                               const std::vector<at::Tensor> &lses, const double lse_base,
                                               const std::optional<at::Tensor> &sink,
                                               const std::optional<c10::ScalarType> out_dtype) {
  const Target target = keys.has_backend(c10::BackendComponent::MetaBit) ? Target::kMeta : Target::kDevice;
  std::vector<Arg> out_args, lse_args;
  for (const at::Tensor &t : outs) out_args.emplace_back(t, target);
  for (const at::Tensor &t : lses) lse_args.emplace_back(t, target);
  const std::optional<Arg> sink_arg = sink ? std::optional<Arg>(Arg(*sink, target)) : std::nullopt;
  return merge_attention_states(out_args, lse_args, lse_base, sink_arg, out_dtype, target);
}

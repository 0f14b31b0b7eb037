// The forward entry's view of what it does to the final states of its rows: the base of the
// log-sum-exps it returns (2 or e) and an optional attention sink, one float32 logit per query head
// (natural-log units of the scaled scores), which the kernels add once to each row's sum as a term
// without output. The sink is read on the device only (a captured graph takes new contents of it,
// and the host never sees its values), at any stride.
#pragma once

#include <cmath>
#include <optional>

#include <torch/types.h>

#include "tarn_mla/host/args.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn::host {

class FinalStateCall {
 public:
  FinalStateCall(double lse_base, const std::optional<Arg> &sink) : base2_(lse_base == 2.0), sink_(sink) {
    TARN_CHECK(TARN_CHECK_AT_LSE_BASE, base2_ || lse_base == M_E, "lse_base must be 2 or e (math.e), got ", lse_base);
  }

  // The sink against the query (the folded one: the same device) and its heads.
  void check_sink(const Arg &q, const Int &num_heads_q) const {
    if (!sink_) return;
    const Arg &sink = *sink_;
    TARN_CHECK(TARN_CHECK_AT_SINK_ON_DEVICE, sink.on_device() && sink.device() == q.device(),
               "sink must be on the query's device, ", q.device(), ", got ", sink.device());
    TARN_CHECK(TARN_CHECK_AT_SINK, sink.dtype() == torch::kFloat32, "sink must have dtype float32, got ",
               sink.tensor().scalar_type());
    TARN_CHECK(TARN_CHECK_AT_SINK, sink.dim() == 1 && sink.size(0) == num_heads_q,
               "sink must have shape (num_heads_q,) = (", num_heads_q, ",), one logit per query head, got ",
               sink.sizes());
  }

  void fill(Tarn_fwd_mla_params &params) const {
    params.lse_base2 = base2_;
    if (!sink_) return;
    params.sink_ptr = sink_->data_ptr<float>();
    params.sink_stride = sink_->stride(0).expect_int();
  }
  at::Tensor tensor() const { return sink_ ? sink_->tensor() : at::Tensor(); }

 private:
  bool base2_;
  std::optional<Arg> sink_;
};

}  // namespace tarn::host

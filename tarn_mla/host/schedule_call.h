// The forward entry's view of the schedule a call is given (get_mla_metadata's two tensors) and of
// the accumulators its pieces write: their checks against the call, which read no device data, and
// the record's fields.
#pragma once

#include <torch/types.h>

#include "tarn_mla/host/args.h"
#include "tarn_mla/host/packed_queries.h"
#include "tarn_mla/tarn_mla.h"

namespace tarn::host {

class ScheduleCall {
 public:
  // units: the kernels' batch entries; capacity: a packed dense call's units (PackedCall::capacity).
  ScheduleCall(const Arg &tile_scheduler_metadata, const Arg &num_splits, const PackedCall &packed,
               const Int &units, const Int &ngroups, int64_t capacity)
      : metadata_(tile_scheduler_metadata), num_splits_(num_splits), capacity_(capacity) {
    TARN_CHECK(TARN_CHECK_AT_METADATA_INT32, tile_scheduler_metadata.dtype() == torch::kInt32,
               "tile_scheduler_metadata must have dtype int32");
    TARN_CHECK(TARN_CHECK_AT_METADATA_ROW_WORDS, tile_scheduler_metadata.dim() == 2,
               "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize,
               "), get_mla_metadata's rows, got ", tile_scheduler_metadata.sizes());
    TARN_CHECK_EXPLAINED(TARN_CHECK_AT_METADATA_ROW_WORDS, tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize,
                         "tile_scheduler_metadata must have shape (num_sm_parts, ", TileSchedulerMetaDataSize,
                         "), get_mla_metadata's rows, got ", tile_scheduler_metadata.sizes());
    CHECK_DEVICE(TARN_CHECK_AT_METADATA_ON_DEVICE, tile_scheduler_metadata);
    CHECK_CONTIGUOUS(TARN_CHECK_AT_METADATA_LAYOUT, tile_scheduler_metadata);
    CHECK_ALIGNED(TARN_CHECK_AT_METADATA_LAYOUT, tile_scheduler_metadata, 16);
    num_sm_parts_ = narrowed(tile_scheduler_metadata.size(0));
    TARN_CHECK(TARN_CHECK_AT_METADATA_ROWS, num_sm_parts_ > 0,
               "tile_scheduler_metadata has no rows: no partition to place the batch's work in (get_mla_metadata "
               "gave num_sm_parts 0 for this geometry)");
    TARN_CHECK(TARN_CHECK_AT_NUM_SPLITS_INT32, num_splits.dtype() == torch::kInt32, "num_splits must have dtype int32");
    CHECK_DEVICE(TARN_CHECK_AT_NUM_SPLITS_ON_DEVICE, num_splits);
    CHECK_CONTIGUOUS(TARN_CHECK_AT_NUM_SPLITS_CONTIGUOUS, num_splits);
    if (packed.schedules_units()) {
      CHECK_ALIGNED(TARN_CHECK_AT_NUM_SPLITS_CONTIGUOUS, num_splits, 16);
      TARN_CHECK(TARN_CHECK_AT_NUM_SPLITS_LENGTH, num_splits.numel() == packed_schedule_words(capacity),
                 "num_splits of packed queries must be get_mla_metadata's for this call, made with cu_seqlens_q, "
                 "total_q = ", packed.total_q(), " and num_heads_per_head_k = ", ngroups, ": ",
                 packed_schedule_words(capacity), " values, got ", num_splits.numel());
      // One tile per unit: a slot holds 64 rows.
      slots_ = Int(capacity) + num_sm_parts_;
      slot_rows_ = tarn::geometry::kBlockM;
    } else {
      TARN_CHECK(TARN_CHECK_AT_NUM_SPLITS_LENGTH, num_splits.numel() >= units + 1,
                 "num_splits must hold batch_size + 1 = ", units + 1,
                 " values (one more than the sequences of the batch), got ", num_splits.numel());
      // A schedule has at most units + num_sm_parts - 1 pieces.
      slots_ = units + num_sm_parts_;
    }
  }

  // The accumulators of the pieces: one slot of (heads, rows[, head_size_v]) floats per piece.
  void allocate_accumulators(const Int &num_heads_k, const Int &seqlen_q, int64_t head_size_v,
                             const at::TensorOptions &options, Target target) {
    const Int rows = slot_rows_ ? Int(slot_rows_) : seqlen_q;
    lse_accum_.emplace(empty({slots_, num_heads_k, rows}, options.dtype(at::kFloat), target));
    out_accum_.emplace(empty({slots_, num_heads_k, rows, head_size_v}, options.dtype(at::kFloat), target));
  }

  int64_t capacity() const { return capacity_; }

  void fill(Tarn_fwd_mla_params &params) const {
    params.tile_scheduler_metadata_ptr = metadata_.data_ptr<int>();
    params.num_sm_parts = num_sm_parts_.expect_int();
    params.num_splits_ptr = num_splits_.data_ptr<int>();
    params.softmax_lse_accum_ptr = lse_accum_->data_ptr();
    params.o_accum_ptr = out_accum_->data_ptr();
  }
  int *num_splits_words() const { return num_splits_.data_ptr<int>(); }

  // For the call's launch memory.
  const at::Tensor &metadata_tensor() const { return metadata_.tensor(); }
  const at::Tensor &num_splits_tensor() const { return num_splits_.tensor(); }
  const at::Tensor &lse_accum_tensor() const { return lse_accum_->tensor(); }
  const at::Tensor &out_accum_tensor() const { return out_accum_->tensor(); }

 private:
  Arg metadata_, num_splits_;
  int64_t capacity_;
  Int num_sm_parts_ = 0, slots_ = 0;
  int slot_rows_ = 0;  // 0: the call's folded rows
  std::optional<Arg> lse_accum_, out_accum_;
};

}  // namespace tarn::host

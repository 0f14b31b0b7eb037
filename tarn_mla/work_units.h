// The query rows of a work unit: which sequence's keys it attends to and which folded rows it owns,
// for every kind of call (dense, sparse, and either over packed queries). Shared by the attention
// kernel and the combine kernel, which must agree on them.
#pragma once

#include "tarn_mla/hw/hw.h"
#include "tarn_mla/packed_offsets.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

// The sequence of packed token `token`: the last s with cu[s] <= token, by bisection (any offsets
// give a sequence of the call).
TARN_DEVICE int sequence_of_token(const Tarn_fwd_mla_params& params, int token) {
  const int* cu = params.cu_seqlens_q_ptr;
  int lo = 0, hi = params.num_seqs - 1;
  while (lo < hi) {
    const int mid = (lo + hi + 1) / 2;
    if (cu[mid] <= token)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// What a unit's piece needs of its rows: the sequence whose key length and page-table row it uses,
// the folded row of its tile's first row in the rows of its batch entry, and the folded rows from
// there to the end of the sequence's (the tile holds at most 64 of them; the causal limit counts
// from the end).
struct UnitRows {
  int seq;
  int row0;
  int rows_left;
  int seqlen_k;  // the piece's keys: a sparse unit's are the slots of its index row
};

template <bool kSparse>
TARN_DEVICE UnitRows unit_rows(const Tarn_fwd_mla_params& params, int unit, int m_block) {
  if constexpr (!kSparse) {
    if (params.unit_rows_ptr != nullptr) {  // packed: the schedule's unit is one tile of one sequence
      const int4 r = reinterpret_cast<const int4*>(params.unit_rows_ptr)[unit];
      // (clamped into the call's rows: a schedule made for another packing reads no other rows)
      const int total_rows = params.total_q * params.ngroups;
      const int row0 = clamped_into(r.y, 0, total_rows);
      // (and its sequence into the call's: a schedule of another batch reads no other page-table rows)
      const int seq = clamped_into(r.x, 0, params.num_seqs - 1);
      return {seq, row0, r.z < total_rows - row0 ? r.z : total_rows - row0, r.w};
    }
    return {unit, 64 * m_block, params.seqlen_q - 64 * m_block, params.seqlens_k_ptr[unit]};
  } else {
    // A sparse unit is one query token: its own batch entry of ngroups rows, of topk keys.
    const int seq = params.cu_seqlens_q_ptr != nullptr ? sequence_of_token(params, unit)
                                                        : unit / params.tokens_per_sequence;
    return {seq, 64 * m_block, params.seqlen_q - 64 * m_block, params.topk};
  }
}

// A piece's accumulator slot, within the call's batch_size + num_sm_parts (the most pieces a
// schedule of this call makes): a schedule made for another call writes wrong slots, never others.
TARN_HOST_DEVICE int clamp_slot(const Tarn_fwd_mla_params& params, int slot) {
  const int last = params.batch_size + params.num_sm_parts - 1;
  return slot < 0 ? 0 : (slot < last ? slot : last);
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

// The query rows of a work unit: which sequence's keys it attends to and which folded rows it owns,
// for every kind of call (dense, sparse, and either over packed queries). Shared by the attention
// kernel and the combine kernel, which must agree on them.
#pragma once

#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

// The tokens of sequence s of packed queries, clamped into [0, total_q] and never before their
// start: offsets of any contents give rows of the call, maybe the wrong ones, never others.
struct TokenRange {
  int begin, end;
};
TARN_DEVICE TokenRange packed_tokens(const Tarn_fwd_mla_params& params, int seq) {
  const int* cu = params.cu_seqlens_q_ptr;
  const int lo = cu[seq], hi = cu[seq + 1];
  const int begin = lo < 0 ? 0 : (lo > params.total_q ? params.total_q : lo);
  const int end = hi < begin ? begin : (hi > params.total_q ? params.total_q : hi);
  return {begin, end};
}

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
};

template <bool kSparse>
TARN_DEVICE UnitRows unit_rows(const Tarn_fwd_mla_params& params, int unit, int m_block) {
  if constexpr (!kSparse) {
    if (params.unit_seq_ptr != nullptr) {  // packed: the schedule's unit is one tile of one sequence
      const int seq = params.unit_seq_ptr[unit], tile = params.unit_tile_ptr[unit];
      const TokenRange tokens = packed_tokens(params, seq);
      return {seq, tokens.begin * params.ngroups + 64 * tile, (tokens.end - tokens.begin) * params.ngroups - 64 * tile};
    }
    return {unit, 64 * m_block, params.seqlen_q - 64 * m_block};
  } else {
    // A sparse unit is one query token: its own batch entry of ngroups rows.
    const int seq = params.cu_seqlens_q_ptr != nullptr ? sequence_of_token(params, unit)
                                                        : unit / params.tokens_per_sequence;
    return {seq, 64 * m_block, params.seqlen_q - 64 * m_block};
  }
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

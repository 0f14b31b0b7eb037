// The causal rule: query token i of a sequence of N keys and s_q query tokens stands at position
// N - s_q + i and sees the keys at positions up to it. A tile's row knows how many of its sequence's
// tokens come after its own (its rows count to the sequence's end), so its last visible key is
// N - 1 - tokens_after.
//
// Under context parallelism the call holds only this rank's share of the keys: local key j is global
// key j * cp_world + cp_rank, and N is the sequence's global length (cp_global_seqlens_ptr), which the
// local length alone does not determine. The row then sees the local keys j with
// j * cp_world + cp_rank <= N - 1 - tokens_after.
#pragma once

#include "tarn_mla/attention/piece.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

// The last local key a row with `tokens_after` later tokens in its sequence may see (below 0: none).
TARN_DEVICE int last_visible_key(const Tarn_fwd_mla_params& params, const Piece& piece, int tokens_after) {
  if (params.cp_global_seqlens_ptr == nullptr) return piece.seqlen_k - 1 - tokens_after;
  // The row's global position, from the caller's global length as it is: none below 0 (and rows past
  // the sequence's end, the tile's padding, count as its last token; they are never written). In 32
  // bits without overflow: N - 1 >= 0 and tokens_after in [0, 2^31).
  const int global_length = params.cp_global_seqlens_ptr[piece.seq];
  if (global_length <= 0) return -1;
  const int position = global_length - 1 - (tokens_after > 0 ? tokens_after : 0);
  if (position < params.cp_rank) return -1;
  const int local = int(unsigned(position - params.cp_rank) / unsigned(params.cp_world));
  // (A global length that does not match the local one still sees no key past the local end.)
  return local < piece.seqlen_k - 1 ? local : piece.seqlen_k - 1;
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

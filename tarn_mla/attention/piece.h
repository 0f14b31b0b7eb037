// The work of one block on one sequence: the piece of its key blocks the schedule gave the block.
#pragma once

#include "tarn_mla/hw/kernel_namespace.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

// Everything a warpgroup needs to know about the piece of one sequence the block works on.
struct Piece {
  int batch_id;
  int seqlen_k;
  int n_block_min;
  int n_block_max;
  int n_split_idx;
  bool no_split;
};

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

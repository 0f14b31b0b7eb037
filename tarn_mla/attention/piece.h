// The work of one block on one sequence: the piece of its key blocks the schedule gave the block.
#pragma once

#include "tarn_mla/hw/kernel_namespace.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

// Everything a warpgroup needs to know about the piece of one sequence the block works on.
struct Piece {
  int batch_id;  // the work unit: its split slots (and a sparse unit's index row)
  int seq;       // the sequence: its key length and page-table row
  int row0;      // the folded row of the query tile's first row in its batch entry's rows
  int rows_left; // folded rows from row0 to the sequence's last (the tile holds at most 64)
  int seqlen_k;
  int n_block_min;
  int n_block_max;
  int n_split_idx;
  bool no_split;
};

}  // namespace attention
TARN_KERNEL_NAMESPACE_END

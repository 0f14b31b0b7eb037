"""The launch records the model traces the kernels with: one decoding piece, one schedule."""
from __future__ import annotations

import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List

from tarn_mla._geometry import (BLOCK_N, CACHE_FORM_E4M3_PER_TENSOR, CACHE_FORM_E4M3_SCALED_ROWS,
                                CACHE_FORM_QUERY_TYPE, HEAD_DIM, HEAD_DIM_V, SCALED_ROW_BYTES)

from .trace import PARAM_BASE, Memory, f32_bits, record_layout

HEADER = Path(__file__).resolve().parents[3] / "tarn_mla" / "tarn_mla.h"


def constant_bank(layout: Dict[str, tuple], values: Dict[str, float]) -> Dict[int, int]:
    """Constant bank 0 as 32-bit words by offset: the record's fields at PARAM_BASE."""
    size = max(off + n for off, n in layout.values())
    raw = bytearray((size + 7) // 8 * 8)
    for name, (off, n) in layout.items():
        val = values.get(name, 0)
        if isinstance(val, float):
            raw[off:off + 4] = struct.pack("<f", val)
        else:
            raw[off:off + n] = int(val).to_bytes(8, "little", signed=val < 0)[:n]
    return {PARAM_BASE + k: int.from_bytes(raw[k:k + 4], "little") for k in range(0, len(raw), 4)}


@dataclass
class Piece:
    """One block's work: one sequence of `blocks` key blocks, covered whole or as a cut piece."""
    rows: int          # folded query rows per key head (query heads x query tokens)
    blocks: int
    kv_bytes: int = 2  # 2: a 16-bit cache; 1: e4m3
    cut: bool = False  # a piece of a sequence split across partitions (the epilogue writes float32 rows)
    page: int = BLOCK_N
    scaled_rows: bool = False  # an FP8 cache of scaled rows (SCALED_ROW_BYTES a row, strides in bytes)

    @property
    def row_units(self) -> int:
        """Stride units of one key row: elements, or a scaled row's bytes."""
        return SCALED_ROW_BYTES if self.scaled_rows else HEAD_DIM

    @property
    def row_bytes(self) -> int:
        return SCALED_ROW_BYTES if self.scaled_rows else HEAD_DIM * self.kv_bytes


def attention_launch(piece: Piece, heads: int):
    """(constants, memory) of an attention launch over `piece`, as the host entry fills the record."""
    mem = Memory()
    seqlen = piece.blocks * BLOCK_N
    total = seqlen + (BLOCK_N if piece.cut else 0)  # a cut piece: the sequence has one more block
    pages = -(-total // piece.page)
    seqlens = mem.place([total])
    table = mem.place(list(range(pages)))
    # begin_idx, begin_seqlen, end_idx, end_seqlen, begin_n_split_idx, three reserved words
    meta = mem.place([0, 0, 0, seqlen, 0, 0, 0, 0])
    splits = mem.place([0, 2 if piece.cut else 1])
    scale = mem.place([f32_bits(1.0)])
    q = mem.reserve(piece.rows * HEAD_DIM * 2, "q")
    k = mem.reserve(pages * piece.page * piece.row_bytes, "k")
    o = mem.reserve(piece.rows * HEAD_DIM_V * 2, "o")
    lse = mem.reserve(piece.rows * 4, "lse")
    lse_acc = mem.reserve(4 * piece.rows * 4, "lse_acc")
    o_acc = mem.reserve(4 * piece.rows * HEAD_DIM_V * 4, "o_acc")
    softmax_scale = HEAD_DIM ** -0.5
    values = dict(
        batch_size=1, seqlen_q=piece.rows, d_v=HEAD_DIM_V, num_heads_k=1, ngroups=heads, is_causal=0,
        softmax_scale=softmax_scale, softmax_scale_log2=softmax_scale * 1.4426950408889634,
        seqlens_k_ptr=seqlens, q_ptr=q, k_ptr=k, v_ptr=k, o_ptr=o, softmax_lse_ptr=lse,
        q_batch_stride=piece.rows * HEAD_DIM, k_batch_stride=piece.page * piece.row_units,
        o_batch_stride=piece.rows * HEAD_DIM_V,
        q_row_stride=HEAD_DIM, k_row_stride=piece.row_units, o_row_stride=HEAD_DIM_V,
        q_head_stride=HEAD_DIM, k_head_stride=piece.row_units, o_head_stride=HEAD_DIM_V,
        block_table_ptr=table, block_table_batch_stride=pages, page_block_size=piece.page,
        tile_scheduler_metadata_ptr=meta, num_sm_parts=1, num_splits_ptr=splits,
        softmax_lse_accum_ptr=lse_acc, o_accum_ptr=o_acc, indices_ptr=0, indices_row_stride=0, topk=0,
        tokens_per_sequence=1, kv_scale_ptr=scale if piece.kv_bytes == 1 and not piece.scaled_rows else 0,
        cache_form=(CACHE_FORM_E4M3_SCALED_ROWS if piece.scaled_rows else
                    CACHE_FORM_E4M3_PER_TENSOR if piece.kv_bytes == 1 else CACHE_FORM_QUERY_TYPE),
        lse_batch_stride=piece.rows, lse_head_stride=piece.rows)
    return constant_bank(record_layout(HEADER, "Tarn_fwd_mla_params"), values), mem


def combine_launch(batch: int, rows: int, pieces: List[int]):
    """(constants, memory) of a combine launch: sequence b split into pieces[b] pieces (1: uncut)."""
    mem = Memory()
    prefix = [0]
    for n in pieces:
        prefix.append(prefix[-1] + n)
    splits = mem.place(prefix)
    seqlens = mem.place([4096] * batch)
    total = prefix[-1]
    lse_acc = mem.reserve(total * rows * 4, "lse_acc")
    o_acc = mem.reserve(total * rows * HEAD_DIM_V * 4, "o_acc")
    o = mem.reserve(batch * rows * HEAD_DIM_V * 2, "o")
    lse = mem.reserve(batch * rows * 4, "lse")
    values = dict(batch_size=batch, seqlen_q=rows, d_v=HEAD_DIM_V, num_heads_k=1, ngroups=rows,
                  seqlens_k_ptr=seqlens, o_ptr=o, softmax_lse_ptr=lse, o_batch_stride=rows * HEAD_DIM_V,
                  o_row_stride=HEAD_DIM_V, o_head_stride=HEAD_DIM_V, num_splits_ptr=splits, num_sm_parts=132,
                  softmax_lse_accum_ptr=lse_acc, o_accum_ptr=o_acc, tokens_per_sequence=1,
                  lse_batch_stride=rows, lse_head_stride=rows)
    return constant_bank(record_layout(HEADER, "Tarn_fwd_mla_params"), values), mem


def scheduler_launch(seqlens: List[int], parts: int, fixed_blocks: int):
    mem = Memory()
    lens = mem.place(list(seqlens))
    meta = mem.reserve(parts * 8 * 4, "meta")
    splits = mem.reserve((len(seqlens) + 1) * 4, "splits")
    scratch = mem.reserve((len(seqlens) + 1 + parts) * 8, "scratch")
    values = dict(seqlens_k_ptr=lens, tile_scheduler_metadata_ptr=meta, num_splits_ptr=splits,
                  batch_size=len(seqlens), block_size_n=BLOCK_N, fixed_overhead_num_blocks=fixed_blocks,
                  num_sm_parts=parts, scratch_ptr=scratch)
    return constant_bank(record_layout(HEADER, "Mla_metadata_params"), values), mem

"""Forward entry: argument checks (message, function and line, in the order they are made, for a
call and for a traced call), the refusals added for inputs that would otherwise misbehave, output
geometry, and the launch-path diagnostics that end the process."""

import itertools
import math
import os
import subprocess
import sys
import textwrap

import pytest
import torch

import tarn_mla
from conftest import (DEVICE, EMULATED, OTHER_DEVICE, assert_same_layout, check_failure, expect_check, redispatch,
                      run_python, sm_count, traced)

BF16 = torch.bfloat16
E4M3 = torch.float8_e4m3fn
I32 = dict(dtype=torch.int32, device=DEVICE)
FN = "mha_fwd_kvcache_mla"
HEAD_SIZE_576 = ("Expected head_size == 576 to be true, but got false. The kernels are built for queries and keys of "
                 "576 elements (512 latent, 64 rotary), got ")
SCALE = "softmax_scale must be a positive finite number in [1e-45, 2^16 = 65536], got "


def valid_args(batch=2, seqlen_q=1, heads_q=16, heads_k=1, dtype=BF16, head_size=576, seqlens=(100, 64)):
    """Arguments of a call that passes every check, as a dict in schema order."""
    pages_per_seq = 2
    kcache = torch.randn(batch * pages_per_seq, 64, heads_k, head_size, device=DEVICE).to(dtype)
    lens = torch.tensor(list(seqlens)[:batch], **I32)
    metadata, num_splits = tarn_mla.get_mla_metadata(lens, max(1, seqlen_q * heads_q // heads_k), heads_k)
    return dict(q=torch.randn(batch, seqlen_q, heads_q, head_size, device=DEVICE).to(dtype), kcache=kcache,
                vcache_=kcache[..., :512], head_size_v=512, seqlens_k=lens,
                block_table=torch.arange(batch * pages_per_seq, **I32).view(batch, pages_per_seq),
                softmax_scale=576 ** -0.5, is_causal_=False, tile_scheduler_metadata=metadata, num_splits=num_splits,
                indices=None)


def e4m3_args():
    """valid_args over an e4m3 cache with its scale (a call that passes every check)."""
    args = valid_args()
    args["kcache"] = args["kcache"].to(E4M3)
    args["vcache_"] = args["kcache"][..., :512]
    args["kv_scale"] = torch.tensor([0.02], device=DEVICE)
    return args


def rows_args(storage=torch.uint8):
    """valid_args over a cache of scaled rows (656 bytes per token and key head, all zero: zero codes
    and scales), without kv_scale: a call that passes every check."""
    args = valid_args()
    rows = torch.zeros(*args["kcache"].shape[:-1], 656, dtype=torch.uint8, device=DEVICE).view(storage)
    args["kcache"], args["vcache_"] = rows, rows[..., :512]
    return args


def packed_args(qlens=(1, 3), sparse=False):
    """valid_args with packed queries (total_q, heads, head_size) of these lengths: a call that passes
    every check (its schedule made with the offsets, or a sparse one over the tokens)."""
    args = valid_args(batch=len(qlens))
    total = sum(qlens)
    cu = torch.tensor([0, *itertools.accumulate(qlens)], **I32)
    args["q"] = torch.randn(total, 16, 576, device=DEVICE).to(BF16)
    if sparse:
        args["indices"] = torch.zeros(total, 64, **I32)
        args["tile_scheduler_metadata"], args["num_splits"] = tarn_mla.get_sparse_mla_metadata(total, 1, 64, 16, 1)
    else:
        args["tile_scheduler_metadata"], args["num_splits"] = tarn_mla.get_mla_metadata(
            args["seqlens_k"], 16, 1, cu_seqlens_q=cu, total_q=total)
    args["kv_scale"], args["cu_seqlens_q"] = None, cu
    return args


def with_(base=valid_args, **changes):
    args = base()
    for name, change in changes.items():
        args[name] = change(args) if callable(change) else change
    return args


def strided_last(t):
    """The same sizes with stride 2 in the last dimension."""
    return torch.stack([t, t], dim=-1)[..., 0]


def call(args, via_redispatch=False):
    if via_redispatch:
        return redispatch(tarn_mla.ops.mha_fwd_kvcache_mla, *args.values())
    return tarn_mla.ops.mha_fwd_kvcache_mla(*args.values())


def traced_call(args):
    """The call as a tracer makes it (FakeTensor: the operator's Meta kernel)."""
    return traced(tarn_mla.ops.mha_fwd_kvcache_mla, *args.values())


BAD_INPUTS = [
    # (case, changes, line, message)
    ("dtypes differ", dict(q=lambda a: a["q"].float()), 77, "query and key must have the same dtype"),
    ("float32 query, float32 key cache beats non-dense query",
     dict(q=lambda a: strided_last(a["q"].float())), 77, "query and key must have the same dtype"),
    ("query on another device", dict(q=lambda a: a["q"].to(OTHER_DEVICE)), 79, "q must be on CUDA"),
    ("query and key cache on another device: query first", dict(kcache=lambda a: a["kcache"].to(OTHER_DEVICE),
                                                               q=lambda a: a["q"].to(OTHER_DEVICE)), 79, "q must be on CUDA"),
    ("key cache on another device", dict(kcache=lambda a: a["kcache"].to(OTHER_DEVICE)), 79, "kcache must be on CUDA"),
    ("value cache on another device", dict(vcache_=lambda a: a["vcache_"].to(OTHER_DEVICE)), 79,
     "vcache must be on CUDA"),
    ("query not dense in its last dimension", dict(q=lambda a: strided_last(a["q"])), 81,
     "Input tensor must have contiguous last dimension: q has stride 2"),
    ("key cache not dense", dict(kcache=lambda a: strided_last(a["kcache"])), 82,
     "Input tensor must have contiguous last dimension: kcache has stride 2"),
    ("value cache not dense", dict(vcache_=lambda a: strided_last(a["vcache_"])), 83,
     "Input tensor must have contiguous last dimension: vcache has stride 2"),
    ("page table on another device", dict(block_table=lambda a: a["block_table"].to(OTHER_DEVICE)), 85,
     "block_table must be on CUDA"),
    ("int64 page table of any shape", dict(block_table=torch.zeros(3, dtype=torch.int64, device=DEVICE)), 86,
     "block_table must have dtype torch.int32"),
    ("page table of one dimension", dict(block_table=torch.zeros(4, **I32)), 120,
     "block_table must have shape (batch_size, max_num_blocks_per_seq), got [4]"),
    ("page table not dense", dict(block_table=lambda a: strided_last(a["block_table"])), 87,
     "block_table must have contiguous last dimension"),
    ("3-dimensional query", dict(q=lambda a: a["q"][0]), 88,
     "q must be 4-dimensional (batch_size, seqlen_q, num_heads, head_size), got 3 dimensions"),
    ("head size not a multiple of 8", dict(q=lambda a: a["q"][..., :570]), 94, "head_size should be a multiple of 8"),
    ("head_size_v not a multiple of 32", dict(head_size_v=500), 95, "head_size_v should be a multiple of 32"),
    ("key cache without heads", dict(kcache=lambda a: a["kcache"][:, :, :0], vcache_=None), 100,
     "kcache must have at least one head (size 2 of kcache is 0)"),
    ("empty batch", dict(q=lambda a: a["q"][:0]), 101, "batch size must be postive"),
    ("query heads not a multiple of key heads", dict(kcache=lambda a: a["kcache"].expand(-1, -1, 3, -1), vcache_=None),
     102, "Number of heads in key/value must divide number of heads in query"),
    ("key cache of another head size", dict(kcache=lambda a: a["kcache"][..., :512].contiguous(), vcache_=None), 114,
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    # sizes the kernels cannot index or launch (expanded views: nothing of that size is allocated)
    ("65536 key heads", dict(q=lambda a: a["q"][:, :, :1].expand(-1, -1, 65536, -1),
                             kcache=lambda a: a["kcache"][:, :, :1].expand(-1, -1, 65536, -1),
                             vcache_=lambda a: a["kcache"][..., :512]), 117,
     "kcache has 65536 heads; the attention grid has one block row per key head, at most 65535"),
    ("value cache 576 wide", dict(vcache_=lambda a: a["kcache"]), 118,
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("page table of another batch", dict(block_table=lambda a: torch.zeros(3, 2, **I32)), 120,
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("pages of no keys", dict(kcache=lambda a: a["kcache"][:, :0], vcache_=lambda a: a["kcache"][..., :512]), 121,
     "kcache must have pages of at least one key (size 1 of kcache is 0)"),
    ("int64 key lengths", dict(seqlens_k=lambda a: a["seqlens_k"].long()), 123, "seqlens_k must have dtype int32"),
    ("key lengths on another device", dict(seqlens_k=lambda a: a["seqlens_k"].to(OTHER_DEVICE)), 124,
     "seqlens_k must be on CUDA"),
    ("strided key lengths", dict(seqlens_k=lambda a: torch.zeros(4, **I32)[::2]), 125, "seqlens_k must be contiguous"),
    ("key lengths of shape (batch, 1)", dict(seqlens_k=lambda a: a["seqlens_k"][:, None]), 126,
     "seqlens_k must have shape (batch_size)"),
    # sparse decoding: index sets that do not fit the query, and causal masking with them
    ("int64 index sets", dict(indices=torch.zeros(2, 1, 8, dtype=torch.int64, device=DEVICE)), 105,
     "indices must have dtype int32, got Long"),
    ("index sets on another device", dict(indices=torch.zeros(2, 1, 8, dtype=torch.int32, device=OTHER_DEVICE)), 105,
     "indices must be on CUDA"),
    ("index sets without a token axis", dict(indices=torch.zeros(2, 8, **I32)), 105,
     "indices must have shape (batch_size, seqlen_q, topk), got 2 dimensions"),
    ("index sets of another batch", dict(indices=torch.zeros(3, 1, 8, **I32)), 105,
     "indices must have shape (batch_size, seqlen_q, topk) = (2, 1, topk) to match q, got [3, 1, 8]"),
    ("index sets of two tokens for a one-token query", dict(indices=torch.zeros(2, 2, 8, **I32)), 105,
     "indices must have shape (batch_size, seqlen_q, topk) = (2, 1, topk) to match q, got [2, 2, 8]"),
    ("index sets not dense in their last dimension", dict(indices=strided_last(torch.zeros(2, 1, 8, **I32))), 105,
     "indices must have contiguous last dimension"),
    ("index sets without slots", dict(indices=torch.zeros(2, 1, 0, **I32)), 105,
     "indices: topk must be at least 1 (a token's unused slots hold -1), got 0"),
    ("index sets with causal masking", dict(indices=torch.zeros(2, 1, 8, **I32), is_causal_=True), 105,
     "indices and causal=True cannot be combined: each query token attends to the keys its index set names"),
    ("2^31 keys per sequence", dict(block_table=lambda a: torch.empty(1, 2**25, **I32).expand(2, -1)), 127,
     "block_table holds 33554432 pages of 64 keys per sequence; key positions are 32-bit: at most 2147483584 keys"),
    ("2^31 query rows", dict(q=lambda a: a["q"][:1, :1, :1].expand(2, 2**15, 2**15, 576)), 128,
     "q holds 2 × 1073741824 × 1 rows (batch × folded query rows × key heads); the kernels index at most 2147483647"),
    # a sparse call's batch is its query tokens: 2 x 2^15 tokens of 2^15 folded rows each
    ("2^31 query rows of index sets", dict(q=lambda a: a["q"][:1, :1, :1].expand(2, 2**15, 2**15, 576),
                                           indices=torch.zeros(1, 1, 8, **I32).expand(2, 2**15, 8)), 128,
     "q holds 65536 × 32768 × 1 rows (batch × folded query rows × key heads); the kernels index at most 2147483647"),
    ("int64 metadata with 9 columns", dict(tile_scheduler_metadata=torch.zeros(4, 9, dtype=torch.int64, device=DEVICE)),
     171, "tile_scheduler_metadata must have dtype int32"),
    ("metadata with 9 columns", dict(tile_scheduler_metadata=torch.zeros(4, 9, **I32)), 172,
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize to be true, but got false. "
     "tile_scheduler_metadata must have shape (num_sm_parts, 8), get_mla_metadata's rows, got [4, 9]"),
    ("metadata of one dimension", dict(tile_scheduler_metadata=torch.zeros(32, **I32)), 172,
     "tile_scheduler_metadata must have shape (num_sm_parts, 8), get_mla_metadata's rows, got [32]"),
    ("metadata on another device", dict(tile_scheduler_metadata=lambda a: a["tile_scheduler_metadata"].to(OTHER_DEVICE)),
     173, "tile_scheduler_metadata must be on CUDA"),
    ("strided metadata", dict(tile_scheduler_metadata=torch.zeros(4, 16, **I32)[:, :8]), 174,
     "tile_scheduler_metadata must be contiguous"),
    ("metadata without rows", dict(tile_scheduler_metadata=torch.zeros(0, 8, **I32)), 176,
     "tile_scheduler_metadata has no rows: no partition to place the batch's work in "
     "(get_mla_metadata gave num_sm_parts 0 for this geometry)"),
    ("int64 split counts", dict(num_splits=lambda a: a["num_splits"].long()), 177, "num_splits must have dtype int32"),
    ("split counts on another device", dict(num_splits=lambda a: a["num_splits"].to(OTHER_DEVICE)), 178,
     "num_splits must be on CUDA"),
    ("strided split counts", dict(num_splits=torch.zeros(6, **I32)[::2]), 179, "num_splits must be contiguous"),
    ("head size 512", dict(q=lambda a: a["q"][..., :512].contiguous(), kcache=lambda a: a["kcache"][..., :512].contiguous(),
                           vcache_=None), 188, HEAD_SIZE_576 + "512"),
    ("float32 query and key cache", dict(q=lambda a: a["q"].float(), kcache=lambda a: a["kcache"].float(),
                                         vcache_=lambda a: a["kcache"][..., :512]), 199,
     "Unsupported tensor dtype for query"),
    ("e4m3 query over a bfloat16 cache", dict(q=lambda a: a["q"].to(E4M3)), 77, "query and key must have the same dtype"),
    ("scale with a bfloat16 cache", dict(kv_scale=torch.ones(1, device=DEVICE)), 119,
     "kv_scale is only taken with an FP8 (float8_e4m3fn) key cache"),
    ("bfloat16 cache of 656 columns", dict(kcache=lambda a: torch.zeros(*a["kcache"].shape[:-1], 656, dtype=BF16,
                                                                          device=DEVICE),
                                           vcache_=lambda a: a["kcache"][..., :512]), 114,
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    # the scores' factor: the kernels order the scores by it, and keep the scaled maximum in float32
    *[(f"softmax_scale {scale}", dict(softmax_scale=scale), 130, SCALE + text)
      for scale, text in [(0.0, "0"), (-0.04, "-0.04"), (math.nan, "nan"), (math.inf, "inf"), (1e30, "1e+30"),
                          (65536.5, "65536.5"), (1e-46, "1e-46")]],
]

FORMS = ("kcache's last dimension selects its form: 576 for a cache of the query's dtype (bfloat16 or float16) and "
         "for a float8_e4m3fn cache with kv_scale, 656 for a uint8 or float8_e4m3fn cache of scaled rows (512 e4m3 "
         "values, their 4 float32 scales, 64 bfloat16 rotary values); got dtype ")
# Changes of rows_args: the width of the rows, the query's type and the scale.
ROWS_BAD_INPUTS = [
    ("uint8 cache of 576 columns", dict(kcache=lambda a: a["kcache"][..., :576].contiguous(),
                                        vcache_=lambda a: a["kcache"][..., :512]), 80,
     FORMS + "Byte with last dimension 576"),
    ("e4m3 cache of 640 columns", dict(kcache=lambda a: a["kcache"][..., :640].contiguous().view(E4M3),
                                       vcache_=lambda a: a["kcache"][..., :512]), 80,
     FORMS + "Float8_e4m3fn with last dimension 640"),
    ("uint8 cache of 672 columns", dict(kcache=lambda a: torch.zeros(*a["kcache"].shape[:-1], 672, dtype=torch.uint8,
                                                                     device=DEVICE),
                                        vcache_=lambda a: a["kcache"][..., :512]), 80,
     FORMS + "Byte with last dimension 672"),
    ("uint8 query over scaled rows", dict(q=lambda a: a["q"].view(torch.uint8)[..., :576].contiguous()), 78,
     "an FP8 key cache takes bfloat16 or float16 queries, got Byte"),
    ("float32 query over scaled rows", dict(q=lambda a: a["q"].float()), 78,
     "an FP8 key cache takes bfloat16 or float16 queries, got Float"),
    ("scaled rows with a scale", dict(kv_scale=torch.ones(1, device=DEVICE)), 119,
     "kv_scale is not taken with a cache of scaled rows: their scales are in the rows (bytes 512-527)"),
    ("scaled rows of e4m3 with a scale", dict(kcache=lambda a: a["kcache"].view(E4M3),
                                              vcache_=lambda a: a["kcache"][..., :512],
                                              kv_scale=torch.ones(1, device=DEVICE)), 119, "kv_scale is not taken with a cache of scaled rows: their scales are in the rows (bytes 512-527)"),
    ("scaled rows under a query of 512", dict(q=lambda a: a["q"][..., :512].contiguous()), 188, HEAD_SIZE_576 + "512"),
]

# Changes of e4m3_args: the cache's storage type, the query's type and the scale.
E4M3_BAD_INPUTS = [
    ("e5m2 cache", dict(kcache=lambda a: a["kcache"].to(torch.float8_e5m2), vcache_=lambda a: a["kcache"][..., :512]),
     78, "kcache has dtype Float8_e5m2: an FP8 key cache must be float8_e4m3fn"),
    ("e4m3 query over an e4m3 cache", dict(q=lambda a: a["q"].to(E4M3)), 78,
     "an FP8 key cache takes bfloat16 or float16 queries, got Float8_e4m3fn"),
    ("float32 query over an e4m3 cache", dict(q=lambda a: a["q"].float()), 78,
     "an FP8 key cache takes bfloat16 or float16 queries, got Float"),
    ("e4m3 cache without a scale", dict(kv_scale=None), 119,
     "an FP8 (float8_e4m3fn) key cache needs kv_scale, its float32 dequantisation scale"),
    ("float64 scale", dict(kv_scale=lambda a: a["kv_scale"].double()), 119,
     "kv_scale must have dtype float32, got Double"),
    ("bfloat16 scale", dict(kv_scale=lambda a: a["kv_scale"].bfloat16()), 119,
     "kv_scale must have dtype float32, got BFloat16"),
    ("scale of two values", dict(kv_scale=torch.ones(2, device=DEVICE)), 119,
     "kv_scale must have shape (1) (one scale for the whole cache), got [2]"),
    ("scale without dimensions", dict(kv_scale=torch.tensor(0.5, device=DEVICE)), 119,
     "kv_scale must have shape (1) (one scale for the whole cache), got []"),
    ("scale per page", dict(kv_scale=lambda a: torch.ones(a["kcache"].shape[0], 1, device=DEVICE)), 119,
     "kv_scale must have shape (1) (one scale for the whole cache), got [4, 1]"),
    ("scale on another device", dict(kv_scale=lambda a: a["kv_scale"].to(OTHER_DEVICE)), 119,
     "kv_scale must be on the device of kcache"),
]


CU_SHAPE = "cu_seqlens_q must have shape (batch_size + 1) = (3), one offset more than block_table has sequences, got "
# Changes of packed_args: the offsets, the packed query and its schedule.
PACKED_BAD_INPUTS = [
    ("int64 offsets", dict(cu_seqlens_q=lambda a: a["cu_seqlens_q"].long()), 106,
     "cu_seqlens_q must have dtype int32, got Long"),
    ("offsets on another device", dict(cu_seqlens_q=lambda a: a["cu_seqlens_q"].to(OTHER_DEVICE)), 106,
     "cu_seqlens_q must be on CUDA"),
    ("offsets of the batch, not one more", dict(cu_seqlens_q=lambda a: a["cu_seqlens_q"][1:]), 106, CU_SHAPE + "[2]"),
    ("offsets of a longer batch", dict(cu_seqlens_q=lambda a: torch.tensor([0, 1, 4, 4], **I32)), 106,
     CU_SHAPE + "[4]"),
    ("offsets as a row", dict(cu_seqlens_q=lambda a: a["cu_seqlens_q"].view(1, 3)), 106, CU_SHAPE + "[1, 3]"),
    ("offsets not contiguous", dict(cu_seqlens_q=lambda a: torch.stack([a["cu_seqlens_q"]] * 2, -1)[:, 0]), 106,
     "cu_seqlens_q must be contiguous"),
    ("4-dimensional packed query", dict(q=lambda a: a["q"][None]), 88,
     "q of packed queries (cu_seqlens_q) must be 3-dimensional (total_q, num_heads, head_size), got 4 dimensions"),
    ("2-dimensional packed query", dict(q=lambda a: a["q"][0]), 88,
     "q of packed queries (cu_seqlens_q) must be 3-dimensional (total_q, num_heads, head_size), got 2 dimensions"),
    ("the padded call's schedule", dict(tile_scheduler_metadata=lambda a: valid_args()["tile_scheduler_metadata"],
                                        num_splits=lambda a: valid_args()["num_splits"]), 181,
     "num_splits of packed queries must be get_mla_metadata's for this call, made with cu_seqlens_q, total_q = 4 "
     "and num_heads_per_head_k = 16: 14 values, got 3"),
    ("a schedule of other tokens", dict(num_splits=lambda a: tarn_mla.get_mla_metadata(
        a["seqlens_k"], 16, 1, cu_seqlens_q=a["cu_seqlens_q"], total_q=40)[1]), 181,
     "num_splits of packed queries must be get_mla_metadata's for this call, made with cu_seqlens_q, total_q = 4 "
     "and num_heads_per_head_k = 16: 14 values, got 68"),
]
PACKED_SPARSE_BAD_INPUTS = [
    ("padded index sets", dict(indices=lambda a: a["indices"].view(1, 4, 64)), 105,
     "indices of packed queries must have shape (total_q, topk) = (4, topk), got [1, 4, 64]"),
    ("index sets of other tokens", dict(indices=lambda a: a["indices"][:3]), 105,
     "indices of packed queries must have shape (total_q, topk) = (4, topk), got [3, 64]"),
    ("index sets without slots", dict(indices=lambda a: a["indices"][:, :0]), 105,
     "indices: topk must be at least 1 (a token's unused slots hold -1), got 0"),
]

DEVICE_NAME = str(torch.empty(0, device=DEVICE).device)


def final_state_args(base=valid_args, lse_base=math.e, sink=True):
    """base's arguments with the final states' two (after kv_scale, cu_seqlens_q and the context-parallel
    group's three, schema order): a base and a sink of one logit per query head, which pass every check."""
    args = base()
    args.setdefault("kv_scale", None)
    args.setdefault("cu_seqlens_q", None)
    args.setdefault("cp_rank", 0)
    args.setdefault("cp_world", 1)
    args.setdefault("cp_global_seqlens", None)
    heads = args["q"].shape[-2]
    args["lse_base"], args["sink"] = lse_base, torch.linspace(-2, 2, heads, device=DEVICE) if sink else None
    return args


SINK_SHAPE = "sink must have shape (num_heads_q,) = (16,), one logit per query head, got "
# Changes of final_state_args: the base and the sink.
FINAL_STATE_BAD_INPUTS = [
    ("log-sum-exps of base 10", dict(lse_base=10.0), 133, "lse_base must be 2 or e (math.e), got 10"),
    ("log-sum-exps of a base near e", dict(lse_base=2.71828), 133, "lse_base must be 2 or e (math.e), got 2.71828"),
    ("log-sum-exps of base NaN", dict(lse_base=math.nan), 133, "lse_base must be 2 or e (math.e), got nan"),
    # the base is checked before the sink, and the softmax scale before both
    ("base 10 and a float64 sink", dict(lse_base=10.0, sink=lambda a: a["sink"].double()), 133,
     "lse_base must be 2 or e (math.e), got 10"),
    ("softmax_scale 0 and base 10", dict(softmax_scale=0.0, lse_base=10.0), 130, SCALE + "0"),
    ("sink on another device", dict(sink=lambda a: a["sink"].to(OTHER_DEVICE)), 134,
     f"sink must be on the query's device, {DEVICE_NAME}, got {OTHER_DEVICE}"),
    ("float64 sink", dict(sink=lambda a: a["sink"].double()), 135, "sink must have dtype float32, got Double"),
    ("bfloat16 sink", dict(sink=lambda a: a["sink"].bfloat16()), 135, "sink must have dtype float32, got BFloat16"),
    ("sink per key head", dict(sink=torch.zeros(1, device=DEVICE)), 135, SINK_SHAPE + "[1]"),
    ("sink of 8 heads", dict(sink=torch.zeros(8, device=DEVICE)), 135, SINK_SHAPE + "[8]"),
    ("sink as a row", dict(sink=lambda a: a["sink"][None]), 135, SINK_SHAPE + "[1, 16]"),
    ("sink without dimensions", dict(sink=torch.tensor(0.5, device=DEVICE)), 135, SINK_SHAPE + "[]"),
    ("sink per token and head", dict(sink=lambda a: a["sink"].expand(2, 16)), 135, SINK_SHAPE + "[2, 16]"),
]
# The same of packed queries: the sink's heads are the query's, whatever its layout.
PACKED_FINAL_STATE_BAD_INPUTS = [
    ("packed queries' sink of 8 heads", dict(sink=torch.zeros(8, device=DEVICE)), 135, SINK_SHAPE + "[8]"),
    ("packed queries' float64 sink", dict(sink=lambda a: a["sink"].double()), 135,
     "sink must have dtype float32, got Double"),
]



@pytest.mark.parametrize("how", ["called", "traced"])
@pytest.mark.parametrize("base, case, changes, line, message",
                         [(valid_args, *c) for c in BAD_INPUTS] + [(e4m3_args, *c) for c in E4M3_BAD_INPUTS] +
                         [(rows_args, *c) for c in ROWS_BAD_INPUTS] + [(packed_args, *c) for c in PACKED_BAD_INPUTS] +
                         [(lambda: packed_args(sparse=True), *c) for c in PACKED_SPARSE_BAD_INPUTS] +
                         [(final_state_args, *c) for c in FINAL_STATE_BAD_INPUTS] +
                         [(lambda: final_state_args(packed_args), *c) for c in PACKED_FINAL_STATE_BAD_INPUTS],
                         ids=[c[0] for c in BAD_INPUTS + E4M3_BAD_INPUTS + ROWS_BAD_INPUTS + PACKED_BAD_INPUTS +
                              PACKED_SPARSE_BAD_INPUTS + FINAL_STATE_BAD_INPUTS + PACKED_FINAL_STATE_BAD_INPUTS])
def test_bad_inputs_are_refused(base, case, changes, line, message, how):
    args = with_(base, **changes)
    # wrong-device tensors would make the dispatcher pick another backend: go straight to ours
    odd_device = any(isinstance(v, torch.Tensor) and v.device.type != DEVICE for v in args.values())
    if how == "traced":
        if odd_device:
            pytest.skip("a traced call has no devices to check")
        expect_check(lambda: traced_call(args), message, FN, line)
    else:
        expect_check(lambda: call(args, via_redispatch=odd_device), message, FN, line)


def relocated(t, offset=0, pad=0):
    """t's values in a view of a larger buffer: `offset` elements past its start (which the allocator
    aligns), with rows of the last dimension `pad` elements longer than t's."""
    wide = (*t.shape[:-1], t.shape[-1] + pad)
    buffer = torch.zeros(offset + math.prod(wide), dtype=t.dtype, device=t.device)
    view = buffer[offset:].view(wide)[..., : t.shape[-1]]
    view.copy_(t)
    return view


VECTORS = " (the kernels access it in 16-byte vectors)"
MISALIGNED = [
    # (case, arguments, argument, layout that the kernels take, the same with the fault, line,
    #  message given the tensor's data address)
    ("query sliced from a wider buffer", valid_args, "q", dict(pad=8), dict(pad=4), 107,
     lambda address: "q: stride 580 of dimension 2 is 1160 bytes, not a multiple of 16" + VECTORS),
    ("key cache rows 580 elements apart", valid_args, "kcache", dict(pad=8), dict(pad=4), 122,
     lambda address: "kcache: stride 580 of dimension 1 is 1160 bytes, not a multiple of 16" + VECTORS),
    ("query 2 bytes off a 16-byte boundary", valid_args, "q", dict(offset=8), dict(offset=1), 107,
     lambda address: f"q: data address {address:#x} is 2 bytes past a multiple of 16" + VECTORS),
    ("key cache 2 bytes off a 16-byte boundary", valid_args, "kcache", dict(offset=8), dict(offset=1), 122,
     lambda address: f"kcache: data address {address:#x} is 2 bytes past a multiple of 16" + VECTORS),
    ("metadata 4 bytes off a 16-byte boundary", valid_args, "tile_scheduler_metadata", dict(offset=4), dict(offset=1),
     174,
     lambda address: f"tile_scheduler_metadata: data address {address:#x} is 4 bytes past a multiple of 16" + VECTORS),
    ("scaled rows 664 bytes apart", rows_args, "kcache", dict(pad=16), dict(pad=8), 122,
     lambda address: "kcache: stride 664 of dimension 1 is 664 bytes, not a multiple of 16" + VECTORS),
    ("scaled rows 8 bytes off a 16-byte boundary", rows_args, "kcache", dict(offset=16), dict(offset=8), 122,
     lambda address: f"kcache: data address {address:#x} is 8 bytes past a multiple of 16" + VECTORS),
    # the unit records at the head of a packed schedule are read as 16-byte vectors
    ("packed schedule 4 bytes off a 16-byte boundary", packed_args, "num_splits", dict(offset=4), dict(offset=1), 179,
     lambda address: f"num_splits: data address {address:#x} is 4 bytes past a multiple of 16" + VECTORS),
]


@pytest.mark.parametrize("how", ["called", "traced"])
@pytest.mark.parametrize("base, name, good, bad, line, message", [c[1:] for c in MISALIGNED],
                         ids=[c[0] for c in MISALIGNED])
def test_layouts_the_kernels_cannot_take_are_refused(base, name, good, bad, line, message, how):
    args = base()
    expected = call(args)

    def moved(layout):
        moved_args = dict(args, **{name: relocated(args[name], **layout)})
        if name == "kcache":
            moved_args["vcache_"] = moved_args["kcache"][..., :512]
        return moved_args

    bad_args = moved(bad)
    t = bad_args[name]
    if how == "called":
        # the same data in the layout without the fault give the same results
        assert all(torch.equal(r, e) for r, e in zip(call(moved(good)), expected))
        expect_check(lambda: call(bad_args), message(t.data_ptr()), FN, line)
    else:
        # a traced tensor's offset into its storage stands in for its address
        assert_same_layout(traced_call(moved(good)), expected)
        expect_check(lambda: traced_call(bad_args), message(t.storage_offset() * t.element_size()), FN, line)


@pytest.mark.skipif(not EMULATED, reason="the compute capability is set through the emulated platform")
def test_other_compute_capability_is_refused():
    result = run_python("""
        import os, torch, tarn_mla
        t = torch.zeros(1)
        try:
            tarn_mla.ops.mha_fwd_kvcache_mla(t, t, None, 512, t, t, 1.0, False, t, t)
        except RuntimeError as e:
            print(str(e).split(" (most recent")[0])
    """, env={"TARN_SIM_CC": "8.0"})
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("Expected is_sm90 to be true, but got false. The kernels need a GPU of compute "
                             "capability 9.0, this one is 8.0\n"
                             "Exception raised from mha_fwd_kvcache_mla at tarn_mla/tarn_mla_api.cpp:73\n")


def test_empty_query_returns_empty_results_without_launching():
    # values of 576 columns would end the process in the launcher
    args = valid_args(seqlen_q=0, heads_q=16)
    args["vcache_"], args["head_size_v"] = None, 576
    out, lse = call(args)
    assert out.shape == (2, 0, 16, 576) and out.dtype == BF16
    assert lse.shape == (2, 16, 0) and lse.dtype == torch.float32
    assert_same_layout(traced_call(args), [out, lse])


VALUES = "vcache must be kcache[..., :head_size_v] (or None): the kernels read the values through the key cache, "


@pytest.mark.parametrize("base", [valid_args, rows_args], ids=["16-bit", "scaled rows"])
def test_values_are_the_key_caches_first_columns(base):
    """Without a value cache the values are kcache[..., :512]; a value cache given must be that view.
    Only a device call can compare storages: a tracer may have copied the view."""
    args = base()
    expected = call(args)
    assert all(torch.equal(r, e) for r, e in zip(call(dict(args, vcache_=None)), expected))
    assert_same_layout(traced_call(dict(args, vcache_=None)), expected)
    k = args["kcache"]
    own_storage = k[..., :512].clone()
    expect_check(lambda: call(dict(args, vcache_=own_storage)), VALUES + "and this vcache is other memory", FN, 129)
    # the same first row, the others elsewhere: the kernels would read keys as values
    shifted = torch.as_strided(k, own_storage.shape, (k.shape[1] * 512, 512, 512, 1))
    expect_check(lambda: call(dict(args, vcache_=shifted)), VALUES + "and this vcache has other strides", FN, 129)
    assert_same_layout(traced_call(dict(args, vcache_=own_storage)), expected)


@pytest.mark.parametrize("heads_q, heads_k, seqlen_q", [(128, 1, 2), (16, 2, 1), (16, 2, 2), (8, 2, 2)])
def test_results_have_the_callers_geometry(heads_q, heads_k, seqlen_q):
    args = valid_args(seqlen_q=seqlen_q, heads_q=heads_q, heads_k=heads_k)
    q_before = args["q"].clone()
    out, lse = call(args)
    assert out.shape == (2, seqlen_q, heads_q, 512) and out.dtype == BF16 and out.device.type == DEVICE
    assert lse.shape == (2, heads_q, seqlen_q) and lse.dtype == torch.float32
    assert torch.equal(args["q"], q_before)  # the query's data are never written
    assert_same_layout(traced_call(args), [out, lse])


@pytest.mark.parametrize("base", [valid_args, packed_args, lambda: packed_args(sparse=True)],
                         ids=["dense", "packed", "packed sparse"])
def test_final_states_take_their_defaults_and_a_sink_of_any_stride(base):
    """Base e and no sink are the call without them, bit for bit; a sink is read at its own stride
    (a broadcast logit, every other element of a buffer); traced calls get the same layouts."""
    args = final_state_args(base, sink=False)
    plain = call(args)
    assert all(torch.equal(r, e) for r, e in zip(call({k: v for k, v in args.items() if k not in ("lse_base", "sink")}),
                                                 plain))
    args = dict(args, lse_base=2, sink=torch.linspace(-2, 2, args["q"].shape[-2], device=DEVICE))
    expected = call(args)
    heads = args["sink"].shape[0]
    for sink in (torch.stack([args["sink"], torch.full_like(args["sink"], math.nan)], -1)[:, 0],
                 args["sink"].clone()):
        assert all(torch.equal(r, e) for r, e in zip(call(dict(args, sink=sink)), expected))
    broadcast = call(dict(args, sink=torch.full((1,), 0.5, device=DEVICE).expand(heads)))
    assert all(torch.equal(r, e) for r, e in zip(broadcast, call(dict(args, sink=torch.full((heads,), 0.5,
                                                                                            device=DEVICE)))))
    assert_same_layout(traced_call(args), expected)
    assert_same_layout(expected, plain)


# ---- launch-path diagnostics: each ends the process ---------------------------------------------

def diagnostic_of(code, env=None):
    result = run_python("""
        import torch, tarn_mla
        from test_forward_entry import valid_args, call
    """ + code + """
        print("returned")
    """, env=env)
    assert result.returncode == 1, (result.returncode, result.stderr[-2000:])
    assert "returned" not in result.stdout
    return result.stderr.splitlines()[-1]


LAUNCHER = "tarn_mla/tarn_fwd_mla_kernel.h"


def test_value_cache_omitted_ends_the_process():
    assert diagnostic_of("""
        args = valid_args()
        args["vcache_"], args["head_size_v"] = None, 576
        call(args)
    """) == f"Assertion failed ({LAUNCHER}:599): params.d_v == 512"


@pytest.mark.skipif(not EMULATED, reason="161 partitions need a device with 161 multiprocessors")
def test_more_than_160_partitions_ends_the_process_after_the_attention_launch():
    assert diagnostic_of("""
        args = valid_args(heads_q=64)
        assert args["tile_scheduler_metadata"].shape[0] == 161
        call(args)
    """, env={"TARN_SIM_SM_COUNT": "161"}) == f"Assertion failed ({LAUNCHER}:588): false"


def test_a_test_that_ends_the_process_is_named_with_its_output(tmp_path):
    (tmp_path / "test_ends.py").write_text(textwrap.dedent("""
        from test_forward_entry import valid_args, call

        def test_values_of_576_columns():
            print("before the call")
            args = valid_args()
            args["vcache_"], args["head_size_v"] = None, 576
            call(args)
    """))
    # this directory's conftest, as a plugin of a session that runs only the test above
    # (its own rootdir, so that the test's id does not depend on where the temporary directory lies)
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "conftest", "-p", "no:cacheprovider",
                             "--rootdir", str(tmp_path), str(tmp_path / "test_ends.py")], capture_output=True,
                            text=True, timeout=600,
                            cwd=os.path.dirname(os.path.abspath(__file__)))
    assert result.returncode == 1
    assert result.stderr.endswith(
        "==== test_ends.py::test_values_of_576_columns ended the process ====\n"
        "---- captured stdout ----\nbefore the call\n"
        f"---- captured stderr ----\nAssertion failed ({LAUNCHER}:599): params.d_v == 512\n"
    ), result.stderr

"""What the library checks about contents: the host's length check of num_splits, the validating
helper's errors, and the emulator's strict global memory (a kernel reading outside the call's
tensors ends the process with the launcher's illegal-address diagnostic, not a read of host memory)."""

import math

import pytest
import torch

import tarn_mla
from conftest import DEVICE, EMULATED, expect_check, run_python

I32 = dict(dtype=torch.int32, device=DEVICE)


def decode_inputs(seqlens=(100, 130), pages_per_seq=3, num_blocks=6):
    kcache = torch.randn(num_blocks, 64, 1, 576, device=DEVICE).to(torch.bfloat16)
    lens = torch.tensor(list(seqlens), **I32)
    table = torch.arange(len(seqlens) * pages_per_seq, **I32).view(len(seqlens), pages_per_seq) % num_blocks
    metadata, num_splits = tarn_mla.get_mla_metadata(lens, 16, 1)
    return dict(kcache=kcache, seqlens_k=lens, block_table=table, tile_scheduler_metadata=metadata, num_splits=num_splits)


def sparse_inputs(seqlen_q=2, topk=128):
    """A sparse call over decode_inputs(): 16 query heads, positions -10 .. 149 in each token's set, so
    that both sequences (100 and 130 keys) have unused slots on either side."""
    a = decode_inputs()
    batch = a["seqlens_k"].shape[0]
    a["indices"] = (torch.arange(batch * seqlen_q * topk, **I32).view(batch, seqlen_q, topk) * 7) % 160 - 10
    a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_sparse_mla_metadata(batch, seqlen_q, topk, 16, 1)
    return a


def packed_inputs(qlens=(3, 0), sparse=False):
    """decode_inputs() with packed queries of these lengths (16 query heads), and their schedule."""
    a = decode_inputs()
    total = sum(qlens)
    a["cu_seqlens_q"] = torch.tensor([0, *torch.tensor(qlens).cumsum(0).tolist()], **I32)
    a["total_q"], a["num_heads_q"] = total, 16
    if sparse:
        a["indices"] = (torch.arange(total * 128, **I32).view(total, 128) * 7) % 160 - 10
        a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_sparse_mla_metadata(total, 1, 128, 16, 1)
    else:
        a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_mla_metadata(
            a["seqlens_k"], 16, 1, cu_seqlens_q=a["cu_seqlens_q"], total_q=total)
    return a


def e4m3_inputs():
    """decode_inputs() over an e4m3 cache with its scale: a subnormal one, which the kernels compute."""
    a = decode_inputs()
    a["kcache"], a["kv_scale"] = a["kcache"].to(torch.float8_e4m3fn), torch.tensor([1e-45], device=DEVICE)
    return a


def _offsets(*values):
    return lambda a: a.__setitem__("cu_seqlens_q", torch.tensor(values, **I32))


def test_num_splits_shorter_than_the_batch_is_refused_on_the_host():
    a = decode_inputs()
    q = torch.randn(2, 1, 16, 576, device=DEVICE).to(torch.bfloat16)
    expect_check(lambda: tarn_mla.ops.mha_fwd_kvcache_mla(
        q, a["kcache"], a["kcache"][..., :512], 512, a["seqlens_k"], a["block_table"], 0.05, False,
        a["tile_scheduler_metadata"], a["num_splits"][:2]),
        "num_splits must hold batch_size + 1 = 3 values (one more than the sequences of the batch), got 2",
        "mha_fwd_kvcache_mla", 181)


def _count_word(value):
    return lambda a: a["num_splits"].__setitem__(-1, value)


def _other_batch(a):
    a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_mla_metadata(torch.tensor([100, 5000], **I32), 16, 1)


def _cut_sequence(a):
    # Same row count, but a schedule made for a longer first sequence.
    a["tile_scheduler_metadata"], _ = tarn_mla.get_mla_metadata(torch.tensor([190, 130], **I32), 16, 1)


def _sparse_schedule(a):
    a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_sparse_mla_metadata(2, 2, 128, 16, 1)


def _dense_schedule(a):
    a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_mla_metadata(a["seqlens_k"], 32, 1)


def _other_topk(a):
    a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_sparse_mla_metadata(2, 2, 64, 16, 1)


BAD_CONTENTS = [
    # (case, inputs, change, message start)
    ("key length past the page table", decode_inputs, lambda a: a["seqlens_k"].__setitem__(1, 193),
     "sequence 1 has key length 193, outside [0, 192]"),
    ("negative key length", decode_inputs, lambda a: a["seqlens_k"].__setitem__(0, -1), "sequence 0 has key length -1"),
    ("key length past the page table of smaller pages", decode_inputs,
     lambda a: a.__setitem__("kcache", a["kcache"].view(-1, 32, 1, 576)),
     "sequence 0 has key length 100, outside [0, 96]: its page table row holds 3 pages of 32 keys"),
    ("page number past the cache of larger pages", decode_inputs,
     lambda a: a.__setitem__("kcache", a["kcache"].view(-1, 128, 1, 576)),
     "sequence 1, page 0 (keys 0-127): page number 3 is outside [0, 3)"),
    ("page number past the cache", decode_inputs, lambda a: a["block_table"].__setitem__((1, 2), 6),
     "sequence 1, page 2 (keys 128-129): page number 6 is outside [0, 6)"),
    ("negative page number", decode_inputs, lambda a: a["block_table"].__setitem__((0, 0), -1),
     "sequence 0, page 0 (keys 0-63): page number -1 is outside [0, 6)"),
    ("num_splits too short", decode_inputs, lambda a: a.__setitem__("num_splits", a["num_splits"][:2]),
     "num_splits holds 2 values; a batch of 2 sequences needs 3"),
    # The first row that differs from this batch's schedule (one key block per partition here).
    ("metadata of another batch", decode_inputs, _other_batch,
     "tile_scheduler_metadata row 4 is [1, 128, 1, 192, 2, -1], but get_mla_metadata gives [1, 128, 1, 130, 2, -1]"),
    ("metadata of other key lengths", decode_inputs, _cut_sequence,
     "tile_scheduler_metadata row 1 is [0, 64, 0, 128, 1, 1], but get_mla_metadata gives [0, 64, 0, 100, 1, 1]"),
    # A schedule of the other form is named, whatever num_splits' length.
    ("sparse schedule without indices", decode_inputs, _sparse_schedule,
     "tile_scheduler_metadata and num_splits are get_sparse_mla_metadata's schedule of 2 x 2 query tokens of 128 "
     "keys (or get_mla_metadata's of 4 sequences of 128 keys each), but a call without indices needs "
     "get_mla_metadata(seqlens_k, seqlen_q * num_heads_q // num_heads_k, 1)'s"),
    ("dense schedule with indices", sparse_inputs, _dense_schedule,
     "tile_scheduler_metadata and num_splits are get_mla_metadata's schedule of these key lengths, but a call with "
     "indices needs get_sparse_mla_metadata(2, 2, 128, num_heads_q, 1)'s: one work unit of 128 keys per query token"),
    # Sparse calls: the pages of used slots only (sequence 1's keys 128 and 129 are slots 38 and 61
    # of its token 0), and the schedule of batch x seqlen_q tokens of topk keys.
    ("page number past the cache at a used slot", sparse_inputs, lambda a: a["block_table"].__setitem__((1, 2), 6),
     "sequence 1, query token 0, slot 38 (key 128, page 2): page number 6 is outside [0, 6)"),
    ("indices of another batch", sparse_inputs, lambda a: a.__setitem__("indices", a["indices"][:1]),
     "indices has shape (1, 2, 128); a batch of 2 sequences needs (2, seqlen_q, topk)"),
    ("num_splits too short for the query tokens", sparse_inputs, lambda a: a.__setitem__("num_splits", a["num_splits"][:4]),
     "num_splits holds 4 values; a sparse call of 2 x 2 query tokens needs 5"),
    ("sparse metadata of another topk", sparse_inputs, _other_topk,
     # rows 0 agree on their range; the list of cut sequences (word 5) is the first difference
     "tile_scheduler_metadata row 0 is [0, 0, 0, 64, 0, -1], but get_sparse_mla_metadata gives [0, 0, 0, 64, 0, 0] for "
     "2 x 2 query tokens of 128 keys"),
    ("index sets without slots", sparse_inputs, lambda a: a.__setitem__("indices", a["indices"][..., :0]),
     "indices has shape (2, 2, 0): topk must be at least 1"),
    # An e4m3 cache's scale, read on the device only: the kernels order the scores by it.
    *[(f"kv_scale {value}", e4m3_inputs, lambda a, value=value: a["kv_scale"].fill_(value),
       f"kv_scale is {value:g}: the dequantisation scale must be positive and finite")
      for value in (0.0, -0.02, math.inf, math.nan)],
    # Packed queries: the offsets, and a schedule of other offsets (its units name other rows).
    ("offsets not from 0", packed_inputs, _offsets(1, 3, 3), "cu_seqlens_q[0] is 1: the first sequence's tokens start at 0"),
    ("offsets that decrease", packed_inputs, _offsets(0, 3, 2),
     "cu_seqlens_q[2] is 2, before cu_seqlens_q[1] = 3: sequence 1 would end before it starts"),
    ("offsets past the tokens", packed_inputs, _offsets(0, 3, 4),
     "cu_seqlens_q[2] is 4, but the packed query holds 3 tokens: the last offset is total_q"),
    ("offsets short of the tokens", packed_inputs, _offsets(0, 2, 2),
     "cu_seqlens_q[2] is 2, but the packed query holds 3 tokens: the last offset is total_q"),
    ("offsets of another batch", packed_inputs, _offsets(0, 3),
     "cu_seqlens_q holds 2 offsets; a batch of 2 sequences needs 3"),
    ("schedule of other offsets", packed_inputs, _offsets(0, 0, 3),
     "num_splits' work unit 0 is [0, 0, 48, 100], but these packed queries make [1, 0, 48, 130]"),
    # The unit count (the last word; tables of 2 units here) bounds what is read before it is trusted.
    ("unit count far past the tables", packed_inputs, _count_word(2**31 - 1),
     "num_splits[13], the count of work units, is 2147483647, outside [0, 2]: the schedule's tables hold 2 units"),
    ("unit count one past the tables", packed_inputs, _count_word(3), "num_splits[13], the count of work units, is 3"),
    ("negative unit count", packed_inputs, _count_word(-1), "num_splits[13], the count of work units, is -1"),
    ("padded schedule for packed queries", packed_inputs, _dense_schedule,
     "num_splits holds 3 values, not get_mla_metadata's schedule of packed queries"),
    ("page number past the cache at a used slot of a packed token", lambda: packed_inputs(sparse=True),
     lambda a: a["block_table"].__setitem__((0, 1), 6),
     "sequence 0, query token 0, slot 11 (key 67, page 1): page number 6 is outside [0, 6)"),
]


@pytest.mark.parametrize("inputs,change,message", [c[1:] for c in BAD_CONTENTS], ids=[c[0] for c in BAD_CONTENTS])
def test_validating_helper_names_the_offending_entry(inputs, change, message):
    a = inputs()
    tarn_mla.validate.check_decode_inputs(**a)  # the unchanged inputs pass
    change(a)
    with pytest.raises(ValueError) as excinfo:
        tarn_mla.validate.check_decode_inputs(**a)
    assert str(excinfo.value).startswith(message), str(excinfo.value)


def test_unused_page_table_entries_are_not_judged():
    a = decode_inputs(seqlens=(64, 0))
    a["block_table"][0, 1:] = -1   # past sequence 0's one page
    a["block_table"][1, :] = 1 << 30  # sequence 1 has no keys
    tarn_mla.validate.check_decode_inputs(**a)


def test_unused_index_slots_and_the_pages_they_would_name_are_not_judged():
    a = sparse_inputs()
    # Sequence 0 (100 keys) uses only slots naming keys 0-63, so its pages 1 and 2 are never read;
    # sequence 1 has no keys, so none of its slots is used.
    first = a["indices"][0]
    first[(first >= 64) & (first < 100)] = -1
    first[1, :] = -1  # a token without a used slot
    a["block_table"][0, 1:] = -1
    a["seqlens_k"][1] = 0
    a["block_table"][1, :] = 1 << 30
    a["indices"][1, 0, :5] = torch.tensor([0, 1 << 30, -(1 << 30), 129, 64], **I32)
    tarn_mla.validate.check_decode_inputs(**a)


ILLEGAL = [
    # (case, statement changing the inputs of a valid call, also caught by results-only launches)
    ("page far past the cache", "table[1, 0] = 1 << 20", True),
    ("negative page", "table[0, 1] = -(1 << 20)", True),
    # The page table itself is read past its end by ordinary loads, which only checked launches see.
    ("last sequence longer than its page table row", "lens[1] = 64 * 3 + 64 * 400", False),
]
ILLEGAL_RUNS = [pytest.param(change, "1", id=f"{case}-checked") for case, change, _ in ILLEGAL] + \
    [pytest.param(change, "0", id=f"{case}-results-only") for case, change, fast in ILLEGAL if fast]


@pytest.mark.skipif(not EMULATED, reason="the emulator's global-memory check")
@pytest.mark.parametrize("change,checks", ILLEGAL_RUNS)
def test_kernel_access_outside_the_call_tensors_is_an_illegal_address(change, checks):
    result = run_python(f"""
        import torch, tarn_mla
        kcache = torch.randn(6, 64, 1, 576).to(torch.bfloat16)
        lens = torch.tensor([100, 130], dtype=torch.int32)
        table = torch.arange(6, dtype=torch.int32).view(2, 3)
        {change}
        md, ns = tarn_mla.get_mla_metadata(lens, 16, 1)
        q = torch.randn(2, 1, 16, 576).to(torch.bfloat16)
        tarn_mla.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, lens, table, 0.05, False, md, ns)
        print("returned")
    """, env={"TARN_SIM_SM_COUNT": "4", "TARN_SIM_CHECKS": checks})
    assert result.returncode == 1, result.stderr
    assert "returned" not in result.stdout
    lines = result.stderr.splitlines()
    # The emulator's report names the thread, the block and the address; the launcher's check of
    # the attention launch then ends the process.
    report = [l for l in lines if "illegal global" in l]
    assert report and "block (" in report[0] and "thread " in report[0] and " at address 0x" in report[0], result.stderr
    assert lines[-1] == "CUDA error (tarn_mla/tarn_fwd_mla_kernel.h:585): an illegal memory access was encountered"


BAD_OFFSETS = [
    # (case, offsets of 2 sequences over 3 packed tokens)
    ("decreasing", [0, 3, 1]),
    ("negative and past the tokens", [-5, 2, 40]),
    ("far outside int range of rows", [-(2**31), 2**31 - 1, 2**31 - 1]),
    ("all at the end", [3, 3, 3]),
]


@pytest.mark.parametrize("offsets", [c[1] for c in BAD_OFFSETS], ids=[c[0] for c in BAD_OFFSETS])
@pytest.mark.parametrize("form", ["dense", "sparse", "stale schedule"])
def test_offsets_that_pack_no_query_read_only_the_call_tensors(offsets, form):
    """Any offsets give rows of the call (maybe the wrong ones), never an access outside its tensors:
    the emulator's checks end the process at the first one. A stale schedule (made for other offsets)
    is clamped into the call's rows as well."""
    a = packed_inputs(sparse=form == "sparse")
    bad = torch.tensor(offsets, **I32)
    if form == "dense":
        a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_mla_metadata(a["seqlens_k"], 16, 1,
                                                                                  cu_seqlens_q=bad, total_q=3)
    q = torch.randn(3, 16, 576, device=DEVICE).to(torch.bfloat16)
    out, lse = tarn_mla.tarn_mla_with_kvcache(q, a["kcache"], a["block_table"], a["seqlens_k"], 512,
                                              a["tile_scheduler_metadata"], a["num_splits"], causal=form != "sparse",
                                              indices=a.get("indices"), cu_seqlens_q=bad)
    assert out.shape == (3, 16, 512) and lse.shape == (16, 3)
    with pytest.raises(ValueError, match="cu_seqlens_q"):
        tarn_mla.validate.check_decode_inputs(**dict(a, cu_seqlens_q=bad))


@pytest.mark.parametrize("stale_offsets", [
    pytest.param([0, 2, 4], id="unit-running-past-the-rows"),  # sequence 1's tile: rows 32-63 of 48
    pytest.param([0, 3, 4], id="unit-starting-at-the-end"),    # sequence 1's tile: rows 48-63 of 48
])
def test_stale_schedule_of_more_tokens_reads_only_the_call_rows(stale_offsets):
    """A schedule made for 4 packed tokens has tables of as many units (2) as one for 3, so the entry
    takes it; its last unit names folded rows past the call's 48. The kernels clamp each unit into
    the call's rows: the emulator's checks see nothing outside q, out and softmax_lse (a read or write
    there ends the process), and validate names the stale schedule."""
    a = packed_inputs()
    stale = torch.tensor(stale_offsets, **I32)
    a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_mla_metadata(a["seqlens_k"], 16, 1,
                                                                              cu_seqlens_q=stale, total_q=4)
    assert tarn_mla.packed_schedule_parts(a["num_splits"]).units[-1, 1:3].tolist() in ([32, 32], [48, 16])
    q = torch.randn(3, 16, 576, device=DEVICE).to(torch.bfloat16)
    out, lse = tarn_mla.tarn_mla_with_kvcache(q, a["kcache"], a["block_table"], a["seqlens_k"], 512,
                                              a["tile_scheduler_metadata"], a["num_splits"], causal=True,
                                              cu_seqlens_q=a["cu_seqlens_q"])
    assert out.shape == (3, 16, 512) and lse.shape == (16, 3)
    with pytest.raises(ValueError, match=r"^num_splits' work unit \d is .*: the scheduling tensors belong to other "
                                         r"offsets$"):
        tarn_mla.validate.check_decode_inputs(**a)


FOREIGN_SCHEDULES = [
    # (case, the key lengths the schedule was made for); the call's are 100 and 130 over 3 pages each,
    # the last sequence's row ending the page table
    ("made for longer sequences", [2000, 3000]),
    ("made for a larger batch", [100, 130, 4000, 4000, 900]),
    ("made for fewer, longer sequences", [9000]),
]


@pytest.mark.parametrize("lengths", [c[1] for c in FOREIGN_SCHEDULES], ids=[c[0] for c in FOREIGN_SCHEDULES])
def test_a_foreign_schedule_reads_and_writes_only_the_call_tensors(lengths, monkeypatch):
    """A schedule made for another call (stale, or shared wrongly) gives wrong results, but its key
    blocks are clamped to each sequence's, and its units and pieces to the call's: no page-table
    entry past a sequence's row is looked up, no accumulator or output past the call's is touched
    (the emulator's checks would end the process at the first such access)."""
    monkeypatch.setenv("TARN_SIM_SM_COUNT", "8")
    a = decode_inputs()
    metadata, num_splits = tarn_mla.get_mla_metadata(torch.tensor(lengths, **I32), 16, 1)
    if num_splits.numel() < 3:  # the host refuses a shorter one
        num_splits = torch.cat([num_splits, num_splits[-1:].expand(3 - num_splits.numel())])
    q = torch.randn(2, 1, 16, 576, device=DEVICE).to(torch.bfloat16)
    out, lse = tarn_mla.tarn_mla_with_kvcache(q, a["kcache"], a["block_table"], a["seqlens_k"], 512, metadata,
                                              num_splits)
    assert out.shape == (2, 1, 16, 512) and lse.shape == (2, 16, 1)
    with pytest.raises(ValueError):
        tarn_mla.validate.check_decode_inputs(**dict(a, tile_scheduler_metadata=metadata, num_splits=num_splits))

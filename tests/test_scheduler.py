"""Tile scheduler: exact schedules of hand-worked batches and the guarantees its readers rely on."""

import itertools
import random
import re

import pytest
import torch

import tarn_mla
from conftest import DEVICE, EMULATED, OTHER_DEVICE, expect_check, redispatch, run_python, sm_count, traced
from tarn_mla._geometry import (BLOCK_M, BLOCK_N, FIXED_OVERHEAD_NUM_BLOCKS as OVERHEAD, METADATA_WORDS,
                                METADATA_WORDS_READ, SPLIT_SEQ)
from tarn_mla.schedule_walk import key_blocks, packed_units, payload, row_pieces, walk


def geometry_for(num_sm_parts):
    """(num_heads_per_head_k, num_heads_k) that give num_sm_parts partitions on this device."""
    for heads_k in range(1, sm_count() + 1):
        if sm_count() // heads_k == num_sm_parts:
            return BLOCK_M, heads_k  # one query tile
    pytest.skip(f"no KV-head count gives {num_sm_parts} partitions on {sm_count()} multiprocessors")


def schedule(seqlens, num_sm_parts):
    lens = torch.tensor(seqlens, dtype=torch.int32, device=DEVICE)
    metadata, num_splits = tarn_mla.get_mla_metadata(lens, *geometry_for(num_sm_parts))
    assert metadata.shape == (num_sm_parts, METADATA_WORDS) and metadata.dtype == torch.int32
    assert num_splits.shape == (len(seqlens) + 1,) and num_splits.dtype == torch.int32
    assert_reserved_words_clear(metadata)
    return metadata.cpu()[:, :METADATA_WORDS_READ].tolist(), num_splits.cpu().tolist()


def assert_reserved_words_clear(metadata):
    """Every row's reserved words are written 0, so that a schedule is the same bytes every time."""
    reserved = metadata.cpu()[:, METADATA_WORDS_READ:]
    assert (reserved == 0).all(), f"reserved metadata words not 0 in rows {(reserved != 0).any(1).nonzero().flatten().tolist()}"


@pytest.mark.parametrize("seqlens, parts, rows, num_splits", [
    # one long sequence cut into four pieces
    ([6400], 4, [[0, 0, 0, 1728, 0, 0], [0, 1728, 0, 3456, 1, -1], [0, 3456, 0, 5184, 2, -1], [0, 5184, 0, 6400, 3, -1]],
     [0, 4]),
    # empty sequence, exact lengths at row ends, a cut sequence continuing over partitions
    ([100, 0, 3000, 64, 65], 4, [[0, 0, 2, 512, 0, 2], [2, 512, 2, 1792, 1, -1], [2, 1792, 2, 3000, 2, -1],
                                 [3, 0, 4, 65, 0, -1]], [0, 1, 2, 5, 6, 7]),
    ([100, 0, 3000, 64, 65], 3, [[0, 0, 2, 896, 0, 2], [2, 896, 2, 2560, 1, -1], [2, 2560, 4, 65, 2, -1]],
     [0, 1, 2, 5, 6, 7]),
    # trailing idle partitions; the list of cut sequences (word 5) holds all three
    ([1000] * 3, 8, [[0, 0, 0, 512, 0, 0], [0, 512, 0, 1000, 1, 1], [1, 0, 1, 512, 0, 2], [1, 512, 1, 1000, 1, -1],
                     [2, 0, 2, 512, 0, -1], [2, 512, 2, 1000, 1, -1], [3, 0, 2, 1000, 0, -1],
                     [3, 0, 2, 1000, 0, -1]], [0, 2, 4, 6]),
    # one partition takes everything
    ([5, 700, 64], 1, [[0, 0, 2, 64, 0, -1]], [0, 1, 2, 3]),
    # payload 25 exactly pays for the first sequence (ties finish it); the remainder 0 takes nothing
    # of the second, so the row ends at the first sequence's exact length, and nothing is cut
    ([1280, 640], 2, [[0, 0, 0, 1280, 0, -1], [1, 0, 1, 640, 0, -1]], [0, 1, 2]),
    # costs 22, 20, 5, 13 (T 60, share S 20, payload 25): row 0 ends after sequence 0 at 22, so row 1's
    # window of ends is (22 + 20, 22 + 25] = (42, 47]. Sequence 1 ends at 42, its lower bound (not in
    # it: row 1 goes on), and the empty sequence 2 at 47, its top (in it: row 1 finishes it too)
    ([1088, 960, 0, 512], 3, [[0, 0, 0, 1088, 0, -1], [1, 0, 2, 0, 0, -1], [3, 0, 3, 512, 0, -1]], [0, 1, 2, 3, 4]),
])
def test_worked_schedules(seqlens, parts, rows, num_splits):
    got_rows, got_splits = schedule(seqlens, parts)
    bad = next((i for i, (got, want) in enumerate(zip(got_rows, rows)) if got != want), None)
    assert bad is None, f"row {bad} is {got_rows[bad]}, worked by hand {rows[bad]}"
    assert got_splits == num_splits, f"num_splits is {got_splits}, worked by hand {num_splits}"


def test_empty_batch():
    rows, num_splits = schedule([], 3)
    assert num_splits == [0]
    assert all(row == [0, 0, -1, 0, 0, -1] for row in rows)  # idle: begin_idx 0 >= batch_size, nothing cut


def check_guarantees(seqlens, rows, num_splits):
    batch, parts = len(seqlens), len(rows)
    blocks = [key_blocks(n) for n in seqlens]
    share = payload(seqlens, parts)
    assert num_splits[0] == 0
    pieces = [num_splits[b + 1] - num_splits[b] for b in range(batch)]
    bad = next((b for b, p in enumerate(pieces) if not 1 <= p <= parts), None)
    assert bad is None, f"sequence {bad} has {pieces[bad]} pieces, outside [1, {parts}] partitions"
    assert num_splits[batch] <= batch + parts - 1, \
        f"{num_splits[batch]} pieces in all, more than batch + partitions - 1 = {batch + parts - 1}"

    cut = [b for b, p in enumerate(pieces) if p > 1]
    assert [row[SPLIT_SEQ] for row in rows] == cut + [-1] * (parts - len(cut)), \
        f"the list of cut sequences (word {SPLIT_SEQ}) is not {cut} followed by -1"
    rows = [row[:SPLIT_SEQ] for row in rows]
    covered = [[] for _ in range(batch)]  # (partition, piece number, first block, end block)
    pos = (0, 0)  # where the next row must begin
    for i, (begin_idx, begin_seqlen, end_idx, end_seqlen, begin_split) in enumerate(rows):
        if begin_idx >= batch:  # idle rows are trailing and have the idle form
            idle = [batch, 0, batch - 1, seqlens[-1], 0]
            assert pos == (batch, 0), f"row {i} is idle before the walk reached the end: next (sequence, key) {pos}"
            assert rows[i:] == [idle] * (parts - i), f"idle rows from row {i} must all be {idle}, got {rows[i:]}"
            break
        assert (begin_idx, begin_seqlen) == pos, \
            f"row {i} begins at (sequence, key) {(begin_idx, begin_seqlen)}; the row before left off at {pos}"
        cost = 0
        for b in range(begin_idx, end_idx + 1):
            first = begin_seqlen // BLOCK_N if b == begin_idx else 0
            stop = end_seqlen if b == end_idx else seqlens[b]
            assert stop <= seqlens[b], f"row {i} covers sequence {b} up to key {stop}, past its length {seqlens[b]}"
            end_block = -(-stop // BLOCK_N)
            covered[b].append((i, begin_split if b == begin_idx else 0, first, end_block))
            cost += end_block - first + OVERHEAD
        assert cost <= share, f"row {i} costs {cost} key blocks with overheads, more than the payload {share}"
        stopped_inside = end_seqlen < seqlens[end_idx]
        if stopped_inside:
            assert end_seqlen % BLOCK_N == 0 and end_seqlen > 0, \
                f"row {i} stops inside sequence {end_idx} at key {end_seqlen}, not after a whole key block"
        pos = (end_idx, end_seqlen) if stopped_inside else (end_idx + 1, 0)
    assert pos == (batch, 0), "the walk must end after the last sequence"

    for b, parts_of_b in enumerate(covered):
        where = f"sequence {b}: pieces as (partition, piece number, first block, end block) {parts_of_b}"
        assert len(parts_of_b) == pieces[b], f"{where}, but num_splits counts {pieces[b]}"
        assert [p[1] for p in parts_of_b] == list(range(pieces[b])), f"{where} are not numbered in partition order"
        assert [p[0] for p in parts_of_b] == list(range(parts_of_b[0][0], parts_of_b[0][0] + pieces[b])), \
            f"{where} do not lie in consecutive partitions"
        # the pieces tile the key blocks in order, each block exactly once
        assert parts_of_b[0][2] == 0 and parts_of_b[-1][3] == blocks[b], f"{where} do not cover its {blocks[b]} blocks"
        assert all(a[3] == c[2] for a, c in zip(parts_of_b, parts_of_b[1:])), f"{where} leave gaps or overlap"


def random_batch(rng):
    kind = rng.random()
    batch = rng.choice([1, 2, 3, 7, 31, 32, 33, 64, 100, 128, 257])
    if kind < 0.25:
        return [rng.randrange(0, 200) for _ in range(batch)]
    if kind < 0.5:
        return [rng.choice([0, 1, 63, 64, 65, 4096, 8191]) for _ in range(batch)]
    if kind < 0.7:  # equal lengths: partitions that end at a sequence's end, one after the other
        return [rng.choice([0, 64, 1000, 4096])] * batch
    lens = [rng.randrange(0, 5000) for _ in range(batch)]
    lens[rng.randrange(batch)] = rng.randrange(20000, 200000)  # one long context
    return lens


def expect_walk(seqlens, parts, rows, num_splits):
    want_rows, want_splits, _ = walk(seqlens, parts)
    where = f"{len(seqlens)} sequences over {parts} partitions"
    bad = next((i for i, (r, w) in enumerate(zip(rows, want_rows)) if r != w), None)
    assert bad is None, f"{where}: row {bad} is {rows[bad]}, the walk gives {want_rows[bad]}"
    bad = next((b for b, (n, w) in enumerate(zip(num_splits, want_splits)) if n != w), None)
    assert bad is None, f"{where}: num_splits[{bad}] is {num_splits[bad]}, the walk gives {want_splits[bad]}"


def test_random_batches_follow_the_walk():
    rng = random.Random(1234)
    for _ in range(150):
        seqlens = random_batch(rng)
        parts = rng.choice([1, 2, 3, 5, 8, 13, 33, 66, 132])
        if parts > sm_count():
            continue
        rows, num_splits = schedule(seqlens, parts)
        expect_walk(seqlens, parts, rows, num_splits)
        check_guarantees(seqlens, rows, num_splits)


def long_and_short(batch, long_every, long_len):
    return [long_len if i % long_every == 0 else (i * 37) % 300 for i in range(batch)]


INT32_MAX = 2**31 - 1


def exact_payload_batch(batch):
    """Sequences of one key block (cost 6) and a last one of two, for two partitions: the payload,
    ceil((6 batch + 1) / 2) + 5 = 3 batch + 6, pays exactly for the first batch / 2 + 1 sequences, so the
    first partition meets a remainder equal to the cost of finishing its last sequence."""
    seqlens = [64] * (batch - 1) + [128]
    rows = walk(seqlens, 2).rows
    assert rows[0][2:4] == [batch // 2, 64], f"no exact payload in the first row {rows[0]}"
    return seqlens


def twice_cut_batch(batch):
    """The first and last of a batch of otherwise empty sequences each run over three of 8 partitions:
    each is cut twice, and named once in the list of cut sequences."""
    seqlens = [64 * 16000] + [0] * (batch - 2) + [64 * 16000]
    splits = walk(seqlens, 8).num_splits
    assert splits[1] - splits[0] == 3 and splits[-1] - splits[-2] == 3, "the long sequences are not cut twice"
    return seqlens


@pytest.mark.parametrize("seqlens, parts", [
    # the shared-memory scheduler's largest batch: 4096 prefix entries
    pytest.param([(i * 37) % 300 for i in range(4095)], 5, id="4095"),
    # the smallest batches past its shared arrays, cut inside and at the end of sequences
    pytest.param([(i * 37) % 300 for i in range(4096)], 5, id="4096"),
    pytest.param(long_and_short(4096, 1000, 300_000), 132, id="4096-long"),
    pytest.param(long_and_short(5000, 7, 3000), 33, id="5000"),
    pytest.param([0] * 4999 + [100_000], 13, id="5000-one-long"),
    pytest.param([0] * 4096, 132, id="4096-idle"),  # 32 sequences per partition: four trailing idle rows
    pytest.param(twice_cut_batch(4096), 8, id="4096-cut-twice"),
    # many sequences per partition, and more partitions than one warp's 32-way search probes
    pytest.param(long_and_short(70_000, 5000, 1_000_000), 3, id="70000-3"),
    pytest.param(long_and_short(70_000, 3, 500), 132, id="70000-132"),
    # lengths near 2^31: the batch's cost outgrows 32 bits, and no ceiling of a length overflows
    pytest.param(long_and_short(4095, 2, 2**31 - 64), 5, id="4095-near-2^31"),
    pytest.param(long_and_short(5000, 50, INT32_MAX), 8, id="5000-near-2^31"),
    # every length within 63 of 2^31, on both paths
    pytest.param([2**31 - 1 - i % 63 for i in range(300)], 132, id="300-within-63-of-2^31"),
    pytest.param([2**31 - 1 - i % 63 for i in range(4096)], 132, id="4096-within-63-of-2^31"),
    # the running total passes 2^31 (and 2^32) many times over, inside the first tile of the prefix sum
    pytest.param([2**31 - 64 - 64 * (i % 5) for i in range(4096)], 131, id="4096-total-past-2^31"),
    # a partition's remainder pays exactly for finishing its last sequence: ties finish it
    pytest.param(exact_payload_batch(4096), 2, id="4096-exact-payload"),
    pytest.param(exact_payload_batch(1000), 2, id="1000-exact-payload"),
])
def test_large_batches_follow_the_walk(seqlens, parts):
    rows, num_splits = schedule(seqlens, parts)
    expect_walk(seqlens, parts, rows, num_splits)
    check_guarantees(seqlens, rows, num_splits)


@pytest.mark.skipif(not EMULATED, reason="multiprocessor counts are set through the emulated platform")
@pytest.mark.parametrize("parts", [160, 161])  # the shared-memory scheduler's most, and the first past it
def test_partition_counts_at_the_shared_memory_limit(parts, monkeypatch):
    monkeypatch.setenv("TARN_SIM_SM_COUNT", str(parts))
    for seqlens in ([4096] * 128, [0] * 300, long_and_short(1000, 9, 50_000), [2**31 - 1 - i % 63 for i in range(161)]):
        rows, num_splits = schedule(seqlens, parts)
        expect_walk(seqlens, parts, rows, num_splits)


def test_walk_pieces_are_what_its_rows_give_the_kernel():
    """The pieces the walk says each partition runs (the performance model's count) are those the
    attention kernel reads from the partition's row, idle rows included."""
    rng = random.Random(99)
    for _ in range(100):
        seqlens, parts = random_batch(rng), rng.choice([1, 2, 5, 13, 66, 132])
        schedule = walk(seqlens, parts)
        bad = next((i for i, (row, pieces) in enumerate(zip(schedule.rows, schedule.pieces))
                    if row_pieces(row, seqlens) != pieces), None)
        assert bad is None, (f"{len(seqlens)} sequences over {parts} partitions: row {bad} {schedule.rows[bad]} gives "
                             f"{row_pieces(schedule.rows[bad], seqlens)}, the walk runs {schedule.pieces[bad]}")


@pytest.mark.parametrize("seqlens, parts, message", [
    ([10, -1, 5], 4, "sequence 1 has key length -1: the walk takes lengths of at least 0"),
    ([10], 0, "a schedule has at least one partition, got num_sm_parts=0"),
])
def test_walk_refuses_what_no_schedule_has(seqlens, parts, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        walk(seqlens, parts)


def test_batch_size_limit():
    # 2^30 + 1 key lengths, never written: both refuse the size before anything reads them
    lens = torch.empty(2**30 + 1, dtype=torch.int32, device=DEVICE)
    with pytest.raises(ValueError, match=r"cache_seqlens holds 1073741825 sequences; get_mla_metadata schedules at most"):
        tarn_mla.get_mla_metadata(lens, 64, 1)
    expect_check(lambda: tarn_mla.ops.get_mla_metadata(lens, 64, 1),
                 "get_mla_metadata: a batch holds at most 2^30 sequences, got 1073741825", "get_mla_metadata", 29)


@pytest.mark.skipif(not EMULATED, reason="multiprocessor counts are set through the emulated platform")
def test_partition_count_follows_the_multiprocessor_count():
    result = run_python("""
        import torch, tarn_mla
        lens = torch.tensor([10], dtype=torch.int32)
        for heads_per_head_k, heads_k in [(64, 1), (65, 1), (128, 1), (129, 1), (128, 2), (1, 1)]:
            print(tarn_mla.get_mla_metadata(lens, heads_per_head_k, heads_k)[0].shape[0])
        print(tarn_mla.get_mla_metadata(lens[:0], 64, 200)[0].shape[0])
    """, env={"TARN_SIM_SM_COUNT": "132"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["132", "66", "66", "44", "33", "132", "0"]


SEQLENS_SHAPE = "get_mla_metadata: seqlens_k must have shape (batch_size), one key length per sequence, got "


def test_argument_checks():
    good = torch.zeros(4, dtype=torch.int32, device=DEVICE)
    meta = torch.ops.__getattr__(tarn_mla.namespace).get_mla_metadata
    cases = [
        # (seqlens_k, heads_per_head_k, heads_k, line, message); checks run device, contiguity, dtype
        (good.to(OTHER_DEVICE, torch.int64), 64, 1, 24, "seqlens_k must be on CUDA"),
        (torch.zeros(8, dtype=torch.int64, device=DEVICE)[::2], 64, 1, 25,
         "Expected seqlens_k.is_contiguous() to be true, but got false. seqlens_k must be contiguous"),
        (good.long(), 64, 1, 26,
         "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false. seqlens_k must have dtype int32, "
         "got Long"),
        (good.view(2, 2), 64, 1, 27, SEQLENS_SHAPE + "[2, 2]"),
        (good[0], 64, 1, 27, SEQLENS_SHAPE + "[]"),
        (good, 64, 0, 31, "get_mla_metadata: num_heads_k must be at least 1, got 0"),
        (good, 64, -3, 31, "get_mla_metadata: num_heads_k must be at least 1, got -3"),
        (good, 0, 1, 33, "get_mla_metadata: num_heads_per_head_k must be at least 1, got 0"),
        (good, -64, 1, 33, "get_mla_metadata: num_heads_per_head_k must be at least 1, got -64"),
    ]
    for seqlens, per_head, heads_k, line, message in cases:
        expect_check(lambda: redispatch(meta, seqlens, per_head, heads_k), message, "get_mla_metadata", line)
        if seqlens.device.type == DEVICE:  # a traced call has no devices to check
            expect_check(lambda: traced(meta, seqlens, per_head, heads_k), message, "get_mla_metadata", line)


@pytest.mark.parametrize("args, message", [
    ((2, 1, 0, 16, 1), "topk must be at least 1 (a token's unused slots hold -1), got 0"),
    ((2, -1, 64, 16, 1), "seqlen_q must not be negative, got -1"),
    ((2, 1, 64, 16, 3), "num_heads_k (3) must be at least 1 and divide num_heads_q (16)"),
])
def test_sparse_schedule_arguments_are_checked(args, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        tarn_mla.get_sparse_mla_metadata(*args)


def test_no_partition_for_a_non_empty_batch_is_refused():
    heads_k = sm_count() + 1
    with pytest.raises(RuntimeError, match=r"num_sm_parts would be 0"):
        tarn_mla.get_mla_metadata(torch.ones(3, dtype=torch.int32, device=DEVICE), 64, heads_k)
    # an empty batch needs no partition
    metadata, num_splits = tarn_mla.get_mla_metadata(torch.ones(0, dtype=torch.int32, device=DEVICE), 64, heads_k)
    assert metadata.shape == (0, METADATA_WORDS) and num_splits.cpu().tolist() == [0]


def test_results_live_with_the_key_lengths():
    lens = torch.tensor([1, 2], dtype=torch.int32, device=DEVICE)
    metadata, num_splits = tarn_mla.get_mla_metadata(lens, 64, 1)
    assert metadata.device == lens.device and num_splits.device == lens.device
    assert metadata.is_contiguous() and num_splits.is_contiguous()


# ---- packed queries: the units are every sequence's query tiles ------------------------------------
def packed_schedule(cu, seqlens, ngroups, total_q, num_sm_parts):
    """get_mla_metadata's schedule of packed queries on num_sm_parts partitions (one query tile each)."""
    metadata, num_splits = tarn_mla.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32, device=DEVICE),
                                                     ngroups, geometry_for(num_sm_parts)[1],
                                                     cu_seqlens_q=torch.tensor(cu, dtype=torch.int32, device=DEVICE),
                                                     total_q=total_q)
    parts = tarn_mla.packed_schedule_parts(num_splits)
    assert_reserved_words_clear(metadata)
    # the tables' slack past the units there are is 0, so that a schedule is the same bytes every time
    words, count, cap = num_splits.cpu(), parts.units.shape[0], parts.capacity
    slack = torch.cat([words[4 * count:4 * cap], words[4 * cap + count:5 * cap], words[5 * cap + count + 1:6 * cap + 1]])
    assert (slack == 0).all(), f"{int((slack != 0).sum())} slack words of the packed schedule's tables are not 0"
    return metadata.cpu()[:, :METADATA_WORDS_READ].tolist(), parts


def expect_packed_walk(cu, seqlens, ngroups, total_q, parts):
    rows, got = packed_schedule(cu, seqlens, ngroups, total_q, parts)
    units = packed_units(cu, seqlens, ngroups, total_q)
    assert got.units.tolist() == [list(u) for u in units], "the units are not every sequence's query tiles in order"
    lengths = [u.seqlen_k for u in units]
    expect_walk(lengths, parts, rows, got.num_splits.tolist())
    if lengths:  # (no units: every row idle, which expect_walk holds)
        check_guarantees(lengths, rows, got.num_splits.tolist())


def random_packing(rng, batch):
    """Query lengths of 0-8 tokens with now and then a short extend, and their offsets."""
    qlens = [rng.choice([0, 1, 1, 2, 3, 5, 8]) if rng.random() > 0.05 else rng.randrange(9, 300) for _ in range(batch)]
    return [0, *itertools.accumulate(qlens)]


def test_random_packings_follow_the_walk_of_their_tiles():
    rng = random.Random(27)
    for _ in range(60):
        seqlens = random_batch(rng)
        cu = random_packing(rng, len(seqlens))
        parts = rng.choice([1, 3, 8, 33, 132])
        if parts <= sm_count():
            expect_packed_walk(cu, seqlens, rng.choice([1, 16, 64, 128]), cu[-1], parts)


@pytest.mark.parametrize("batch, ngroups, parts", [
    pytest.param(4000, 16, 132, id="4000-sequences-4096-plus-tiles"),  # the shared-memory scheduler's batch, passed by the tiles
    pytest.param(2100, 128, 33, id="2100-sequences-of-two-tiles-per-token"),
    pytest.param(300, 16, 161, id="161-partitions", marks=pytest.mark.skipif(not EMULATED, reason="161 multiprocessors")),
])
def test_packings_past_the_shared_memory_scheduler_follow_the_walk(batch, ngroups, parts, monkeypatch):
    if parts > sm_count():
        monkeypatch.setenv("TARN_SIM_SM_COUNT", str(parts))
    rng = random.Random(batch)
    seqlens = [rng.randrange(0, 3000) for _ in range(batch)]
    cu = random_packing(rng, batch)
    expect_packed_walk(cu, seqlens, ngroups, cu[-1], parts)


@pytest.mark.parametrize("cu, total_q", [
    ([0, 5, 3, 9], 9),         # decreasing: the sequence after the drop starts where it ends
    ([-4, 2, 2, 40], 10),      # before the first token and past the last: clamped into [0, total_q]
    ([0, 2**31 - 1, 0, 2**31 - 1], 6),
    ([7, 7, 7, 7], 7),         # every sequence empty
])
def test_offsets_that_pack_no_query_give_units_within_the_tokens(cu, total_q):
    """Bad offsets (validate reports them) still give units of the call's rows only: clamped into
    [0, total_q], a sequence never ending before it starts."""
    expect_packed_walk(cu, [100, 700, 64], 16, total_q, 8)


@pytest.mark.parametrize("count", [-1, 3, 2**31 - 1])
def test_packed_schedule_parts_refuse_a_count_outside_the_tables(count):
    _, num_splits = tarn_mla.get_mla_metadata(torch.tensor([100, 130], dtype=torch.int32, device=DEVICE), 16, 1,
                                              cu_seqlens_q=torch.tensor([0, 1, 3], dtype=torch.int32, device=DEVICE),
                                              total_q=3)
    assert tarn_mla.packed_schedule_parts(num_splits).capacity == 2
    num_splits[-1] = count
    with pytest.raises(ValueError, match=f"the count of work units, is {count}, outside \\[0, 2\\]"):
        tarn_mla.packed_schedule_parts(num_splits)


def test_packed_argument_checks():
    lens = torch.ones(3, dtype=torch.int32, device=DEVICE)
    cu = torch.tensor([0, 1, 2, 3], dtype=torch.int32, device=DEVICE)
    meta = torch.ops.__getattr__(tarn_mla.namespace).get_mla_metadata
    prefix = "get_mla_metadata: cu_seqlens_q must "
    cases = [
        (cu.long(), 3, prefix + "have dtype int32, got Long"),
        (cu.to(OTHER_DEVICE), 3, prefix + "be on CUDA"),
        (cu[:3], 3, prefix + "have shape (batch_size + 1) = (4), one offset more than cache_seqlens has sequences, "
                             "got [3]"),
        (cu.view(1, 4), 3, prefix + "have shape (batch_size + 1) = (4), one offset more than cache_seqlens has "
                                    "sequences, got [1, 4]"),
        (torch.zeros(8, dtype=torch.int32, device=DEVICE)[::2], 3, prefix + "be contiguous"),
        (cu, -1, "get_mla_metadata: total_q (-1) must lie in [0, 2^31 / num_heads_per_head_k]: the kernels index "
                 "the folded rows in 32 bits"),
        (cu, 2**31 // 16 + 1, f"get_mla_metadata: total_q ({2**31 // 16 + 1}) must lie in [0, 2^31 / "
                              "num_heads_per_head_k]: the kernels index the folded rows in 32 bits"),
        (None, 3, "get_mla_metadata: total_q is taken with cu_seqlens_q only"),
    ]
    for offsets, total_q, message in cases:
        expect_check(lambda: redispatch(meta, lens, 16, 1, offsets, total_q), message, "get_mla_metadata", 38)
        if offsets is None or offsets.device.type == DEVICE:
            expect_check(lambda: traced(meta, lens, 16, 1, offsets, total_q), message, "get_mla_metadata", 38)
    with pytest.raises(ValueError, match="cu_seqlens_q and total_q come together"):
        tarn_mla.get_mla_metadata(lens, 16, 1, cu_seqlens_q=cu)

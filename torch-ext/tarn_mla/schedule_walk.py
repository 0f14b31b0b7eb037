"""The tile scheduler's walk, on the host: the schedule ``get_mla_metadata`` makes on the device.

The scheduler divides the key blocks of a batch among ``num_sm_parts`` partitions so that each gets
about the same cost. A sequence (a work unit: in a sparse call, one query token of ``topk`` keys)
costs its key blocks, ceil(length / BLOCK_N), plus FIXED_OVERHEAD_NUM_BLOCKS for each piece it
is cut into. Every partition is given the same payload, ceil(total cost / num_sm_parts) plus one
overhead, and takes sequences in batch order: a sequence whose remaining cost the payload still
covers is finished (a tie finishes it); otherwise the partition cuts it, taking the key blocks its
payload pays for beyond one overhead, if there are any, and the next partition goes on from the cut.
Partitions left when the batch is done are idle (their first sequence is past the batch).

The result is the words of the metadata rows that the kernels read (the attention kernel a
partition's range, the combine kernel word SPLIT_SEQ of row p: the p-th sequence the walk cuts, in
batch order, or -1 past the last), the prefix sums of the pieces per sequence (``num_splits``) and
the pieces each partition runs. ``validate`` compares a
call's scheduling tensors with it, the tests compare the device's schedule with it, and the
performance model and the demo count a partition's blocks, pieces and cost from it. Both device
schedulers (parallel passes in shared memory for small batches, a prefix sum of the costs in scratch
for large ones) give this walk.
"""

from __future__ import annotations

from typing import List, NamedTuple, Sequence

from ._geometry import (BEGIN_IDX, BEGIN_N_SPLIT_IDX, BEGIN_SEQLEN, BLOCK_N, END_IDX, END_SEQLEN,
                        FIXED_OVERHEAD_NUM_BLOCKS, METADATA_WORDS_READ, SPLIT_SEQ)


class Piece(NamedTuple):
    """Key blocks [first_block, end_block) of sequence ``seq``, run by one partition."""
    seq: int
    first_block: int
    end_block: int

    @property
    def cost(self) -> int:
        """What the scheduler charges for the piece: its key blocks and one overhead."""
        return self.end_block - self.first_block + FIXED_OVERHEAD_NUM_BLOCKS


class Row(NamedTuple):
    """The words of a metadata row that the attention kernel reads, by name."""
    begin_idx: int          # first sequence of the partition (past the batch: an idle partition)
    begin_seqlen: int       # its first key: a multiple of BLOCK_N
    end_idx: int            # last sequence of the partition
    end_seqlen: int         # its end key: the sequence's length, or a multiple of BLOCK_N where it is cut
    begin_n_split_idx: int  # the piece number of the first sequence's piece


def read_row(words: Sequence[int]) -> Row:
    """A metadata row (at least its METADATA_WORDS_READ words, as get_mla_metadata writes them)."""
    return Row(words[BEGIN_IDX], words[BEGIN_SEQLEN], words[END_IDX], words[END_SEQLEN], words[BEGIN_N_SPLIT_IDX])


def _words(row: Row) -> List[int]:
    words = [0] * METADATA_WORDS_READ
    words[BEGIN_IDX], words[BEGIN_SEQLEN], words[END_IDX], words[END_SEQLEN] = row[:4]
    words[BEGIN_N_SPLIT_IDX] = row.begin_n_split_idx
    return words


class Schedule(NamedTuple):
    rows: List[List[int]]       # per partition, the metadata words the kernel reads (METADATA_WORDS_READ)
    num_splits: List[int]       # batch + 1 values: num_splits[b] is the split slot of sequence b's first piece
    pieces: List[List[Piece]]   # per partition, the pieces it runs in order (none for an idle one)


def key_blocks(length: int) -> int:
    """Key blocks of a sequence of ``length`` keys."""
    return -(-length // BLOCK_N)


def payload(lengths: Sequence[int], num_sm_parts: int) -> int:
    """The cost each partition is given: its share of the batch's cost, rounded up, plus one overhead."""
    total = sum(key_blocks(n) + FIXED_OVERHEAD_NUM_BLOCKS for n in lengths)
    return -(-total // num_sm_parts) + FIXED_OVERHEAD_NUM_BLOCKS


def walk(lengths: Sequence[int], num_sm_parts: int) -> Schedule:
    """The schedule of a batch of key lengths (each at least 0) over ``num_sm_parts`` partitions."""
    if num_sm_parts < 1:
        raise ValueError(f"a schedule has at least one partition, got num_sm_parts={num_sm_parts}")
    bad = next((b for b, n in enumerate(lengths) if n < 0), None)
    if bad is not None:
        raise ValueError(f"sequence {bad} has key length {lengths[bad]}: the walk takes lengths of at least 0")
    batch = len(lengths)
    counts = [key_blocks(n) for n in lengths]
    share = payload(lengths, num_sm_parts)
    rows, pieces, num_splits = [], [], [0] * (batch + 1)
    now_idx = now_block = now_split = cum = 0
    for _ in range(num_sm_parts):
        begin = (now_idx, now_block * BLOCK_N, now_split)
        remain, runs = share, []
        while now_idx < batch:
            cost = counts[now_idx] + FIXED_OVERHEAD_NUM_BLOCKS - now_block
            if remain >= cost:  # finish the sequence
                runs.append(Piece(now_idx, now_block, counts[now_idx]))
                cum += now_split + 1
                num_splits[now_idx + 1] = cum
                remain -= cost
                now_idx, now_block, now_split = now_idx + 1, 0, 0
                continue
            take = remain - FIXED_OVERHEAD_NUM_BLOCKS  # cut: what the payload pays beyond the piece's overhead
            if take > 0:
                runs.append(Piece(now_idx, now_block, now_block + take))
                now_block += take
                now_split += 1
            break
        # A row that stops inside a sequence ends at a key block; one that stops after it, at its exact length.
        if now_block > 0:
            end = (now_idx, now_block * BLOCK_N)
        else:
            end = (now_idx - 1, lengths[now_idx - 1] if now_idx > 0 else 0)
        rows.append(_words(Row(begin[0], begin[1], end[0], end[1], begin[2])))
        pieces.append(runs)
    cut = [b for b in range(batch) if num_splits[b + 1] - num_splits[b] > 1]  # fewer than the partitions
    for p, words in enumerate(rows):
        words[SPLIT_SEQ] = cut[p] if p < len(cut) else -1
    return Schedule(rows, num_splits, pieces)


def row_pieces(words: Sequence[int], lengths: Sequence[int]) -> List[Piece]:
    """The pieces a metadata row gives its partition, as the attention kernel reads the row: none for
    an idle one."""
    row = read_row(words)
    if row.begin_idx >= len(lengths):
        return []
    return [Piece(b, row.begin_seqlen // BLOCK_N if b == row.begin_idx else 0,
                  key_blocks(row.end_seqlen if b == row.end_idx else lengths[b]))
            for b in range(row.begin_idx, row.end_idx + 1)]


class Unit(NamedTuple):
    """A work unit of packed queries: one 64-row query tile of a sequence's folded rows."""
    seq: int
    first_row: int   # of the tile, in the call's folded rows (token cu[seq] is row cu[seq] x ngroups)
    rows_left: int   # folded rows from first_row to the sequence's end (the tile holds at most 64)
    seqlen_k: int


def packed_units(cu_seqlens_q: Sequence[int], seqlens: Sequence[int], ngroups: int, total_q: int) -> List[Unit]:
    """The units the scheduler makes of packed queries: every query tile of every sequence in order,
    from the offsets clamped into [0, total_q] (a sequence never ends before it starts)."""
    units = []
    for b, n in enumerate(seqlens):
        begin = min(max(cu_seqlens_q[b], 0), total_q)
        end = min(max(cu_seqlens_q[b + 1], begin), total_q)
        rows = (end - begin) * ngroups
        units += [Unit(b, begin * ngroups + 64 * t, rows - 64 * t, n) for t in range(-(-rows // 64))]
    return units

"""Checks of the decoding inputs' contents, for debugging.

The operators check sizes, dtypes, devices and layouts on the host, which costs nothing; what the
tensors hold (key lengths, page numbers, index sets, the schedule) lives on the device, and reading
it would mean waiting for the device on every call. ``check_decode_inputs`` reads it once (one copy
to the host, so one synchronisation) and raises ``ValueError`` naming the first offending sequence,
page, index slot or metadata row. Call it before ``mha_fwd_kvcache_mla`` while debugging a caller;
the operators do not call it.
"""

from __future__ import annotations

import math
from typing import NamedTuple, Optional

import torch

from ._geometry import END_IDX, END_SEQLEN, METADATA_WORDS, METADATA_WORDS_READ
from .schedule_walk import Schedule, packed_units, walk


class _Form(NamedTuple):
    """The schedule of one call form: the key count of each work unit its scheduler is given, and how
    messages name them."""
    units: list[int]
    scheduler: str  # the function that makes the schedule
    of: str         # what it is the schedule of: "these key lengths", "2 x 1 query tokens of 128 keys"
    call: str       # how a caller asks for it
    rule: str       # what a work unit of the form is
    batch: str      # what num_splits counts: "a batch of 2 sequences"


def _dense(lengths: list[int], heads_k: str) -> _Form:
    return _Form(lengths, "get_mla_metadata", "these key lengths",
                 f"get_mla_metadata(seqlens_k, seqlen_q * num_heads_q // num_heads_k, {heads_k})",
                 "one work unit per sequence, of its key length", f"a batch of {len(lengths)} sequences")


def _sparse(batch: int, seqlen_q: Optional[int], units: int, topk: int, heads_k: str) -> _Form:
    # seqlen_q is None where only the number of query tokens is known.
    tokens = f"{batch} x {seqlen_q} query tokens" if seqlen_q is not None else f"{units} query tokens"
    sizes = f"{batch}, {seqlen_q}" if seqlen_q is not None else "batch_size, seqlen_q"
    return _Form([topk] * units, "get_sparse_mla_metadata", f"{tokens} of {topk} keys",
                 f"get_sparse_mla_metadata({sizes}, {topk}, num_heads_q, {heads_k})",
                 f"one work unit of {topk} keys per query token", f"a sparse call of {tokens}")


def _sparse_like(metadata: list[int], splits: list[int], batch: int, heads_k: str) -> Optional[_Form]:
    """The sparse schedule these scheduling tensors may be: the last row ends at the last unit's last
    key, which gives the number of units (one fewer than num_splits holds) and topk."""
    last = metadata[-METADATA_WORDS:][:METADATA_WORDS_READ]
    if len(last) < METADATA_WORDS_READ or not 0 <= last[END_IDX] < len(splits) - 1 or last[END_SEQLEN] < 0:
        return None
    units, topk = last[END_IDX] + 1, last[END_SEQLEN]
    form = _sparse(batch, units // batch if batch and units % batch == 0 else None, units, topk, heads_k)
    # The same rows are get_mla_metadata's for a batch of that many sequences of topk keys each.
    return form._replace(of=f"{form.of} (or get_mla_metadata's of {units} sequences of {topk} keys each)")


def _packed(units: list, heads_k: str) -> _Form:
    return _Form([u.seqlen_k for u in units], "get_mla_metadata", "these packed queries",
                 f"get_mla_metadata(seqlens_k, num_heads_q // num_heads_k, {heads_k}, cu_seqlens_q=cu_seqlens_q, "
                 "total_q=total_q)", "one work unit per 64-row query tile of each sequence",
                 f"packed queries of {len(units)} query tiles")


def _check_offsets(cu: list[int], total_q: int, batch: int) -> None:
    """The offsets of packed queries: batch + 1 of them, from 0, never decreasing, to total_q."""
    if len(cu) != batch + 1:
        raise ValueError(f"cu_seqlens_q holds {len(cu)} offsets; a batch of {batch} sequences needs {batch + 1}")
    if cu[0] != 0:
        raise ValueError(f"cu_seqlens_q[0] is {cu[0]}: the first sequence's tokens start at 0")
    bad = next((b for b in range(batch) if cu[b + 1] < cu[b]), None)
    if bad is not None:
        raise ValueError(f"cu_seqlens_q[{bad + 1}] is {cu[bad + 1]}, before cu_seqlens_q[{bad}] = {cu[bad]}: sequence "
                         f"{bad} would end before it starts (the offsets never decrease)")
    if cu[-1] != total_q:
        raise ValueError(f"cu_seqlens_q[{batch}] is {cu[-1]}, but the packed query holds {total_q} tokens: the last "
                         f"offset is total_q")


def _check_shares(lengths: list[int], global_lengths: list[int], rank: int, world: int) -> None:
    if len(global_lengths) != len(lengths):
        raise ValueError(f"cp_global_seqlens has {len(global_lengths)} sequences, seqlens_k {len(lengths)}")
    for b, (n, g) in enumerate(zip(lengths, global_lengths)):
        share = max(g - rank + world - 1, 0) // world
        if n != share:
            raise ValueError(f"sequence {b} has {n} keys on rank {rank} of {world}, but its global length {g} puts "
                             f"{share} there (global key j * {world} + {rank} is the rank's key j)")


def _row(metadata: list[int], i: int) -> list[int]:
    """The words of metadata row i that the kernel reads."""
    return metadata[i * METADATA_WORDS:i * METADATA_WORDS + METADATA_WORDS_READ]


def _matches(schedule: Schedule, metadata: list[int], splits: list[int]) -> bool:
    return splits[:len(schedule.num_splits)] == schedule.num_splits and \
        all(_row(metadata, i) == want for i, want in enumerate(schedule.rows))


def check_decode_inputs(kcache: torch.Tensor, seqlens_k: torch.Tensor, block_table: torch.Tensor,
                        tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, *,
                        indices: Optional[torch.Tensor] = None, cu_seqlens_q: Optional[torch.Tensor] = None,
                        total_q: Optional[int] = None, num_heads_q: Optional[int] = None,
                        kv_scale: Optional[torch.Tensor] = None, cp_rank: int = 0, cp_world: int = 1,
                        cp_global_seqlens: Optional[torch.Tensor] = None) -> None:
    """Raise ValueError unless the contents of the decoding inputs are ones the kernels can use.

    - every key length lies in [0, max_num_blocks_per_seq * page_block_size] (the keys of the pages
      the page table holds; page_block_size is size 1 of ``kcache``);
    - every page the call reads lies in [0, num_blocks): without ``indices``, a sequence's first
      ceil(length / page_block_size) pages; with them, the page of each used slot (one naming a
      position in [0, length) of its sequence; the others are unused and read nothing);
    - ``tile_scheduler_metadata`` and ``num_splits`` are the schedule of this call's form (with the
      metadata's partition count), not that of another batch or form: without ``indices``,
      ``get_mla_metadata``'s of these key lengths; with them, ``get_sparse_mla_metadata``'s of
      batch x seqlen_q query tokens of topk keys. A schedule made for the other form is named.

    The arguments are those of ``mha_fwd_kvcache_mla`` of the same names (``k_cache`` of the Python
    wrapper); ``indices`` is the wrapper's (batch, seqlen_q, topk) index sets of a sparse call. Their
    sizes, dtypes and devices are left to the operator's own checks.

    Packed queries: ``cu_seqlens_q`` with ``total_q`` (``q.shape[0]``) and ``num_heads_q``. The offsets
    must start at 0, never decrease and end at total_q (the operators never read them on the host; the
    kernels clamp what they read, so other offsets give wrong rows, not faults); a dense call's
    schedule must be ``get_mla_metadata``'s of these offsets, a sparse call's (indices (total_q, topk))
    ``get_sparse_mla_metadata(total_q, 1, topk, ...)``'s.

    ``kv_scale``, an e4m3 cache's dequantisation scale, must be positive and finite: the kernels read
    it on the device only, and order the scores by their product with it. Every such scale is
    computed, subnormals included.

    Context parallelism (``cp_rank``, ``cp_world``, ``cp_global_seqlens``): every local key length must
    be the rank's interleaved share of its sequence's global length N, ceil((N - cp_rank) / cp_world)
    (0 where N <= cp_rank); the kernels read the global lengths on the device only, and lengths that
    disagree give wrong rows.
    """
    if seqlens_k.dim() != 1 or block_table.dim() != 2 or kcache.dim() < 2 or tile_scheduler_metadata.dim() != 2:
        raise ValueError("check_decode_inputs takes seqlens_k (batch,), block_table (batch, max_num_blocks_per_seq), "
                         "kcache (num_blocks, page_block_size, ...) and tile_scheduler_metadata "
                         f"(num_sm_parts, {METADATA_WORDS})")
    batch, max_pages = block_table.shape
    num_blocks, page = kcache.shape[0], kcache.shape[1]
    heads_k = str(kcache.shape[2]) if kcache.dim() == 4 else "num_heads_k"
    if page < 1:
        raise ValueError(f"kcache has pages of {page} keys (size 1): a page holds at least one key")
    num_sm_parts = tile_scheduler_metadata.shape[0]
    if seqlens_k.shape[0] != batch:
        raise ValueError(f"seqlens_k has {seqlens_k.shape[0]} sequences, block_table {batch}")
    packed = cu_seqlens_q is not None
    if packed and (total_q is None or num_heads_q is None):
        raise ValueError("packed queries (cu_seqlens_q) are checked with total_q, the packed query's tokens, and "
                         "num_heads_q")
    if packed and indices is not None and (indices.dim() != 2 or indices.shape[0] != total_q):
        raise ValueError(f"indices has shape {tuple(indices.shape)}; packed queries of {total_q} tokens need "
                         f"({total_q}, topk)")
    if not packed and indices is not None and (indices.dim() != 3 or indices.shape[0] != batch):
        raise ValueError(f"indices has shape {tuple(indices.shape)}; a batch of {batch} sequences needs "
                         f"({batch}, seqlen_q, topk)")
    if indices is not None and indices.shape[-1] < 1:
        raise ValueError(f"indices has shape {tuple(indices.shape)}: topk must be at least 1 (a token's unused "
                         "slots hold -1)")
    if kv_scale is not None and kv_scale.numel() != 1:
        raise ValueError(f"kv_scale has shape {tuple(kv_scale.shape)}: one float32 scale, shape (1,)")
    # One copy to the host for all of them: one wait for the device (the scale as its bits).
    parts = [seqlens_k.reshape(-1), block_table.reshape(-1), tile_scheduler_metadata.reshape(-1), num_splits.reshape(-1)]
    if indices is not None:
        parts.append(indices.reshape(-1))
    if packed:
        parts.append(cu_seqlens_q.reshape(-1))
    if cp_global_seqlens is not None:
        parts.append(cp_global_seqlens.reshape(-1))
    if kv_scale is not None:
        parts.append(kv_scale.reshape(-1).to(torch.float32).view(torch.int32))
    host = torch.cat([p.to(torch.int64) for p in parts]).cpu().split([p.numel() for p in parts])
    if kv_scale is not None:
        scale = host[-1].to(torch.int32).view(torch.float32).item()
        if not (math.isfinite(scale) and scale > 0):
            raise ValueError(f"kv_scale is {scale:g}: the dequantisation scale must be positive and finite")
        host = host[:-1]
    lengths, pages, metadata, splits = (t.tolist() for t in host[:4])
    if cp_global_seqlens is not None:
        _check_shares(lengths, host[-1].tolist(), cp_rank, cp_world)
        host = host[:-1]
    if packed:
        cu = host[-1].tolist()
        _check_offsets(cu, total_q, batch)

    capacity = max_pages * page
    for b, n in enumerate(lengths):
        if n < 0 or n > capacity:
            raise ValueError(f"sequence {b} has key length {n}, outside [0, {capacity}]: its page table row holds "
                             f"{max_pages} pages of {page} keys")
    if indices is None:
        for b, n in enumerate(lengths):
            for i in range((n + page - 1) // page):
                number = pages[b * max_pages + i]
                if not 0 <= number < num_blocks:
                    raise ValueError(f"sequence {b}, page {i} (keys {i * page}-{min(n, (i + 1) * page) - 1}): "
                                     f"page number {number} is outside [0, {num_blocks}), the pages of kcache")
    elif packed:
        # token t of sequence b is row cu[b] + t of the packed index sets
        index_sets, seqlen_q = host[4].view(indices.shape), max((cu[b + 1] - cu[b] for b in range(batch)), default=0)
        padded = torch.full((batch, max(seqlen_q, 1), indices.shape[1]), -1, dtype=torch.int64)
        for b in range(batch):
            padded[b, :cu[b + 1] - cu[b]] = index_sets[cu[b]:cu[b + 1]]
        _check_index_pages(padded, lengths, pages, max_pages, page, num_blocks)
    else:
        _check_index_pages(host[4].view(indices.shape), lengths, pages, max_pages, page, num_blocks)

    if num_sm_parts < 1:
        raise ValueError("tile_scheduler_metadata has no rows: there is no partition to place the work in")
    # The call's form (dense, sparse with indices, either over packed queries) and the others, whose
    # schedule a caller may have passed by mistake: those are named.
    dense = _dense(lengths, heads_k)
    if packed and indices is None:
        key_heads = max(kcache.shape[2] if kcache.dim() == 4 else 1, 1)
        if num_heads_q % key_heads:
            raise ValueError(f"num_heads_q ({num_heads_q}) is not a multiple of the key heads")
        ngroups = num_heads_q // key_heads
        units = packed_units(cu, lengths, ngroups, total_q)
        words = len(splits)
        capacity = (words - 2) // 6
        if words != 6 * capacity + 2 or capacity < len(units):
            raise ValueError(f"num_splits holds {words} values, not get_mla_metadata's schedule of packed queries: "
                             f"call {_packed(units, heads_k).call}")
        # The count word comes from the device like the rest: bounded before it sizes anything here.
        count_word = 6 * capacity + 1
        if not 0 <= splits[count_word] <= capacity:
            raise ValueError(f"num_splits[{count_word}], the count of work units, is {splits[count_word]}, outside "
                             f"[0, {capacity}]: the schedule's tables hold {capacity} units")
        records = [splits[4 * i:4 * i + 4] for i in range(splits[count_word])]
        if records != [list(u) for u in units]:
            bad = next((i for i, (r, u) in enumerate(zip(records, units)) if r != list(u)), min(len(records), len(units)))
            raise ValueError(f"num_splits' work unit {bad} is {records[bad] if bad < len(records) else 'absent'}, but "
                             f"these packed queries make {list(units[bad]) if bad < len(units) else 'none'}: the "
                             "scheduling tensors belong to other offsets")
        splits = splits[5 * capacity:6 * capacity + 1]
        form, others = _packed(units, heads_k), []
    elif packed:
        form, others = _sparse(total_q, 1, total_q, indices.shape[1], heads_k), []
    elif indices is None:
        form, others = dense, [_sparse_like(metadata, splits, batch, heads_k)]
    else:
        seqlen_q, topk = indices.shape[1], indices.shape[2]
        form, others = _sparse(batch, seqlen_q, batch * seqlen_q, topk, heads_k), [dense]
    schedule = walk(form.units, num_sm_parts)
    if _matches(schedule, metadata, splits):
        return
    for other in others:
        if other is not None and _matches(walk(other.units, num_sm_parts), metadata, splits):
            raise ValueError(f"tile_scheduler_metadata and num_splits are {other.scheduler}'s schedule of {other.of}, "
                             f"but a call {'with' if indices is not None else 'without'} indices needs "
                             f"{form.call}'s: {form.rule}")
    units = len(form.units)
    if len(splits) < units + 1:
        raise ValueError(f"num_splits holds {len(splits)} values; {form.batch} needs {units + 1}")
    for i, want in enumerate(schedule.rows):
        got = _row(metadata, i)
        if got != want:
            raise ValueError(f"tile_scheduler_metadata row {i} is {got}, but {form.scheduler} gives {want} for "
                             f"{form.of} and {num_sm_parts} partitions: the scheduling tensors belong to another batch")
    for b, want in enumerate(schedule.num_splits):
        if splits[b] != want:
            raise ValueError(f"num_splits[{b}] is {splits[b]}, but {form.scheduler} gives {want} for {form.of}: "
                             f"the scheduling tensors belong to another batch")


def _check_index_pages(index_sets: torch.Tensor, lengths: list[int], pages: list[int], max_pages: int, page: int,
                       num_blocks: int) -> None:
    """The page of every used slot (a position in [0, length) of its sequence) lies in [0, num_blocks)."""
    batch = index_sets.shape[0]
    used = (index_sets >= 0) & (index_sets < torch.tensor(lengths, dtype=torch.int64).view(batch, 1, 1))
    if not used.any():
        return
    table = torch.tensor(pages, dtype=torch.int64).view(batch, max_pages)
    page_index = torch.where(used, index_sets // page, 0)
    numbers = torch.gather(table, 1, page_index.view(batch, -1)).view(index_sets.shape)
    bad = used & ((numbers < 0) | (numbers >= num_blocks))
    if bad.any():
        b, t, s = (int(x) for x in bad.nonzero()[0])
        key = int(index_sets[b, t, s])
        raise ValueError(f"sequence {b}, query token {t}, slot {s} (key {key}, page {key // page}): page number "
                         f"{int(numbers[b, t, s])} is outside [0, {num_blocks}), the pages of kcache")

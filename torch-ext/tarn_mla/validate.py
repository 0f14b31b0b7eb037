"""Checks of the decoding inputs' contents, for debugging.

The operators check sizes, dtypes, devices and layouts on the host, which costs nothing; what the
tensors hold (key lengths, page numbers, index sets, the schedule) lives on the device, and reading
it would mean waiting for the device on every call. ``check_decode_inputs`` reads it once (one copy
to the host, so one synchronisation) and raises ``ValueError`` naming the first offending sequence,
page, index slot or metadata row. Call it before ``mha_fwd_kvcache_mla`` while debugging a caller;
the operators do not call it.
"""

from __future__ import annotations

from typing import NamedTuple, Optional

import torch

from ._geometry import END_IDX, END_SEQLEN, METADATA_WORDS, METADATA_WORDS_READ
from .schedule_walk import Schedule, walk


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


def _row(metadata: list[int], i: int) -> list[int]:
    """The words of metadata row i that the kernel reads."""
    return metadata[i * METADATA_WORDS:i * METADATA_WORDS + METADATA_WORDS_READ]


def _matches(schedule: Schedule, metadata: list[int], splits: list[int]) -> bool:
    return splits[:len(schedule.num_splits)] == schedule.num_splits and \
        all(_row(metadata, i) == want for i, want in enumerate(schedule.rows))


def check_decode_inputs(kcache: torch.Tensor, seqlens_k: torch.Tensor, block_table: torch.Tensor,
                        tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor, *,
                        indices: Optional[torch.Tensor] = None) -> None:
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
    if indices is not None and (indices.dim() != 3 or indices.shape[0] != batch):
        raise ValueError(f"indices has shape {tuple(indices.shape)}; a batch of {batch} sequences needs "
                         f"({batch}, seqlen_q, topk)")
    # One copy to the host for all of them: one wait for the device.
    parts = [seqlens_k.reshape(-1), block_table.reshape(-1), tile_scheduler_metadata.reshape(-1), num_splits.reshape(-1)]
    if indices is not None:
        parts.append(indices.reshape(-1))
    host = torch.cat([p.to(torch.int64) for p in parts]).cpu().split([p.numel() for p in parts])
    lengths, pages, metadata, splits = (t.tolist() for t in host[:4])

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
    else:
        _check_index_pages(host[4].view(indices.shape), lengths, pages, max_pages, page, num_blocks)

    if num_sm_parts < 1:
        raise ValueError("tile_scheduler_metadata has no rows: there is no partition to place the work in")
    # The call's form (dense, or sparse with indices; a packed-query form would be a third) and the
    # others, whose schedule a caller may have passed by mistake: those are named.
    dense = _dense(lengths, heads_k)
    if indices is None:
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

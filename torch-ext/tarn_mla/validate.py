"""Checks of the decoding inputs' contents, for debugging.

The operators check sizes, dtypes, devices and layouts on the host, which costs nothing; what the
tensors hold (key lengths, page numbers, the schedule) lives on the device, and reading it would
mean waiting for the device on every call. ``check_decode_inputs`` reads it once (one copy to the
host, so one synchronisation) and raises ``ValueError`` naming the first offending sequence, page or
metadata row. Call it before ``mha_fwd_kvcache_mla`` while debugging a caller; the operators do not
call it.
"""

from __future__ import annotations

import torch

BLOCK_N = 64                  # keys per key block of the kernels and the scheduler (any page size)
FIXED_OVERHEAD_NUM_BLOCKS = 5  # cost of one piece of a sequence, in key blocks, charged by the scheduler
METADATA_WORDS = 8            # int32 words per metadata row; words 0-4 are read


def _schedule(lengths: list[int], num_sm_parts: int):
    """The rows (words 0-4) and prefix sums get_mla_metadata makes for these key lengths."""
    batch = len(lengths)
    counts = [(n + BLOCK_N - 1) // BLOCK_N for n in lengths]
    total = sum(c + FIXED_OVERHEAD_NUM_BLOCKS for c in counts)
    payload = -(-total // num_sm_parts) + FIXED_OVERHEAD_NUM_BLOCKS
    rows, prefix = [], [0] * (batch + 1)
    now_idx = now_block = now_split = cum = 0
    for _ in range(num_sm_parts):
        begin = (now_idx, now_block * BLOCK_N, now_split)
        remain = payload
        while now_idx < batch:
            cost = counts[now_idx] + FIXED_OVERHEAD_NUM_BLOCKS - now_block
            if remain >= cost:
                cum += now_split + 1
                prefix[now_idx + 1] = cum
                remain -= cost
                now_idx, now_block, now_split = now_idx + 1, 0, 0
                continue
            if remain - FIXED_OVERHEAD_NUM_BLOCKS > 0:
                now_block += remain - FIXED_OVERHEAD_NUM_BLOCKS
                now_split += 1
            break
        if now_block > 0:
            end = (now_idx, now_block * BLOCK_N)
        else:
            end = (now_idx - 1, lengths[now_idx - 1] if now_idx > 0 else 0)
        rows.append([begin[0], begin[1], end[0], end[1], begin[2]])
    return rows, prefix


def check_decode_inputs(kcache: torch.Tensor, seqlens_k: torch.Tensor, block_table: torch.Tensor,
                        tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor) -> None:
    """Raise ValueError unless the contents of the decoding inputs are ones the kernels can use.

    - every key length lies in [0, max_num_blocks_per_seq * page_block_size] (the keys of the pages
      the page table holds; page_block_size is size 1 of ``kcache``);
    - every page a sequence uses (its first ceil(length / page_block_size) entries) lies in
      [0, num_blocks);
    - ``tile_scheduler_metadata`` and ``num_splits`` are what ``get_mla_metadata`` gives for these key
      lengths (with the metadata's partition count), not those of another batch.

    The arguments are those of ``mha_fwd_kvcache_mla`` of the same names (``k_cache`` of the Python
    wrapper); their sizes, dtypes and devices are left to the operator's own checks.
    """
    if seqlens_k.dim() != 1 or block_table.dim() != 2 or kcache.dim() < 2 or tile_scheduler_metadata.dim() != 2:
        raise ValueError("check_decode_inputs takes seqlens_k (batch,), block_table (batch, max_num_blocks_per_seq), "
                         "kcache (num_blocks, page_block_size, ...) and tile_scheduler_metadata (num_sm_parts, 8)")
    batch, max_pages = block_table.shape
    num_blocks, page = kcache.shape[0], kcache.shape[1]
    if page < 1:
        raise ValueError(f"kcache has pages of {page} keys (size 1): a page holds at least one key")
    num_sm_parts = tile_scheduler_metadata.shape[0]
    if seqlens_k.shape[0] != batch:
        raise ValueError(f"seqlens_k has {seqlens_k.shape[0]} sequences, block_table {batch}")
    # One copy to the host for all of them: one wait for the device.
    parts = [seqlens_k.reshape(-1), block_table.reshape(-1), tile_scheduler_metadata.reshape(-1), num_splits.reshape(-1)]
    flat = torch.cat([p.to(torch.int64) for p in parts]).cpu().tolist()
    sizes = [p.numel() for p in parts]
    lengths, pages, metadata, splits = [], [], [], []
    at = 0
    for size, out in zip(sizes, (lengths, pages, metadata, splits)):
        out.extend(flat[at:at + size])
        at += size

    capacity = max_pages * page
    for b, n in enumerate(lengths):
        if n < 0 or n > capacity:
            raise ValueError(f"sequence {b} has key length {n}, outside [0, {capacity}]: its page table row holds "
                             f"{max_pages} pages of {page} keys")
        for i in range((n + page - 1) // page):
            number = pages[b * max_pages + i]
            if not 0 <= number < num_blocks:
                raise ValueError(f"sequence {b}, page {i} (keys {i * page}-{min(n, (i + 1) * page) - 1}): "
                                 f"page number {number} is outside [0, {num_blocks}), the pages of kcache")

    if num_sm_parts < 1:
        raise ValueError("tile_scheduler_metadata has no rows: there is no partition to place the work in")
    if len(splits) < batch + 1:
        raise ValueError(f"num_splits holds {len(splits)} values; a batch of {batch} sequences needs {batch + 1}")
    rows, prefix = _schedule(lengths, num_sm_parts)
    for i, want in enumerate(rows):
        got = metadata[i * METADATA_WORDS:i * METADATA_WORDS + 5]
        if got != want:
            raise ValueError(f"tile_scheduler_metadata row {i} is {got}, but get_mla_metadata gives {want} for these "
                             f"key lengths and {num_sm_parts} partitions: the scheduling tensors belong to another batch")
    for b in range(batch + 1):
        if splits[b] != prefix[b]:
            raise ValueError(f"num_splits[{b}] is {splits[b]}, but get_mla_metadata gives {prefix[b]} for these key "
                             f"lengths: the scheduling tensors belong to another batch")

"""Decode context parallelism: a group of ``cp_world`` ranks splits every sequence's keys between
them, interleaved, so that global key ``g`` lives on rank ``g % cp_world`` as its local key
``g // cp_world`` (local key ``j`` of rank ``r`` is global key ``j * cp_world + r``). Each rank calls
the forward over its share (``tarn_mla_with_kvcache(..., cp_rank=r, cp_world=W)``) and the ranks'
states are merged by ``merge_attention_states``. These helpers give a rank's view of the group's
sequences: what its ``cache_seqlens`` and, for sparse calls, its ``indices`` hold.
"""

from __future__ import annotations

import torch


def _check_group(cp_rank: int, cp_world: int) -> None:
    if cp_world < 1 or not 0 <= cp_rank < cp_world:
        raise ValueError(f"cp_rank must lie in [0, cp_world) with cp_world >= 1, got cp_rank {cp_rank}, "
                         f"cp_world {cp_world}")


def local_seqlens(global_seqlens: torch.Tensor, cp_rank: int, cp_world: int) -> torch.Tensor:
    """The keys rank ``cp_rank`` holds of sequences of ``global_seqlens`` keys: ceil((N - r) / W), 0
    where N <= r (an empty shard). int32, on the lengths' device."""
    _check_group(cp_rank, cp_world)
    return ((global_seqlens.long() - cp_rank + cp_world - 1).clamp(min=0) // cp_world).to(torch.int32)


def local_indices(indices: torch.Tensor, cp_rank: int, cp_world: int) -> torch.Tensor:
    """Sparse index sets of global key positions as rank ``cp_rank``'s: a position g the rank holds
    (g % W == r) becomes its local position g // W, every other slot -1 (unused). A position at or
    past a sequence's global end lands at or past its local end, unused there as it is globally."""
    _check_group(cp_rank, cp_world)
    held = (indices >= 0) & (indices % cp_world == cp_rank)
    return torch.where(held, indices // cp_world, torch.full_like(indices, -1))

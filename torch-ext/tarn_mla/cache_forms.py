"""The forms of a key cache, told apart as the forward entry tells them: by the key cache's dtype and
last dimension. The codes are the attention record's (the build writes them into _geometry.py)."""

from __future__ import annotations

import enum

import torch

from ._geometry import (CACHE_FORM_E4M3_PER_TENSOR, CACHE_FORM_E4M3_SCALED_ROWS, CACHE_FORM_QUERY_TYPE, HEAD_DIM,
                        SCALED_ROW_BYTES)


class CacheForm(enum.IntEnum):
    QUERY_TYPE = CACHE_FORM_QUERY_TYPE              # rows of the query's 16-bit type
    E4M3_PER_TENSOR = CACHE_FORM_E4M3_PER_TENSOR    # float8_e4m3fn rows, one float32 kv_scale for the cache
    E4M3_SCALED_ROWS = CACHE_FORM_E4M3_SCALED_ROWS  # uint8 or float8_e4m3fn rows holding their own scales

    @property
    def row_width(self) -> int:
        """Elements (of the cache's dtype) of one key row."""
        return SCALED_ROW_BYTES if self is CacheForm.E4M3_SCALED_ROWS else HEAD_DIM


def cache_form(k_cache: torch.Tensor) -> CacheForm:
    """The form of a key cache (num_blocks, page_block_size, num_heads_k, row): 16-bit rows of 576, e4m3
    rows of 576, or 8-bit rows of 656 (scaled rows). ValueError for an 8-bit cache of another width."""
    eight_bit = k_cache.dtype in (torch.uint8, torch.float8_e4m3fn)
    if not eight_bit:
        return CacheForm.QUERY_TYPE
    width = k_cache.shape[-1] if k_cache.dim() else 0
    if width == SCALED_ROW_BYTES:
        return CacheForm.E4M3_SCALED_ROWS
    if k_cache.dtype == torch.float8_e4m3fn and width == HEAD_DIM:
        return CacheForm.E4M3_PER_TENSOR
    raise ValueError(f"a {k_cache.dtype} key cache has rows of {HEAD_DIM} (float8_e4m3fn with kv_scale) or "
                     f"{SCALED_ROW_BYTES} (scaled rows), got {width}")

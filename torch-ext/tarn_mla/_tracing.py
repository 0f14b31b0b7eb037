"""What tracing (FakeTensor, torch.compile, export) needs from the two operators of a loaded module.

Fake kernels. Both operators' outputs are fresh tensors whose shapes follow from the input shapes,
the integer arguments and the device, so each fake kernel computes them exactly:

- ``get_mla_metadata``: ``num_sm_parts`` depends on the multiprocessor count of the current device,
  which is fixed for a process on a GPU and known at trace time (see ``multiprocessor_count``), so
  the metadata gets a static leading size rather than a data-dependent one. A data-dependent size
  would push unbacked symbols into every graph that uses the metadata for nothing: the value never
  depends on tensor data. (The emulated device re-reads ``TARN_SIM_SM_COUNT`` at every call; a graph
  traced under one setting keeps that setting's size.)
- ``mha_fwd_kvcache_mla``: the output layouts are those of the entry's unfold (view, transpose,
  reshape of fresh contiguous tensors), so the fake kernel applies the same three steps to empty
  tensors and copies the resulting strides: ``softmax_lse`` is not contiguous when one key head
  serves several query heads of a multi-token query.

Functionalization. The schemas mark several tensor arguments as mutable (``Tensor!``) although the
host functions write no tensor data (the forward entry only rebinds its reference to the query to
the folded query; the caller's tensor is unchanged). Autograd's functionalization cannot handle
mutable operators that return a tensor list, so each operator gets a functionalization kernel that
forwards to a functional twin (``tarn_mla::<kind>_<operator>``, same arguments without ``!``). The
twin calls the operator itself, so compiled graphs run the real kernels on unchanged inputs and
never clone the key cache to protect it from a write that does not happen.
"""

from __future__ import annotations

import os
import re
from typing import Optional

import torch

TILE_SCHEDULER_METADATA_SIZE = 8    # int32 words per metadata row
EMULATED_DEFAULT_SM_COUNT = 132     # the emulated device's multiprocessors unless TARN_SIM_SM_COUNT says otherwise

_registered: dict = {}              # namespace -> (library objects, twins) kept alive for the process


def multiprocessor_count(device_type: str) -> int:
    """Multiprocessors of the device the operators of this device type use right now.

    On a GPU: the current CUDA device, as the scheduling entry reads it. On the emulated device: the
    ``TARN_SIM_SM_COUNT`` setting, read the way the emulator reads it (a decimal number from 1 to
    100000; anything else is ignored and the default, 132, holds).
    """
    if device_type == "cuda":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    value = os.environ.get("TARN_SIM_SM_COUNT")
    if value is not None and re.fullmatch(r"\s*[+-]?[0-9]+", value) and 1 <= int(value) <= 100000:
        return int(value)
    return EMULATED_DEFAULT_SM_COUNT


def num_sm_parts(num_heads_per_head_k: int, num_heads_k: int, sm_count: int) -> int:
    """Partitions of the schedule: each KV head and each 64-row query tile claims its own share."""
    num_m_tiles = (num_heads_per_head_k + 63) // 64
    return sm_count // num_heads_k // num_m_tiles


def _fake_get_mla_metadata(device_type: str):
    def fake(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> list[torch.Tensor]:
        torch._check(seqlens_k.dim() >= 1, lambda: "seqlens_k must have at least one dimension")
        torch._check(seqlens_k.dtype == torch.int32, lambda: "seqlens_k must have dtype int32")
        torch._check(num_heads_k >= 1, lambda: f"get_mla_metadata: num_heads_k must be at least 1, got {num_heads_k}")
        torch._check(num_heads_per_head_k >= 1,
                     lambda: f"get_mla_metadata: num_heads_per_head_k must be at least 1, got {num_heads_per_head_k}")
        parts = num_sm_parts(num_heads_per_head_k, num_heads_k, multiprocessor_count(device_type))
        batch_size = seqlens_k.shape[0]
        torch._check(batch_size == 0 or parts > 0,
                     lambda: f"get_mla_metadata: no partition of the multiprocessors is left for a batch of "
                             f"{batch_size} sequences (num_sm_parts would be 0)")
        return [seqlens_k.new_empty((parts, TILE_SCHEDULER_METADATA_SIZE)), seqlens_k.new_empty((batch_size + 1,))]
    return fake


def _fake_mha_fwd_kvcache_mla(q: torch.Tensor, kcache: torch.Tensor, vcache_: Optional[torch.Tensor],
                              head_size_v: int, seqlens_k: torch.Tensor, block_table: torch.Tensor,
                              softmax_scale: float, is_causal_: bool, tile_scheduler_metadata: torch.Tensor,
                              num_splits: torch.Tensor) -> list[torch.Tensor]:
    torch._check(q.dim() == 4, lambda: f"q must be 4-dimensional (batch_size, seqlen_q, num_heads, head_size), "
                                       f"got {q.dim()} dimensions")
    torch._check(kcache.dim() == 4, lambda: "kcache must have shape (num_blocks, page_block_size, num_heads_k, "
                                            "head_size_k)")
    batch_size, seqlen_q_ori, num_heads_ori, _ = q.shape
    num_heads_k = kcache.shape[2]
    torch._check(num_heads_k > 0, lambda: f"kcache must have at least one head (size 2 of kcache is {num_heads_k})")
    torch._check(num_heads_ori % num_heads_k == 0,
                 lambda: "Number of heads in key/value must divide number of heads in query")
    ngroups = num_heads_ori // num_heads_k
    seqlen_q = seqlen_q_ori * ngroups
    # The entry's allocation and unfold, on empty tensors, give the returned layouts.
    out = q.new_empty((batch_size, seqlen_q, num_heads_k, head_size_v))
    lse = q.new_empty((batch_size, num_heads_k, seqlen_q), dtype=torch.float32)
    out = out.view(batch_size, seqlen_q_ori, ngroups, num_heads_k, head_size_v).transpose(2, 3).reshape(
        batch_size, seqlen_q_ori, num_heads_ori, head_size_v)
    lse = lse.view(batch_size, num_heads_k, seqlen_q_ori, ngroups).transpose(2, 3).reshape(
        batch_size, num_heads_ori, seqlen_q_ori)
    # fresh storage of exactly those layouts (outputs of an operator are never views)
    return [q.new_empty_strided(out.shape, out.stride()),
            q.new_empty_strided(lse.shape, lse.stride(), dtype=torch.float32)]


def _functionalize_through(twin):
    """A functionalization kernel that runs the functional twin on the unwrapped arguments."""
    def kernel(*args):
        def unwrap(x):
            if isinstance(x, torch.Tensor) and torch._is_functional_tensor(x):
                torch._sync(x)
                return torch._from_functional_tensor(x)
            return x
        unwrapped = [unwrap(a) for a in args]
        with torch._C._ExcludeDispatchKeyGuard(torch._C.DispatchKeySet(torch._C.DispatchKey.Functionalize)):
            outs = twin(*unwrapped)
        return [torch._to_functional_tensor(o) for o in outs]
    return kernel


def register(namespace: str, kind: str, device_type: str) -> None:
    """Fake kernels, functional twins and functionalization kernels for one loaded module (once)."""
    if namespace in _registered:
        return
    ops = getattr(torch.ops, namespace)
    real_metadata = ops.get_mla_metadata.default
    real_forward = ops.mha_fwd_kvcache_mla.default
    fake_metadata = _fake_get_mla_metadata(device_type)

    @torch.library.custom_op(f"tarn_mla::{kind}_get_mla_metadata", mutates_args=())
    def metadata_twin(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int) -> list[torch.Tensor]:
        return real_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)

    @torch.library.custom_op(f"tarn_mla::{kind}_mha_fwd_kvcache_mla", mutates_args=())
    def forward_twin(q: torch.Tensor, kcache: torch.Tensor, vcache_: Optional[torch.Tensor], head_size_v: int,
                     seqlens_k: torch.Tensor, block_table: torch.Tensor, softmax_scale: float, is_causal_: bool,
                     tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor) -> list[torch.Tensor]:
        return real_forward(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                            tile_scheduler_metadata, num_splits)

    metadata_twin.register_fake(fake_metadata)
    forward_twin.register_fake(_fake_mha_fwd_kvcache_mla)
    torch.library.register_fake(f"{namespace}::get_mla_metadata", fake_metadata)
    torch.library.register_fake(f"{namespace}::mha_fwd_kvcache_mla", _fake_mha_fwd_kvcache_mla)

    lib = torch.library.Library(namespace, "IMPL")
    lib.impl("get_mla_metadata", _functionalize_through(metadata_twin._opoverload), "Functionalize")
    lib.impl("mha_fwd_kvcache_mla", _functionalize_through(forward_twin._opoverload), "Functionalize")
    _registered[namespace] = (lib, metadata_twin, forward_twin)

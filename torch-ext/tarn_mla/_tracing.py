"""What tracing (FakeTensor, torch.compile, export) needs from the two operators of a loaded module.

Meta kernels. The module implements both operators for the Meta key with its own host entries: a
traced call makes the device call's checks, in the same order and with the same exceptions, and
allocates the outputs as the device call does (the same view, transpose and reshape of the folded
outputs), on meta tensors whose sizes may be symbols of the tracer; nothing is launched. FakeTensor
runs an operator's Meta kernel when no Python fake kernel is registered, so none is.

- ``get_mla_metadata``: ``num_sm_parts`` depends on the multiprocessor count of the current device,
  which the Meta kernel reads as the device call does (on a GPU the current CUDA device; the emulated
  device re-reads ``TARN_SIM_SM_COUNT`` at every call, so a graph traced under one setting keeps that
  setting's size). The metadata thus gets a static leading size rather than a data-dependent one.
- The integer arguments are ``int`` in the schemas: a symbolic one is specialised to its value.

Functionalization. The schemas mark several tensor arguments as mutable (``Tensor!``) although the
host functions write no tensor data (the forward entry only rebinds its reference to the query to
the folded query; the caller's tensor is unchanged). Autograd's functionalization cannot handle
mutable operators that return a tensor list, so each operator gets a functionalization kernel that
forwards to a functional twin (``tarn_mla::<kind>_<operator>``, same arguments without ``!``). The
twin calls the operator itself, and its fake kernel too: compiled graphs run the real kernels on
unchanged inputs, never clone the key cache to protect it from a write that does not happen, and
are traced through the operators' own Meta kernels.
"""

from __future__ import annotations

from typing import Optional

import torch

_registered: dict = {}              # namespace -> (library objects, twins) kept alive for the process


def multiprocessor_count(namespace: str) -> int:
    """Multiprocessors of the device the operators of a loaded module schedule for, read by the
    module's scheduling entry itself: one KV head and one query tile get all of them."""
    ops = getattr(torch.ops, namespace)
    no_sequences = torch.empty(0, dtype=torch.int32, device="meta")
    return ops.get_mla_metadata(no_sequences, 1, 1)[0].shape[0]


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


def register(namespace: str, kind: str) -> None:
    """Functional twins and functionalization kernels for one loaded module (once)."""
    if namespace in _registered:
        return
    ops = getattr(torch.ops, namespace)
    real_metadata = ops.get_mla_metadata.default
    real_forward = ops.mha_fwd_kvcache_mla.default

    @torch.library.custom_op(f"tarn_mla::{kind}_get_mla_metadata", mutates_args=())
    def metadata_twin(seqlens_k: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int,
                      cu_seqlens_q: Optional[torch.Tensor] = None, total_q: int = 0) -> list[torch.Tensor]:
        return real_metadata(seqlens_k, num_heads_per_head_k, num_heads_k, cu_seqlens_q, total_q)

    @torch.library.custom_op(f"tarn_mla::{kind}_mha_fwd_kvcache_mla", mutates_args=())
    def forward_twin(q: torch.Tensor, kcache: torch.Tensor, vcache_: Optional[torch.Tensor], head_size_v: int,
                     seqlens_k: torch.Tensor, block_table: torch.Tensor, softmax_scale: float, is_causal_: bool,
                     tile_scheduler_metadata: torch.Tensor, num_splits: torch.Tensor,
                     indices: Optional[torch.Tensor] = None,
                     kv_scale: Optional[torch.Tensor] = None,
                     cu_seqlens_q: Optional[torch.Tensor] = None, cp_rank: int = 0, cp_world: int = 1,
                     cp_global_seqlens: Optional[torch.Tensor] = None,
                     lse_base: float = 2.718281828459045,
                     sink: Optional[torch.Tensor] = None) -> list[torch.Tensor]:
        return real_forward(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                            tile_scheduler_metadata, num_splits, indices, kv_scale, cu_seqlens_q, cp_rank, cp_world,
                            cp_global_seqlens, lse_base, sink)

    # Under FakeTensor the operators answer through their Meta kernels.
    metadata_twin.register_fake(real_metadata)
    forward_twin.register_fake(real_forward)

    lib = torch.library.Library(namespace, "IMPL")
    lib.impl("get_mla_metadata", _functionalize_through(metadata_twin._opoverload), "Functionalize")
    lib.impl("mha_fwd_kvcache_mla", _functionalize_through(forward_twin._opoverload), "Functionalize")
    _registered[namespace] = (lib, metadata_twin, forward_twin)

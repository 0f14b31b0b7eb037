"""Multi-head latent attention for decoding over a paged KV cache.

Importing the package loads the extension module for this machine: the GPU module when CUDA has a
device of compute capability 9.0, else the emulated module, whose operators run the same kernels on
our emulator of the GPU and take CPU tensors. Both register the same two operators, each module in
its own namespace; ``ops`` is the namespace of the loaded one and ``device_type`` the type of the
tensors it takes.
"""

from __future__ import annotations

import importlib
from typing import NamedTuple

import torch

from . import _build_names

GPU = "gpu"
EMULATED = "emulated"

__all__ = ["GPU", "EMULATED", "Backend", "load", "gpu_available", "backend", "ops", "namespace",
           "device_type", "get_mla_metadata"]


class Backend(NamedTuple):
    kind: str          # GPU or EMULATED
    namespace: str     # the module's name, which is also its operator namespace
    ops: object        # torch.ops.<namespace>
    device_type: str   # "cuda" or "cpu": where this module's tensors live


def _module_name(kind: str) -> str:
    names = {GPU: _build_names.GPU_MODULE, EMULATED: _build_names.EMULATED_MODULE}
    if kind not in names:
        raise ValueError(f"unknown module kind {kind!r}; expected {GPU!r} or {EMULATED!r}")
    if not names[kind]:
        raise ImportError(f"this build of tarn_mla has no {kind} module")
    return names[kind]


def load(kind: str) -> Backend:
    """Load the module of the given kind (GPU or EMULATED) and return its operators.

    Loading registers the module's operators with the dispatcher; it is safe to load both kinds in one
    process (their namespaces differ) and to load one kind more than once.
    """
    name = _module_name(kind)
    importlib.import_module(f"{__name__}.{name}")
    return Backend(kind, name, getattr(torch.ops, name), "cuda" if kind == GPU else "cpu")


def gpu_available() -> bool:
    """True when CUDA has a device of compute capability 9.0, the only one the device code runs on."""
    if not torch.cuda.is_available():
        return False
    return any(torch.cuda.get_device_capability(i) == (9, 0) for i in range(torch.cuda.device_count()))


backend = load(GPU if gpu_available() else EMULATED)
ops = backend.ops
namespace = backend.namespace
device_type = backend.device_type


def get_mla_metadata(cache_seqlens: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int):
    """Tile scheduling metadata for one batch of key lengths.

    ``num_heads_per_head_k`` is the number of folded query rows per KV head of the attention calls
    that will use the result (query length x query heads per KV head). Returns
    ``(tile_scheduler_metadata, num_splits)``: one int32 row of 8 words per multiprocessor partition
    and the prefix sums of the pieces per sequence.
    """
    tile_scheduler_metadata, num_splits = ops.get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k)
    return tile_scheduler_metadata, num_splits

"""Multi-head latent attention for decoding over a paged KV cache.

Importing the package loads the extension module for this machine: the GPU module when CUDA has a
device of compute capability 9.0, else the emulated module, whose operators run the same kernels on
our emulator of the GPU and take CPU tensors. Both register the same operators, each module in
its own namespace; ``ops`` is the namespace of the loaded one and ``device_type`` the type of the
tensors it takes.
"""

from __future__ import annotations

import importlib
import math
from typing import NamedTuple, Optional

import torch

from . import _build_info, _build_names, _geometry, _tracing
from .cache_forms import CacheForm, cache_form
from . import validate  # contents checks for debugging: validate.check_decode_inputs
from . import context_parallel  # a rank's view of a context-parallel group: local lengths and index sets

GPU = "gpu"
EMULATED = "emulated"

__all__ = ["GPU", "EMULATED", "Backend", "load", "gpu_available", "backend", "ops", "namespace",
           "device_type", "multiprocessor_count", "get_mla_metadata", "get_sparse_mla_metadata",
           "tarn_mla_with_kvcache", "merge_attention_states", "context_parallel", "quantize_scaled_rows", "scaled_row_parts", "CacheForm", "cache_form"]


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


def _check_torch_version() -> None:
    """Refuse a torch other than the one the modules were compiled against, before any is loaded.

    The modules link against torch's C++ libraries, whose symbols and layouts change between
    releases (and between a release's CUDA and CPU builds): loaded into another torch they fail on
    an undefined symbol, or crash later. The build records its torch's version beside them.
    """
    built, running = _build_info.TORCH_VERSION, str(torch.__version__)
    if built != running:
        raise ImportError(
            f"tarn_mla was built against torch {built}, but torch {running} is installed: its extension modules "
            f"load only into the torch they were compiled against. Rebuild it against the installed torch, from "
            f"the source directory: pip install --no-build-isolation --no-deps --force-reinstall . "
            f"(in a development checkout: make build)")


def load(kind: str) -> Backend:
    """Load the module of the given kind (GPU or EMULATED) and return its operators.

    Loading registers the module's operators with the dispatcher; it is safe to load both kinds in one
    process (their namespaces differ) and to load one kind more than once. The module itself
    implements them for tracing (Meta kernels); their functionalization kernels are added here, so that
    graphs using them compile (torch.compile) as soon as they exist. A torch other than the build's
    raises ImportError naming both versions, and nothing is loaded.
    """
    name = _module_name(kind)
    _check_torch_version()
    importlib.import_module(f"{__name__}.{name}")
    device = "cuda" if kind == GPU else "cpu"
    _tracing.register(name, kind)
    return Backend(kind, name, getattr(torch.ops, name), device)


def gpu_available() -> bool:
    """True when CUDA has a device of compute capability 9.0, the only one the device code runs on."""
    if not torch.cuda.is_available():
        return False
    return any(torch.cuda.get_device_capability(i) == (9, 0) for i in range(torch.cuda.device_count()))


backend = load(GPU if gpu_available() else EMULATED)
ops = backend.ops
namespace = backend.namespace
device_type = backend.device_type


# Value columns and the most partitions the combine pass takes: the kernels' fixed geometry. Calls
# outside it end the process in the launcher, so the wrapper refuses them first.
HEAD_DIM_V = _geometry.HEAD_DIM_V
MAX_SM_PARTS = 160
# The most sequences get_mla_metadata schedules: its prefix sums and split slots are 32-bit.
MAX_BATCH = 2**30
# An FP8 cache of scaled rows: bytes per token and key head (e4m3 latent, float32 group scales, bfloat16
# rotary values), and the largest e4m3 magnitude, which each group's scale maps its absolute maximum to.
SCALED_ROW_BYTES = _geometry.SCALED_ROW_BYTES
E4M3_MAX = 448.0


def multiprocessor_count() -> int:
    """Multiprocessors of the device the loaded module schedules for (the current CUDA device, or the
    emulated device: 132 unless ``TARN_SIM_SM_COUNT`` sets another count)."""
    return _tracing.multiprocessor_count(namespace)


def get_mla_metadata(cache_seqlens: torch.Tensor, num_heads_per_head_k: int, num_heads_k: int,
                     cu_seqlens_q: Optional[torch.Tensor] = None, total_q: Optional[int] = None):
    """Tile scheduling metadata for one batch of key lengths.

    Args:
        cache_seqlens: int32 (batch,), contiguous, on ``device_type``: the key length of each sequence.
        num_heads_per_head_k: folded query rows per KV head of the attention calls that will use the
            result: query length x (query heads / KV heads); with ``cu_seqlens_q``, query heads / KV
            heads (the folded rows of one token).
        num_heads_k: KV heads.
        cu_seqlens_q, total_q: packed queries (``tarn_mla_with_kvcache(..., cu_seqlens_q=...)``):
            int32 (batch + 1,) query offsets, and the number of query tokens, ``q.shape[0]``. The
            schedule's work units are then the 64-row query tiles of every sequence, each costing its
            sequence's key blocks, so a sequence of more query tokens gets more of the
            multiprocessors; the units are made from the offsets on the device (the host reads
            nothing), and ``num_splits`` also holds their tables (int32 (6 x units + 2,), units the
            bound ``total_q`` and the heads set). Sequences may have no query tokens.

    Returns ``(tile_scheduler_metadata, num_splits)``: int32 (num_sm_parts, 8), one row per
    multiprocessor partition, and int32 (batch + 1,), the prefix sums of the pieces per sequence.
    ``num_sm_parts`` = multiprocessors // num_heads_k // ceil(num_heads_per_head_k / 64). Both are
    computed on the device, in stream order: one result serves every layer of a decoding step. Any
    batch of up to ``MAX_BATCH`` (2^30) sequences; a larger one raises ValueError.
    """
    if cache_seqlens.dim() >= 1 and cache_seqlens.shape[0] > MAX_BATCH:
        raise ValueError(f"cache_seqlens holds {cache_seqlens.shape[0]} sequences; get_mla_metadata schedules at most "
                         f"{MAX_BATCH} (2^30)")
    if (cu_seqlens_q is None) != (total_q is None):
        raise ValueError("cu_seqlens_q and total_q come together: the offsets of packed queries and their number of "
                         "tokens (q.shape[0])")
    tile_scheduler_metadata, num_splits = ops.get_mla_metadata(cache_seqlens, num_heads_per_head_k, num_heads_k,
                                                               cu_seqlens_q, total_q or 0)
    return tile_scheduler_metadata, num_splits


def get_sparse_mla_metadata(batch_size: int, seqlen_q: int, topk: int, num_heads_q: int, num_heads_k: int,
                            device=None):
    """Tile scheduling metadata for sparse decoding (``tarn_mla_with_kvcache(..., indices=...)``).

    Every query token of a sparse call attends to its own ``topk`` keys, so the schedule's work units
    are the batch_size x seqlen_q tokens, each of ``topk`` keys, with num_heads_q // num_heads_k
    folded rows per KV head. The schedule follows from these sizes alone: no tensor is read, and the
    scheduler runs on the device in stream order, so one result serves every layer of a step and a
    captured graph replays it.

    Returns ``(tile_scheduler_metadata, num_splits)`` as ``get_mla_metadata`` does, with
    batch_size x seqlen_q + 1 entries in ``num_splits``.
    """
    for name, value in (("batch_size", batch_size), ("seqlen_q", seqlen_q)):
        if value < 0:
            raise ValueError(f"{name} must not be negative, got {value}")
    if topk < 1:
        raise ValueError(f"topk must be at least 1 (a token's unused slots hold -1), got {topk}")
    if num_heads_k < 1 or num_heads_q % num_heads_k != 0:
        raise ValueError(f"num_heads_k ({num_heads_k}) must be at least 1 and divide num_heads_q ({num_heads_q})")
    units = torch.full((batch_size * seqlen_q,), topk, dtype=torch.int32, device=device or device_type)
    return get_mla_metadata(units, num_heads_q // num_heads_k, num_heads_k)


def quantize_scaled_rows(latent: torch.Tensor, rope: torch.Tensor) -> torch.Tensor:
    """Rows of an FP8 cache of scaled rows from key rows' latent (..., 512) and rotary (..., 64) parts.

    Each 128-column group of a row's latent gets the scale amax / 448, where amax is the group's
    largest magnitude (1 for a group of zeros), and its values the e4m3 codes of value / scale,
    rounded to nearest (all within +-448); the rotary part is stored in bfloat16. Returns uint8
    (..., 656) on the inputs' device: bytes 0-511 the codes, 512-527 the four float32 scales,
    528-655 the rotary values. A group holding a non-finite value gets a non-finite scale.
    """
    if latent.shape[-1] != HEAD_DIM_V or rope.shape[-1] != _geometry.HEAD_DIM - HEAD_DIM_V or \
            latent.shape[:-1] != rope.shape[:-1]:
        raise ValueError(f"quantize_scaled_rows takes latent (..., {HEAD_DIM_V}) and rope "
                         f"(..., {_geometry.HEAD_DIM - HEAD_DIM_V}) of the same leading shape, got "
                         f"{tuple(latent.shape)} and {tuple(rope.shape)}")
    groups = latent.float().unflatten(-1, (_geometry.SCALE_GROUPS, _geometry.SCALE_GROUP_COLUMNS))
    amax = groups.abs().amax(-1)
    scales = torch.where(amax > 0, amax / E4M3_MAX, torch.ones_like(amax))
    codes = (groups / scales[..., None]).clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn).flatten(-2)
    parts = (codes, scales, rope.to(torch.bfloat16))
    return torch.cat([p.contiguous().view(torch.uint8) for p in parts], -1)


def scaled_row_parts(rows: torch.Tensor):
    """The parts of scaled rows (..., 656), uint8 or float8_e4m3fn: the e4m3 codes (..., 512) as
    float8_e4m3fn, the float32 group scales (..., 4) and the bfloat16 rotary values (..., 64)."""
    b = rows.view(torch.uint8)
    codes = b[..., :_geometry.SCALED_ROW_SCALES_OFFSET].view(torch.float8_e4m3fn)
    scales = b[..., _geometry.SCALED_ROW_SCALES_OFFSET:_geometry.SCALED_ROW_ROPE_OFFSET].contiguous().view(torch.float32)
    rope = b[..., _geometry.SCALED_ROW_ROPE_OFFSET:].contiguous().view(torch.bfloat16)
    return codes, scales, rope


class PackedSchedule(NamedTuple):
    """The parts of ``get_mla_metadata``'s num_splits for packed queries (see ``packed_schedule_parts``)."""
    units: torch.Tensor       # int32 (count, 4): per work unit its sequence, first folded row, rows to its end, keys
    num_splits: torch.Tensor  # int32 (count + 1,): the prefix sums of the pieces per unit
    capacity: int             # the units the tables hold


def packed_schedule_parts(num_splits: torch.Tensor) -> PackedSchedule:
    """The work units of a packed-query schedule and its prefix sums of pieces, as the kernels read
    them: every 64-row query tile (of the folded rows, query heads per key head times tokens) of every
    sequence in order, each costing its sequence's key blocks. Reads the tensor (a device wait)."""
    words = num_splits.cpu()
    capacity = (words.numel() - 2) // 6
    if words.dim() != 1 or words.numel() != 6 * capacity + 2:
        raise ValueError(f"num_splits of a packed-query schedule has 6 x units + 2 int32 words, got shape "
                         f"{tuple(num_splits.shape)}")
    count = int(words[6 * capacity + 1])
    if not 0 <= count <= capacity:
        raise ValueError(f"num_splits[{6 * capacity + 1}], the count of work units, is {count}, outside "
                         f"[0, {capacity}]: not a packed-query schedule")
    return PackedSchedule(words[:4 * capacity].view(capacity, 4)[:count],
                          words[5 * capacity:6 * capacity + 1][:count + 1], capacity)


def tarn_mla_with_kvcache(q: torch.Tensor, k_cache: torch.Tensor, block_table: torch.Tensor,
                          cache_seqlens: torch.Tensor, head_dim_v: int, tile_scheduler_metadata: torch.Tensor,
                          num_splits: torch.Tensor, softmax_scale: Optional[float] = None, causal: bool = False,
                          indices: Optional[torch.Tensor] = None, kv_scale: Optional[torch.Tensor] = None,
                          cu_seqlens_q: Optional[torch.Tensor] = None, cp_rank: int = 0, cp_world: int = 1,
                          cp_global_seqlens: Optional[torch.Tensor] = None, lse_base: float = math.e,
                          sink: Optional[torch.Tensor] = None):
    """Attention of a decoding step over a paged latent cache; the values are the first ``head_dim_v``
    columns of the cached keys.

    Args:
        q: (batch, seqlen_q, num_heads_q, 576), bfloat16 or float16, last dimension dense.
        k_cache: (num_blocks, page_block_size, num_heads_k, 576), q's dtype or torch.float8_e4m3fn
            (with ``kv_scale``), or (num_blocks, page_block_size, num_heads_k, 656), uint8 or
            torch.float8_e4m3fn: a cache of scaled rows (see below); last dimension dense, pages of
            any page_block_size >= 1 keys; num_heads_k divides num_heads_q (query heads h * g ..
            h * g + g - 1 share key head h). The last dimension selects the form.
        block_table: int32 (batch, max_num_blocks_per_seq), last dimension dense: the pages of each
            sequence in order (key j of sequence b is row j % page_block_size of page
            block_table[b, j // page_block_size]).
        cache_seqlens: int32 (batch,), contiguous: key lengths (at most max_num_blocks_per_seq *
            page_block_size).
        head_dim_v: value columns, 512.
        tile_scheduler_metadata, num_splits: from ``get_mla_metadata(cache_seqlens,
            seqlen_q * num_heads_q // num_heads_k, num_heads_k)``.
        softmax_scale: factor on the query-key products; default ``q.shape[-1] ** -0.5``.
        causal: query token t of a sequence of n keys sees keys 0 .. n - seqlen_q + t.
        indices: sparse decoding: int32 (batch, seqlen_q, topk), last dimension dense. Query token t of
            sequence b attends only to the keys at positions indices[b, t, :] of its sequence (each
            slot one key; a repeated position counts as often as it appears); slots outside
            [0, cache_seqlens[b]), such as -1, are unused, and a token without a used slot gets zeros
            and a log-sum-exp of +inf. Schedule with ``get_sparse_mla_metadata``; not with ``causal``.
        kv_scale: with a float8_e4m3fn cache (and only then), its dequantisation scale: float32 of
            shape (1,) on the cache's device, real value = stored value x scale. The kernels read it
            on the device only, so a captured graph takes new contents (and the call never sees a
            bad value: ``validate.check_decode_inputs`` names one that is not positive and finite).
            It is one scale for the whole cache; per-token scales of 128-column groups are the cache
            of scaled rows (below), which holds them in its rows and takes no ``kv_scale``. The
            codes enter the products exactly (every e4m3 value is exact in q's dtype) and the scale
            multiplies the float32 scores and output.

    A cache of scaled rows holds one 656-byte row per token and key head: bytes 0-511 the 512 latent
    values as e4m3 codes, bytes 512-527 four float32 scales (scale g for latent columns 128 g to
    128 g + 127), bytes 528-655 the 64 rotary values in bfloat16 (``quantize_scaled_rows`` makes
    them). The real key is (code x its group's scale, rotary as stored); the values are its first
    512 columns. The kernels dequantise each latent value in float32 and round it once to q's dtype
    on its way into shared memory (so with float16 queries real values must lie within float16's
    range); the rotary values enter as they are (bfloat16 queries) or rounded once to float16.

    Packed queries (``cu_seqlens_q``, int32 (batch + 1,), contiguous): q is (total_q, num_heads_q, 576)
    and sequence b owns query tokens cu_seqlens_q[b] .. cu_seqlens_q[b + 1] - 1 (the offsets start at
    0, never decrease and end at total_q; a sequence may have none). With ``causal``, token t of a
    sequence of q_b tokens and n keys sees keys 0 .. n - q_b + t. Sparse ``indices`` are then
    (total_q, topk). The schedule: ``get_mla_metadata(cache_seqlens, num_heads_q // num_heads_k,
    num_heads_k, cu_seqlens_q=cu_seqlens_q, total_q=total_q)``, or for sparse calls
    ``get_sparse_mla_metadata(total_q, 1, topk, num_heads_q, num_heads_k)``. The offsets are read on
    the device only (``validate`` checks them); offsets that are no packing of q give wrong rows,
    never an access outside the call's tensors. Returns out (total_q, num_heads_q, head_dim_v) and
    softmax_lse (num_heads_q, total_q).

    Decode context parallelism (``cp_rank``, ``cp_world``; default 0 and 1, no group): the call is rank
    ``cp_rank`` of ``cp_world`` ranks that split every sequence's keys, interleaved: local key j of a
    sequence on rank r is its global key j * cp_world + r. ``k_cache``, ``block_table`` and
    ``cache_seqlens`` are the rank's own (its keys, in local order; ``context_parallel.local_seqlens``),
    and so is the schedule, made from its ``cache_seqlens`` as ever. The call returns the rank's
    partial state, which ``merge_attention_states`` merges with the other ranks' into the attention
    over all keys; a sequence of which the rank holds no key gives its rows zeros and +inf, which the
    merge weighs as nothing. With ``causal`` and several query tokens, the causal rule counts global
    positions (token t of q_b tokens of a sequence of N keys sees global keys 0 .. N - q_b + t), and
    N is not determined by the local lengths: pass ``cp_global_seqlens``, int32 (batch,), contiguous,
    each sequence's key length over the whole group (read on the device only); such a call without it
    is refused. Sparse calls: ``indices`` name the rank's local positions
    (``context_parallel.local_indices`` maps global ones), so the group changes nothing else there.

    lse_base: 2 or ``math.e`` (the default): the base of the returned log-sum-exps. With 2 they are
    log2 of each row's sum, which the kernels compute in that base directly; the outputs are those
    of base e bit for bit.

    sink: optional float32 (num_heads_q,) on q's device, any stride: an attention-sink logit per query
    head in natural-log units of the scaled scores, applied once to every row of the call:
    out' = out e^lse / (e^lse + e^sink), lse' = log(e^lse + e^sink) (in ``lse_base``: the sink
    counts as sink x log2(e)). A row that sees no key gets out 0 and lse' = the sink. A NaN or +inf
    sink makes its head's rows NaN; -inf is no sink but for those empty rows (-inf, not +inf). The
    call reads the sink on the device only. Under context parallelism a rank passes no sink here:
    the merge of the ranks' states (``merge_attention_states(..., sink=)``) applies it, once.

    Returns ``(out, softmax_lse)``: out (batch, seqlen_q, num_heads_q, head_dim_v) in q's dtype and
    softmax_lse float32 (batch, num_heads_q, seqlen_q), the log-sum-exp of the scaled scores in
    ``lse_base`` (+inf for a row that sees no key, whose output is 0). All tensors live on
    ``device_type``.
    """
    if k_cache.dim() != 4:
        raise ValueError(f"k_cache must have shape (num_blocks, page_block_size, num_heads_k, head_size), "
                         f"got {tuple(k_cache.shape)}")
    if head_dim_v != HEAD_DIM_V:
        raise ValueError(f"head_dim_v must be {HEAD_DIM_V}: the kernels produce {HEAD_DIM_V} value columns, "
                         f"got {head_dim_v}")
    if tile_scheduler_metadata.dim() == 2 and tile_scheduler_metadata.shape[0] > MAX_SM_PARTS:
        raise ValueError(f"tile_scheduler_metadata has {tile_scheduler_metadata.shape[0]} partitions; the combine "
                         f"pass takes at most {MAX_SM_PARTS}")
    if softmax_scale is None:
        softmax_scale = q.shape[-1] ** (-0.5)
    # No value cache: the values are the key cache's first head_dim_v columns, which the operator takes
    # from the key cache where it runs. A compiled graph may give a slice passed here a buffer of its
    # own, apart from the keys the kernels read the values through.
    out, softmax_lse = ops.mha_fwd_kvcache_mla(q, k_cache, None, head_dim_v, cache_seqlens, block_table, softmax_scale,
                                               causal, tile_scheduler_metadata, num_splits, indices, kv_scale,
                                               cu_seqlens_q, cp_rank, cp_world, cp_global_seqlens, float(lse_base),
                                               sink)
    return out, softmax_lse


def _states(states, name):
    """A stacked tensor's states as views of it (no copy), or the list as given."""
    if isinstance(states, torch.Tensor):
        if states.dim() == 0:
            raise ValueError(f"{name} must be a stacked tensor (N, ...) or a list of N tensors, got a 0-d tensor")
        return list(states.unbind(0))
    return list(states)


def merge_attention_states(outs, lses, *, lse_base: float = math.e, sink: Optional[torch.Tensor] = None,
                           out_dtype: Optional[torch.dtype] = None):
    """Merge N partial attention states of the same rows, each over its own share of the keys (the
    ranks of a context-parallel group), into the state over all of their keys.

    Args:
        outs: the states' outputs, stacked ``(N, *out_shape)`` or a list of N tensors of one shape:
            the forward's ``(batch, seqlen_q, heads, 512)``, or packed ``(tokens, heads, 512)``;
            bfloat16, float16 or float32, last dimension dense, any other strides (the same for
            every state).
        lses: their log-sum-exps, float32, stacked ``(N, *lse_shape)`` or a list: the forward's
            ``(batch, heads, seqlen_q)`` (packed ``(heads, tokens)``), any strides. An empty state,
            lse +inf (the forward's row without keys) or -inf, weighs nothing and its out is never
            read. A NaN lse makes its row NaN.
        lse_base: 2 or ``math.e`` (the forward's): the base of the lse inputs and of the result.
        sink: optional float32 ``(heads,)``, an attention-sink logit per head in natural-log units of
            the scores, applied once after the merge: out' = out e^lse / (e^lse + e^sink),
            lse' = log(e^lse + e^sink) (with ``lse_base=2``, the sink counts as sink x log2(e)).
        out_dtype: the merged out's dtype (bfloat16, float16 or float32); default the outs' dtype.

    Returns ``(out, lse)`` in the forward's layout: out of the states' shape without N (dense), lse
    float32 of the lse shape without N, a transposed view as the forward's. A row whose states are all
    empty gets zeros and lse -inf (with a sink: zeros and the sink). Merging one state returns its out
    and lse bit for bit, but an empty row's +inf becomes -inf. Computed in float32.
    """
    outs, lses = _states(outs, "outs"), _states(lses, "lses")
    if not outs:  # (the operator refuses it too, but with no tensor the dispatcher finds no kernel first)
        raise ValueError("merge_attention_states: no state to merge (N = 0)")
    out, lse = ops.merge_attention_states(outs, lses, float(lse_base), sink, out_dtype)
    return out, lse

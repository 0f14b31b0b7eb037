"""The paged latent cache: per layer one row per token (the normalised latent, then the rotated key
shared by the heads), in pages handed out to sequences from a free list, and beside it the keys of
a model's top-k indexer, paged the same way."""

from __future__ import annotations

import itertools
import math
import numbers
from dataclasses import dataclass, field
from typing import Optional, Sequence, Union

import torch

from .. import (E4M3_MAX, CacheForm, get_mla_metadata, get_sparse_mla_metadata, quantize_scaled_rows,
               scaled_row_parts)
from .._geometry import HEAD_DIM, HEAD_DIM_V, SCALE_GROUP_COLUMNS, SCALE_GROUPS

LATENT_DIM = HEAD_DIM_V              # normalised latent per token: also the values the kernels return
ROPE_DIM = HEAD_DIM - HEAD_DIM_V     # rotated key shared by the heads
ROW_DIM = HEAD_DIM


class OutOfPages(RuntimeError):
    """The cache has fewer free pages than a step needs; nothing was changed."""


class RowForm:
    """How the cache holds a latent row: 16-bit elements as they come."""

    cache_form = CacheForm.QUERY_TYPE  # the operators' form of the cache, which sizes its rows

    def __init__(self, dtype: torch.dtype):
        self.dtype = dtype

    def encode(self, rows: torch.Tensor) -> torch.Tensor:
        return rows.to(self.dtype)

    def decode(self, stored: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
        """Rows as the kernels read them, in the query's type."""
        return stored.to(dtype)

    def kernel_args(self) -> dict:
        return {}


class E4M3PerTensor(RowForm):
    """e4m3 elements with one float32 scale for the whole cache (real value = stored value x scale).

    Rows are divided by the scale and clamped to the e4m3 range before the conversion (which rounds to
    nearest even), so a value beyond the range stores the largest finite e4m3 value instead of NaN.
    The kernels read the scale on the device: a new value written into ``scale`` holds for the rows
    written after it, and is the one every row is dequantised with.

    The per-token layout (each row with its own scales per 128-column group beside the e4m3 latent
    and a bfloat16 rotary key) is E4M3ScaledRows.
    """

    cache_form = CacheForm.E4M3_PER_TENSOR

    def __init__(self, scale: torch.Tensor):
        super().__init__(torch.float8_e4m3fn)
        self.scale = scale

    def encode(self, rows: torch.Tensor) -> torch.Tensor:
        scaled = rows.to(torch.float32) / self.scale.to(rows.device)
        return scaled.clamp(-E4M3_MAX, E4M3_MAX).to(torch.float8_e4m3fn)

    def decode(self, stored: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
        # The real rows, in the query's type (the kernels compute with the codes exactly and apply the
        # scale to their float32 scores and output; with a power-of-two scale these rows are exact)
        return (stored.to(torch.float32) * self.scale.to(stored.device)).to(dtype)

    def kernel_args(self) -> dict:
        return {"kv_scale": self.scale}


class E4M3ScaledRows(RowForm):
    """Scaled rows, stored as uint8 rows of 656 bytes: the e4m3 latent with one float32 scale per token
    and 128-column group (the group's absolute maximum / 448), then the rotary key in bfloat16, as
    ``tarn_mla.quantize_scaled_rows`` writes them. The scales are in the rows: the kernels take nothing
    besides the cache, and dequantise each latent value on its way into shared memory."""

    cache_form = CacheForm.E4M3_SCALED_ROWS

    def __init__(self):
        super().__init__(torch.uint8)

    def encode(self, rows: torch.Tensor) -> torch.Tensor:
        return quantize_scaled_rows(rows[..., :LATENT_DIM], rows[..., LATENT_DIM:])

    def decode(self, stored: torch.Tensor, dtype: torch.dtype) -> torch.Tensor:
        # each code times its group's scale in float32, rounded once to the query's type, as the
        # kernels' tiles hold them; the rotary key converted from bfloat16
        codes, scales, rope = scaled_row_parts(stored)
        latent = codes.float().unflatten(-1, (SCALE_GROUPS, SCALE_GROUP_COLUMNS)) * scales[..., None]
        return torch.cat([latent.flatten(-2).to(dtype), rope.to(dtype)], -1)


CACHE_DTYPES = (torch.bfloat16, torch.float16, torch.float8_e4m3fn, torch.uint8)
INDEX_DTYPES = (torch.bfloat16, torch.float16, torch.float32)
QUERY_DTYPES = (torch.bfloat16, torch.float16)


def check_query_dtype(cache_dtype: torch.dtype, query_dtype: torch.dtype) -> None:
    """ValueError unless a cache of ``cache_dtype`` serves queries of ``query_dtype`` (a model's type):
    the kernels take 16-bit queries, and 16-bit rows of the same type or one of the FP8 forms."""
    if query_dtype not in QUERY_DTYPES:
        raise ValueError(f"the kernels take bfloat16 or float16 queries; a model in {query_dtype} would give them "
                         f"its own type")
    if cache_dtype in QUERY_DTYPES and cache_dtype != query_dtype:
        raise ValueError(f"a {cache_dtype} cache for a model in {query_dtype}: 16-bit rows must be of the queries' type "
                         f"(or take an FP8 form: float8_e4m3fn with kv_scale, or uint8 scaled rows)")


@dataclass
class CacheStep:
    """The cache's side of one model step: new tokens for each of ``seq_ids``.

    A uniform step gives every sequence ``num_new`` new tokens; a mixed step (``append`` given one
    count per sequence, as speculative decoding verifies a different number of drafts per sequence)
    gives sequence ``seq_ids[b]`` ``num_new_per_seq[b]`` of them, and has ``num_new`` None. Both
    forms fill ``num_new_per_seq``.

    ``block_table`` (int32, batch x pages) and ``cache_seqlens`` (int32, key lengths including the
    new tokens) are on the cache's device, as are the per-token tensors, whose layout is the step's
    form (``token_shape``): batch x num_new for a uniform step; for a mixed step the tokens packed in
    (sequence, token) order, total_new of them, sequence b's at ``cu_seqlens_q[b]`` ..
    ``cu_seqlens_q[b + 1] - 1`` (int32, batch + 1, the operators' packed-query offsets; None for a
    uniform step). ``positions`` (int64) are the new tokens' positions in their sequences; ``slots``
    are their flat cache rows, in (sequence, token) order for both forms. ``indices`` holds, per
    layer that decoded sparsely, the int32 top-k positions it attended to (token_shape x topk, -1
    unused). What the model layers take and return per token (input ids, hidden states, latent
    rows, logits) has the leading shape ``token_shape`` too.

    On rank r of a context-parallel cache of W ranks (``PagedLatentCache(cp_rank=r, cp_world=W)``),
    ``block_table`` and ``cache_seqlens`` are the rank's own share (its local key lengths), the
    schedules are made from them, and ``global_seqlens`` (int32, batch) holds the sequences' key
    lengths over the group. ``positions`` stay global (every rank runs every new token); ``held``
    (int64) lists, in (sequence, token) order, the new tokens this rank stores, and ``slots`` their
    rows only. Without a group ``global_seqlens`` is ``cache_seqlens`` and ``held`` is None (all).
    """

    seq_ids: tuple
    num_new: Optional[int]
    block_table: torch.Tensor
    cache_seqlens: torch.Tensor
    positions: torch.Tensor
    slots: torch.Tensor
    indices: dict = field(default_factory=dict, repr=False)
    num_new_per_seq: tuple = ()
    cu_seqlens_q: Optional[torch.Tensor] = None
    _schedules: dict = field(default_factory=dict, repr=False)
    global_seqlens: Optional[torch.Tensor] = None
    held: Optional[torch.Tensor] = None
    cache: Optional["PagedLatentCache"] = field(default=None, repr=False, compare=False)  # whose append made it

    def __post_init__(self):
        if not self.num_new_per_seq:
            self.num_new_per_seq = (self.num_new,) * len(self.seq_ids)
        if self.global_seqlens is None:
            self.global_seqlens = self.cache_seqlens

    def held_rows(self, rows: torch.Tensor) -> torch.Tensor:
        """The rows (one per new token, flattened) of the tokens this rank stores, in ``slots``' order."""
        return rows if self.held is None else rows.index_select(0, self.held.to(rows.device))

    @property
    def packed(self) -> bool:
        """A mixed step: its per-token tensors are packed (total_new, ...)."""
        return self.cu_seqlens_q is not None

    @property
    def total_new(self) -> int:
        return sum(self.num_new_per_seq)

    @property
    def token_shape(self) -> tuple:
        """The leading shape of the step's per-token tensors: (batch, num_new), or (total_new,) packed."""
        return (self.total_new,) if self.packed else (len(self.seq_ids), self.num_new)

    @property
    def position_ids(self) -> torch.Tensor:
        """The positions as a transformers module takes them, (batch, num_new): a mixed step's packed
        tokens as one row, (1, total_new), which is how the token-wise work of the layers sees them."""
        return self.positions[None] if self.packed else self.positions

    def by_sequence(self, t: torch.Tensor) -> list:
        """A per-token tensor of the step (leading shape ``token_shape``) cut into each sequence's
        tokens: (num_new_per_seq[b], ...) for sequence ``seq_ids[b]``."""
        return list(t.split(self.num_new_per_seq)) if self.packed else list(t.unbind(0))

    def padded(self, t: torch.Tensor) -> torch.Tensor:
        """A mixed step's packed per-token tensor (total_new, ...) laid out per sequence, (batch,
        max(num_new_per_seq), ...), with zeros past each sequence's tokens: for work that meets each
        token with its own sequence's keys in one product."""
        rows = t.new_zeros(len(self.seq_ids) * max(self.num_new_per_seq), *t.shape[1:])
        return rows.index_copy_(0, self._padded_slots, t).unflatten(0, (len(self.seq_ids), -1))

    def unpadded(self, t: torch.Tensor) -> torch.Tensor:
        """The packed tokens (total_new, ...) of a tensor laid out as ``padded`` makes it."""
        return t.flatten(0, 1)[self._padded_slots]

    @property
    def _padded_slots(self) -> torch.Tensor:
        # kept with the schedules, not in a cached_property, whose lock a compiled step cannot take
        if "padded slots" not in self._schedules:
            width = max(self.num_new_per_seq)
            self._schedules["padded slots"] = torch.tensor(
                [b * width + t for b, n in enumerate(self.num_new_per_seq) for t in range(n)], dtype=torch.int64,
                device=self.positions.device)
        return self._schedules["padded slots"]

    def schedule(self, num_heads: int):
        """``(tile_scheduler_metadata, num_splits)`` for attention of ``num_heads`` query heads over
        the single latent head. Computed by the first layer that asks and reused by the others: the
        key lengths (and a mixed step's query lengths) are the same for every layer of a step."""
        key = ("dense", num_heads)
        if key not in self._schedules:
            if self.packed:
                self._schedules[key] = get_mla_metadata(self.cache_seqlens, num_heads, 1,
                                                        cu_seqlens_q=self.cu_seqlens_q, total_q=self.total_new)
            else:
                self._schedules[key] = get_mla_metadata(self.cache_seqlens, self.num_new * num_heads, 1)
        return self._schedules[key]

    def sparse_schedule(self, num_heads: int, topk: int):
        """The schedule of sparse attention over ``topk`` chosen keys per token, once per step: one
        work unit per token, so a mixed step's packed tokens are scheduled as a batch of one-token
        queries."""
        key = ("sparse", num_heads, topk)
        if key not in self._schedules:
            batch, num_new = (self.total_new, 1) if self.packed else (len(self.seq_ids), self.num_new)
            self._schedules[key] = get_sparse_mla_metadata(batch, num_new, topk, num_heads, 1,
                                                           device=self.cache_seqlens.device)
        return self._schedules[key]


class PagedLatentCache:
    """Latent rows of every layer in pages of ``page_size`` tokens, shared out to sequences.

    All layers of a sequence use the same pages (one page-table row per sequence), so the storage is
    ``k_cache``: (num_layers, num_pages, page_size, 1, 576), and ``layer(i)`` is layer i's key cache
    in the layout the kernels take. Pages come from a free list as sequences grow and return to it
    when a sequence ends. The bookkeeping lives on the host; rows are written on the device.

    ``dtype`` is bfloat16 or float16 (rows as they come), or float8_e4m3fn with ``kv_scale``, one
    positive dequantisation scale for the whole cache (a float, or a float32 tensor of one element,
    kept as ``self.kv_scale`` on the cache's device), or uint8: FP8 scaled rows, quantised as they are
    written with per-token group scales (E4M3ScaledRows; ``k_cache`` then has rows of 656 bytes).

    ``index_layers`` and ``index_dim`` give the layers whose attention chooses its keys with a top-k
    indexer a second store, ``index_keys``: (len(index_layers), num_pages, page_size, index_dim) in
    ``index_dtype``, one indexer key per token, on the same pages as the latent rows.
    ``PagedLatentCache.for_model`` reads all of these from a model.

    ``cp_rank`` and ``cp_world`` make the cache rank r's share of a context-parallel group of W ranks:
    of every sequence it stores the tokens at global positions t with t % W == r, as local row t // W
    (the interleaving the operators' ``cp_rank``/``cp_world`` take). Sequence ids, ``append`` counts
    and ``seqlen`` are global, the same on every rank; pages cover the local share only.
    """

    def __init__(self, num_layers: int, num_pages: int, *, page_size: int = 64, dtype=torch.bfloat16,
                 device=None, kv_scale=None, index_layers: Sequence[int] = (), index_dim: int = 0,
                 index_dtype=None, cp_rank: int = 0, cp_world: int = 1):
        if not (isinstance(cp_world, numbers.Integral) and isinstance(cp_rank, numbers.Integral)
                and cp_world >= 1 and 0 <= cp_rank < cp_world):
            raise ValueError(f"cp_rank must lie in [0, cp_world) with cp_world >= 1, got cp_rank {cp_rank}, "
                             f"cp_world {cp_world}")
        self.cp_rank, self.cp_world = int(cp_rank), int(cp_world)
        if num_layers < 1 or num_pages < 1 or page_size < 1:
            raise ValueError(f"a cache needs at least one layer, page and row per page, got num_layers={num_layers}, "
                             f"num_pages={num_pages}, page_size={page_size}")
        if dtype not in CACHE_DTYPES:
            raise ValueError(f"cache dtype must be one of {CACHE_DTYPES}, got {dtype}")
        self.page_size = page_size
        self.dtype = dtype
        self.kv_scale = None
        if dtype == torch.float8_e4m3fn:
            self.kv_scale = self._scale_tensor(kv_scale, device)
            self.form = E4M3PerTensor(self.kv_scale)
        elif kv_scale is not None:
            raise ValueError(f"kv_scale is for a float8_e4m3fn cache; a {dtype} cache holds no scale of its own")
        elif dtype == torch.uint8:
            self.form = E4M3ScaledRows()
        else:
            self.form = RowForm(dtype)
        self.k_cache = torch.zeros(num_layers, num_pages, page_size, 1, self.form.cache_form.row_width, dtype=dtype,
                                   device=device)

        index_layers = list(index_layers)
        if index_layers:
            bad = [i for i in index_layers if not 0 <= i < num_layers]
            if bad or len(set(index_layers)) != len(index_layers):
                raise ValueError(f"index_layers must be distinct layers of the cache's {num_layers}, got {index_layers}")
            if index_dim < 1:
                raise ValueError(f"indexer keys need index_dim >= 1, got {index_dim}")
            index_dtype = index_dtype or (dtype if dtype in INDEX_DTYPES else torch.bfloat16)
            if index_dtype not in INDEX_DTYPES:
                raise ValueError(f"index_dtype must be one of {INDEX_DTYPES}, got {index_dtype}")
        self._index_slot = {layer: n for n, layer in enumerate(index_layers)}
        self.index_keys = torch.zeros(len(index_layers), num_pages, page_size, max(index_dim, 0),
                                      dtype=index_dtype or torch.bfloat16, device=self.k_cache.device)

        # popped from the end: a fresh cache hands out pages 0, 1, 2, ...; ended sequences' pages first
        self._free = list(range(num_pages - 1, -1, -1))
        self._pages: dict[int, list[int]] = {}
        self._lengths: dict[int, int] = {}
        self._next_id = 0

    @classmethod
    def for_model(cls, model: torch.nn.Module, num_pages: int, *, page_size: int = 64, dtype=None, device=None,
                  kv_scale=None, cp_rank: int = 0, cp_world: int = 1) -> "PagedLatentCache":
        """A cache for every layer of a transformers causal LM (``model.model.layers``), with indexer keys
        for the layers that run a top-k indexer of their own; ``dtype`` defaults to the model's, the
        indexer keys are in the model's type."""
        layers = model.model.layers
        param = next(model.parameters())
        check_query_dtype(dtype or param.dtype, param.dtype)
        index_layers = [i for i, layer in enumerate(layers) if getattr(layer.self_attn, "indexer", None) is not None]
        index_dim = layers[index_layers[0]].self_attn.indexer.head_dim if index_layers else 0
        return cls(len(layers), num_pages, page_size=page_size, dtype=dtype or param.dtype,
                   device=device if device is not None else param.device, kv_scale=kv_scale,
                   index_layers=index_layers, index_dim=index_dim, index_dtype=param.dtype if index_layers else None,
                   cp_rank=cp_rank, cp_world=cp_world)

    @staticmethod
    def _scale_tensor(kv_scale, device) -> torch.Tensor:
        if kv_scale is None:
            raise ValueError("a float8_e4m3fn cache needs kv_scale, its dequantisation scale (real value = stored x scale)")
        scale = torch.as_tensor(kv_scale, dtype=torch.float32).reshape(-1)
        if scale.numel() != 1:
            raise ValueError(f"kv_scale is one scale for the whole cache, got {scale.numel()} values")
        value = float(scale[0])
        if not (math.isfinite(value) and value > 0):
            raise ValueError(f"kv_scale must be positive and finite, got {value}")
        return scale.to(torch.empty(0, device=device).device).contiguous()  # the cache's device

    @property
    def num_layers(self) -> int:
        return self.k_cache.shape[0]

    @property
    def num_pages(self) -> int:
        return self.k_cache.shape[1]

    @property
    def device(self) -> torch.device:
        return self.k_cache.device

    @property
    def free_pages(self) -> int:
        return len(self._free)

    @property
    def index_layers(self) -> list[int]:
        return list(self._index_slot)

    def layer(self, i: int) -> torch.Tensor:
        """Layer i's key cache: (num_pages, page_size, 1, 576), or 656 bytes for scaled rows; its first
        512 columns are the values."""
        return self.k_cache[i]

    def kernel_args(self) -> dict:
        """What the attention operator takes besides the cache for this cache's form (``kv_scale``)."""
        return self.form.kernel_args()

    def rows(self, layer: int, dtype: torch.dtype) -> torch.Tensor:
        """Layer ``layer``'s rows as the kernels read them, in ``dtype``: (num_pages, page_size, 1, 576)."""
        return self.form.decode(self.k_cache[layer], dtype)

    def index_layer(self, layer: int) -> torch.Tensor:
        """Layer ``layer``'s indexer keys: (num_pages, page_size, index_dim)."""
        if layer not in self._index_slot:
            raise ValueError(f"layer {layer} has no indexer keys in the cache (index layers: {self.index_layers})")
        return self.index_keys[self._index_slot[layer]]

    def new_sequence(self) -> int:
        seq = self._next_id
        self._next_id += 1
        self._pages[seq] = []
        self._lengths[seq] = 0
        return seq

    def seqlen(self, seq: int) -> int:
        """The sequence's length over the group (all of it without one)."""
        return self._lengths[self._known(seq)]

    def local_seqlen(self, seq: int) -> int:
        """The tokens of the sequence this rank stores: ceil((N - r) / W), 0 where N <= r."""
        return self._local(self.seqlen(seq))

    def _local(self, n: int) -> int:
        return max(0, n - self.cp_rank + self.cp_world - 1) // self.cp_world

    def pages(self, seq: int) -> list[int]:
        return list(self._pages[self._known(seq)])

    def end(self, seq: int) -> None:
        """Forget a sequence; its pages can be handed out again (their rows are not cleared)."""
        self._free.extend(reversed(self._pages.pop(self._known(seq))))
        del self._lengths[seq]

    def append(self, seq_ids: Sequence[int], num_new: Union[int, Sequence[int]]) -> CacheStep:
        """Make room for new tokens in each sequence and describe the step: ``num_new`` more tokens in
        each (a uniform step), or with one count per sequence, ``num_new[b]`` in ``seq_ids[b]`` (a
        mixed step, whose per-token tensors are packed: see CacheStep). Every count is at least 1.

        Raises OutOfPages, leaving every sequence and the free list as they were, when the free pages
        do not cover the step; a refused argument (ValueError, KeyError) changes nothing either.
        """
        seq_ids = tuple(seq_ids)
        if not seq_ids:
            raise ValueError("a step needs at least one sequence")
        if len(set(seq_ids)) != len(seq_ids):
            raise ValueError(f"a sequence appears more than once in the step: {seq_ids}")
        counts = self._counts(seq_ids, num_new)
        for seq in seq_ids:
            self._known(seq)
        ps = self.page_size
        needed = [-(-self._local(self._lengths[s] + n) // ps) - len(self._pages[s]) for s, n in zip(seq_ids, counts)]
        if sum(needed) > len(self._free):
            raise OutOfPages(f"the step needs {sum(needed)} new pages of {ps} tokens for {len(seq_ids)} sequence(s), "
                             f"but only {len(self._free)} of {self.num_pages} are free")
        for seq, n in zip(seq_ids, needed):
            self._pages[seq].extend(self._free.pop() for _ in range(n))

        starts = [self._lengths[s] for s in seq_ids]
        for seq, n in zip(seq_ids, counts):
            self._lengths[seq] += n
        width = max(len(self._pages[s]) for s in seq_ids)
        # columns past a sequence's last page are never read (its key length ends before them)
        # (a table needs a column even when no sequence of the step has a local page yet)
        width = max(width, 1)
        table = [self._pages[s] + [0] * (width - len(self._pages[s])) for s in seq_ids]
        positions = [list(range(p, p + n)) for p, n in zip(starts, counts)]
        W, r = self.cp_world, self.cp_rank
        flat = [(s, t) for s, row in zip(seq_ids, positions) for t in row]
        held = [k for k, (_, t) in enumerate(flat) if t % W == r]
        slots = [self._pages[s][t // W // ps] * ps + t // W % ps for s, t in (flat[k] for k in held)]
        dev = self.device
        lengths = torch.tensor([self._lengths[s] for s in seq_ids], dtype=torch.int32, device=dev)
        uniform = isinstance(num_new, numbers.Integral)
        return CacheStep(cache=self, seq_ids=seq_ids, num_new=int(num_new) if uniform else None,
                         block_table=torch.tensor(table, dtype=torch.int32, device=dev),
                         cache_seqlens=lengths if W == 1 else torch.tensor([self._local(self._lengths[s]) for s in seq_ids],
                                                                           dtype=torch.int32, device=dev),
                         global_seqlens=lengths,
                         held=None if W == 1 else torch.tensor(held, dtype=torch.int64, device=dev),
                         positions=torch.tensor(positions if uniform else sum(positions, []), dtype=torch.int64,
                                                device=dev),
                         slots=torch.tensor(slots, dtype=torch.int64, device=dev), num_new_per_seq=counts,
                         cu_seqlens_q=None if uniform else torch.tensor([0, *itertools.accumulate(counts)],
                                                                        dtype=torch.int32, device=dev))

    @staticmethod
    def _counts(seq_ids: tuple, num_new) -> tuple:
        """The new tokens of each sequence: ``num_new`` for all, or one count each."""
        if isinstance(num_new, numbers.Integral) and not isinstance(num_new, bool):
            counts = (int(num_new),) * len(seq_ids)
        elif isinstance(num_new, (str, bytes, bool)) or not isinstance(num_new, Sequence):
            raise ValueError(f"num_new is a token count, or one per sequence, got {num_new!r}")
        else:
            counts = tuple(num_new)
            if len(counts) != len(seq_ids):
                raise ValueError(f"num_new gives {len(counts)} token counts for {len(seq_ids)} sequences: one count "
                                 f"per sequence of the step")
            bad = [c for c in counts if not isinstance(c, numbers.Integral) or isinstance(c, bool)]
            if bad:
                raise ValueError(f"num_new's token counts must be integers, got {bad[0]!r} in {list(counts)}")
            counts = tuple(int(c) for c in counts)
        short = [(s, c) for s, c in zip(seq_ids, counts) if c < 1]
        if short:
            which = "" if isinstance(num_new, numbers.Integral) else f" ({short[0][1]} for sequence {short[0][0]})"
            raise ValueError(f"a step adds at least one token per sequence, got num_new={num_new!r}{which}")
        return counts

    def write(self, layer: int, step: CacheStep, rows: torch.Tensor) -> None:
        """Store layer ``layer``'s latent rows of the step's new tokens: rows (batch, num_new, 576), or
        (total_new, 576) for a mixed step, in the cache's form, on the cache's device in stream order."""
        self._check_rows(layer, step, rows, ROW_DIM, "latent rows")
        # rows of all layers as one table: a compiled step then writes through a view of the whole cache,
        # not a layer's slice of it, whose scatter back inductor cannot generate for float8
        flat = self.k_cache.view(-1, self.k_cache.shape[-1])
        encoded = self.form.encode(step.held_rows(rows.reshape(-1, ROW_DIM)).to(flat.device))
        # copied as bytes: index_copy_ has no float8 kernels
        flat.view(torch.uint8).index_copy_(0, step.slots + layer * self.k_cache[layer].shape[:2].numel(),
                                           encoded.contiguous().view(torch.uint8))

    def write_index(self, layer: int, step: CacheStep, keys: torch.Tensor) -> None:
        """Store layer ``layer``'s indexer keys of the step's new tokens: keys (batch, num_new, index_dim),
        or (total_new, index_dim) for a mixed step."""
        store = self.index_layer(layer)
        dim = store.shape[-1]
        self._check_rows(layer, step, keys, dim, "indexer keys")
        flat = store.view(-1, dim)
        flat.index_copy_(0, step.slots, step.held_rows(keys.reshape(-1, dim)).to(device=flat.device, dtype=flat.dtype))

    def gather_index(self, layer: int, step: CacheStep) -> torch.Tensor:
        """Layer ``layer``'s indexer keys of the step's sequences by position: (batch, pages x page_size,
        index_dim); position t of sequence b is row t. Rows at or past a sequence's length are whatever
        its page table's padding points at."""
        store = self.index_layer(layer)
        return store[step.block_table.long()].flatten(1, 2)

    def check_step(self, step: CacheStep) -> None:
        """ValueError unless ``step`` was made by this cache's append and its sequences are still here
        (an ended sequence's pages may belong to another by now)."""
        if step.cache is not self:
            raise ValueError("the step was made by another cache's append: its pages and key lengths are that "
                             "cache's")
        ended = [s for s in step.seq_ids if s not in self._pages]
        if ended:
            raise ValueError(f"the step's sequence {ended[0]} has ended since the step was made")

    def _check_rows(self, layer, step, rows, dim, what):
        self.check_step(step)
        expected = (*step.token_shape, dim)
        if tuple(rows.shape) != expected:
            raise ValueError(f"{what} of the step must have shape {expected}, got {tuple(rows.shape)}")
        if not 0 <= layer < self.num_layers:
            raise ValueError(f"layer {layer} is not one of the cache's {self.num_layers}")

    def _known(self, seq: int) -> int:
        if seq not in self._pages:
            raise KeyError(f"sequence {seq} is not in the cache (never added, or ended)")
        return seq

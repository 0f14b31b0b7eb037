"""Decoding a latent-attention model through the operators: a paged latent cache, and attention layers
built from transformers' latent-attention modules with their up-projections absorbed.

A latent row is what a layer caches per token: the normalised latent (512 values) followed by the
rotated key shared by all heads (64 values). Caching the rows instead of per-head keys and values is
what makes the cache small; the price is that the key up-projection moves to the query side (each
head's query is mapped into latent space) and the value up-projection to the output side (applied
to each head's attention output over the latents). Both are kv_b_proj's own weight split per head
(views, nothing copied); folding them into q_b_proj and o_proj instead would make both larger and
costlier per token for the shapes these models ship (192 or 128 key columns and 256 or 128 value
columns per head against 512 latents).

Typical use (transformers is needed for the model, not by this module)::

    cache = PagedLatentCache(num_layers, num_pages, dtype=torch.bfloat16, device=tarn_mla.device_type)
    decoder = LatentDecoder(model)                      # a Glm4MoeLiteForCausalLM, or a model of the same structure
    seq = cache.new_sequence()
    out = model(prompt, use_cache=True)                 # prefill with transformers
    decoder.load_prefill(cache, [seq], out.cache)       # its latent rows into our pages
    token = out.logits[:, -1:].argmax(-1)
    for _ in range(steps):
        step = cache.append([seq], 1)                   # pages, page table and key lengths of the step
        token = decoder(token, cache, step)[:, -1:].argmax(-1)
    cache.end(seq)                                      # its pages go back to the free list

Nothing here imports transformers: the layers use the modules they are given (their projections,
norms, rotary embedding and softmax scale), so any attention of the same structure works.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass, field
from typing import Optional, Sequence

import torch

from . import get_mla_metadata, tarn_mla_with_kvcache
from ._geometry import HEAD_DIM, HEAD_DIM_V

LATENT_DIM = HEAD_DIM_V              # normalised latent per token: also the values the kernels return
ROPE_DIM = HEAD_DIM - HEAD_DIM_V     # rotated key shared by the heads
ROW_DIM = HEAD_DIM

# Element types a cache may hold: those the kernels read today. An 8-bit cache joins them with its
# dequantisation scale: rows divided by it in write(), the scale handed to the kernels with layer(i).
CACHE_DTYPES = (torch.bfloat16, torch.float16)


class OutOfPages(RuntimeError):
    """The cache has fewer free pages than a step needs; nothing was changed."""


@dataclass
class CacheStep:
    """The cache's side of one model step: ``num_new`` new tokens for each of ``seq_ids``.

    ``block_table`` (int32, batch x pages), ``cache_seqlens`` (int32, key lengths including the new
    tokens) and ``positions`` (int64, batch x num_new) are on the cache's device; ``slots`` are the
    flat cache rows of the new tokens, in (sequence, token) order.
    """

    seq_ids: tuple
    num_new: int
    block_table: torch.Tensor
    cache_seqlens: torch.Tensor
    positions: torch.Tensor
    slots: torch.Tensor
    _schedules: dict = field(default_factory=dict, repr=False)

    def schedule(self, num_heads: int):
        """``(tile_scheduler_metadata, num_splits)`` for attention of ``num_heads`` query heads over
        the single latent head. Computed by the first layer that asks and reused by the others: the
        key lengths are the same for every layer of a step."""
        if num_heads not in self._schedules:
            self._schedules[num_heads] = get_mla_metadata(self.cache_seqlens, self.num_new * num_heads, 1)
        return self._schedules[num_heads]


class PagedLatentCache:
    """Latent rows of every layer in pages of ``page_size`` tokens, shared out to sequences.

    All layers of a sequence use the same pages (one page-table row per sequence), so the storage is
    ``k_cache``: (num_layers, num_pages, page_size, 1, 576), and ``layer(i)`` is layer i's key cache
    in the layout the kernels take. Pages come from a free list as sequences grow and return to it
    when a sequence ends. The bookkeeping lives on the host; rows are written on the device.
    """

    def __init__(self, num_layers: int, num_pages: int, *, page_size: int = 64, dtype=torch.bfloat16,
                 device=None):
        if num_layers < 1 or num_pages < 1 or page_size < 1:
            raise ValueError(f"a cache needs at least one layer, page and row per page, got num_layers={num_layers}, "
                             f"num_pages={num_pages}, page_size={page_size}")
        if dtype not in CACHE_DTYPES:
            raise ValueError(f"cache dtype must be one of {CACHE_DTYPES}, got {dtype}")
        self.page_size = page_size
        self.dtype = dtype
        self.k_cache = torch.zeros(num_layers, num_pages, page_size, 1, ROW_DIM, dtype=dtype, device=device)
        # popped from the end: a fresh cache hands out pages 0, 1, 2, ...; ended sequences' pages first
        self._free = list(range(num_pages - 1, -1, -1))
        self._pages: dict[int, list[int]] = {}
        self._lengths: dict[int, int] = {}
        self._next_id = 0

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

    def layer(self, i: int) -> torch.Tensor:
        """Layer i's key cache: (num_pages, page_size, 1, 576); its first 512 columns are the values."""
        return self.k_cache[i]

    def new_sequence(self) -> int:
        seq = self._next_id
        self._next_id += 1
        self._pages[seq] = []
        self._lengths[seq] = 0
        return seq

    def seqlen(self, seq: int) -> int:
        return self._lengths[self._known(seq)]

    def pages(self, seq: int) -> list[int]:
        return list(self._pages[self._known(seq)])

    def end(self, seq: int) -> None:
        """Forget a sequence; its pages can be handed out again (their rows are not cleared)."""
        self._free.extend(reversed(self._pages.pop(self._known(seq))))
        del self._lengths[seq]

    def append(self, seq_ids: Sequence[int], num_new: int) -> CacheStep:
        """Make room for ``num_new`` more tokens in each sequence and describe the step.

        Raises OutOfPages, leaving every sequence and the free list as they were, when the free pages
        do not cover the step.
        """
        seq_ids = tuple(seq_ids)
        if not seq_ids:
            raise ValueError("a step needs at least one sequence")
        if len(set(seq_ids)) != len(seq_ids):
            raise ValueError(f"a sequence appears more than once in the step: {seq_ids}")
        if num_new < 1:
            raise ValueError(f"a step adds at least one token per sequence, got num_new={num_new}")
        for seq in seq_ids:
            self._known(seq)
        ps = self.page_size
        needed = [-(-(self._lengths[s] + num_new) // ps) - len(self._pages[s]) for s in seq_ids]
        if sum(needed) > len(self._free):
            raise OutOfPages(f"the step needs {sum(needed)} new pages of {ps} tokens for {len(seq_ids)} sequence(s), "
                             f"but only {len(self._free)} of {self.num_pages} are free")
        for seq, n in zip(seq_ids, needed):
            self._pages[seq].extend(self._free.pop() for _ in range(n))

        starts = [self._lengths[s] for s in seq_ids]
        for seq in seq_ids:
            self._lengths[seq] += num_new
        width = max(len(self._pages[s]) for s in seq_ids)
        # columns past a sequence's last page are never read (its key length ends before them)
        table = [self._pages[s] + [0] * (width - len(self._pages[s])) for s in seq_ids]
        positions = [list(range(p, p + num_new)) for p in starts]
        slots = [self._pages[s][t // ps] * ps + t % ps for s, row in zip(seq_ids, positions) for t in row]
        dev = self.device
        return CacheStep(seq_ids=seq_ids, num_new=num_new,
                         block_table=torch.tensor(table, dtype=torch.int32, device=dev),
                         cache_seqlens=torch.tensor([self._lengths[s] for s in seq_ids], dtype=torch.int32, device=dev),
                         positions=torch.tensor(positions, dtype=torch.int64, device=dev),
                         slots=torch.tensor(slots, dtype=torch.int64, device=dev))

    def write(self, layer: int, step: CacheStep, rows: torch.Tensor) -> None:
        """Store layer ``layer``'s latent rows of the step's new tokens: rows (batch, num_new, 576),
        converted to the cache's element type, on the cache's device in stream order."""
        expected = (len(step.seq_ids), step.num_new, ROW_DIM)
        if tuple(rows.shape) != expected:
            raise ValueError(f"latent rows of the step must have shape {expected}, got {tuple(rows.shape)}")
        if not 0 <= layer < self.num_layers:
            raise ValueError(f"layer {layer} is not one of the cache's {self.num_layers}")
        flat = self.k_cache[layer].view(-1, ROW_DIM)
        flat.index_copy_(0, step.slots, rows.reshape(-1, ROW_DIM).to(device=flat.device, dtype=self.dtype))

    def _known(self, seq: int) -> int:
        if seq not in self._pages:
            raise KeyError(f"sequence {seq} is not in the cache (never added, or ended)")
        return seq


def _rotary_function(attn):
    """The rotary embedding the module's own forward applies, from the module's own source file."""
    source = sys.modules[type(attn).__module__]
    name = "apply_rotary_pos_emb_interleave" if getattr(attn.config, "rope_interleave", False) else "apply_rotary_pos_emb"
    fn = getattr(source, name, None)
    if fn is None:
        raise ValueError(f"{type(attn).__name__}'s module {source.__name__} has no {name}")
    return fn


class LatentAttention(torch.nn.Module):
    """Decoding attention of one transformers latent-attention module (``Glm4MoeLiteAttention`` and
    modules of the same structure: ``q_proj`` or ``q_a_proj``/``q_a_layernorm``/``q_b_proj``,
    ``kv_a_proj_with_mqa``, ``kv_a_layernorm``, ``kv_b_proj``, ``o_proj``, ``scaling``), with
    kv_lora_rank 512 and qk_rope_head_dim 64. The module's parameters are used, not copied.
    """

    def __init__(self, attn: torch.nn.Module):
        super().__init__()
        if attn.kv_lora_rank != LATENT_DIM or attn.qk_rope_head_dim != ROPE_DIM:
            raise ValueError(f"the kernels take latents of {LATENT_DIM} and rotary keys of {ROPE_DIM}, "
                             f"got kv_lora_rank={attn.kv_lora_rank}, qk_rope_head_dim={attn.qk_rope_head_dim}")
        self.attn = attn
        self.num_heads = attn.num_heads
        self.nope_dim, self.v_dim = attn.qk_nope_head_dim, attn.v_head_dim
        self.rotary = _rotary_function(attn)

    def up_projections(self):
        """kv_b_proj split per head into the matrices that move to the query side, (heads, nope, 512),
        and to the output side, (heads, v, 512). Views of the module's weight, taken at each call so
        that they follow the module through .to() and weight updates."""
        w = self.attn.kv_b_proj.weight.detach().view(self.num_heads, self.nope_dim + self.v_dim, LATENT_DIM)
        return w[:, :self.nope_dim], w[:, self.nope_dim:]

    @torch.no_grad()
    def forward(self, hidden_states: torch.Tensor, position_embeddings, cache: PagedLatentCache, step: CacheStep,
                layer: Optional[int] = None) -> torch.Tensor:
        """hidden_states (batch, num_new, hidden) of the step's new tokens -> the module's output for
        them, attending causally to everything cached. Writes the tokens' latent rows into ``layer``
        (default: the module's layer_idx) before attending."""
        a = self.attn
        b, s, _ = hidden_states.shape
        if (b, s) != (len(step.seq_ids), step.num_new):
            raise ValueError(f"hidden_states hold {b} x {s} tokens, the step {len(step.seq_ids)} x {step.num_new}")
        layer = a.layer_idx if layer is None else layer

        if a.q_lora_rank is None:
            q = a.q_proj(hidden_states)
        else:
            q = a.q_b_proj(a.q_a_layernorm(a.q_a_proj(hidden_states)))
        q = q.view(b, s, self.num_heads, self.nope_dim + ROPE_DIM).transpose(1, 2)
        q_nope, q_rot = q.split([self.nope_dim, ROPE_DIM], dim=-1)
        latent, k_rot = a.kv_a_proj_with_mqa(hidden_states).split([LATENT_DIM, ROPE_DIM], dim=-1)
        latent = a.kv_a_layernorm(latent)
        cos, sin = position_embeddings
        q_rot, k_rot = self.rotary(q_rot, k_rot.view(b, 1, s, ROPE_DIM), cos, sin)
        cache.write(layer, step, torch.cat([latent, k_rot.view(b, s, ROPE_DIM)], dim=-1))

        w_uk, w_uv = self.up_projections()
        q_latent = torch.einsum("bhsn,hnc->bshc", q_nope, w_uk)
        query = torch.cat([q_latent, q_rot.transpose(1, 2)], dim=-1)
        metadata, num_splits = step.schedule(self.num_heads)
        out, _ = tarn_mla_with_kvcache(query, cache.layer(layer), step.block_table, step.cache_seqlens, LATENT_DIM,
                                       metadata, num_splits, softmax_scale=a.scaling, causal=True)
        heads = torch.einsum("bshc,hvc->bshv", out, w_uv)
        return a.o_proj(heads.reshape(b, s, self.num_heads * self.v_dim))


class LatentDecoder(torch.nn.Module):
    """A transformers causal LM of latent-attention decoder layers (``model.model.layers[i]`` with
    ``input_layernorm``, ``self_attn``, ``post_attention_layernorm``, ``mlp``), run step by step with
    LatentAttention over a PagedLatentCache. Everything but the attention is the model's own."""

    def __init__(self, model: torch.nn.Module):
        super().__init__()
        self.model = model
        self.attention = torch.nn.ModuleList(LatentAttention(layer.self_attn) for layer in model.model.layers)

    @torch.no_grad()
    def forward(self, input_ids: torch.Tensor, cache: PagedLatentCache, step: CacheStep) -> torch.Tensor:
        """input_ids (batch, num_new) of the step's sequences -> logits (batch, num_new, vocab)."""
        base = self.model.model
        hidden = base.embed_tokens(input_ids)
        position_embeddings = base.rotary_emb(hidden, step.positions)
        for i, (layer, attention) in enumerate(zip(base.layers, self.attention)):
            hidden = hidden + attention(layer.input_layernorm(hidden), position_embeddings, cache, step, i)
            hidden = hidden + layer.mlp(layer.post_attention_layernorm(hidden))
        return self.model.lm_head(base.norm(hidden))

    def load_prefill(self, cache: PagedLatentCache, seq_ids: Sequence[int], model_cache) -> CacheStep:
        """Copy the latent rows of a transformers prefill (its DynamicCache: per layer, the normalised
        latents as keys and the rotated keys as values, all sequences of one length) into the cache."""
        layers = model_cache.layers
        if len(layers) != len(self.attention):
            raise ValueError(f"the prefill cache has {len(layers)} layers, the model {len(self.attention)}")
        step = cache.append(seq_ids, layers[0].keys.shape[2])
        for i, entry in enumerate(layers):
            cache.write(i, step, torch.cat([entry.keys[:, 0], entry.values[:, 0]], dim=-1))
        return step

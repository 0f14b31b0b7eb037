"""The decode loop of a transformers causal LM of latent-attention layers: the model's embedding,
norms, MLPs and head around LatentAttention, one or several processes."""

from __future__ import annotations

from typing import Sequence

import torch

from .attention import LatentAttention
from .cache import ROW_DIM, CacheStep, PagedLatentCache, check_query_dtype
from .structure import check_decoder


class LatentDecoder(torch.nn.Module):
    """A transformers causal LM of latent-attention decoder layers (``model.model.layers[i]`` with
    ``input_layernorm``, ``self_attn``, ``post_attention_layernorm``, ``mlp``), run step by step with
    LatentAttention over a PagedLatentCache. Everything but the attention is the model's own.

    The model is checked at construction (``structure.check_decoder`` and, per layer,
    ``check_attention``): what it does that this decoder would not reproduce raises ValueError naming
    the class and the feature. Served besides the plain structure: a residual scale on both branches
    of every layer, a logit scale before the head, and what LatentAttention serves.

    With ``process_group`` (torch.distributed), every layer attends with this rank's share of the
    query heads (see LatentAttention) and the output projection's partial sums are all-reduced; the
    embedding, norms, MLPs (and mixtures of experts), indexers and head run whole on every rank, and
    each rank holds the whole latent cache (the latent is shared by all heads).

    With ``context_group`` (torch.distributed), rank r of its W ranks holds the interleaved share r
    of every sequence's latent rows (``new_cache`` makes such a cache; a prefill loads the rank's
    share) and every layer merges the group's partial attention states (see LatentAttention); all
    else, the step's every token included, runs on every rank. Both groups may be given: the
    tensor-parallel group splits the heads, the context-parallel group the keys.
    """

    def __init__(self, model: torch.nn.Module, *, process_group=None, context_group=None):
        super().__init__()
        plan = check_decoder(model)
        self.model = model
        self.residual_scales = plan.residual_scales
        self.logits_scaling = plan.logits_scaling
        self.attention = torch.nn.ModuleList(LatentAttention(layer.self_attn, process_group=process_group,
                                                             context_group=context_group)
                                             for layer in model.model.layers)
        self.cp_rank, self.cp_world = self.attention[0].cp_rank, self.attention[0].cp_world
        for i, attention in enumerate(self.attention):
            if attention.reuses_previous and (i == 0 or not self.attention[i - 1].sparse):
                before = "there is none" if i == 0 else f"layer {i - 1} does not choose one"
                raise ValueError(f"{type(model.model.layers[i].self_attn).__name__}: layer {i} reuses the top-k "
                                 f"choice of a previous layer, and {before}")

    def new_cache(self, num_pages: int, **kwargs) -> PagedLatentCache:
        """A PagedLatentCache for this model (``PagedLatentCache.for_model``), this rank's share under
        a context group."""
        return PagedLatentCache.for_model(self.model, num_pages, cp_rank=self.cp_rank, cp_world=self.cp_world,
                                          **kwargs)

    def check_cache(self, cache: PagedLatentCache) -> None:
        """ValueError unless ``cache`` holds this model's layers, in a form its queries take, with
        indexer keys for the layers that choose their own keys."""
        layers = len(self.attention)
        if (cache.cp_rank, cache.cp_world) != (self.cp_rank, self.cp_world):
            raise ValueError(f"the cache holds share {cache.cp_rank} of {cache.cp_world} of the keys, this rank's "
                             f"context group wants share {self.cp_rank} of {self.cp_world}")
        if cache.num_layers != layers:
            raise ValueError(f"the cache holds {cache.num_layers} layers, the model {layers}")
        check_query_dtype(cache.dtype, next(self.model.parameters()).dtype)
        missing = [i for i, a in enumerate(self.attention) if a.indexer is not None and i not in cache.index_layers]
        if missing:
            raise ValueError(f"layer {missing[0]} chooses its keys with an indexer, but the cache holds no indexer keys "
                             f"for it (index layers: {cache.index_layers})")

    @torch.no_grad()
    def forward(self, input_ids: torch.Tensor, cache: PagedLatentCache, step: CacheStep) -> torch.Tensor:
        """input_ids (batch, num_new) of the step's sequences -> logits (batch, num_new, vocab); for a
        mixed step (``cache.append`` given one count per sequence) the tokens packed in (sequence,
        token) order, input_ids (total_new,) -> logits (total_new, vocab). ``step.by_sequence(logits)``
        gives each sequence's rows in either form."""
        self.check_cache(cache)
        cache.check_step(step)
        if tuple(input_ids.shape) != step.token_shape:
            raise ValueError(f"input_ids of shape {tuple(input_ids.shape)} do not hold the step's new tokens: "
                             f"expected {step.token_shape}")
        base = self.model.model
        hidden = base.embed_tokens(input_ids)
        position_embeddings = base.rotary_emb(hidden, step.position_ids)
        for i, (layer, attention, scale) in enumerate(zip(base.layers, self.attention, self.residual_scales)):
            branch = attention(layer.input_layernorm(hidden), position_embeddings, cache, step, i)
            hidden = hidden + (branch if scale is None else branch * scale)
            branch = layer.mlp(layer.post_attention_layernorm(hidden))
            hidden = hidden + (branch if scale is None else branch * scale)
        hidden = base.norm(hidden)
        if self.logits_scaling is not None:
            hidden = hidden / self.logits_scaling
        return self.model.lm_head(hidden)

    def load_prefill(self, cache: PagedLatentCache, seq_ids: Sequence[int], model_cache) -> CacheStep:
        """Copy the rows of a transformers prefill (its DynamicCache: per layer, the normalised latents
        as keys and the rotated keys as values, and an indexer's keys among its compressed states, all
        sequences of one length) into the cache. What does not fit is refused before a page is taken."""
        layers = model_cache.layers
        if len(layers) != len(self.attention):
            raise ValueError(f"the prefill cache has {len(layers)} layers, the model {len(self.attention)}")
        self.check_cache(cache)
        seq_ids = tuple(seq_ids)
        length = layers[0].keys.shape[2]
        rows, index_keys = [], {}
        for i, (entry, attention) in enumerate(zip(layers, self.attention)):
            rows.append(torch.cat([entry.keys[:, 0], entry.values[:, 0]], dim=-1))
            expected = [(len(seq_ids), length, ROW_DIM)]
            if attention.indexer is not None:
                keys = getattr(entry, "compressed_states", {}).get("indexer")
                if keys is None:
                    raise ValueError(f"layer {i} has an indexer, but the prefill cache holds no indexer keys for it")
                index_keys[i] = keys[:, :length]
                expected.append((len(seq_ids), length, cache.index_layer(i).shape[-1]))
            got = [tuple(t.shape) for t in (rows[-1], index_keys.get(i)) if t is not None]
            if got != expected:
                raise ValueError(f"the prefill's layer {i} gives shapes {got} where {len(seq_ids)} sequence id(s) and "
                                 f"layer 0's {length} tokens want {expected} (latent rows, then indexer keys)")
        step = cache.append(seq_ids, length)
        for i, layer_rows in enumerate(rows):
            cache.write(i, step, layer_rows)
            if i in index_keys:
                cache.write_index(i, step, index_keys[i])
        return step

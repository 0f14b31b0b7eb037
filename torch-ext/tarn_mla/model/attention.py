"""One decoding layer of latent attention through the operators: the module's own projections, norms,
rotary function and scales, the new tokens' rows written into the paged cache, then dense causal
attention over everything cached, or sparse attention over the keys a top-k indexer chose."""

from __future__ import annotations

import math
from typing import Optional

import torch
import torch.nn.functional as F

from .. import merge_attention_states, tarn_mla_with_kvcache
from .cache import LATENT_DIM, ROPE_DIM, CacheStep, PagedLatentCache
from .structure import IndexerPlan, check_attention


def shard(process_group) -> tuple[int, int]:
    """(rank, world size) of a torch.distributed process group; (0, 1) without one."""
    if process_group is None:
        return 0, 1
    import torch.distributed as dist

    return dist.get_rank(process_group), dist.get_world_size(process_group)


class LatentIndexer(torch.nn.Module):
    """A layer's top-k indexer (``GlmMoeDsaIndexer`` and modules of its structure: ``wq_b`` on the
    query's low-rank residual, ``wk`` and ``k_norm`` on the hidden states, ``weights_proj``), run on
    the step's new tokens over its own paged keys. The module's parameters are used, not copied."""

    def __init__(self, plan: IndexerPlan):
        super().__init__()
        self.module = plan.module
        self.rotary = plan.rotary
        self.topk = plan.topk

    @torch.no_grad()
    def forward(self, hidden_states: torch.Tensor, q_resid: torch.Tensor, position_embeddings,
                cache: PagedLatentCache, step: CacheStep, layer: int) -> torch.Tensor:
        """int32 (batch, num_new, topk), or (total_new, topk) for a mixed step: for each new token the
        positions of its chosen keys among those it sees (its own and the earlier ones), -1 in the
        slots past them. Writes the tokens' indexer keys into the cache first. ``hidden_states`` and
        ``q_resid`` are (batch, num_new, ...), a mixed step's tokens as one row (1, total_new, ...)."""
        ix = self.module
        b, s, _ = hidden_states.shape
        rope = ix.qk_rope_head_dim
        cos, sin = position_embeddings
        q = ix.wq_b(q_resid).view(b, s, ix.n_heads, ix.head_dim)
        q_rot, q_pass = torch.split(q, [rope, ix.head_dim - rope], dim=-1)
        k = ix.k_norm(ix.wk(hidden_states)).unsqueeze(2)
        k_rot, k_pass = torch.split(k, [rope, ix.head_dim - rope], dim=-1)
        q_rot, k_rot = self.rotary(q_rot, k_rot, cos, sin, unsqueeze_dim=2)
        q = torch.cat([q_rot, q_pass], dim=-1)
        cache.write_index(layer, step, torch.cat([k_rot, k_pass], dim=-1).view(*step.token_shape, -1))

        keys = cache.gather_index(layer, step)                                    # (batch, T, index_dim)
        # a mixed step's tokens meet their own sequence's keys laid out per sequence, then are packed again
        q = step.padded(q[0]) if step.packed else q
        scores = torch.matmul(q.float(), keys.transpose(-1, -2).float().unsqueeze(1))  # (batch, s, heads, T)
        if step.packed:
            scores = step.unpadded(scores)                                        # (total_new, heads, T)
        scores = F.relu(scores * ix.softmax_scale)
        weights = ix.weights_proj(hidden_states.to(ix.weights_proj.weight.dtype)).float() * ix.n_heads ** -0.5
        weights = weights.view(scores.shape[:-1])
        scores = torch.matmul(weights.unsqueeze(-2), scores).squeeze(-2)          # token_shape x T
        # a token sees its own key and the earlier ones; rows past a sequence's length (unwritten, or
        # another sequence's page behind the page table's padding) are masked with them
        seen = torch.arange(scores.shape[-1], device=scores.device) <= step.positions[..., None]
        scores = scores.masked_fill(~seen, -math.inf)
        top, chosen = scores.topk(min(self.topk, scores.shape[-1]), dim=-1)
        chosen = chosen.masked_fill(top == -math.inf, -1)
        if chosen.shape[-1] < self.topk:
            chosen = F.pad(chosen, (0, self.topk - chosen.shape[-1]), value=-1)
        return chosen.to(torch.int32).contiguous()


class LatentAttention(torch.nn.Module):
    """Decoding attention of one transformers latent-attention module (``Glm4MoeLiteAttention`` and
    modules of the same structure: ``q_proj`` or ``q_a_proj``/``q_a_layernorm``/``q_b_proj``,
    ``kv_a_proj_with_mqa``, ``kv_a_layernorm``, ``kv_b_proj``, ``o_proj``, ``scaling``), with
    kv_lora_rank 512 and qk_rope_head_dim 64. The module's parameters are used, not copied.

    The module is checked first (``structure.check_attention``): what its forward does that this
    layer would not reproduce raises ValueError naming the class and the feature. Served besides the
    plain structure: the rotary function the module applies, a position-dependent query scale, and a
    top-k indexer (the module's own, or the choice of the layer before).

    With ``process_group`` (torch.distributed), this rank attends with its share of the query heads:
    rank r of w takes heads r * h / w .. (r + 1) * h / w - 1, with their rows of the query projection,
    of kv_b_proj and their columns of o_proj (views of the module's weights), and the output
    projection's partial sums are all-reduced over the group in float32. Everything before the
    per-head query projection (and the latent rows, hence the whole cache) is the same on every rank.

    With ``context_group``, this rank holds rank r of W's interleaved share of every sequence's keys
    (a PagedLatentCache made with ``cp_rank=r, cp_world=W``), attends over them with the step's
    every query token and (its tensor-parallel share of the) heads, and the group's partial states
    (out, lse) are all-gathered and merged before the output projection: every rank of the group then
    holds the same attention over all keys. Gathered, not exchanged all-to-all: every rank needs
    every rank's state of all its rows (the rows are not split over the group, the keys are), so an
    all-to-all would move the same W states with W sends of its own per rank, and the merge of the
    same gathered list is the same bits on every rank. Both groups together: the tensor-parallel
    group splits the heads, the context-parallel group the keys. Sparse layers (top-k indexers) are
    not served under a context group: an indexer scores every key of the sequence, which no rank holds.
    """

    def __init__(self, attn: torch.nn.Module, *, process_group=None, context_group=None):
        super().__init__()
        plan = check_attention(attn)
        self.attn = attn
        self.rotary = plan.rotary
        self.query_scale = plan.query_scale
        self.process_group = process_group
        rank, world = shard(process_group)
        if attn.num_heads % world:
            raise ValueError(f"{type(attn).__name__}: {attn.num_heads} heads do not split evenly over {world} ranks")
        self.num_heads = attn.num_heads // world
        self.head_start = rank * self.num_heads
        self.world_size = world
        self.nope_dim, self.v_dim = attn.qk_nope_head_dim, attn.v_head_dim
        self.topk = plan.indexer.topk if plan.indexer else None
        self.reuses_previous = bool(plan.indexer and plan.indexer.reuses_previous)
        self.indexer = LatentIndexer(plan.indexer) if plan.indexer and not plan.indexer.reuses_previous else None
        self.context_group = context_group
        self.cp_rank, self.cp_world = shard(context_group)
        if self.sparse and self.cp_world > 1:
            raise ValueError(f"{type(attn).__name__}: a top-k indexer under a context-parallel group of "
                             f"{self.cp_world} ranks (it scores every key of a sequence, and each rank holds a share)")

    def _merged(self, out: torch.Tensor, lse: torch.Tensor) -> torch.Tensor:
        """The group's attention over all keys from this rank's partial state over its share."""
        if self.cp_world == 1:
            return out
        import torch.distributed as dist

        outs = [torch.empty_like(out) for _ in range(self.cp_world)]
        lses = [torch.empty(lse.shape, dtype=lse.dtype, device=lse.device) for _ in range(self.cp_world)]
        dist.all_gather(outs, out.contiguous(), group=self.context_group)
        dist.all_gather(lses, lse.contiguous(), group=self.context_group)
        return merge_attention_states(outs, lses)[0]

    @property
    def sparse(self) -> bool:
        return self.topk is not None

    def _heads(self, t: torch.Tensor, per_head: int, dim: int = 0) -> torch.Tensor:
        """This rank's heads of a tensor whose dimension ``dim`` holds all heads of ``per_head`` each."""
        if self.world_size == 1:
            return t
        return t.narrow(dim, self.head_start * per_head, self.num_heads * per_head)

    def up_projections(self):
        """kv_b_proj split per head into the matrices that move to the query side, (heads, nope, 512),
        and to the output side, (heads, v, 512), for this rank's heads. Views of the module's weight,
        taken at each call so that they follow the module through .to() and weight updates."""
        w = self.attn.kv_b_proj.weight.detach().view(self.attn.num_heads, self.nope_dim + self.v_dim, LATENT_DIM)
        w = self._heads(w, 1)
        return w[:, :self.nope_dim], w[:, self.nope_dim:]

    def _query(self, proj: torch.nn.Module, x: torch.Tensor) -> torch.Tensor:
        if self.world_size == 1:
            return proj(x)
        per_head = self.nope_dim + ROPE_DIM
        bias = None if proj.bias is None else self._heads(proj.bias, per_head)
        return F.linear(x, self._heads(proj.weight, per_head), bias)

    def _output(self, heads: torch.Tensor) -> torch.Tensor:
        o_proj = self.attn.o_proj
        if self.world_size == 1:
            return o_proj(heads)
        import torch.distributed as dist

        # partial sums in float32, rounded once after the reduction, as one process's product is
        partial = F.linear(heads.float(), self._heads(o_proj.weight, self.v_dim, dim=1).float())
        dist.all_reduce(partial, group=self.process_group)
        if o_proj.bias is not None:
            partial = partial + o_proj.bias.float()
        return partial.to(heads.dtype)

    @torch.no_grad()
    def forward(self, hidden_states: torch.Tensor, position_embeddings, cache: PagedLatentCache, step: CacheStep,
                layer: Optional[int] = None) -> torch.Tensor:
        """hidden_states of the step's new tokens -> the module's output for them, attending causally
        to everything cached (or to the keys its indexer chose). Writes the tokens' latent rows into
        ``layer`` (default: the module's layer_idx) before attending. A sparse layer records its
        choice in ``step.indices[layer]``; one that reuses the previous layer's choice reads
        ``step.indices[layer - 1]``.

        A uniform step's hidden_states are (batch, num_new, hidden), a mixed step's packed (total_new,
        hidden) (``step.token_shape``), and the output has their shape. ``position_embeddings`` are
        the model's rotary embedding (cos, sin) at ``step.position_ids``."""
        a = self.attn
        if tuple(hidden_states.shape[:-1]) != step.token_shape:
            raise ValueError(f"hidden_states of shape {tuple(hidden_states.shape)} do not hold the step's new tokens: "
                             f"expected {step.token_shape} x hidden")
        layer = a.layer_idx if layer is None else layer
        if self.reuses_previous and layer - 1 not in step.indices:
            raise ValueError(f"layer {layer} reuses the top-k choice of layer {layer - 1}, which has not chosen in "
                             f"this step")
        # the token-wise work sees a mixed step's packed tokens as one row, as the module's own forward would
        x = hidden_states.view(1, *hidden_states.shape) if step.packed else hidden_states
        b, s, _ = x.shape

        q_resid = None
        if a.q_lora_rank is None:
            q = self._query(a.q_proj, x)
        else:
            q_resid = a.q_a_layernorm(a.q_a_proj(x))
            q = self._query(a.q_b_proj, q_resid)
        q = q.view(b, s, self.num_heads, self.nope_dim + ROPE_DIM).transpose(1, 2)
        q_nope, q_rot = q.split([self.nope_dim, ROPE_DIM], dim=-1)
        latent, k_rot = a.kv_a_proj_with_mqa(x).split([LATENT_DIM, ROPE_DIM], dim=-1)
        latent = a.kv_a_layernorm(latent)
        cos, sin = position_embeddings
        q_rot, k_rot = self.rotary(q_rot, k_rot.view(b, 1, s, ROPE_DIM), cos, sin)
        if self.query_scale is not None:
            factor = self.query_scale(step.position_ids).to(q.dtype)   # (batch, 1, s, 1)
            q_nope, q_rot = q_nope * factor, q_rot * factor
        rows = torch.cat([latent, k_rot.view(b, s, ROPE_DIM)], dim=-1)
        cache.write(layer, step, rows.view(*step.token_shape, -1))

        w_uk, w_uv = self.up_projections()
        q_latent = torch.einsum("bhsn,hnc->bshc", q_nope, w_uk)
        query = torch.cat([q_latent, q_rot.transpose(1, 2)], dim=-1).view(*step.token_shape, self.num_heads, -1)
        kernel_args = cache.kernel_args()
        if step.packed:
            kernel_args["cu_seqlens_q"] = step.cu_seqlens_q
        if self.sparse:
            if self.indexer is not None:
                indices = self.indexer(x, q_resid, position_embeddings, cache, step, layer)
            else:
                indices = step.indices[layer - 1]
            step.indices[layer] = indices
            metadata, num_splits = step.sparse_schedule(self.num_heads, self.topk)
            out, _ = tarn_mla_with_kvcache(query, cache.layer(layer), step.block_table, step.cache_seqlens,
                                           LATENT_DIM, metadata, num_splits, softmax_scale=a.scaling,
                                           indices=indices, **kernel_args)
        else:
            if self.cp_world > 1:
                kernel_args.update(cp_rank=self.cp_rank, cp_world=self.cp_world,
                                   cp_global_seqlens=step.global_seqlens)
            metadata, num_splits = step.schedule(self.num_heads)
            out, lse = tarn_mla_with_kvcache(query, cache.layer(layer), step.block_table, step.cache_seqlens,
                                             LATENT_DIM, metadata, num_splits, softmax_scale=a.scaling, causal=True,
                                             **kernel_args)
            out = self._merged(out, lse)
        heads = torch.einsum("bshc,hvc->bshv", out.view(b, s, self.num_heads, LATENT_DIM), w_uv)
        return self._output(heads.reshape(b, s, self.num_heads * self.v_dim)).view(hidden_states.shape)

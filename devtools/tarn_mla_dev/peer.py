"""A peer's MLA decode on the same inputs, for the benchmark: FlashInfer's paged MLA wrapper, when the
optional package ``flashinfer-python`` is installed (it is never a requirement of this library).

Our call takes one paged cache of 576-wide rows (512 latent columns, then 64 rotary columns), a
page table per sequence and the key lengths. FlashInfer's takes the latent and rotary parts as two
caches, the queries split the same way and flattened over (batch, query token), and the pages as a
CSR list (kv_indptr / kv_indices). `flashinfer_inputs` makes that conversion (pure torch, so it is
tested on any machine); `FlashInferMLA` plans once and runs it.
"""

from __future__ import annotations

import importlib.util
from dataclasses import dataclass

import torch

from tarn_mla._geometry import HEAD_DIM, HEAD_DIM_V

LATENT, ROPE = HEAD_DIM_V, HEAD_DIM - HEAD_DIM_V  # the latent columns of a key row, then the rotary ones


def flashinfer_available() -> bool:
    return importlib.util.find_spec("flashinfer") is not None


@dataclass
class PeerInputs:
    q_nope: torch.Tensor      # (query tokens, heads, 512): batch x seqlen_q, or packed
    q_pe: torch.Tensor        # (query tokens, heads, 64)
    ckv_cache: torch.Tensor   # (num_blocks, page_size, 512), contiguous
    kpe_cache: torch.Tensor   # (num_blocks, page_size, 64), contiguous
    qo_indptr: torch.Tensor   # int32 (batch + 1,): sequence i's query tokens are qo_indptr[i] .. qo_indptr[i + 1] - 1
    kv_indptr: torch.Tensor   # int32 (batch + 1,)
    kv_indices: torch.Tensor  # int32 (kv_indptr[-1],): the pages of every sequence, in order
    kv_len: torch.Tensor      # int32 (batch,)
    page_size: int


def flashinfer_inputs(q, k_cache, block_table, cache_seqlens, cu_seqlens_q=None) -> PeerInputs:
    """Our decoding inputs in FlashInfer's layout (one KV head; copies made once, before timing). q is
    (batch, seqlen_q, heads, 576), or packed queries (total_q, heads, 576) with their offsets
    ``cu_seqlens_q``, which are FlashInfer's qo_indptr as they are."""
    b = cache_seqlens.shape[0]
    if cu_seqlens_q is None:
        s_q = q.shape[1]
        q = q.flatten(0, 1)
        qo_indptr = torch.arange(b + 1, dtype=torch.int32) * s_q
    else:
        qo_indptr = cu_seqlens_q.to("cpu", torch.int32)
    h_q, d = q.shape[1:]
    if k_cache.shape[2] != 1 or d != LATENT + ROPE:
        raise ValueError("the peer's MLA decode takes one latent KV head of 512 + 64 columns")
    page = k_cache.shape[1]
    seqlens = cache_seqlens.to("cpu", torch.int64)
    pages = (seqlens + page - 1) // page
    table = block_table.to("cpu")
    kv_indices = torch.cat([table[i, : int(pages[i])] for i in range(b)]).to(torch.int32)
    device = q.device
    return PeerInputs(
        q_nope=q[..., :LATENT].contiguous(),
        q_pe=q[..., LATENT:].contiguous(),
        ckv_cache=k_cache[:, :, 0, :LATENT].contiguous(),
        kpe_cache=k_cache[:, :, 0, LATENT:].contiguous(),
        qo_indptr=qo_indptr.to(device),
        kv_indptr=torch.cat([torch.zeros(1, dtype=torch.int64), pages.cumsum(0)]).to(torch.int32).to(device),
        kv_indices=kv_indices.to(device),
        kv_len=seqlens.to(torch.int32).to(device),
        page_size=page,
    )


def peer_reference(inputs: PeerInputs, softmax_scale: float, causal: bool):
    """The attention the peer computes from its inputs, in float64 (checks the conversion)."""
    b = inputs.kv_len.numel()
    heads = inputs.q_nope.shape[1]
    out = torch.zeros(inputs.q_nope.shape[0], heads, LATENT, dtype=torch.float64)
    qo = inputs.qo_indptr.tolist()
    for i in range(b):
        n = int(inputs.kv_len[i])
        pages = inputs.kv_indices[int(inputs.kv_indptr[i]): int(inputs.kv_indptr[i + 1])].long().cpu()
        ckv = inputs.ckv_cache.cpu()[pages].reshape(-1, LATENT)[:n].double()
        kpe = inputs.kpe_cache.cpu()[pages].reshape(-1, ROPE)[:n].double()
        rows, s_q = slice(qo[i], qo[i + 1]), qo[i + 1] - qo[i]
        qn, qp = inputs.q_nope[rows].cpu().double(), inputs.q_pe[rows].cpu().double()
        scores = (torch.einsum("thd,nd->thn", qn, ckv) + torch.einsum("thd,nd->thn", qp, kpe)) * softmax_scale
        if causal:
            hidden = torch.arange(n)[None, :] > (n - s_q + torch.arange(s_q))[:, None]
            scores = scores.masked_fill(hidden[:, None, :], float("-inf"))
        probs = torch.nan_to_num(torch.softmax(scores, dim=-1), nan=0.0)
        out[rows] = torch.einsum("thn,nd->thd", probs, ckv)
    return out


class FlashInferMLA:
    """FlashInfer's paged MLA decode, planned once for one batch; `run()` is one timed call."""

    def __init__(self, inputs: PeerInputs, softmax_scale: float, causal: bool, workspace_bytes: int = 128 << 20):
        import flashinfer  # optional: only imported when present

        self.inputs = inputs
        workspace = torch.empty(workspace_bytes, dtype=torch.int8, device=inputs.q_nope.device)
        self.wrapper = flashinfer.mla.BatchMLAPagedAttentionWrapper(workspace)
        self.wrapper.plan(inputs.qo_indptr, inputs.kv_indptr, inputs.kv_indices, inputs.kv_len,
                          inputs.q_nope.shape[1], LATENT, ROPE, inputs.page_size, causal, softmax_scale,
                          inputs.q_nope.dtype, inputs.ckv_cache.dtype)

    def run(self):
        i = self.inputs
        return self.wrapper.run(i.q_nope, i.q_pe, i.ckv_cache, i.kpe_cache)

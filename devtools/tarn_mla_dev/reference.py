"""Attention over a paged cache from its plain definition, in float64, and the paged decoding batches
the operator is checked on (used by the tests, the demo and the benchmark).

The reference gathers each sequence's keys through its page table, takes softmax(q k^T * scale)
over the visible keys and multiplies by the values (the first `head_dim_v` columns of the keys).
A row with no visible key has output 0 and log-sum-exp +inf. An FP8 cache is first dequantised
exactly, in float64: an e4m3 cache of one scale as codes x scale, a cache of scaled rows as each
latent code times its token's group scale, with the rotary values as stored.
"""

import math
from dataclasses import dataclass, field
from typing import Optional

import torch

from tarn_mla import CacheForm, cache_form, scaled_row_parts
from tarn_mla._geometry import HEAD_DIM, HEAD_DIM_V, SCALE_GROUP_COLUMNS, SCALE_GROUPS

PAGE = 64  # keys per cache page unless a case asks for another size


def dequantize_e4m3(k_cache, kv_scale):
    """The real keys of an e4m3 cache: each code times the scale, exactly (float64; NaN codes stay
    NaN)."""
    return k_cache.double() * kv_scale.double()


def is_scaled_rows(k_cache):
    """A cache of scaled rows (the operators' own test of the form)."""
    return cache_form(k_cache) is CacheForm.E4M3_SCALED_ROWS


def scaled_rows(codes, scales, rope):
    """Scaled rows (..., 656), uint8, from e4m3 codes (..., 512), float32 group scales (..., 4) and
    bfloat16 rotary values (..., 64)."""
    parts = (codes.to(torch.float8_e4m3fn), scales.to(torch.float32), rope.to(torch.bfloat16))
    return torch.cat([p.contiguous().view(torch.uint8) for p in parts], -1)


def dequantize_scaled_rows(rows):
    """The real keys (..., 576) of scaled rows: each latent code times its group's scale, exactly, then
    the rotary values as stored (float64; NaN bytes stay NaN)."""
    codes, scales, rope = scaled_row_parts(rows)
    latent = codes.double().unflatten(-1, (SCALE_GROUPS, SCALE_GROUP_COLUMNS)) * scales.double()[..., None]
    return torch.cat([latent.flatten(-2), rope.double()], -1)


def real_keys(k_cache, kv_scale=None):
    """The keys a cache stands for: an FP8 cache dequantised exactly (float64), a 16-bit one as it is."""
    if is_scaled_rows(k_cache):
        return dequantize_scaled_rows(k_cache)
    if kv_scale is not None:
        return dequantize_e4m3(k_cache, kv_scale)
    return k_cache


def _prepared(q, k_cache, head_dim_v, kv_scale):
    """The keys (an FP8 cache dequantised exactly), their page size and key heads, the query heads per key
    head, and the results of rows that see no key: out 0 (b, s_q, h_q, dv) and lse +inf (b, h_q, s_q),
    float64."""
    k_cache = real_keys(k_cache, kv_scale)
    b, s_q, h_q, _ = q.shape
    out = torch.zeros(b, s_q, h_q, head_dim_v, dtype=torch.float64)
    lse = torch.full((b, h_q, s_q), math.inf, dtype=torch.float64)
    page, h_k = k_cache.shape[1], k_cache.shape[2]
    return k_cache, page, h_k, h_q // h_k, out, lse


def reference_attention(q, k_cache, block_table, seqlens, head_dim_v, softmax_scale, causal, kv_scale=None,
                        global_seqlens=None, cp_rank=0, cp_world=1):
    """out (b, s_q, h_q, dv) and lse (b, h_q, s_q), float64; pages of k_cache.shape[1] keys.

    With ``global_seqlens``, the cache holds rank ``cp_rank``'s interleaved share of sequences of
    those key lengths (its key j is global key j * cp_world + cp_rank), and the causal rule counts
    global positions: token t sees the keys at global positions up to N - s_q + t."""
    k_cache, page, h_k, g, out, lse = _prepared(q, k_cache, head_dim_v, kv_scale)
    b, s_q, h_q, d = q.shape
    for i in range(b):
        n = int(seqlens[i])
        if n == 0:
            continue
        pages = block_table[i, : (n + page - 1) // page].long()
        keys = k_cache[pages].reshape(-1, h_k, d)[:n].double()  # (n, h_k, d)
        qi = q[i].double().reshape(s_q, h_k, g, d)
        scores = torch.einsum("thgd,nhd->thgn", qi, keys) * softmax_scale  # (s_q, h_k, g, n)
        if causal:
            # token t sees keys 0 .. n - s_q + t (global positions: of N keys, the key's own)
            n_global = n if global_seqlens is None else int(global_seqlens[i])
            limit = n_global - s_q + torch.arange(s_q)
            positions = torch.arange(n) * cp_world + cp_rank
            hidden = positions[None, :] > limit[:, None]  # (s_q, n)
            scores = scores.masked_fill(hidden[:, None, None, :], -math.inf)
        row_lse = torch.logsumexp(scores, dim=-1)  # -inf where nothing is visible
        visible = torch.isfinite(row_lse)
        probs = torch.where(visible[..., None], torch.exp(scores - row_lse[..., None]), 0.0)
        o = torch.einsum("thgn,nhv->thgv", probs, keys[..., :head_dim_v])
        out[i] = o.reshape(s_q, h_q, head_dim_v)
        lse[i] = torch.where(visible, row_lse, math.inf).reshape(s_q, h_q).transpose(0, 1)
    return out, lse


@dataclass
class PagedCase:
    """A decoding batch over a paged cache whose pages are shuffled among spare ones.

    Cache positions no sequence owns (tails of last pages, spare pages) hold NaN, so a kernel that
    reads them shows it in its results. An e4m3 cache (``kv_scale`` set) holds codes drawn uniformly
    from every non-NaN code, so its values span e4m3's whole range, subnormals and the largest
    normals (+-448) included; its unowned positions hold the NaN code. So does a cache of scaled rows
    (uint8 rows of 656 bytes), whose unowned rows are all 0xFF bytes: NaN codes, scales and rotary
    values."""

    q: torch.Tensor
    k_cache: torch.Tensor
    block_table: torch.Tensor
    seqlens: torch.Tensor
    softmax_scale: float
    causal: bool
    head_dim_v: int = HEAD_DIM_V
    spare_pages: list = field(default_factory=list)
    kv_scale: Optional[torch.Tensor] = None  # float32 (1,) for an e4m3 cache


def paged_cache(keys, page=PAGE, spare_pages=3, gen=None):
    """A key cache of the keys' dtype holding each sequence's keys (a list of (n_i, h_k, d) tensors)
    in pages of `page` keys, shuffled among `spare_pages` spare ones, and its page table (one column
    more than the longest sequence needs). Positions no sequence owns (tails of last pages, spare
    pages) hold NaN (0xFF bytes in a uint8 cache), and unused table columns point at spare pages.
    Returns (k_cache, block_table, spare pages)."""
    h_k, d = keys[0].shape[1:]
    fill = 0xFF if keys[0].dtype == torch.uint8 else math.nan
    pages_per_seq = [(len(k) + page - 1) // page for k in keys]
    max_pages = max(max(pages_per_seq), 1)
    num_blocks = sum(pages_per_seq) + spare_pages
    k_cache = torch.full((num_blocks, page, h_k, d), fill, dtype=keys[0].dtype)
    order = torch.randperm(num_blocks, generator=gen)
    table = torch.empty(len(keys), max_pages + 1, dtype=torch.int32)
    spare = order[sum(pages_per_seq):]
    next_page = 0
    for i, k in enumerate(keys):
        used = order[next_page:next_page + pages_per_seq[i]]
        next_page += pages_per_seq[i]
        table[i, : len(used)] = used.to(torch.int32)
        # the sequence's keys fill its pages in order; the rest of its last page stays NaN
        padded = torch.full((len(used) * page, h_k, d), fill, dtype=k_cache.dtype)
        padded[: len(k)] = k
        k_cache[used] = padded.view(len(used), page, h_k, d)
        for j in range(pages_per_seq[i], max_pages + 1):
            table[i, j] = int(spare[j % len(spare)]) if len(spare) else 0
    return k_cache, table, [int(p) for p in spare]


def random_e4m3_values(shape, generator):
    """Values of e4m3 codes drawn uniformly from the 254 that are not NaN (exact in float32)."""
    codes = torch.randint(0, 254, shape, generator=generator)
    codes += (codes >= 0x7F).long()  # skip 0x7F; 0xFF is past the range
    return codes.to(torch.uint8).view(torch.float8_e4m3fn).float()


def random_scaled_rows(shape, generator):
    """Scaled rows (*shape, 656), uint8: codes drawn uniformly from every non-NaN e4m3 code, group
    scales log-uniform over [2^-40, 2^-8] (about ten decades, none a power of two but by chance) and
    rotary values of unit variance, so the real latent values reach 448 x 2^-8 = 1.75."""
    codes = random_e4m3_values((*shape, SCALE_GROUPS * SCALE_GROUP_COLUMNS), generator)
    scales = torch.exp2(-8 - 32 * torch.rand((*shape, SCALE_GROUPS), generator=generator))
    rope = torch.randn((*shape, HEAD_DIM - HEAD_DIM_V), generator=generator)
    return scaled_rows(codes, scales, rope)


def make_paged_case(seqlens, h_q, h_k, s_q, dtype, causal, seed=0, spare_pages=3, d=HEAD_DIM, device="cpu", page=PAGE,
                    kv_scale=None, rows=None):
    """A PagedCase of random keys and queries with these key lengths, over pages of `page` keys. dtype
    is the query's type and, without ``kv_scale`` or ``rows``, the cache's; with ``kv_scale`` (a
    float) the cache is e4m3 with that dequantisation scale; with ``rows`` (torch.uint8 or
    torch.float8_e4m3fn) it is a cache of scaled rows of that dtype (random_scaled_rows)."""
    gen = torch.Generator().manual_seed(seed)
    if rows is not None:
        keys = [random_scaled_rows((n, h_k), gen) for n in seqlens]
    else:
        keys = [torch.randn(n, h_k, d, generator=gen) if kv_scale is None else random_e4m3_values((n, h_k, d), gen)
                for n in seqlens]
    k_cache, table, spare = paged_cache(keys, page, spare_pages, gen)
    q = torch.randn(len(seqlens), s_q, h_q, d, generator=gen)
    return PagedCase(
        q=q.to(dtype).to(device),
        k_cache=(k_cache.view(rows) if rows is not None else
                 k_cache.to(dtype if kv_scale is None else torch.float8_e4m3fn)).to(device),
        block_table=table.to(device),
        seqlens=torch.tensor(seqlens, dtype=torch.int32, device=device),
        softmax_scale=d**-0.5,
        causal=causal,
        spare_pages=spare,
        kv_scale=None if kv_scale is None else torch.tensor([kv_scale], dtype=torch.float32, device=device),
    )


def unit_roundoff(dtype):
    return {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11}[dtype]


def reference_sparse_attention(q, k_cache, block_table, seqlens, indices, head_dim_v, softmax_scale, kv_scale=None):
    """Sparse decoding in float64: query token t of sequence b attends to the keys at the positions
    indices[b, t, :] of its sequence (each slot one key: a repeated position counts as often as it
    appears); slots outside [0, seqlens[b]) (such as -1) are unused. out (b, s_q, h_q, dv), lse (b, h_q, s_q).
    An FP8 cache is dequantised exactly."""
    k_cache, page, h_k, g, out, lse = _prepared(q, k_cache, head_dim_v, kv_scale)
    b, s_q, h_q, d = q.shape
    for i in range(b):
        n = int(seqlens[i])
        for t in range(s_q):
            pos = indices[i, t].long()
            pos = pos[(pos >= 0) & (pos < n)]
            if pos.numel() == 0:
                continue
            pages = block_table[i].long()[pos // page]
            keys = k_cache[pages, pos % page].double()  # (k, h_k, d)
            qt = q[i, t].double().reshape(h_k, g, d)
            scores = torch.einsum("hgd,khd->hgk", qt, keys) * softmax_scale
            row_lse = torch.logsumexp(scores, dim=-1)
            probs = torch.exp(scores - row_lse[..., None])
            out[i, t] = torch.einsum("hgk,khv->hgv", probs, keys[..., :head_dim_v]).reshape(h_q, head_dim_v)
            lse[i, :, t] = row_lse.reshape(h_q)
    return out, lse


def draw_indices(seqlens, s_q, topk, seed=0, unused=0.1, out_of_range=0.05, repeated=0.05, empty_tokens=()):
    """int32 (b, s_q, topk) key positions per query token: mostly distinct positions of the sequence,
    with a share of -1 slots, positions past the sequence end (or negative), and repeated positions;
    tokens (b, t) in `empty_tokens` get no valid slot at all."""
    gen = torch.Generator().manual_seed(seed)
    b = len(seqlens)
    idx = torch.empty(b, s_q, topk, dtype=torch.int32)
    for i, n in enumerate(seqlens):
        for t in range(s_q):
            if n > 0:
                row = torch.randperm(max(n, topk), generator=gen)[:topk] % max(n, 1)
            else:
                row = torch.full((topk,), -1, dtype=torch.int64)
            u = torch.rand(topk, generator=gen)
            row = torch.where(u < unused, torch.full_like(row, -1), row)
            bad = (u >= unused) & (u < unused + out_of_range)
            row = torch.where(bad, n + torch.randint(0, 1000, (topk,), generator=gen), row)
            rep = (u >= unused + out_of_range) & (u < unused + out_of_range + repeated)
            if n > 0:
                row = torch.where(rep, row[0].expand(topk), row)
            if (i, t) in empty_tokens:
                row = torch.where(u < 0.5, torch.full_like(row, -1), n + torch.randint(0, 9, (topk,), generator=gen))
            idx[i, t] = row.to(torch.int32)
    return idx


def reference_merge(outs, lses, lse_base=math.e, sink=None):
    """The merge of N attention states in float64: outs (N, ..., dv) and lses (N, ...) of one row
    order (stack the forward's lse rows to match its out rows first: ``lse_rows``), lses in base
    ``lse_base``; sink (heads,) a natural-log logit per head of the last row dimension. Empty states
    (lse +inf or -inf) weigh nothing; a row of only empty states has out 0 and lse -inf (with a sink,
    the sink). Returns (out, lse) in the same row order, float64."""
    outs = torch.stack(list(outs)).double() if not isinstance(outs, torch.Tensor) else outs.double()
    lses = torch.stack(list(lses)).double() if not isinstance(lses, torch.Tensor) else lses.double()
    lses = lses.masked_fill(lses == math.inf, -math.inf)
    log_base = math.log(lse_base)
    natural = lses * log_base  # every term in natural-log units
    terms = natural
    if sink is not None:
        terms = torch.cat([natural, sink.double().expand(natural.shape[1:])[None]], 0)
    lse = torch.logsumexp(terms, 0)  # -inf where nothing weighs
    weights = torch.where(natural == -math.inf, 0.0, torch.exp(natural - lse))
    out = (weights[..., None] * torch.where(weights[..., None] == 0, 0.0, outs)).sum(0)
    return out, lse / log_base


def with_sink(out, lse, sink):
    """A call's float64 results with an attention sink per query head applied once: out (b, s_q, h_q,
    dv) and lse (b, h_q, s_q) natural (+inf where a row sees no key), sink (h_q,) natural-log logits.
    out' = out e^lse / (e^lse + e^sink), lse' = log(e^lse + e^sink); a row without keys gets 0 and
    the sink."""
    lse = lse.masked_fill(lse == math.inf, -math.inf)
    sink = sink.double()[:, None].expand_as(lse)
    new_lse = torch.logaddexp(lse, sink)
    factor = torch.where(lse == -math.inf, 0.0, torch.exp(lse - new_lse))
    return out * factor.transpose(1, 2)[..., None], new_lse


def lse_rows(lse):
    """The forward's lse (batch, heads, seqlen_q), packed (heads, tokens), in its out's row order:
    (batch, seqlen_q, heads), packed (tokens, heads)."""
    return lse.transpose(-1, -2)

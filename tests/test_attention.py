"""The attention operator end to end on the build for this machine (the emulated GPU here, with
all of its checks on), against the float64 reference over the gathered pages.

Tolerances. The inputs are exact in the element type and the reference computes in float64 from
the same values. The kernel rounds each probability to the element type before the value product
(relative error at most u, the unit roundoff: 2^-8 for bf16, 2^-11 for fp16) and rounds the output
once more (u relative, or half the type's smallest subnormal step absolute below its normal
range); everything else is float32. So |out - ref| <= u * (max|v| + |ref|) up to float32 terms, and
we allow twice that, plus that half step. The log-sum-exp is float32 throughout (sums of at most a
few thousand terms, the hardware base-2 exponential and logarithm within 2^-22): 5e-4 absolute,
plus a few float32 roundings of the scaled row maximum relative to the log-sum-exp itself (2^-21
relative, which matters only for the large log-sum-exps of a large softmax scale).

An e4m3 cache's codes are exact in either 16-bit type, and the kernels multiply the float32 scores
and output by its scale; the reference takes the keys as codes x scale exactly (float64), and the
same bound holds, with max|v| taken over those keys. With scale 1 the e4m3 call computes exactly
what the call over its codes in the query's type does, bit for bit.

A cache of scaled rows is dequantised on its way into the tiles: each latent element k becomes
fl16(fl32(code x scale)), within u' |k| + eta of the real value (u' = u + 2^-23 for the two
roundings, eta half the smallest subnormal step of the query's type, which matters for float16),
and a rotary value is exact or rounded the same way. The scores of the tiles then differ from the
real ones by at most E = softmax_scale * max_j sum_i |q_i| (u' |k_ji| + eta) over the row's keys j,
which moves the log-sum-exp by at most E and the probabilities by a factor within exp(+-2E), so
the output by at most (u' + expm1(2E)(1 + u')) max|v| + eta more: the reference stays the exact
dequantisation, and those terms are added to the bounds. That the kernels compute just that is
held bit for bit: the call over scaled rows is the call over a 16-bit cache of the loader's
dequantised values.
"""

import math
from typing import NamedTuple

import pytest
import torch

import tarn_mla
from tarn_mla_dev.reference import (PagedCase, draw_indices, is_scaled_rows, make_paged_case, paged_cache,
                                    random_scaled_rows, real_keys, reference_attention, reference_sparse_attention,
                                    scaled_row_parts, unit_roundoff, with_sink)

emulated = tarn_mla.device_type == "cpu"


def run(case, sm_count, monkeypatch, **final):
    """The dense call of the case; ``final``: its lse_base and sink, when given."""
    if emulated:
        monkeypatch.setenv("TARN_SIM_SM_COUNT", str(sm_count))
    h_q, h_k = case.q.shape[2], case.k_cache.shape[2]
    s_q = case.q.shape[1]
    metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, s_q * h_q // h_k, h_k)
    out, lse = tarn_mla.ops.mha_fwd_kvcache_mla(
        case.q, case.k_cache, case.k_cache[..., : case.head_dim_v], case.head_dim_v, case.seqlens,
        case.block_table, case.softmax_scale, case.causal, metadata, num_splits, kv_scale=case.kv_scale, **final)
    return out, lse, num_splits


# Half the smallest subnormal step of each query type: the absolute part of rounding a value to it.
SUBNORMAL_HALF_STEP = {torch.bfloat16: 2.0**-134, torch.float16: 2.0**-25}


def dequantisation_terms(case, real):
    """For a cache of scaled rows, the terms its dequantisation adds to the bounds (see the module's
    docstring): E per (batch, head, token), over every key of the sequence, and the output's
    factor on max|v| per (batch, token, head, 1) with its absolute part. None for other caches."""
    if not is_scaled_rows(case.k_cache):
        return None
    u = unit_roundoff(case.q.dtype) + 2.0**-23
    eta = SUBNORMAL_HALF_STEP[case.q.dtype]
    q = case.q.cpu().double().abs()
    b, s_q, h_q, d = q.shape
    page, h_k = real.shape[1], real.shape[2]
    e = torch.zeros(b, s_q, h_q, dtype=torch.float64)
    for i in range(b):
        n = int(case.seqlens[i])
        if n == 0:
            continue
        pages = case.block_table[i, : (n + page - 1) // page].cpu().long()
        keys = real[pages].reshape(-1, h_k, d)[:n].abs()
        per_key = torch.einsum("thgd,nhd->thgn", q[i].reshape(s_q, h_k, h_q // h_k, d), u * keys + eta)
        e[i] = case.softmax_scale * per_key.amax(-1).reshape(s_q, h_q)
    return e.transpose(1, 2), (u + torch.expm1(2 * e) * (1 + u))[..., None], eta


def final_states(ref, lse_base=math.e, sink=None):
    """The float64 reference (out, lse, weight) of a call with this log-sum-exp base and sink, from the
    reference of the plain call: out and lse with the sink applied once (+inf stays +inf without one),
    lse in the call's base, and each row's output weight e^lse / (e^lse + e^sink) (1 without a sink,
    0 for a row without keys), by which the output's bound shrinks with the output."""
    out, lse = ref
    weight = torch.ones_like(lse)
    if sink is not None:
        out, sunk = with_sink(out, lse, sink.cpu())
        weight = torch.where(lse == math.inf, 0.0, torch.exp(lse - sunk))
        lse = sunk
    return out, lse / math.log(lse_base), weight


def check_against_reference(case, out, lse, ref=None, lse_base=math.e, sink=None):
    """The results of a call against the float64 reference (``ref``: the plain call's, natural and
    without a sink), within the module's bounds; with ``lse_base`` and ``sink``, against the
    reference with those applied (bounds in the call's base)."""
    kv_scale = None if case.kv_scale is None else case.kv_scale.cpu()
    plain_ref = ref or reference_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(),
                                           case.seqlens.cpu(), case.head_dim_v, case.softmax_scale, case.causal,
                                           kv_scale)
    ref_out, ref_lse, weight = final_states(plain_ref, lse_base, sink)
    out, lse = out.cpu().double(), lse.cpu().double()
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    bad = ~torch.isfinite(out)
    if bad.any():
        b, t, h, c = (int(i) for i in bad.nonzero()[0])
        pytest.fail(f"a NaN or inf reached the output: {out[b, t, h, c].item()} at batch {b}, head {h}, token {t}, "
                    f"column {c} (the first of {int(bad.sum())} non-finite outputs)")
    u = unit_roundoff(case.q.dtype)
    values = real_keys(case.k_cache.cpu(), kv_scale)
    vmax = torch.nan_to_num(values[..., : case.head_dim_v], nan=0.0).abs().max().double()
    err = (out - ref_out).abs()
    row_vmax = vmax * weight.transpose(1, 2)[..., None]
    bound = 2 * u * (row_vmax + ref_out.abs()) + SUBNORMAL_HALF_STEP[case.q.dtype]
    lse_bound = (5e-4 + 2**-21 * (ref_lse * math.log(lse_base)).abs()) / math.log(lse_base)
    dequantised = dequantisation_terms(case, values)
    if dequantised is not None:
        score_change, out_factor, eta = dequantised
        bound = bound + out_factor * row_vmax + eta
        lse_bound = lse_bound + score_change / math.log(lse_base)
    excess = err - bound
    if excess.max() > 0:
        b, t, h, c = (int(i) for i in torch.unravel_index(excess.argmax(), excess.shape))
        cols = (excess[b, t, h] > 0).nonzero().flatten().tolist()
        pytest.fail(f"output off by {err[b, t, h, c]:.3g} (bound {bound[b, t, h, c]:.3g}) at batch {b}, head {h}, "
                    f"token {t}, column {c}; that row is past the bound in columns {cols[0]}-{cols[-1]} "
                    f"({len(cols)} of {out.shape[-1]})")
    inf = torch.isinf(ref_lse)
    if not (torch.equal(torch.isinf(lse), inf) and torch.equal(lse[inf], ref_lse[inf])):
        b, h, t = (int(i) for i in ((torch.isinf(lse) != inf) | (inf & (lse != ref_lse))).nonzero()[0])
        pytest.fail(f"rows without keys must give +inf (with a sink of -inf: -inf): {lse[b, h, t].item()} at batch "
                    f"{b}, head {h}, token {t}, the reference {ref_lse[b, h, t].item()}")
    lse_err = torch.where(inf, 0.0, lse - ref_lse).abs()
    if (lse_err > lse_bound).any():
        b, h, t = (int(i) for i in torch.unravel_index((lse_err - lse_bound).argmax(), lse_err.shape))
        pytest.fail(f"log-sum-exp off by {lse_err[b, h, t]:.3g} at batch {b}, head {h}, token {t}: "
                    f"{lse[b, h, t]:.9g}, the reference {ref_lse[b, h, t]:.9g}")
    empty = plain_ref[1] == math.inf
    assert (out.flatten(0, 1)[(empty.transpose(1, 2).flatten(0, 1))] == 0).all(), "empty rows must give 0"


def first_difference(got, want, dims):
    """Where two results first differ (dims names their dimensions) and both values there, or None
    where they are equal."""
    bad = (got != want).nonzero()
    if not len(bad):
        return None
    at = tuple(bad[0].tolist())
    named = dict(zip(dims, at))
    place = ", ".join(f"{d} {named[d]}" for d in ("batch", "head", "token", "packed token", "column") if d in named)
    return f"at {place}: {got[at].item()!r} against {want[at].item()!r} ({len(bad)} of {got.numel()} differ)"


def assert_equal_results(what, results, expected):
    """The out and softmax_lse of two calls are equal element for element; else name the first that
    is not. out is (batch, token, head, column) or, packed, (packed token, head, column); softmax_lse
    (batch, head, token) or (head, packed token)."""
    packed = results[0].dim() == 3
    dims = (("packed token", "head", "column"), ("head", "packed token")) if packed else \
        (("batch", "token", "head", "column"), ("batch", "head", "token"))
    for name, got, want, names in zip(("output", "log-sum-exp"), results, expected, dims):
        assert got.shape == want.shape and got.dtype == want.dtype
        where = first_difference(got.cpu(), want.cpu(), names)
        if where is not None:
            pytest.fail(f"{what}: {name} differs {where}")


def assert_codes_widen_exactly(case, dtype, call):
    """The e4m3 call at scale 1 is bitwise the call over the codes in the query's type: the tiles hold
    every code exactly, and a scale of 1 changes no float32 operation."""
    case.kv_scale = torch.ones_like(case.kv_scale)
    out, lse, _ = call()
    case.k_cache, case.kv_scale = case.k_cache.to(dtype), None
    out16, lse16, _ = call()
    assert_equal_results("e4m3 codes at scale 1 differ from the same values in 16 bits", (out, lse), (out16, lse16))


def assert_rows_are_their_dequantised_tiles(case, dtype, call, results):
    """The results of the call over scaled rows are bitwise those of the call over a cache in the
    query's type holding what the loader puts into the tiles: fl16(fl32(code x group scale)) and the
    rotary values in the query's type. Any wrong scale, code, rotary value or rounding shows here,
    whatever the tolerance: run before the comparison with the reference, whose bound a wrong group
    scale may exceed only a little. The case keeps its cache."""
    rows = case.k_cache
    codes, scales, rope = scaled_row_parts(rows.cpu())
    latent = codes.float().unflatten(-1, (scales.shape[-1], -1)) * scales[..., None]
    case.k_cache = torch.cat([latent.flatten(-2).to(dtype), rope.to(dtype)], -1).to(rows.device)
    try:
        out16, lse16, _ = call()
    finally:
        case.k_cache = rows
    assert_equal_results("scaled rows: the call differs from the call over the dequantised tiles", results[:2],
                   (out16, lse16))


class E4m3(NamedTuple):
    """An e4m3 cache with this dequantisation scale under queries of this type."""
    query: torch.dtype
    scale: float


class ScaledRows(NamedTuple):
    """A cache of scaled rows of this storage type (uint8 or float8_e4m3fn) under queries of this type."""
    query: torch.dtype
    storage: torch.dtype = torch.uint8


def row_id(dtype, h_q, h_k, s_q, kind, sm_count, page, scale=None):
    """A table row's test id (``e4m3-bf16-h16k2-s2-causal-page32-sm8``, ``rowsu8-fp16-...`` for scaled
    rows stored as uint8): types, heads, query length,
    what kind of row (causal, the set size), keys per page, multiprocessors and a softmax scale."""
    names = {torch.bfloat16: "bf16", torch.float16: "fp16", torch.uint8: "u8", torch.float8_e4m3fn: "e4m3"}
    if isinstance(dtype, E4m3):
        types = "e4m3-" + names[dtype.query]
    elif isinstance(dtype, ScaledRows):
        types = f"rows{names[dtype.storage]}-{names[dtype.query]}"
    else:
        types = names[dtype]
    scaled = [] if scale is None else [f"scale{scale:g}"]
    return "-".join([types, f"h{h_q}k{h_k}", f"s{s_q}", *kind, f"page{page}", f"sm{sm_count}", *scaled])


def with_large_scores(case, scale):
    """The case's queries and keys rounded to quarter-integers in [-1, 1], under this softmax scale.

    Every product and partial sum of a score is then exact in float32, so a large scale magnifies no
    rounding of the scores themselves, only that of the scaled maximum (covered by the relative term
    of the log-sum-exp tolerance); and a score left out of a row maximum overflows the exponentials."""
    case.q, case.k_cache = ((t.float() * 4).round().clamp(-4, 4).div(4).to(t.dtype) for t in (case.q, case.k_cache))
    case.softmax_scale = scale


def cache_form(dtype):
    """A table row's query type, and its e4m3 scale or the storage of its scaled rows (or None)."""
    if isinstance(dtype, E4m3):
        return dtype.query, dtype.scale, None
    if isinstance(dtype, ScaledRows):
        return dtype.query, None, dtype.storage
    return dtype, None, None


# (element type, query heads, key heads, query length, causal, key lengths, multiprocessors, keys per page[,
#  softmax scale, when not 576^-0.5])
CASES = [
    # every key length edge at once, sequences whole and several in one block
    (torch.bfloat16, 16, 1, 1, False, [0, 1, 63, 64, 65, 300], 132, 64),
    (torch.float16, 16, 1, 1, False, [0, 1, 63, 64, 65, 300], 2, 64),
    # long sequences cut in two and in many
    (torch.bfloat16, 128, 1, 1, False, [4100, 700], 16, 64),
    (torch.float16, 128, 1, 1, False, [2000], 132, 64),
    # several key heads, multi-token queries, causal and not
    (torch.bfloat16, 16, 2, 2, True, [65, 200, 1], 8, 64),
    (torch.float16, 32, 4, 4, True, [130, 3], 24, 64),
    (torch.bfloat16, 32, 4, 4, False, [500, 64], 24, 64),
    # a causal query longer than 66 tokens with a partial last query tile (100 rows), cut in pieces
    # so that some pieces hold no key visible to the early tokens
    (torch.bfloat16, 1, 1, 100, True, [130, 230, 90], 6, 64),
    (torch.float16, 1, 1, 100, True, [130, 230, 90], 132, 64),
    # more query tokens than keys: early tokens see nothing
    (torch.bfloat16, 16, 1, 2, True, [1], 4, 64),
    # pages of other sizes: key lengths that end inside a page and at its end, and cut sequences
    # whose pieces (multiples of 64 keys) start and stop inside pages
    (torch.bfloat16, 16, 1, 1, False, [0, 1, 2, 63, 64, 65, 300], 132, 1),
    (torch.float16, 16, 1, 1, False, [3000, 7], 40, 1),
    (torch.float16, 32, 4, 4, True, [130, 3, 16, 48], 24, 16),
    (torch.bfloat16, 16, 2, 2, True, [65, 200, 1, 32, 96], 8, 32),
    (torch.bfloat16, 128, 1, 1, False, [2000, 480, 47], 16, 48),
    (torch.float16, 1, 1, 100, True, [130, 230, 96], 6, 48),
    (torch.bfloat16, 32, 2, 2, True, [128, 300, 0, 129, 1000], 12, 128),
    (torch.float16, 16, 1, 1, False, [700, 256, 1, 1300], 20, 256),
    # scaled scores in the thousands (log-sum-exps near 1e4) over sequences cut into several
    # pieces: the combine must weigh the pieces relative to their largest log-sum-exp
    (torch.bfloat16, 16, 1, 1, False, [2000, 700], 8, 64, 200.0),
    (torch.float16, 32, 4, 2, True, [1500], 12, 128, 200.0),
    # e4m3 caches (scales that are not powers of two): key length edges, sequences cut in pieces,
    # several key heads and causal multi-token queries, each page addressing
    (E4m3(torch.bfloat16, 0.0137), 16, 1, 1, False, [0, 1, 63, 64, 65, 300], 132, 64),
    (E4m3(torch.float16, 0.0211), 128, 1, 1, False, [1500, 700], 16, 128),
    (E4m3(torch.bfloat16, 0.0093), 16, 2, 2, True, [65, 200, 1], 8, 32),
    (E4m3(torch.float16, 0.0173), 32, 4, 4, True, [130, 3, 16], 24, 1),
    # subnormal scales: their product with the softmax scale underflows, where the exact scores make
    # every exponential 1 anyway (masked keys must stay out, cut sequences merge)
    (E4m3(torch.bfloat16, 1e-45), 16, 1, 1, False, [100, 64, 300], 4, 64),
    (E4m3(torch.float16, 2.0**-140), 16, 1, 2, True, [65, 130], 8, 64),
    # caches of scaled rows: key length edges in pages of 64, sequences cut in pieces over pages of
    # 100 (rows of a block in two pages), several key heads and causal multi-token queries over
    # pages of one key, stored as uint8 and as float8_e4m3fn
    (ScaledRows(torch.bfloat16), 16, 1, 1, False, [0, 1, 63, 64, 65, 300], 132, 64),
    (ScaledRows(torch.float16), 128, 1, 1, False, [1500, 700], 16, 100),
    (ScaledRows(torch.bfloat16, torch.float8_e4m3fn), 16, 2, 2, True, [65, 200, 1], 8, 1),
    (ScaledRows(torch.float16, torch.float8_e4m3fn), 32, 4, 4, True, [130, 3, 16], 24, 64),
]


@pytest.mark.parametrize("dtype,h_q,h_k,s_q,causal,seqlens,sm_count,page,scale", [(*c, None)[:9] for c in CASES],
                         ids=[row_id(*c[:4], ["causal"] * c[4], *c[6:]) for c in CASES])
def test_decoding_matches_reference(dtype, h_q, h_k, s_q, causal, seqlens, sm_count, page, scale, monkeypatch):
    dtype, kv_scale, rows = cache_form(dtype)
    case = make_paged_case(seqlens, h_q, h_k, s_q, dtype, causal, seed=len(seqlens) * 7 + s_q,
                           device=tarn_mla.device_type, page=page, kv_scale=kv_scale, rows=rows)
    if scale is not None:
        with_large_scores(case, scale)
    out, lse, _ = run(case, sm_count, monkeypatch)
    if rows is not None:
        assert_rows_are_their_dequantised_tiles(case, dtype, lambda: run(case, sm_count, monkeypatch), (out, lse))
    check_against_reference(case, out, lse)
    if emulated:
        # Results-only launches (no checks, uninstrumented kernels) compute exactly the same.
        monkeypatch.setenv("TARN_SIM_CHECKS", "0")
        fast_out, fast_lse, _ = run(case, sm_count, monkeypatch)
        assert torch.equal(fast_out, out) and torch.equal(fast_lse, lse), "results-only launch differs from the checked one"
    if kv_scale is not None or rows is not None:
        codes = case.k_cache.cpu().view(torch.uint8)[..., : case.head_dim_v]
        assert {0x01, 0x07, 0x7E, 0xFE} <= set(codes.unique().tolist()), "subnormals and +-448 drawn"
    if kv_scale is not None:
        assert_codes_widen_exactly(case, dtype, lambda: run(case, sm_count, monkeypatch))


def test_a_nan_in_a_query_gives_a_nan_log_sum_exp(monkeypatch):
    """A NaN score is not a row without keys: its log-sum-exp is NaN, not the +inf that a merge of
    partial states weighs as nothing, in a sequence covered whole and in one cut into pieces. Rows
    without keys keep +inf, and the other heads are untouched."""
    case = make_paged_case([1000, 0, 100], 16, 1, 1, torch.bfloat16, False, seed=5, device=tarn_mla.device_type)
    expected_out, expected_lse, _ = run(case, 8, monkeypatch)
    case.q[0, 0, 3, 7] = math.nan  # 1000 keys: cut
    case.q[2, 0, 5, 0] = math.nan  # 100 keys: whole
    out, lse, num_splits = run(case, 8, monkeypatch)
    assert num_splits[1] - num_splits[0] > 1 and num_splits[3] - num_splits[2] == 1, num_splits.tolist()
    nan = torch.zeros_like(lse, dtype=torch.bool)
    nan[0, 3, 0] = nan[2, 5, 0] = True
    assert torch.equal(lse.isnan(), nan), f"NaN log-sum-exps at {lse.isnan().nonzero().tolist()}, expected at (batch, head, token) (0, 3, 0) and (2, 5, 0)"
    assert torch.equal(out[0, 0, 3].isnan(), torch.ones(512, dtype=torch.bool)) and out[2, 0, 5].isnan().all()
    keep = ~nan
    assert torch.equal(lse[keep], expected_lse[keep]) and torch.isinf(lse[1]).all()
    assert torch.equal(out.transpose(1, 2)[keep], expected_out.transpose(1, 2)[keep])


def test_batch_past_the_shared_memory_scheduler(monkeypatch):
    """5000 short sequences (0-130 keys): dozens per block, some cut. Not a row of CASES, which make
    test reruns under other thread schedules: this case alone takes longer than the whole table."""
    seqlens = [(i * 53) % 131 for i in range(5000)]
    case = make_paged_case(seqlens, 16, 1, 1, torch.bfloat16, False, seed=17, device=tarn_mla.device_type)
    out, lse, num_splits = run(case, 132, monkeypatch)
    assert num_splits[-1].item() > len(seqlens), "no sequence was cut"
    check_against_reference(case, out, lse)


def test_pieces_merge_to_the_whole_sequence(monkeypatch):
    """The same sequence covered by one block and cut into many pieces gives the same result."""
    case = make_paged_case([3000], 16, 1, 1, torch.bfloat16, False, seed=3, device=tarn_mla.device_type)
    whole_out, whole_lse, whole_splits = run(case, 1, monkeypatch)
    cut_out, cut_lse, cut_splits = run(case, 40, monkeypatch)
    assert whole_splits.tolist() == [0, 1] and cut_splits[-1].item() > 8
    u = unit_roundoff(case.q.dtype)
    assert (cut_out.double() - whole_out.double()).abs().max() <= 4 * u * whole_out.double().abs().max()
    assert torch.allclose(cut_lse, whole_lse, rtol=0, atol=5e-4)


@pytest.mark.parametrize("page", [1, 32, 48, 128])
def test_pages_of_any_size_give_the_result_of_pages_of_64(page, monkeypatch):
    """The same keys in pages of another size and another page order: the kernels walk the same
    64-key blocks with the same schedule, so the results are bitwise those of pages of 64."""
    gen = torch.Generator().manual_seed(21)
    seqlens = [300, 64, 1000, 0, 130]
    keys = [torch.randn(n, 2, 576, generator=gen) for n in seqlens]
    q = torch.randn(len(seqlens), 2, 16, 576, generator=gen).to(torch.bfloat16)
    dev = tarn_mla.device_type
    results = []
    for p in (64, page):
        k_cache, table, _ = paged_cache(keys, p, gen=gen)
        case = PagedCase(q=q.to(dev), k_cache=k_cache.to(torch.bfloat16).to(dev), block_table=table.to(dev),
                         seqlens=torch.tensor(seqlens, dtype=torch.int32, device=dev), softmax_scale=576**-0.5,
                         causal=True)
        results.append(run(case, 8, monkeypatch))
    (out64, lse64, splits), (out, lse, _) = results
    assert splits[-1] > len(seqlens), "no sequence was cut: pieces would not start inside pages"
    assert torch.equal(out, out64) and torch.equal(lse, lse64)


# (cache form, keys per page, page table: the cache pages of the sequence's page-table columns)
PREFETCH_AT_THE_ENDS = [
    # five blocks: blocks 0-2 are prefetched, block 0 from the cache's first page, block 2 from its last
    ("bf16", 64, [0, 2, 4, 1, 3]),
    # six blocks in three pages: blocks 0-3 prefetched, block 0 at the cache's first row, block 3 (the
    # second half of column 1) ending at its last
    ("bf16", 128, [0, 2, 1]),
    ("rows", 64, [0, 2, 4, 1, 3]),
]


@pytest.mark.parametrize("form,page,table", PREFETCH_AT_THE_ENDS, ids=[f"{c[0]}-page{c[1]}" for c in PREFETCH_AT_THE_ENDS])
def test_prefetched_blocks_at_the_ends_of_the_cache(form, page, table, monkeypatch):
    """The loader prefetches into L2 the rows of the block after next (block n - 2 while block n is
    computed, so every block but a piece's last two). Here one piece of one sequence fills the whole
    cache, its prefetched blocks holding the cache's first and last rows: a prefetch a row off or of
    other bytes per row reaches outside the cache, which the emulator's checks report (ending the
    process)."""
    gen = torch.Generator().manual_seed(page)
    n = len(table) * page
    keys = random_scaled_rows((n, 1), gen) if form == "rows" else torch.randn(n, 1, 576, generator=gen).to(torch.bfloat16)
    k_cache = torch.empty(len(table), page, 1, keys.shape[-1], dtype=keys.dtype)
    k_cache[table] = keys.view(len(table), page, 1, -1)
    dev = tarn_mla.device_type
    case = PagedCase(q=torch.randn(1, 1, 16, 576, generator=gen).to(torch.bfloat16).to(dev), k_cache=k_cache.to(dev),
                     block_table=torch.tensor([table], dtype=torch.int32, device=dev),
                     seqlens=torch.tensor([n], dtype=torch.int32, device=dev), softmax_scale=576**-0.5, causal=False)
    out, lse, num_splits = run(case, 1, monkeypatch)
    assert num_splits.tolist() == [0, 1], "the sequence is not one piece"
    check_against_reference(case, out, lse)


@pytest.mark.skipif(not emulated, reason="the multiprocessor count is a setting of the emulated GPU")
def test_as_many_pieces_as_the_largest_combine_accepts(monkeypatch):
    """32 partitions pick the 32-piece combine; a sequence cut into exactly 32 pieces is merged.

    187 key blocks over 32 partitions: payload ceil(192 / 32) + 5 = 11, so 31 pieces of 6 blocks
    and a last one of 1."""
    case = make_paged_case([187 * 64], 16, 1, 1, torch.bfloat16, False, seed=5, device="cpu")
    out, lse, num_splits = run(case, 32, monkeypatch)
    assert num_splits.tolist() == [0, 32]
    check_against_reference(case, out, lse)


def test_query_of_length_one_ignores_causal(monkeypatch):
    case = make_paged_case([100, 7], 16, 1, 1, torch.bfloat16, False, seed=11, device=tarn_mla.device_type)
    plain = run(case, 8, monkeypatch)
    case.causal = True
    causal = run(case, 8, monkeypatch)
    assert torch.equal(plain[0], causal[0]) and torch.equal(plain[1], causal[1])


# ---- sparse decoding: each query token attends to its own chosen keys --------------------------------
def run_sparse(case, indices, sm_count, monkeypatch, **final):
    if emulated:
        monkeypatch.setenv("TARN_SIM_SM_COUNT", str(sm_count))
    b, s_q, h_q, _ = case.q.shape
    metadata, num_splits = tarn_mla.get_sparse_mla_metadata(b, s_q, indices.shape[-1], h_q, case.k_cache.shape[2])
    out, lse = tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, case.block_table, case.seqlens, case.head_dim_v,
                                              metadata, num_splits, softmax_scale=case.softmax_scale, indices=indices,
                                              kv_scale=case.kv_scale, **final)
    return out, lse, num_splits


# (element type, query heads, key heads, query length, key lengths, topk, multiprocessors, keys per page[,
#  softmax scale, when not 576^-0.5])
SPARSE_CASES = [
    # sets of one key block, sequences shorter than the set, an empty sequence
    (torch.bfloat16, 16, 1, 1, [300, 1, 0, 700], 64, 132, 64),
    # a set ending inside a key block, two tokens with their own sets, pages of one key
    (torch.float16, 128, 1, 2, [500, 130], 100, 16, 1),
    # long sets cut into pieces and merged, several key heads
    (torch.bfloat16, 16, 1, 2, [3000, 2500], 2048, 40, 256),
    (torch.float16, 32, 2, 1, [2100, 4000], 2048, 24, 64),
    (torch.bfloat16, 128, 1, 1, [5000], 2048, 16, 48),
    # e4m3 caches: a cut set of pages of 64, two tokens over pages of one key
    (E4m3(torch.bfloat16, 0.0137), 16, 1, 2, [3000, 700], 2048, 40, 64),
    (E4m3(torch.float16, 0.0211), 128, 1, 2, [500, 130], 100, 16, 1),
    # caches of scaled rows: a cut set over pages of 64, two tokens over pages of 100
    (ScaledRows(torch.bfloat16), 16, 1, 2, [3000, 700], 2048, 40, 64),
    (ScaledRows(torch.float16, torch.float8_e4m3fn), 128, 1, 2, [500, 130], 100, 16, 100),
    # scaled scores in the thousands (log-sum-exps near 1e4) over sets cut into pieces: a score left
    # out of a row maximum overflows the exponentials, and the combine must weigh the pieces relative
    # to their largest log-sum-exp
    (torch.float16, 16, 1, 2, [1500, 300], 1024, 8, 64, 200.0),
]


@pytest.mark.parametrize("dtype,h_q,h_k,s_q,seqlens,topk,sm_count,page,scale", [(*c, None)[:9] for c in SPARSE_CASES],
                         ids=[row_id(*c[:4], [f"top{c[5]}"], *c[6:]) for c in SPARSE_CASES])
def test_sparse_decoding_matches_reference(dtype, h_q, h_k, s_q, seqlens, topk, sm_count, page, scale, monkeypatch):
    """Sets with unused (-1) slots, positions past the sequence end or negative, repeated positions,
    and one token whose set names no key of its sequence (zeros and +inf)."""
    dtype, kv_scale, rows = cache_form(dtype)
    case = make_paged_case(seqlens, h_q, h_k, s_q, dtype, False, seed=topk + s_q, device=tarn_mla.device_type,
                           page=page, kv_scale=kv_scale, rows=rows)
    if scale is not None:
        with_large_scores(case, scale)
    indices = draw_indices(seqlens, s_q, topk, seed=topk, empty_tokens=((0, s_q - 1),)).to(tarn_mla.device_type)
    out, lse, num_splits = run_sparse(case, indices, sm_count, monkeypatch)
    if rows is not None:
        assert_rows_are_their_dequantised_tiles(case, dtype, lambda: run_sparse(case, indices, sm_count, monkeypatch),
                                                (out, lse))
    if topk >= 1024:
        assert num_splits[-1] > len(seqlens) * s_q, "no set was cut into pieces"
    ref = reference_sparse_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                                     indices.cpu(), case.head_dim_v, case.softmax_scale,
                                     None if kv_scale is None else case.kv_scale.cpu())
    check_against_reference(case, out, lse, ref)
    if kv_scale is not None:
        assert_codes_widen_exactly(case, dtype, lambda: run_sparse(case, indices, sm_count, monkeypatch))


def test_sparse_set_of_every_key_is_dense_attention(monkeypatch):
    """A one-token query whose set is every position in order walks the same key blocks with the
    same schedule as dense decoding: the results are bitwise those of the dense call."""
    seqlens = [1000, 1000, 1000]
    case = make_paged_case(seqlens, 16, 1, 1, torch.bfloat16, False, seed=9, device=tarn_mla.device_type, page=32)
    dense = run(case, 8, monkeypatch)
    indices = torch.arange(1000, dtype=torch.int32).expand(3, 1, 1000).contiguous()
    sparse = run_sparse(case, indices.to(tarn_mla.device_type), 8, monkeypatch)
    assert dense[2][-1] > 3, "no sequence was cut into pieces"
    assert torch.equal(sparse[0], dense[0]) and torch.equal(sparse[1], dense[1])


# ---- packed queries: each sequence its own number of query tokens ----------------------------------
def pack(case, qlens, indices=None):
    """The case's queries packed (total_q, h_q, 576): sequence b's last qlens[b] tokens, which see under
    causal masking what the same tokens of the padded case see. Returns (q, cu_seqlens_q, indices)."""
    s_q = case.q.shape[1]
    q = torch.cat([case.q[b, s_q - n:] for b, n in enumerate(qlens)])
    cu = torch.tensor([0, *torch.tensor(qlens).cumsum(0).tolist()], dtype=torch.int32, device=q.device)
    if indices is not None:
        indices = torch.cat([indices[b, s_q - n:] for b, n in enumerate(qlens)])
    return q, cu, indices


def run_packed(case, qlens, sm_count, monkeypatch, indices=None, **final):
    if emulated:
        monkeypatch.setenv("TARN_SIM_SM_COUNT", str(sm_count))
    q, cu, packed_indices = pack(case, qlens, indices)
    h_q, h_k = q.shape[1], case.k_cache.shape[2]
    if indices is None:
        metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, h_q // h_k, h_k, cu_seqlens_q=cu,
                                                         total_q=q.shape[0])
    else:
        metadata, num_splits = tarn_mla.get_sparse_mla_metadata(q.shape[0], 1, indices.shape[-1], h_q, h_k)
    out, lse = tarn_mla.tarn_mla_with_kvcache(q, case.k_cache, case.block_table, case.seqlens, case.head_dim_v,
                                              metadata, num_splits, softmax_scale=case.softmax_scale,
                                              causal=case.causal, indices=packed_indices, kv_scale=case.kv_scale,
                                              cu_seqlens_q=cu, **final)
    assert out.shape == (q.shape[0], h_q, case.head_dim_v) and lse.shape == (h_q, q.shape[0])
    return out, lse, num_splits


def padded(case, qlens, out, lse, ref):
    """Packed results in the padded case's layout, the reference's values where no token was packed, so
    that the padded check's messages name (batch, head, token of the padded query, column)."""
    ref_out, ref_lse = (t.clone() for t in ref)
    s_q, start = case.q.shape[1], 0
    for b, n in enumerate(qlens):
        ref_out[b, s_q - n:] = out[start:start + n].cpu().double()
        ref_lse[b, :, s_q - n:] = lse[:, start:start + n].cpu().double()
        start += n
    return ref_out, ref_lse


# (element type, query heads, key heads, query lengths, causal, key lengths, multiprocessors, keys per page)
PACKED_CASES = [
    # mixed 0-8 tokens (a sequence without tokens between others), a sequence without keys, tokens that
    # see exactly one key (7 tokens over 7 keys) and every key, pieces of cut sequences
    (torch.bfloat16, 16, 1, [1, 3, 0, 5, 8, 2, 7], True, [100, 300, 50, 2000, 8, 0, 7], 8, 64),
    (torch.float16, 32, 2, [4, 0, 7, 1, 2], True, [64, 130, 7, 1, 900], 24, 1),
    # 128 heads: two query tiles per token; more tokens than keys (early tokens see nothing)
    (torch.bfloat16, 128, 1, [2, 8, 1, 5], True, [1000, 64, 5, 3], 16, 64),
    # a short extend of 200 tokens beside decoding sequences, cut over many partitions
    (torch.float16, 16, 1, [200, 1, 0, 3], True, [300, 2700, 10, 2000], 12, 64),
    (torch.bfloat16, 16, 1, [3, 1, 6, 0], False, [500, 2, 90, 40], 8, 1),
    # every sequence without tokens: nothing to compute
    (torch.bfloat16, 16, 1, [0, 0], True, [100, 5], 8, 64),
    # three key heads whose log-sum-exp rows lie 80 folded rows apart: a head stride of no other size
    # of the call (64-row tiles, 5 tokens, 16 folded heads, 2 units in tables of 4), the last sequence
    # cut (its rows merged by the combine) and the first whole (written by the attention kernel)
    (torch.bfloat16, 48, 3, [3, 0, 2], True, [300, 40, 1000], 8, 64),
    (E4m3(torch.bfloat16, 0.0137), 16, 1, [1, 3, 5], True, [200, 65, 1500], 8, 64),
    (E4m3(torch.float16, 0.0211), 128, 1, [2, 1, 4], True, [700, 130, 5], 16, 1),
    (ScaledRows(torch.bfloat16), 16, 1, [1, 3, 5], True, [200, 65, 1500], 8, 64),
    (ScaledRows(torch.float16, torch.float8_e4m3fn), 32, 4, [0, 2, 6], True, [130, 300, 16], 24, 100),
]


@pytest.mark.parametrize("dtype,h_q,h_k,qlens,causal,seqlens,sm_count,page", PACKED_CASES,
                         ids=[row_id(c[0], c[1], c[2], "".join(map(str, c[3]))[:12], ["causal"] * c[4], *c[6:])
                              for c in PACKED_CASES])
def test_packed_queries_match_reference(dtype, h_q, h_k, qlens, causal, seqlens, sm_count, page, monkeypatch):
    """Each sequence attends with its own tokens (token t of q_b sees keys 0 .. n - q_b + t under
    causal masking), whatever the others have."""
    dtype, kv_scale, rows = cache_form(dtype)
    case = make_paged_case(seqlens, h_q, h_k, max(max(qlens), 1), dtype, causal, seed=sum(qlens) + len(seqlens),
                           device=tarn_mla.device_type, page=page, kv_scale=kv_scale, rows=rows)
    ref = reference_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                              case.head_dim_v, case.softmax_scale, case.causal,
                              None if kv_scale is None else case.kv_scale.cpu())
    out, lse, _ = run_packed(case, qlens, sm_count, monkeypatch)
    if rows is not None:
        assert_rows_are_their_dequantised_tiles(case, dtype, lambda: run_packed(case, qlens, sm_count, monkeypatch),
                                                (out, lse))
    check_against_reference(case, *padded(case, qlens, out, lse, ref), ref)
    if emulated:
        monkeypatch.setenv("TARN_SIM_CHECKS", "0")
        fast_out, fast_lse, _ = run_packed(case, qlens, sm_count, monkeypatch)
        assert torch.equal(fast_out, out) and torch.equal(fast_lse, lse), "results-only launch differs from the checked one"
    if kv_scale is not None:
        assert_codes_widen_exactly(case, dtype, lambda: run_packed(case, qlens, sm_count, monkeypatch))


@pytest.mark.parametrize("h_q,h_k,s_q,page", [(16, 1, 2, 64), (32, 4, 4, 1), (16, 2, 8, 64)])
def test_uniform_packing_is_the_padded_call(h_q, h_k, s_q, page, monkeypatch):
    """Sequences of one length given through cu_seqlens_q: with one query tile per sequence and key
    head the units are the sequences, so the schedule is the padded call's and so are the results,
    bit for bit."""
    seqlens = [3000, 70, 0, 600, 1]
    case = make_paged_case(seqlens, h_q, h_k, s_q, torch.bfloat16, True, seed=s_q, device=tarn_mla.device_type,
                           page=page)
    out, lse, splits = run(case, 12, monkeypatch)
    p_out, p_lse, p_splits = run_packed(case, [s_q] * len(seqlens), 12, monkeypatch)
    assert splits[-1] > len(seqlens), "no sequence was cut"
    words = tarn_mla.packed_schedule_parts(p_splits)
    assert words.num_splits.tolist() == splits.tolist()
    b = len(seqlens)
    assert torch.equal(p_out, out.reshape(b * s_q, h_q, -1)), "packed output differs from the padded call's"
    assert torch.equal(p_lse, lse.transpose(0, 1).reshape(h_q, b * s_q)), "packed log-sum-exp differs"


# (query heads, key heads, query lengths, key lengths, topk, multiprocessors, keys per page)
PACKED_SPARSE_CASES = [
    (16, 1, [1, 3, 0, 2], [300, 3000, 50, 0], 2048, 24, 64),
    (128, 1, [2, 1, 3], [500, 130, 64], 100, 16, 1),
]


@pytest.mark.parametrize("h_q,h_k,qlens,seqlens,topk,sm_count,page", PACKED_SPARSE_CASES)
def test_packed_sparse_decoding_matches_reference(h_q, h_k, qlens, seqlens, topk, sm_count, page, monkeypatch):
    """Each packed token finds its sequence (key length and page table) in the offsets."""
    case = make_paged_case(seqlens, h_q, h_k, max(qlens), torch.bfloat16, False, seed=topk, device=tarn_mla.device_type,
                           page=page)
    indices = draw_indices(seqlens, max(qlens), topk, seed=topk, empty_tokens=((0, max(qlens) - 1),))
    ref = reference_sparse_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                                     indices, case.head_dim_v, case.softmax_scale)
    out, lse, _ = run_packed(case, qlens, sm_count, monkeypatch, indices=indices.to(tarn_mla.device_type))
    check_against_reference(case, *padded(case, qlens, out, lse, ref), ref)


# ---- the call's final states: the base of its log-sum-exps and an attention sink per query head ----
def drawn_sinks(plain_lse, h_q):
    """Sink logits per query head around the head's log-sum-exps, so that rows on either side of their
    sink are common: its mean finite log-sum-exp plus offsets from -4 to +4 (a lone head's: 0), and with more than two
    heads, head 1's 300 above (out near 0 and lse' the sink: the sink's term is the reference of the
    sum) and head 2's -inf (no sink but for the rows without keys)."""
    lse = plain_lse.transpose(0, 1).reshape(h_q, -1)
    finite = torch.isfinite(lse)
    mean = torch.where(finite, lse, 0.0).sum(1) / finite.sum(1).clamp(min=1)
    sinks = mean + (torch.linspace(-4, 4, h_q, dtype=torch.float64) if h_q > 1 else 0.0)
    if h_q > 2:
        sinks[1], sinks[2] = mean[1] + 300, -math.inf
    return sinks.float().to(tarn_mla.device_type)


def assert_base_2_is_the_conversion(lse2, lse_e, keys):
    """lse2 = lse_e log2(e) within one rounding of each term the two forms round apart: a row's scaled
    maximum (at most |lse| + lg2 of its keys in size) and lg2 of its sum (at most lg2 of its keys; with
    a sink above the row, the sink and lg2 of 1 + the row's share), doubled for float32's log2(e) and
    ln 2. Infinite rows are the same infinity."""
    got, want = lse2.cpu().double(), lse_e.cpu().double() * math.log2(math.e)
    inf = torch.isinf(want)
    assert torch.equal(torch.isinf(got), inf) and torch.equal(got[inf], want[inf]), "base 2 moved an infinite row"
    err = torch.where(inf, 0.0, got - want).abs()
    bound = 2.0**-23 * (want.abs() + 2 * math.log2(keys + 1))
    if (err > bound).any():
        at = tuple(int(i) for i in ((err - bound) > 0).nonzero()[0])
        pytest.fail(f"base-2 log-sum-exp {got[at].item():.9g} at {at} is not the base-e one {lse_e.cpu()[at].item():.9g} "
                    f"times log2(e), {want[at].item():.9g}, within one rounding ({bound[at].item():.3g})")


# (form, element type, query heads, key heads, query length (packed: lengths), causal, key lengths, topk,
#  multiprocessors, keys per page)
FINAL_STATE_CASES = [
    # cut and whole sequences and one without keys; the same rows with one partition, none cut (the
    # epilogue makes every row the combine made before)
    ("dense", torch.bfloat16, 16, 1, 1, False, [0, 1, 63, 300, 2000], None, 132, 64),
    ("dense", torch.bfloat16, 16, 1, 1, False, [0, 1, 63, 300, 2000], None, 1, 64),
    # several key heads (each query head its own sink), causal multi-token queries, tokens that see no key
    ("dense", torch.float16, 32, 4, 4, True, [130, 3, 700], None, 24, 64),
    ("dense", torch.bfloat16, 16, 1, 2, True, [1, 500, 0], None, 8, 64),
    # one head over 100 causal tokens: cut pieces without a key visible to early tokens
    ("dense", torch.bfloat16, 1, 1, 100, True, [130, 230, 90], None, 132, 64),
    # an e4m3 cache: its scale is in the exponentials' factor the sink is compared with
    ("dense", E4m3(torch.bfloat16, 0.0137), 16, 2, 2, True, [65, 700, 1], None, 16, 32),
    # sparse sets cut into pieces, and sets of two key blocks none of which is cut
    ("sparse", torch.bfloat16, 16, 1, 2, False, [3000, 300], 2048, 40, 64),
    ("sparse", torch.float16, 128, 1, 1, False, [500, 130], 100, 16, 1),
    ("packed", torch.bfloat16, 16, 1, [1, 3, 0, 5], True, [100, 2000, 50, 8], None, 8, 64),
    ("packed", torch.bfloat16, 48, 3, [3, 0, 2], True, [300, 40, 1000], None, 8, 64),
    ("packed-sparse", torch.bfloat16, 16, 1, [1, 3, 0, 2], False, [300, 3000, 50, 0], 2048, 24, 64),
]


@pytest.mark.parametrize("form,dtype,h_q,h_k,s_q,causal,seqlens,topk,sm_count,page", FINAL_STATE_CASES,
                         ids=[f"{c[0]}-" + row_id(c[1], c[2], c[3], "".join(map(str, c[4])) if isinstance(c[4], list)
                                                  else c[4], ["causal"] * c[5] + ([f"top{c[7]}"] if c[7] else []),
                                                  *c[8:]) for c in FINAL_STATE_CASES])
def test_decoding_matches_reference_in_base_2_and_with_sinks(form, dtype, h_q, h_k, s_q, causal, seqlens, topk,
                                                             sm_count, page, monkeypatch):
    """Each call of the case in base 2, with a sink per head, and both, against the float64 reference
    with the sink applied once; the base changes no output bit and the log-sum-exps only by their
    conversion; a sink of -inf is no sink but for the rows without keys (-inf, its value, not +inf)."""
    dtype, kv_scale, rows = cache_form(dtype)
    qlens = s_q if form.startswith("packed") else None
    tokens = max(max(qlens), 1) if qlens else s_q
    case = make_paged_case(seqlens, h_q, h_k, tokens, dtype, causal, seed=len(seqlens) + tokens,
                           device=tarn_mla.device_type, page=page, kv_scale=kv_scale, rows=rows)
    cpu_scale = None if kv_scale is None else case.kv_scale.cpu()
    if topk:
        indices = draw_indices(seqlens, tokens, topk, seed=topk, empty_tokens=((0, tokens - 1),))
        ref = reference_sparse_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                                         indices, case.head_dim_v, case.softmax_scale, cpu_scale)
        indices = indices.to(tarn_mla.device_type)
    else:
        indices = None
        ref = reference_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                                  case.head_dim_v, case.softmax_scale, case.causal, cpu_scale)

    def call(**final):
        if qlens:
            return run_packed(case, qlens, sm_count, monkeypatch, indices=indices, **final)[:2]
        if indices is not None:
            return run_sparse(case, indices, sm_count, monkeypatch, **final)[:2]
        return run(case, sm_count, monkeypatch, **final)[:2]

    def check(results, lse_base=math.e, sink=None):
        if qlens:
            expected = final_states(ref, lse_base, sink)[:2]
            results = padded(case, qlens, *results, expected)
        check_against_reference(case, *results, ref, lse_base=lse_base, sink=sink)

    plain = call()
    sinks = drawn_sinks(ref[1], h_q)
    results = {(base, sink is not None): call(lse_base=base, sink=sink)
               for base in (2, math.e) for sink in (None, sinks) if (base, sink) != (math.e, None)}
    for (base, with_sinks), got in results.items():
        check(got, base, sinks if with_sinks else None)
    keys = max([*seqlens, topk or 0])
    for e_results, base2_results in ((plain, results[2, False]), (results[math.e, True], results[2, True])):
        assert_equal_results("base 2 changed the output", base2_results[:1], e_results[:1])
        assert_base_2_is_the_conversion(base2_results[1], e_results[1], keys)

    out, lse = call(sink=torch.full((h_q,), -math.inf, device=tarn_mla.device_type))
    empty = plain[1] == math.inf
    assert_equal_results("a sink of -inf changed a row", (out, torch.where(empty, math.inf, lse)), plain)
    assert (lse[empty] == -math.inf).all(), "a row without keys under a sink of -inf must give -inf"

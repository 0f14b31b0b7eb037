"""Decode context parallelism on the emulated GPU: each sequence's keys split by interleaving between
the ranks of a group (global key g on rank g % W as its local key g // W), the forward run on every
rank over its own cache, page table and key lengths with its cp_rank, and the ranks' states merged
by merge_attention_states.

Bounds. Each rank's state is checked against the float64 attention over its own keys under the
global causal rule, within the forward's bounds (tests/test_attention.py). The merge of the states
is checked against the float64 attention over all keys: each rank's out is within 2u(vmax + |ref_r|)
<= 4u vmax (+ the dequantisation terms of a cache of scaled rows) and its lse within delta (the
forward's lse bound), which moves its weight by a factor within e^(2 delta), and the merged out is
rounded once more (u |ref|): |out - ref| <= 4u vmax + 2.2 delta vmax + u |ref| + two half subnormal
steps; the merged lse within delta and the merge's float32 roundings (2^-20).
"""

import dataclasses
import math

import pytest
import torch

import tarn_mla
from conftest import DEVICE, expect_check, traced
from tarn_mla.context_parallel import local_indices, local_seqlens
from tarn_mla_dev.reference import (draw_indices, make_paged_case, paged_cache, real_keys, reference_attention,
                                    reference_sparse_attention, unit_roundoff)
from test_attention import (SUBNORMAL_HALF_STEP, E4m3, ScaledRows, cache_form, check_against_reference,
                            dequantisation_terms, pack, padded, row_id)

FN = "mha_fwd_kvcache_mla"


def sequence_rows(case):
    """Each sequence's cached rows in key order, as bytes (n, h_k, row bytes): any cache form."""
    cache = case.k_cache.cpu().view(torch.uint8)
    page, h_k = cache.shape[1], cache.shape[2]
    rows = []
    for i, n in enumerate(case.seqlens.tolist()):
        pages = case.block_table[i, : (n + page - 1) // page].cpu().long()
        rows.append(cache[pages].reshape(-1, h_k, cache.shape[-1])[:n])
    return rows


def shard(case, rank, world, seed):
    """Rank ``rank``'s case: its interleaved share of every sequence's keys (global key j * world + rank
    as its key j) in a cache of its own, pages shuffled among spare ones, positions no sequence owns
    all 0xFF bytes (NaN in every cache form), and its local key lengths."""
    keys = [rows[rank::world] for rows in sequence_rows(case)]
    cache, table, spare = paged_cache(keys, case.k_cache.shape[1], 2, torch.Generator().manual_seed(seed))
    seqlens = local_seqlens(case.seqlens, rank, world)
    assert seqlens.cpu().tolist() == [len(k) for k in keys], "local_seqlens disagrees with the interleaving"
    return dataclasses.replace(case, k_cache=cache.view(case.k_cache.dtype).to(DEVICE), block_table=table.to(DEVICE),
                               seqlens=seqlens, spare_pages=spare)


def forward(case, qlens=None, **cp):
    """The forward over the case (packed: each sequence's last qlens[b] tokens), with these
    context-parallel arguments."""
    h_q, h_k = case.q.shape[2], case.k_cache.shape[2]
    if qlens is None:
        q, cu = case.q, None
        metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, q.shape[1] * h_q // h_k, h_k)
    else:
        q, cu, _ = pack(case, qlens)
        metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, h_q // h_k, h_k, cu_seqlens_q=cu,
                                                         total_q=q.shape[0])
    return tarn_mla.tarn_mla_with_kvcache(q, case.k_cache, case.block_table, case.seqlens, case.head_dim_v, metadata,
                                          num_splits, softmax_scale=case.softmax_scale, causal=case.causal,
                                          kv_scale=case.kv_scale, cu_seqlens_q=cu, **cp)


def reference(case, **cp):
    kv_scale = None if case.kv_scale is None else case.kv_scale.cpu()
    if cp.get("global_seqlens") is not None:
        cp["global_seqlens"] = cp["global_seqlens"].cpu()
    return reference_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                               case.head_dim_v, case.softmax_scale, case.causal, kv_scale, **cp)


def in_padded_rows(case, qlens, out, lse, ref):
    """Results in the padded case's row order (packed ones placed where their tokens stand)."""
    return (out.cpu().double(), lse.cpu().double()) if qlens is None else padded(case, qlens, out, lse, ref)


def check_merged(case, qlens, out, lse, ref, rank_refs):
    """The merged state against the float64 attention over all keys (the module's bound), naming the
    first element past it. Rows that see no key on any rank: zeros and -inf."""
    ref_out, ref_lse = ref
    out, lse = in_padded_rows(case, qlens, out, lse, ref)
    u = unit_roundoff(case.q.dtype)
    eta = SUBNORMAL_HALF_STEP[case.q.dtype]
    values = real_keys(case.k_cache.cpu(), None if case.kv_scale is None else case.kv_scale.cpu())
    vmax = values[..., : case.head_dim_v].nan_to_num(0.0).abs().max().double()
    # every rank's lse bound: its |lse| may exceed the whole sequence's
    magnitude = torch.stack([r[1].abs().nan_to_num(0.0, 0.0, 0.0) for r in rank_refs]).amax(0)
    delta = 5e-4 + 2**-21 * torch.maximum(magnitude, ref_lse.abs().nan_to_num(0.0, 0.0, 0.0))
    out_extra = 0.0
    dequantised = dequantisation_terms(case, values)
    if dequantised is not None:  # over all of a sequence's keys, at least each rank's share
        score_change, out_factor, deq_eta = dequantised
        delta = delta + score_change
        out_extra = out_factor * vmax + deq_eta
    bound = 4 * u * vmax + 2.2 * delta.transpose(1, 2)[..., None] * vmax + u * ref_out.abs() + 2 * eta + out_extra
    err = (out - ref_out).abs()
    if (err > bound).any():
        b, t, h, c = (int(i) for i in torch.unravel_index((err - bound).argmax(), err.shape))
        pytest.fail(f"merged out off by {err[b, t, h, c]:.3g} (bound {bound[b, t, h, c]:.3g}) at batch {b}, head {h}, "
                    f"token {t}, column {c}")
    empty = ref_lse == math.inf
    assert torch.equal(lse.isinf(), empty), f"rows without keys differ: merged at {lse.isinf().nonzero().tolist()[:4]}, " \
                                            f"reference at {empty.nonzero().tolist()[:4]} (batch, head, token)"
    assert (out.transpose(1, 2)[empty] == 0).all(), "a row without keys got a nonzero merged out"
    lse_err = torch.where(empty, 0.0, lse - ref_lse).abs()
    if (lse_err > delta + 2**-20).any():
        b, h, t = (int(i) for i in torch.unravel_index((lse_err - delta).argmax(), lse_err.shape))
        pytest.fail(f"merged lse off by {lse_err[b, h, t]:.3g} at batch {b}, head {h}, token {t}")


# (cache form, query heads, key heads, query length or packed lengths, causal, global key lengths, ranks,
#  multiprocessors, keys per page)
CASES = [
    # several causal tokens; sequences shorter than the group (1 key: rank 1 holds none; 0 keys) and
    # more tokens than keys; a long one cut into pieces on each rank
    (torch.bfloat16, 16, 1, 2, True, [300, 1, 3, 0, 1300], 2, 8, 64),
    (torch.float16, 32, 4, 4, True, [700, 3, 2, 1, 64], 4, 24, 16),
    # one token, not causal: nothing but the split of the keys
    (torch.bfloat16, 16, 1, 1, False, [2000, 5, 0, 2], 4, 8, 64),
    # 100 causal tokens over 2 query tiles: the tile's rows count their tokens to the sequence's end
    (torch.bfloat16, 1, 1, 100, True, [260, 90, 7], 2, 6, 64),
    (torch.float16, 16, 1, 3, True, [1000, 2, 130], 4, 8, 1),
    # e4m3 caches: one scale, and scaled rows (uint8 and float8_e4m3fn storage)
    (E4m3(torch.bfloat16, 0.0137), 16, 2, 2, True, [65, 200, 1], 4, 8, 32),
    (E4m3(torch.float16, 0.0211), 32, 1, 3, True, [900, 4], 2, 12, 64),
    (ScaledRows(torch.float16), 16, 1, 3, True, [130, 3, 300], 2, 8, 64),
    (ScaledRows(torch.bfloat16, torch.float8_e4m3fn), 16, 2, 2, True, [65, 2, 200], 4, 8, 100),
    # packed queries: each sequence its own tokens, one without any, empty shards
    (torch.bfloat16, 16, 1, [1, 3, 0, 5, 2], True, [100, 300, 50, 2, 0], 4, 8, 64),
    (torch.float16, 32, 2, [4, 1, 7], True, [1500, 3, 64], 2, 16, 1),
    (E4m3(torch.bfloat16, 0.0093), 16, 1, [2, 1, 4], True, [700, 3, 5], 2, 16, 64),
    (ScaledRows(torch.bfloat16), 16, 1, [3, 0, 2], True, [200, 1, 65], 4, 8, 64),
]


def case_id(form, h_q, h_k, tokens, causal, seqlens, world, sm_count, page):
    packed = isinstance(tokens, list)
    s_q = "".join(map(str, tokens))[:12] if packed else tokens
    return f"w{world}-" + row_id(form, h_q, h_k, s_q, ["packed"] * packed + ["causal"] * causal, sm_count, page)


@pytest.mark.parametrize("form,h_q,h_k,tokens,causal,seqlens,world,sm_count,page", CASES,
                         ids=[case_id(*c) for c in CASES])
def test_merged_ranks_are_the_attention_over_all_keys(form, h_q, h_k, tokens, causal, seqlens, world, sm_count, page,
                                                      monkeypatch):
    """Every rank's state is its keys' attention under the global causal rule, a rank without keys of
    a sequence gives zeros and +inf there, and the merge of the ranks is the attention over all keys."""
    monkeypatch.setenv("TARN_SIM_SM_COUNT", str(sm_count))
    dtype, kv_scale, rows = cache_form(form)
    qlens = tokens if isinstance(tokens, list) else None
    s_q = max(max(qlens), 1) if qlens else tokens
    case = make_paged_case(seqlens, h_q, h_k, s_q, dtype, causal, seed=world * 10 + len(seqlens), device=DEVICE,
                           page=page, kv_scale=kv_scale, rows=rows)
    global_seqlens = case.seqlens
    outs, lses, rank_refs = [], [], []
    for rank in range(world):
        local = shard(case, rank, world, seed=rank)
        out, lse = forward(local, qlens, cp_rank=rank, cp_world=world, cp_global_seqlens=global_seqlens)
        ref = reference(local, global_seqlens=global_seqlens, cp_rank=rank, cp_world=world)
        try:
            check_against_reference(local, *in_padded_rows(local, qlens, out, lse, ref), ref)
        except (pytest.fail.Exception, AssertionError) as e:
            pytest.fail(f"rank {rank} of {world}, over its own keys: {e}")
        for b in (local.seqlens == 0).nonzero().flatten().tolist():  # empty shards: the forward's empty rows
            rows_of_b = slice(sum(qlens[:b]), sum(qlens[:b + 1])) if qlens else b
            got_lse = lse[:, rows_of_b] if qlens else lse[b]
            assert (got_lse == math.inf).all() and (out[rows_of_b] == 0).all(), \
                f"rank {rank} holds no key of sequence {b}: its rows must be zeros and +inf"
        outs.append(out)
        lses.append(lse)
        rank_refs.append(ref)
    merged_out, merged_lse = tarn_mla.merge_attention_states(outs, lses)
    assert (merged_lse[merged_lse.isinf()] < 0).all(), "rows empty on every rank merge to -inf"
    check_merged(case, qlens, merged_out, merged_lse, reference(case), rank_refs)


def test_calls_without_a_group_are_unchanged(monkeypatch):
    """The defaults spelled out, and global lengths given to a group of one (they are the local
    ones), give the call without the arguments bit for bit."""
    monkeypatch.setenv("TARN_SIM_SM_COUNT", "8")
    case = make_paged_case([300, 1, 0, 1300], 16, 1, 3, torch.bfloat16, True, seed=4, device=DEVICE)
    plain = forward(case)
    for cp in (dict(cp_rank=0, cp_world=1), dict(cp_rank=0, cp_world=1, cp_global_seqlens=case.seqlens)):
        got = forward(case, **cp)
        assert torch.equal(got[0], plain[0]) and torch.equal(got[1], plain[1]), f"{cp} changed the results"


def test_the_causal_rule_reads_the_global_lengths(monkeypatch):
    """Two global lengths with the same local ones (rank 1 of 2 holds 2 keys of 4 and of 5): the
    global length decides what the query's tokens see, so the results must follow it."""
    monkeypatch.setenv("TARN_SIM_SM_COUNT", "8")
    case = make_paged_case([5], 16, 1, 2, torch.bfloat16, True, seed=9, device=DEVICE)
    local = shard(case, 1, 2, seed=0)
    results = []
    for n in (4, 5):
        global_seqlens = torch.tensor([n], dtype=torch.int32, device=DEVICE)
        assert local_seqlens(global_seqlens, 1, 2).tolist() == local.seqlens.tolist()
        out, lse = forward(local, cp_rank=1, cp_world=2, cp_global_seqlens=global_seqlens)
        ref = reference(local, global_seqlens=global_seqlens, cp_rank=1, cp_world=2)
        check_against_reference(local, out, lse, ref)
        results.append(lse)
    # N = 4: token 0 at position 2 sees global key 1 only; N = 5: at position 3, keys 1 and 3
    assert not torch.equal(results[0][0, :, 0], results[1][0, :, 0])


@pytest.mark.parametrize("global_length, sees", [(2**31 - 1, "every local key"), (0, "no key"), (-7, "no key")])
def test_global_lengths_that_disagree_stay_within_the_ranks_keys(global_length, sees, monkeypatch):
    """Global lengths past the local ones (up to 2^31 - 1, whose positions must not overflow) let every
    token see every key of the rank, never one past its end (the cache's NaN tails); none left
    (0, negative) hides every key."""
    monkeypatch.setenv("TARN_SIM_SM_COUNT", "8")
    case = make_paged_case([300, 3], 16, 1, 3, torch.bfloat16, True, seed=6, device=DEVICE)
    local = shard(case, 1, 2, seed=0)
    global_seqlens = torch.full((2,), global_length, dtype=torch.int32, device=DEVICE)
    out, lse = forward(local, cp_rank=1, cp_world=2, cp_global_seqlens=global_seqlens)
    if sees == "no key":
        assert (lse == math.inf).all() and (out == 0).all(), f"global length {global_length}: rows must be empty"
    else:
        check_against_reference(local, out, lse, reference(dataclasses.replace(local, causal=False)))


def test_compiled_rank_step_is_bit_identical(monkeypatch):
    """A rank's step in a full graph (schedule and forward, the group's arguments as constants and the
    global lengths as an input): the eager results bit for bit, and the same graph takes new global
    lengths, which the kernels read on the device."""
    monkeypatch.setenv("TARN_SIM_SM_COUNT", "8")

    def step(q, k_cache, block_table, seqlens, global_seqlens):
        metadata = tarn_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2], 1)
        return tarn_mla.tarn_mla_with_kvcache(q, k_cache, block_table, seqlens, 512, *metadata, causal=True,
                                              cp_rank=1, cp_world=2, cp_global_seqlens=global_seqlens)

    case = make_paged_case([9, 130], 16, 1, 2, torch.bfloat16, True, seed=8, device=DEVICE)
    local = shard(case, 1, 2, seed=0)
    global_seqlens = case.seqlens.clone()
    args = (local.q, local.k_cache, local.block_table, local.seqlens, global_seqlens)
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    got, expected = compiled(*args), step(*args)
    assert all(torch.equal(g, e) for g, e in zip(got, expected)), "the compiled rank step differs from eager"
    global_seqlens.copy_(torch.tensor([8, 131]))  # the same local lengths (rank 1 of 2: 4 and 65 keys)
    again = compiled(*args)
    assert all(torch.equal(g, e) for g, e in zip(again, step(*args)))
    assert not torch.equal(again[1], got[1]), "the graph kept the old global lengths"


def test_sparse_calls_take_local_index_sets(monkeypatch):
    """Sparse decoding: every rank's index sets are the global ones as its local positions
    (context_parallel.local_indices); merged, the ranks give the sparse attention over all keys."""
    monkeypatch.setenv("TARN_SIM_SM_COUNT", "8")
    seqlens, s_q, topk, world = [300, 2, 0, 1000], 2, 64, 4
    case = make_paged_case(seqlens, 16, 1, s_q, torch.bfloat16, False, seed=3, device=DEVICE)
    indices = draw_indices(seqlens, s_q, topk, seed=3)
    outs, lses = [], []
    for rank in range(world):
        local = shard(case, rank, world, seed=rank)
        metadata, num_splits = tarn_mla.get_sparse_mla_metadata(len(seqlens), s_q, topk, 16, 1)
        local_idx = local_indices(indices, rank, world).to(DEVICE)
        out, lse = tarn_mla.tarn_mla_with_kvcache(case.q, local.k_cache, local.block_table, local.seqlens, 512,
                                                  metadata, num_splits, softmax_scale=case.softmax_scale,
                                                  indices=local_idx, cp_rank=rank, cp_world=world)
        outs.append(out)
        lses.append(lse)
    merged_out, merged_lse = tarn_mla.merge_attention_states(outs, lses)
    ref = reference_sparse_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                                     indices, 512, case.softmax_scale)
    check_merged(case, None, merged_out, merged_lse, ref, [ref])


def test_local_index_sets_and_lengths():
    """The helpers' interleaving: what rank r of W holds of global keys, and where."""
    indices = torch.tensor([[[0, 1, 2, 3, 4, 5, 6, 7, -1, 9]]], dtype=torch.int32)
    assert local_indices(indices, 1, 4).tolist() == [[[-1, 0, -1, -1, -1, 1, -1, -1, -1, 2]]]
    assert local_indices(indices, 0, 1).tolist() == indices.tolist()
    lengths = torch.tensor([0, 1, 2, 3, 4, 5, 9], dtype=torch.int32)
    assert [local_seqlens(lengths, r, 4).tolist() for r in range(4)] == [
        [0, 1, 1, 1, 1, 2, 3], [0, 0, 1, 1, 1, 1, 2], [0, 0, 0, 1, 1, 1, 2], [0, 0, 0, 0, 1, 1, 2]]
    with pytest.raises(ValueError, match="cp_rank must lie in"):
        local_seqlens(lengths, 4, 4)


def test_validate_names_a_share_that_is_not_the_ranks(monkeypatch):
    """The validating helper reads the global lengths and names a local length that is not the
    rank's interleaved share of its sequence."""
    case = make_paged_case([300, 3, 0], 16, 1, 2, torch.bfloat16, True, seed=1, device=DEVICE)
    local = shard(case, 2, 4, seed=0)
    metadata, num_splits = tarn_mla.get_mla_metadata(local.seqlens, 32, 1)
    args = (local.k_cache, local.seqlens, local.block_table, metadata, num_splits)
    tarn_mla.validate.check_decode_inputs(*args, cp_rank=2, cp_world=4, cp_global_seqlens=case.seqlens)
    wrong = torch.tensor([300, 2, 0], dtype=torch.int32, device=DEVICE)  # 2 keys: none on rank 2
    with pytest.raises(ValueError, match=r"sequence 1 has 1 keys on rank 2 of 4, but its global length 2 puts 0 "
                                         r"there"):
        tarn_mla.validate.check_decode_inputs(*args, cp_rank=2, cp_world=4, cp_global_seqlens=wrong)


# ---- refusals --------------------------------------------------------------------------------------
def call_args(seqlen_q=2, causal=True, **cp):
    """Arguments of a causal call of rank 1 of 2 in schema order, with these context-parallel ones."""
    lens = torch.tensor([100, 3], dtype=torch.int32, device=DEVICE)
    kcache = torch.randn(4, 64, 1, 576, device=DEVICE).to(torch.bfloat16)
    metadata, num_splits = tarn_mla.get_mla_metadata(lens, seqlen_q * 16, 1)
    return dict(q=torch.randn(2, seqlen_q, 16, 576, device=DEVICE).to(torch.bfloat16), kcache=kcache,
                vcache_=kcache[..., :512], head_size_v=512, seqlens_k=lens,
                block_table=torch.arange(4, dtype=torch.int32, device=DEVICE).view(2, 2), softmax_scale=0.05,
                is_causal_=causal, tile_scheduler_metadata=metadata, num_splits=num_splits, indices=None,
                kv_scale=None, cu_seqlens_q=None, **{"cp_rank": 1, "cp_world": 2, "cp_global_seqlens": None, **cp})


GLOBAL = torch.tensor([200, 6], dtype=torch.int32, device=DEVICE)
REFUSALS = [
    # (case, arguments, line, message)
    ("no ranks", dict(cp_rank=0, cp_world=0), 131,
     "cp_world must be at least 1 (the ranks of the context-parallel group; 1 without one), got 0"),
    ("rank past the group", dict(cp_rank=2, cp_world=2), 131, "cp_rank must lie in [0, cp_world) = [0, 2), got 2"),
    ("negative rank", dict(cp_rank=-1, cp_world=2), 131, "cp_rank must lie in [0, cp_world) = [0, 2), got -1"),
    ("causal tokens without global lengths", dict(), 132,
     "causal attention of several query tokens under context parallelism (cp_world = 2) needs cp_global_seqlens, "
     "each sequence's key length over the whole group: the local lengths leave the global query positions open"),
    ("global lengths of another batch", dict(cp_global_seqlens=GLOBAL[:1]), 132,
     "cp_global_seqlens must have shape (batch_size) = (2), each sequence's key length over the whole group, "
     "got [1]"),
    ("global lengths of int64", dict(cp_global_seqlens=GLOBAL.long()), 132,
     "cp_global_seqlens must have dtype int32, got Long"),
    ("strided global lengths", dict(cp_global_seqlens=torch.stack([GLOBAL, GLOBAL], -1)[:, 0]), 132,
     "cp_global_seqlens must be contiguous"),
]


@pytest.mark.parametrize("how", ["called", "traced"])
@pytest.mark.parametrize("case, cp, line, message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_bad_groups_are_refused(case, cp, line, message, how):
    args = call_args(**cp)
    op = tarn_mla.ops.mha_fwd_kvcache_mla
    expect_check((lambda: traced(op, *args.values())) if how == "traced" else (lambda: op(*args.values())), message,
                 FN, line)


@pytest.mark.parametrize("seqlen_q, causal", [(1, True), (2, False)])
def test_calls_the_mask_cuts_nothing_in_need_no_global_lengths(seqlen_q, causal):
    """One query token (it sees every key it could) and non-causal calls take no global lengths."""
    out, lse = tarn_mla.ops.mha_fwd_kvcache_mla(*call_args(seqlen_q, causal).values())
    assert out.shape == (2, seqlen_q, 16, 512) and lse.shape == (2, 16, seqlen_q)

"""Every kernel instance of the module once, against the float64 reference: the attention kernel of
each element type, cache form, page addressing and masking, and the combine kernel of each bound on
the partitions, the emulated build's checked and results-only copies alike.

The tables of test_attention.py have their rows where a behaviour is, and some instances have none
there (an e4m3 cache over pages of 128, say). This table has one small row per instance, so that a
run that cannot afford those tables, the sanitized build's in CI, still runs the code of every
instance. The rows come from the module's list of kernels (test_device_code.py holds it, and checks
it against the GPU module), and each row asserts that its call reaches its instance's combine: a
new instance gets its row here without anyone listing it.
"""

from collections import Counter

import pytest
import torch

import tarn_mla
from tarn_mla_dev.reference import draw_indices, make_paged_case, reference_sparse_attention
from test_attention import E4m3, ScaledRows, cache_form, check_against_reference, emulated, run, run_sparse
from test_device_code import ATTENTION, COMBINE

# The page size of each addressing the launcher picks from it: pages of one key block, of two, and of
# 100 keys, whose key blocks lie in two pages (scaled rows take the addressing of several blocks for
# pages of one). A sparse call's keys come through its index sets, over pages of 64.
PAGE = {"PagesOfOneKeyBlock": 64, "PagesOfKeyBlocks": 128, "PagesOfAnySize": 100, "SparseKeys": 64}
# Multiprocessors for a combine that takes at most `splits` pieces: one key head and one query tile
# make one partition per multiprocessor.
SM_COUNT = {32: 24, 64: 48, 96: 80, 128: 120, 160: 132}
SCALE = {"bf16": 0.0137, "fp16": 0.0211}


def rows():
    """(element, causal, page addressing, cache form, combine bound) per attention instance: the first
    instances of each element take one combine bound each, the others the smallest, whose fewest
    partitions (blocks to emulate) make the cheapest rows."""
    out = []
    for elem in ("bf16", "fp16"):
        splits = [s for e, s in COMBINE if e == elem]
        mine = [a for a in ATTENTION if a[0] == elem]
        out += [(*a, splits[i] if i < len(splits) else splits[0]) for i, a in enumerate(mine)]
    return out


def row_name(elem, causal, paging, e4m3, splits):
    form = {False: "16bit", True: "e4m3", "rows": "rows"}[e4m3]
    return f"{elem}-{form}-{'causal' if causal else 'noncausal'}-{paging}-combine{splits}"


ROWS = rows()


def test_rows_cover_every_instance():
    assert Counter(r[:4] for r in ROWS) == Counter(ATTENTION), "an attention instance has no row, or two"
    assert {(r[0], r[4]) for r in ROWS} == set(COMBINE), "a combine instance has no row"


@pytest.mark.parametrize("elem,causal,paging,e4m3,splits", ROWS, ids=[row_name(*r) for r in ROWS])
def test_instance_matches_reference(elem, causal, paging, e4m3, splits, monkeypatch):
    query = {"bf16": torch.bfloat16, "fp16": torch.float16}[elem]
    dtype = {False: query, True: E4m3(query, SCALE[elem]), "rows": ScaledRows(query)}[e4m3]
    dtype, kv_scale, storage = cache_form(dtype)
    sparse, sm_count = paging == "SparseKeys", SM_COUNT[splits]
    # Causal instances need a query of two tokens (one token is never masked); a sequence long enough
    # to be cut at every partition count (as is a set of 1024 keys), one without keys and short ones.
    s_q = 2 if causal else 1
    seqlens = [700, 0, 65, 1]
    case = make_paged_case(seqlens, 16, 1, s_q, dtype, causal, seed=7, device=tarn_mla.device_type,
                           page=PAGE[paging], kv_scale=kv_scale, rows=storage)
    if sparse:
        indices = draw_indices(seqlens, s_q, 1024, seed=3, empty_tokens=((2, 0),)).to(tarn_mla.device_type)
        call = lambda: run_sparse(case, indices, sm_count, monkeypatch)  # noqa: E731
        ref = reference_sparse_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                                         indices.cpu(), case.head_dim_v, case.softmax_scale,
                                         None if kv_scale is None else case.kv_scale.cpu())
    else:
        call = lambda: run(case, sm_count, monkeypatch)  # noqa: E731
        ref = None
    out, lse, num_splits = call()
    check_against_reference(case, out, lse, ref)
    # The partitions of the call's schedule (its metadata's rows) pick the combine.
    metadata = (tarn_mla.get_sparse_mla_metadata(len(seqlens), s_q, indices.shape[-1], 16, 1) if sparse else
                tarn_mla.get_mla_metadata(case.seqlens, s_q * 16, 1))[0]
    assert splits - 32 < metadata.shape[0] <= splits, f"{metadata.shape[0]} partitions do not pick the combine of {splits}"
    assert num_splits[-1] > len(seqlens) * (s_q if sparse else 1), "no sequence was cut: the combine merged nothing"
    if emulated:
        monkeypatch.setenv("TARN_SIM_CHECKS", "0")
        fast_out, fast_lse, _ = call()
        assert torch.equal(fast_out, out) and torch.equal(fast_lse, lse), "results-only launch differs from the checked one"

"""The merge of attention states (tarn_mla.merge_attention_states) on the build for this machine,
against the float64 merge of the same states (reference_merge), and on the forward's own states.

Tolerances. The inputs are exact in their types; the reference merges them in float64. The kernel
computes in float32: the row maximum m, the sum of e^(lse_i - m) (and of the sink's term), the
row's lse g = m + log(sum) and each weight e^(lse_i - g), with the math library's exponential and
logarithm (within 2 ulp on the GPU). Each argument lse_i - g is within 2^-24 (|lse_i| + |g|) of its
exact value after the roundings of g and of the difference, and the sum and the logarithm add
(N + 4) roundings, so each weight is within rho = 2^-24 (4 N + 16 + 4 L) relatively, L the row's
largest |lse| in natural-log units (the sink's too), and the N products accumulate N + 1 more:
|out - ref| <= (rho + (N + 1) 2^-24) sum_i w_i |out_i| + u |ref| + half the smallest subnormal
step of the out dtype (u its unit roundoff: 2^-8 bf16, 2^-11 fp16, 2^-24 f32);
|lse - ref| <= 2^-24 (4 N + 16 + 4 |ref|) in the call's base.
"""

import math

import pytest
import torch

import tarn_mla
from conftest import DEVICE, OTHER_DEVICE, check_failure, redispatch
from tarn_mla_dev.reference import lse_rows, make_paged_case, reference_attention, reference_merge, unit_roundoff

DV = 512
F32_ROUNDOFF = 2.0**-24
ROUNDOFF = {torch.bfloat16: 2.0**-8, torch.float16: 2.0**-11, torch.float32: F32_ROUNDOFF}
SUBNORMAL_HALF_STEP = {torch.bfloat16: 2.0**-134, torch.float16: 2.0**-25, torch.float32: 2.0**-150}
PLACE_FILE = "tarn_mla/host/merge.cpp"


# ---- states ------------------------------------------------------------------------------------------
def draw_states(n, b, s, h, dtype, empties, offset, seed, base=math.e):
    """N states in row order: outs (N, b, s, h, 512) of dtype, lses (N, b, s, h) float32 in `base`,
    around `offset`. empties: "none"; "mixed", about a quarter of the (state, row) pairs empty (+inf
    or -inf, their outs NaN: an empty state's out is never read); "all", that and the rows of
    token 0 empty in every state."""
    gen = torch.Generator().manual_seed(seed)
    outs = torch.randn(n, b, s, h, DV, generator=gen).to(dtype)
    lses = (offset + 4 * torch.randn(n, b, s, h, generator=gen)) / math.log(base)
    if empties != "none":
        empty = torch.rand(n, b, s, h, generator=gen) < 0.25
        if empties == "all":
            empty[:, :, 0] = True
        sign = torch.where(torch.rand(n, b, s, h, generator=gen) < 0.5, 1.0, -1.0)
        lses = torch.where(empty, sign * math.inf, lses)
        outs = outs.masked_fill(empty[..., None], math.nan)
    return outs, lses.float()


def laid_out(outs, lses, form):
    """The states (row order, as draw_states gives them) as a caller passes them:
    - "stacked": (N, b, s, h, 512) and (N, b, h, s), contiguous;
    - "list": N tensors in the forward's layout (its lse a transposed view of (b, s, h));
    - "gathered": an all-gathered buffer of packed states, (N, tokens, h, 512) and the transposed
      view (N, h, tokens) of (N, tokens, h);
    - "strided": views of wider, permuted buffers (heads 1024 apart, states not outermost)."""
    n, b, s, h = lses.shape
    if form == "stacked":
        return outs.to(DEVICE), lses.transpose(-1, -2).contiguous().to(DEVICE)
    if form == "list":
        return [o.to(DEVICE) for o in outs], [l.to(DEVICE).transpose(-1, -2) for l in lses]
    if form == "gathered":
        return outs.flatten(1, 2).to(DEVICE), lses.flatten(1, 2).to(DEVICE).transpose(1, 2)
    assert form == "strided"
    wide = torch.full((b, s, n, h, 2 * DV), math.nan, dtype=outs.dtype)
    wide[..., :DV] = outs.permute(1, 2, 0, 3, 4)
    lse_buffer = lses.permute(3, 0, 1, 2).contiguous()  # (h, N, b, s)
    return wide.to(DEVICE)[..., :DV].permute(2, 0, 1, 3, 4), lse_buffer.to(DEVICE).permute(1, 2, 0, 3)


def in_rows(out, lse, packed):
    """A merged result back in row order (b, s, h, ...) on the CPU (packed tokens: b = 1)."""
    out, lse = out.cpu(), lse.cpu()
    if packed:
        return out[None], lse.t()[None]
    return out, lse_rows(lse)


def merge_bounds(outs, lses, ref_out, ref_lse, out_dtype, base, sink):
    """The module's bounds per row element (out) and per row (lse)."""
    n = lses.shape[0]
    natural = lses.double() * math.log(base)
    finite = torch.isfinite(natural)
    largest = torch.where(finite, natural.abs(), 0.0).amax(0)
    if sink is not None:
        largest = torch.maximum(largest, sink.double().abs())
    largest = torch.maximum(largest, (ref_lse.double() * math.log(base)).abs().nan_to_num(0.0, 0.0, 0.0))
    weights = torch.where(finite, torch.exp(natural - ref_lse[None] * math.log(base)), 0.0)
    mass = (weights[..., None] * torch.where(finite[..., None], outs.double().abs(), 0.0)).sum(0)
    rho = F32_ROUNDOFF * (4 * n + 16 + 4 * largest) + (n + 1) * F32_ROUNDOFF
    out_bound = rho[..., None] * mass + ROUNDOFF[out_dtype] * ref_out.abs() + SUBNORMAL_HALF_STEP[out_dtype]
    lse_bound = F32_ROUNDOFF * (4 * n + 16 + 4 * ref_lse.abs().nan_to_num(0.0, 0.0, 0.0))
    return out_bound, lse_bound


def first_row(mask):
    return tuple(int(i) for i in mask.nonzero()[0])


def check_merge(out, lse, ref_out, ref_lse, out_bound, lse_bound):
    """Merged (out, lse) in row order against the reference, naming the first row past its bound."""
    assert out.shape == ref_out.shape and lse.shape == ref_lse.shape
    empty = ref_lse == -math.inf
    if not torch.equal(lse == -math.inf, empty):
        at = first_row((lse == -math.inf) != empty)
        pytest.fail(f"lse {lse[at].item()!r} at (batch, token, head) {at}, where the reference has "
                    f"{ref_lse[at].item()!r} (-inf: no state with keys)")
    assert (out[empty] == 0).all(), f"a row of only empty states must give zeros: row {first_row(empty)}"
    err = (out.double() - ref_out).abs()
    if (err > out_bound).any():
        at = first_row(err > out_bound)
        pytest.fail(f"out off by {err[at].item():.3g} (bound {out_bound[at].item():.3g}) at (batch, token, head, "
                    f"column) {at}: {out[at].item()!r}, the reference {ref_out[at].item()!r}")
    lse_err = torch.where(empty, 0.0, lse.double() - ref_lse).abs()
    if (lse_err > lse_bound).any():
        at = first_row(lse_err > lse_bound)
        pytest.fail(f"lse off by {lse_err[at].item():.3g} (bound {lse_bound[at].item():.3g}) at (batch, token, "
                    f"head) {at}: {lse[at].item()!r}, the reference {ref_lse[at].item()!r}")


# ---- the table ---------------------------------------------------------------------------------------
# (N, outs' dtype, out_dtype, form, empty states, lse base, sink, lse offset). The offsets of 60 and
# more put e^lse past float32's range: only a merge that subtracts the row maximum gets them.
CASES = [
    (1, torch.bfloat16, None, "stacked", "none", math.e, False, 0.0),
    (2, torch.bfloat16, None, "list", "mixed", math.e, False, 0.0),
    (3, torch.float16, None, "gathered", "mixed", math.e, False, 100.0),
    (4, torch.float32, None, "strided", "mixed", math.e, False, -100.0),
    (8, torch.bfloat16, None, "stacked", "all", math.e, False, 5.0),
    (8, torch.float16, torch.float32, "gathered", "none", 2, False, 60.0),
    (4, torch.float32, torch.bfloat16, "list", "mixed", 2, True, 0.0),
    (3, torch.bfloat16, None, "strided", "all", math.e, True, 2.0),
    (2, torch.float32, torch.float16, "stacked", "none", math.e, True, 90.0),
    (4, torch.float16, None, "list", "all", 2, True, -3.0),
    (32, torch.bfloat16, torch.float32, "stacked", "mixed", math.e, False, 0.0),
]


@pytest.mark.parametrize("n,dtype,out_dtype,form,empties,base,with_sink,offset", CASES)
def test_merge_matches_float64(n, dtype, out_dtype, form, empties, base, with_sink, offset):
    b, s, h = (1, 5, 4) if form == "gathered" else (2, 2, 4)
    outs, lses = draw_states(n, b, s, h, dtype, empties, offset, seed=n)
    sink = (offset + 4 * torch.randn(h, generator=torch.Generator().manual_seed(7))).float() if with_sink else None
    if base == 2:
        lses = (lses.double() / math.log(2)).float()
    passed_outs, passed_lses = laid_out(outs, lses, form)
    out, lse = tarn_mla.merge_attention_states(passed_outs, passed_lses, lse_base=base,
                                               sink=None if sink is None else sink.to(DEVICE), out_dtype=out_dtype)
    merged_type = out_dtype or dtype
    assert out.dtype == merged_type and lse.dtype == torch.float32
    packed = form == "gathered"
    # the forward's layout: out dense, lse a transposed view of (b, s, h), packed of (tokens, h)
    assert out.is_contiguous() and lse.t().is_contiguous() if packed else lse.transpose(1, 2).is_contiguous()
    out, lse = in_rows(out, lse, packed)
    ref_out, ref_lse = reference_merge(outs, lses, base, sink)
    out_bound, lse_bound = merge_bounds(outs, lses, ref_out, ref_lse, merged_type, base, sink)
    check_merge(out, lse, ref_out, ref_lse, out_bound, lse_bound)
    if empties == "all":  # token 0 of every sequence has no state with keys
        if sink is None:
            assert (lse[:, 0] == -math.inf).all()
        else:
            assert torch.equal(lse[:, 0], (sink.double() / math.log(base)).float().expand_as(lse[:, 0]))


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float32])
@pytest.mark.parametrize("form", ["stacked", "list", "gathered", "strided"])
def test_one_state_and_empty_shards_give_it_back_bit_for_bit(dtype, form):
    """A state of weight 1 is its own merge: alone, and beside states that are all empty (+inf or -inf,
    outs NaN). Its -0 values stay -0; its empty rows (+inf) become -inf with zeros."""
    outs, lses = draw_states(3, 1, 5, 4, dtype, "none", 30.0, seed=3)
    outs[0, 0, 1, 2, :8] = -0.0
    lses[0, 0, 4] = math.inf  # a row of the forward without keys
    outs[0, 0, 4] = 0
    lses[1:], outs[1:] = torch.tensor([math.inf, -math.inf])[:, None, None, None], math.nan
    want_lse = lses[0].masked_fill(lses[0] == math.inf, -math.inf)
    for count in (1, 3):
        passed_outs, passed_lses = laid_out(outs[:count], lses[:count], form)
        out, lse = in_rows(*tarn_mla.merge_attention_states(passed_outs, passed_lses), packed=form == "gathered")
        got = out.reshape(outs[0].shape)
        bits = torch.int32 if dtype == torch.float32 else torch.int16
        assert torch.equal(got.view(bits), outs[0].view(bits)), \
            f"{count} states: out differs from the state's in {int((got != outs[0]).sum())} values or signs of 0"
        assert torch.equal(lse.reshape(want_lse.shape), want_lse), f"{count} states: lse differs"


def test_a_nan_lse_makes_its_row_nan_and_no_other():
    outs, lses = draw_states(3, 1, 2, 4, torch.bfloat16, "none", 0.0, seed=5)
    lses[1, 0, 1, 2] = math.nan
    out, lse = in_rows(*tarn_mla.merge_attention_states(*laid_out(outs, lses, "stacked")), packed=False)
    nan_rows = torch.isnan(lse)
    assert nan_rows.nonzero().tolist() == [[0, 1, 2]] and torch.isnan(out[0, 1, 2]).all()
    assert not torch.isnan(out[~nan_rows]).any()


@pytest.mark.parametrize("n", [2, 8])
def test_states_order_does_not_matter_beyond_float32(n):
    """The merge is the same function of every order of its states (within the bound; states
    reversed)."""
    outs, lses = draw_states(n, 1, 2, 4, torch.float32, "mixed", 0.0, seed=11)
    a = in_rows(*tarn_mla.merge_attention_states(*laid_out(outs, lses, "stacked")), packed=False)
    b = in_rows(*tarn_mla.merge_attention_states(*laid_out(outs.flip(0), lses.flip(0), "stacked")), packed=False)
    ref_out, ref_lse = reference_merge(outs, lses)
    out_bound, lse_bound = merge_bounds(outs, lses, ref_out, ref_lse, torch.float32, math.e, None)
    assert ((a[0].double() - b[0].double()).abs() <= 2 * out_bound).all()
    assert ((a[1].double() - b[1].double()).abs().nan_to_num(0.0) <= 2 * lse_bound).all()


# ---- the forward's own states --------------------------------------------------------------------------
def forward(case, seqlens, block_table, s_q, h_q):
    metadata, num_splits = tarn_mla.get_mla_metadata(seqlens, s_q * h_q, 1)
    return tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, block_table, seqlens, DV, metadata, num_splits,
                                          softmax_scale=case.softmax_scale)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_merge_of_a_split_forward_is_the_forward(dtype):
    """Each sequence's keys split at a page boundary, the forward run over each half (as two ranks
    of a context-parallel group would), the halves merged: within the forward's bound of the float64
    attention over all keys, plus what the halves' lse errors move the weights by. A sequence whose
    keys all fall into one half gets the other half's +inf; one with no keys at all gets zeros and
    -inf, where the forward gives +inf."""
    seqlens, s_q, h_q, cut = [300, 64, 130, 0], 2, 16, 128
    case = make_paged_case(seqlens, h_q, 1, s_q, dtype, causal=False, seed=2, device=DEVICE)
    pages = cut // 64
    first = forward(case, torch.clamp(case.seqlens, max=cut), case.block_table[:, :pages].contiguous(), s_q, h_q)
    second = forward(case, torch.clamp(case.seqlens - cut, min=0), case.block_table[:, pages:].contiguous(), s_q, h_q)
    assert (second[1][1] == math.inf).all() and (first[1][3] == math.inf).all()  # no keys past the cut / at all
    out, lse = tarn_mla.merge_attention_states([first[0], second[0]], [first[1], second[1]])
    ref_out, ref_lse = reference_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(),
                                           case.seqlens.cpu(), DV, case.softmax_scale, False)
    out, lse = out.cpu().double(), lse.cpu().double()
    u = unit_roundoff(dtype)
    vmax = case.k_cache[..., :DV].float().nan_to_num(0.0).abs().max().item()
    forward_lse_bound = 5e-4 + 2**-21 * ref_lse.abs().nan_to_num(0.0, 0.0, 0.0)
    # each half within 2u(vmax + |half|) <= 4u vmax; weights within e^(2 lse error) - 1; one rounding more
    bound = 4 * u * vmax + 2.2 * forward_lse_bound.transpose(1, 2)[..., None] * vmax + u * ref_out.abs() + 2.0**-25
    empty = ref_lse == math.inf
    assert (lse[empty] == -math.inf).all() and (out[3] == 0).all()
    err = (out - ref_out).abs()
    assert (err <= bound).all(), f"merged out off by {(err - bound).max().item():.3g} past the bound at " \
                                 f"{first_row(err > bound)} (batch, token, head, column)"
    lse_err = torch.where(empty, 0.0, lse - ref_lse).abs()
    assert (lse_err <= forward_lse_bound + 2**-20).all(), f"merged lse off at {first_row(lse_err > forward_lse_bound)}"


# ---- refusals ------------------------------------------------------------------------------------------
def states(n=2, dtype=torch.bfloat16, b=1, s=2, h=4):
    return ([torch.zeros(b, s, h, DV, dtype=dtype, device=DEVICE) for _ in range(n)],
            [torch.zeros(b, h, s, device=DEVICE) for _ in range(n)])


def replace(items, i, value):
    return [value if j == i else x for j, x in enumerate(items)]


o, l = states()
REFUSALS = [
    # (outs, lses, lse_base, sink, out_dtype), line of the place, message part
    (([], [], math.e, None, None), 40, "no state to merge (N = 0)"),
    (states(33) + (math.e, None, None), 42, "at most 32 states (one per lane of a warp), got 33"),
    ((o, l[:1], math.e, None, None), 43, "2 outs need as many lses, got 1"),
    ((o, l, 10.0, None, None), 44, "lse_base must be 2 or e (math.e), got 10"),
    ((o, replace(l, 1, l[1].to(OTHER_DEVICE)), math.e, None, None), 45, "the states must be on CUDA"),
    ((o, l, math.e, torch.zeros(4, device=OTHER_DEVICE), None), 45, "sink must be on the states' device"),
    ((states(dtype=torch.float64)[0], l, math.e, None, None), 46, "outs must be bfloat16, float16 or float32, got Double"),
    ((replace(o, 1, o[1].half()), l, math.e, None, None), 46, "every out must have one dtype: outs[0] is BFloat16, outs[1] Half"),
    ((o, l, math.e, None, torch.int32), 46, "out_dtype must be bfloat16, float16 or float32, got Int"),
    ((o, replace(l, 0, l[0].double()), math.e, None, None), 47, "lses must be float32, lses[0] is Double"),
    (([x[0, 0] for x in o], l, math.e, None, None), 48, "each out must have the forward's shape"),
    (([x[..., :256] for x in o], l, math.e, None, None), 48, "each out must have 512 value columns"),
    ((replace(o, 1, o[1][:, :1]), l, math.e, None, None), 48, "every out must have one shape"),
    ((o, replace(l, 1, l[1][:, :2]), math.e, None, None), 49, "lses[1] must have shape [1, 4, 2] (batch, heads, seqlen_q)"),
    ((o, [x.transpose(1, 2) for x in l], math.e, None, None), 49, "lses[0] must have shape [1, 4, 2]"),
    ((replace(o, 1, o[1].transpose(1, 2).contiguous().transpose(1, 2)), l, math.e, None, None), 51,
     "every out must have the strides of outs[0]"),
    ((o, replace(l, 0, l[0].transpose(1, 2).contiguous().transpose(1, 2)), math.e, None, None), 51,
     "every lse must have the strides of lses[0]"),
    (([x.transpose(-1, -2).contiguous().transpose(-1, -2) for x in torch.zeros(2, 1, 2, 4, DV, dtype=torch.bfloat16,
                                                                                 device=DEVICE)], l, math.e, None,
      None), 52, "each out must have a dense last dimension"),
    (([torch.zeros(1, 2, 4, DV + 2, dtype=torch.bfloat16, device=DEVICE)[..., 2:]] * 2, l, math.e, None, None), 53,
     "outs[0]: data address"),
    (([torch.zeros(1, 2, 4, DV + 2, dtype=torch.bfloat16, device=DEVICE)[..., :DV]] * 2, l, math.e, None, None), 53,
     "outs[0]: stride 514 of dimension 2 is 1028 bytes, not a multiple of 8"),
    ((o, l, math.e, torch.zeros(5, device=DEVICE), None), 54, "sink must be float32 of shape (heads,) = (4,)"),
    ((o, l, math.e, torch.zeros(4, dtype=torch.float64, device=DEVICE), None), 54, "sink must be float32"),
]


@pytest.mark.parametrize("args,line,message", REFUSALS, ids=[m for _, _, m in REFUSALS])
@pytest.mark.parametrize("call", ["device", "traced"])
def test_refusals_name_the_argument_and_their_place(args, line, message, call):
    op = tarn_mla.ops.merge_attention_states
    if call == "traced":
        tensors = [*args[0], *args[1], *([args[3]] if args[3] is not None else [])]
        if not tensors or any(t.device.type == OTHER_DEVICE for t in tensors):
            pytest.skip("a traced call needs tensors, and a traced tensor's device is the tracer's")
        run = lambda: traced_merge(*args)  # noqa: E731
    else:
        run = lambda: redispatch(op, *args)  # noqa: E731
    with pytest.raises(RuntimeError) as excinfo:
        run()
    text, function, file, got_line = check_failure(excinfo)
    assert message in text, text
    assert (function, file, got_line) == ("merge_attention_states", PLACE_FILE, line)


def traced_merge(outs, lses, *rest):
    """The merge operator under FakeTensor (its Meta kernel), as a tracer calls it."""
    from torch._subclasses.fake_tensor import FakeTensorMode
    with FakeTensorMode() as mode:
        fake = lambda t: mode.from_tensor(t) if isinstance(t, torch.Tensor) else t  # noqa: E731
        return tarn_mla.ops.merge_attention_states([fake(t) for t in outs], [fake(t) for t in lses],
                                                   *[fake(a) for a in rest])


def test_traced_call_gives_the_device_call_layouts():
    for outs, lses in [states(3, torch.float16), (torch.zeros(2, 5, 4, DV, device=DEVICE),
                                                   torch.zeros(2, 5, 4, device=DEVICE).transpose(1, 2))]:
        outs, lses = list(outs), list(lses)
        real = tarn_mla.ops.merge_attention_states(outs, lses, math.e, None, torch.bfloat16)
        fake = traced_merge(outs, lses, math.e, None, torch.bfloat16)
        assert [(t.shape, t.stride(), t.dtype) for t in fake] == [(t.shape, t.stride(), t.dtype) for t in real]


def test_calls_without_rows_launch_nothing():
    outs, lses = states(2, b=0)
    out, lse = tarn_mla.merge_attention_states(outs, lses)
    assert out.shape == (0, 2, 4, DV) and lse.shape == (0, 4, 2)

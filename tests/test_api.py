"""The Python API: the attention wrapper, and what tracing needs from both operators (Meta kernels
with the real operators' shapes, dtypes and strides; opcheck; compiled graphs, with static and
dynamic shapes, and refused at trace time when the operators refuse their inputs)."""

import copy

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode
from torch.testing._internal.optests import aot_autograd, generate_tests

import tarn_mla
from conftest import DEVICE, EMULATED, assert_same_layout, check_failure, traced
from tarn_mla_dev.reference import make_paged_case


def small_case(h_q=16, h_k=1, s_q=2, causal=True, seqlens=(100, 7), dtype=torch.bfloat16, seed=1, page=64,
               kv_scale=None):
    return make_paged_case(list(seqlens), h_q, h_k, s_q, dtype, causal, seed=seed, device=DEVICE, page=page,
                           kv_scale=kv_scale)


def metadata_for(case):
    h_q, h_k, s_q = case.q.shape[2], case.k_cache.shape[2], case.q.shape[1]
    return tarn_mla.get_mla_metadata(case.seqlens, s_q * h_q // h_k, h_k)


def operator_args(case, metadata, scale=None):
    kv_scale = () if case.kv_scale is None else (None, case.kv_scale)  # (no index sets)
    return (case.q, case.k_cache, case.k_cache[..., :512], 512, case.seqlens, case.block_table,
            case.softmax_scale if scale is None else scale, case.causal, *metadata, *kv_scale)


@pytest.mark.parametrize("scale,causal,page,kv_scale", [(None, True, 64, None), (0.3, False, 32, None),
                                                        (None, True, 64, 0.03)])
def test_wrapper_is_the_operator_with_explicit_arguments(scale, causal, page, kv_scale):
    case = small_case(causal=causal, page=page, kv_scale=kv_scale)
    metadata = metadata_for(case)
    out, lse = tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, case.block_table, case.seqlens, 512,
                                              *metadata, softmax_scale=scale, causal=causal, kv_scale=case.kv_scale)
    # the default scale is 1/sqrt(576), the query head size
    ref_out, ref_lse = tarn_mla.ops.mha_fwd_kvcache_mla(*operator_args(case, metadata, scale or 576 ** -0.5))
    assert torch.equal(out, ref_out) and torch.equal(lse, ref_lse)
    assert out.dtype == case.q.dtype and lse.dtype == torch.float32


@pytest.mark.parametrize("change,message", [
    (dict(head_dim_v=576), "head_dim_v must be 512"),
    (dict(head_dim_v=256), "head_dim_v must be 512"),
    (dict(k_cache=lambda c: c[0]), "k_cache must have shape"),
])
def test_wrapper_refuses_calls_that_would_end_the_process(change, message):
    """The launcher ends the process for these; the wrapper raises instead, before any work."""
    case = small_case(seqlens=(64, 64))
    metadata = metadata_for(case)
    args = dict(q=case.q, k_cache=case.k_cache, block_table=case.block_table, cache_seqlens=case.seqlens,
                head_dim_v=512, tile_scheduler_metadata=metadata[0], num_splits=metadata[1])
    for name, value in change.items():
        args[name] = value(args[name]) if callable(value) else value
    with pytest.raises(ValueError, match=message):
        tarn_mla.tarn_mla_with_kvcache(**args)


def fake_and_real(op, args):
    return traced(op, *args), op(*args)


# (query heads, key heads, query length[, e4m3 scale]): one key head makes the unfolds views and
# softmax_lse non-contiguous for several tokens; several key heads make copies; one query head per
# key head none; an e4m3 cache gives results in the query's type
@pytest.mark.parametrize("h_q,h_k,s_q,kv_scale", [(16, 1, 1, None), (16, 1, 3, None), (16, 2, 2, None),
                                                  (4, 4, 3, None), (128, 1, 2, None), (16, 1, 3, 0.05)])
def test_fake_forward_has_the_real_layouts(h_q, h_k, s_q, kv_scale):
    case = small_case(h_q=h_q, h_k=h_k, s_q=s_q, seqlens=(70, 3), kv_scale=kv_scale)
    fake, real = fake_and_real(tarn_mla.ops.mha_fwd_kvcache_mla.default, operator_args(case, metadata_for(case)))
    assert_same_layout(fake, real)
    assert real[0].shape == (2, s_q, h_q, 512) and real[1].shape == (2, h_q, s_q)


def packed_args(case, sparse=False):
    """The case's queries packed (its two sequences with 2 and 1 tokens) with their offsets and schedule,
    as the operator's arguments."""
    q = torch.cat([case.q[0], case.q[1, :1]])
    cu = torch.tensor([0, 2, 3], dtype=torch.int32, device=DEVICE)
    h_q, h_k = q.shape[1], case.k_cache.shape[2]
    indices = torch.randint(-1, 7, (3, 64), dtype=torch.int32, device=DEVICE) if sparse else None
    if sparse:
        metadata = tarn_mla.get_sparse_mla_metadata(3, 1, 64, h_q, h_k)
    else:
        metadata = tarn_mla.get_mla_metadata(case.seqlens, h_q // h_k, h_k, cu_seqlens_q=cu, total_q=3)
    return (q, case.k_cache, case.k_cache[..., :512], 512, case.seqlens, case.block_table, case.softmax_scale,
            not sparse, *metadata, indices, None, cu)


# packed queries: one key head makes the log-sum-exps' unfold a view, several a copy; sparse sets
@pytest.mark.parametrize("h_q,h_k,sparse", [(16, 1, False), (16, 2, False), (128, 1, False), (16, 1, True)])
def test_fake_packed_forward_has_the_real_layouts(h_q, h_k, sparse):
    case = small_case(h_q=h_q, h_k=h_k, s_q=2, seqlens=(70, 3))
    fake, real = fake_and_real(tarn_mla.ops.mha_fwd_kvcache_mla.default, packed_args(case, sparse))
    assert_same_layout(fake, real)
    assert real[0].shape == (3, h_q, 512) and real[1].shape == (h_q, 3)


def test_fake_packed_metadata_has_the_real_shapes():
    seqlens = torch.tensor([500, 3, 0], dtype=torch.int32, device=DEVICE)
    cu = torch.tensor([0, 4, 4, 9], dtype=torch.int32, device=DEVICE)
    fake, real = fake_and_real(tarn_mla.ops.get_mla_metadata.default, (seqlens, 128, 1, cu, 9))
    assert_same_layout(fake, real)


@pytest.mark.parametrize("rows_per_head_k,h_k,batch", [(64, 1, 3), (65, 1, 1), (129, 1, 2), (128, 2, 0), (16, 7, 4)])
def test_fake_metadata_has_the_real_shapes(rows_per_head_k, h_k, batch):
    seqlens = torch.arange(batch, dtype=torch.int32, device=DEVICE) * 100
    fake, real = fake_and_real(tarn_mla.ops.get_mla_metadata.default, (seqlens, rows_per_head_k, h_k))
    assert_same_layout(fake, real)


@pytest.mark.skipif(not EMULATED, reason="the multiprocessor count is a setting of the emulated GPU")
@pytest.mark.parametrize("setting", ["7", " 40", "+9", "0", "12abc", "-3", "100001", ""])
def test_fake_metadata_reads_the_emulated_count_as_the_emulator_does(setting, monkeypatch):
    monkeypatch.setenv("TARN_SIM_SM_COUNT", setting)
    seqlens = torch.tensor([500, 3], dtype=torch.int32)
    fake, real = fake_and_real(tarn_mla.ops.get_mla_metadata.default, (seqlens, 16, 1))
    assert_same_layout(fake, real)
    assert tarn_mla.multiprocessor_count() == real[0].shape[0]


def test_fake_kernels_refuse_geometries_without_a_size():
    seqlens = torch.tensor([5], dtype=torch.int32, device=DEVICE)
    with FakeTensorMode() as mode:
        fake_seqlens = mode.from_tensor(seqlens)
        for heads_per_k, h_k in [(16, 0), (0, 1)]:
            with pytest.raises(RuntimeError, match="must be at least 1"):
                tarn_mla.ops.get_mla_metadata(fake_seqlens, heads_per_k, h_k)


@pytest.fixture
def opcheck_copies_arguments_together(monkeypatch):
    """opcheck clones each tensor argument on its own, which would make the value cache (a view of
    the key cache) a tensor of its own and end the process in the launcher's same-address check.
    Deep-copying the arguments together keeps views views. Deterministic allocation fills fresh
    tensors, so the reserved metadata words, which the scheduler never writes, compare equal."""
    def copy_together(tree):
        copied = copy.deepcopy(tree)
        for src, dst in zip(torch.utils._pytree.tree_leaves(tree), torch.utils._pytree.tree_leaves(copied)):
            if isinstance(src, torch.Tensor):
                torch._dynamo.utils.copy_dynamo_tensor_attributes(src, dst)
        return copied
    monkeypatch.setattr(generate_tests, "deepcopy_tensors", copy_together)
    monkeypatch.setattr(aot_autograd, "_maybe_copy_inputs_for_aot_autograd",
                        lambda args, copy_inputs: copy_together(args) if copy_inputs else args)
    previous = torch.are_deterministic_algorithms_enabled()
    torch.use_deterministic_algorithms(True)
    yield
    torch.use_deterministic_algorithms(previous)


def test_opcheck_passes_for_both_operators(opcheck_copies_arguments_together):
    case = small_case(h_q=16, h_k=1, s_q=2)
    utils = list(generate_tests.DEFAULT_TEST_UTILS) + ["test_aot_dispatch_static"]
    torch.library.opcheck(tarn_mla.ops.get_mla_metadata.default, (case.seqlens, 32, 1), test_utils=utils)
    torch.library.opcheck(tarn_mla.ops.mha_fwd_kvcache_mla.default, operator_args(case, metadata_for(case)),
                          test_utils=utils)
    # The schema test compares the arguments marked mutable before and after the call with allclose,
    # which PyTorch does not implement for e4m3 on the CPU; the call above has checked the schema.
    e4m3 = small_case(h_q=16, h_k=1, s_q=2, kv_scale=0.04)
    torch.library.opcheck(tarn_mla.ops.mha_fwd_kvcache_mla.default, operator_args(e4m3, metadata_for(e4m3)),
                          test_utils=[u for u in utils if not (EMULATED and u == "test_schema")])


@pytest.mark.parametrize("kv_scale", [None, 0.02])
def test_compiled_decoding_step_is_bit_identical(kv_scale):
    """A full graph of scheduling and attention: the compiled graph runs the real kernels on the
    caller's tensors (no copy of the key cache) and gives the eager results bit for bit. The e4m3
    scale is a tensor the kernels read: the same graph takes new contents of it."""
    def step(q, k_cache, block_table, seqlens, kv_scale):
        h_k = k_cache.shape[2]
        metadata = tarn_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // h_k, h_k)
        return tarn_mla.tarn_mla_with_kvcache(q, k_cache, block_table, seqlens, 512, *metadata, causal=True,
                                              kv_scale=kv_scale)

    case = small_case(h_q=16, h_k=1, s_q=2, seqlens=(130, 1, 64), kv_scale=kv_scale)
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    args = (case.q, case.k_cache, case.block_table, case.seqlens, case.kv_scale)
    got, expected = compiled(*args), step(*args)
    assert_same_layout(got, expected)
    assert all(torch.equal(g, e) for g, e in zip(got, expected))
    if kv_scale is not None:
        case.kv_scale.fill_(3 * kv_scale)
        again = compiled(*args)
        assert all(torch.equal(g, e) for g, e in zip(again, step(*args)))
        assert not torch.equal(again[1], got[1]), "the graph kept the old scale"


def test_compiled_packed_step_is_bit_identical():
    """Packed queries in a full graph: the schedule is made from the offsets on the device, inside the
    graph, and the graph gives the eager results bit for bit."""
    def step(q, k_cache, block_table, seqlens, cu):
        metadata = tarn_mla.get_mla_metadata(seqlens, q.shape[1] // k_cache.shape[2], k_cache.shape[2],
                                             cu_seqlens_q=cu, total_q=q.shape[0])
        return tarn_mla.tarn_mla_with_kvcache(q, k_cache, block_table, seqlens, 512, *metadata, causal=True,
                                              cu_seqlens_q=cu)

    case = small_case(h_q=16, h_k=1, s_q=2, seqlens=(130, 1, 64))
    q = case.q.flatten(0, 1)[:5]
    cu = torch.tensor([0, 3, 3, 5], dtype=torch.int32, device=DEVICE)
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    args = (q, case.k_cache, case.block_table, case.seqlens, cu)
    got, expected = compiled(*args), step(*args)
    assert_same_layout(got, expected)
    assert all(torch.equal(g, e) for g, e in zip(got, expected))
    cu.copy_(torch.tensor([0, 1, 4, 5]))  # new offsets, the same graph
    again = compiled(*args)
    assert all(torch.equal(g, e) for g, e in zip(again, step(*args)))


def decoding_step(q, k_cache, block_table, seqlens, metadata=None):
    """One layer's attention of a decoding step; the schedule is made in the graph unless given."""
    if metadata is None:
        h_k = k_cache.shape[2]
        metadata = tarn_mla.get_mla_metadata(seqlens, q.shape[1] * q.shape[2] // h_k, h_k)
    return tarn_mla.tarn_mla_with_kvcache(q, k_cache, block_table, seqlens, 512, *metadata, causal=True)


def test_one_compiled_graph_serves_every_batch_with_dynamic_shapes():
    """The Meta kernels take symbolic sizes: no recompilation for another batch or page table."""
    graphs = []

    def backend(gm, example_inputs):
        graphs.append(gm)
        return gm.forward

    torch._dynamo.reset()
    compiled = torch.compile(decoding_step, fullgraph=True, dynamic=True, backend=backend)
    for seqlens in [(130, 1, 64), (10, 300), (5, 6, 7, 8)]:
        case = small_case(h_q=16, h_k=1, s_q=2, seqlens=seqlens)
        args = (case.q, case.k_cache, case.block_table, case.seqlens)
        got, expected = compiled(*args), decoding_step(*args)
        assert_same_layout(got, expected)
        assert all(torch.equal(g, e) for g, e in zip(got, expected))
    assert len(graphs) == 1


@pytest.mark.parametrize("schedule_in_graph, function, line, message", [
    (True, "get_mla_metadata", 26, "Expected seqlens_k.dtype() == torch::kInt32 to be true, but got false. "
     "seqlens_k must have dtype int32, got Long"),
    (False, "mha_fwd_kvcache_mla", 123, "seqlens_k must have dtype int32"),
])
def test_compiled_step_refuses_int64_key_lengths_when_traced(schedule_in_graph, function, line, message):
    graphs = []
    case = small_case()
    metadata = None if schedule_in_graph else metadata_for(case)
    torch._dynamo.reset()
    compiled = torch.compile(decoding_step, fullgraph=True, backend=lambda gm, _: graphs.append(gm) or gm.forward)
    with pytest.raises(torch._dynamo.exc.TorchRuntimeError) as excinfo:
        compiled(case.q, case.k_cache, case.block_table, case.seqlens.long(), metadata)
    assert not graphs  # refused while tracing, before any graph exists
    # the operator's own check failure, where the tracer ran into it
    raised = excinfo.value
    while raised.__cause__ or raised.__context__:
        raised = raised.__cause__ or raised.__context__
    assert check_failure(raised) == (message, function, "tarn_mla/tarn_mla_api.cpp", line)

"""The GPU benchmark's parts that run without a device: byte and FLOP counts, the peak table, the
rotation over input copies, the decoding steps it times, and the peer adapter's input conversion."""

import bisect
import importlib.util
import itertools
import pathlib

import pytest
import torch

import tarn_mla
from tarn_mla_dev import benchmark, peer
from tarn_mla_dev.reference import make_paged_case, reference_attention

BENCH = pathlib.Path(__file__).resolve().parents[1] / "bench" / "attention_bench.py"


def load_bench():
    found = importlib.util.spec_from_file_location("attention_bench", BENCH)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def test_bytes_and_flops_of_a_step():
    # two sequences of 3 and 5 keys, 16 query heads over one KV head, 2 causal tokens
    seqlens, h, s_q = [3, 5], 16, 2
    keys = 8 * 576 * 2
    q = 2 * 2 * 16 * 576 * 2
    out = 2 * 2 * 16 * 512 * 2
    lse = 2 * 16 * 2 * 4
    assert benchmark.step_bytes(seqlens, h, 1, s_q) == keys + q + out + lse
    assert benchmark.step_bytes(seqlens, h, 1, s_q, kv_bytes=1) == keys // 2 + q + out + lse
    # causal: token 0 sees n - 1 keys, token 1 sees n; one key fewer per sequence than non-causal
    per_key = 2 * (576 + 512)
    assert benchmark.step_flops(seqlens, h, s_q, causal=False) == h * per_key * 2 * 8
    assert benchmark.step_flops(seqlens, h, s_q, causal=True) == h * per_key * (2 * 8 - 2)
    # more tokens than keys: the early tokens see nothing
    assert benchmark.step_flops([1], 1, 3, causal=True) == per_key * 1
    # packed queries of 1 and 3 tokens: 4 tokens' queries, outputs and lse; causal, the 3 keys of the
    # first sequence and 3 + 4 + 5 of the second
    tokens = 4 * 16
    assert benchmark.step_bytes(seqlens, h, 1, [1, 3]) == keys + tokens * (576 + 512) * 2 + tokens * 4
    assert benchmark.step_flops(seqlens, h, [1, 3], causal=True) == h * per_key * (3 + 12)
    assert benchmark.step_flops(seqlens, h, [1, 3], causal=False) == h * per_key * (3 + 3 * 5)


@pytest.mark.parametrize("name,label", [
    ("NVIDIA H100 80GB HBM3", "H100 SXM"),
    ("NVIDIA H100 PCIe", "H100 PCIe"),
    ("NVIDIA H100 NVL", "H100 NVL"),
    ("NVIDIA H800", "H800 SXM"),
    ("NVIDIA H800 PCIe", "H800 PCIe"),
    ("NVIDIA H200", "H200 SXM"),
    ("NVIDIA H20", "H20"),
    ("NVIDIA GH200 480GB", "GH200"),
    ("NVIDIA A100-SXM4-80GB", None),
])
def test_peak_table(name, label):
    peak = benchmark.device_peak(name)
    assert (peak.label if peak else None) == label


def test_rotation_reaches_twice_the_l2_within_memory():
    l2 = 50 << 20
    assert benchmark.rotation_count(19 << 20, l2) == 6              # batch 4 x 4096 keys: 6 copies
    assert benchmark.rotation_count(600 << 20, l2) == 1             # already far beyond L2
    assert benchmark.rotation_count(19 << 20, l2, free_bytes=60 << 20) == 1  # capped by free memory


def test_rotated_steps_run_the_operators_on_their_own_copies():
    """Each copy is independent memory and its step gives the result of the original inputs."""
    bench = load_bench()
    config = bench.Config((70, 130), 16, 2, True)
    case = bench.make_case(config, tarn_mla.device_type)
    copies = bench.copies_of(case, 3)
    assert len({c.k_cache.data_ptr() for c in copies}) == 3
    assert bench.case_bytes(case) == (case.k_cache.numel() + case.q.numel() + 2 * 2 * 16 * 512) * 2
    first = bench.decoding_step(copies[0], config.heads)()
    for c in copies[1:]:
        out, lse = bench.decoding_step(c, config.heads)()
        assert torch.equal(out, first[0]) and torch.equal(lse, first[1])


def test_e4m3_rows_count_one_byte_per_cached_element():
    """An e4m3 row's cache is e4m3 with its scale, in every rotated copy, and its bytes count one per element."""
    bench = load_bench()
    config = bench.Config((70, 130), 16, 1, False, e4m3=True)
    case = bench.make_case(config, tarn_mla.device_type)
    assert case.k_cache.dtype == torch.float8_e4m3fn and "e4m3" in config.label
    assert bench.case_bytes(case) == case.k_cache.numel() + (case.q.numel() + 2 * 1 * 16 * 512) * 2
    assert benchmark.step_bytes(config.seqlens, 16, 1, 1, kv_bytes=1) == 200 * 576 + 2 * 16 * (576 + 512) * 2 + 2 * 16 * 4
    copies = bench.copies_of(case, 2)
    first, second = (bench.decoding_step(c, config.heads)() for c in copies)
    assert copies[1].kv_scale is not None and torch.equal(first[0], second[0])


def test_scaled_rows_count_their_656_bytes_per_key():
    """A row over scaled rows has a cache of them (uint8), and its key bytes count as stored."""
    bench = load_bench()
    config = bench.Config((70, 130), 16, 1, False, rows=True)
    case = bench.make_case(config, tarn_mla.device_type)
    assert case.k_cache.dtype == torch.uint8 and case.k_cache.shape[-1] == 656 and "rows" in config.label
    moved = benchmark.step_bytes(config.seqlens, 16, 1, 1, key_row_bytes=config.key_row_bytes)
    assert moved == 200 * 656 + 2 * 16 * (576 + 512) * 2 + 2 * 16 * 4
    out, _ = bench.decoding_step(case, config.heads)()
    ref = torch.cat(bench.torch_reference_f32(case)).view(out.shape)
    assert (out.double() - ref.double()).abs().max() <= 2**-5 * ref.abs().max()


def worst_place(err, bound, tokens_of):
    """Where err exceeds bound the most, as (sequence, its token, head, column), and err and bound there."""
    token, head, column = (int(i) for i in torch.unravel_index((err - bound).argmax(), err.shape))
    sequence = bisect.bisect_right(tokens_of, token) - 1
    return (sequence, token - tokens_of[sequence], head, column), err[token, head, column], bound[token, head, column]


# (row, key lengths, packed query lengths, causal, topk)
PACKED_ROWS = [("dense, causal", (70, 130, 9), (1, 8, 3), True, 0),
               ("dense", (70, 130), (5, 2), False, 0),
               ("sparse", (70, 130), (2, 5), False, 32)]


@pytest.mark.parametrize("row,seqlens,q_lens,causal,topk", PACKED_ROWS, ids=[r[0] for r in PACKED_ROWS])
def test_packed_rows_run_the_packed_call(row, seqlens, q_lens, causal, topk):
    """A row of per-sequence query lengths packs its queries (and sparse choices) with their offsets,
    counts its bytes by the tokens it has, and its step, on every rotated copy, is torch's float32
    attention over each sequence's own queries within the kernel's rounding, 2u(max|v| + |ref|)."""
    bench = load_bench()
    config = bench.Config(seqlens, 16, causal=causal, topk=topk, q_lens=q_lens)
    case = bench.make_case(config, tarn_mla.device_type)
    tokens_of = [0, *itertools.accumulate(q_lens)]
    assert case.q.shape == (sum(q_lens), 16, 576) and case.cu_seqlens_q.tolist() == tokens_of
    assert f"{min(q_lens)}-{max(q_lens)}" in config.label
    if topk:
        assert case.indices.shape == (sum(q_lens), topk)
    index_bytes = sum(q_lens) * topk * 4
    assert bench.case_bytes(case) == (case.k_cache.numel() + sum(q_lens) * 16 * (576 + 512)) * 2 + index_bytes
    copies = bench.copies_of(case, 2)
    assert copies[1].cu_seqlens_q.data_ptr() != case.cu_seqlens_q.data_ptr()
    out, lse = bench.decoding_step(copies[1], config.heads)()
    assert out.shape == (sum(q_lens), 16, 512) and lse.shape == (16, sum(q_lens))
    assert torch.equal(out, bench.decoding_step(case, config.heads)()[0]), "the copies' steps differ"
    ref = torch.cat(bench.torch_reference_f32(case)).view(out.shape).double()
    vmax = case.k_cache[..., :512].double().nan_to_num(0.0).abs().max()
    err, bound = (out.double() - ref).abs(), 2 * 2**-8 * (vmax + ref.abs())
    if not (err <= bound).all():
        where, e, b = worst_place(err, bound, tokens_of)
        raise AssertionError(f"{row}: (sequence, token, head, column) {where} off by {e:.3g} (bound {b:.3g})")


def test_peer_inputs_describe_the_same_attention():
    """FlashInfer's layout of a case (split caches, CSR pages, flattened tokens) computes our attention."""
    case = make_paged_case([130, 1, 64], 16, 1, 2, torch.bfloat16, True, seed=4)
    inputs = peer.flashinfer_inputs(case.q, case.k_cache, case.block_table, case.seqlens)
    assert inputs.kv_indptr.tolist() == [0, 3, 4, 5] and inputs.page_size == 64
    assert inputs.kv_indices.tolist() == case.block_table[0, :3].tolist() + [case.block_table[1, 0].item(),
                                                                               case.block_table[2, 0].item()]
    assert inputs.q_nope.shape == (6, 16, 512) and inputs.ckv_cache.is_contiguous()
    ref_out, _ = reference_attention(case.q, case.k_cache, case.block_table, case.seqlens, 512,
                                     case.softmax_scale, True)
    theirs = peer.peer_reference(inputs, case.softmax_scale, True)
    assert torch.allclose(theirs, ref_out.reshape(6, 16, 512), rtol=0, atol=1e-9)


def test_peer_inputs_of_packed_queries_describe_the_same_attention():
    """Packed queries go to the peer with their offsets as its qo_indptr, and its attention (causal,
    each sequence's last token seeing all its keys) is ours, sequence by sequence."""
    bench = load_bench()
    case = bench.make_case(bench.Config((130, 1, 64), 16, causal=True, q_lens=(3, 1, 2)), "cpu")
    inputs = peer.flashinfer_inputs(case.q, case.k_cache, case.block_table, case.seqlens, case.cu_seqlens_q)
    assert inputs.qo_indptr.tolist() == [0, 3, 4, 6] and inputs.q_nope.shape == (6, 16, 512)
    theirs = peer.peer_reference(inputs, case.softmax_scale, True)
    for b, (q, rows) in enumerate(zip(bench.by_sequence(case, case.q), bench.by_sequence(case, theirs))):
        ref_out, _ = reference_attention(q[None], case.k_cache, case.block_table[b:b + 1], case.seqlens[b:b + 1],
                                         512, case.softmax_scale, True)
        assert torch.allclose(rows, ref_out[0], rtol=0, atol=1e-9), f"sequence {b}"


def test_peer_refuses_several_kv_heads():
    case = make_paged_case([10], 4, 2, 1, torch.bfloat16, False)
    with pytest.raises(ValueError, match="one latent KV head"):
        peer.flashinfer_inputs(case.q, case.k_cache, case.block_table, case.seqlens)


def test_step_kernels_are_timed_each_on_its_own():
    """The profiler's kernel records are summed per term of a step (other kernels left out), and each
    term gets its column after the step's times."""
    records = [
        ("void tarn::get_mla_metadata_kernel(Mla_metadata_params)", 2e-6),
        ("void tarn::get_mla_metadata_large_kernel(Mla_metadata_params)", 4e-6),
        ("void tarn::tarn_fwd_splitkv_mla_kernel<Instance_traits<cutlass::bfloat16_t, PagesOfOneKeyBlock>, false, "
         "SharedStorageMLA<Instance_traits<cutlass::bfloat16_t, PagesOfOneKeyBlock>>>(Tarn_fwd_mla_params)", 30e-6),
        ("void tarn::tarn_fwd_splitkv_mla_combine_kernel<cutlass::bfloat16_t, 64>"
         "(Tarn_fwd_mla_params)", 8e-6),
        ("void at::native::vectorized_elementwise_kernel<4, at::native::FillFunctor<int>>(int, ...)", 1e-6),
    ]
    terms = benchmark.kernel_terms(records, steps=2)
    assert terms == pytest.approx({"scheduler": 3e-6, "attention": 15e-6, "combine": 4e-6})
    assert benchmark.kernel_terms(records[:1], steps=1)["combine"] == 0.0  # one partition: no combine launched

    bench = load_bench()
    config = bench.uniform(4, 4096, 128)
    row = dict(timing=benchmark.Timing(eager_s=40e-6, graph_s=25e-6, copies=6, working_set=0), terms=terms)
    line, header = bench.gpu_line(config, row, None), bench.gpu_header(None, False)
    assert line.endswith("       3.0      15.0       4.0"), line
    assert header.endswith("copies  sched(us)  attn(us)  comb(us)"), header  # nine columns each, as the figures


def test_bytes_of_a_merge():
    # 2 states of 3 tokens x 4 heads: each state's bf16 out and float32 lse read, the merge written
    rows = 3 * 4
    assert benchmark.merge_bytes(2, 3, 4) == rows * (2 * (512 * 2 + 4) + 512 * 2 + 4)
    assert benchmark.merge_bytes(2, 3, 4, merged_bytes=4) == rows * (2 * (512 * 2 + 4) + 512 * 4 + 4)


@pytest.mark.skipif(tarn_mla.backend.kind == tarn_mla.GPU, reason="the GPU build times the merge instead")
def test_merge_case_runs_and_says_no_gpu():
    from conftest import run_python
    result = run_python("import runpy; runpy.run_module('tarn_mla_dev.benchmark', run_name='__main__')")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "merge of attention states, 128 tokens x 128 heads, bf16 outs",
        "  N = 2, 4, 8: no GPU (the emulated merge of 2 states ran)"]

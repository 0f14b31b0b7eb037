"""Module start-up: what each module registers and how arguments reach the host functions."""

import pytest
import torch

import tarn_mla
from conftest import DEVICE, check_failure

SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k, "
                        "Tensor? cu_seqlens_q=None, int total_q=0) -> Tensor[]",
    "mha_fwd_kvcache_mla": "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
                           "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
                           "Tensor! tile_scheduler_metadata, Tensor! num_splits, Tensor? indices=None, "
                           "Tensor? kv_scale=None, Tensor? cu_seqlens_q=None, int cp_rank=0, int cp_world=1, "
                           "Tensor? cp_global_seqlens=None, float lse_base=2.718281828459045, Tensor? sink=None) -> Tensor[]",
    "merge_attention_states": "merge_attention_states(Tensor[] outs, Tensor[] lses, float lse_base, "
                              "Tensor? sink=None, ScalarType? out_dtype=None) -> Tensor[]",
}


def available_kinds():
    from tarn_mla import _build_names
    return [kind for kind, name in [(tarn_mla.GPU, _build_names.GPU_MODULE),
                                    (tarn_mla.EMULATED, _build_names.EMULATED_MODULE)] if name]


@pytest.mark.parametrize("kind", available_kinds())
def test_namespace_holds_exactly_its_operators(kind):
    backend = tarn_mla.load(kind)
    assert backend.namespace.startswith("_tarn_mla_") and len(backend.namespace) == len("_tarn_mla_") + 13
    names = sorted(n for n in torch._C._dispatch_get_all_op_names() if n.startswith(backend.namespace + "::"))
    assert names == [f"{backend.namespace}::{op}" for op in sorted(SCHEMAS)]
    key = "CUDA" if backend.device_type == "cuda" else "CPU"
    for op, schema in SCHEMAS.items():
        declared = getattr(backend.ops, op).default._schema
        assert str(declared) == str(torch._C.parse_schema(f"{backend.namespace}::{schema}"))
        # defined from the schema string by the library block, implemented for this build's key and
        # for tracing (Meta) by the same block
        dump = torch._C._dispatch_dump(f"{backend.namespace}::{op}").splitlines()
        assert "debug: registered at torch-ext/torch_binding.cpp:6" in dump
        assert "alias analysis kind: FROM_SCHEMA" in dump
        # (the package adds the functionalization kernel of an operator with mutable inputs from Python)
        kernels = [line for line in dump if ": registered at" in line and not line.startswith("debug")
                   and ".py:" not in line]
        assert sorted(line.split(" :: ")[0] for line in kernels) == \
            sorted(f"{k}: registered at torch-ext/torch_binding.cpp:6" for k in (key, "Meta"))
        assert [line.split(":")[0] for line in dump if ".py:" in line] == (["Functionalize"] if "!" in schema else [])
    # the module object itself holds nothing
    module = __import__(f"tarn_mla.{backend.namespace}", fromlist=["_"])
    assert not [a for a in dir(module) if not a.startswith("__")]


@pytest.mark.parametrize("kind", available_kinds())
def test_implementations_answer_only_their_device(kind):
    backend = tarn_mla.load(kind)
    # Meta tensors are answered by the operators' Meta kernels (tracing), so the emulated
    # build's wrong device is a sparse CPU tensor, whose dispatch key nothing implements.
    def wrong(t):
        return t if backend.device_type == "cuda" else t.to_sparse()
    # the dispatcher finds no implementation: no host function runs (its checks would raise RuntimeError)
    with pytest.raises(NotImplementedError, match=f"{backend.namespace}::get_mla_metadata"):
        backend.ops.get_mla_metadata(wrong(torch.zeros(2, dtype=torch.int32)), 64, 1)
    t = wrong(torch.zeros(1))
    with pytest.raises(NotImplementedError, match=f"{backend.namespace}::mha_fwd_kvcache_mla"):
        backend.ops.mha_fwd_kvcache_mla(t, t, None, 512, t, t, 1.0, False, t, t)


def test_loaded_module_matches_the_machine():
    assert tarn_mla.backend.kind == (tarn_mla.GPU if tarn_mla.gpu_available() else tarn_mla.EMULATED)
    assert tarn_mla.device_type == ("cuda" if tarn_mla.gpu_available() else "cpu")
    assert tarn_mla.ops.get_mla_metadata.default._schema.name == f"{tarn_mla.namespace}::get_mla_metadata"
    result = tarn_mla.get_mla_metadata(torch.tensor([3], dtype=torch.int32, device=DEVICE), 64, 1)
    assert isinstance(result, tuple) and len(result) == 2


def test_boxed_arguments_reach_the_entry():
    """None becomes an empty optional: the values are then the key cache's first head_size_v columns, with
    no shape of their own to check, where the key cache given as the value cache fails that check."""
    q = torch.zeros(1, 1, 1, 576, dtype=torch.bfloat16, device=DEVICE)
    kcache = torch.zeros(1, 64, 1, 576, dtype=torch.bfloat16, device=DEVICE)
    i32 = dict(dtype=torch.int32, device=DEVICE)
    seqlens, block_table = torch.ones(1, **i32), torch.zeros(1, 1, **i32)
    # a wrong metadata dtype stops the call after the value-cache checks, before anything runs
    bad_metadata, num_splits = torch.zeros(1, 8, dtype=torch.int64, device=DEVICE), torch.zeros(2, **i32)
    for vcache, line in [(None, 171), (kcache, 118)]:
        with pytest.raises(RuntimeError) as excinfo:
            tarn_mla.ops.mha_fwd_kvcache_mla(q, kcache, vcache, 512, seqlens, block_table, 0.5, True,
                                             bad_metadata, num_splits)
        assert check_failure(excinfo)[3] == line
    with pytest.raises(RuntimeError, match="Expected a value of type 'Optional\\[Tensor\\]' for argument 'vcache_'"):
        tarn_mla.ops.mha_fwd_kvcache_mla(q, kcache, 3, 512, seqlens, block_table, 0.5, True, bad_metadata, num_splits)

"""What the library checks about contents: the host's length check of num_splits, the validating
helper's errors, and the emulator's strict global memory (a kernel reading outside the call's
tensors ends the process with the launcher's illegal-address diagnostic, not a read of host memory)."""

import pytest
import torch

import tarn_mla
from conftest import DEVICE, EMULATED, expect_check, run_python

I32 = dict(dtype=torch.int32, device=DEVICE)


def decode_inputs(seqlens=(100, 130), pages_per_seq=3, num_blocks=6):
    kcache = torch.randn(num_blocks, 64, 1, 576, device=DEVICE).to(torch.bfloat16)
    lens = torch.tensor(list(seqlens), **I32)
    table = torch.arange(len(seqlens) * pages_per_seq, **I32).view(len(seqlens), pages_per_seq) % num_blocks
    metadata, num_splits = tarn_mla.get_mla_metadata(lens, 16, 1)
    return dict(kcache=kcache, seqlens_k=lens, block_table=table, tile_scheduler_metadata=metadata, num_splits=num_splits)


def test_num_splits_shorter_than_the_batch_is_refused_on_the_host():
    a = decode_inputs()
    q = torch.randn(2, 1, 16, 576, device=DEVICE).to(torch.bfloat16)
    expect_check(lambda: tarn_mla.ops.mha_fwd_kvcache_mla(
        q, a["kcache"], a["kcache"][..., :512], 512, a["seqlens_k"], a["block_table"], 0.05, False,
        a["tile_scheduler_metadata"], a["num_splits"][:2]),
        "num_splits must hold batch_size + 1 = 3 values (one more than the sequences of the batch), got 2",
        "mha_fwd_kvcache_mla", 181)


def _other_batch(a):
    a["tile_scheduler_metadata"], a["num_splits"] = tarn_mla.get_mla_metadata(torch.tensor([100, 5000], **I32), 16, 1)


def _cut_sequence(a):
    # Same row count, but a schedule made for a longer first sequence.
    a["tile_scheduler_metadata"], _ = tarn_mla.get_mla_metadata(torch.tensor([190, 130], **I32), 16, 1)


BAD_CONTENTS = [
    # (case, change, message start)
    ("key length past the page table", lambda a: a["seqlens_k"].__setitem__(1, 193),
     "sequence 1 has key length 193, outside [0, 192]"),
    ("negative key length", lambda a: a["seqlens_k"].__setitem__(0, -1), "sequence 0 has key length -1"),
    ("key length past the page table of smaller pages", lambda a: a.__setitem__("kcache", a["kcache"].view(-1, 32, 1, 576)),
     "sequence 0 has key length 100, outside [0, 96]: its page table row holds 3 pages of 32 keys"),
    ("page number past the cache of larger pages", lambda a: a.__setitem__("kcache", a["kcache"].view(-1, 128, 1, 576)),
     "sequence 1, page 0 (keys 0-127): page number 3 is outside [0, 3)"),
    ("page number past the cache", lambda a: a["block_table"].__setitem__((1, 2), 6),
     "sequence 1, page 2 (keys 128-129): page number 6 is outside [0, 6)"),
    ("negative page number", lambda a: a["block_table"].__setitem__((0, 0), -1),
     "sequence 0, page 0 (keys 0-63): page number -1 is outside [0, 6)"),
    ("num_splits too short", lambda a: a.__setitem__("num_splits", a["num_splits"][:2]),
     "num_splits holds 2 values; a batch of 2 sequences needs 3"),
    # The first row that differs from this batch's schedule (one key block per partition here).
    ("metadata of another batch", _other_batch,
     "tile_scheduler_metadata row 4 is [1, 128, 1, 192, 2], but get_mla_metadata gives [1, 128, 1, 130, 2]"),
    ("metadata of other key lengths", _cut_sequence,
     "tile_scheduler_metadata row 1 is [0, 64, 0, 128, 1], but get_mla_metadata gives [0, 64, 0, 100, 1]"),
]


@pytest.mark.parametrize("change,message", [c[1:] for c in BAD_CONTENTS], ids=[c[0] for c in BAD_CONTENTS])
def test_validating_helper_names_the_offending_entry(change, message):
    a = decode_inputs()
    tarn_mla.validate.check_decode_inputs(**a)  # the unchanged inputs pass
    change(a)
    with pytest.raises(ValueError) as excinfo:
        tarn_mla.validate.check_decode_inputs(**a)
    assert str(excinfo.value).startswith(message), str(excinfo.value)


def test_unused_page_table_entries_are_not_judged():
    a = decode_inputs(seqlens=(64, 0))
    a["block_table"][0, 1:] = -1   # past sequence 0's one page
    a["block_table"][1, :] = 1 << 30  # sequence 1 has no keys
    tarn_mla.validate.check_decode_inputs(**a)


ILLEGAL = [
    # (case, statement changing the inputs of a valid call, also caught by results-only launches)
    ("page far past the cache", "table[1, 0] = 1 << 20", True),
    ("negative page", "table[0, 1] = -(1 << 20)", True),
    # The page table itself is read past its end by ordinary loads, which only checked launches see.
    ("last sequence longer than its page table row", "lens[1] = 64 * 3 + 64 * 400", False),
]
ILLEGAL_RUNS = [pytest.param(change, "1", id=f"{case}-checked") for case, change, _ in ILLEGAL] + \
    [pytest.param(change, "0", id=f"{case}-results-only") for case, change, fast in ILLEGAL if fast]


@pytest.mark.skipif(not EMULATED, reason="the emulator's global-memory check")
@pytest.mark.parametrize("change,checks", ILLEGAL_RUNS)
def test_kernel_access_outside_the_call_tensors_is_an_illegal_address(change, checks):
    result = run_python(f"""
        import torch, tarn_mla
        kcache = torch.randn(6, 64, 1, 576).to(torch.bfloat16)
        lens = torch.tensor([100, 130], dtype=torch.int32)
        table = torch.arange(6, dtype=torch.int32).view(2, 3)
        {change}
        md, ns = tarn_mla.get_mla_metadata(lens, 16, 1)
        q = torch.randn(2, 1, 16, 576).to(torch.bfloat16)
        tarn_mla.ops.mha_fwd_kvcache_mla(q, kcache, kcache[..., :512], 512, lens, table, 0.05, False, md, ns)
        print("returned")
    """, env={"TARN_SIM_SM_COUNT": "4", "TARN_SIM_CHECKS": checks})
    assert result.returncode == 1, result.stderr
    assert "returned" not in result.stdout
    lines = result.stderr.splitlines()
    # The emulator's report names the thread, the block and the address; the launcher's check of
    # the attention launch then ends the process.
    report = [l for l in lines if "illegal global" in l]
    assert report and "block (" in report[0] and "thread " in report[0] and " at address 0x" in report[0], result.stderr
    assert lines[-1] == "CUDA error (tarn_mla/tarn_fwd_mla_kernel.h:585): an illegal memory access was encountered"

"""The performance model stays the model of the kernel as built: it times the paths the build's SASS
takes (held to the device report's kernels), its timing shows a serialised load as a memory round
trip, and its schedule walk is the scheduler's."""

import pytest
import torch

import tarn_mla
from tarn_mla.schedule_walk import row_pieces
from tarn_mla_dev import perf_model
from tarn_mla_dev.perf_model import sass, timing, trace

import test_device_code


@pytest.fixture(scope="module")
def built():
    try:
        test_device_code.device_report.gpu_module_path()
    except test_device_code.device_report.GpuModuleAbsent as e:
        pytest.skip(f"no GPU module in this build: {e}")
    return perf_model


@pytest.mark.parametrize("kv_bytes", [2, 1])
def test_traced_blocks_are_the_kernels_loop(built, kv_bytes):
    """Each block of the traced pieces runs one score product (576 / 16 steps of warpgroup 0), both
    warpgroups' output products (64 / 16 steps each) and reads one key tile from global memory, and
    every branch of the traces is decided: the model times the kernel's own loop."""
    fn = built.attention_function("bf16", kv_bytes == 1)
    mix = {}
    for blocks in built.PIECE_LENGTHS:
        consts, mem = built.launch.attention_launch(built.launch.Piece(16, blocks, kv_bytes), 16)
        counts = {"scores": 0, "outputs": 0, "key bytes": 0}
        for tid in (0, 128):
            tr = trace.Tracer(fn, consts, mem, tid).run()
            assert tr.unknown_branches == [], f"thread {tid}, {blocks} blocks: undecided branches at {tr.unknown_branches}"
            lo, hi = mem.ranges["k"]
            for st in tr.steps:
                if not st.executed:
                    continue
                if st.ins.opcode.startswith("HGMMA.64x64x16"):
                    counts["scores"] += 1
                elif st.ins.opcode.startswith("HGMMA.64x256x16"):
                    counts["outputs"] += 1
                elif st.ins.is_global_read and st.address is not None and lo <= st.address < hi:
                    width = 16 if st.ins.op == "LDGSTS" or "128" in st.ins.mods else 8 if "64" in st.ins.mods else 4
                    counts["key bytes"] += 4 * 32 * width  # the warpgroup's four warps
        mix[blocks] = counts
    a, b = built.PIECE_LENGTHS
    per_block = {k: (mix[b][k] - mix[a][k]) / (b - a) for k in mix[a]}
    assert per_block == {"scores": 36, "outputs": 8, "key bytes": 64 * 576 * kv_bytes}, (
        f"kv_bytes {kv_bytes}: per block {per_block}")


def test_block_is_bound_by_its_resources(built):
    """A block takes at least its HBM share's time and its tensor time, and 16 heads over a bf16
    cache wait for HBM."""
    for regime in (perf_model.Regime(16), perf_model.Regime(128), perf_model.Regime(16, 1, 1)):
        c = perf_model.block_cost(regime)
        assert c.block >= max(c.hbm, c.tensor) * 0.999, (regime.name(), c.block, c.hbm, c.tensor)
    assert perf_model.block_cost(perf_model.Regime(16)).bound == "HBM"


# Two global loads, used one after the other (serialised) or both issued first: the timing pays the
# memory latency once more for the first. Control words: LDG releases scoreboard 2 (3 for the second
# load), its use waits for it.
_TWO_LOADS = {
    "serial": [("LDG.E R4, desc[UR4][R2.64]", 0x000ea4000c1e1900), ("IADD3 R5, R4, 0x1, RZ", 0x004fca0007ffe0ff),
               ("LDG.E R6, desc[UR4][R2.64+0x4]", 0x000ee4000c1e1900), ("IADD3 R7, R6, 0x1, RZ", 0x008fca0007ffe0ff)],
    "overlapped": [("LDG.E R4, desc[UR4][R2.64]", 0x000ea4000c1e1900),
                   ("LDG.E R6, desc[UR4][R2.64+0x4]", 0x000ee4000c1e1900),
                   ("IADD3 R5, R4, 0x1, RZ", 0x004fca0007ffe0ff), ("IADD3 R7, R6, 0x1, RZ", 0x008fca0007ffe0ff)],
}


def test_serialised_load_costs_a_round_trip():
    ends = {}
    for name, code in _TWO_LOADS.items():
        text = "\t\tFunction : _Z1kv\n" + "".join(
            f"        /*{16 * i:04x}*/  {ins} ;  /* 0x0000000000000000 */\n          /* {hi:#018x} */\n"
            for i, (ins, hi) in enumerate(code + [("EXIT", 0x000fea0003800000)]))
        fn = sass.parse(text)["_Z1kv"]
        steps = trace.Trace([trace.Step(ins, True) for ins in fn.code])
        ends[name] = timing.simulate({"thread": steps}).end
    latency = timing.H800.hbm_latency
    assert ends["serial"] - ends["overlapped"] == pytest.approx(latency, abs=20), ends


def partitions_of(metadata, seqlens):
    """Blocks and pieces of each partition, read from the scheduler's metadata rows as the kernel reads them."""
    rows = []
    for words in metadata.tolist():
        pieces = row_pieces(words, seqlens)
        rows.append(dict(blocks=sum(p.end_block - p.first_block for p in pieces), pieces=len(pieces)))
    return rows


@pytest.mark.parametrize("seqlens,parts", [
    ([4096] * 4, 66),
    ([65536, 8192, 32768, 4096], 66),
    ([100, 0, 3000, 64, 65], 4),
    ([1000] * 3, 8),
])
def test_model_walk_is_the_schedulers(seqlens, parts, monkeypatch):
    if tarn_mla.device_type != "cpu":
        pytest.skip("the multiprocessor count is a setting of the emulated GPU")
    monkeypatch.setenv("TARN_SIM_SM_COUNT", str(parts))
    metadata, _ = tarn_mla.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32), 64, 1)
    assert perf_model.schedule(seqlens, parts) == partitions_of(metadata, seqlens)


def test_rescale_share_is_that_of_random_scores():
    """The share of blocks whose rescale no warp can skip, against the kernel's rule on the scores of
    random queries and keys: a block rescales when some row's running maximum grows in it."""
    gen = torch.Generator().manual_seed(0)
    for blocks in (4, 64):
        grown = []
        for _ in range(16):
            q = torch.randn(perf_model.ROWS, perf_model.HEAD_DIM, generator=gen)
            k = torch.randn(blocks * perf_model.KEYS, perf_model.HEAD_DIM, generator=gen)
            block_max = (q @ k.T).view(perf_model.ROWS, blocks, perf_model.KEYS).amax(dim=2)
            running = block_max.cummax(dim=1).values
            grows = torch.cat([torch.ones(1, dtype=torch.bool), (running[:, 1:] > running[:, :-1]).any(dim=0)])
            grown.append(grows.float().mean().item())
        measured = sum(grown) / len(grown)
        assert measured == pytest.approx(perf_model.rescale_share(blocks), abs=0.04), blocks

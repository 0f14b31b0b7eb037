"""The performance model stays the model of the kernel as built: it times the paths the build's SASS
takes (held to the device report's kernels), its timing shows a serialised load as a memory round
trip, and its schedule walk is the scheduler's."""

import pathlib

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


# Key bytes a row reads: a scaled row's 656, and its four scales once more (the row's two loader
# threads each read all four).
@pytest.mark.parametrize("kv_bytes,scaled_rows,row_bytes", [(2, False, 576 * 2), (1, False, 576), (1, True, 656 + 16)])
def test_traced_blocks_are_the_kernels_loop(built, kv_bytes, scaled_rows, row_bytes):
    """Each block of the traced pieces runs one score product (576 / 16 steps of warpgroup 0), both
    warpgroups' output products (64 / 16 steps each) and reads one key tile from global memory, and
    every branch of the traces is decided: the model times the kernel's own loop (the scaled rows'
    too, on their launch record of 656-byte rows)."""
    fn = built.attention_function("bf16", kv_bytes == 1, scaled_rows=scaled_rows)
    mix = {}
    for blocks in built.PIECE_LENGTHS:
        consts, mem = built.launch.attention_launch(
            built.launch.Piece(16, blocks, kv_bytes, scaled_rows=scaled_rows), 16)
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
    assert per_block == {"scores": 36, "outputs": 8, "key bytes": 64 * row_bytes}, (
        f"kv_bytes {kv_bytes}, scaled rows {scaled_rows}: per block {per_block}")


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


def test_class_pipes_are_the_control_codes(built):
    """Each class of the evidence table sits on the kind of pipe the build's SASS shows for its
    opcodes: no instance of a fixed-latency class sets a write scoreboard (ptxas schedules its readers
    by stall counts: F2FP among them, unlike I2F and F2I), nearly every instance of a variable-latency
    one does; and the fixed latencies of the table are those ptxas assumes (stall cycles from producer
    to first reader)."""
    fns = [f for n, f in built.functions().items() if "splitkv_mla_kernel" in n]
    counts = sass.scoreboard_counts(fns)
    measured = sass.fixed_latencies(fns, timing.registers)
    wrong = []
    for e in timing.EVIDENCE:
        for op in e.opcodes:
            with_sb, without = counts.get(op, [0, 0])
            if with_sb + without == 0:
                continue
            if e.scoreboard == "none" and with_sb:
                wrong.append(f"{e.cls}: {op} sets a scoreboard in {with_sb} of {with_sb + without} instances")
            if e.scoreboard == "set" and with_sb < 0.9 * (with_sb + without):
                wrong.append(f"{e.cls}: {op} sets a scoreboard in only {with_sb} of {with_sb + without} instances")
            # ptxas never places a reader closer than the latency, but need not place any at it: every
            # opcode's closest reader is at least the class's latency, and some opcode's is exactly it.
            if e.scoreboard == "none" and op in measured and e.cls != "tensor" and measured[op] < e.latency:
                wrong.append(f"{e.cls}: {op} has latency {e.latency} in the table, {measured[op]} in the SASS")
        closest = [measured[op] for op in e.opcodes if op in measured]
        if e.scoreboard == "none" and e.cls != "tensor" and closest and min(closest) != e.latency:
            wrong.append(f"{e.cls}: latency {e.latency} in the table, its opcodes' closest readers at {min(closest)}")
    assert not wrong, "\n".join(wrong)
    assert timing.COSTS[timing._CLASS["F2FP"]].pipe == "alu"


def _one(text: str, hi: int = 0x000fe20000000000) -> sass.Instr:
    code = "\t\tFunction : _Z1kv\n" + f"        /*0000*/  {text} ;  /* 0x0000000000000000 */\n          /* {hi:#018x} */\n"
    return sass.parse(code)["_Z1kv"].code[0]


@pytest.mark.parametrize("text,cycles", [
    # SS at N=64: A and B (4 KB) at 128 B/cycle take as long as the tensor work
    ("HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, !UPT, gsb0", (32, 32)),
    # RS at N=256: B alone (8 KB) in half the tensor work
    ("HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR8], R24, gsb0", (128, 64)),
    ("HGMMA.64x256x16.F32.BF16 R24, gdesc[UR4], RZ, !UPT, gsb0", (128, 80)),
])
def test_product_rate_is_its_forms(text, cycles):
    assert timing.product_cycles(_one(text)) == cycles, text


def test_shared_memory_traffic_slows_a_shared_operand_product():
    """A shared-memory store under an SS product at N=64 (which needs the whole port) delays it by the
    store's port time; under an RS product at N=256 by half of it."""
    ends = {}
    for form, mma in (("SS", "HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, !UPT, gsb0"),
                      ("RS", "HGMMA.64x256x16.F32.BF16 R24, R152, gdesc[UR8], R24, gsb0")):
        for store in (False, True):
            code = [(mma, 0x000fe20000000000)]
            if store:
                code.append(("STS.128 [R2], R4", 0x000fe20000000000))
            code += [("WARPGROUP.DEPBAR.LE gsb0, 0x0", 0x000fe20000000000), ("EXIT", 0x000fea0003800000)]
            text = "\t\tFunction : _Z1kv\n" + "".join(
                f"        /*{16 * i:04x}*/  {ins} ;  /* 0x0000000000000000 */\n          /* {hi:#018x} */\n"
                for i, (ins, hi) in enumerate(code))
            fn = sass.parse(text)["_Z1kv"]
            tr = trace.Trace([trace.Step(ins, True) for ins in fn.code])
            ends[(form, store)] = timing.simulate({"thread": tr}).end
    port = 4 * 32 * 16 / timing.H800.smem_bytes_per_cycle  # a warpgroup's 16-byte stores
    assert ends[("SS", True)] - ends[("SS", False)] == pytest.approx(port, abs=1), ends
    assert ends[("RS", True)] - ends[("RS", False)] == pytest.approx(port / 2, abs=1), ends


@pytest.mark.parametrize("name,timelines,m_blocks,expected", [
    # every partition streams at the same time (one piece each, as batch 128 x 4096 runs): all of them
    ("lock-step", [[(0, 10, False), (10, 110, True)]] * 4, 1, 4.0),
    # two pairs of partitions, the second pair's streaming after the first's: each sees two
    ("staggered", [[(0, 10, False), (10, 60, True)]] * 2 + [[(0, 60, False), (60, 110, True)]] * 2, 1, 2.0),
    # a partition of two query tiles is two multiprocessors streaming together
    ("two tiles", [[(0, 10, False), (10, 110, True)]] * 3, 2, 6.0),
])
def test_streamers_are_those_streaming_at_once(name, timelines, m_blocks, expected):
    assert perf_model._streamers_seen(timelines, m_blocks) == pytest.approx(expected), name


def test_step_counts_the_walks_multiprocessors_and_pieces(built):
    """The step's bandwidth is the chip's among the multiprocessors the walk gives work (16 heads over
    batch 128 x 4096: 128 partitions of one sequence, 4 idle), and the combine reads the partials of
    every piece the walk cuts (batch 4 x 4096 at 128 heads: 13 pieces a sequence)."""
    p = perf_model.predict_step([4096] * 128, 16)
    assert (p.idle_sms, p.streamers, p.cut_pieces) == (4, 128.0, 0)
    small = perf_model.predict_step([4096] * 4, 128)
    assert perf_model.split_counts([4096] * 4, 66) == [13] * 4
    assert small.cut_pieces == 52
    combine = perf_model.combine_seconds([4096] * 4, 128, 66)
    assert f"{52 * 128 * (512 * 4 + 4) / 1e6:.1f} MB" in combine.how
    assert combine.low <= combine.value <= combine.high


def test_scheduler_barriers_are_counted_in_its_sass(built):
    assert perf_model.scheduler_barriers() == 12


def test_calibration_reads_the_benchs_records(tmp_path):
    """--calibrate reads the fixture's records (the bench's --json form): a modelled row gets the
    model beside its measurement, a case the model cannot trace says why, and a record without its
    median is refused with the line that lacks it."""
    from tarn_mla_dev.perf_model import calibrate
    fixture = pathlib.Path(__file__).parent / "data" / "perf_calibration.jsonl"
    records = calibrate.read(fixture)
    assert [calibrate.unsupported(r) for r in records] == ["", "pages of 1", "sparse"]
    bad = tmp_path / "bad.jsonl"
    bad.write_text(fixture.read_text().splitlines()[0].replace('"graph_median_us"', '"median"') + "\n")
    with pytest.raises(calibrate.CalibrationError, match="bad.jsonl:1: record lacks graph_median_us"):
        calibrate.read(bad)


def test_calibration_table(built):
    from tarn_mla_dev.perf_model import calibrate
    rows = calibrate.compare(calibrate.read(pathlib.Path(__file__).parent / "data" / "perf_calibration.jsonl"))
    assert rows[0].model_us == pytest.approx(perf_model.predict_step([4096] * 4, 128).time_s * 1e6)
    assert (rows[0].measured_us, rows[0].measured_attention_us) == (24.0, 15.0)
    assert [r.model_us for r in rows[1:]] == [None, None]


def test_bench_json_record_is_what_calibration_reads():
    """The bench's --json record of a case carries every field --calibrate needs, with the graph's
    median as the step time."""
    import importlib.util
    from tarn_mla_dev import benchmark
    from tarn_mla_dev.perf_model import calibrate
    path = pathlib.Path(__file__).resolve().parents[1] / "bench" / "attention_bench.py"
    bench_source = importlib.util.spec_from_file_location("attention_bench_json", path)
    bench = importlib.util.module_from_spec(bench_source)
    bench_source.loader.exec_module(bench)
    t = benchmark.Timing(30e-6, 25e-6, 8, 1 << 30, eager_median_s=29e-6, graph_median_s=24e-6)
    rec = bench.json_record(bench.uniform(4, 4096, 128), dict(timing=t, terms=dict(scheduler=3e-6, attention=15e-6,
                                                                                   combine=3e-6)))
    assert all(k in rec for k in calibrate.REQUIRED), rec
    assert rec["graph_median_us"] == pytest.approx(24.0) and rec["terms_us"]["attention"] == pytest.approx(15.0)
    assert calibrate.unsupported(rec) == ""

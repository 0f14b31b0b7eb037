"""A performance model of the kernels as built, for an H800 (SXM), read from their SASS.

For each attention instance it takes each warp role's path through the sm_90a SASS (the loader
warpgroup, warpgroup 0, their per-piece prologue and epilogue) by running the kernel's integer
instructions on a launch record (`trace`), times the two roles' warps together with the SASS's own
dependencies, a stated cost per instruction class and the multiprocessor's shared resources
(`timing`), and derives each block's and each piece's cycles from pieces of two lengths. Whole steps
add the scheduler's walk, the combine and the kernel boundaries. docs/performance_model.md states
every assumption; `python -m tarn_mla_dev.perf_model` prints the tables.
"""
from __future__ import annotations

import functools
import importlib.util
import math
import sys
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from tarn_mla._geometry import BLOCK_M, BLOCK_N, HEAD_DIM, HEAD_DIM_V, SCALED_ROW_BYTES
from tarn_mla.schedule_walk import walk

from . import launch, sass, timing, trace
from .timing import H800, Device

ROOT = Path(__file__).resolve().parents[3]
KEYS, ROWS = BLOCK_N, BLOCK_M  # keys per key block, folded query rows per query tile
# The scheduler's fixed cost of a piece, in key blocks (the host entry passes it to the walk).
FIXED_PIECE_BLOCKS = 5


def _device_report():
    if "device_report" in sys.modules:
        return sys.modules["device_report"]
    script = importlib.util.spec_from_file_location("device_report", ROOT / "scripts" / "device_report.py")
    module = importlib.util.module_from_spec(script)
    sys.modules["device_report"] = module
    script.loader.exec_module(module)
    return module


@functools.lru_cache(maxsize=None)
def functions(module: Optional[str] = None) -> Dict[str, sass.Function]:
    """The GPU module's kernels by demangled name (cuobjdump of the build's module)."""
    report = _device_report()
    path = Path(module) if module else report.gpu_module_path()
    fns = sass.parse(report._run("cuobjdump", "-sass", str(path)))
    names = report.demangle(sorted(fns))
    return {names[k]: fn for k, fn in fns.items()}


def attention_function(elem: str = "bf16", e4m3: bool = False, paging: Optional[str] = None,
                       causal: bool = False, scaled_rows: bool = False) -> sass.Function:
    element = {"bf16": "cutlass::bfloat16_t", "fp16": "cutlass::half_t"}[elem]
    # scaled rows have no instance of their own for pages of one key block (traits.h)
    paging = paging or ("PagesOfKeyBlocks" if scaled_rows else "PagesOfOneKeyBlock")
    traits = f"tarn::Tarn_fwd_kernel_traits_mla<{element}, tarn::{paging}>"
    if scaled_rows:
        traits = f"tarn::Kv_e4m3_rows_traits<{traits} >"
    elif e4m3:
        traits = f"tarn::Kv_e4m3_traits<{traits} >"
    name = (f"void tarn::tarn_fwd_splitkv_mla_kernel<{traits}, {'true' if causal else 'false'}, "
            f"tarn::SharedStorageMLA<{traits} > >(Tarn_fwd_mla_params)")
    return functions()[name]


# ---- one block ---------------------------------------------------------------------------------------
@dataclass(frozen=True)
class Regime:
    heads: int         # query heads per KV head
    seqlen_q: int = 1
    kv_bytes: int = 2  # 2: bf16/fp16 cache; 1: e4m3
    scaled_rows: bool = False  # an e4m3 cache of scaled rows (656 bytes a row)

    @property
    def rows(self) -> int:
        return self.heads * self.seqlen_q

    @property
    def m_blocks(self) -> int:
        return math.ceil(self.rows / ROWS)

    @property
    def row_bytes(self) -> int:
        return SCALED_ROW_BYTES if self.scaled_rows else HEAD_DIM * self.kv_bytes

    def name(self) -> str:
        tokens = f"{self.seqlen_q} token{'s' if self.seqlen_q > 1 else ''}"
        form = "scaled rows" if self.scaled_rows else "e4m3" if self.kv_bytes == 1 else "bf16"
        return f"{self.heads} heads, {tokens}, {form}"


@dataclass
class BlockCost:
    """One block's cycles on one multiprocessor, from the simulated traces."""
    block: float                    # cycles per 64-key block in the steady state
    piece: float                    # cycles per piece besides its blocks (prologue, first tile, epilogue)
    tensor: float                   # tensor-core cycles per block (at the dense peak)
    hbm: float                      # cycles per block this multiprocessor's part of HBM needs for its bytes
    waits: Dict[str, Dict[str, float]]  # per role, cycles per block waited, by reason
    unknown_branches: int           # branches the tracer could not decide (0 for the attention kernel)

    @property
    def bound(self) -> str:
        if self.hbm >= 0.9 * self.block:
            return "HBM"
        if self.tensor >= 0.9 * self.block:
            return "tensor"
        return "chain"

    @property
    def tensor_busy(self) -> float:
        return self.tensor / self.block


PIECE_LENGTHS = (4, 8)  # key blocks of the two simulated pieces


@functools.lru_cache(maxsize=None)
def _simulate(fn_name: str, regime: Regime, blocks: int, skip_rescale: bool, device: Device,
              cut: bool = False) -> Tuple[timing.BlockTiming, int]:
    fn = functions()[fn_name]
    consts, mem = launch.attention_launch(
        launch.Piece(regime.rows, blocks, regime.kv_bytes, cut=cut, scaled_rows=regime.scaled_rows), regime.heads)
    traces, unknown = {}, 0
    for role, tid in (("softmax", 0), ("loader", 128)):
        tr = trace.Tracer(fn, consts, mem, tid, votes=lambda ins: skip_rescale).run()
        traces[role] = tr
        unknown += len(tr.unknown_branches)
    hbm = tuple(mem.ranges[k] for k in ("q", "k", "o", "lse"))
    # a cut piece's float32 partials stay in L2 for the combine (they are far below its 50 MB)
    partials = tuple(mem.ranges[k] for k in ("o_acc", "lse_acc"))
    return timing.simulate(traces, device, 1 / regime.m_blocks, mem.ranges["k"], hbm,
                           tile_bytes=BLOCK_N * regime.row_bytes, l2_write_ranges=partials), unknown


def block_cost(regime: Regime, device: Device = H800, skip_rescale: bool = False, elem: str = "bf16",
               paging: Optional[str] = None, cut: bool = False) -> BlockCost:
    """The steady-state block and the per-piece cost (of a cut piece: its epilogue writes float32
    partials for the combine) of a regime on one multiprocessor."""
    fn = attention_function(elem, regime.kv_bytes == 1, paging, scaled_rows=regime.scaled_rows)
    name = next(k for k, v in functions().items() if v is fn)
    a, b = PIECE_LENGTHS
    (ta, ua), (tb, ub) = (_simulate(name, regime, n, skip_rescale, device, cut) for n in (a, b))
    per_block = (tb.end - ta.end) / (b - a)
    waits = {}
    for role in tb.roles:
        wb, wa = tb.roles[role].wait, ta.roles[role].wait
        waits[role] = {k: (wb[k] - wa.get(k, 0.0)) / (b - a) for k in wb if wb[k] - wa.get(k, 0.0) > 0}
    tile_bytes = KEYS * regime.row_bytes / regime.m_blocks
    return BlockCost(per_block, ta.end - a * per_block, (tb.tensor_busy - ta.tensor_busy) / (b - a),
                     tile_bytes / device.hbm_bytes_per_cycle_sm, waits, ua + ub)


def rescale_share(piece_blocks: int, rows: int = ROWS) -> float:
    """Expected share of a piece's blocks in which some row of the tile gets a larger maximum, so that
    the warpgroup's rescale vote cannot skip (scores in random order, as the benchmark's tensors give
    them: the k-th block holds a row's largest score so far with probability 1/k, independently per
    row; the first block always multiplies)."""
    if piece_blocks <= 0:
        return 0.0
    held = sum(((k - 1) / k) ** rows for k in range(2, piece_blocks + 1))
    return (piece_blocks - held) / piece_blocks


def mixed_cost(regime: Regime, piece_blocks: int, device: Device = H800) -> Tuple[float, float, BlockCost]:
    """(cycles per block, per piece, the rescaling block's cost) with the vote's skip mixed in at the
    share of blocks whose maxima held."""
    every = block_cost(regime, device, skip_rescale=False)
    skipped = block_cost(regime, device, skip_rescale=True)
    share = rescale_share(piece_blocks)
    return share * every.block + (1 - share) * skipped.block, every.piece, every


# ---- the scheduler and the combine --------------------------------------------------------------------
@dataclass(frozen=True)
class Estimate:
    """A term no trace times: its value, its range and how it was derived."""
    value: float
    low: float
    high: float
    how: str


# Both are block-wide: the scheduler's walk is parallel passes over a 1024-thread block in shared
# memory, and the combine's blocks loop over the schedule's list of cut sequences. The tracer follows
# one thread and cannot see the values the other threads put in shared memory, so neither is traced;
# their estimates are derived here from their SASS and the walk, with ranges.
# The small-batch scheduler, from its SASS read by hand: a chase of about 290 dependent instructions
# (17 per eight partition ends, one shared load each) after about 1.5k instructions per thread in
# passes between its block barriers (counted from the SASS by scheduler_barriers): 2-4 us, the middle
# taken. A tracer of the whole block would replace it.
SCHEDULER_ESTIMATE = (3e-6, 2e-6, 4e-6)
COMBINE_EMPTY_WAVE_CYCLES = 400  # a block with no item: launch, one L2 load of the list, exit (estimate, 300-800)


def scheduler_barriers() -> int:
    """Block barriers (BAR.SYNC) of the small-batch scheduler, counted in its SASS."""
    fn = functions()["tarn::get_mla_metadata_kernel(Mla_metadata_params)"]
    return sum(1 for ins in fn.code if ins.op == "BAR" and "SYNC" in ins.mods and not ins.never)


def scheduler_seconds(device: Device = H800) -> Estimate:
    value, low, high = SCHEDULER_ESTIMATE
    return Estimate(value, low, high, f"estimate from its SASS: about 1.5k instructions a thread over "
                    f"{scheduler_barriers()} block barriers, a chase of about 290 dependent instructions")


def split_counts(seqlens: Sequence[int], parts: int) -> List[int]:
    """Pieces of each sequence, as the walk cuts it."""
    splits = walk(seqlens, parts).num_splits
    return [splits[b + 1] - splits[b] for b in range(len(seqlens))]


def combine_seconds(seqlens: Sequence[int], rows: int, parts: int, device: Device = H800) -> Estimate:
    """The combine from the walk's actual pieces: its one wave of blocks, the cut sequences' float32
    partial rows and log-sum-exps (every piece's, as the walk cuts them) read back and their outputs
    written. The partials were just written by the attention kernel and fit in L2, so they are read
    at L2's bandwidth (high end of the range: at HBM's); an item's chain is three dependent L2 loads
    (the split list, the log-sum-exps, the rows)."""
    pieces = [n for n in split_counts(seqlens, parts) if n > 1]
    partial_bytes = sum(pieces) * rows * (HEAD_DIM_V * 4 + 4)
    out_bytes = len(pieces) * rows * (HEAD_DIM_V * 2 + 4)
    wave = COMBINE_EMPTY_WAVE_CYCLES / device.clock_hz
    if not pieces:
        return Estimate(wave, 300 / device.clock_hz, 800 / device.clock_hz, "one wave of blocks that find no cut sequence")
    chain = 3 * device.l2_latency / device.clock_hz
    hbm = device.hbm_bytes_per_s * device.hbm_sustained
    mid = wave + chain + partial_bytes / device.l2_bytes_per_s + out_bytes / hbm
    high = wave + chain + (partial_bytes + out_bytes) / hbm
    return Estimate(mid, mid * 0.8, high, f"{len(pieces)} cut sequences in {sum(pieces)} pieces: "
                    f"{partial_bytes / 1e6:.1f} MB of float32 partials")


# ---- whole steps -----------------------------------------------------------------------------------------
def schedule(seqlens: Sequence[int], parts: int) -> List[Dict[str, int]]:
    """Blocks and pieces per partition, as the scheduler's walk assigns them."""
    return [dict(blocks=sum(p.end_block - p.first_block for p in pieces), pieces=len(pieces))
            for pieces in walk(seqlens, parts).pieces]


@dataclass
class StepPrediction:
    attention_s: float
    scheduler_s: float
    combine_s: float
    boundaries_s: float
    hbm_share: float       # of the datasheet bandwidth, over the whole step
    tensor_share: float    # of the dense tensor peak, over the whole step
    kernel_tensor_share: float  # of the dense tensor peak, over the attention kernel alone
    kernel_hbm_share: float
    block: BlockCost
    idle_sms: int = 0      # multiprocessors the walk leaves without a piece
    streamers: float = 0.0  # multiprocessors a streaming one shares HBM and L2 with, on average
    cut_pieces: int = 0    # pieces of the cut sequences (the combine's inputs)

    @property
    def time_s(self) -> float:
        return self.attention_s + self.scheduler_s + self.combine_s + self.boundaries_s


def _partition_timelines(regime: Regime, pieces: List[List], cut: set, device: Device):
    """Per partition with work, its intervals [(start, end, streaming)] in cycles: each piece's
    overhead (not streaming), then its blocks (streaming)."""
    timelines = []
    for run in pieces:
        if not run:
            continue
        blocks = sum(p.end_block - p.first_block for p in run)
        per_block, _, _ = mixed_cost(regime, math.ceil(blocks / len(run)), device)
        t, spans = 0.0, []
        for p in run:
            overhead = block_cost(regime, device, cut=p.seq in cut).piece
            spans.append((t, t + overhead, False))
            t += overhead
            spans.append((t, t + (p.end_block - p.first_block) * per_block, True))
            t += (p.end_block - p.first_block) * per_block
        timelines.append(spans)
    return timelines


def _streamers_seen(timelines, m_blocks: int) -> float:
    """The number of multiprocessors streaming at once, averaged over the streaming time of each
    (what one of them shares HBM and L2 with): a sweep over the partitions' streaming intervals,
    each partition being m_blocks multiprocessors that stream together."""
    events = []
    for spans in timelines:
        for s, e, streaming in spans:
            if streaming and e > s:
                events += [(s, 1), (e, -1)]
    events.sort()
    now, last, seen, total = 0, 0.0, 0.0, 0.0
    for t, d in events:
        seen += now * now * (t - last)  # each of `now` streamers sees `now` for this span
        total += now * (t - last)
        now, last = now + d, t
    return m_blocks * seen / total if total else float(m_blocks)


def predict_step(seqlens: Sequence[int], heads: int, seqlen_q: int = 1, kv_bytes: int = 2,
                 device: Device = H800, scaled_rows: bool = False) -> StepPrediction:
    regime = Regime(heads, seqlen_q, kv_bytes, scaled_rows)
    parts = device.sms // regime.m_blocks
    sched = walk(seqlens, parts)
    splits = split_counts(seqlens, parts)
    cut = {b for b, n in enumerate(splits) if n > 1}
    working = sum(1 for run in sched.pieces if run)
    idle = device.sms - working * regime.m_blocks
    # HBM and L2 are the chip's: a streaming multiprocessor shares them with those streaming at the
    # same time (the idle ones and the ones in a piece's start leave theirs to the others). Two rounds
    # of the fixed point: the bandwidth sets the blocks' cycles, which set who streams when.
    streamers = float(working * regime.m_blocks)
    for _ in range(2):
        dev = replace(device, streamers=round(streamers, 1))
        timelines = _partition_timelines(regime, sched.pieces, cut, dev)
        streamers = _streamers_seen(timelines, regime.m_blocks)
    dev = replace(device, streamers=round(streamers, 1))
    timelines = _partition_timelines(regime, sched.pieces, cut, dev)
    moved = (sum(seqlens) * regime.row_bytes + len(seqlens) * regime.rows * (HEAD_DIM + HEAD_DIM_V) * 2
             + len(seqlens) * regime.rows * 4)
    cycles = max(spans[-1][1] for spans in timelines)
    attention = max(cycles / device.clock_hz, moved / (device.hbm_bytes_per_s * device.hbm_sustained))
    block = block_cost(regime, dev)
    sched_s = scheduler_seconds(device).value
    combine = combine_seconds(seqlens, regime.rows, parts, device).value
    flops = 2 * sum(seqlens) * regime.rows * (HEAD_DIM + HEAD_DIM_V)
    p = StepPrediction(attention, sched_s, combine, 2 * device.launch_gap_s, 0, 0, 0, 0, block, idle,
                       streamers, sum(splits[b] for b in cut))
    p.hbm_share = moved / p.time_s / device.hbm_bytes_per_s
    p.tensor_share = flops / p.time_s / device.peak_flops
    p.kernel_tensor_share = flops / attention / device.peak_flops
    p.kernel_hbm_share = moved / attention / device.hbm_bytes_per_s
    return p

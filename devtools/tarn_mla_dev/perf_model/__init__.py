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
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple

from tarn_mla._geometry import BLOCK_M, BLOCK_N, HEAD_DIM, HEAD_DIM_V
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


def attention_function(elem: str = "bf16", e4m3: bool = False, paging: str = "PagesOfOneKeyBlock",
                       causal: bool = False) -> sass.Function:
    element = {"bf16": "cutlass::bfloat16_t", "fp16": "cutlass::half_t"}[elem]
    traits = f"tarn::Tarn_fwd_kernel_traits_mla<{element}, tarn::{paging}>"
    if e4m3:
        traits = f"tarn::Kv_e4m3_traits<{traits} >"
    name = (f"void tarn::tarn_fwd_splitkv_mla_kernel<{traits}, {'true' if causal else 'false'}, "
            f"tarn::SharedStorageMLA<{traits} > >(Tarn_fwd_mla_params)")
    return functions()[name]


# ---- one block ---------------------------------------------------------------------------------------
@dataclass
class Regime:
    heads: int         # query heads per KV head
    seqlen_q: int = 1
    kv_bytes: int = 2  # 2: bf16/fp16 cache; 1: e4m3

    @property
    def rows(self) -> int:
        return self.heads * self.seqlen_q

    @property
    def m_blocks(self) -> int:
        return math.ceil(self.rows / ROWS)

    def name(self) -> str:
        tokens = f"{self.seqlen_q} token{'s' if self.seqlen_q > 1 else ''}"
        return f"{self.heads} heads, {tokens}, {'e4m3' if self.kv_bytes == 1 else 'bf16'}"


@dataclass
class BlockCost:
    """One block's cycles on one multiprocessor, from the simulated traces."""
    block: float                    # cycles per 64-key block in the steady state
    piece: float                    # cycles per piece besides its blocks (prologue, first tile, epilogue)
    tensor: float                   # tensor-core cycles per block (at the sustained rate)
    hbm: float                      # cycles per block the multiprocessor's share of HBM needs for its bytes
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
def _simulate(fn_name: str, rows: int, heads: int, kv_bytes: int, blocks: int, skip_rescale: bool,
              device: Device) -> Tuple[timing.BlockTiming, int]:
    fn = functions()[fn_name]
    consts, mem = launch.attention_launch(launch.Piece(rows, blocks, kv_bytes), heads)
    traces, unknown = {}, 0
    for role, tid in (("softmax", 0), ("loader", 128)):
        tr = trace.Tracer(fn, consts, mem, tid, votes=lambda ins: skip_rescale).run()
        traces[role] = tr
        unknown += len(tr.unknown_branches)
    m_blocks = math.ceil(rows / ROWS)
    hbm = tuple(mem.ranges[k] for k in ("q", "k", "o", "lse", "o_acc", "lse_acc"))
    return timing.simulate(traces, device, 1 / m_blocks, mem.ranges["k"], hbm,
                           tile_bytes=BLOCK_N * HEAD_DIM * kv_bytes), unknown


def block_cost(regime: Regime, device: Device = H800, skip_rescale: bool = False, elem: str = "bf16",
               paging: str = "PagesOfOneKeyBlock") -> BlockCost:
    fn = attention_function(elem, regime.kv_bytes == 1, paging)
    name = next(k for k, v in functions().items() if v is fn)
    a, b = PIECE_LENGTHS
    (ta, ua), (tb, ub) = (_simulate(name, regime.rows, regime.heads, regime.kv_bytes, n, skip_rescale, device)
                          for n in (a, b))
    per_block = (tb.end - ta.end) / (b - a)
    waits = {}
    for role in tb.roles:
        wb, wa = tb.roles[role].wait, ta.roles[role].wait
        waits[role] = {k: (wb[k] - wa.get(k, 0.0)) / (b - a) for k in wb if wb[k] - wa.get(k, 0.0) > 0}
    tile_bytes = KEYS * HEAD_DIM * regime.kv_bytes / regime.m_blocks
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
# Both are block-wide now: the scheduler's walk is parallel passes over a 1024-thread block in shared
# memory, and the combine's blocks loop over the schedule's list of cut sequences. The tracer follows
# one thread and cannot see the values the other threads put in shared memory, so neither is timed
# from a trace; they are estimates from their SASS, stated here and in docs/performance_model.md.
# Scheduler, batches under 4096 over at most 160 partitions: a chase of about 290 dependent
# instructions (17 per eight partition ends, one shared load each) after about 1.5k instructions per
# thread in passes between 11 block barriers: 2-4 us. The middle is taken.
SCHEDULER_ESTIMATE_S = 3e-6
# Combine: one wave of blocks over (cut sequence, folded row) items; a block with no item exits after
# one load of the list (an L2 hit) and a few instructions; an item reads its pieces' float32 rows and
# log-sum-exps and writes one output row.
COMBINE_EMPTY_WAVE_CYCLES = 400  # L2 latency and the block's launch and exit: estimate


def scheduler_seconds(device: Device = H800) -> float:
    return SCHEDULER_ESTIMATE_S


def combine_seconds(batch: int, rows: int, cut: int, device: Device = H800) -> float:
    """The combine: its one wave of blocks, plus the cut sequences' float32 rows (two pieces each)
    read and their outputs written at the multiprocessors' share of HBM."""
    del batch
    bytes_cut = cut * rows * (2 * HEAD_DIM_V * 4 + HEAD_DIM_V * 2)
    return COMBINE_EMPTY_WAVE_CYCLES / device.clock_hz + bytes_cut / (device.hbm_bytes_per_s * device.hbm_sustained)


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

    @property
    def time_s(self) -> float:
        return self.attention_s + self.scheduler_s + self.combine_s + self.boundaries_s


def predict_step(seqlens: Sequence[int], heads: int, seqlen_q: int = 1, kv_bytes: int = 2,
                 device: Device = H800) -> StepPrediction:
    regime = Regime(heads, seqlen_q, kv_bytes)
    parts = device.sms // regime.m_blocks
    rows = schedule(seqlens, parts)

    def partition_cycles(r):
        if not r["pieces"]:
            return 0.0
        per_block, per_piece, _ = mixed_cost(regime, math.ceil(r["blocks"] / r["pieces"]), device)
        return r["blocks"] * per_block + r["pieces"] * per_piece

    attention = max(partition_cycles(r) for r in rows) / device.clock_hz
    block = block_cost(regime, device)
    pieces = sum(r["pieces"] for r in rows)
    cut = min(len(seqlens), max(0, pieces - len(seqlens)))
    sched = scheduler_seconds(device)
    combine = combine_seconds(len(seqlens), regime.rows, cut, device)
    moved = (sum(seqlens) * HEAD_DIM * kv_bytes + len(seqlens) * regime.rows * (HEAD_DIM + HEAD_DIM_V) * 2
             + len(seqlens) * regime.rows * 4)
    flops = 2 * sum(seqlens) * regime.rows * (HEAD_DIM + HEAD_DIM_V)
    p = StepPrediction(attention, sched, combine, 2 * device.launch_gap_s, 0, 0, 0, 0, block)
    p.hbm_share = moved / p.time_s / device.hbm_bytes_per_s
    p.tensor_share = flops / p.time_s / device.peak_flops
    p.kernel_tensor_share = flops / attention / device.peak_flops
    p.kernel_hbm_share = moved / attention / device.hbm_bytes_per_s
    return p

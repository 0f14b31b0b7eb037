"""An on-paper performance model of the attention kernel as built, for an H800 (SXM).

It predicts, per 64-key block and for whole decoding steps, the bytes from HBM, the tensor-core
cycles (from the SASS's HGMMA counts), the shared-memory traffic and the barrier-ordered critical
path between the two warpgroups, and says what bounds each regime. docs/performance_model.md
explains every term; `python -m tarn_mla_dev.perf_model` prints its tables.

The kernel's instruction counts below are read from the sm_90a build by the device report; a test
(tests/test_perf_model.py) fails when they change, so the model never describes another kernel.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, replace
from typing import Dict, List, Sequence

from tarn_mla._geometry import BLOCK_M, BLOCK_N, HEAD_DIM, HEAD_DIM_V
from tarn_mla.schedule_walk import walk

# ---- the kernel as built (device report of the bf16 attention instance, pages of 64) ---------------
SASS_COUNTS = {
    "HGMMA.64x64x16.F32.BF16": 36,   # warpgroup 0's score product: 576 / 16 steps, one per k-slice
    "HGMMA.64x256x16.F32.BF16": 8,   # output product: 4 steps per warpgroup (64 keys / 16), two code paths
    "LDGSTS.128": 108,               # 36 per key tile per loader thread (checked and unchecked tile) + 36 query
    "MUFU.EX2": 34,                  # 32 probabilities + 2 rescale factors per thread and key block
    "STSM.M88": 32,                  # epilogue only
    "WARPGROUP.DEPBAR": 3,           # one wait per product group: the products are not serialised
    "VOTE.ALL": 2,                   # one per warpgroup: its rescale skipped where the warp's factors are all 1
}
SCORE_STEPS_PER_BLOCK = SASS_COUNTS["HGMMA.64x64x16.F32.BF16"]
OUTPUT_STEPS_PER_WARPGROUP = SASS_COUNTS["HGMMA.64x256x16.F32.BF16"] // 2
COPIES_PER_LOADER_THREAD = SASS_COUNTS["LDGSTS.128"] // 3
KEYS, ROWS = BLOCK_N, BLOCK_M  # keys per key block, folded query rows per query tile
LOADER_THREADS = 128


@dataclass(frozen=True)
class Device:
    """Datasheet figures and the latencies the model assumes (cycles at the boost clock)."""
    name: str = "H800 SXM"
    sms: int = 132
    clock_hz: float = 1.83e9            # the clock at which 989 dense TFLOPS are quoted
    hbm_bytes_per_s: float = 3.35e12
    dense_flops_per_cycle_sm: int = 4096  # 989e12 / (132 x 1.83e9): m64nNk16 takes N / 2 cycles
    smem_bytes_per_cycle: int = 128
    hbm_latency: int = 1000             # first byte of a tile after its copies issue (~550 ns loaded)
    wgmma_drain: int = 100              # last product step issued -> its wait returns
    barrier: int = 40                   # one named-barrier hand-over between warpgroups
    launch_gap_s: float = 2.0e-6        # between kernels of one step in a CUDA-graph replay

    @property
    def hbm_bytes_per_cycle_sm(self) -> float:
        return self.hbm_bytes_per_s / self.sms / self.clock_hz

    @property
    def peak_flops(self) -> float:
        return self.dense_flops_per_cycle_sm * self.sms * self.clock_hz


H800 = Device()


def mma_cycles(n: int, device: Device = H800) -> float:
    """Cycles of one m64nNk16 16-bit warpgroup product step on one multiprocessor's tensor cores."""
    return 2 * 64 * n * 16 / device.dense_flops_per_cycle_sm


@dataclass(frozen=True)
class Kernel:
    """The kernel's structure as the model sees it; the defaults describe the kernel as built."""
    # Warpgroup 0's work between the score wait and its output product, per key block and thread (from
    # the kernel's loop), ~800 cycles in all: one warp per scheduler partition, so about two cycles per
    # instruction with the shuffles' and exponentials' latencies. Three parts of it are modelled apart:
    # the row maxima, the accumulator rescale, and the rest (4 SHFL, 32 FFMA + 32 MUFU.EX2 for the
    # probabilities, 32 FADD for the sums, 16 conversions, 9 shared stores and the barrier arrive).
    softmax: int = 536
    # The row maxima: 16 FMNMX per row half (and one with the running maximum), reduced as a tree of
    # depth 5; the SASS issues the eight independent pairs of each half back to back: ~32 issue
    # cycles plus the last levels' latencies, ~48. (As one dependent chain per half, the two chains
    # one after the other, ~4 cycles apart: ~136.)
    row_max: int = 48
    # The accumulator rescale: 128 independent FMUL, one per cycle.
    rescale: int = 128
    # True when the rescale is skipped where every factor of a warp's rows is 1 (a warp vote): the
    # chain then pays it only in the blocks where some row's maximum grew (rescale_share).
    rescale_skip: bool = True
    # The time in which this multiprocessor has no key bytes in flight. Where one query tile reads each
    # key tile (HBM binds), the loader issues the next tile as soon as the empty mbarrier of its buffer
    # completes, before it waits for the current one: two tiles are in flight and the gap is the
    # mbarrier hand-over and the issue of the first copies.
    refill_gap: int = 60
    # Where more query tiles read each key tile (the chain binds), the loader reports the tile full
    # first and then waits for the other buffer and issues: its copy wait, fence, arrival, the empty
    # wait and the issue are the gap, and the issue stays off warpgroup 0's path. (The kernel before
    # the mbarriers waited for its copies, fenced, met warpgroup 0 at a block barrier and then issued:
    # ~350 in every regime.)
    refill_gap_reported_first: int = 200
    # Issue of one key tile's copies by the loader (36 address computations and copies per thread):
    # on the chain where the next tile is issued before this one is reported full.
    tile_issue: int = 150
    # Per piece: the query tile and the first key tile arrive unoverlapped, and the epilogue (statistics
    # exchange, staging, stores) runs with no copy in flight.
    piece_prologue: int = 1000 + 1200
    piece_epilogue: int = 1500
    # Where the tile is reported full first: True when the loader reports the next tile full while its
    # output product runs, so that warpgroup 0, back from its own product, queues the next score
    # product behind it; the loader's product drain and its full arrival leave the chain.
    early_full: bool = True
    # True for a second score accumulator: the next block's score product issued under this block's
    # softmax. With two key buffers its tile can only be fetched once this block's predecessor released
    # the buffer, right before the product needs it, so the tile's whole memory time joins the chain.
    overlap_softmax: bool = False


AS_BUILT = Kernel()
# The kernel as the mbarriers left it: every block rescales, the loader reports a tile full at the top
# of its iteration (after its own product's drain), the row maxima are one chain per row half.
MBARRIERS = replace(AS_BUILT, rescale_skip=False, early_full=False, row_max=136)


def rescale_share(piece_blocks: int, rows: int = ROWS) -> float:
    """Expected share of a piece's blocks in which some of the tile's rows gets a larger maximum, so that
    the warpgroup's rescale cannot be skipped (the products wait for the slowest of its warps).

    Scores of a row in random order, as the benchmark's random tensors give them: the k-th block of a
    piece holds the largest score of the first k blocks with probability 1/k, independently per row
    (the rows of the tile are treated as independent; padding rows included, whose stale query rows
    score like any other). The first block always multiplies (its factor is 0)."""
    if piece_blocks <= 0:
        return 0.0
    held = sum(((k - 1) / k) ** rows for k in range(2, piece_blocks + 1))
    return (piece_blocks - held) / piece_blocks

# FP8 cache, dequantised by the loader into the 16-bit tiles: per thread and key block 18 16-byte
# loads, 144 conversions of two values, 144 two-wide multiplies by the scale, 36 shared stores, on the
# multiprocessor's issue slots beside warpgroup 0 (hidden while shorter than the chain).
FP8_DEQUANT_CYCLES = 2 * (18 + 144 + 144 + 36)


@dataclass
class Regime:
    heads: int        # query heads per KV head
    seqlen_q: int = 1
    kv_bytes: int = 2  # 2: bf16/fp16 cache; 1: FP8

    @property
    def rows(self) -> int:
        return self.heads * self.seqlen_q

    @property
    def m_blocks(self) -> int:
        return math.ceil(self.rows / ROWS)


@dataclass
class BlockCost:
    """One 64-key block as one multiprocessor sees it, in cycles (bytes where named)."""
    hbm_bytes: float        # key bytes this multiprocessor's share of the block brings from HBM
    memory: float           # those bytes at this multiprocessor's share of HBM bandwidth, plus the refill gap
    tensor: float           # tensor-core cycles: scores + both warpgroups' output products
    smem_bytes: int         # shared-memory bytes moved: operand reads, copy writes, probability hand-over
    smem: float
    chain: float            # the barrier-ordered critical path of one loop iteration
    time: float             # max of the three
    bound: str

    @property
    def tensor_busy(self) -> float:
        return self.tensor / self.time


def block_cost(regime: Regime, device: Device = H800, kernel: Kernel = AS_BUILT, piece_blocks: int = 64) -> BlockCost:
    tile_bytes = KEYS * HEAD_DIM * regime.kv_bytes
    # The m_blocks blocks of one partition read the same key tile; the first brings it from HBM, the
    # others find it in L2 (they walk the same blocks in step).
    hbm = tile_bytes / regime.m_blocks
    # The loader's order: the next 16-bit tile's copies first where one query tile reads each key tile;
    # an e4m3 tile (stored by the loader itself) is always reported full first.
    copies_first = regime.m_blocks == 1 and regime.kv_bytes == 2
    memory = hbm / device.hbm_bytes_per_cycle_sm + (kernel.refill_gap if copies_first else kernel.refill_gap_reported_first)
    scores = SCORE_STEPS_PER_BLOCK * mma_cycles(KEYS, device)
    outputs = 2 * OUTPUT_STEPS_PER_WARPGROUP * mma_cycles(256, device)
    tensor = scores + outputs
    # Shared memory: the score product reads the query and key tiles (SS), the output products read the
    # 512 value columns (RS: probabilities in registers), the loader writes a 16-bit tile, and the
    # probabilities and factors go through shared memory once each way.
    operand = ROWS * HEAD_DIM * 2 + KEYS * HEAD_DIM * 2 + KEYS * HEAD_DIM_V * 2
    smem_bytes = operand + KEYS * HEAD_DIM * 2 + 2 * (ROWS * KEYS * 2 + 1024)
    smem = smem_bytes / device.smem_bytes_per_cycle
    # Scores read 2 x 4 KB per 32-cycle step, the whole shared-memory bandwidth: the next tile's copies
    # landing meanwhile stretch them by their share of that bandwidth.
    landing = tile_bytes * 2 / regime.kv_bytes  # 16-bit tile written either way
    share = rescale_share(piece_blocks) if kernel.rescale_skip else 1.0
    softmax = kernel.softmax + kernel.row_max + share * kernel.rescale
    chain_guess = scores + outputs + softmax
    stretch = landing * (scores / max(chain_guess, memory)) / device.smem_bytes_per_cycle
    # The score product's drain and the probabilities' named barrier; the loader's product drain and
    # its full mbarrier arrival unless it reports the next tile under its product.
    handovers = device.wgmma_drain + device.barrier
    if copies_first:
        handovers += device.wgmma_drain + device.barrier + kernel.tile_issue
    elif not kernel.early_full:
        handovers += device.wgmma_drain + device.barrier
    if kernel.overlap_softmax:
        chain = memory + max(scores + stretch, softmax) + outputs + handovers
    else:
        chain = scores + stretch + softmax + outputs + handovers
    if regime.kv_bytes == 1:
        chain = max(chain, FP8_DEQUANT_CYCLES + device.barrier)
    time = max(memory, chain, smem)
    bound = {memory: "HBM", chain: "chain", smem: "shared memory"}[time]
    return BlockCost(hbm, memory, tensor, smem_bytes, smem, chain, time, bound)


# ---- whole steps -------------------------------------------------------------------------------------
def schedule(seqlens: Sequence[int], parts: int) -> List[Dict[str, int]]:
    """Blocks and pieces per partition, as the scheduler's walk assigns them."""
    return [dict(blocks=sum(p.end_block - p.first_block for p in pieces), pieces=len(pieces))
            for pieces in walk(seqlens, parts).pieces]


@dataclass
class StepPrediction:
    time_s: float
    gbps: float
    tflops: float
    hbm_share: float
    tensor_share: float
    block: BlockCost


def predict_step(seqlens: Sequence[int], heads: int, seqlen_q: int = 1, kv_bytes: int = 2,
                 device: Device = H800, kernel: Kernel = AS_BUILT) -> StepPrediction:
    regime = Regime(heads, seqlen_q, kv_bytes)
    parts = device.sms // regime.m_blocks
    rows = schedule(seqlens, parts)
    costs: Dict[int, BlockCost] = {}  # by blocks per piece (the rescale's share depends on it)

    def partition_time(r):
        piece_blocks = math.ceil(r["blocks"] / r["pieces"]) if r["pieces"] else 0
        if piece_blocks not in costs:
            costs[piece_blocks] = block_cost(regime, device, kernel, piece_blocks)
        return r["blocks"] * costs[piece_blocks].time + r["pieces"] * (kernel.piece_prologue + kernel.piece_epilogue)

    busiest_row = max(rows, key=partition_time)
    busiest = partition_time(busiest_row)
    cost = costs[math.ceil(busiest_row["blocks"] / busiest_row["pieces"]) if busiest_row["pieces"] else 0]
    attention = busiest / device.clock_hz
    # Combine: reads every piece's float32 rows of cut sequences and writes the outputs, at HBM speed.
    pieces = sum(r["pieces"] for r in rows)
    cut = pieces - len(seqlens) if pieces > len(seqlens) else 0
    combine_bytes = (pieces if cut else 0) * regime.rows * HEAD_DIM_V * 4
    combine = combine_bytes / device.hbm_bytes_per_s
    time = attention + combine + 2 * device.launch_gap_s  # scheduler -> attention -> combine
    moved = (sum(seqlens) * HEAD_DIM * kv_bytes + len(seqlens) * regime.rows * (HEAD_DIM + HEAD_DIM_V) * 2
             + len(seqlens) * regime.rows * 4)
    flops = 2 * sum(seqlens) * regime.rows * (HEAD_DIM + HEAD_DIM_V)
    return StepPrediction(time, moved / time / 1e9, flops / time / 1e12, moved / time / device.hbm_bytes_per_s,
                          flops / time / device.peak_flops, cost)


# The benchmark's default grid (bench/attention_bench.py), one KV head, one query token unless named.
GRID = [
    ("batch 4 x 4096, 128 heads", [4096] * 4, 128, 1),
    ("batch 128 x 4096, 16 heads", [4096] * 128, 16, 1),
    ("batch 128 x 4096, 128 heads", [4096] * 128, 128, 1),
    ("batch 4 mixed (64k, 8k, 32k, 4k), 128 heads", [65536, 8192, 32768, 4096], 128, 1),
    ("batch 1 x 4096, 128 heads", [4096], 128, 1),
    ("batch 16 x 1024, 128 heads", [1024] * 16, 128, 1),
    ("batch 4 x 4096, 64 heads", [4096] * 4, 64, 1),
    ("batch 4 x 4096, 128 heads, 2 tokens", [4096] * 4, 128, 2),
    ("batch 2 x 16384, 128 heads", [16384] * 2, 128, 1),
    ("batch 8 x 512, 16 heads, 4 tokens", [512] * 8, 16, 4),
]


def regime_table() -> str:
    lines = ["| regime | HBM B/SM | memory | tensor | smem | chain | block | bound | tensor busy |",
             "|---|---|---|---|---|---|---|---|---|"]
    for heads, s_q, kv in [(16, 1, 2), (64, 1, 2), (128, 1, 2), (16, 2, 2), (128, 2, 2), (16, 1, 1), (128, 1, 1)]:
        c = block_cost(Regime(heads, s_q, kv))
        name = f"{heads} heads, {s_q} token{'s' if s_q > 1 else ''}, {'FP8' if kv == 1 else 'bf16'}"
        lines.append(f"| {name} | {c.hbm_bytes:.0f} | {c.memory:.0f} | {c.tensor:.0f} | {c.smem:.0f} | {c.chain:.0f} "
                     f"| {c.time:.0f} | {c.bound} | {c.tensor_busy:.0%} |")
    return "\n".join(lines)


def grid_table() -> str:
    lines = ["| step | time (us) | GB/s | TFLOPS | % HBM | % tensor | bound |", "|---|---|---|---|---|---|---|"]
    for name, seqlens, heads, s_q in GRID:
        p = predict_step(seqlens, heads, s_q)
        lines.append(f"| {name} | {p.time_s * 1e6:.1f} | {p.gbps:.0f} | {p.tflops:.0f} | {p.hbm_share:.0%} "
                     f"| {p.tensor_share:.0%} | {p.block.bound} |")
    return "\n".join(lines)


# Design changes, each on top of the ones before it, with the structure the model gives them.
CHANGES = [
    ("rescale skipped where every factor of a warp's rows is 1 (a warp vote)", dict(rescale_skip=True)),
    ("the loader reports the next tile full under its output product", dict(early_full=True)),
    ("row maxima as a tree (depth 5 instead of a chain of 17 per row half)", dict(row_max=48)),
]
# Changes not built, on top of the kernel as built.
NOT_BUILT = [
    ("next block's score product under this block's softmax (second score accumulator, two key buffers)",
     dict(overlap_softmax=True)),
    ("next piece's query and first key tile prefetched under the epilogue", dict(piece_prologue=300)),
]


def changes_table() -> str:
    headline = [("batch 128 x 4096, 16 heads", [4096] * 128, 16), ("batch 128 x 4096, 128 heads", [4096] * 128, 128)]
    lines = ["| change | 16 heads: % HBM | 128 heads: % tensor | 128 heads: block cycles |", "|---|---|---|---|"]
    before = replace(MBARRIERS, refill_gap=350, refill_gap_reported_first=350, tile_issue=0)
    rows = [("block barrier in the loop (the kernel before the mbarriers)", before),
            ("per-buffer full/empty mbarriers, two tiles in flight", MBARRIERS)]
    kernel = MBARRIERS
    for name, fields in CHANGES:
        kernel = replace(kernel, **fields)
        rows.append((name, kernel))
    assert kernel == AS_BUILT, "the cumulative changes must end at the kernel as built"
    rows += [(f"not built: {name}", replace(AS_BUILT, **fields)) for name, fields in NOT_BUILT]
    for name, k in rows:
        a = predict_step(headline[0][1], headline[0][2], kernel=k)
        b = predict_step(headline[1][1], headline[1][2], kernel=k)
        lines.append(f"| {name} | {a.hbm_share:.1%} | {b.tensor_share:.1%} | {b.block.time:.0f} |")
    return "\n".join(lines)


def main():
    print(f"Per 64-key block on one {H800.name} multiprocessor (cycles at {H800.clock_hz / 1e9:.2f} GHz):\n")
    print(regime_table())
    print("\nWhole steps of the benchmark's default grid:\n")
    print(grid_table())
    print("\nChanges, batch 128 x 4096 keys, one query token (cumulative down to the kernel as built, then each\n"
          "change not built alone on top of it):\n")
    print(changes_table())


if __name__ == "__main__":
    main()

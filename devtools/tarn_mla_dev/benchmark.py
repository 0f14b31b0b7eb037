"""What the GPU benchmark measures and how: the bytes and FLOPs a decoding step must move and compute,
the peaks of known devices, and timing that keeps the cache out of L2.

A decoding step reads every cached key once; a benchmark that repeats one small batch back to back
reads it from the 50 MB L2 instead and reports L2 bandwidth as if it were HBM. So timed calls rotate
over enough independent copies of the inputs that one round's working set is at least twice the L2,
and each figure is the mean over rounds (the median too, from an event after every round). Steps
are timed eagerly and as a CUDA-graph replay (how serving engines run them: one graph launch per
step, no host work between kernels), and each of a
step's kernels (scheduler, attention, combine) alone from the profiler's records of its launches.
"""

from __future__ import annotations

import math
import re
import statistics
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, Optional, Sequence, Tuple, Union

import torch

from tarn_mla._geometry import HEAD_DIM, HEAD_DIM_V


@dataclass(frozen=True)
class DevicePeak:
    label: str
    hbm_bytes_per_s: float     # peak HBM bandwidth
    dense_flops_per_s: float   # dense bf16/fp16 tensor-core throughput (the products run in 16 bits)


# Vendor datasheet peaks, matched on torch.cuda.get_device_name() in this order (the first pattern
# that matches wins, so the more specific names come first).
DEVICE_PEAKS = [
    (r"\bGH200\b", DevicePeak("GH200", 4.0e12, 989e12)),
    (r"\bH200\b", DevicePeak("H200 SXM", 4.8e12, 989e12)),
    (r"\bH20\b", DevicePeak("H20", 4.0e12, 148e12)),
    (r"\bH100\b.*\bPCIe\b", DevicePeak("H100 PCIe", 2.0e12, 756e12)),
    (r"\bH100\b.*\bNVL\b", DevicePeak("H100 NVL", 3.9e12, 835e12)),
    (r"\bH100\b", DevicePeak("H100 SXM", 3.35e12, 989e12)),
    (r"\bH800\b.*\bPCIe\b", DevicePeak("H800 PCIe", 2.0e12, 756e12)),
    (r"\bH800\b", DevicePeak("H800 SXM", 3.35e12, 989e12)),
]


def device_peak(device_name: str) -> Optional[DevicePeak]:
    """The peaks of a device by its CUDA name, or None for a device this table does not know."""
    for pattern, peak in DEVICE_PEAKS:
        if re.search(pattern, device_name):
            return peak
    return None


def query_lengths(seqlens: Sequence[int], seqlen_q: Union[int, Sequence[int]]) -> list:
    """Each sequence's query tokens: ``seqlen_q`` for all, or one length per sequence (packed queries)."""
    return [seqlen_q] * len(seqlens) if isinstance(seqlen_q, int) else list(seqlen_q)


def step_bytes(seqlens: Sequence[int], heads_q: int, heads_k: int, seqlen_q: Union[int, Sequence[int]],
               q_bytes: int = 2, kv_bytes: int = 2, key_row_bytes: Optional[int] = None) -> int:
    """Bytes a step must move at least: every cached key row once (the values are part of it), the
    queries, the outputs and the log-sum-exps. Page tables and metadata are left out (a few KB). A
    key row is HEAD_DIM elements of kv_bytes, or key_row_bytes as stored (656 for scaled rows).
    ``seqlen_q`` is the query length of every sequence, or one per sequence (packed queries)."""
    tokens = sum(query_lengths(seqlens, seqlen_q))
    keys = sum(seqlens) * heads_k * (HEAD_DIM * kv_bytes if key_row_bytes is None else key_row_bytes)
    queries = tokens * heads_q * HEAD_DIM * q_bytes
    outputs = tokens * heads_q * HEAD_DIM_V * q_bytes
    lse = heads_q * tokens * 4
    return keys + queries + outputs + lse


def step_flops(seqlens: Sequence[int], heads_q: int, seqlen_q: Union[int, Sequence[int]], causal: bool) -> int:
    """FLOPs of the two products over the keys each query row sees (masked keys are not work);
    ``seqlen_q`` as for step_bytes."""
    per_key = 2 * (HEAD_DIM + HEAD_DIM_V)
    total = 0
    for n, s_q in zip(seqlens, query_lengths(seqlens, seqlen_q)):
        if causal:
            visible = sum(max(0, min(n, n - s_q + t + 1)) for t in range(s_q))
        else:
            visible = s_q * n
        total += heads_q * visible * per_key
    return total


def rotation_count(bytes_per_copy: int, l2_bytes: int, free_bytes: Optional[int] = None) -> int:
    """Independent input copies to rotate over so that one round touches at least 2 x L2 bytes,
    capped so that the copies use at most half of the free device memory."""
    copies = max(1, math.ceil(2 * l2_bytes / max(bytes_per_copy, 1)))
    if free_bytes is not None:
        copies = max(1, min(copies, free_bytes // 2 // max(bytes_per_copy, 1)))
    return copies


@dataclass
class Timing:
    eager_s: float           # mean time of one step, launched from Python
    graph_s: Optional[float]  # mean time of one step replayed from a CUDA graph (None: not captured)
    copies: int               # independent input copies the rounds rotate over
    working_set: int          # bytes one round touches
    eager_median_s: Optional[float] = None  # median over the rounds of one step's time, launched from Python
    graph_median_s: Optional[float] = None  # the same, replayed from the graph


def time_steps(steps: Sequence[Callable[[], object]], rounds: int, warmup: int = 2, graph: bool = True,
               working_set: int = 0) -> Timing:
    """Mean time of one step, each round running every step once (each on its own copy of the inputs).

    CUDA events bracket all rounds together, so no host synchronisation falls between steps. The
    graph holds one round; it is captured after the eager warm-up (which also sets every kernel's
    attributes) and replayed `rounds` times."""
    for _ in range(warmup):
        for step in steps:
            step()
    torch.cuda.synchronize()
    start, stop = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    # an event after every round as well, for the median (recording one does not synchronise the host)
    marks = [torch.cuda.Event(enable_timing=True) for _ in range(rounds)]
    start.record()
    for k in range(rounds):
        for step in steps:
            step()
        marks[k].record()
    stop.record()
    torch.cuda.synchronize()
    eager = start.elapsed_time(stop) / 1e3 / (rounds * len(steps))
    eager_median = round_median([start] + marks, len(steps))

    graph_s, graph_median = None, None
    if graph:
        # Capture needs its allocations and first launches warmed up on a side stream.
        side = torch.cuda.Stream()
        side.wait_stream(torch.cuda.current_stream())
        with torch.cuda.stream(side):
            for step in steps:
                step()
        torch.cuda.current_stream().wait_stream(side)
        g = torch.cuda.CUDAGraph()
        with torch.cuda.graph(g):
            for step in steps:
                step()
        g.replay()
        torch.cuda.synchronize()
        start.record()
        for k in range(rounds):
            g.replay()
            marks[k].record()
        stop.record()
        torch.cuda.synchronize()
        graph_s = start.elapsed_time(stop) / 1e3 / (rounds * len(steps))
        graph_median = round_median([start] + marks, len(steps))
    return Timing(eager, graph_s, len(steps), working_set, eager_median, graph_median if graph else None)


def round_median(events, steps_per_round: int) -> float:
    """Median seconds of one step over the rounds between consecutive events."""
    times = sorted(a.elapsed_time(b) / 1e3 / steps_per_round for a, b in zip(events, events[1:]))
    return statistics.median(times)


# The kernels of a decoding step, by a part of their (demangled) names, in the order a step runs them.
STEP_KERNELS = (("scheduler", "get_mla_metadata"), ("attention", "splitkv_mla_kernel"),
                ("combine", "splitkv_mla_combine"))


def step_kernel(name: str) -> Optional[str]:
    """The term of a decoding step that a kernel of this name is, or None for any other kernel."""
    return next((term for term, part in STEP_KERNELS if part in name), None)


def kernel_terms(kernels: Iterable[Tuple[str, float]], steps: int) -> Dict[str, float]:
    """Mean device seconds per step of each term, from (kernel name, seconds) records of `steps`
    steps; 0.0 for a term that did not run (a schedule of one partition launches no combine)."""
    totals = {term: 0.0 for term, _ in STEP_KERNELS}
    for name, seconds in kernels:
        term = step_kernel(name)
        if term is not None:
            totals[term] += seconds
    return {term: total / steps for term, total in totals.items()}


def profile_kernel_terms(steps: Sequence[Callable[[], object]], rounds: int) -> Dict[str, float]:
    """Each term's device time per step, from the profiler's kernel records of `rounds` rounds over
    the steps (run after time_steps, so every kernel is warm and its attributes set)."""
    from torch.profiler import ProfilerActivity, profile

    with profile(activities=[ProfilerActivity.CUDA]) as prof:
        for _ in range(rounds):
            for step in steps:
                step()
        torch.cuda.synchronize()
    records = ((e.name, e.device_time_total * 1e-6) for e in prof.events()
               if e.device_type == torch.autograd.DeviceType.CUDA)
    return kernel_terms(records, rounds * len(steps))


# ---- the merge of attention states (decode context parallelism) ---------------------------------------
# N partial states of a batch of one-token decoding rows, as the ranks of a context-parallel group
# all-gather them: batch 128 x 128 query heads, N = 2, 4 and 8.
MERGE_STATES = (2, 4, 8)
MERGE_TOKENS, MERGE_HEADS = 128, 128


def merge_bytes(states: int, tokens: int, heads: int, out_bytes: int = 2, merged_bytes: Optional[int] = None) -> int:
    """Bytes a merge must move at least: every state's out and lse read once, the merged out and lse
    written once (the sink's few bytes left out)."""
    merged_bytes = out_bytes if merged_bytes is None else merged_bytes
    return tokens * heads * (states * (HEAD_DIM_V * out_bytes + 4) + HEAD_DIM_V * merged_bytes + 4)


def merge_inputs(states: int, tokens: int, heads: int, device, dtype=torch.bfloat16, seed: int = 0):
    """All-gathered states: out (N, tokens, heads, 512) and the transposed view (N, heads, tokens) of an
    lse buffer (N, tokens, heads), each rank's lse as the packed forward gives it."""
    gen = torch.Generator().manual_seed(seed)
    outs = torch.randn(states, tokens, heads, HEAD_DIM_V, generator=gen).to(dtype).to(device)
    lses = (4 * torch.randn(states, tokens, heads, generator=gen)).to(device).transpose(1, 2)
    return outs, lses


@dataclass
class MergeRow:
    states: int
    bytes: int
    seconds: float        # mean device time of one merge (rotating over copies)
    floor_s: float        # bytes / peak HBM bandwidth

    @property
    def share(self) -> float:
        return self.floor_s / self.seconds


def time_merge(states: int, rounds: int = 50, tokens: int = MERGE_TOKENS, heads: int = MERGE_HEADS) -> MergeRow:
    """The merge of N all-gathered states on the current GPU against its HBM floor; rotates over
    enough copies that a round reads at least twice the L2."""
    import tarn_mla
    peak = device_peak(torch.cuda.get_device_name())
    if peak is None:
        raise RuntimeError(f"no peak bandwidth known for {torch.cuda.get_device_name()}")
    total = merge_bytes(states, tokens, heads)
    free, _ = torch.cuda.mem_get_info()
    l2 = torch.cuda.get_device_properties(torch.cuda.current_device()).L2_cache_size
    copies = [merge_inputs(states, tokens, heads, "cuda", seed=i) for i in range(rotation_count(total, l2, free))]
    steps = [lambda o=o, l=l: tarn_mla.merge_attention_states(o, l) for o, l in copies]
    timing = time_steps(steps, rounds, graph=False, working_set=total * len(copies))
    return MergeRow(states, total, timing.eager_s, total / peak.hbm_bytes_per_s)


def merge_report() -> list:
    """The merge case's lines: on a GPU each N's time, bytes and share of the HBM floor; without one,
    the emulated merge of a small batch runs once (the path works) and the timing says "no GPU"."""
    import tarn_mla
    lines = [f"merge of attention states, {MERGE_TOKENS} tokens x {MERGE_HEADS} heads, bf16 outs"]
    if tarn_mla.backend.kind != tarn_mla.GPU:
        outs, lses = merge_inputs(2, 2, 8, tarn_mla.device_type)
        out, _ = tarn_mla.merge_attention_states(outs, lses)
        assert out.shape == (2, 8, HEAD_DIM_V)
        return lines + [f"  N = {', '.join(map(str, MERGE_STATES))}: no GPU (the emulated merge of 2 states ran)"]
    for states in MERGE_STATES:
        row = time_merge(states)
        lines.append(f"  N = {states}: {row.seconds * 1e6:8.2f} us, {row.bytes / 1e6:7.2f} MB, "
                     f"{row.bytes / row.seconds / 1e9:7.1f} GB/s, {100 * row.share:5.1f}% of the HBM floor "
                     f"({row.floor_s * 1e6:.2f} us)")
    return lines


if __name__ == "__main__":
    print("\n".join(merge_report()))

"""Wall-clock and GPU-event timing shared by the demo and the benchmark."""

import time

import torch


def best_of(fn, repeat):
    """Shortest wall time of `repeat` calls (host-synchronous work: the emulated GPU, torch on the CPU)."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def gpu_time(fn, repeat=20, warmup=3):
    """Mean time of one call on the current stream, measured with CUDA events after `warmup` calls."""
    for _ in range(warmup):
        fn()
    start, stop = torch.cuda.Event(enable_timing=True), torch.cuda.Event(enable_timing=True)
    start.record()
    for _ in range(repeat):
        fn()
    stop.record()
    torch.cuda.synchronize()
    return start.elapsed_time(stop) / 1e3 / repeat

"""python -m tarn_mla_dev.perf_model: the model's tables for the kernels of the build's GPU module."""
from __future__ import annotations

from . import H800, Regime, block_cost, combine_seconds, predict_step, scheduler_seconds

REGIMES = [Regime(16), Regime(64), Regime(128), Regime(128, 2), Regime(16, 1, 1), Regime(128, 1, 1)]


def top(waits, n=3):
    return ", ".join(f"{k} {v:.0f}" for k, v in sorted(waits.items(), key=lambda kv: -kv[1])[:n])


def regime_table() -> str:
    lines = ["| regime | block | piece | HBM share needs | tensor | bound | warpgroup 0 waits | loader waits |",
             "|---|---|---|---|---|---|---|---|"]
    for r in REGIMES:
        c = block_cost(r)
        lines.append(f"| {r.name()} | {c.block:.0f} | {c.piece:.0f} | {c.hbm:.0f} | {c.tensor:.0f} | {c.bound} "
                     f"| {top(c.waits['softmax'])} | {top(c.waits['loader'])} |")
    return "\n".join(lines)


def goals_table() -> str:
    big16 = predict_step([4096] * 128, 16)
    big128 = predict_step([4096] * 128, 128)
    e4m3 = predict_step([4096] * 128, 16, kv_bytes=1)
    small = predict_step([4096] * 4, 128)
    sched = scheduler_seconds()
    unsplit = combine_seconds(128, 128, 0)
    rows = [
        ("16 heads, bf16: share of HBM (kernel / step)", f"{big16.kernel_hbm_share:.1%} / {big16.hbm_share:.1%}",
         ">= 92%"),
        ("128 heads, bf16: share of dense tensor peak (kernel / step)",
         f"{big128.kernel_tensor_share:.1%} / {big128.tensor_share:.1%}", ">= 67%"),
        ("e4m3 at 16 heads: speed-up over bf16 (step)", f"{big16.time_s / e4m3.time_s:.2f}x", ">= 1.9x"),
        ("batch 4 x 4096, 128 heads: whole step", f"{small.time_s * 1e6:.1f} us", "<= 14 us"),
        ("scheduler, 132 partitions, batch 128", f"{sched * 1e6:.1f} us (estimate from its SASS, not traced)",
         "<= 3 us"),
        ("combine, batch 128 x 128 heads, nothing split",
         f"{unsplit * 1e6:.2f} us (one wave of blocks that find no cut sequence; estimate)", "nothing measurable"),
    ]
    lines = ["| case (batch 128 x 4096 keys, one query token, unless named) | model | goal |", "|---|---|---|"]
    lines += [f"| {a} | {b} | {c} |" for a, b, c in rows]
    return "\n".join(lines)


def step_terms() -> str:
    lines = ["| step | attention (us) | scheduler | combine | boundaries | total |", "|---|---|---|---|---|---|"]
    for name, seqlens, heads, kv in [("batch 128 x 4096, 16 heads, bf16", [4096] * 128, 16, 2),
                                     ("batch 128 x 4096, 16 heads, e4m3", [4096] * 128, 16, 1),
                                     ("batch 128 x 4096, 128 heads, bf16", [4096] * 128, 128, 2),
                                     ("batch 4 x 4096, 128 heads, bf16", [4096] * 4, 128, 2),
                                     ("batch 4 x 4096, 128 heads, e4m3", [4096] * 4, 128, 1)]:
        p = predict_step(seqlens, heads, kv_bytes=kv)
        lines.append(f"| {name} | {p.attention_s * 1e6:.1f} | {p.scheduler_s * 1e6:.1f} | {p.combine_s * 1e6:.1f} "
                     f"| {p.boundaries_s * 1e6:.1f} | {p.time_s * 1e6:.1f} |")
    return "\n".join(lines)


def main():
    print(f"Per block on one {H800.name} multiprocessor (cycles at {H800.clock_hz / 1e9:.2f} GHz), from the SASS:\n")
    print(regime_table())
    print("\nWhole steps, by term:\n")
    print(step_terms())
    print("\nGoals:\n")
    print(goals_table())


if __name__ == "__main__":
    main()

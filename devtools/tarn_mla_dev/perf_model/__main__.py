"""python -m tarn_mla_dev.perf_model: the model's tables for the kernels of the build's GPU module,
beside the previous model's figures; --calibrate FILE: the model against a GPU's measured timings."""
from __future__ import annotations

import argparse
import sys

from . import H800, Regime, block_cost, calibrate, combine_seconds, predict_step, previous, scheduler_seconds

REGIMES = [Regime(16), Regime(64), Regime(128), Regime(128, 2), Regime(16, 1, 1), Regime(128, 1, 1),
           Regime(16, 1, 1, True), Regime(128, 1, 1, True)]
BIG, SMALL = [4096] * 128, [4096] * 4


def top(waits, n=3):
    return ", ".join(f"{k} {v:.0f}" for k, v in sorted(waits.items(), key=lambda kv: -kv[1])[:n])


def regime_table() -> str:
    lines = ["| regime | block (previous) | piece | HBM part needs | tensor | bound | warpgroup 0 waits | loader waits |",
             "|---|---|---|---|---|---|---|---|"]
    for r in REGIMES:
        c = block_cost(r)
        old = previous.BLOCKS.get(r.name())
        lines.append(f"| {r.name()} | {c.block:.0f} ({old if old else '-'}) | {c.piece:.0f} | {c.hbm:.0f} "
                     f"| {c.tensor:.0f} | {c.bound} | {top(c.waits['softmax'])} | {top(c.waits['loader'])} |")
    return "\n".join(lines)


def goals_table() -> str:
    big16 = predict_step(BIG, 16)
    big128 = predict_step(BIG, 128)
    e4m3 = predict_step(BIG, 16, kv_bytes=1)
    small = predict_step(SMALL, 128)
    rows16 = predict_step(BIG, 16, kv_bytes=1, scaled_rows=True).block.block
    rows128 = predict_step(BIG, 128, kv_bytes=1, scaled_rows=True).block.block
    sched = scheduler_seconds()
    unsplit = combine_seconds(BIG, 128, 66)
    new = {
        "hbm16": f"{big16.kernel_hbm_share:.1%} / {big16.hbm_share:.1%}",
        "tensor128": f"{big128.kernel_tensor_share:.1%} / {big128.tensor_share:.1%}",
        "block128": f"{big128.block.block:.0f}",
        "e4m3": f"{big16.time_s / e4m3.time_s:.2f}x",
        "rows": f"{rows16:.0f} / {rows128:.0f}",
        "small": f"{small.time_s * 1e6:.1f} us (attention {small.attention_s * 1e6:.1f}, scheduler "
                 f"{small.scheduler_s * 1e6:.1f}, combine {small.combine_s * 1e6:.1f}, boundaries "
                 f"{small.boundaries_s * 1e6:.1f})",
        "scheduler": f"{sched.value * 1e6:.1f} us ({sched.low * 1e6:.0f}-{sched.high * 1e6:.0f}; {sched.how})",
        "combine": f"{unsplit.value * 1e6:.2f} us ({unsplit.how})",
    }
    lines = ["| case (batch 128 x 4096 keys, one query token, unless named) | previous model | model | goal |",
             "|---|---|---|---|"]
    lines += [f"| {label} | {previous.GOALS[key]} | {new[key]} | {goal} |" for key, label, goal in previous.GOAL_ROWS]
    return "\n".join(lines)


STEPS = [("batch 128 x 4096, 16 heads, bf16", BIG, 16, 2), ("batch 128 x 4096, 16 heads, e4m3", BIG, 16, 1),
         ("batch 128 x 4096, 128 heads, bf16", BIG, 128, 2), ("batch 4 x 4096, 128 heads, bf16", SMALL, 128, 2),
         ("batch 4 x 4096, 128 heads, e4m3", SMALL, 128, 1)]


def step_terms() -> str:
    lines = ["| step | attention (us) | scheduler | combine | boundaries | total | previous total | idle SMs "
             "| streaming at once | cut pieces |", "|---|---|---|---|---|---|---|---|---|---|"]
    for name, seqlens, heads, kv in STEPS:
        p = predict_step(seqlens, heads, kv_bytes=kv)
        lines.append(f"| {name} | {p.attention_s * 1e6:.1f} | {p.scheduler_s * 1e6:.1f} | {p.combine_s * 1e6:.1f} "
                     f"| {p.boundaries_s * 1e6:.1f} | {p.time_s * 1e6:.1f} | {previous.STEPS[name]} "
                     f"| {p.idle_sms} | {p.streamers:.1f} | {p.cut_pieces} |")
    return "\n".join(lines)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python -m tarn_mla_dev.perf_model", description=__doc__.split("\n")[0])
    ap.add_argument("--calibrate", metavar="FILE",
                    help="timings written by bench/attention_bench.py --json on a GPU: model against measured per row")
    args = ap.parse_args(argv)
    if args.calibrate:
        print(calibrate.table(calibrate.read(args.calibrate)))
        return 0
    print(f"Per block on one {H800.name} multiprocessor (cycles at {H800.clock_hz / 1e9:.2f} GHz), from the SASS, "
          f"all {H800.sms} multiprocessors streaming (previous model's block in brackets):\n")
    print(regime_table())
    print("\nWhole steps, by term:\n")
    print(step_terms())
    print("\nGoals:\n")
    print(goals_table())
    return 0


if __name__ == "__main__":
    sys.exit(main())

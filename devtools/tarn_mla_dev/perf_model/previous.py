"""The previous model's figures (before the costs were taken from evidence), kept as data so that the
printed tables show what moved: every conversion on a 16-per-cycle pipe (F2FP too), every product
step at 80% of the dense rate, HBM and L2 as fixed 1/132 shares, two pieces per cut sequence in the
combine, the epilogue of a cut piece timed as an uncut one's."""

# cycles a block, by Regime.name()
BLOCKS = {
    "16 heads, 1 token, bf16": 5779, "64 heads, 1 token, bf16": 5779, "128 heads, 1 token, bf16": 3831,
    "128 heads, 2 tokens, bf16": 3831, "16 heads, 1 token, e4m3": 4669, "128 heads, 1 token, e4m3": 3919,
    "16 heads, 1 token, scaled rows": 6378, "128 heads, 1 token, scaled rows": 6378,
}

# whole steps' totals (us), by the step table's names
STEPS = {
    "batch 128 x 4096, 16 heads, bf16": 213.8, "batch 128 x 4096, 16 heads, e4m3": 174.2,
    "batch 128 x 4096, 128 heads, bf16": 287.9, "batch 4 x 4096, 128 heads, bf16": 25.1,
    "batch 4 x 4096, 128 heads, e4m3": 26.1,
}

GOALS = {
    "hbm16": "87.5% / 84.9%", "tensor128": "52.4% / 51.3%", "block128": "3831", "e4m3": "1.23x",
    "rows": "6378 / 6378", "small": "25.1 us (attention 18.0, scheduler 3.0, combine 1.1, boundaries 3.0)",
    "scheduler": "3.0 us (estimate)", "combine": "0.22 us (estimate)",
}

# (key, label, goal) of the goals table
GOAL_ROWS = [
    ("hbm16", "16 heads, bf16: share of HBM (kernel / step)", ">= 92%"),
    ("tensor128", "128 heads, bf16: share of dense tensor peak (kernel / step)", ">= 67%"),
    ("block128", "128 heads, bf16: cycles a block", "-"),
    ("e4m3", "e4m3 at 16 heads: speed-up over bf16 (step)", ">= 1.9x"),
    ("rows", "scaled rows: cycles a block at 16 / 128 heads", "-"),
    ("small", "batch 4 x 4096, 128 heads: whole step", "<= 14 us"),
    ("scheduler", "scheduler, 132 partitions, batch 128", "<= 3 us"),
    ("combine", "combine, batch 128 x 128 heads, nothing split", "nothing measurable"),
]

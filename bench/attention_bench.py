"""Decoding attention over a grid of configurations (batch x key length x query heads x query
length, causal or not; always one latent KV head, 576/512 dimensions, pages of 64).

On a GPU: mean time per call (CUDA events, after warm-up), GB/s of the bytes the step must move and
TFLOPS of its two products. On the emulated GPU: wall time of the emulated call (every check on)
and its ratio to torch's float32 attention on the CPU over the same gathered pages.

The first row is the production step: batch 4, key length 4096, 128 query heads, one query token.

    python bench/attention_bench.py                       # the default grid
    python bench/attention_bench.py --batch 4 --seqlen 4096,32768 --heads 128 --seqlen-q 1,2 --causal 0,1
"""

import argparse
import itertools

import torch

import tarn_mla
from tarn_mla.reference import make_paged_case
from tarn_mla.timing import best_of, gpu_time

HEAD_DIM, HEAD_DIM_V, PAGE = 576, 512, 64

# (batch, key length, query heads, query length, causal)
DEFAULT_GRID = [
    (4, 4096, 128, 1, False),
    (1, 4096, 128, 1, False),
    (16, 1024, 128, 1, False),
    (4, 4096, 64, 1, False),
    (4, 4096, 128, 2, True),
    (2, 16384, 128, 1, False),
    (8, 512, 16, 4, True),
]


def torch_reference_f32(case):
    """Plain float32 attention over the gathered pages, per sequence, as a user would write it."""
    q = case.q.float()
    b, s_q, h_q, d = q.shape
    outs = []
    for i in range(b):
        n = int(case.seqlens[i])
        pages = case.block_table[i, : (n + PAGE - 1) // PAGE].long()
        k = case.k_cache[pages].reshape(-1, d)[:n].float()
        scores = (q[i].reshape(s_q * h_q, d) @ k.T) * case.softmax_scale
        if case.causal:
            limit = n - s_q + torch.arange(s_q).repeat_interleave(h_q)
            scores = scores.masked_fill(torch.arange(n)[None, :] > limit[:, None], float("-inf"))
        outs.append(torch.softmax(scores, dim=-1) @ k[:, :HEAD_DIM_V])
    return outs


def run_config(batch, seqlen, heads, seqlen_q, causal, repeat):
    device = tarn_mla.device_type
    case = make_paged_case([seqlen] * batch, heads, 1, seqlen_q, torch.bfloat16, causal, seed=0, device=device)
    metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, seqlen_q * heads, 1)

    def step():
        return tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, case.block_table, case.seqlens, HEAD_DIM_V,
                                              metadata, num_splits, causal=causal)

    row = dict(parts=metadata.shape[0], pieces=int(num_splits[-1]))
    if device == "cuda":
        t = gpu_time(step, repeat)
        keys = batch * seqlen
        moved = (keys * HEAD_DIM + case.q.numel() + batch * seqlen_q * heads * HEAD_DIM_V) * 2 \
            + batch * heads * seqlen_q * 4
        flops = 2 * batch * seqlen_q * heads * seqlen * (HEAD_DIM + HEAD_DIM_V)
        if causal:  # the masked triangle of the last seqlen_q keys is not work
            flops -= 2 * batch * heads * (seqlen_q * (seqlen_q - 1) // 2) * (HEAD_DIM + HEAD_DIM_V)
        row.update(time=t, gbps=moved / t / 1e9, tflops=flops / t / 1e12)
    else:
        step()  # warm-up
        t = best_of(step, repeat)
        t_ref = best_of(lambda: torch_reference_f32(case), repeat)
        row.update(time=t, ref=t_ref)
    return row


def parse_list(text, kind=int):
    return [kind(v) for v in text.split(",") if v.strip()]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--batch", help="batch sizes, comma-separated (with the other axes: a full grid)")
    ap.add_argument("--seqlen", help="key lengths")
    ap.add_argument("--heads", help="query heads")
    ap.add_argument("--seqlen-q", help="query lengths")
    ap.add_argument("--causal", help="0, 1 or 0,1")
    ap.add_argument("--repeat", type=int, default=None, help="timed calls (default 3 emulated, 100 on a GPU)")
    args = ap.parse_args()
    on_gpu = tarn_mla.device_type == "cuda"
    repeat = args.repeat or (100 if on_gpu else 3)

    axes = [args.batch, args.seqlen, args.heads, args.seqlen_q, args.causal]
    if any(a is not None for a in axes):
        defaults = ["4", "4096", "128", "1", "0"]
        values = [parse_list(a if a is not None else d) for a, d in zip(axes, defaults)]
        grid = [(b, n, h, s, bool(c)) for b, n, h, s, c in itertools.product(*values)]
    else:
        grid = DEFAULT_GRID

    where = torch.cuda.get_device_name() if on_gpu else "emulated SM90 GPU"
    print(f"tarn_mla on {where} ({tarn_mla.multiprocessor_count()} multiprocessors), bf16, 1 KV head, "
          f"{HEAD_DIM}/{HEAD_DIM_V}, pages of {PAGE}"
          + ("" if on_gpu else f"; torch float32 reference on {torch.get_num_threads()} CPU threads"))
    head = f"{'batch':>5} {'seqlen_k':>8} {'heads':>5} {'seqlen_q':>8} {'causal':>6} {'parts':>5} {'pieces':>6}"
    print(head + ("   time (us)    GB/s  TFLOPS" if on_gpu else "   emulated (ms)   torch f32 (ms)   ratio"))
    for config in grid:
        r = run_config(*config, repeat)
        b, n, h, s, c = config
        line = f"{b:5d} {n:8d} {h:5d} {s:8d} {str(c):>6} {r['parts']:5d} {r['pieces']:6d}"
        if on_gpu:
            line += f"  {r['time'] * 1e6:10.1f} {r['gbps']:7.0f} {r['tflops']:7.1f}"
        else:
            line += f"  {r['time'] * 1e3:14.1f}  {r['ref'] * 1e3:15.1f}  {r['time'] / r['ref']:6.1f}x"
        print(line, flush=True)


if __name__ == "__main__":
    main()

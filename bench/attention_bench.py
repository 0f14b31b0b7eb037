"""One production-shaped decoding step (128 query heads over 1 key head, 576/512 dimensions,
pages of 64): the operator on this machine's build and, in the same run, float32 attention computed
by torch over the same gathered pages, with both times and their ratio.

    python bench/attention_bench.py [--batch 4] [--seqlen 4096] [--repeat 3]
"""

import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
import tarn_mla  # noqa: E402
from attention_reference import make_paged_case  # noqa: E402


def torch_reference_f32(case):
    """Plain float32 attention over the gathered pages, batched per sequence as a user would write it."""
    q = case.q.float()
    b, s_q, h_q, d = q.shape
    outs = []
    for i in range(b):
        n = int(case.seqlens[i])
        pages = case.block_table[i, : (n + 63) // 64].long()
        k = case.k_cache[pages].reshape(-1, d)[:n].float()
        scores = (q[i].reshape(s_q * h_q, d) @ k.T) * case.softmax_scale
        p = torch.softmax(scores, dim=-1)
        outs.append(p @ k[:, :512])
    return outs


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--seqlen", type=int, default=4096)
    ap.add_argument("--heads", type=int, default=128)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    case = make_paged_case([args.seqlen] * args.batch, args.heads, 1, 1, torch.bfloat16, False, seed=0,
                           device=tarn_mla.device_type)
    meta, splits = tarn_mla.get_mla_metadata(case.seqlens, args.heads, 1)

    def step():
        out, lse = tarn_mla.ops.mha_fwd_kvcache_mla(case.q, case.k_cache, case.k_cache[..., :512], 512,
                                                    case.seqlens, case.block_table, case.softmax_scale, False,
                                                    meta, splits)
        if tarn_mla.device_type == "cuda":
            torch.cuda.synchronize()
        return out

    cpu_case = case if tarn_mla.device_type == "cpu" else None
    step()  # warm-up
    t_op = best_of(step, args.repeat)
    if cpu_case is None:
        print(f"GPU step: {t_op * 1e3:.3f} ms")
        return
    t_ref = best_of(lambda: torch_reference_f32(cpu_case), args.repeat)
    print(f"decoding step: batch {args.batch}, key length {args.seqlen}, {args.heads} query heads / 1 key head, "
          f"{splits[-1].item()} pieces over {meta.shape[0]} partitions")
    print(f"  emulated GPU          {t_op * 1e3:9.1f} ms")
    print(f"  torch float32 (CPU)   {t_ref * 1e3:9.1f} ms   (threads: {torch.get_num_threads()})")
    print(f"  ratio emulated / torch: {t_op / t_ref:.2f}x")


if __name__ == "__main__":
    main()

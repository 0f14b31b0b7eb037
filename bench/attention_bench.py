"""Decoding attention over a grid of configurations (batch x key lengths x query heads x query
length, causal or not x keys per cache page; always one latent KV head, 576/512 dimensions).

On a GPU: the time of one decoding step (scheduler + attention + combine), launched eagerly and
replayed from a CUDA graph, with the calls rotating over enough independent copies of the inputs
that each round reads at least twice the L2 (so the bandwidth is HBM's, not L2's); GB/s of the bytes
the step must move, TFLOPS of its two products, and their shares of the device's peaks; then each
kernel's own device time per step (scheduler, attention, combine; the profiler's records). When
FlashInfer is installed, its MLA decode runs on the same inputs, is checked against our output, and
the time ratio is printed. On the emulated GPU: wall time of the emulated call with every check on
and results-only (TARN_SIM_CHECKS=0), and their ratios to torch's float32 attention on the CPU over
the same gathered pages, the three timed in turn so that a changing load on the machine weighs on
all of them alike.

The first row is the production step: batch 4, key length 4096, 128 query heads, one query token;
then the shapes peers publish (batch 128 x 4096 keys at 16 and 128 heads, batch 4 of mixed long
sequences); then the production step over pages of 1, 32 and 128 keys (every other row has pages
of 64); then packed queries of 1 to 8 tokens per sequence, as speculative decoding verifies drafts
(seqlen_q "1-8": the lengths cycle over the batch, passed with cu_seqlens_q), at 16 and 128 heads.

    python bench/attention_bench.py                       # the default grid
    python bench/attention_bench.py --batch 4 --seqlen 4096,32768 --heads 128 --seqlen-q 1,2 --causal 0,1
    python bench/attention_bench.py --page-size 1,16,64,256
    python bench/attention_bench.py --cache bf16,e4m3,rows
    python bench/attention_bench.py --batch 16,64 --seqlen-q 1-8 --causal 1   # packed queries of 1 .. 8 tokens

An e4m3 row ("cache e4m3") reads its keys at one byte per element (dequantisation scale 0.02), and
its GB/s count them so. A row of scaled rows ("cache rows") reads 656 bytes per key (512 e4m3 latent
values, their four float32 group scales, 64 bfloat16 rotary values), as stored, and counts them so.
"""

import argparse
import contextlib
import itertools
import json
import os
import sys
import time
from dataclasses import dataclass

import torch

import tarn_mla
from tarn_mla._geometry import HEAD_DIM, HEAD_DIM_V, SCALED_ROW_BYTES
from tarn_mla_dev import benchmark, peer
from tarn_mla_dev.reference import (PAGE, dequantize_scaled_rows, draw_indices, is_scaled_rows, make_paged_case,
                                    unit_roundoff)

MIXED_LONG = (65536, 8192, 32768, 4096)


@dataclass(frozen=True)
class Config:
    seqlens: tuple
    heads: int
    seqlen_q: int = 1
    causal: bool = False
    page: int = PAGE  # keys per cache page
    topk: int = 0     # sparse decoding: keys each query token attends to (0: dense)
    e4m3: bool = False  # an e4m3 cache (bf16 queries)
    rows: bool = False  # a cache of scaled rows (bf16 queries)
    q_lens: tuple = ()  # packed queries: each sequence's query tokens (seqlen_q unused)

    @property
    def packed(self):
        return bool(self.q_lens)

    @property
    def query_lengths(self):
        """Each sequence's query tokens, or the one query length of all."""
        return self.q_lens if self.packed else self.seqlen_q

    @property
    def cache(self):
        return "rows" if self.rows else "e4m3" if self.e4m3 else "bf16"

    @property
    def key_row_bytes(self):
        """Bytes of one cached key row, as stored."""
        return SCALED_ROW_BYTES if self.rows else HEAD_DIM * (1 if self.e4m3 else 2)

    @property
    def label(self):
        n = self.seqlens
        keys = str(n[0]) if len(set(n)) == 1 else "mixed"
        topk = str(self.topk) if self.topk else "-"
        s_q = f"{min(self.q_lens)}-{max(self.q_lens)}" if self.packed else str(self.seqlen_q)
        return (f"{len(n):5d} {keys:>8} {self.heads:5d} {s_q:>8} {str(self.causal):>6} {self.page:4d} "
                f"{topk:>5} {self.cache:>5}")

    @property
    def query_tokens(self):
        return sum(self.q_lens) if self.packed else len(self.seqlens) * self.seqlen_q

    @property
    def keys_read(self):
        """Key rows a step reads: each sequence's, or each query token's chosen ones."""
        return (self.topk,) * self.query_tokens if self.topk else self.seqlens


HEADER = f"{'batch':>5} {'seqlen_k':>8} {'heads':>5} {'seqlen_q':>8} {'causal':>6} {'page':>4} {'topk':>5} {'cache':>5}"


def uniform(batch, seqlen, heads, seqlen_q=1, causal=False, page=PAGE, topk=0, e4m3=False, rows=False):
    """A batch of one key length. ``seqlen_q`` is every sequence's query length, or (lo, hi): packed
    queries of lo, lo + 1, .. hi tokens cycled over the batch, as speculative decoding's verification
    sends them (each sequence checks its own number of drafted tokens)."""
    if isinstance(seqlen_q, tuple):
        lo, hi = seqlen_q
        q_lens = tuple(lo + i % (hi - lo + 1) for i in range(batch))
        return Config((seqlen,) * batch, heads, 1, causal, page, topk, e4m3, rows, q_lens)
    return Config((seqlen,) * batch, heads, seqlen_q, causal, page, topk, e4m3, rows)


DEFAULT_GRID = [
    uniform(4, 4096, 128),
    uniform(128, 4096, 16),
    uniform(128, 4096, 128),
    Config(MIXED_LONG, 128),
    uniform(1, 4096, 128),
    uniform(16, 1024, 128),
    uniform(4, 4096, 64),
    uniform(4, 4096, 128, 2, True),
    uniform(2, 16384, 128),
    uniform(8, 512, 16, 4, True),
    uniform(4, 4096, 128, page=1),
    uniform(4, 4096, 128, page=32),
    uniform(4, 4096, 128, page=128),
    # packed queries of 1 to 8 tokens per sequence (72 tokens in all), causal, through cu_seqlens_q
    uniform(16, 4096, 16, (1, 8), True),
    uniform(16, 4096, 128, (1, 8), True),
    # sparse decoding: 2048 chosen keys per token
    uniform(64, 8192, 128, topk=2048),
    uniform(64, 8192, 16, topk=2048),
    uniform(4, 4096, 128, topk=2048),
    uniform(4, 4096, 16, topk=2048),
    # e4m3 caches: half the key bytes of the bf16 rows above
    uniform(128, 4096, 16, e4m3=True),
    uniform(128, 4096, 128, e4m3=True),
    uniform(4, 4096, 128, e4m3=True),
    uniform(4, 4096, 128, 2, True, e4m3=True),
    # caches of scaled rows: 656 bytes per key as stored (1.14x the e4m3 rows' key bytes), dense and
    # sparse
    uniform(128, 4096, 16, rows=True),
    uniform(128, 4096, 128, rows=True),
    uniform(4, 4096, 128, rows=True),
    uniform(64, 8192, 128, topk=2048, rows=True),
    uniform(4, 4096, 16, topk=2048, rows=True),
]
# The emulated GPU runs the rows of at most this many keys (the peers' large shapes are GPU rows).
EMULATED_MAX_KEYS = 65536


def by_sequence(case, t):
    """A per-token tensor of the case (its queries or sparse indices) cut into each sequence's tokens:
    (batch, seqlen_q, ...) along its first dimension, packed ones (total_q, ...) at the offsets."""
    if case.cu_seqlens_q is None:
        return list(t.unbind(0))
    cu = case.cu_seqlens_q.tolist()
    return [t[a:b] for a, b in zip(cu, cu[1:])]


def torch_reference_f32(case):
    """Plain float32 attention over the gathered pages, per sequence, as a user would write it."""
    page = case.k_cache.shape[1]
    outs = []
    indices = by_sequence(case, case.indices) if case.indices is not None else None
    for i, q in enumerate(by_sequence(case, case.q)):
        q = q.float()
        s_q, h_q, d = q.shape
        n = int(case.seqlens[i])
        pages = case.block_table[i, : (n + page - 1) // page].long()
        k = case.k_cache[pages].reshape(-1, case.k_cache.shape[-1])[:n]
        k = dequantize_scaled_rows(k).float() if is_scaled_rows(k) else k.float()
        if case.kv_scale is not None:
            k = k * case.kv_scale.float()
        if indices is not None:  # sparse: each token's chosen keys
            for t in range(s_q):
                kt = k[indices[i][t].long()]
                outs.append(torch.softmax((q[t] @ kt.T) * case.softmax_scale, dim=-1) @ kt[:, :HEAD_DIM_V])
            continue
        scores = (q.reshape(s_q * h_q, d) @ k.T) * case.softmax_scale
        if case.causal:
            limit = n - s_q + torch.arange(s_q).repeat_interleave(h_q)
            scores = scores.masked_fill(torch.arange(n)[None, :] > limit[:, None], float("-inf"))
        outs.append(torch.softmax(scores, dim=-1) @ k[:, :HEAD_DIM_V])
    return outs


def make_case(config, device):
    s_q = max(config.q_lens) if config.packed else config.seqlen_q
    case = make_paged_case(list(config.seqlens), config.heads, 1, s_q, torch.bfloat16, config.causal,
                           seed=0, device=device, page=config.page, kv_scale=0.02 if config.e4m3 else None,
                           rows=torch.uint8 if config.rows else None)
    # sparse rows: distinct positions of each sequence for every token
    case.indices = draw_indices(list(config.seqlens), s_q, config.topk, unused=0, out_of_range=0,
                                repeated=0).to(device) if config.topk else None
    case.cu_seqlens_q = None
    if config.packed:  # each sequence's first q_lens[b] tokens (and their choices), packed
        case.q = torch.cat([case.q[b, :n] for b, n in enumerate(config.q_lens)])
        if case.indices is not None:
            case.indices = torch.cat([case.indices[b, :n] for b, n in enumerate(config.q_lens)])
        case.cu_seqlens_q = torch.tensor([0, *itertools.accumulate(config.q_lens)], dtype=torch.int32, device=device)
    return case


def case_bytes(case):
    """Device bytes of one copy of a step's inputs and outputs (what a round of rotation touches)."""
    out_bytes = case.q.numel() // HEAD_DIM * HEAD_DIM_V * case.q.element_size()
    index_bytes = case.indices.numel() * 4 if case.indices is not None else 0
    return (case.k_cache.numel() * case.k_cache.element_size() + case.q.numel() * case.q.element_size() + out_bytes
            + index_bytes)


def copies_of(case, count):
    """`count` independent copies of the case's device tensors (the first is the case itself)."""
    copies = [case]
    for _ in range(count - 1):
        copy = type(case)(q=case.q.clone(), k_cache=case.k_cache.clone(), block_table=case.block_table.clone(),
                          seqlens=case.seqlens.clone(), softmax_scale=case.softmax_scale, causal=case.causal,
                          kv_scale=None if case.kv_scale is None else case.kv_scale.clone())
        copy.indices = None if case.indices is None else case.indices.clone()
        copy.cu_seqlens_q = None if case.cu_seqlens_q is None else case.cu_seqlens_q.clone()
        copies.append(copy)
    return copies


def decoding_step(case, heads):
    """One decoding step on one copy: schedule, then attention (with its combine)."""
    b, s_q = case.q.shape[:2]

    if case.cu_seqlens_q is not None:  # packed: the schedule of its tokens, or for sparse calls of one-token queries
        b, s_q = case.q.shape[0], 1

    def step():
        if case.indices is not None:
            metadata, num_splits = tarn_mla.get_sparse_mla_metadata(b, s_q, case.indices.shape[-1], heads, 1)
        elif case.cu_seqlens_q is not None:
            metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, heads, 1, cu_seqlens_q=case.cu_seqlens_q,
                                                             total_q=case.q.shape[0])
        else:
            metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, s_q * heads, 1)
        return tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, case.block_table, case.seqlens, HEAD_DIM_V,
                                              metadata, num_splits, causal=case.causal, indices=case.indices,
                                              kv_scale=case.kv_scale, cu_seqlens_q=case.cu_seqlens_q)
    return step


def run_on_gpu(config, case, rounds, with_peer):
    free, _ = torch.cuda.mem_get_info()
    l2 = torch.cuda.get_device_properties(case.q.device).L2_cache_size
    copies = copies_of(case, benchmark.rotation_count(case_bytes(case), l2, free))
    steps = [decoding_step(c, config.heads) for c in copies]
    timing = benchmark.time_steps(steps, rounds, working_set=case_bytes(case) * len(copies))
    row = dict(timing=timing, l2=l2, terms=benchmark.profile_kernel_terms(steps, max(1, rounds // len(steps))))
    if with_peer and not config.topk and config.cache == "bf16":  # the peer's paged MLA decode: dense, 16-bit
        row.update(peer_row(config, copies, steps[0](), rounds))
    return row


def peer_row(config, copies, ours, rounds):
    """FlashInfer on the same copies: its eager time, and its output against ours."""
    try:
        runs = [peer.FlashInferMLA(peer.flashinfer_inputs(c.q, c.k_cache, c.block_table, c.seqlens, c.cu_seqlens_q),
                                   c.softmax_scale, c.causal) for c in copies]
        theirs = runs[0].run()
        theirs = theirs[0] if isinstance(theirs, tuple) else theirs
        timing = benchmark.time_steps([r.run for r in runs], rounds, graph=False)
    except Exception as exc:  # a peer that cannot run this shape is reported, not fatal
        return dict(peer_error=f"{type(exc).__name__}: {exc}")
    # Both round probabilities and outputs to bf16: twice our own bound.
    out = ours[0].reshape(theirs.shape).double()
    diff = (out - theirs.double()).abs().max().item()
    vmax = copies[0].k_cache[..., :HEAD_DIM_V].float().nan_to_num(0.0).abs().max().item()
    bound = 4 * unit_roundoff(ours[0].dtype) * (vmax + out.abs().max().item())
    return dict(peer_s=timing.eager_s, peer_diff=diff, peer_ok=diff <= bound)


@contextlib.contextmanager
def sim_checks(on):
    """Emulated launches inside the block check kernel code (on) or compute results only (off)."""
    old = os.environ.get("TARN_SIM_CHECKS")
    os.environ["TARN_SIM_CHECKS"] = "1" if on else "0"
    try:
        yield
    finally:
        if old is None:
            del os.environ["TARN_SIM_CHECKS"]
        else:
            os.environ["TARN_SIM_CHECKS"] = old


def best_in_turn(fns, repeat):
    """Shortest wall time of each of `fns` over `repeat` rounds that call each once, in turn."""
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def run_emulated(config, case, repeat):
    step = decoding_step(case, config.heads)

    def checked():
        with sim_checks(True):
            step()

    def results_only():
        with sim_checks(False):
            step()

    checked()  # warm-up
    results_only()
    t, t_fast, t_ref = best_in_turn([checked, results_only, lambda: torch_reference_f32(case)], repeat)
    return dict(time=t, fast=t_fast, ref=t_ref)


def parse_list(text, kind=int):
    return [kind(v) for v in text.split(",") if v.strip()]


def query_length(text):
    """A query length, or LO-HI: the range of packed queries' lengths, (LO, HI)."""
    lo, _, hi = text.partition("-")
    return (int(lo), int(hi)) if hi else int(lo)


def gpu_line(config, r, peak):
    t = r["timing"]
    row = config.key_row_bytes
    if config.topk:  # every query token reads its own topk keys
        moved = benchmark.step_bytes(config.keys_read, config.heads, 1, 1, key_row_bytes=row)
        flops = benchmark.step_flops(config.keys_read, config.heads, 1, False)
    else:
        moved = benchmark.step_bytes(config.seqlens, config.heads, 1, config.query_lengths, key_row_bytes=row)
        flops = benchmark.step_flops(config.seqlens, config.heads, config.query_lengths, config.causal)
    line = ""
    for s in (t.eager_s, t.graph_s):
        gbps, tflops = moved / s / 1e9, flops / s / 1e12
        line += f"  {s * 1e6:9.1f} {gbps:6.0f} {tflops:6.1f}"
        if peak:
            line += f" {moved / s / peak.hbm_bytes_per_s:5.0%} {flops / s / peak.dense_flops_per_s:5.0%}"
    line += f"  {t.copies:6d}"
    terms = r["terms"]
    line += f"  {terms['scheduler'] * 1e6:9.1f} {terms['attention'] * 1e6:9.1f} {terms['combine'] * 1e6:9.1f}"
    if "peer_s" in r:
        line += f"  {r['peer_s'] * 1e6:9.1f} {r['peer_s'] / t.eager_s:6.2f}x {r['peer_diff']:.2e}"
        line += "" if r["peer_ok"] else " MISMATCH"
    elif "peer_error" in r:
        line += f"  peer failed: {r['peer_error']}"
    return line


def json_record(config, r):
    """One case's record for --json: its parameters, the median step times (us) and each kernel's
    device time per step (us)."""
    t = r["timing"]
    us = lambda s: None if s is None else s * 1e6  # noqa: E731
    return dict(seqlens=list(config.seqlens), heads=config.heads, seqlen_q=config.seqlen_q,
                q_lens=list(config.q_lens), causal=config.causal, page=config.page, topk=config.topk,
                cache=config.cache, rounds_copies=t.copies, eager_median_us=us(t.eager_median_s),
                graph_median_us=us(t.graph_median_s if t.graph_median_s is not None else t.eager_median_s),
                eager_mean_us=us(t.eager_s), graph_mean_us=us(t.graph_s),
                terms_us={k: us(v) for k, v in r["terms"].items()})


def gpu_header(peak, with_peer):
    """The column heads of gpu_line."""
    cols = "time(us)   GB/s TFLOPS" + ("  %HBM  %TC" if peak else "")
    kernels = f"{'sched(us)':>9} {'attn(us)':>9} {'comb(us)':>9}"
    return (HEADER + f"  eager: {cols}  graph: {cols}  copies  {kernels}"
            + ("  peer(us)  ratio max|diff|" if with_peer else ""))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--batch", help="batch sizes, comma-separated (with the other axes: a full grid)")
    ap.add_argument("--seqlen", help="key lengths")
    ap.add_argument("--heads", help="query heads")
    ap.add_argument("--seqlen-q", help="query lengths; LO-HI: packed queries of LO .. HI tokens cycled over the batch")
    ap.add_argument("--causal", help="0, 1 or 0,1")
    ap.add_argument("--page-size", help="keys per cache page (default 64)")
    ap.add_argument("--topk", help="sparse decoding: keys per query token (default 0: dense)")
    ap.add_argument("--cache", help="storage of the key cache: bf16, e4m3, rows (scaled rows) or a list (default "
                                    "bf16)")
    ap.add_argument("--repeat", type=int, default=None, help="timed rounds (default 3 emulated, 50 on a GPU)")
    ap.add_argument("--no-peer", action="store_true", help="skip FlashInfer even when it is installed")
    ap.add_argument("--json", metavar="FILE", help="on a GPU: also write one JSON record per case to FILE (its "
                                                   "parameters, median step times, kernel terms), as "
                                                   "python -m tarn_mla_dev.perf_model --calibrate FILE reads them")
    args = ap.parse_args()
    if args.json and tarn_mla.device_type != "cuda":
        ap.error("--json records GPU timings; this build runs on the emulated GPU")
    on_gpu = tarn_mla.device_type == "cuda"
    repeat = args.repeat or (50 if on_gpu else 3)

    axes = [args.batch, args.seqlen, args.heads, args.seqlen_q, args.causal, args.page_size, args.topk]
    caches = parse_list(args.cache or "bf16", str)
    if any(c not in ("bf16", "e4m3", "rows") for c in caches):
        ap.error(f"--cache takes bf16, e4m3 and rows, got {args.cache}")
    if any(a is not None for a in axes) or args.cache is not None:
        defaults = ["4", "4096", "128", "1", "0", str(PAGE), "0"]
        kinds = [int, int, int, query_length, int, int, int]
        values = [parse_list(a if a is not None else d, k) for a, d, k in zip(axes, defaults, kinds)] + [caches]
        grid = [uniform(b, n, h, s, bool(c), p, k, f == "e4m3", f == "rows")
                for b, n, h, s, c, p, k, f in itertools.product(*values) if not (k and f == "e4m3")]
    elif on_gpu:
        grid = DEFAULT_GRID
    else:
        grid = [c for c in DEFAULT_GRID if sum(c.seqlens) <= EMULATED_MAX_KEYS]

    device = tarn_mla.device_type
    with_peer = on_gpu and not args.no_peer and peer.flashinfer_available()
    if on_gpu:
        name = torch.cuda.get_device_name()
        peak = benchmark.device_peak(name)
        print(f"tarn_mla on {name} ({tarn_mla.multiprocessor_count()} multiprocessors), bf16 queries, 1 KV head, "
              f"{HEAD_DIM}/{HEAD_DIM_V}; page: keys per cache page; cache: its storage (e4m3 bytes counted as 1, "
              f"scaled rows as their {SCALED_ROW_BYTES} bytes)")
        l2 = torch.cuda.get_device_properties(0).L2_cache_size
        print(f"each round rotates over 'copies' independent caches, at least 2 x L2 ({l2 / 2**20:.0f} MiB) "
              f"of working set, so keys come from HBM; times are means over {repeat} rounds")
        if peak:
            print(f"peaks of {peak.label}: {peak.hbm_bytes_per_s / 1e12:.2f} TB/s HBM, "
                  f"{peak.dense_flops_per_s / 1e12:.0f} TFLOPS dense bf16")
        else:
            print("(device not in the peak table: no shares of peak)")
        if with_peer:
            print("peer: FlashInfer's paged MLA decode on the same copies (eager); ratio = peer time / ours")
        print(gpu_header(peak, with_peer))
    else:
        peak = None
        print(f"tarn_mla on the emulated SM90 GPU ({tarn_mla.multiprocessor_count()} multiprocessors), bf16 queries, "
              f"1 KV head, {HEAD_DIM}/{HEAD_DIM_V}; page: keys per cache page; cache: its storage; torch float32 reference on "
              f"{torch.get_num_threads()} CPU threads")
        if not any(a is not None for a in axes):
            print(f"(default grid rows of more than {EMULATED_MAX_KEYS} keys run on a GPU only)")
        print(HEADER + "   checked (ms)  results-only (ms)  torch f32 (ms)   ratios")
    records = open(args.json, "w") if args.json else None
    for config in grid:
        case = make_case(config, device)
        if on_gpu:
            r = run_on_gpu(config, case, repeat, with_peer)
            print(config.label + gpu_line(config, r, peak), flush=True)
            if records:
                records.write(json.dumps(json_record(config, r)) + "\n")
                records.flush()
        else:
            r = run_emulated(config, case, repeat)
            print(config.label + f"  {r['time'] * 1e3:13.1f}  {r['fast'] * 1e3:17.1f}  {r['ref'] * 1e3:15.1f}"
                  f"  {r['time'] / r['ref']:6.1f}x {r['fast'] / r['ref']:5.1f}x", flush=True)
        del case
    if records:
        records.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""One decoding step of a production-shaped MLA layer, checked against attention computed in float64,
then greedy generation with a small latent-attention model, checked against transformers.

128 query heads share one latent KV head (576-element keys, the first 512 of which are the values),
the cache is paged in pages of 64 keys, and the batch mixes short and long contexts so that the
scheduler cuts the long ones into pieces that the combine pass merges. The step runs on the GPU when
one of compute capability 9.0 is present and on the emulated GPU otherwise.

The generation builds a randomly initialised Glm4MoeLite model of a few layers in-process (nothing is
downloaded), prefills a batch of prompts with transformers, then decodes greedily through
tarn_mla.model (paged latent cache, absorbed up-projections, the kernels) and compares every step's
logits with transformers' own forward over the same tokens. Last, speculative decoding's
verification: three sequences send 1, 3 and 5 drafted tokens in one mixed step of packed queries,
checked the same way.

    python -m tarn_mla_dev.demo [--seqlens 1200,35000,...] [--dtype bf16|fp16] [--schedule] [--new-tokens N]
"""

from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import sys
import threading
import time

import torch

import tarn_mla
from tarn_mla._geometry import HEAD_DIM, HEAD_DIM_V
from tarn_mla_dev.reference import PAGE, make_paged_case, reference_attention, unit_roundoff
from tarn_mla.schedule_walk import read_row, row_pieces
from tarn_mla_dev.timing import gpu_time

HEADS_Q, HEADS_K = 128, 1
DEFAULT_SEQLENS = [1200, 4096, 35000, 64, 0, 777, 2500, 150, 9000, 3100, 640, 1]


# The latent-attention families the demo and the tests build (transformers' <family>Config and
# <family>ForCausalLM).
FAMILIES = ("Glm4MoeLite", "GlmMoeDsa", "Youtu", "Mistral4", "AXK1", "MiniCPM3")


def tiny_config(num_heads=16, num_layers=3, q_lora_rank=32, rope_interleave=True, family="Glm4MoeLite", **fields):
    """A configuration of ``family`` with the real latent geometry (latents of 512, rotary keys of 64)
    and everything else small: where the family has them, the first layer dense and the others
    mixtures of four experts in one group, and a top-k indexer of 4 heads of 128 choosing 16 keys; the
    family's own rotary settings. ``fields`` override any of the configuration's fields."""
    import transformers

    cls = getattr(transformers, f"{family}Config")
    values = dict(
        vocab_size=512, hidden_size=64, intermediate_size=128, moe_intermediate_size=32, num_hidden_layers=num_layers,
        num_attention_heads=num_heads, num_key_value_heads=num_heads, n_routed_experts=4, num_experts_per_tok=2,
        first_k_dense_replace=1, kv_lora_rank=512, q_lora_rank=q_lora_rank, qk_rope_head_dim=64, qk_nope_head_dim=16,
        v_head_dim=16, rope_interleave=rope_interleave, max_position_embeddings=8192, n_group=1, topk_group=1,
        index_topk=16, index_n_heads=4, index_head_dim=128,
        # weights large enough that attention is far from uniform and the tokens vary
        initializer_range=0.1, pad_token_id=None, bos_token_id=None, eos_token_id=None)
    known = set(getattr(cls, "__dataclass_fields__", ())) | set(cls.__annotations__)
    values = {k: v for k, v in values.items() if k in known}
    if "num_layers" in known:  # a family that counts its layers under this name
        values["num_layers"] = num_layers
    values.update(fields)
    return cls(**values, attn_implementation="eager")


def tiny_model(dtype=torch.bfloat16, seed=0, family="Glm4MoeLite", **config):
    """A randomly initialised <family>ForCausalLM of tiny_config(**config), in eval mode."""
    os.environ.setdefault("USE_HUB_KERNELS", "NO")  # the model classes only, never kernels from a hub
    import transformers

    torch.manual_seed(seed)
    cfg = tiny_config(family=family, **config)
    return getattr(transformers, f"{family}ForCausalLM")(cfg).to(dtype).eval()


@contextlib.contextmanager
def reference_takes_our_choice(model, step, row, dtype):
    """transformers' forward with its indexers handed, for the new tokens of sequence ``row`` of the
    step (the last of the sequence's tokens; uniform or mixed step), the keys our layers chose
    (``step.indices``), once each choice is checked to be a top-k of the reference's own scores within
    rounding: every key we chose scores at least the reference's k-th best less 8u of the row's
    largest score per layer up to this one's (the logits' bound grows by 8u a layer the same way: the
    scores of layer i are computed from hidden states that went through i layers in both forwards),
    over the keys the token sees. An indexer's choice near a tie can differ between two
    computations whose hidden states differ by rounding, and one different key moves the logits by far
    more than rounding. Yields a list that collects the number of tokens whose choice differed."""
    module = importlib.import_module(type(model.model.layers[0].self_attn).__module__)
    layers = iter(i for i, layer in enumerate(model.model.layers) if getattr(layer.self_attn, "indexer", None))
    own = module.select_indexer_tokens
    u = unit_roundoff(dtype)
    differed = []

    def select(scores, attention_mask, budget, **kwargs):
        layer = next(layers)
        theirs = own(scores, attention_mask, budget, **kwargs)
        ours = step.by_sequence(step.indices[layer])[row].to(theirs.device)
        num_new = len(ours)
        for t in range(num_new):
            where = f"layer {layer}, sequence {row}, new token {t}"
            q = scores.shape[1] - num_new + t
            seen = scores[0, q, :q + 1]
            mine = ours[t][ours[t] >= 0].long()
            picked = theirs[0, q][theirs[0, q] >= 0].long()
            if len(set(mine.tolist())) != len(mine) or len(mine) != len(picked) or mine.max() > q:
                raise AssertionError(f"{where}: we chose {sorted(mine.tolist())}, transformers {sorted(picked.tolist())}")
            tol = 8 * (layer + 1) * u * seen.abs().max()
            if seen[mine].min() < seen[picked].min() - tol:
                raise AssertionError(f"{where}: a chosen key scores {seen[mine].min():.4g}, the reference's k-th best "
                                     f"{seen[picked].min():.4g}")
            differed.append(int(set(mine.tolist()) != set(picked.tolist())))
        theirs = theirs.clone()
        theirs[0, -num_new:] = ours
        return theirs

    module.select_indexer_tokens = select
    try:
        yield differed
    finally:
        module.select_indexer_tokens = own


def e4m3_scale(model_cache) -> float:
    """One dequantisation scale for a whole cache: the prefill's largest latent or rotary value at
    half the e4m3 range, leaving room for larger values among the decoded rows."""
    top = max(max(entry.keys.abs().max().item(), entry.values.abs().max().item()) for entry in model_cache.layers)
    return 2 * top / tarn_mla.E4M3_MAX


PROMPT_LENGTHS = [100, 37, 1]


def random_prompts(vocab, seed):
    gen = torch.Generator().manual_seed(seed)
    return [torch.randint(0, vocab, (1, n), generator=gen).to(tarn_mla.device_type) for n in PROMPT_LENGTHS]


def prefill(model, decoder, prompts, pages, cache_dtype=None):
    """Each prompt prefilled by transformers and its rows loaded into a new cache of ``pages`` pages
    (an e4m3 cache's one scale from the first prefill): (cache, sequence ids, each prompt with its
    greedy next token)."""
    cache, seqs, tokens = None, [], []
    for prompt in prompts:
        with torch.no_grad():
            out = model(prompt, use_cache=True)
        if cache is None:
            scale = e4m3_scale(out.cache) if cache_dtype == torch.float8_e4m3fn else None
            cache = decoder.new_cache(pages, page_size=PAGE, dtype=cache_dtype, kv_scale=scale)
        seqs.append(cache.new_sequence())
        decoder.load_prefill(cache, seqs[-1:], out.cache)
        tokens.append(torch.cat([prompt, out.logits[:, -1:].argmax(-1)], dim=1))
    return cache, seqs, tokens


def generate(dtype, new_tokens, seed, progress, family="Glm4MoeLite", cache_dtype=None) -> bool:
    """Greedy decoding of a batch of prompts through tarn_mla.model, each step checked against
    transformers; prints tokens per second and the largest logit difference. With an FP8 cache
    (``cache_dtype``: float8_e4m3fn, whose one scale comes from the first prefill, or uint8, scaled
    rows with per-token group scales), the difference is reported, not bounded: quantising the rows
    moves the logits by more than rounding."""
    from tarn_mla.model import LatentDecoder

    device = tarn_mla.device_type
    model = tiny_model(dtype, seed, family=family).to(device)
    cfg = model.config
    prompt_lengths = PROMPT_LENGTHS
    prompts = random_prompts(cfg.vocab_size, seed)
    pages = sum(-(-(n + 1 + new_tokens) // PAGE) for n in prompt_lengths)
    decoder = LatentDecoder(model)
    sparse = any(a.sparse for a in decoder.attention)
    print()
    what = f"sparse, top-{cfg.index_topk} keys per token from its indexer" if sparse else "dense"
    store = {torch.float8_e4m3fn: "e4m3 cache with one scale",
             torch.uint8: "FP8 cache of scaled rows"}.get(cache_dtype, f"{str(dtype)[6:]} cache")
    print(f"generation: {family}, {cfg.num_hidden_layers} layers, {cfg.num_attention_heads} heads, hidden size "
          f"{cfg.hidden_size}, latents {cfg.kv_lora_rank} + {cfg.qk_rope_head_dim}, randomly initialised, {what}, "
          f"{store}; prompts of {prompt_lengths} tokens, greedy: the first new token from the prefill, {new_tokens} "
          f"more decoded here")

    (cache, seqs, tokens), _ = progress.run("prefill with transformers",
                                            lambda: prefill(model, decoder, prompts, pages, cache_dtype))
    decode_time, worst, worst_bound, agree, gap, differed = 0.0, 0.0, 0.0, 0, 0.0, []
    u = unit_roundoff(dtype)

    def decode():
        nonlocal tokens, decode_time, worst, worst_bound, agree, gap
        for _ in range(new_tokens):
            start = time.perf_counter()
            step = cache.append(seqs, 1)
            logits = decoder(torch.cat([t[:, -1:] for t in tokens]), cache, step)[:, -1]
            if device == "cuda":
                torch.cuda.synchronize()
            decode_time += time.perf_counter() - start
            refs = []
            for i, t in enumerate(tokens):
                with (reference_takes_our_choice(model, step, i, dtype) if sparse
                      else contextlib.nullcontext([])) as changed, torch.no_grad():
                    refs.append(model(t).logits[:, -1])
                differed.extend(changed)
            ref = torch.cat(refs)
            # three layers of 8u each, as in tests/test_model.py
            worst = max(worst, (logits.double() - ref.double()).abs().max().item())
            worst_bound = max(worst_bound, 24 * u * ref.abs().max().item())
            ours = logits.argmax(-1, keepdim=True)
            agree += int((ours[:, 0] == ref.argmax(-1)).sum())
            # where the greedy tokens differ, by how much transformers preferred its own
            gap = max(gap, (ref.max(-1).values - ref.gather(-1, ours)[:, 0]).max().item())
            tokens = [torch.cat([t, ours[i:i + 1]], dim=1) for i, t in enumerate(tokens)]

    progress.run(f"{new_tokens} decoding steps, each checked against transformers' forward", decode)
    for seq in seqs:
        cache.end(seq)
    decoded = new_tokens * len(prompts)
    quantised = cache_dtype in (torch.float8_e4m3fn, torch.uint8)
    ok = (quantised or worst <= worst_bound) and cache.free_pages == pages
    for n, t in zip(prompt_lengths, tokens):
        print(f"  prompt of {n:3d} -> {t[0, n:].tolist()}")
    print(f"decoding: {decoded} tokens in {decode_time:.2f} s, {decoded / decode_time:.1f} tokens/s"
          f"{'' if device == 'cuda' else ' (emulated GPU, all checks on)'}")
    if sparse:
        print(f"top-k choices: {len(differed)} (layer, token) choices, {sum(differed)} differing from transformers' "
              f"at near ties (handed to its forward for the comparison, each checked against its scores)")
    if quantised:
        scales = (f"scale {cache.kv_scale.item():.3g}" if cache.kv_scale is not None else
                  "per-token scales for each 128-column group")
        print(f"logits: max |ours - transformers| {worst:.2e}, {worst / worst_bound * 24:.1f}u of max|logits| "
              f"(rows quantised to e4m3 with {scales}; a 16-bit cache stays within 24u), "
              f"same greedy token {agree}/{decoded}")
    else:
        print(f"logits: max |ours - transformers| {worst:.2e} (allowed 24u max|logits| = {worst_bound:.2e}), "
              f"same greedy token {agree}/{decoded}: {'OK' if ok else 'FAILED'}")
    if agree < decoded:
        print(f"  (where they differ, transformers' own logits put its token at most {gap:.2e} above ours: near ties)")
    return ok


# Drafted tokens per prompt in the verification step; the last prompt's drafter goes wrong after
# its second draft.
DRAFTS = [1, 3, 5]
GOOD_DRAFTS = [1, 3, 2]


def accepted_drafts(logits: torch.Tensor, drafts: torch.Tensor) -> int:
    """How many leading drafts greedy verification accepts: draft j stands if the token the logits of
    the token before it choose is that draft (logits[j] follow the greedy token and drafts 0 .. j-1)."""
    chosen = logits[:len(drafts)].argmax(-1)
    return int((chosen == drafts).long().cumprod(0).sum())


def verify_drafts(dtype, seed, progress, family="Glm4MoeLite") -> bool:
    """The verification step of speculative decoding: after transformers' prefill of the three
    prompts, sequence b sends its greedy token and DRAFTS[b] drafted ones (2, 4 and 6 new tokens) in
    one mixed step of packed tokens through tarn_mla.model; its logits are checked against
    transformers' forward over the same tokens (24u max|logits|, as the generation), and the drafts
    each accepts by greedy verification, ours against transformers'. The drafts are transformers'
    own greedy continuation (a drafter that agrees with the model), but for the last prompt's, random
    after its second: so one sequence accepts all its drafts, one only some.

    The prompts are not the generation's: with the default seed, the 100-token prompt's second new
    token sits at a near tie of two experts' router scores (0.003 apart) in transformers' own
    forward, where rounding picks the expert, and one expert for another moves the logits by 22u of
    max|logits| (within the bound of 24u, but only just)."""
    from tarn_mla.model import LatentDecoder

    model = tiny_model(dtype, seed, family=family).to(tarn_mla.device_type)
    cfg = model.config
    decoder = LatentDecoder(model)
    prompts = random_prompts(cfg.vocab_size, seed + 1)
    pages = sum(-(-(n + 1 + d) // PAGE) for n, d in zip(PROMPT_LENGTHS, DRAFTS))
    print()
    print(f"speculative verification: {family}, {cfg.num_hidden_layers} layers, {cfg.num_attention_heads} heads, "
          f"prompts of {PROMPT_LENGTHS} tokens proposing {DRAFTS} drafted tokens, verified in one mixed step")
    (cache, seqs, tokens), _ = progress.run("prefill with transformers",
                                            lambda: prefill(model, decoder, prompts, pages))
    gen = torch.Generator().manual_seed(seed + 2)
    drafts = []
    for t, k, good in zip(tokens, DRAFTS, GOOD_DRAFTS):
        with torch.no_grad():
            for _ in range(good):
                t = torch.cat([t, model(t).logits[:, -1:].argmax(-1)], dim=1)
        wrong = torch.randint(0, cfg.vocab_size, (1, k - good), generator=gen).to(t.device)
        drafts.append(torch.cat([t[0, t.shape[1] - good:], wrong[0]]))

    def verify():
        step = cache.append(seqs, [1 + len(d) for d in drafts])
        input_ids = torch.cat([torch.cat([t[0, -1:], d]) for t, d in zip(tokens, drafts)])
        logits = decoder(input_ids, cache, step)
        if tarn_mla.device_type == "cuda":
            torch.cuda.synchronize()
        return step, logits

    (step, logits), elapsed = progress.run(f"{sum(DRAFTS) + len(seqs)} tokens of {len(seqs)} sequences in one step",
                                           verify)
    worst, worst_bound = 0.0, 0.0
    u = unit_roundoff(dtype)
    for b, (ours, t, d) in enumerate(zip(step.by_sequence(logits), tokens, drafts)):
        with torch.no_grad():
            ref = model(torch.cat([t, d[None]], dim=1)).logits[0, -len(ours):]
        worst = max(worst, (ours.double() - ref.double()).abs().max().item())
        worst_bound = max(worst_bound, 24 * u * ref.abs().max().item())
        mine, theirs = accepted_drafts(ours, d), accepted_drafts(ref, d)
        print(f"  prompt of {PROMPT_LENGTHS[b]:3d}: drafts {d.tolist()} -> accepted {mine} of {len(d)} "
              f"(transformers: {theirs}), next token {ours[mine].argmax().item()}")
    for seq in seqs:
        cache.end(seq)
    ok = worst <= worst_bound and cache.free_pages == pages
    print(f"step: {elapsed:.2f} s{'' if tarn_mla.device_type == 'cuda' else ' (emulated GPU, all checks on)'}; logits: "
          f"max |ours - transformers| {worst:.2e} (allowed 24u max|logits| = {worst_bound:.2e}): "
          f"{'OK' if ok else 'FAILED'}")
    return ok


def describe_schedule(seqlens: list[int], num_heads_q: int, num_heads_k: int, seqlen_q: int = 1) -> str:
    rows_per_head_k = seqlen_q * num_heads_q // num_heads_k
    cache_seqlens = torch.tensor(seqlens, dtype=torch.int32, device=tarn_mla.device_type)
    metadata, num_splits = tarn_mla.get_mla_metadata(cache_seqlens, rows_per_head_k, num_heads_k)
    metadata, num_splits = metadata.cpu().tolist(), num_splits.cpu().tolist()

    out = [f"batch of {len(seqlens)} sequences, key lengths {seqlens}",
           f"{num_heads_q} query heads over {num_heads_k} KV head(s), query length {seqlen_q}: "
           f"{rows_per_head_k} folded rows per KV head",
           f"num_sm_parts = {len(metadata)} (one metadata row per partition)", "",
           "partition  from (seq, key)  to (seq, key)   first piece  cost (blocks + overheads)"]
    rows = [read_row(words) for words in metadata]
    i = 0
    while i < len(rows):
        row = rows[i]
        if row.begin_idx >= len(seqlens):
            out.append(f"{i:9d}  idle" if i == len(rows) - 1 else f"{i:4d}-{len(rows) - 1:<4d}  idle")
            break
        cost = sum(piece.cost for piece in row_pieces(metadata[i], seqlens))
        # a run of partitions that each take an equal slice out of one long sequence reads as one line
        span = row.end_seqlen - row.begin_seqlen
        j = i
        while (j + 1 < len(rows) and rows[j + 1].begin_idx == rows[j + 1].end_idx == row.begin_idx == row.end_idx
               and rows[j + 1].end_seqlen - rows[j + 1].begin_seqlen == span
               and rows[j + 1].end_seqlen < seqlens[row.begin_idx]):
            j += 1
        if j > i + 1:
            last = rows[j]
            out.append(f"{i:4d}-{j:<4d}  ({row.begin_idx:3d}, {row.begin_seqlen:6d})    "
                       f"({last.end_idx:3d}, {last.end_seqlen:6d})    "
                       f"{row.begin_n_split_idx:5d}-{last.begin_n_split_idx:<5d}  {cost:5d} each "
                       f"({j - i + 1} slices of {span} keys)")
            i = j + 1
            continue
        out.append(f"{i:9d}  ({row.begin_idx:3d}, {row.begin_seqlen:6d})    ({row.end_idx:3d}, {row.end_seqlen:6d})    "
                   f"{row.begin_n_split_idx:11d}  {cost:5d}")
        i += 1
    out += ["", "sequence  key length  pieces  split slots"]
    for b, length in enumerate(seqlens):
        first, last = num_splits[b], num_splits[b + 1]
        out.append(f"{b:8d}  {length:10d}  {last - first:6d}  {first}..{last - 1}")
    out.append(f"total pieces {num_splits[-1]} (at most batch + partitions - 1 = "
               f"{len(seqlens) + len(metadata) - 1})")
    return "\n".join(out)


class Progress:
    """Prints what is running and, for long phases, the seconds spent so far."""

    def __init__(self):
        self.tty = sys.stdout.isatty()

    def run(self, label, fn):
        print(f"  {label} ...", end="" if self.tty else "\n", flush=True)
        done = threading.Event()
        start = time.perf_counter()

        def tick():
            while not done.wait(5.0):
                elapsed = time.perf_counter() - start
                print(f"\r  {label} ... {elapsed:.0f} s" if self.tty else f"  ... {label}: {elapsed:.0f} s",
                      end="" if self.tty else "\n", flush=True)

        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        try:
            result = fn()
        finally:
            done.set()
            ticker.join()
        elapsed = time.perf_counter() - start
        print(f"\r  {label} ... done in {elapsed:.2f} s" if self.tty else f"  {label}: done in {elapsed:.2f} s",
              flush=True)
        return result, elapsed


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seqlens", default=",".join(map(str, DEFAULT_SEQLENS)),
                    help="key lengths of the batch, comma-separated")
    ap.add_argument("--dtype", choices=["bf16", "fp16"], default="bf16")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--schedule", action="store_true", help="also print the scheduler's partitions")
    ap.add_argument("--new-tokens", type=int, default=16, help="tokens decoded per prompt after the prefill (0: no generation)")
    args = ap.parse_args(argv)
    seqlens = [int(s) for s in args.seqlens.split(",") if s.strip()]
    dtype = {"bf16": torch.bfloat16, "fp16": torch.float16}[args.dtype]
    device = tarn_mla.device_type
    on_gpu = device == "cuda"
    where = torch.cuda.get_device_name() if on_gpu else "the emulated SM90 GPU"

    print(f"tarn_mla {tarn_mla.backend.kind} module {tarn_mla.namespace}: running on {where} "
          f"({tarn_mla.multiprocessor_count()} multiprocessors)")
    print(f"one decoding step: {HEADS_Q} query heads over {HEADS_K} KV head, head dims {HEAD_DIM}/{HEAD_DIM_V}, "
          f"pages of {PAGE}, {args.dtype}, batch of {len(seqlens)}, {sum(seqlens)} keys in all")
    progress = Progress()
    case, _ = progress.run("filling the paged cache",
                           lambda: make_paged_case(seqlens, HEADS_Q, HEADS_K, 1, dtype, False, seed=args.seed,
                                                   device=device))

    def step():
        metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, HEADS_Q // HEADS_K, HEADS_K)
        out, lse = tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, case.block_table, case.seqlens,
                                                  HEAD_DIM_V, metadata, num_splits)
        if on_gpu:
            torch.cuda.synchronize()
        return metadata, num_splits, out, lse

    (metadata, num_splits, out, lse), elapsed = progress.run(f"scheduling and attention on {where}", step)
    (ref_out, ref_lse), _ = progress.run(
        "float64 reference",
        lambda: reference_attention(case.q.cpu(), case.k_cache.cpu(), case.block_table.cpu(), case.seqlens.cpu(),
                                    HEAD_DIM_V, case.softmax_scale, False))

    # The kernel rounds each probability and the output to the element type; all else is float32.
    u = unit_roundoff(dtype)
    out, lse, splits = out.cpu().double(), lse.cpu().double(), num_splits.cpu().tolist()
    vmax = torch.nan_to_num(case.k_cache.cpu().double(), nan=0.0)[..., :HEAD_DIM_V].abs().max()
    err = (out - ref_out).abs()
    bound = 2 * u * (vmax + ref_out.abs())
    finite = torch.isfinite(ref_lse)
    lse_err = torch.where(finite, (lse - ref_lse).abs(), torch.where(lse == ref_lse, 0.0, float("inf")))

    print()
    print(f"q {tuple(case.q.shape)}  k_cache {tuple(case.k_cache.shape)}  block_table "
          f"{tuple(case.block_table.shape)}  ->  out {tuple(out.shape)}  softmax_lse {tuple(lse.shape)}")
    print(f"schedule: {metadata.shape[0]} partitions, {splits[-1]} pieces")
    print()
    print("sequence  key length  pages  pieces  max |out - ref|  max |lse - ref|")
    for b, n in enumerate(seqlens):
        print(f"{b:8d}  {n:10d}  {-(-n // PAGE):5d}  {splits[b + 1] - splits[b]:6d}  "
              f"{err[b].max().item():15.2e}  {lse_err[b].max().item():15.2e}")
    ok = bool((err <= bound).all()) and bool((lse_err <= 5e-4).all()) and bool(torch.isfinite(out).all())
    print()
    print(f"max error: out {err.max().item():.2e} (allowed 2u(max|v| + |ref|), u = 2^{int(torch.log2(torch.tensor(u)))}), "
          f"softmax_lse {lse_err.max().item():.2e} (allowed 5e-4): {'OK' if ok else 'FAILED'}")

    if on_gpu:
        t = gpu_time(lambda: tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, case.block_table, case.seqlens,
                                                             HEAD_DIM_V, metadata, num_splits))
        keys = sum(seqlens)
        size = case.q.element_size()
        moved = (keys * HEADS_K * HEAD_DIM + case.q.numel() + out.numel()) * size + lse.numel() * 4
        flops = 2 * HEADS_Q * keys * (HEAD_DIM + HEAD_DIM_V)
        print(f"attention step: {t * 1e6:.1f} us, {moved / t / 1e9:.0f} GB/s, {flops / t / 1e12:.1f} TFLOPS")
    else:
        print(f"emulated step (scheduling + attention + combine, all checks on): {elapsed:.2f} s wall time")

    if args.schedule:
        print()
        print(describe_schedule(seqlens, HEADS_Q, HEADS_K))
    if args.new_tokens > 0:
        threads = torch.get_num_threads()
        if not on_gpu:
            # The model's own CPU operations are tiny next to the emulated kernels; torch's worker
            # threads would only take cores from the emulator's (several times slower on 15 cores).
            torch.set_num_threads(1)
        try:
            for family, cache_dtype in (("Glm4MoeLite", None), ("GlmMoeDsa", None),
                                        ("Glm4MoeLite", torch.float8_e4m3fn), ("Glm4MoeLite", torch.uint8)):
                ok = generate(dtype, args.new_tokens, args.seed, progress, family, cache_dtype) and ok
            ok = verify_drafts(dtype, args.seed, progress) and ok
        finally:
            torch.set_num_threads(threads)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

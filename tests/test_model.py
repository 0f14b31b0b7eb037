"""Decoding a latent-attention model through the operators: the paged latent cache's bookkeeping, one
attention layer against transformers' eager attention in float64, and a short greedy generation
against transformers' own forward.

Tolerances. A layer's inputs (hidden states, weights, cached rows) are exact in the element type and
the reference is the transformers module itself, run in float64 on the same values. Our path rounds
to the element type (unit roundoff u: 2^-8 for bf16, 2^-11 for fp16) after each stage. On the
output's way: the probabilities and the output in the kernel, the value up-projection and o_proj,
each worth at most about u of the largest output for these random, well-conditioned weights (4u).
Before the scores: the query's projections, norm, rotary and absorption and the new tokens' latent
rows, about ten roundings that move each score by at most ~10u of its size; with scores of order
one this moves the probabilities, and the output (an average of latents), by a few u more. We allow
8u x max|ref| per sequence; the table's largest error is 1.6u, about what transformers' own forward
makes in the same element type.
"""

import copy
import functools
import math
import os
import re

import pytest
import torch

import tarn_mla
import tarn_mla.model
from tarn_mla._geometry import HEAD_DIM
from tarn_mla.model import (E4M3PerTensor, E4M3ScaledRows, OutOfPages, PagedLatentCache, LatentAttention, LatentDecoder,
                            RowForm)
from tarn_mla_dev.demo import tiny_config, tiny_model
from tarn_mla_dev.reference import unit_roundoff
from model_helpers import checked_step, greedy_and_drafts, prefill

os.environ["USE_HUB_KERNELS"] = "NO"  # the model classes only, never kernels from a hub
import transformers  # noqa: E402
from transformers.cache_utils import DynamicCache  # noqa: E402
from transformers.models.glm4_moe_lite import modeling_glm4_moe_lite as glm  # noqa: E402

DEVICE = tarn_mla.device_type
ROW = HEAD_DIM  # a latent row: the latent, then the rotary key


def shuffled_cache(num_layers, num_pages, dtype, seed, page_size=64):
    """A cache whose free list is in random order (as after sequences ended in any order) and whose
    rows are NaN until written, so that a read of a row nobody wrote shows in the results."""
    cache = PagedLatentCache(num_layers, num_pages, page_size=page_size, dtype=dtype, device=DEVICE)
    seqs = [cache.new_sequence() for _ in range(num_pages)]
    for s in seqs:
        cache.append([s], 1)
    for i in torch.randperm(num_pages, generator=torch.Generator().manual_seed(seed)).tolist():
        cache.end(seqs[i])
    cache.k_cache.fill_(math.nan)
    return cache


# The attention fields of the tiny configuration, carried over to a configuration with YaRN.
ATTENTION_FIELDS = ["hidden_size", "num_attention_heads", "num_key_value_heads", "kv_lora_rank", "q_lora_rank",
                    "qk_rope_head_dim", "qk_nope_head_dim", "v_head_dim", "rope_interleave", "attention_bias"]
# YaRN as long-context latent-attention models ship it: the softmax scale carries its mscale (0.21
# here, not 80^-0.5 = 0.11)
YARN = {"rope_type": "yarn", "rope_theta": 10000.0, "factor": 40.0, "original_max_position_embeddings": 4096,
        "beta_fast": 32, "beta_slow": 1, "mscale": 1.0, "mscale_all_dim": 1.0}


def attention_module(family, heads, q_lora_rank, interleave):
    """(attention module, rotary embedding) of one Glm4MoeLite layer, with its default rotary embedding or
    with YaRN."""
    cfg = tiny_config(heads, num_layers=1, q_lora_rank=q_lora_rank, rope_interleave=interleave)
    if family == "glm4_moe_lite":
        return glm.Glm4MoeLiteAttention(cfg, 0), glm.Glm4MoeLiteRotaryEmbedding(cfg)
    cfg = transformers.Glm4MoeLiteConfig(num_hidden_layers=1, attn_implementation="eager", rope_parameters=YARN,
                                         max_position_embeddings=40 * 4096,
                                         **{k: getattr(cfg, k) for k in ATTENTION_FIELDS})
    return glm.Glm4MoeLiteAttention(cfg, 0), glm.Glm4MoeLiteRotaryEmbedding(cfg)


# (element type, query heads, prefix lengths of the batch, new tokens per sequence (a count per
#  sequence: a mixed step of packed tokens), q_lora_rank, rope_interleave, module, page size)
LAYER_CASES = [
    (torch.bfloat16, 16, [0, 1, 63, 64], 1, 32, True, "glm4_moe_lite", 64),
    (torch.float16, 16, [0, 1, 63, 64], 4, 32, True, "glm4_moe_lite", 16),
    # no query compression and the rotary embedding that is not interleaved (other MLA configurations)
    (torch.bfloat16, 32, [2500, 63], 2, None, False, "glm4_moe_lite", 128),
    (torch.float16, 32, [64, 1], 3, None, True, "glm4_moe_lite_yarn", 1),
    (torch.float16, 128, [3000], 1, 32, True, "glm4_moe_lite", 64),
    (torch.bfloat16, 128, [1, 64, 0], 4, 32, False, "glm4_moe_lite", 48),
    (torch.bfloat16, 128, [1000, 63], 2, 32, True, "glm4_moe_lite_yarn", 256),
    # mixed steps, as speculative decoding verifies a different number of drafts per sequence
    (torch.bfloat16, 128, [1000, 63, 0], (1, 3, 5), 32, True, "glm4_moe_lite", 64),
    (torch.float16, 16, [0, 1, 64, 5], (5, 1, 3, 8), None, False, "glm4_moe_lite_yarn", 16),
]


@pytest.mark.parametrize("dtype,heads,prefixes,num_new,q_lora_rank,interleave,family,page_size", LAYER_CASES)
def test_layer_matches_transformers_eager_attention(dtype, heads, prefixes, num_new, q_lora_rank, interleave, family,
                                                    page_size):
    counts = [num_new] * len(prefixes) if isinstance(num_new, int) else list(num_new)
    size = sum(counts) if isinstance(num_new, tuple) else num_new
    torch.manual_seed(len(prefixes) * 10 + size)
    attn, rotary = attention_module(family, heads, q_lora_rank, interleave)
    attn = attn.to(dtype).eval()
    ref_attn = copy.deepcopy(attn).double()
    gen = torch.Generator().manual_seed(heads)

    pages = sum(-(-(p + n) // page_size) for p, n in zip(prefixes, counts))
    cache = shuffled_cache(1, pages + 3, dtype, seed=heads + size, page_size=page_size)
    seqs = [cache.new_sequence() for _ in prefixes]
    prefix_rows = [torch.randn(p, ROW, generator=gen).to(dtype) for p in prefixes]
    for seq, rows in zip(seqs, prefix_rows):
        if len(rows):
            cache.write(0, cache.append([seq], len(rows)), rows[None].to(DEVICE))
    step = cache.append(seqs, num_new)
    hidden = torch.randn(*step.token_shape, attn.hidden_size, generator=gen).to(dtype)
    layer = LatentAttention(attn.to(DEVICE))
    out = layer(hidden.to(DEVICE), rotary.to(DEVICE)(hidden.to(DEVICE), step.position_ids), cache, step, 0).cpu()

    u = unit_roundoff(dtype)
    for i, (p, n, x, got) in enumerate(zip(prefixes, counts, step.by_sequence(hidden), step.by_sequence(out))):
        x = x[None].double()
        past = None
        if p:
            past = DynamicCache()
            rows = prefix_rows[i].double()[None, None]
            past.update(rows[..., :512], rows[..., 512:], 0)
        mask = torch.full((n, p + n), -math.inf, dtype=torch.float64).triu(p + 1)[None, None]
        with torch.no_grad():
            ref, _ = ref_attn(x, rotary(x, torch.arange(p, p + n)[None]), mask, cache=past)
        err = (got.double() - ref[0]).abs().max().item()
        bound = 8 * u * ref.abs().max().item()
        assert err <= bound, f"sequence {i} (prefix {p}, {n} new tokens): off by {err:.3g} (bound {bound:.3g})"
    assert [cache.seqlen(s) for s in seqs] == [p + n for p, n in zip(prefixes, counts)], "the lengths after the step"


def test_latent_rows_land_in_their_pages():
    """Rows written for a step sit at block_table[b][t // page_size], row t % page_size, across page
    boundaries and for every page size, and cache_seqlens, positions and the page table's width follow;
    a mixed step's packed rows land in their own sequences' pages."""
    for page_size in (1, 16, 64, 100):
        cache = shuffled_cache(2, 150, torch.float16, seed=page_size, page_size=page_size)
        a, b = cache.new_sequence(), cache.new_sequence()

        def marked(layer, seq, positions):
            """Rows of these positions, each holding position + 300 x layer + 700 x (0 for a, 1 for b):
            distinct and exact in float16 (below 2048; a sequence's id, 150 or more, would not be)."""
            values = torch.as_tensor(positions) + 300 * layer + 700 * torch.as_tensor(seq == b).long()
            return values.to(torch.float16)[..., None].expand(*values.shape, ROW)

        chunks = [(a, 63), (b, 1), (a, 1), (b, 64), (a, 2)]
        for seq, n in chunks:
            step = cache.append([seq], n)
            start = cache.seqlen(seq) - n
            for layer in range(2):
                cache.write(layer, step, marked(layer, seq, torch.arange(start, start + n)[None]).to(DEVICE))
        step = cache.append([a, b], 3)
        assert {"cache_seqlens": step.cache_seqlens.tolist(), "positions": step.positions.tolist(),
                "block_table shape": tuple(step.block_table.shape)} == \
               {"cache_seqlens": [69, 68], "positions": [[66, 67, 68], [65, 66, 67]],
                "block_table shape": (2, -(-69 // page_size))}, f"page size {page_size}"
        for layer in range(2):
            cache.write(layer, step, marked(layer, torch.tensor([[a], [b]]), step.positions.cpu()).to(DEVICE))
        # a mixed step: its tokens packed in the step's order of sequences
        step = cache.append([b, a], (4, 1))
        assert {"cache_seqlens": step.cache_seqlens.tolist(), "positions": step.positions.tolist(),
                "cu_seqlens_q": step.cu_seqlens_q.tolist(), "block_table shape": tuple(step.block_table.shape)} == \
               {"cache_seqlens": [72, 70], "positions": [68, 69, 70, 71, 69], "cu_seqlens_q": [0, 4, 5],
                "block_table shape": (2, -(-72 // page_size))}, f"page size {page_size}, mixed step"
        for layer in range(2):
            cache.write(layer, step, marked(layer, torch.tensor([b, b, b, b, a]), step.positions.cpu()).to(DEVICE))
        for row, seq in enumerate(step.seq_ids):
            assert step.block_table[row, :len(cache.pages(seq))].tolist() == cache.pages(seq), \
                f"page size {page_size}: block_table row {row} against sequence {seq}'s pages"
            n = cache.seqlen(seq)
            pages = torch.tensor(cache.pages(seq))
            for layer in range(2):
                got = cache.layer(layer).cpu()[pages].reshape(-1, ROW)[:n]
                want = marked(layer, seq, torch.arange(n))
                wrong = (got != want).any(-1).nonzero().flatten().tolist()
                assert not wrong, f"page size {page_size}, sequence {seq}, layer {layer}: wrong rows at positions {wrong}"
        assert cache.free_pages == 150 - sum(len(cache.pages(s)) for s in (a, b)), f"page size {page_size}"


def bookkeeping(cache, *seqs):
    """The cache's pages and lengths of these sequences and its free page count, labelled for a diff."""
    return {"pages": {s: cache.pages(s) for s in seqs}, "lengths": {s: cache.seqlen(s) for s in seqs},
            "free pages": cache.free_pages}


def test_ended_sequences_return_their_pages_and_running_out_changes_nothing():
    cache = PagedLatentCache(1, 5, page_size=16, dtype=torch.bfloat16, device=DEVICE)
    a, b = cache.new_sequence(), cache.new_sequence()
    cache.write(0, cache.append([a], 40), torch.ones(1, 40, ROW, dtype=torch.bfloat16, device=DEVICE))
    cache.append([b], 16)
    before = bookkeeping(cache, a, b)
    assert before == {"pages": {a: [0, 1, 2], b: [3]}, "lengths": {a: 40, b: 16}, "free pages": 1}

    rows = cache.k_cache.clone()
    with pytest.raises(OutOfPages, match="needs 2 new pages of 16 tokens .* only 1 of 5 are free"):
        cache.append([a, b], 9)   # a: 49 tokens (one page more), b: 25 (one more): two pages, one free
    assert bookkeeping(cache, a, b) == before, "the refused append changed the bookkeeping"
    assert torch.equal(cache.k_cache, rows), "the refused append changed the cached rows"
    cache.append([a, b], 8)       # 48 and 24 tokens: only b needs a page

    cache.end(a)
    assert cache.free_pages == 3, f"free pages after sequence {a} (three pages) ended"
    with pytest.raises(KeyError, match=f"sequence {a} is not in the cache"):
        cache.append([a], 1)
    c = cache.new_sequence()
    cache.append([c], 33)
    assert cache.pages(c) == [0, 1, 2], "an ended sequence's pages are handed out again, in its order"


# (token counts of sequences a, b of lengths 40 and 16 in pages of 16, what is wrong): each refused
# before a page is taken, the counts' own faults before the free pages are counted
BAD_COUNTS = [
    ((3, 0), ValueError, r"at least one token per sequence, got num_new=\(3, 0\) \(0 for sequence 1\)"),
    ((3, -2), ValueError, r"\(-2 for sequence 1\)"),
    ((3,), ValueError, "num_new gives 1 token counts for 2 sequences"),
    ((3, 1, 1), ValueError, "num_new gives 3 token counts for 2 sequences"),
    ((3, 1.5), ValueError, "token counts must be integers, got 1.5"),
    ((True, 1), ValueError, "token counts must be integers, got True"),
    ("31", ValueError, "a token count, or one per sequence, got '31'"),
    ((9, 17), OutOfPages, "needs 3 new pages of 16 tokens .* only 2 of 6 are free"),  # a: one more page, b: two
]


@pytest.mark.parametrize("counts,error,match", BAD_COUNTS, ids=[str(c[0]) for c in BAD_COUNTS])
def test_refused_token_counts_change_nothing(counts, error, match):
    cache = PagedLatentCache(1, 6, page_size=16, dtype=torch.bfloat16, device=DEVICE)
    a, b = cache.new_sequence(), cache.new_sequence()
    cache.append([a, b], (40, 16))
    before = bookkeeping(cache, a, b)
    with pytest.raises(error, match=match):
        cache.append([a, b], counts)
    assert bookkeeping(cache, a, b) == before, f"the refused counts {counts} changed the bookkeeping"
    cache.append([a, b], (8, 16))  # what the free pages do cover: b's second page, a's within its last
    assert bookkeeping(cache, a, b) == {"pages": {a: [0, 1, 2], b: [3, 4]}, "lengths": {a: 48, b: 32},
                                        "free pages": 1}


@pytest.mark.parametrize("call,error,match", [
    (lambda c, s: c.append([s, s], 1), ValueError, "more than once"),
    (lambda c, s: c.append([], 1), ValueError, "at least one sequence"),
    (lambda c, s: c.append([s], 0), ValueError, "at least one token"),
    (lambda c, s: c.write(0, c.append([s], [2]), torch.zeros(1, 2, ROW)), ValueError, r"shape \(2, 576\)"),
    (lambda c, s: c.write(0, c.append([s], 2), torch.zeros(1, 1, ROW)), ValueError, r"shape \(1, 2, 576\)"),
    (lambda c, s: c.write(3, c.append([s], 1), torch.zeros(1, 1, ROW)), ValueError, "layer 3"),
    (lambda c, s: PagedLatentCache(1, 4, dtype=torch.float32), ValueError, "cache dtype"),
    (lambda c, s: PagedLatentCache(1, 4, dtype=torch.float8_e4m3fn), ValueError, "needs kv_scale"),
    (lambda c, s: PagedLatentCache(1, 4, dtype=torch.float8_e4m3fn, kv_scale=0.0), ValueError, "positive and finite"),
    (lambda c, s: PagedLatentCache(1, 4, dtype=torch.float8_e4m3fn, kv_scale=[1.0, 2.0]), ValueError, "got 2 values"),
    (lambda c, s: PagedLatentCache(1, 4, kv_scale=1.0), ValueError, "kv_scale is for a float8_e4m3fn cache"),
    (lambda c, s: c.index_layer(0), ValueError, "layer 0 has no indexer keys"),
])
def test_bad_cache_calls_are_refused(call, error, match):
    cache = PagedLatentCache(2, 4, dtype=torch.bfloat16, device=DEVICE)
    with pytest.raises(error, match=match):
        call(cache, cache.new_sequence())


# (the step's token counts, the shape of input_ids given for it)
OTHER_LAYOUTS = [((1, 3), (2, 2)), ((1, 3), (3,)), (2, (4,)), (2, (2, 1))]


@pytest.mark.parametrize("num_new,shape", OTHER_LAYOUTS, ids=[f"{n} given {s}" for n, s in OTHER_LAYOUTS])
def test_decoder_refuses_tokens_of_another_layout(num_new, shape):
    """A mixed step takes its tokens packed, a uniform one batch x num_new: the other layout, or
    another count, is refused before anything is computed or written."""
    model = tiny_model(num_layers=1).to(DEVICE)
    decoder = LatentDecoder(model)
    cache = decoder.new_cache(2, page_size=16)
    step = cache.append([cache.new_sequence(), cache.new_sequence()], num_new)
    rows = cache.k_cache.clone()
    with pytest.raises(ValueError, match=re.escape(f"input_ids of shape {shape} do not hold the step's new tokens: "
                                                   f"expected {step.token_shape}")):
        decoder(torch.zeros(shape, dtype=torch.long, device=DEVICE), cache, step)
    assert torch.equal(cache.k_cache, rows), "the refused call wrote rows"


def cache_state(cache):
    """Everything a cache holds, byte for byte: its rows, indexer keys, sequences' pages and lengths and
    its free list in order."""
    return {"rows": cache.k_cache.view(torch.uint8).clone(), "index keys": cache.index_keys.clone(),
            "pages": {s: cache.pages(s) for s in cache._pages}, "lengths": dict(cache._lengths),
            "free list": list(cache._free)}


def assert_same_state(got, want, what):
    for name in want:
        same = torch.equal(got[name], want[name]) if isinstance(want[name], torch.Tensor) else got[name] == want[name]
        assert same, f"{what} changed the cache's {name}"


class Refusals:
    """A two-layer sparse model and its cache of two prefilled sequences; a transformers prefill of
    one sequence; the greedy tokens that follow the two."""

    def __init__(self):
        self.model = tiny_model(num_layers=2, family="GlmMoeDsa").to(DEVICE)
        self.decoder = LatentDecoder(self.model)
        self.cache = self.decoder.new_cache(6, page_size=16)
        self.seqs, _, pending = prefill(self.model, self.decoder, self.cache, (20, 3), torch.Generator().manual_seed(1))
        self.ids = torch.cat(pending)
        with torch.no_grad():
            self.one_prefill = self.model(self.ids[:1], use_cache=True).cache

    def step(self, cache):
        """A step of one token for two new sequences of a cache."""
        return cache.append([cache.new_sequence(), cache.new_sequence()], 1)

    def decode_over(self, cache):
        step = self.step(cache)
        return cache, functools.partial(self.decoder, self.ids, cache, step)

    def decode_ended(self):
        step = self.cache.append(self.seqs, 1)
        self.cache.end(self.seqs[1])
        return self.cache, functools.partial(self.decoder, self.ids, self.cache, step)


# (row, what builds the refused call on a Refusals: the cache it must leave as it was, and the call;
#  the ValueError's message)
REFUSED_CALLS = [
    ("a float16 cache for a bfloat16 model",
     lambda r: (r.cache, functools.partial(r.decoder.new_cache, 4, dtype=torch.float16)),
     "a torch.float16 cache for a model in torch.bfloat16"),
    ("a step over a float16 cache",
     lambda r: r.decode_over(PagedLatentCache(2, 4, dtype=torch.float16, device=DEVICE, index_layers=[0, 1],
                                              index_dim=128)),
     "a torch.float16 cache for a model in torch.bfloat16"),
    ("a step over a cache of one layer", lambda r: r.decode_over(PagedLatentCache(1, 4, device=DEVICE)),
     "the cache holds 1 layers, the model 2"),
    ("a step over a cache without indexer keys", lambda r: r.decode_over(PagedLatentCache(2, 4, device=DEVICE)),
     "layer 0 chooses its keys with an indexer, but the cache holds no indexer keys"),
    ("a prefill of one sequence for two",
     lambda r: (r.cache, functools.partial(r.decoder.load_prefill, r.cache, [r.cache.new_sequence(),
                                                                               r.cache.new_sequence()], r.one_prefill)),
     re.escape("layer 0 gives shapes [(1, 1, 576), (1, 1, 128)] where 2 sequence id(s)")),
    ("a step of another cache",
     lambda r: (r.cache, functools.partial(r.decoder, r.ids, r.cache, r.step(r.decoder.new_cache(4)))),
     "the step was made by another cache's append"),
    ("a step of an ended sequence", Refusals.decode_ended, "the step's sequence 1 has ended"),
]


@pytest.mark.parametrize("row,build,message", REFUSED_CALLS, ids=[c[0] for c in REFUSED_CALLS])
def test_refused_model_calls_leave_the_cache_as_it_was(row, build, message):
    """What the decoder would otherwise fail on part way (in the operator after layer 0's rows were
    written, in a later layer's write, or after the prefill's pages were taken) is refused before a
    page is taken or a row written, and the cache is byte for byte as it was."""
    cache, call = build(Refusals())
    before = cache_state(cache)
    with pytest.raises(ValueError, match=message):
        call()
    assert_same_state(cache_state(cache), before, row)


# (row, configuration fields of one Glm4MoeLite layer, the ValueError's message): the layer's own
# refusals, which a decoder never reaches when it refuses the model first (its rotary embedding)
LAYER_REFUSALS = [
    ("latents of 256", {"kv_lora_rank": 256}, "kv_lora_rank=256"),
    ("dynamic rotary scaling", {"rope_parameters": {"rope_type": "dynamic", "rope_theta": 1e4, "factor": 2.0}},
     "Glm4MoeLiteAttention: rotary scaling 'dynamic' is not supported"),
]


@pytest.mark.parametrize("row,fields,message", LAYER_REFUSALS, ids=[r[0] for r in LAYER_REFUSALS])
def test_layer_refuses_what_it_does_not_serve(row, fields, message):
    with pytest.raises(ValueError, match=message):
        LatentAttention(glm.Glm4MoeLiteAttention(tiny_config(16, num_layers=1, **fields), 0))


def test_greedy_generation_matches_transformers(monkeypatch):
    """Two prompts of different lengths prefilled by transformers, decoded together greedily over
    pages of 32 (one token a step, then three at once); each step's logits against transformers' forward on the same
    tokens, in the same element type. Through three layers the per-layer budget of 8u adds up, and
    both sides round: 24u x max|logits| for their difference (observed: under 3u)."""
    dtype = torch.bfloat16
    model = tiny_model(dtype=dtype, seed=1).to(DEVICE)
    cache = PagedLatentCache(model.config.num_hidden_layers, 8, page_size=32, dtype=dtype, device=DEVICE)
    decoder = LatentDecoder(model)
    gen = torch.Generator().manual_seed(2)
    seqs, tokens, pending = prefill(model, decoder, cache, (62, 5), gen)

    schedules = []
    monkeypatch.setattr(tarn_mla.model.cache, "get_mla_metadata",
                        lambda *args: schedules.append(args) or tarn_mla.get_mla_metadata(*args))
    for num_new in (1, 1, 1, 3):
        # a step of three tokens: the greedy one and two drafted ones, as a speculative decoder sends
        step, tokens, pending, _ = checked_step(model, decoder, cache, seqs, tokens, pending, num_new, gen,
                                                24 * unit_roundoff(dtype))
        tarn_mla.validate.check_decode_inputs(cache.layer(0), step.cache_seqlens, step.block_table,
                                              *step.schedule(model.config.num_attention_heads))
    assert len(schedules) == 4, "one schedule per step, shared by the three layers"
    assert [cache.seqlen(s) for s in seqs] == [68, 11], "the two sequences' lengths after the four steps"


class Dequantised(RowForm):
    """16-bit rows holding what an e4m3 cache of this scale holds (exactly, for a power-of-two scale)."""

    def __init__(self, dtype, scale):
        super().__init__(dtype)
        self.e4m3 = E4M3PerTensor(scale)

    def encode(self, rows):
        return self.e4m3.decode(self.e4m3.encode(rows), self.dtype)


@pytest.mark.parametrize("num_new", [2, (1, 3)], ids=["uniform step", "mixed step"])
def test_e4m3_cache_decodes_as_its_dequantised_rows(num_new):
    """A model decoded over an e4m3 cache with a power-of-two scale gives bit for bit the logits of the
    same decode over a bf16 cache of the dequantised rows (the kernels multiply their float32 scores
    and output by the scale, which a power of two makes exact), prefill and decoded rows alike; rows
    beyond the e4m3 range saturate. A step of two tokens per sequence, or a mixed one of one and three."""
    dtype, scale = torch.bfloat16, 2.0 ** -8  # rows of up to about 5: the largest past 448 x scale = 1.75
    logits = {}
    for name in ("e4m3", "dequantised"):
        model = tiny_model(dtype=dtype, seed=4, num_layers=2).to(DEVICE)
        decoder = LatentDecoder(model)
        if name == "e4m3":
            cache = decoder.new_cache(4, page_size=16, dtype=torch.float8_e4m3fn, kv_scale=scale)
        else:
            cache = decoder.new_cache(4, page_size=16)
            cache.form = Dequantised(dtype, torch.tensor([scale], device=DEVICE))
        gen = torch.Generator().manual_seed(5)
        seqs, _, pending = prefill(model, decoder, cache, (20, 3), gen)
        step = cache.append(seqs, num_new)
        logits[name] = decoder(greedy_and_drafts(step, pending, 512, gen)[0], cache, step)
        if name == "e4m3":
            stored = cache.k_cache.float().abs().amax().item()
    assert stored == 448.0, f"largest stored e4m3 value {stored}: the rows should reach the e4m3 range and saturate"
    assert torch.equal(logits["e4m3"], logits["dequantised"]), \
        f"e4m3 logits differ from the dequantised cache's by {(logits['e4m3'] - logits['dequantised']).abs().max():.3g}"


class DequantisedRows(RowForm):
    """16-bit rows holding what a cache of scaled rows puts into the kernels' tiles."""

    def __init__(self, dtype):
        super().__init__(dtype)
        self.rows = E4M3ScaledRows()

    def encode(self, rows):
        return self.rows.decode(self.rows.encode(rows), self.dtype)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_scaled_rows_cache_decodes_as_its_dequantised_rows(dtype):
    """A model decoded over a cache of scaled rows (uint8, quantised as rows are written, prefill and
    decoded rows alike) gives bit for bit the logits of the same decode over a 16-bit cache of the
    rows as the loader dequantises them."""
    logits = {}
    for name in ("rows", "dequantised"):
        model = tiny_model(dtype=dtype, seed=4, num_layers=2).to(DEVICE)
        decoder = LatentDecoder(model)
        cache = decoder.new_cache(4, page_size=16, dtype=torch.uint8 if name == "rows" else dtype)
        if name == "dequantised":
            cache.form = DequantisedRows(dtype)
        seqs, _, pending = prefill(model, decoder, cache, (20, 3), torch.Generator().manual_seed(5))
        logits[name] = decoder(torch.cat(pending), cache, cache.append(seqs, 1))
    diff = (logits["rows"] - logits["dequantised"]).abs().max()
    assert torch.equal(logits["rows"], logits["dequantised"]), f"logits off the dequantised cache's by {diff:.3g}"


# The logit bound over a cache of scaled rows, relative to max|logits|: e4m3 keeps 3 mantissa bits, so
# each cached latent value moves by up to 2^-4 of itself (16u for bfloat16), in the keys' scores and in
# the values, layer after layer; the three layers' own roundings come on top. Observed over the demo's
# prompts: up to 2^-3.5 (float16) and 2^-4.5 (bfloat16).
FP8_LOGIT_BOUND = 2**-2


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16])
def test_greedy_generation_over_scaled_rows(dtype):
    """Three greedy steps over a cache of scaled rows, whose logits stay within FP8_LOGIT_BOUND of
    transformers' forward on the same tokens."""
    model = tiny_model(dtype=dtype, seed=0).to(DEVICE)
    decoder = LatentDecoder(model)
    cache = decoder.new_cache(8, page_size=64, dtype=torch.uint8)
    assert cache.layer(0).dtype == torch.uint8 and cache.layer(0).shape[-1] == 656
    seqs, prompts, pending = prefill(model, decoder, cache, (100, 1), torch.Generator().manual_seed(3))
    tokens = [torch.cat([p, n], dim=1) for p, n in zip(prompts, pending)]
    for _ in range(3):
        step = cache.append(seqs, 1)
        logits = decoder(torch.cat([t[:, -1:] for t in tokens]), cache, step)[:, -1]
        for i, t in enumerate(tokens):
            with torch.no_grad():
                ref = model(t).logits[0, -1]
            err = (logits[i].double() - ref.double()).abs().max().item()
            bound = FP8_LOGIT_BOUND * ref.abs().max().item()
            assert err <= bound, f"sequence {i} at length {t.shape[1]}: logits off by {err:.3g} (bound {bound:.3g})"
        tokens = [torch.cat([t, logits[i:i + 1].argmax(-1, keepdim=True)], dim=1) for i, t in enumerate(tokens)]


# (cache, its dtype, the logit bound relative to max|logits|)
MIXED_STEP_CACHES = [("bf16", torch.bfloat16, 24 * unit_roundoff(torch.bfloat16)),
                     ("scaled rows", torch.uint8, FP8_LOGIT_BOUND)]


@pytest.mark.parametrize("name,cache_dtype,bound", MIXED_STEP_CACHES, ids=[c[0] for c in MIXED_STEP_CACHES])
def test_mixed_step_matches_transformers(name, cache_dtype, bound, monkeypatch):
    """Three sequences verify 0, 2 and 4 drafted tokens in one mixed step (1, 3 and 5 new tokens: the
    greedy one, then the drafts), over pages of 16, then take one greedy token each in a uniform step
    that attends to the rows the mixed step wrote; both steps' logits against transformers' forward
    on the same tokens (bounds as for the uniform generations above; observed: 2.4u over bf16, 2^-5.2
    of max|logits| over scaled rows). One schedule per step."""
    model = tiny_model(dtype=torch.bfloat16, seed=1).to(DEVICE)
    decoder = LatentDecoder(model)
    cache = decoder.new_cache(12, page_size=16, dtype=cache_dtype)
    gen = torch.Generator().manual_seed(6)
    seqs, tokens, pending = prefill(model, decoder, cache, (30, 7, 62), gen)
    schedules = []
    monkeypatch.setattr(tarn_mla.model.cache, "get_mla_metadata",
                        lambda *args, **kwargs: schedules.append(kwargs) or tarn_mla.get_mla_metadata(*args, **kwargs))
    heads = model.config.num_attention_heads
    for num_new in ((1, 3, 5), 1):
        step, tokens, pending, _ = checked_step(model, decoder, cache, seqs, tokens, pending, num_new, gen, bound)
        packing = dict(cu_seqlens_q=step.cu_seqlens_q, total_q=step.total_new, num_heads_q=heads) if step.packed else {}
        tarn_mla.validate.check_decode_inputs(cache.layer(0), step.cache_seqlens, step.block_table,
                                              *step.schedule(heads), **packing)
    assert [s.get("total_q") for s in schedules] == [9, None], "one schedule per step, the mixed one of its 9 tokens"
    assert [cache.seqlen(s) for s in seqs] == [32, 11, 68], "the sequences' lengths after the two steps"


# (row, family, configuration fields, cache dtype, kv_scale, the compiled step's token counts)
COMPILED_STEPS = [
    ("dense, bf16 cache", "Glm4MoeLite", {}, torch.bfloat16, None, 2),
    ("dense, mixed step", "Glm4MoeLite", {}, torch.bfloat16, None, (1, 3)),
    ("sparse, GlmMoeDsa", "GlmMoeDsa", {"num_attention_heads": 16, "index_topk": 16}, torch.bfloat16, None, 2),
    ("sparse, mixed step", "GlmMoeDsa", {"num_attention_heads": 16, "index_topk": 16}, torch.bfloat16, None, (3, 1)),
    ("e4m3 cache with kv_scale", "Glm4MoeLite", {}, torch.float8_e4m3fn, 2.0 ** -6, 1),
    ("scaled rows, mixed step", "Glm4MoeLite", {}, torch.uint8, None, (2, 1)),
]


@pytest.mark.parametrize("row,family,fields,cache_dtype,kv_scale,num_new", COMPILED_STEPS,
                         ids=[c[0] for c in COMPILED_STEPS])
def test_compiled_decode_step_is_the_eager_one(row, family, fields, cache_dtype, kv_scale, num_new):
    """A whole decode step compiled with inductor (fullgraph), as engines compile theirs: over a copy
    of the cache after an eager step, its logits, its cache contents (rows and indexer keys) and a
    sparse step's choices are those of the eager step, bit for bit. Inductor is told to round as
    eager does: by default it keeps float32 between the model's own 16-bit pointwise operations
    (rotary, norms), and folds a residual add into the output projection's product (addmm), both its
    choices about transformers' work and not ours to test."""
    model = tiny_model(dtype=torch.bfloat16, seed=1, family=family, num_layers=2, first_k_dense_replace=2,
                       **fields).to(DEVICE)
    decoder = LatentDecoder(model)
    cache = decoder.new_cache(6, page_size=16, dtype=cache_dtype, kv_scale=kv_scale)
    gen = torch.Generator().manual_seed(7)
    seqs, _, pending = prefill(model, decoder, cache, (20, 3), gen)
    step = cache.append(seqs, 1)
    pending = list(decoder(torch.cat(pending), cache, step).argmax(-1, keepdim=True))  # (1, 1) each
    twin = copy.deepcopy(cache)
    steps = [c.append(seqs, num_new) for c in (cache, twin)]
    input_ids, _ = greedy_and_drafts(steps[0], pending, model.config.vocab_size, gen)

    want = decoder(input_ids, cache, steps[0])
    torch._dynamo.reset()
    with torch._inductor.config.patch(emulate_precision_casts=True, pattern_matcher=False):
        got = torch.compile(decoder, fullgraph=True)(input_ids, twin, steps[1])
    where = (got.double() - want.double()).abs()
    token = divmod(where.argmax().item(), where.shape[-1])[0]
    assert torch.equal(got, want), f"{row}: compiled logits off the eager ones by {where.max():.3g} (first at row {token})"
    for name in ("k_cache", "index_keys"):
        a, b = (getattr(c, name).view(torch.uint8) for c in (cache, twin))
        layers = (a != b).flatten(1).any(-1).nonzero().flatten().tolist()
        assert not layers, f"{row}: the compiled step's {name} differ from the eager step's in layers {layers}"
    assert steps[1].indices.keys() == steps[0].indices.keys() and all(
        torch.equal(steps[1].indices[i], steps[0].indices[i]) for i in steps[0].indices), f"{row}: top-k choices"

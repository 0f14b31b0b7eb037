"""The model classes the decode layer serves and those it refuses, as one table of classes x features:
a served row prefills a tiny random model with transformers, decodes a batch of two prompts for a
few steps through tarn_mla.model (uniform steps, then a mixed one), and checks every step's logits against transformers' own forward
over the same tokens; a refused row raises a ValueError naming the class and the feature when the
decoder is built, before anything is decoded.

Bound: as for tests/test_model.py's generation, 8u per layer through up to three layers and both
sides rounding, 24u x max|logits| (observed: under 5.5u on every row, 5.3u on Mistral4's row of
positions past original_max_position_embeddings, as before its mixed step was added).

Sparse layers. An indexer's choice near a tie can differ between our decode and transformers'
forward (their hidden states differ by rounding), and one different key moves the logits by far more
than rounding. So the reference's indexers are handed our choice for the decoded tokens, after it is
checked to be a top-k of the reference's own scores within rounding (the demo's
reference_takes_our_choice).
"""

import math
import os

import pytest
import torch

import tarn_mla
from tarn_mla.model import LatentDecoder
from tarn_mla_dev.demo import tiny_config, tiny_model
from tarn_mla_dev.reference import unit_roundoff
from model_helpers import checked_step, prefill

os.environ["USE_HUB_KERNELS"] = "NO"  # the model classes only, never kernels from a hub
import transformers  # noqa: E402

DEVICE = tarn_mla.device_type
DTYPE = torch.bfloat16
PROMPTS = (40, 9)
# new tokens per step: the greedy token, then it and a drafted one, then a mixed step in which the
# sequences verify two drafts and none
STEPS = (1, 2, (3, 1))


def decode_against_transformers(model, page_size=64, seed=2, **cache_args):
    """Largest |ours - transformers| of the logits over the steps, in units of u x max|logits|."""
    decoder = LatentDecoder(model)
    pages = sum(-(-(n + sum(max(s) if isinstance(s, tuple) else s for s in STEPS)) // page_size) for n in PROMPTS)
    cache = decoder.new_cache(pages + 1, page_size=page_size, **cache_args)
    gen = torch.Generator().manual_seed(seed)
    seqs, tokens, pending = prefill(model, decoder, cache, PROMPTS, gen)
    u = unit_roundoff(DTYPE)
    worst = 0.0
    for num_new in STEPS:
        _, tokens, pending, ratio = checked_step(model, decoder, cache, seqs, tokens, pending, num_new, gen, 24 * u)
        worst = max(worst, ratio / u)
    return worst


def mistral4_rope(**changes):
    return {**tiny_config(family="Mistral4").rope_parameters, **changes}


YARN = {"rope_type": "yarn", "rope_theta": 10000.0, "factor": 40.0, "original_max_position_embeddings": 4096,
        "beta_fast": 32, "beta_slow": 1, "mscale": 1.0, "mscale_all_dim": 1.0}

# (row, family, configuration fields, page size)
SERVED = [
    ("Glm4MoeLite", "Glm4MoeLite", {}, 64),
    ("Glm4MoeLite, YaRN, no query compression", "Glm4MoeLite",
     {"rope_parameters": YARN, "max_position_embeddings": 40 * 4096, "q_lora_rank": None}, 16),
    ("Youtu", "Youtu", {}, 64),
    ("AXK1", "AXK1", {}, 32),
    ("Mistral4, default rotary settings", "Mistral4", {}, 64),
    # positions 16 and beyond get the query scale 1 + beta log(1 + floor(pos / 16))
    ("Mistral4, positions past original_max_position_embeddings", "Mistral4",
     {"rope_parameters": mistral4_rope(original_max_position_embeddings=16, llama_4_scaling_beta=0.5)}, 64),
    ("MiniCPM3, residual scale_depth 4 and logit scale 4", "MiniCPM3", {"scale_depth": 4.0, "dim_model_base": 16}, 64),
    # the indexer rows: 16 and 32 heads, top-k below and above the prompt, pages of 1 and 64
    ("GlmMoeDsa, 16 heads, top-k 16 of prompts of 40 and 9, pages of 1", "GlmMoeDsa",
     {"num_attention_heads": 16, "index_topk": 16}, 1),
    ("GlmMoeDsa, 32 heads, top-k 64 over the prompts, pages of 64", "GlmMoeDsa",
     {"num_attention_heads": 32, "num_key_value_heads": 32, "index_topk": 64}, 64),
    ("GlmMoeDsa, 32 heads, top-k 16, the middle layer reuses the first's choice, pages of 64", "GlmMoeDsa",
     {"num_attention_heads": 32, "num_key_value_heads": 32, "index_topk": 16,
      "indexer_types": ["full", "shared", "full"], "num_layers": 3}, 64),
    # the second reusing layer takes the choice the first passed on
    ("GlmMoeDsa, 16 heads, top-k 16, two layers in a row reuse the first's choice, pages of 16", "GlmMoeDsa",
     {"num_attention_heads": 16, "index_topk": 16, "indexer_types": ["full", "shared", "shared"], "num_layers": 3}, 16),
]


@pytest.mark.parametrize("row,family,fields,page_size", SERVED, ids=[r[0] for r in SERVED])
def test_served_classes_decode_within_the_bound(row, family, fields, page_size):
    fields = {"num_layers": 2, **fields}  # a dense layer and a mixture of experts
    model = tiny_model(DTYPE, seed=1, family=family, **fields).to(DEVICE)
    decode_against_transformers(model, page_size)


def test_residual_scale_on_both_branches():
    """MiniCPM3 with a residual scale of 1/8 (scale_depth sqrt(2) / 8 over two layers) and MLPs of 8
    times the output of transformers' initial weights: the MLP branch then weighs as much as the rest
    of the residual stream, so a branch whose scale is dropped moves the stream past the bound by far
    (observed: 28 times, before layer 1's attention)."""
    model = tiny_model(DTYPE, seed=1, family="MiniCPM3", num_layers=2, scale_depth=math.sqrt(2) / 8, dim_model_base=16)
    with torch.no_grad():
        for layer in model.model.layers:
            layer.mlp.down_proj.weight.mul_(8)
    decode_against_transformers(model.to(DEVICE))


def dots3_note():
    return transformers.Dots3NoteForCausalLM(tiny_config(family="Dots3NoteText"))


def dense_before_shared():
    """A GlmMoeDsa model whose middle layer attends densely (a Glm4MoeLite layer), before a layer that
    reuses the choice of the layer before it."""
    from transformers.models.glm4_moe_lite.modeling_glm4_moe_lite import Glm4MoeLiteAttention

    model = tiny_model(family="GlmMoeDsa", indexer_types=["full", "full", "shared"])
    model.model.layers[1].self_attn = Glm4MoeLiteAttention(tiny_config(family="Glm4MoeLite"), 1).to(DTYPE)
    return model


# (row, model builder, the ValueError's message)
REFUSED = [
    ("Glm4MoeLite, dynamic rotary scaling",
     lambda: tiny_model(family="Glm4MoeLite", rope_parameters={"rope_type": "dynamic", "rope_theta": 1e4, "factor": 2.0}),
     "Glm4MoeLiteRotaryEmbedding: rotary scaling 'dynamic' is not supported"),
    ("Glm4MoeLite, latents of 256", lambda: tiny_model(family="Glm4MoeLite", kv_lora_rank=256), "kv_lora_rank=256"),
    ("GlmMoeDsa, a first layer that reuses a choice",
     lambda: tiny_model(family="GlmMoeDsa", indexer_types=["shared", "full", "full"]),
     "GlmMoeDsaAttention: layer 0 reuses the top-k choice of a previous layer"),
    ("GlmMoeDsa, a layer that reuses the choice of a dense one", dense_before_shared,
     "GlmMoeDsaAttention: layer 2 reuses the top-k choice of a previous layer, and layer 1 does not choose one"),
    ("LongcatFlash", lambda: transformers.LongcatFlashForCausalLM(tiny_config(
        family="LongcatFlash", num_layers=1, ffn_hidden_size=64, expert_ffn_hidden_size=32, moe_topk=2, zero_expert_num=2)),
     "LongcatFlashDecoderLayer: a second attention sublayer per decoder layer .* is not supported"),
    ("KimiLinear", lambda: tiny_model(family="KimiLinear"), "KimiLinearForCausalLM: layers of type linear_attention"),
    ("BailingHybrid", lambda: tiny_model(family="BailingHybrid"), "BailingHybridForCausalLM: layers of type linear_"),
    ("AXK2", lambda: tiny_model(family="AXK2"), "AXK2Attention: output gate q_gate_proj is not supported"),
    ("Dots3Note", dots3_note,
     r"Dots3NoteForCausalLM: mixed layer types \(indexed_attention, sliding_attention\) are not supported"),
]


@pytest.mark.parametrize("row,build,message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_classes_name_the_feature(row, build, message):
    model = build()
    with pytest.raises(ValueError, match=message):
        LatentDecoder(model)

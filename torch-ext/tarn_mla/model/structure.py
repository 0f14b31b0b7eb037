"""What a transformers model's modules do, read from them before anything is decoded, and the
refusal of whatever the decode layer would not reproduce exactly.

A module's forward is read, not run: the global names it calls and the attributes it reads from
itself (``self.q_b_proj``, ``self.config.rope_interleave``) say which projections, norms, rotary
function and scales it applies. Each of the forwards the decode layer stands in for (the latent
attention, its indexer, the decoder layer, the base model and the causal LM) may use the names of
the structure reproduced here and of the features served (the residual scale, the position-dependent
query scale, the logit scale, a top-k indexer); any other name is a feature the decode layer would
silently drop, and is refused with a ValueError naming the class and the feature.
"""

from __future__ import annotations

import dis
import sys
from dataclasses import dataclass
from typing import Callable, Optional

from .cache import LATENT_DIM, ROPE_DIM

# Rotary scaling types whose frequencies are fixed: keys rotated when cached stay what a full forward
# computes. "dynamic" and "longrope" change the frequencies with the sequence length.
STATIC_ROPE_TYPES = {"default", "linear", "yarn", "llama3", "proportional"}
SERVED_LAYER_TYPES = {"full_attention", "indexed_attention"}

ROTARY_FUNCTIONS = ("apply_rotary_pos_emb", "apply_rotary_pos_emb_interleave")
QUERY_SCALE_FUNCTION = "get_llama_4_attn_scale"

# Names each forward may use, beyond those of the features served.
ATTENTION_ATTRIBUTES = {
    "attention_dropout", "config._attn_implementation", "expand_kv", "kv_a_layernorm", "kv_a_proj_with_mqa",
    "kv_lora_rank", "layer_idx", "o_proj", "q_a_layernorm", "q_a_proj", "q_b_proj", "q_lora_rank", "q_proj",
    "qk_head_dim", "qk_nope_head_dim", "qk_rope_head_dim", "scaling", "training", "v_head_dim", "num_heads"}
ATTENTION_GLOBALS = {"ALL_ATTENTION_FUNCTIONS", "eager_attention_forward", "torch", "ValueError", *ROTARY_FUNCTIONS}
EXPAND_KV_ATTRIBUTES = {"kv_b_proj", "qk_nope_head_dim", "v_head_dim", "qk_rope_head_dim"}
EAGER_ATTRIBUTES = {"num_key_value_groups", "training"}
EAGER_GLOBALS = {"repeat_kv", "nn", "torch"}
INDEXER_ATTRIBUTES = {"head_dim", "index_topk", "k_norm", "layer_idx", "n_heads", "qk_rope_head_dim", "softmax_scale",
                      "weights_proj", "wk", "wq_b"}
INDEXER_GLOBALS = {"F", "torch", "prepare_indexer_keys", "select_indexer_tokens", *ROTARY_FUNCTIONS}
LAYER_ATTRIBUTES = {"input_layernorm", "self_attn", "post_attention_layernorm", "mlp"}
MODEL_ATTRIBUTES = {"config", "config.num_hidden_layers", "embed_tokens", "layers", "norm", "rotary_emb",
                    "gradient_checkpointing"}
MODEL_GLOBALS = {"DynamicCache", "ValueError", "torch", "create_causal_mask", "create_compression_mask", "dict",
                 "enumerate", "isinstance"}
LM_ATTRIBUTES = {"model", "lm_head", "config.vocab_size", "loss_function"}
LM_GLOBALS = {"slice_logits_to_keep"}

# What the names of features met in transformers' latent-attention classes stand for, for the message.
FEATURES = {
    "g_proj": "output gate g_proj", "q_gate_proj": "output gate q_gate_proj", "gate_proj": "output gate gate_proj",
    "sinks": "attention sinks", "sliding_window": "sliding window",
    "q_lora_scale": "latent scale q_lora_scale", "kv_lora_scale": "latent scale kv_lora_scale",
    "mla_scale_q_lora": "latent scale mla_scale_q_lora", "mla_scale_kv_lora": "latent scale mla_scale_kv_lora",
    "k_rope_only_layernorm": "norm k_rope_only_layernorm", "block_type": "mixed layer types (block_type)",
    "config.layer_types": "mixed layer types (config.layer_types)",
    "create_recurrent_attention_mask": "mixed layer types (recurrent attention layers)",
    "mlps": "a second attention sublayer per decoder layer (mlps)",
    "residual_scale": "residual scale_depth", "config.logits_scaling": "logit scale logits_scaling",
}


def unwrapped(fn):
    while hasattr(fn, "__wrapped__"):
        fn = fn.__wrapped__
    return fn


def forward_names(fn, obj: str = "self") -> tuple[set, set]:
    """(global names, attribute paths read from ``obj``) of a function's code: ``self.q_b_proj`` gives
    "q_b_proj", ``self.config.rope_interleave`` gives "config.rope_interleave" (the config's own
    attributes are followed one level down)."""
    code = unwrapped(fn).__code__
    instructions = list(dis.get_instructions(code))
    globals_, attributes = set(), set()
    for i, ins in enumerate(instructions):
        if ins.opname == "LOAD_GLOBAL":
            globals_.add(ins.argval)
        elif ins.opname in ("LOAD_FAST", "LOAD_FAST_BORROW", "LOAD_DEREF") and ins.argval == obj:
            chain = []
            for nxt in instructions[i + 1:]:
                if nxt.opname not in ("LOAD_ATTR", "LOAD_METHOD"):
                    break
                chain.append(nxt.argval)
                if chain[-1] != "config":
                    break
            if chain:
                attributes.add(".".join(chain))
    return globals_, attributes


def refuse(cls: str, name: str):
    raise ValueError(f"{cls}: {FEATURES.get(name, repr(name) + ' (used by its forward)')} is not supported")


def check_names(cls: str, fn, allowed_globals: set, allowed_attributes: set, obj: str = "self") -> tuple[set, set]:
    """The names of ``fn``; ValueError for the first (sorted) one outside the allowed sets."""
    globals_, attributes = forward_names(fn, obj)
    extra = sorted(attributes - allowed_attributes) + sorted(
        g for g in globals_ - allowed_globals if not g.endswith("Output") and not g.endswith("OutputWithPast"))
    if extra:
        refuse(cls, extra[0])
    return globals_, attributes


def source_function(module, name: str) -> Callable:
    """A function of the module's own source file (its rotary function, its query scale)."""
    source = sys.modules[type(module).__module__]
    fn = getattr(source, name, None)
    if fn is None:
        raise ValueError(f"{type(module).__name__}: its forward calls {name}, which its module {source.__name__} "
                         f"does not define")
    return fn


def rope_type(config) -> str:
    params = getattr(config, "rope_parameters", None) or {}
    return params.get("rope_type", "default")


def check_rope(cls: str, config) -> None:
    kind = rope_type(config)
    if kind not in STATIC_ROPE_TYPES:
        raise ValueError(f"{cls}: rotary scaling {kind!r} is not supported (its frequencies change with the sequence "
                         f"length, so cached keys would not be those of a full forward)")


def rotary_of(cls: str, module, globals_: set, attributes: set, config) -> Callable:
    """The rotary function a forward applies: the one it calls, or, when it calls both, the one
    config.rope_interleave selects."""
    called = [f for f in ROTARY_FUNCTIONS if f in globals_]
    if not called:
        raise ValueError(f"{cls}: a forward without {' or '.join(ROTARY_FUNCTIONS)} (no rotary embedding, or "
                         f"another rotary function) is not supported")
    if len(called) == 2:
        if "config.rope_interleave" not in attributes:
            raise ValueError(f"{cls}: a forward that calls both rotary functions without reading "
                             f"config.rope_interleave is not supported")
        name = ROTARY_FUNCTIONS[1] if getattr(config, "rope_interleave", False) else ROTARY_FUNCTIONS[0]
    else:
        name = called[0]
    return source_function(module, name)


@dataclass
class IndexerPlan:
    """How a layer chooses its keys: its own indexer module (with its rotary function), or the choice
    of the layer before it."""

    module: Optional[object]
    rotary: Optional[Callable]
    topk: int

    @property
    def reuses_previous(self) -> bool:
        return self.module is None


@dataclass
class AttentionPlan:
    rotary: Callable
    query_scale: Optional[Callable]      # positions (batch, s) -> factor (batch, 1, s, 1) on the query
    indexer: Optional[IndexerPlan]


def check_attention(attn) -> AttentionPlan:
    """The plan of a latent-attention module, or ValueError naming what it does that is not served."""
    cls = type(attn).__name__
    if not hasattr(type(attn), "forward") or not hasattr(attn, "kv_b_proj"):
        raise ValueError(f"{cls}: not a latent-attention module (no kv_b_proj); the decode layer serves attention "
                         f"of kv_a_proj_with_mqa, kv_a_layernorm, kv_b_proj, o_proj and q_proj or "
                         f"q_a_proj/q_a_layernorm/q_b_proj")
    if attn.kv_lora_rank != LATENT_DIM or attn.qk_rope_head_dim != ROPE_DIM:
        raise ValueError(f"the kernels take latents of {LATENT_DIM} and rotary keys of {ROPE_DIM}, "
                         f"got kv_lora_rank={attn.kv_lora_rank}, qk_rope_head_dim={attn.qk_rope_head_dim}")
    config = attn.config
    has_indexer = hasattr(attn, "indexer")
    allowed_globals = set(ATTENTION_GLOBALS) | {QUERY_SCALE_FUNCTION}
    allowed_attributes = set(ATTENTION_ATTRIBUTES) | {"config.rope_interleave"}
    if has_indexer:
        allowed_globals.add("build_attention_mask_from_topk")
        allowed_attributes |= {"indexer", "config"}
    if QUERY_SCALE_FUNCTION in forward_names(type(attn).forward)[0]:
        allowed_attributes.add("config.rope_parameters")  # where the scale's parameters are read
    globals_, attributes = check_names(cls, type(attn).forward, allowed_globals, allowed_attributes)
    check_names(cls, type(attn).expand_kv, {"torch"}, EXPAND_KV_ATTRIBUTES)
    eager = sys.modules[type(attn).__module__].__dict__.get("eager_attention_forward")
    if eager is not None:
        check_names(cls, eager, EAGER_GLOBALS, EAGER_ATTRIBUTES, obj="module")
    check_rope(cls, config)
    if getattr(attn.kv_b_proj, "bias", None) is not None:
        raise ValueError(f"{cls}: kv_b_proj with a bias is not supported (its weight is absorbed into the query and "
                         f"output sides)")
    if getattr(attn, "q_lora_rank", None) is None and getattr(attn, "q_proj", None) is None:
        raise ValueError(f"{cls}: a query path without q_proj or q_a_proj/q_b_proj is not supported")
    if not has_indexer and getattr(config, "index_topk", None) is not None:
        raise ValueError(f"{cls}: top-k indexer (index_topk) without an indexer module is not supported")

    rotary = rotary_of(cls, attn, globals_, attributes, config)
    query_scale = None
    if QUERY_SCALE_FUNCTION in globals_:
        params = getattr(config, "rope_parameters", None) or {}
        beta, original = params.get("llama_4_scaling_beta"), params.get("original_max_position_embeddings")
        if not isinstance(beta, (int, float)) or not isinstance(original, (int, float)) or original <= 0:
            raise ValueError(f"{cls}: the position-dependent query scale needs numbers llama_4_scaling_beta and "
                             f"original_max_position_embeddings in rope_parameters, got {beta!r} and {original!r}")
        fn = source_function(attn, QUERY_SCALE_FUNCTION)
        query_scale = lambda positions: fn(positions, beta, original)  # noqa: E731
    indexer = check_indexer(attn) if has_indexer else None
    return AttentionPlan(rotary=rotary, query_scale=query_scale, indexer=indexer)


def check_indexer(attn) -> IndexerPlan:
    cls = type(attn).__name__
    module = attn.indexer
    topk = getattr(attn.config, "index_topk", None)
    if not isinstance(topk, int) or topk < 1:
        raise ValueError(f"{cls}: an indexer needs index_topk >= 1 in its configuration, got {topk!r}")
    group = getattr(attn.config, "index_group_size", 1)
    if group != 1:
        raise ValueError(f"{cls}: indexer keys compressed in groups of {group} (index_group_size) are not supported")
    if module is None:
        return IndexerPlan(module=None, rotary=None, topk=topk)
    icls = type(module).__name__
    globals_, attributes = check_names(icls, type(module).forward, INDEXER_GLOBALS, INDEXER_ATTRIBUTES)
    called = [f for f in ROTARY_FUNCTIONS if f in globals_]
    if len(called) != 1:
        raise ValueError(f"{icls}: an indexer that calls {called or 'no rotary function'} is not supported")
    if module.index_topk != topk:
        raise ValueError(f"{icls}: index_topk {module.index_topk} differs from its configuration's {topk}")
    return IndexerPlan(module=module, rotary=source_function(module, called[0]), topk=topk)


@dataclass
class DecoderPlan:
    residual_scales: list          # per layer: the factor on both residual branches, or None
    logits_scaling: Optional[float]  # the final hidden states are divided by it before the head


def check_decoder(model) -> DecoderPlan:
    """The plan of a causal LM of latent-attention decoder layers, or ValueError naming what it does
    that is not served. The attention modules are checked by check_attention."""
    cls = type(model).__name__
    config = model.config
    layer_types = getattr(config, "layer_types", None)
    if layer_types:
        kinds = sorted(set(layer_types))
        if len(kinds) > 1:
            raise ValueError(f"{cls}: mixed layer types ({', '.join(kinds)}) are not supported")
        if kinds[0] not in SERVED_LAYER_TYPES:
            raise ValueError(f"{cls}: layers of type {kinds[0]} are not supported")
    base = getattr(model, "model", None)
    for owner, names in ((model, ("model", "lm_head")), (base, ("embed_tokens", "layers", "norm", "rotary_emb"))):
        for name in names:
            if owner is None or getattr(owner, name, None) is None:
                raise ValueError(f"{cls}: no {'model.' if owner is base else ''}{name}; the decoder runs causal LMs "
                                 f"whose base model (.model) has embed_tokens, layers, norm and rotary_emb")
    # the layers first: what a layer does differently says more than the base model's loop over them
    scales = []
    for layer in base.layers:
        lcls = type(layer).__name__
        _, attributes = check_names(lcls, type(layer).forward, set(), LAYER_ATTRIBUTES | {"residual_scale"})
        for name in LAYER_ATTRIBUTES:
            if getattr(layer, name, None) is None:
                raise ValueError(f"{lcls}: no {name}; the decoder runs layers of input_layernorm, self_attn, "
                                 f"post_attention_layernorm and mlp")
        scale = None
        if "residual_scale" in attributes:
            scale = layer.residual_scale
            if not isinstance(scale, (int, float)):
                raise ValueError(f"{lcls}: residual_scale {scale!r} is not a number")
        scales.append(scale)
    _, lm_attributes = check_names(cls, type(model).forward, LM_GLOBALS, LM_ATTRIBUTES | {"config.logits_scaling"})
    check_names(type(base).__name__, type(base).forward, MODEL_GLOBALS, MODEL_ATTRIBUTES)
    check_rope(type(base.rotary_emb).__name__, config)
    logits = None
    if "config.logits_scaling" in lm_attributes:
        logits = config.logits_scaling
        if not isinstance(logits, (int, float)) or logits == 0:
            raise ValueError(f"{cls}: logits_scaling {logits!r} is not a nonzero number")
    return DecoderPlan(residual_scales=scales, logits_scaling=logits)

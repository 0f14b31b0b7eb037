"""Decoding a latent-attention model through the operators: a paged latent cache, and attention layers
built from transformers' latent-attention modules with their up-projections absorbed.

A latent row is what a layer caches per token: the normalised latent (512 values) followed by the
rotated key shared by all heads (64 values). Caching the rows instead of per-head keys and values is
what makes the cache small; the price is that the key up-projection moves to the query side (each
head's query is mapped into latent space) and the value up-projection to the output side (applied
to each head's attention output over the latents). Both are kv_b_proj's own weight split per head
(views, nothing copied); folding them into q_b_proj and o_proj instead would make both larger and
costlier per token for the shapes these models ship (192 or 128 key columns and 256 or 128 value
columns per head against 512 latents).

Typical use (transformers is needed for the model, not by this package)::

    decoder = LatentDecoder(model)                      # a Glm4MoeLiteForCausalLM, or a model of the same structure
    cache = decoder.new_cache(num_pages)                # PagedLatentCache.for_model: the model's layers, type, device
    seq = cache.new_sequence()
    out = model(prompt, use_cache=True)                 # prefill with transformers
    decoder.load_prefill(cache, [seq], out.cache)       # its latent rows (and indexer keys) into our pages
    token = out.logits[:, -1:].argmax(-1)
    for _ in range(steps):
        step = cache.append([seq], 1)                   # pages, page table and key lengths of the step
        token = decoder(token, cache, step)[:, -1:].argmax(-1)
    cache.end(seq)                                      # its pages go back to the free list

A step may give each sequence its own number of new tokens (speculative decoding's verification):
``cache.append(seqs, [2, 4, 6])`` makes a mixed step, whose tokens are packed in (sequence, token)
order (``CacheStep.cu_seqlens_q``); the decoder then takes input_ids (total_new,) and returns logits
(total_new, vocab), which ``step.by_sequence`` cuts per sequence.

Nothing here imports transformers: the layers use the modules they are given (their projections,
norms, rotary function, indexer and scales), after reading from the modules' code that they do
nothing else (``structure``).

- ``cache``: PagedLatentCache, its steps and its row forms (16-bit, e4m3 with one scale, scaled rows);
- ``structure``: the checks of a model's modules and what they select (rotary function, scales);
- ``attention``: LatentAttention and the top-k indexer of sparse layers;
- ``decoder``: LatentDecoder, one process, or over torch.distributed tensor-parallel (heads),
  context-parallel (keys, interleaved over the ranks' caches) or both.
"""

from .attention import LatentAttention, LatentIndexer
from .cache import (CACHE_DTYPES, LATENT_DIM, ROPE_DIM, ROW_DIM, CacheStep, E4M3PerTensor, E4M3ScaledRows,
                    OutOfPages, PagedLatentCache, RowForm)
from .decoder import LatentDecoder

__all__ = ["LatentAttention", "LatentIndexer", "LatentDecoder", "PagedLatentCache", "CacheStep", "OutOfPages",
           "RowForm", "E4M3PerTensor", "E4M3ScaledRows", "CACHE_DTYPES", "LATENT_DIM", "ROPE_DIM", "ROW_DIM"]

"""What the model tests share: prompts prefilled by transformers and moved into a PagedLatentCache."""

import torch

import tarn_mla

DEVICE = tarn_mla.device_type


def prefill(model, decoder, cache, prompt_lengths, gen):
    """Random prompts of these lengths, each prefilled by transformers and loaded into the cache as
    a sequence of its own: (sequence ids, the prompts (1, n) each, transformers' greedy next tokens)."""
    seqs, tokens, pending = [], [], []
    for n in prompt_lengths:
        prompt = torch.randint(0, model.config.vocab_size, (1, n), generator=gen).to(DEVICE)
        with torch.no_grad():
            out = model(prompt, use_cache=True)
        seqs.append(cache.new_sequence())
        decoder.load_prefill(cache, seqs[-1:], out.cache)
        tokens.append(prompt)
        pending.append(out.logits[:, -1:].argmax(-1))
    return seqs, tokens, pending

"""What the model tests share: prompts prefilled by transformers and moved into a PagedLatentCache,
and decoding steps checked against transformers' forward."""

import contextlib

import torch

import tarn_mla
from tarn_mla_dev.demo import reference_takes_our_choice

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


def greedy_and_drafts(step, pending, vocab, gen):
    """Each sequence's greedy token (``pending``, (1, 1) each), then random drafted tokens up to its
    count in the step: (the step's input_ids, each sequence's new tokens)."""
    drafts = torch.randint(0, vocab, (len(pending), max(step.num_new_per_seq) - 1), generator=gen)
    new = [torch.cat([p[0], d[:n - 1].to(DEVICE)]) for p, d, n in zip(pending, drafts, step.num_new_per_seq)]
    return (torch.cat(new) if step.packed else torch.stack(new)), new


def checked_step(model, decoder, cache, seqs, tokens, pending, num_new, gen, bound):
    """One step of ``seqs``: each sequence's greedy token (``pending``, (1, 1) each) and drafted ones
    after it, ``num_new`` in all (or one count per sequence: a mixed step), as a speculative decoder
    sends them; its logits checked, sequence by sequence, against transformers' forward over the
    sequence's tokens so far (``tokens``, (1, n) each), within bound x max|logits|. Returns the step,
    the tokens with the step's appended, the greedy tokens that follow, and the largest difference
    in units of max|logits|. Where the model's layers are sparse, transformers' indexers are handed
    our choice (reference_takes_our_choice)."""
    step = cache.append(seqs, num_new)
    input_ids, new = greedy_and_drafts(step, pending, model.config.vocab_size, gen)
    logits = decoder(input_ids, cache, step)
    tokens = [torch.cat([t, n[None]], dim=1) for t, n in zip(tokens, new)]
    sparse = any(a.sparse for a in decoder.attention)
    worst = 0.0
    for i, (t, got) in enumerate(zip(tokens, step.by_sequence(logits))):
        with reference_takes_our_choice(model, step, i, got.dtype) if sparse else contextlib.nullcontext():
            with torch.no_grad():
                ref = model(t).logits[0, -len(got):]
        diff = (got.double() - ref.double()).abs()
        token, column = divmod(diff.argmax().item(), diff.shape[-1])
        scale = ref.abs().max().item()
        assert diff.max() <= bound * scale, (f"sequence {i} at length {t.shape[1]}, new token {token} of {len(got)}, "
                                             f"logit {column}: off by {diff.max():.3g} (bound {bound * scale:.3g})")
        worst = max(worst, diff.max().item() / scale)
    return step, tokens, [g[-1:].argmax(-1, keepdim=True) for g in step.by_sequence(logits)], worst

"""What the model tests share: prompts prefilled by transformers and moved into a PagedLatentCache,
and decoding steps checked against transformers' forward."""

import contextlib

import torch

import tarn_mla
from tarn_mla.model import LATENT_DIM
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


@contextlib.contextmanager
def residual_stream(model):
    """The residual stream where the model's norms read it, recorded at every forward (ours and
    transformers' alike call these modules): a list of (where, hidden states) in the order read,
    before each layer's attention and MLP and before the final norm."""
    base, points = model.model, []

    def record(where):
        return lambda module, args: points.append((where, args[0].detach()))

    hooks = [base.norm.register_forward_pre_hook(record("the final norm"))]
    for i, layer in enumerate(base.layers):
        hooks.append(layer.input_layernorm.register_forward_pre_hook(record(f"layer {i}'s attention")))
        hooks.append(layer.post_attention_layernorm.register_forward_pre_hook(record(f"layer {i}'s MLP")))
    try:
        yield points
    finally:
        for hook in hooks:
            hook.remove()


def row_departure(cache, step, b, layer, entry, dtype, bound):
    """What is off in layer ``layer``'s cached rows of sequence b's new tokens (the normalised latent,
    the rotated key) against transformers' (``entry``, its cache layer) past bound x the part's
    largest reference value, or None."""
    slots = step.slots.split(step.num_new_per_seq)[b].cpu()
    ours = cache.rows(layer, dtype).cpu().flatten(0, 2)[slots].double()
    theirs = torch.cat([entry.keys[0, 0, -len(slots):], entry.values[0, 0, -len(slots):]], -1).cpu().double()
    for part, columns in (("latent", slice(0, LATENT_DIM)), ("rotated key", slice(LATENT_DIM, None))):
        diff = (ours[:, columns] - theirs[:, columns]).abs()
        scale = theirs[:, columns].abs().max().item()
        if diff.max() > bound * scale:
            token, column = divmod(diff.argmax().item(), diff.shape[-1])
            return (f"layer {layer}'s cached {part} of its new tokens is off transformers' by {diff.max():.3g} "
                    f"(bound {bound * scale:.3g}), first at new token {token}, {part} column {column}")
    return None


def first_departure(ours, theirs, rows, bound):
    """The first thing that departs from transformers' forward, in the order the decode makes them:
    each point of the residual stream (ours and theirs, (tokens, hidden) each) past bound x its
    largest reference value, and before a layer's MLP, the rows its attention cached (``rows(layer)``
    says what is off in them). What is off there, or None."""
    assert [w for w, _ in ours] == [w for w, _ in theirs], "the two forwards read the residual stream elsewhere"
    for k, ((where, got), (_, ref)) in enumerate(zip(ours, theirs)):
        off = rows(k // 2) if k % 2 else None   # the points alternate: a layer's attention, then its MLP
        if off:
            return off
        diff = (got.double() - ref.double()).abs()
        scale = ref.abs().max().item()
        if diff.max() > bound * scale:
            token, column = divmod(diff.argmax().item(), diff.shape[-1])
            return (f"the residual stream before {where} is off transformers' by {diff.max():.3g} (bound "
                    f"{bound * scale:.3g}), first at new token {token}, column {column}")
    return None


def checked_step(model, decoder, cache, seqs, tokens, pending, num_new, gen, bound):
    """One step of ``seqs``: each sequence's greedy token (``pending``, (1, 1) each) and drafted ones
    after it, ``num_new`` in all (or one count per sequence: a mixed step), as a speculative decoder
    sends them; checked, sequence by sequence, against transformers' forward over the sequence's
    tokens so far (``tokens``, (1, n) each): first, in the order the decode makes them, the residual
    stream and each layer's cached rows of the new tokens (within bound x the largest reference value
    of each), so that a failure names what departs first; then the logits, within bound x
    max|logits|. Returns the step,
    the tokens with the step's appended, the greedy tokens that follow, and the largest difference
    in units of max|logits|. Where the model's layers are sparse, transformers' indexers are handed
    our choice (reference_takes_our_choice)."""
    step = cache.append(seqs, num_new)
    input_ids, new = greedy_and_drafts(step, pending, model.config.vocab_size, gen)
    with residual_stream(model) as stream:
        logits = decoder(input_ids, cache, step)
    stream = [(where, step.by_sequence(h)) for where, h in stream]
    tokens = [torch.cat([t, n[None]], dim=1) for t, n in zip(tokens, new)]
    sparse = any(a.sparse for a in decoder.attention)
    worst = 0.0
    for i, (t, got) in enumerate(zip(tokens, step.by_sequence(logits))):
        with reference_takes_our_choice(model, step, i, got.dtype) if sparse else contextlib.nullcontext():
            with torch.no_grad(), residual_stream(model) as ref_stream:
                out = model(t, use_cache=True)
        ref = out.logits[0, -len(got):]
        where = f"sequence {i} at length {t.shape[1]}"
        # what departs first says more than the logits it moved: the rows a layer cached (a wrong
        # position or rotary function shows in the rotated keys), then the residual stream
        departure = first_departure([(w, h[i]) for w, h in stream], [(w, h[0, -len(got):]) for w, h in ref_stream],
                                    lambda layer: row_departure(cache, step, i, layer, out.cache.layers[layer],
                                                                got.dtype, bound), bound)
        assert departure is None, f"{where}: {departure}"
        diff = (got.double() - ref.double()).abs()
        token, column = divmod(diff.argmax().item(), diff.shape[-1])
        scale = ref.abs().max().item()
        assert diff.max() <= bound * scale, (f"{where}, new token {token} of {len(got)}, logit {column}: off by "
                                             f"{diff.max():.3g} (bound {bound * scale:.3g})")
        worst = max(worst, diff.max().item() / scale)
    return step, tokens, [g[-1:].argmax(-1, keepdim=True) for g in step.by_sequence(logits)], worst

"""Tensor-parallel decoding over torch.distributed (gloo, ranks as processes, on the emulated GPU):
every rank attends with its share of the query heads over its own whole copy of the latent cache
and the output projection's partial sums are all-reduced; the logits must be those of one process.

Every rank decodes the same prompts and tokens (no sampling, so that the runs stay comparable) and
writes its logits; the test compares them with one process's decode of the same model. Ranks must
agree bit for bit (the all-reduce hands every rank the same sums, and all that follows is
replicated). Against one process, the heads are computed alike but the kernels' schedules differ
(fewer heads per call) and the output projection is summed in float32 over the ranks instead of in
one product: a few roundings of the attention output and one of the projection, 4u x max|logits|
(observed: equal bit for bit on these rows, whose sequences are too short to be cut into pieces).

Context-parallel decoding (test_context_parallel_decode_matches_one_process) splits the keys instead:
each rank's cache holds every W-th token, and each layer merges the group's partial states. Against
one process, each rank's partial output is rounded to bfloat16 before the merge (one process rounds
the whole attention once): the same 4u x max|logits| bound.
"""

import os
import socket
import weakref

import pytest
import torch
import torch.distributed as dist
import torch.multiprocessing as mp

from tarn_mla.context_parallel import local_seqlens
from tarn_mla.model import ROW_DIM, LatentAttention, LatentDecoder, PagedLatentCache
from tarn_mla_dev.demo import tiny_model
from tarn_mla_dev.reference import unit_roundoff
from model_helpers import DEVICE, prefill

DTYPE = torch.bfloat16
PROMPTS = (30, 5)
STEPS = (1, 2, (3, 1))  # two uniform steps, then a mixed one of packed tokens


def decode(family, heads, fields, process_group=None, context_group=None, prompts=PROMPTS, cache_dtype=None):
    """Logits (one tensor per step: batch x new tokens x vocab, or packed tokens x vocab for a mixed
    step) of a fixed decode of a tiny model. The output projection's bias, where the configuration
    asks for one, is drawn at random (transformers starts it at zero) of the embeddings' size."""
    model = tiny_model(DTYPE, seed=1, family=family, num_heads=heads, num_layers=2, **fields).to(DEVICE)
    gen = torch.Generator().manual_seed(4)
    for layer in model.model.layers:
        bias = layer.self_attn.o_proj.bias
        if bias is not None:
            with torch.no_grad():
                bias.copy_(0.1 * torch.randn(bias.shape, generator=gen))
    decoder = LatentDecoder(model, process_group=process_group, context_group=context_group)
    cache = decoder.new_cache(8, page_size=16, dtype=cache_dtype)
    gen = torch.Generator().manual_seed(3)
    seqs, _, pending = prefill(model, decoder, cache, prompts, gen)
    logits = []
    for num_new in STEPS:
        step = cache.append(seqs, num_new)
        tokens = torch.randint(0, model.config.vocab_size, step.token_shape, generator=gen).to(DEVICE)
        logits.append(decoder(tokens, cache, step).cpu())
    return logits


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rank_main(rank, world, port, family, heads, fields, out_dir):
    # torch.distributed.nn.functional binds group.WORLD as its functions' default arguments when it
    # is first imported, and transformers' model modules import it: imported once the group exists,
    # those defaults keep the group alive past destroy_process_group, with gloo's worker threads
    # running on into the interpreter's teardown. There a worker that drops a finished all-reduce's
    # tensors needs the GIL, CPython ends the thread, and the unwinding through a noexcept destructor
    # ends the rank with std::terminate (about one exit in a hundred). Imported before, the defaults
    # are None and destroy_process_group frees the group, joining its workers.
    import torch.distributed.nn  # noqa: F401

    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    torch.set_num_threads(1)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    group = weakref.ref(dist.group.WORLD)
    try:
        torch.save(decode(family, heads, fields, dist.group.WORLD), os.path.join(out_dir, f"rank{rank}.pt"))
        dist.barrier()  # no rank tears its connections down while another still uses them
    finally:
        dist.destroy_process_group()
    # a group that something still holds runs its workers into the interpreter's teardown (above);
    # the failure ends the rank with a nonzero status, which mp.spawn raises in the test
    assert group() is None, f"rank {rank}: the process group outlives destroy_process_group"


# (ranks, query heads, family, configuration fields): each rank count with each head count; the
# sparse family replicates its indexer on every rank; the output projection's bias, added once to
# the reduced sums
CASES = [(2, 16, "Glm4MoeLite", {}), (2, 32, "Mistral4", {}), (4, 16, "GlmMoeDsa", {}), (4, 32, "MiniCPM3", {}),
         (4, 16, "Glm4MoeLite", {"attention_bias": True})]


@pytest.mark.parametrize("world,heads,family,fields", CASES,
                         ids=[f"{w} ranks, {h} heads, {f}{', biases' if b else ''}" for w, h, f, b in CASES])
def test_tensor_parallel_decode_matches_one_process(world, heads, family, fields, tmp_path, monkeypatch):
    # the emulator's workers share the machine's cores between the ranks
    monkeypatch.setenv("TARN_SIM_THREADS", str(max(1, (os.cpu_count() or 1) // world)))
    mp.spawn(rank_main, args=(world, free_port(), family, heads, fields, str(tmp_path)), nprocs=world, join=True)
    ranks = [torch.load(tmp_path / f"rank{r}.pt") for r in range(world)]
    single = decode(family, heads, fields)
    u = unit_roundoff(DTYPE)
    for s, want in enumerate(single):
        for r in range(world):
            if r:
                assert torch.equal(ranks[r][s], ranks[0][s]), f"step {s}: rank {r}'s logits differ from rank 0's"
            err = (ranks[r][s].double() - want.double()).abs().max().item()
            bound = 4 * u * want.abs().max().item()
            assert err <= bound, f"step {s}, rank {r} of {world}: logits off one process's by {err:.3g} (bound {bound:.3g})"


def test_heads_that_do_not_split_over_the_ranks_are_refused(monkeypatch):
    monkeypatch.setattr(dist, "get_rank", lambda group=None: 0)
    monkeypatch.setattr(dist, "get_world_size", lambda group=None: 3)
    model = tiny_model(DTYPE, num_heads=16, num_layers=1)
    with pytest.raises(ValueError, match="16 heads do not split evenly over 3 ranks"):
        LatentAttention(model.model.layers[0].self_attn, process_group=object())


def grid_rank_main(rank, tp, cp, port, family, heads, fields, prompts, cache_dtype, out_dir):
    """Rank ``rank`` of a tp x cp grid: rank c * tp + t is tensor-parallel rank t of its row's group
    and context-parallel rank c of its column's."""
    import torch.distributed.nn  # noqa: F401  (before the group exists: see rank_main)

    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    torch.set_num_threads(1)
    dist.init_process_group("gloo", rank=rank, world_size=tp * cp)
    try:
        # every rank makes every group, in one order
        rows = [dist.new_group([c * tp + t for t in range(tp)]) for c in range(cp)]
        columns = [dist.new_group([c * tp + t for c in range(cp)]) for t in range(tp)]
        c, t = divmod(rank, tp)
        logits = decode(family, heads, fields, rows[c] if tp > 1 else None, columns[t], prompts, cache_dtype)
        torch.save(logits, os.path.join(out_dir, f"rank{rank}.pt"))
        dist.barrier()
    finally:
        dist.destroy_process_group()


# (tensor ranks, context ranks, query heads, family, fields, prompt lengths, cache dtype (None: the
# model's)): each sequence's keys
# interleaved over the context group, which merges its ranks' partial states; prompts shorter than
# the group leave ranks without a key of a sequence (an empty shard, weighed as nothing) through
# the prefill and the first steps; the steps (STEPS) hold a two-token causal step, whose mask
# needs the global lengths, and a mixed one of packed tokens; scaled rows quantise only the rows a
# rank keeps, against one process's cache of the same form
CP_CASES = [(1, 2, 16, "Glm4MoeLite", {}, PROMPTS, None), (1, 4, 32, "MiniCPM3", {}, PROMPTS, None),
            (1, 4, 16, "Mistral4", {}, (1, 2), None),
            (2, 2, 16, "Glm4MoeLite", {"attention_bias": True}, (30, 1), None),
            (1, 2, 16, "Youtu", {}, (40, 3), None), (1, 2, 16, "Glm4MoeLite", {}, PROMPTS, torch.uint8)]


@pytest.mark.parametrize("tp,cp,heads,family,fields,prompts,cache_dtype", CP_CASES,
                         ids=[f"{t}x{c} ranks, {h} heads, {f}, prompts {p}{', scaled rows' if d else ''}"
                              for t, c, h, f, _, p, d in CP_CASES])
def test_context_parallel_decode_matches_one_process(tp, cp, heads, family, fields, prompts, cache_dtype, tmp_path,
                                                     monkeypatch):
    world = tp * cp
    monkeypatch.setenv("TARN_SIM_THREADS", str(max(1, (os.cpu_count() or 1) // world)))
    mp.spawn(grid_rank_main, args=(tp, cp, free_port(), family, heads, fields, prompts, cache_dtype, str(tmp_path)),
             nprocs=world, join=True)
    ranks = [torch.load(tmp_path / f"rank{r}.pt") for r in range(world)]
    single = decode(family, heads, fields, prompts=prompts, cache_dtype=cache_dtype)
    u = unit_roundoff(DTYPE)
    worst, ties = 0.0, 0
    for s, want in enumerate(single):
        for r in range(world):
            # the all-gather hands every rank the same states, the all-reduce the same sums
            assert torch.equal(ranks[r][s], ranks[0][s]), f"step {s}: rank {r}'s logits differ from rank 0's"
        err = (ranks[0][s].double() - want.double()).abs().max().item()
        bound = 4 * u * want.abs().max().item()
        assert err <= bound, f"step {s}, {tp}x{cp} ranks: logits off one process's by {err:.3g} (bound {bound:.3g})"
        worst = max(worst, err / want.abs().max().item())
        # the same greedy tokens, but for a near tie: where the tokens differ, one process's logit of
        # ours must lie within the bound of its largest (bfloat16 logits of a tiny model do tie)
        greedy, want_greedy = ranks[0][s].argmax(-1), want.argmax(-1)
        gap = want.max(-1).values - want.gather(-1, greedy[..., None])[..., 0]
        assert bool((gap.double() <= bound).all()), (
            f"step {s}, {tp}x{cp} ranks: greedy tokens {greedy.tolist()}, one process's {want_greedy.tolist()}; "
            f"one process's logits of ours fall short of its largest by {gap.tolist()} (bound {bound:.3g})")
        ties += int((greedy != want_greedy).sum())
    print(f"{tp}x{cp} {family} {prompts}: max logit difference {worst:.3g} x max|logits|, {ties} greedy near ties")


@pytest.mark.parametrize("steps", [(7, 1, 2), (1, (2, 3), 4)], ids=["uniform steps", "mixed step"])
def test_context_parallel_cache_holds_the_interleaved_share(steps):
    """Rows written as their global position, two sequences, through a prefill-sized step, single
    tokens and a mixed step: rank r of 3 must hold position j * 3 + r at local row j, local lengths
    ceil((N - r) / 3), and its pages cover only those rows."""
    world, page = 3, 2
    for r in range(world):
        cache = PagedLatentCache(1, 16, page_size=page, cp_rank=r, cp_world=world, device=DEVICE)
        seqs = (cache.new_sequence(), cache.new_sequence())
        for num_new in steps:
            step = cache.append(seqs, num_new)
            rows = step.positions.to(torch.bfloat16)[..., None].expand(*step.token_shape, ROW_DIM)
            cache.write(0, step, rows + 1)   # +1: an unwritten row reads 0
        stored = cache.rows(0, torch.float32).cpu()[..., 0, 0]
        for b, seq in enumerate(seqs):
            n = cache.seqlen(seq)
            local = local_seqlens(torch.tensor([n]), r, world).item()
            assert cache.local_seqlen(seq) == local == step.cache_seqlens[b].item(), f"rank {r}, sequence {b}"
            assert step.global_seqlens[b].item() == n
            assert len(cache.pages(seq)) == -(-local // page), f"rank {r}, sequence {b}: pages past its share"
            got = [stored[cache.pages(seq)[j // page], j % page].item() - 1 for j in range(local)]
            assert got == [j * world + r for j in range(local)], f"rank {r}, sequence {b} of {n} tokens: local rows hold {got}"


def test_sparse_layers_are_refused_under_a_context_group(monkeypatch):
    monkeypatch.setattr(dist, "get_rank", lambda group=None: 0)
    monkeypatch.setattr(dist, "get_world_size", lambda group=None: 2)
    model = tiny_model(DTYPE, num_heads=16, num_layers=2, family="GlmMoeDsa")
    with pytest.raises(ValueError, match="top-k indexer under a context-parallel group of 2 ranks"):
        LatentDecoder(model, context_group=object())


def test_a_cache_of_another_share_is_refused(monkeypatch):
    monkeypatch.setattr(dist, "get_rank", lambda group=None: 1)
    monkeypatch.setattr(dist, "get_world_size", lambda group=None: 2)
    model = tiny_model(DTYPE, num_heads=16, num_layers=1).to(DEVICE)
    decoder = LatentDecoder(model, context_group=object())
    cache = PagedLatentCache.for_model(model, 4, page_size=16)
    with pytest.raises(ValueError, match="share 0 of 1 of the keys, this rank's context group wants share 1 of 2"):
        decoder.check_cache(cache)

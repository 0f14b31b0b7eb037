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
"""

import os
import socket

import pytest
import torch
import torch.distributed as dist
import torch.multiprocessing as mp

from tarn_mla.model import LatentAttention, LatentDecoder
from tarn_mla_dev.demo import tiny_model
from tarn_mla_dev.reference import unit_roundoff
from model_helpers import DEVICE, prefill

DTYPE = torch.bfloat16
PROMPTS = (30, 5)
STEPS = (1, 2, (3, 1))  # two uniform steps, then a mixed one of packed tokens


def decode(family, heads, fields, process_group=None):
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
    decoder = LatentDecoder(model, process_group=process_group)
    cache = decoder.new_cache(8, page_size=16)
    gen = torch.Generator().manual_seed(3)
    seqs, _, pending = prefill(model, decoder, cache, PROMPTS, gen)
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
    os.environ.update(MASTER_ADDR="127.0.0.1", MASTER_PORT=str(port))
    torch.set_num_threads(1)
    dist.init_process_group("gloo", rank=rank, world_size=world)
    try:
        torch.save(decode(family, heads, fields, dist.group.WORLD), os.path.join(out_dir, f"rank{rank}.pt"))
        dist.barrier()  # no rank tears its connections down while another still uses them
    finally:
        dist.destroy_process_group()
    # The result is on disk: leave without the interpreter's teardown. The gloo group outlives
    # destroy_process_group here (its worker threads are still there after it once the model was
    # built), and a worker that drops the last tensors of a finished all-reduce needs the GIL: during
    # the teardown CPython ends such a thread, and the unwinding through a noexcept destructor ends
    # the rank with std::terminate (about one exit in a hundred).
    os._exit(0)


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

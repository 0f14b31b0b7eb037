"""The performance model stays the model of the kernel as built: its instruction counts are the device
report's, and its schedule walk is the scheduler's."""

import pytest
import torch

import tarn_mla
from tarn_mla.schedule_walk import row_pieces
from tarn_mla_dev import perf_model

import test_device_code


def test_model_counts_are_those_of_the_built_kernel():
    try:
        path = test_device_code.device_report.gpu_module_path()
    except test_device_code.device_report.GpuModuleAbsent as e:
        pytest.skip(f"no GPU module in this build: {e}")
    counts = test_device_code.device_report.read_module(path)[test_device_code.attention_name("bf16", False)].counts
    assert {key: counts[key] for key in perf_model.SASS_COUNTS} == perf_model.SASS_COUNTS, (
        "the attention kernel's instruction mix changed: update the performance model and its document")


def partitions_of(metadata, seqlens):
    """Blocks and pieces of each partition, read from the scheduler's metadata rows as the kernel reads them."""
    rows = []
    for words in metadata.tolist():
        pieces = row_pieces(words, seqlens)
        rows.append(dict(blocks=sum(p.end_block - p.first_block for p in pieces), pieces=len(pieces)))
    return rows


@pytest.mark.parametrize("seqlens,parts", [
    ([4096] * 4, 66),
    ([65536, 8192, 32768, 4096], 66),
    ([100, 0, 3000, 64, 65], 4),
    ([1000] * 3, 8),
])
def test_model_walk_is_the_schedulers(seqlens, parts, monkeypatch):
    if tarn_mla.device_type != "cpu":
        pytest.skip("the multiprocessor count is a setting of the emulated GPU")
    monkeypatch.setenv("TARN_SIM_SM_COUNT", str(parts))
    metadata, _ = tarn_mla.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32), 64, 1)
    assert perf_model.schedule(seqlens, parts) == partitions_of(metadata, seqlens)


def test_regimes_are_bound_where_the_model_says():
    """16 heads wait for HBM, 128 heads for the warpgroup chain; FP8 moves 16 heads to the chain."""
    bound = {(h, kv): perf_model.block_cost(perf_model.Regime(h, 1, kv)).bound for h in (16, 128) for kv in (1, 2)}
    assert bound == {(16, 2): "HBM", (128, 2): "chain", (16, 1): "chain", (128, 1): "chain"}
    step = perf_model.predict_step([4096] * 128, 16)
    assert 0.8 < step.hbm_share < 0.95


def test_rescale_share_is_that_of_random_scores():
    """The share of blocks whose rescale no warp can skip, against the kernel's rule on the scores of
    random queries and keys: a block rescales when some row's running maximum grows in it."""
    gen = torch.Generator().manual_seed(0)
    for blocks in (4, 64):
        grown = []
        for _ in range(16):
            q = torch.randn(perf_model.ROWS, perf_model.HEAD_DIM, generator=gen)
            k = torch.randn(blocks * perf_model.KEYS, perf_model.HEAD_DIM, generator=gen)
            block_max = (q @ k.T).view(perf_model.ROWS, blocks, perf_model.KEYS).amax(dim=2)
            running = block_max.cummax(dim=1).values
            grows = torch.cat([torch.ones(1, dtype=torch.bool), (running[:, 1:] > running[:, :-1]).any(dim=0)])
            grown.append(grows.float().mean().item())
        measured = sum(grown) / len(grown)
        assert measured == pytest.approx(perf_model.rescale_share(blocks), abs=0.04), blocks

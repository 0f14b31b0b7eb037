"""Calls from several host threads at once: every result is the one the same call gives alone."""

import threading

import pytest
import torch

import tarn_mla
from conftest import DEVICE, EMULATED
from tarn_mla._geometry import METADATA_WORDS_READ
from tarn_mla_dev.reference import make_paged_case


def on_threads(calls, rounds):
    """[[results of each round] for each call], every call on a thread of its own, all at once."""
    start = threading.Barrier(len(calls))
    results, errors = [None] * len(calls), []

    def run(i):
        start.wait()
        try:
            results[i] = [calls[i]() for _ in range(rounds)]
        except BaseException as e:  # noqa: BLE001 - raised again on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def assert_as_alone(calls, rounds, what):
    alone = [call() for call in calls]
    for i, runs in enumerate(on_threads(calls, rounds)):
        for r, got in enumerate(runs):
            for k, (g, want) in enumerate(zip(got, alone[i])):
                assert torch.equal(g, want), f"{what[i]}, round {r}: result {k} differs from the call made alone"


def dense_schedule(batch):
    lens = torch.arange(batch, dtype=torch.int32, device=DEVICE) * 37 % 2000
    return lambda: schedule_words(*tarn_mla.get_mla_metadata(lens, 64, 1))


def sparse_schedule(batch, seqlen_q):
    return lambda: schedule_words(*tarn_mla.get_sparse_mla_metadata(batch, seqlen_q, 128, 64, 1, device=DEVICE))


def schedule_words(metadata, num_splits):
    return metadata[:, :METADATA_WORDS_READ].clone(), num_splits


# Each size asks for shared memory of its own, from a few hundred bytes to nearly the most any
# schedule takes: a call on one thread must not shrink what another's launch may use.
SCHEDULES = [("dense, 1 sequence", dense_schedule(1)), ("dense, 700", dense_schedule(700)),
             ("dense, 4095", dense_schedule(4095)), ("sparse, 40 x 2 tokens", sparse_schedule(40, 2)),
             ("sparse, 2000 x 1", sparse_schedule(2000, 1)), ("dense, 90", dense_schedule(90))]


def test_schedules_on_several_threads_are_those_made_alone(monkeypatch):
    if EMULATED:
        monkeypatch.setenv("TARN_SIM_THREADS", "2")  # the machine's cores for the callers' threads
    names, calls = zip(*SCHEDULES)
    assert_as_alone(calls, 15, names)


def attention(seqlens, h_q, h_k, s_q, dtype, causal, page, kv_scale=None):
    case = make_paged_case(seqlens, h_q, h_k, s_q, dtype, causal, device=DEVICE, page=page, kv_scale=kv_scale)

    def call():
        metadata, num_splits = tarn_mla.get_mla_metadata(case.seqlens, s_q * h_q // h_k, h_k)
        return tarn_mla.tarn_mla_with_kvcache(case.q, case.k_cache, case.block_table, case.seqlens, 512, metadata,
                                              num_splits, causal=causal, kv_scale=case.kv_scale)
    return call


# Instances of other shared-memory sizes (element types, caches, page addressings) side by side.
ATTENTION = [("bf16, pages of 64", attention([300, 65], 16, 1, 1, torch.bfloat16, False, 64)),
             ("fp16 causal, pages of 16", attention([200], 32, 1, 2, torch.float16, True, 16)),
             ("e4m3 cache, 2 key heads", attention([64, 0, 130], 16, 2, 1, torch.bfloat16, False, 64, kv_scale=0.5)),
             ("bf16, pages of 48", attention([100, 1], 16, 1, 1, torch.bfloat16, False, 48))]


def test_attention_on_several_threads_is_the_call_made_alone(monkeypatch):
    if EMULATED:
        monkeypatch.setenv("TARN_SIM_THREADS", "2")
    names, calls = zip(*ATTENTION)
    assert_as_alone(calls, 2, names)

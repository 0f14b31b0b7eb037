"""Property-based fuzz of both operators on the emulated build.

Hypothesis draws plain descriptions of calls (dtypes, ranks, shapes, strides, devices, head
geometries, page sizes, key lengths, page numbers, scheduling tensors of another batch, non-finite
values, e4m3 and e5m2 caches, caches of scaled rows (uint8 and e4m3, of the right width and others),
e4m3 queries, good and bad dequantisation scales, packed queries with offsets that pack them and
others, and batches of
thousands of short sequences, whose lengths and pages the worker makes from the seed). Each one runs in
a child forked from a worker process, since a bad call may end its process, first on meta tensors (as
a tracer runs it), whose ending must match the call's (see judge_traced), then as drawn; the call must
end in exactly one of:
  - results of the right shapes and dtypes;
  - a check failure raised to the caller (RuntimeError, TypeError, IndexError, ValueError) with a
    message;
  - exit status 1 after one of the launch-path diagnostics ("Assertion failed (%s:%d): %s" or
    "CUDA error (%s:%d): %s") at one of the launchers' places.
A signal, a hang (the child is killed after a timeout), a sanitizer report or any other exit fails.
"""

import json
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import pytest

import tarn_mla

pytestmark = pytest.mark.skipif(tarn_mla.backend.kind != tarn_mla.EMULATED, reason="fuzzes the emulated build")

# Launch-path diagnostics: (source, line) of each place the launchers end the process.
LAUNCHER = "tarn_mla/tarn_fwd_mla_kernel.h"
SCHEDULER = "tarn_mla/tarn_fwd_mla_metadata.cu"
DIAGNOSTIC_PLACES = {(LAUNCHER, n) for n in (582, 585, 588, 593, 599, 600)} | {(SCHEDULER, 76)}
DIAGNOSTIC = re.compile(r"^(?:Assertion failed|CUDA error) \(([^:()]+):(\d+)\): .+$", re.M)
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|runtime error:|UndefinedBehaviorSanitizer")
CHILD_TIMEOUT = 60.0
# A call past the shared-memory scheduler (more than 4095 sequences) takes seconds on the emulated GPU,
# several times that under the sanitizers or on a loaded machine: a hang still ends it.
LARGE_CHILD_TIMEOUT = 300.0
MAX_EXAMPLES = 300
SEED = 27


def child_timeout(ex):
    return LARGE_CHILD_TIMEOUT if ex.get("bulk") else CHILD_TIMEOUT

# ---------------------------------------------------------------------------------------------------
# The worker: builds and runs one described call per forked child.
# ---------------------------------------------------------------------------------------------------


def with_bulk(ex):
    """(key lengths, page table entries, metadata key lengths) with the example's bulk sequences
    appended: valid short lengths and pages, drawn from its seed (hypothesis would draw thousands of
    elements one by one)."""
    import torch
    seqlens, table, meta = list(ex["seqlens"]), list(ex.get("block_table", [])), list(ex.get("metadata_seqlens", []))
    bulk = ex.get("bulk", 0)
    if bulk:
        g = torch.Generator().manual_seed(ex["seed"])
        max_len = ex["bulk_max_len"]
        extra = torch.randint(0, max_len + 1, (bulk,), generator=g)
        if ex["op"] == "attention":  # mostly empty: the emulated kernels take about 6 ms per key block
            extra *= torch.randint(0, 8, (bulk,), generator=g) == 0
        extra = extra.tolist()
        seqlens += extra
        if ex["op"] == "attention":
            table += torch.randint(0, ex["num_blocks"], (bulk * (len(table) // len(ex["seqlens"])),), generator=g).tolist()
            if ex["metadata_seqlens"] == ex["seqlens"]:
                meta += extra
    return seqlens, table, meta


def _run_example(ex):
    import torch
    ops = tarn_mla.ops
    torch.manual_seed(ex["seed"])
    dtypes = {"bf16": torch.bfloat16, "fp16": torch.float16, "fp32": torch.float32, "i32": torch.int32,
              "i64": torch.int64, "e4m3": torch.float8_e4m3fn, "e5m2": torch.float8_e5m2, "u8": torch.uint8}

    def int_tensor(values, dtype="i32", device="cpu", strided=False):
        t = torch.tensor(values, dtype=dtypes[dtype])
        if strided:
            t = torch.stack([t, t], dim=-1)[..., 0]
        return t.to(device)

    if ex["op"] == "metadata":
        lens = int_tensor(with_bulk(ex)[0], ex["seqlens_dtype"], ex["seqlens_device"], ex["strided"])
        args = [lens, ex["num_heads_per_head_k"], ex["num_heads_k"]]
        report_traced(ops.get_mla_metadata.default, args)
        return results(ops.get_mla_metadata(*args))

    batch, sq, hq, hk, d = ex["batch"], ex["seqlen_q"], ex["heads_q"], ex["heads_k"], ex["head_size"]
    # (non-finite values are planted before the conversion: PyTorch cannot index-assign into fp8)
    q = torch.randn(*ex["q_shape"]) if ex["q_shape"] else torch.randn(batch, sq, hq, d)
    kcache = torch.randn(ex["num_blocks"], ex["page_size"], hk, d)
    if ex["nonfinite"]:
        q.view(-1)[:: 7] = float("nan") if q.numel() else 0
        kcache.view(-1)[3:: 11] = float("inf")
    q = q.to(dtypes[ex["q_dtype"]])
    width = ex.get("row_width")
    if width:
        # scaled rows of the keys (the drawn head size's columns padded or cut to 576 first), then
        # cut or padded with zero bytes to the drawn width
        keys = torch.nn.functional.pad(kcache, (0, max(0, 576 - d)))[..., :576]
        rows = tarn_mla.quantize_scaled_rows(keys[..., :512], keys[..., 512:])
        kcache = torch.nn.functional.pad(rows, (0, max(0, width - rows.shape[-1])))[..., :width].contiguous()
        kcache = kcache.view(dtypes[ex["k_dtype"]])
    else:
        kcache = kcache.to(dtypes[ex["k_dtype"]])
    if ex["q_strided"]:
        q = torch.stack([q, q], dim=-1)[..., 0]
    vmode = ex["vcache"]
    vcache = kcache[..., :ex["head_size_v"]] if vmode == "view" else (
        None if vmode == "none" else torch.zeros(ex["num_blocks"], ex["page_size"], hk, ex["head_size_v"]).to(kcache.dtype))
    seqlens, block_table, metadata_seqlens = with_bulk(ex)
    lens = int_tensor(seqlens)
    table = int_tensor(block_table).view(len(seqlens), -1) if seqlens else torch.zeros(0, 1, dtype=torch.int32)
    meta_lens = int_tensor(metadata_seqlens)
    sparse = ex.get("indices")
    if sparse:
        # sparse decoding: one schedule unit per query token, of topk keys
        indices = torch.tensor(sparse["values"], dtype=dtypes[sparse["dtype"]]).view(sparse["shape"])
        meta_lens = torch.full((batch * sq,), sparse["shape"][-1], dtype=torch.int32)
        md, ns = ops.get_mla_metadata(meta_lens, max(1, hq // max(hk, 1)), max(hk, 1))
    else:
        indices = None
        md, ns = ops.get_mla_metadata(meta_lens, max(1, sq * hq // max(hk, 1)), max(hk, 1))
    packed = ex.get("packed")
    cu = None
    if packed:
        # the query's tokens packed (total_q, heads, head_size), their offsets as drawn; the schedule is
        # made from the drawn values (clamped by the scheduler), as a tensor the scheduler takes
        q = q.reshape(-1, *q.shape[2:]) if q.dim() >= 2 else q
        total = q.shape[0] if q.dim() else 0
        cu = int_tensor(packed["offsets"], packed["dtype"])
        if indices is not None:
            if list(indices.shape) == [batch, sq, indices.shape[-1]]:
                indices = indices.reshape(batch * sq, -1)
            md, ns = ops.get_mla_metadata(torch.full((total,), indices.shape[-1], dtype=torch.int32),
                                          max(1, hq // max(hk, 1)), max(hk, 1))
        else:
            offsets = (packed["offsets"] + [total] * (batch + 1))[:batch + 1]
            md, ns = ops.get_mla_metadata(meta_lens, max(1, hq // max(hk, 1)), max(hk, 1),
                                          int_tensor(offsets), total)
    if ex["num_splits_cut"]:
        ns = ns[: max(0, ns.numel() - ex["num_splits_cut"])]
    scale = ex["kv_scale"]
    if scale == "auto":
        scale = "good" if ex["k_dtype"] == "e4m3" and not width else "none"
    kv_scale = {"none": None, "good": torch.tensor([0.03]), "nonfinite": torch.tensor([float("nan")]),
                "fp64": torch.tensor([0.03], dtype=torch.float64), "two": torch.tensor([0.03, 1.0]),
                "scalar": torch.tensor(0.03), "meta": torch.tensor([0.03], device="meta")}[scale]
    devices = ex["devices"]
    args = [q.to(devices[0]), kcache.to(devices[1]), None if vcache is None else vcache.to(devices[2]), ex["head_size_v"],
            lens.to(devices[3]), table.to(devices[4]), d ** -0.5, ex["causal"], md.to(devices[5]), ns.to(devices[6]),
            None if indices is None else indices.to(devices[7]), kv_scale]
    if packed:
        args.append(cu)
    # Whether the contents are usable, as the validating helper judges them (before the call, which
    # may end the process); None when its own argument checks refuse the tensors.
    try:
        more = dict(cu_seqlens_q=cu, total_q=q.shape[0], num_heads_q=q.shape[1]) if packed else {}
        tarn_mla.validate.check_decode_inputs(kcache, lens, table, md, ns, indices=indices, **more)
        valid = True
    except ValueError as e:
        valid = None if str(e).startswith(("check_decode_inputs takes", "seqlens_k has", "indices has shape")) else False
    except Exception:  # noqa: BLE001
        valid = None
    os.write(2, f"valid contents: {valid}\n".encode())
    import torch._C as C
    op = ops.mha_fwd_kvcache_mla.default
    # Tensors on another device would make the dispatcher pick another backend: send the call to
    # this build's key, so that the entry's own checks answer.
    report_traced(op, args)
    outcome = results(op.redispatch(C.DispatchKeySet(C.DispatchKey.CPU), *args))
    if packed:
        want = [[q.shape[0], q.shape[1] if q.dim() > 1 else 0, ex["head_size_v"]], [q.shape[1] if q.dim() > 1 else 0, q.shape[0]]]
        return dict(outcome, want=want, q_dtype=str(q.dtype))
    want_out = [q.shape[0], q.shape[1] if q.dim() > 1 else 0, q.shape[2] if q.dim() > 2 else 0, ex["head_size_v"]]
    return dict(outcome, want=[want_out, [want_out[0], want_out[2], want_out[1]]], q_dtype=str(q.dtype))


def results(tensors):
    return {"kind": "result", "shapes": [list(t.shape) for t in tensors], "strides": [list(t.stride()) for t in tensors],
            "dtypes": [str(t.dtype) for t in tensors]}


def error(e):
    return {"kind": "error", "type": type(e).__name__, "message": str(e)[:2000],
            "trace": traceback.format_exc()[-2000:]}


def meta_like(t):
    """A meta tensor of t's sizes, strides and storage offset (Tensor.to would make a gapped view dense)."""
    import torch
    storage = torch.empty(t.untyped_storage().nbytes() // t.element_size(), dtype=t.dtype, device="meta")
    return storage.as_strided(t.shape, t.stride(), t.storage_offset())


def report_traced(op, args):
    """The same call on meta tensors (the operator's Meta kernel, as a tracer runs it), reported on
    stderr before the call itself, which may end the process."""
    import torch
    try:
        outcome = results(op(*[meta_like(a) if isinstance(a, torch.Tensor) else a for a in args]))
    except Exception as e:  # noqa: BLE001 - the parent compares it with the call's ending
        outcome = error(e)
    os.write(2, f"traced ending: {json.dumps(outcome)}\n".encode())


def _child(ex, fd):
    try:
        outcome = _run_example(ex)
    except Exception as e:  # noqa: BLE001 - the parent judges the kind
        outcome = error(e)
    os.write(fd, json.dumps(outcome).encode())
    os.close(fd)
    # A forked copy of the worker leaves as a forked child does: the interpreter's teardown would run
    # the worker's exit handlers and flush the copies of its buffers, and it has nothing of its own to
    # tear down (the outcome is in the pipe, the output in the log).
    os._exit(0)


def worker():
    import torch
    torch.set_num_threads(1)
    for line in sys.stdin:
        ex = json.loads(line)
        r, w = os.pipe()
        log = tempfile.TemporaryFile()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            os.dup2(log.fileno(), 1)
            os.dup2(log.fileno(), 2)
            _child(ex, w)
        os.close(w)
        chunks, deadline, status = [], time.monotonic() + child_timeout(ex), None
        while status is None:
            ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
            if ready:
                data = os.read(r, 1 << 16)
                if data:
                    chunks.append(data)
                    continue
                _, status = os.waitpid(pid, 0)
            elif time.monotonic() >= deadline:
                os.kill(pid, signal.SIGKILL)
                _, status = os.waitpid(pid, 0)
                status = "timeout"
        os.close(r)
        log.seek(0)
        text = log.read().decode(errors="replace")[-8000:]
        reply = {"output": text, "outcome": json.loads(b"".join(chunks)) if chunks else None}
        if status == "timeout":
            reply["timeout"] = True
        elif os.WIFSIGNALED(status):
            reply["signal"] = os.WTERMSIG(status)
        else:
            reply["exit"] = os.WEXITSTATUS(status)
        print(json.dumps(reply), flush=True)


# ---------------------------------------------------------------------------------------------------
# The parent: hypothesis strategies and the judgement of each outcome.
# ---------------------------------------------------------------------------------------------------

if __name__ != "__main__":
    from hypothesis import HealthCheck, assume, given, seed, settings, strategies as st

    lengths = st.one_of(st.integers(0, 300), st.sampled_from([-64, -1, 64 * 3, 64 * 3 + 1, 10_000]))

    @st.composite
    def metadata_calls(draw):
        ex = {"op": "metadata", "seed": draw(st.integers(0, 2**16)),
              "seqlens": draw(st.lists(lengths, max_size=5)),
              "seqlens_dtype": draw(st.sampled_from(["i32", "i32", "i32", "i64"])),
              "seqlens_device": draw(st.sampled_from(["cpu"] * 5 + ["meta"])),
              "strided": draw(st.booleans()) and draw(st.booleans()),
              "num_heads_per_head_k": draw(st.sampled_from([-65, 0, 1, 16, 64, 65, 128, 600])),
              "num_heads_k": draw(st.sampled_from([-1, 0, 1, 1, 2, 3, 9]))}
        # Past the shared-memory scheduler's 4095 sequences, now and then far past: a valid tensor, since
        # these calls are about the schedule. Drawn last, as every addition to the strategies is.
        ex.update(bulk=draw(st.sampled_from([0, 0, 4091, 4095, 5000, 70_000])), bulk_max_len=draw(st.sampled_from([0, 64, 300])))
        if ex["bulk"]:
            ex.update(seqlens_dtype="i32", seqlens_device="cpu", strided=False)
        return ex

    @st.composite
    def attention_calls(draw):
        batch = draw(st.integers(1, 3))
        seqlen_q = draw(st.sampled_from([0, 1, 1, 2]))
        heads_k = draw(st.sampled_from([1, 1, 2]))
        heads_q = heads_k * draw(st.sampled_from([1, 2, 8])) + draw(st.sampled_from([0] * 9 + [1]))
        # keys per page: one key block, several, any other size, or none (refused)
        page_size = draw(st.sampled_from([64] * 6 + [1, 16, 32, 48, 128, 0]))
        max_pages = draw(st.integers(1, 3 if page_size >= 32 else 12))
        num_blocks = draw(st.integers(1, 6 if page_size >= 32 else 24))
        capacity = page_size * max_pages
        seqlens = draw(st.lists(st.one_of(st.integers(0, capacity),
                                          st.sampled_from([-1, capacity + 1, 5000])), min_size=batch, max_size=batch))
        pages = st.one_of(st.integers(0, num_blocks - 1), st.sampled_from([-1, num_blocks, 1 << 20, -(1 << 20)]))
        bad = draw(st.sampled_from(["none"] * 6 + ["pages", "lengths", "metadata", "num_splits"]))
        if bad != "pages":
            pages = st.integers(0, num_blocks - 1)
        if bad != "lengths":
            seqlens = [min(max(n, 0), capacity) for n in seqlens]
        metadata_seqlens = list(seqlens)
        if bad == "metadata":
            metadata_seqlens = draw(st.lists(st.integers(0, capacity), min_size=1, max_size=4))
        rank = draw(st.sampled_from([4] * 12 + [3, 5]))
        q_shape = None if rank == 4 else ([batch, seqlen_q, heads_q] if rank == 3 else [batch, seqlen_q, heads_q, 576, 1])
        ex = {"op": "attention", "seed": draw(st.integers(0, 2**16)), "batch": batch, "seqlen_q": seqlen_q,
              "heads_q": heads_q, "heads_k": heads_k, "num_blocks": num_blocks,
              "head_size": draw(st.sampled_from([576] * 10 + [512, 570])),
              "head_size_v": draw(st.sampled_from([512] * 10 + [576, 500])),
              "page_size": page_size,
              "q_dtype": draw(st.sampled_from(["bf16", "fp16", "bf16", "fp16", "fp32"])),
              "k_dtype": None, "q_shape": q_shape, "q_strided": draw(st.sampled_from([False] * 12 + [True])),
              "vcache": draw(st.sampled_from(["view"] * 10 + ["none", "separate"])),
              "seqlens": seqlens, "block_table": draw(st.lists(pages, min_size=batch * max_pages, max_size=batch * max_pages)),
              "metadata_seqlens": metadata_seqlens,
              "num_splits_cut": draw(st.integers(1, 2)) if bad == "num_splits" else 0,
              "nonfinite": draw(st.booleans()) and draw(st.booleans()),
              "causal": draw(st.booleans()),
              "kv_scale": draw(st.sampled_from(["auto"] * 12 + ["none", "good", "nonfinite", "fp64", "two", "scalar",
                                                                 "meta"])),
              "devices": [draw(st.sampled_from(["cpu"] * 30 + ["meta"])) for _ in range(8)],
              "indices": draw(index_sets(batch, seqlen_q, capacity)) if draw(st.integers(0, 3)) == 0 else None}
        # Rarely, 4096 more sequences: well-formed tensors of one key head, one query token and one
        # query head, and at most one key block per added sequence, so that most of these calls reach
        # the kernels, which take seconds for them on the emulated GPU. Drawn last (see above).
        bulk = 4096 if draw(st.integers(0, 24)) == 24 else 0
        ex.update(bulk=bulk, bulk_max_len=min(64, capacity))
        if bulk:
            ex.update(batch=batch + bulk, seqlen_q=1, heads_k=1, heads_q=1, head_size=576, head_size_v=512, q_shape=None,
                      q_strided=False, vcache="view", devices=["cpu"] * 8, indices=None, kv_scale="auto",
                      q_dtype=draw(st.sampled_from(["bf16", "fp16"])))
        return ex

    @st.composite
    def index_sets(draw, batch, seqlen_q, capacity):
        """Sparse decoding: positions inside and outside the sequences, unused slots, and now and
        then sets that do not fit the query."""
        topk = draw(st.sampled_from([1, 64, 65, 130]))
        shape = draw(st.sampled_from([[batch, seqlen_q, topk]] * 8 + [[batch + 1, seqlen_q, topk], [batch, topk]]))
        n = 1
        for size in shape:
            n *= size
        return {"shape": shape, "dtype": draw(st.sampled_from(["i32"] * 9 + ["i64"])),
                "values": draw(st.lists(st.one_of(st.integers(-1, capacity + 2), st.sampled_from([1 << 20, -(1 << 20)])),
                                        min_size=n, max_size=n))}

    @st.composite
    def calls(draw):
        ex = draw(st.one_of(metadata_calls(), attention_calls(), attention_calls()))
        if ex["op"] == "attention":
            cache = draw(st.sampled_from(["same", "e4m3", "same", "e4m3", "bf16", "same", "e5m2"]))
            ex["k_dtype"] = ex["q_dtype"] if cache == "same" else cache
            if draw(st.sampled_from([False] * 19 + [True])):
                ex["q_dtype"] = "e4m3"
            # a cache of scaled rows, mostly of 656 bytes (drawn last, see above)
            rows = draw(st.sampled_from([None] * 4 + ["u8", "u8", "e4m3"]))
            if rows:
                ex.update(k_dtype=rows, row_width=draw(st.sampled_from([656] * 6 + [576, 640, 672])))
        return ex

    @st.composite
    def packed_calls(draw):
        """Attention calls of calls() with their query packed (total_q, heads, head_size) and offsets
        that pack the tokens, or others. Their own strategy: an addition to calls() would move the
        examples it draws."""
        ex = draw(calls().filter(lambda e: e["op"] == "attention" and not e["bulk"]))
        ex["packed"] = draw(packings(ex["batch"], ex["batch"] * ex["seqlen_q"]))
        return ex

    @st.composite
    def packings(draw, batch, tokens):
        """Offsets of the batch's tokens: sorted cut points from 0 to the tokens, or any values, now and
        then of another length or dtype."""
        if draw(st.integers(0, 3)) == 0:
            offsets = draw(st.lists(st.integers(-3, tokens + 3), min_size=batch + 1, max_size=batch + 1))
        else:
            offsets = [0, *sorted(draw(st.lists(st.integers(0, tokens), min_size=batch - 1, max_size=batch - 1))), tokens]
        if draw(st.integers(0, 9)) == 0:
            offsets = offsets[:-1]
        return {"offsets": offsets, "dtype": draw(st.sampled_from(["i32"] * 9 + ["i64"]))}


class Worker:
    def __init__(self):
        env = dict(os.environ, TARN_SIM_THREADS="1", TARN_SIM_SM_COUNT="8", OMP_NUM_THREADS="1")
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env, cwd=os.path.dirname(__file__))

    def run(self, ex):
        self.proc.stdin.write(json.dumps(ex) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the fuzz worker died"
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


TRACED = re.compile(r"^traced ending: (.*)$", re.M)
LOCATION = re.compile(r"\nException raised from \S+ at \S+:\d+")


def check_text(message):
    """A check failure's message and place, without the C++ frames below it (they differ per key)."""
    m = LOCATION.search(message)
    return message[: m.end()] if m else message


def judge_traced(reply):
    """The traced call ends as the call does: the same check failure (type, message and place) or
    results of the same layouts; where the call ends the process in a launcher, the traced call,
    which launches nothing, gives results. Device checks have no traced counterpart. True when the
    endings were compared."""
    out, outcome = reply["output"], reply["outcome"]
    traced = TRACED.findall(out)
    if not traced:  # the drawn arguments could not be built: neither call was made
        assert outcome and outcome["kind"] == "error", f"no traced ending reported:\n{out}"
        return False
    traced = json.loads(traced[-1])
    if outcome is None:
        assert traced["kind"] == "result", f"the call reached its launch, the traced call ended in {traced}"
    elif outcome["kind"] == "error":
        if " must be on CUDA" in outcome["message"] or " must be on the device of " in outcome["message"]:
            return False  # every traced argument is on the meta device
        assert traced["kind"] == "error", f"the call was refused ({outcome['message'][:300]}), the traced call gave {traced}"
        assert (traced["type"], check_text(traced["message"])) == (outcome["type"], check_text(outcome["message"])), \
            f"traced: {traced['trace']}"
    else:
        assert traced == {k: outcome[k] for k in ("kind", "shapes", "strides", "dtypes")}, \
            f"traced results {traced}, results {outcome}"
    return True


def judge(ex, reply, traced_alike):
    """The kind of ending, or an AssertionError naming what is wrong with it or with the traced
    call's ending (compared ones are counted in traced_alike)."""
    kind = judge_ending(ex, reply)
    if judge_traced(reply):
        traced_alike.append(kind)
    return kind


def judge_ending(ex, reply):
    out = reply["output"]
    assert not SANITIZER.search(out), f"sanitizer report:\n{out}"
    assert not reply.get("timeout"), f"no end after {child_timeout(ex)} s"
    assert "signal" not in reply, f"killed by signal {reply.get('signal')}:\n{out}"
    outcome = reply["outcome"]
    if outcome is None:
        assert reply["exit"] == 1, f"exit status {reply['exit']}:\n{out}"
        places = {(f, int(n)) for f, n in DIAGNOSTIC.findall(out)}
        assert places and places <= DIAGNOSTIC_PLACES, f"no launch-path diagnostic:\n{out}"
        # Contents the validating helper accepts never fault: neither it nor the emulator's
        # global-memory check may be wrong about a call.
        if "an illegal memory access was encountered" in out:
            assert "valid contents: True" not in out, f"an accepted call faulted:\n{out}"
        return "diagnostic"
    assert reply["exit"] == 0
    if outcome["kind"] == "error":
        assert outcome["type"] in ("RuntimeError", "TypeError", "IndexError", "ValueError"), outcome["trace"]
        assert outcome["message"].strip() and "INTERNAL ASSERT" not in outcome["message"], outcome["trace"]
        return "check"
    if ex["op"] == "metadata":
        assert outcome["shapes"][0][1:] == [8] and outcome["shapes"][1] == [len(ex["seqlens"]) + ex["bulk"] + 1], outcome
        assert outcome["dtypes"] == ["torch.int32", "torch.int32"]
    else:
        assert outcome["shapes"] == outcome["want"], outcome
        assert outcome["dtypes"] == [outcome["q_dtype"], "torch.float32"], outcome
    return "result"


@pytest.fixture(scope="module")
def worker_proc():
    w = Worker()
    yield w
    w.close()


def fuzz(worker_proc, strategy, max_examples):
    """Runs the examples of a strategy; returns (endings by kind, results of large batches by op)."""
    endings = {"result": 0, "check": 0, "diagnostic": 0}
    traced_alike = []
    large = {"metadata": 0, "attention": 0}  # batches past the shared-memory scheduler
    large_calls = set()

    # A fixed seed rather than derandomize, whose seed follows the test's source and path: the same
    # examples in every checkout.
    @seed(SEED)
    @settings(max_examples=max_examples, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(strategy)
    def one(ex):
        if ex["op"] == "attention" and ex["bulk"]:  # seconds each on the emulated GPU: a few per run
            # Keyed by the call, so that an example replayed after a failure meets the same
            # assumption (a bare count would reject the replay and hide the failure).
            key = json.dumps(ex, sort_keys=True)
            if key not in large_calls:
                assume(len(large_calls) < 3)
                large_calls.add(key)
        kind = judge(ex, worker_proc.run(ex), traced_alike)
        endings[kind] += 1
        if kind == "result" and len(ex["seqlens"]) + ex["bulk"] >= 4096:
            large[ex["op"]] += 1

    start = time.monotonic()
    one()
    tried = sum(endings.values())
    print(f"\nfuzz: {tried} calls in {time.monotonic() - start:.0f} s: {endings}, {len(traced_alike)} ending alike traced; "
          f"of more than 4095 sequences: {large}")
    return endings


def test_every_call_ends_in_a_result_a_check_or_a_diagnostic(worker_proc):
    endings = fuzz(worker_proc, calls(), MAX_EXAMPLES)
    # Each kind of ending was reached: the strategies reach past the checks.
    assert all(endings.values()), endings


def test_every_packed_call_ends_in_a_result_a_check_or_a_diagnostic(worker_proc):
    endings = fuzz(worker_proc, packed_calls(), MAX_EXAMPLES // 2)
    # Packed calls reach the kernels, and their offsets (valid or not) meet the checks.
    assert endings["result"] and endings["check"], endings


if __name__ == "__main__":
    worker()

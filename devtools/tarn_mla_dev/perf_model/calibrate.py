"""The model against timings measured on a GPU: the records `bench/attention_bench.py --json FILE`
writes (JSON lines, one per case: its parameters, the median step time of the graph replay and of the
eager launches, each kernel's device time per step), each row beside the model's prediction of it."""
from __future__ import annotations

import json
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

from tarn_mla._geometry import BLOCK_N

# the fields a record must carry, and what the model can predict of them
REQUIRED = ("seqlens", "heads", "seqlen_q", "causal", "page", "topk", "cache", "graph_median_us")
CACHES = {"bf16": (2, False), "e4m3": (1, False), "rows": (1, True)}


class CalibrationError(ValueError):
    pass


@dataclass
class Row:
    label: str
    measured_us: float
    model_us: Optional[float]            # None: a case the model does not predict
    measured_attention_us: Optional[float]
    model_attention_us: Optional[float]
    why_not: str = ""


def unsupported(rec) -> str:
    """Why the model cannot predict a case ('' when it can): it traces dense, non-causal, unpacked
    decoding over pages of one key block."""
    if rec["topk"]:
        return "sparse"
    if rec.get("q_lens"):
        return "packed queries"
    if rec["causal"] and rec["seqlen_q"] > 1:
        return "causal"
    if rec["page"] != BLOCK_N:
        return f"pages of {rec['page']}"
    if rec["cache"] not in CACHES:
        return f"cache {rec['cache']}"
    return ""


def read(path) -> List[dict]:
    """The records of a --json file, each checked for the fields the comparison needs."""
    records = []
    for n, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip():
            continue
        try:
            rec = json.loads(line)
        except json.JSONDecodeError as e:
            raise CalibrationError(f"{path}:{n}: not a JSON record ({e.msg})") from None
        missing = [k for k in REQUIRED if k not in rec]
        if missing:
            raise CalibrationError(f"{path}:{n}: record lacks {', '.join(missing)}")
        records.append(rec)
    return records


def compare(records: List[dict]) -> List[Row]:
    from . import predict_step

    rows = []
    for rec in records:
        n = rec["seqlens"]
        keys = str(n[0]) if len(set(n)) == 1 else "mixed"
        label = f"batch {len(n)} x {keys}, {rec['heads']} heads, {rec['seqlen_q']} token(s), {rec['cache']}"
        terms = rec.get("terms_us") or {}
        why = unsupported(rec)
        if why:
            rows.append(Row(label, rec["graph_median_us"], None, terms.get("attention"), None, why))
            continue
        kv_bytes, scaled = CACHES[rec["cache"]]
        p = predict_step(n, rec["heads"], rec["seqlen_q"], kv_bytes, scaled_rows=scaled)
        rows.append(Row(label, rec["graph_median_us"], p.time_s * 1e6, terms.get("attention"), p.attention_s * 1e6))
    return rows


def table(records: List[dict]) -> str:
    lines = ["| case | measured step (us) | model | model / measured | measured attention | model attention |",
             "|---|---|---|---|---|---|"]
    for r in compare(records):
        if r.model_us is None:
            lines.append(f"| {r.label} | {r.measured_us:.1f} | not modelled ({r.why_not}) | - | - | - |")
            continue
        att = f"{r.measured_attention_us:.1f}" if r.measured_attention_us is not None else "-"
        lines.append(f"| {r.label} | {r.measured_us:.1f} | {r.model_us:.1f} | {r.model_us / r.measured_us:.2f} "
                     f"| {att} | {r.model_attention_us:.1f} |")
    return "\n".join(lines)

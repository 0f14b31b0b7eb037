"""The SM90 probes' device code (devtools/sm90_probes, built by the GPU build and never run: there is
no GPU): each probe's SASS must hold the instructions of the feature its hw wrappers stand for."""
import importlib.util
import os
import re
import sys
from pathlib import Path

import pytest

_ROOT = Path(__file__).resolve().parents[1]
_SCRIPT = _ROOT / "scripts" / "device_report.py"
_spec = importlib.util.spec_from_file_location("device_report", _SCRIPT)
device_report = importlib.util.module_from_spec(_spec)
sys.modules.setdefault("device_report", device_report)
_spec.loader.exec_module(device_report)

# One row per instruction a probe must hold: (probe, what it stands for, SASS opcode pattern).
PROBE_INSTRUCTIONS = [
    ("tma", "cp.async.bulk.tensor.2d tile load", r"UTMALDG\.2D(?!\.MULTICAST)\b"),
    ("tma", "cp.async.bulk.tensor.2d .multicast::cluster", r"UTMALDG\.2D\.MULTICAST\b"),
    ("tma", "cp.async.bulk.prefetch.tensor.2d.L2", r"UTMAPF\.L2\.2D\b"),
    ("tma", "mbarrier.arrive.expect_tx", r"SYNCS\.ARRIVE\.TRANS"),
]


def probe_path(probe: str) -> Path:
    build = Path(os.environ.get("TARN_BUILD_DIR", _ROOT / "build"))
    return build / "sm90_probes" / f"tarn_probe_{probe}"


_sass_cache: dict[str, str] = {}


def sass(probe: str) -> str:
    if probe not in _sass_cache:
        path = probe_path(probe)
        if not path.is_file():
            pytest.skip(f"no probe {path}: the GPU build makes it (make build)")
        _sass_cache[probe] = device_report._run("cuobjdump", "-sass", str(path))
    return _sass_cache[probe]


@pytest.mark.parametrize("probe,what,opcode", PROBE_INSTRUCTIONS, ids=[f"{p}: {w}" for p, w, _ in PROBE_INSTRUCTIONS])
def test_probe_sass_holds_the_feature(probe, what, opcode):
    text = sass(probe)
    assert re.search(opcode, text), f"the {probe} probe's SASS has no {opcode} ({what})"

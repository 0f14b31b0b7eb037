"""The sm_90a probes of hardware-layer features (devtools/sm90_probes): the GPU build compiles and
links each probe, and its SASS, read with the toolkit's cuobjdump as test_device_code.py reads the
module's, must hold the instructions the feature's wrappers are meant to issue. No GPU runs them."""
import importlib.util
import os
import re
import sys
from pathlib import Path

import pytest

_ROOT = Path(__file__).resolve().parents[1]
_SCRIPT = _ROOT / "scripts" / "device_report.py"
_report_source = importlib.util.spec_from_file_location("device_report", _SCRIPT)
device_report = importlib.util.module_from_spec(_report_source)
sys.modules.setdefault("device_report", device_report)
_report_source.loader.exec_module(device_report)

BUILD_DIR = Path(os.environ.get("TARN_BUILD_DIR", _ROOT / "build"))

_sass_cache: dict[str, dict[str, str]] = {}


def probe_sass(probe: str) -> dict[str, str]:
    """SASS text per function (mangled name) of the probe binary in the build tree."""
    if probe not in _sass_cache:
        path = BUILD_DIR / "sm90_probes" / f"tarn_probe_{probe}"
        if not path.is_file():
            pytest.skip(f"no {path}: the GPU build (make build) makes the probe")
        text = device_report._run("cuobjdump", "-sass", str(path))
        functions: dict[str, str] = {}
        name = None
        for line in text.splitlines():
            m = re.match(r"\s*Function : (\S+)", line)
            if m:
                name = m.group(1)
                functions[name] = ""
            elif name:
                functions[name] += line + "\n"
        _sass_cache[probe] = functions
    return _sass_cache[probe]


# (probe, kernel (a substring of its mangled name; "" any kernel of the probe), SASS pattern, fewest
# matches, what it shows)
ROWS = [
    ("cluster", "cluster_probe_compiled", r"\bUCGABAR_ARV\b", 3, "barrier.cluster.arrive (relaxed and release)"),
    ("cluster", "cluster_probe_compiled", r"\bUCGABAR_WAIT\b", 3, "barrier.cluster.wait"),
    ("cluster", "cluster_probe_compiled", r"\bST\.E\b", 1, "st.shared::cluster to a mapa'd address"),
    ("cluster", "cluster_probe_compiled", r"\bLD\.E\b", 1, "ld.shared::cluster from a mapa'd address"),
    ("cluster", "cluster_probe_compiled", r"\bSYNCS\.ARRIVE\.TRANS64\.RED\b", 1,
     "mbarrier.arrive.release.cluster.shared::cluster on a peer's barrier"),
    ("cluster", "cluster_probe_compiled", r"\bSYNCS\.PHASECHK\.TRANS64\.TRYWAIT\b", 1,
     "mbarrier.try_wait.parity.acquire.cluster"),
    ("cluster", "cluster_probe_launched", r"\bUCGABAR_ARV\b", 2, "cluster_sync under a launch-time shape"),
    ("cluster", "cluster_probe_launched", r"\bATOM\.E\.ADD\b", 2,
     "atom and red .shared::cluster.add on a mapa'd address"),
    ("tma", "", r"\bUTMALDG\.2D(?!\.MULTICAST)\b", 2,
     "cp.async.bulk.tensor.2d tile load (into the own window, and a peer's by shared::cluster addresses)"),
    ("tma", "", r"\bUTMALDG\.2D\.MULTICAST\b", 1, "cp.async.bulk.tensor.2d .multicast::cluster"),
    ("tma", "", r"\bUTMAPF\.L2\.2D\b", 1, "cp.async.bulk.prefetch.tensor.2d.L2"),
    ("tma", "", r"\bSYNCS\.ARRIVE\.TRANS", 1, "mbarrier.arrive.expect_tx"),
    ("dependent_launch", "primary", r"\bPREEXIT\b", 1, "griddepcontrol.launch_dependents"),
    ("dependent_launch", "dependent", r"\bACQBULK\b", 1, "griddepcontrol.wait"),
]


@pytest.mark.parametrize("probe,kernel,pattern,fewest,what", ROWS, ids=[f"{r[0]}-{r[1] or 'any'}-{r[4]}" for r in ROWS])
def test_probe_sass_holds_the_feature(probe, kernel, pattern, fewest, what):
    functions = probe_sass(probe)
    hits = [name for name in functions if kernel in name]
    assert hits, f"no kernel {kernel} in tarn_probe_{probe}: {sorted(functions)}"
    found = sum(len(re.findall(pattern, functions[name])) for name in hits)
    assert found >= fewest, f"{kernel or probe}: {what}: {found} matches of {pattern}, expected at least {fewest}"


def test_dependent_loads_nothing_before_its_wait():
    # The wait wrapper's asm clobbers memory, so the compiler may not hoist a load of the primary's
    # output above griddepcontrol.wait (ACQBULK).
    functions = probe_sass("dependent_launch")
    [text] = [t for name, t in functions.items() if "dependent" in name]
    opcodes = re.findall(r"^\s*/\*[0-9a-f]{4}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)", text, re.M)
    first_wait = next(i for i, op in enumerate(opcodes) if op.startswith("ACQBULK"))
    early = [op for op in opcodes[:first_wait] if op.split(".")[0] == "LDG"]
    assert not early, f"the dependent loads global memory before its griddepcontrol.wait: {opcodes[:first_wait + 1]}"


def test_device_report_lists_every_probe_feature():
    probes = device_report.read_probes(BUILD_DIR / "sm90_probes")
    if not probes:
        pytest.skip("no probes: the GPU build (make build) makes them")
    counts = {key: sum(k.counts.get(key, 0) for pk in probes.values() for k in pk.values())
              for key in device_report.HOPPER_KEYS}
    assert all(counts.values()), f"instructions no probe holds, as the device report counts them: {counts}"

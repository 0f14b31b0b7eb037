"""The sm_90a probes of single hardware features (devtools/sm90_probes/<feature>_probe.cu), read
statically with the toolkit's cuobjdump: the GPU build compiles and links them, and there is no GPU to
run them on, so their SASS is what shows that a hw wrapper compiles to the feature's instructions."""
import importlib.util
import re
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PROBES = ROOT / "build" / "sm90_probes"  # the Makefile's build tree (cmake/gpu.cmake, tarn_sm90_probe)

_SCRIPT = ROOT / "scripts" / "device_report.py"
if "device_report" not in sys.modules:
    _spec = importlib.util.spec_from_file_location("device_report", _SCRIPT)
    sys.modules["device_report"] = importlib.util.module_from_spec(_spec)
    _spec.loader.exec_module(sys.modules["device_report"])
device_report = sys.modules["device_report"]

_FUNCTION = re.compile(r"^\s*Function : (\S+)\s*$")
_INSTRUCTION = re.compile(r"^\s*/\*[0-9a-f]{4}\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Z0-9_.]*)")


def probe_sass(feature):
    """Opcodes (with their modifiers) of each kernel of a probe, in program order, by demangled name."""
    binary = PROBES / f"tarn_probe_{feature}"
    if not binary.is_file():
        pytest.skip(f"no {binary}: the GPU build (make build with the CUDA toolkit) makes it")
    kernels, current = {}, None
    for line in device_report._run("cuobjdump", "-sass", str(binary)).splitlines():
        if m := _FUNCTION.match(line):
            current = kernels.setdefault(m.group(1), [])
        elif current is not None and (m := _INSTRUCTION.match(line)):
            current.append(m.group(1))
    names = device_report.demangle(list(kernels))
    return {names[k]: ops for k, ops in kernels.items()}


def kernel_ops(feature, kernel):
    sass = probe_sass(feature)
    hits = [ops for name, ops in sass.items() if name.startswith(kernel + "(")]
    assert len(hits) == 1, f"{kernel} is not one kernel of probe {feature}: {sorted(sass)}"
    return hits[0]


# (probe, kernel, SASS opcodes it must hold, an opcode every global load must follow or None).
# Programmatic dependent launch: griddepcontrol.launch_dependents is PREEXIT, griddepcontrol.wait is
# ACQBULK; the dependent's loads of the primary's output must stay after the wait (the wrapper's asm
# clobbers memory, so the compiler may not hoist them).
CASES = [
    ("dependent_launch", "probe::primary", ["PREEXIT"], None),
    ("dependent_launch", "probe::dependent", ["ACQBULK"], "ACQBULK"),
]


@pytest.mark.parametrize("feature, kernel, required, before_loads", CASES,
                         ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_probe_holds_the_features_instructions(feature, kernel, required, before_loads):
    ops = kernel_ops(feature, kernel)
    bases = [op.split(".")[0] for op in ops]
    for op in required:
        assert op in bases, f"{kernel} of probe {feature} has no {op}: {ops}"
    if before_loads is not None:
        first = bases.index(before_loads)
        early = [op for op in bases[:first] if op == "LDG"]
        assert not early, f"{kernel} of probe {feature} loads global memory before its {before_loads}: {ops}"

"""Shared fixtures: the loaded module, check-failure parsing and subprocess runs.

Tests put their tensors on ``tarn_mla.device_type`` so that the same tests run against the GPU
module on a machine with an SM90 GPU and against the emulated module everywhere else.
"""

import os

# PyTorch appends "Exception raised from <function> at <file>:<line>" to a check failure's message
# when C++ stack traces are on; symbolising the trace is not needed and slow.
os.environ["TORCH_SHOW_CPP_STACKTRACES"] = "1"
os.environ["TORCH_DISABLE_ADDR2LINE"] = "1"

import re
import subprocess
import sys
import textwrap

import pytest
import torch

import tarn_mla

DEVICE = tarn_mla.device_type
EMULATED = tarn_mla.backend.kind == tarn_mla.EMULATED
# A device type whose tensors this build does not take ("meta" has no storage, which is fine: the
# checks look at devices before any data).
OTHER_DEVICE = "meta" if DEVICE == "cpu" else "cpu"

_RAISED = re.compile(r"\nException raised from (\S+) at (\S+):(\d+)")


def sm_count():
    if DEVICE == "cuda":
        return torch.cuda.get_device_properties(torch.cuda.current_device()).multi_processor_count
    return int(os.environ.get("TARN_SIM_SM_COUNT", "132"))


def check_failure(excinfo):
    """(message, function, file, line) of a PyTorch check failure (an exception or pytest's record of one)."""
    text = str(getattr(excinfo, "value", excinfo))
    m = _RAISED.search(text)
    assert m, f"no source location in the error: {text[:500]!r}"
    return text[: m.start()], m.group(1), m.group(2), int(m.group(3))


def expect_check(fn, message, function, line, file="tarn_mla/tarn_mla_api.cpp"):
    with pytest.raises(RuntimeError) as excinfo:
        fn()
    got = check_failure(excinfo)
    assert got == (message, function, file, line)


def redispatch(op, *args):
    """Call an operator's implementation for this build's key whatever devices the tensors are on.

    The dispatcher picks the key from the tensors, so a wrong-device tensor would otherwise reach
    another backend (or none) instead of the entry's own device checks.
    """
    key = torch._C.DispatchKey.CUDA if DEVICE == "cuda" else torch._C.DispatchKey.CPU
    return op.default.redispatch(torch._C.DispatchKeySet(key), *args)


def traced(op, *args):
    """What a tracer gets from an operator: its call under FakeTensor (the operator's Meta kernel)."""
    from torch._subclasses.fake_tensor import FakeTensorMode
    with FakeTensorMode() as mode:
        return op(*[mode.from_tensor(a) if isinstance(a, torch.Tensor) else a for a in args])


def assert_same_layout(got, expected):
    """Same shapes, strides, dtypes and device types, output by output."""
    assert [(t.shape, t.stride(), t.dtype, t.device.type) for t in got] == \
           [(t.shape, t.stride(), t.dtype, t.device.type) for t in expected]


def run_python(code, env=None, timeout=600):
    """Run code in a fresh interpreter (for process-ending diagnostics and platform settings)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=full_env, timeout=timeout, cwd=os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def ops():
    return tarn_mla.ops



# ---- a test that ends the process ------------------------------------------------------------------
# Launch-path diagnostics and the emulator's reports end the process with exit() from C++, which
# skips pytest's reporting: all one would see is the exit status, since what the process wrote
# during the test sits in pytest's capture files. A watcher process (exit_watcher.py) shares those
# files and hears which test is running; when the session's process ends in the middle of a test,
# however it ends, the watcher prints the test's name and its captured output.
_watcher = None


def pytest_configure(config):
    global _watcher
    capturing = getattr(config.pluginmanager.getplugin("capturemanager"), "_global_capturing", None)
    files = [getattr(getattr(capturing, name, None), "tmpfile", None) for name in ("out", "err")]
    fds = [f.fileno() for f in files if f is not None]  # with --capture=fd only; -s shows the output anyway
    read_end, write_end = os.pipe()
    subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_watcher.py"),
                      *map(str, fds)], stdin=read_end, pass_fds=fds)
    os.close(read_end)
    _watcher = os.fdopen(write_end, "w", buffering=1)


def pytest_runtest_logstart(nodeid, location):
    _watcher.write(nodeid + "\n")


def pytest_runtest_logfinish(nodeid, location):
    _watcher.write("\n")


def pytest_unconfigure(config):
    _watcher.write("-- the session ended --\n")
    _watcher.close()

"""The code of the README and of docs/api.md runs as it is written, each block in a fresh interpreter
on the loaded module: a renamed argument or a changed shape in the API shows up here, not in a
user's first try. (The other notes hold fragments of a caller's code, which need the caller's model.)"""

import re
from pathlib import Path

import pytest

from conftest import run_python

ROOT = Path(__file__).resolve().parents[1]
RUNNABLE = ("README.md", "docs/api.md")


def _blocks():
    for name in RUNNABLE:
        for i, code in enumerate(re.findall(r"^```python\n(.*?)^```", (ROOT / name).read_text(), re.S | re.M)):
            yield pytest.param(code, id=f"{name}-{i}")


@pytest.mark.parametrize("code", list(_blocks()))
def test_documented_code_runs(code):
    result = run_python(code)
    assert result.returncode == 0, f"the documented code fails:\n{code}\n{result.stderr[-3000:]}"


def test_every_note_with_runnable_code_is_read():
    assert len(list(_blocks())) >= len(RUNNABLE), "a note of RUNNABLE has no python block left to run"

"""Bitwise digests of every result the attention table computes, to compare two builds.

    PYTHONPATH=<torch-ext of build A> python scripts/result_digests.py a.json [pytest args...]
    PYTHONPATH=<torch-ext of build B> python scripts/result_digests.py b.json [pytest args...]
    python scripts/result_digests.py --compare a.json b.json

The first form runs tests/test_attention.py (or the tests named after the file) with every
module-level helper whose name starts with "run" wrapped: each tensor such a helper returns
(outputs, log-sum-exps, split counts) is recorded as a SHA-256 of its bytes, by test and call. The
second form says which results differ. A kernel change that must not change any float operation
(a restructured synchronisation, say) is checked by building the kernel before and after it and
comparing their digests: the table's tolerance against the reference cannot tell a reordered sum.
"""

from __future__ import annotations

import functools
import hashlib
import json
import sys
from pathlib import Path


def digest(value):
    import torch

    if isinstance(value, torch.Tensor):
        t = value.detach().cpu()
        return f"{t.dtype}{list(t.shape)}:" + hashlib.sha256(t.flatten().clone().view(torch.uint8).numpy().tobytes()).hexdigest()
    if isinstance(value, (tuple, list)):
        return [digest(v) for v in value]
    return None


class Recorder:
    def __init__(self):
        self.results: dict[str, list] = {}
        self.current = None
        self.wrapped = set()

    def pytest_runtest_call(self, item):
        self.current = item.nodeid
        module = item.module
        if module.__name__ in self.wrapped:
            return
        self.wrapped.add(module.__name__)
        for name in dir(module):
            f = getattr(module, name)
            if name.startswith("run") and callable(f) and getattr(f, "__module__", None) == module.__name__:
                setattr(module, name, self.wrap(f))

    def wrap(self, f):
        @functools.wraps(f)
        def recorded(*args, **kwargs):
            result = f(*args, **kwargs)
            self.results.setdefault(self.current, []).append(digest(result))
            return result

        return recorded


def record(out: Path, pytest_args):
    import pytest

    rec = Recorder()
    code = pytest.main(["-q", "-p", "no:cacheprovider", *(pytest_args or ["tests/test_attention.py"])], plugins=[rec])
    out.write_text(json.dumps(rec.results, indent=1, sort_keys=True) + "\n")
    print(f"{sum(len(v) for v in rec.results.values())} results of {len(rec.results)} tests -> {out}")
    return int(code)


def compare(a: Path, b: Path):
    da, db = json.loads(a.read_text()), json.loads(b.read_text())
    differ = [k for k in sorted(set(da) & set(db)) if da[k] != db[k]]
    only = sorted(set(da) ^ set(db))
    for k in differ:
        print(f"differs: {k}")
    for k in only:
        print(f"in one file only: {k}")
    same = len(set(da) & set(db)) - len(differ)
    print(f"{same} tests bitwise identical, {len(differ)} differ, {len(only)} in one file only")
    return 1 if differ or only else 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "--compare":
        sys.exit(compare(Path(sys.argv[2]), Path(sys.argv[3])))
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(record(Path(sys.argv[1]), sys.argv[2:]))

"""What an install of the package holds (cmake --install, as the wheel is made): the API and the
build's generated files, not the development tools, and the installed package runs without them; an
install refuses a torch other than the one it was built against."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import run_python

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build"  # the Makefile's build tree
# The package's Python files: the API, and what the build writes beside the modules.
PACKAGE = {"__init__.py", "_tracing.py", "cache_forms.py", "context_parallel.py", "validate.py", "schedule_walk.py"}
MODEL_PACKAGE = {"__init__.py", "cache.py", "structure.py", "attention.py", "decoder.py"}  # tarn_mla/model
GENERATED = {"_build_names.py", "_build_info.py", "_geometry.py"}
GPU_GENERATED = {"_attention_smem.py"}  # written by the GPU build only
DEV_TOOLS = {f"{name}.py" for name in ("demo", "perf_model", "benchmark", "peer", "timing", "reference")}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """The tarn_mla directory of a fresh install of the build tree."""
    cmake = shutil.which("cmake")
    if cmake is None or not (BUILD / "cmake_install.cmake").is_file():
        pytest.skip(f"no cmake or no build tree at {BUILD}: run make build")
    prefix = tmp_path_factory.mktemp("install")
    result = subprocess.run([cmake, "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True, text=True)
    assert result.returncode == 0, f"cmake --install {BUILD} failed:\n{result.stdout}{result.stderr}"
    return prefix / "tarn_mla"


def test_install_holds_the_package_and_no_development_tools(installed):
    files = {p.name for p in installed.iterdir() if p.suffix == ".py"}
    tools = files & DEV_TOOLS
    assert not tools, (f"the install holds development tools {sorted(tools)}: they live in devtools/tarn_mla_dev "
                       f"and are not installed")
    missing = (PACKAGE | GENERATED) - files
    assert not missing, f"the install lacks {sorted(missing)} of the package"
    others = files - PACKAGE - GENERATED - GPU_GENERATED
    assert not others, f"the install holds Python files {sorted(others)} that are neither the API nor generated"
    model = {p.name for p in (installed / "model").glob("*.py")}
    assert model == MODEL_PACKAGE, f"the install's tarn_mla/model holds {sorted(model)}, not {sorted(MODEL_PACKAGE)}"
    assert not list(installed.glob("**/__pycache__")), "the install holds compiled caches of the source tree"


def _only_install_on_path(package_dir):
    """Lines that take the source tree and the development tools off the path and put the install on it."""
    return f"""
        import importlib.util, sys
        sys.path[:] = [p for p in sys.path if p not in ({str(ROOT / "torch-ext")!r}, {str(ROOT / "devtools")!r})]
        sys.path.insert(0, {str(package_dir.parent)!r})"""


def test_installed_package_runs_without_the_development_tools(installed):
    """The package, its content checks and its model module import and run from the install alone:
    the source tree and the development tools are taken off the path first."""
    result = run_python(_only_install_on_path(installed) + f"""
        assert importlib.util.find_spec("tarn_mla_dev") is None, "the development tools are still on the path"
        import torch
        import tarn_mla, tarn_mla.model, tarn_mla.validate
        assert tarn_mla.__file__.startswith({str(installed)!r}), tarn_mla.__file__
        dev = tarn_mla.device_type
        lens = torch.tensor([100, 130], dtype=torch.int32, device=dev)
        table = torch.arange(6, dtype=torch.int32, device=dev).view(2, 3)
        kcache = torch.zeros(6, 64, 1, tarn_mla._geometry.HEAD_DIM, dtype=torch.bfloat16, device=dev)
        metadata, num_splits = tarn_mla.get_mla_metadata(lens, 16, 1)
        tarn_mla.validate.check_decode_inputs(kcache, lens, table, metadata, num_splits)
        print(len(metadata))
    """)
    assert result.returncode == 0, f"the installed package fails without the development tools:\n{result.stderr}"
    assert int(result.stdout) > 0


@pytest.mark.parametrize("recorded", ["2.13.0", "{running}+cpu"], ids=["other-release", "other-build-of-release"])
def test_install_refuses_another_torch_before_loading_a_module(installed, tmp_path, recorded):
    """An install whose recorded torch differs from the running one (here: a copy of the install with
    its record edited) raises ImportError naming both versions and the rebuild, and loads no module:
    the check comes before the modules, which would fail on an undefined symbol or crash."""
    import torch
    running = str(torch.__version__)
    recorded = recorded.format(running=running.split("+")[0])
    copy = tmp_path / "tarn_mla"
    shutil.copytree(installed, copy, symlinks=True, copy_function=os.symlink)
    (copy / "_build_info.py").unlink()
    (copy / "_build_info.py").write_text(f"TORCH_VERSION = {recorded!r}\n")
    result = run_python(_only_install_on_path(copy) + f"""
        try:
            import tarn_mla
        except ImportError as e:
            loaded = [m for m in sys.modules if m.startswith("tarn_mla._tarn_mla_")]
            print(loaded)
            print(e)
        else:
            print("imported")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout != "imported\n", f"the install built for torch {recorded} imported into torch {running}"
    loaded, message = result.stdout.split("\n", 1)
    assert loaded == "[]", f"modules were loaded before the torch version was checked: {loaded}"
    assert f"built against torch {recorded}, but torch {running} is installed" in message, message
    assert "pip install --no-build-isolation" in message, message

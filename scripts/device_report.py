#!/usr/bin/env python3
"""Static report on the GPU module's device code.

Reads the sm_90a cubins embedded in the GPU extension module with the toolkit's cuobjdump (resource
usage and SASS) and prints, per kernel: registers, local-memory stores/loads (where spills show), stack
and local memory, static shared memory, the dynamic shared memory the launcher gives it (attention
kernels, from the build's record beside the module), the number of instructions, and the counts of
the instructions that show the kernels compiled as designed (warpgroup products of both shapes,
16-byte asynchronous copies, named and block barriers, mbarrier initialisations, arrivals and waits,
8x8 matrix stores, the base-2 exponential, the e4m3-to-half conversions of the loader of an e4m3
cache), and the serialised loads: global loads whose first use comes before the next global read
is issued, each a memory round trip its thread waits out alone.

    .venv/bin/python scripts/device_report.py [--module PATH]

The tests in tests/test_device_code.py use the same reader.
"""
from __future__ import annotations

import argparse
import collections
import dataclasses
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE_DIR = ROOT / "torch-ext" / "tarn_mla"
if str(ROOT / "devtools") not in sys.path:
    sys.path.append(str(ROOT / "devtools"))
from tarn_mla_dev.perf_model import sass as sass_reader  # noqa: E402  (the instruction-level reader)

# Shared memory that sm_90 reserves per block ahead of the kernel's own; cuobjdump's SHARED figure
# includes it.
RESERVED_SMEM = 1024
# The most shared memory, static and dynamic, one block may have besides that reserve (227 KiB).
MAX_SMEM_PER_BLOCK = 232448
# The GPU build's record beside the module: the dynamic shared memory the launcher gives each
# attention instance (set at run time, so the device code does not hold it).
DYNAMIC_SMEM_RECORD = "_attention_smem.py"

# Columns of the instruction counts, in the order printed.
HGMMA_KEYS = tuple(f"HGMMA.{shape}.F32.{elem}" for shape in ("64x64x16", "64x256x16") for elem in ("BF16", "F16"))
INSTRUCTION_KEYS = HGMMA_KEYS + ("LDGSTS.128", "BAR.ARV", "BAR.SYNC.named", "BAR.SYNC.0", "MBAR.INIT", "MBAR.ARRIVE",
                                  "MBAR.TRYWAIT", "STSM.M88", "MUFU.EX2", "F2FP.E4M3",
                                  "WARPGROUP.DEPBAR", "VOTE.ALL")
# Every instruction of a kernel but the NOPs: the size of its code.
ALL_INSTRUCTIONS = "SASS"
# The instructions of clusters, tensor copies and dependent launch, counted besides the columns above
# (a remote mbarrier arrival is an MBAR.ARRIVE too), in a table of the kernels that hold any.
HOPPER_KEYS = ("UTMALDG", "UTMALDG.MULTICAST", "UTMAPF", "UCGABAR_ARV", "UCGABAR_WAIT", "MBAR.ARRIVE.REMOTE",
               "PREEXIT", "ACQBULK")
# Where the GPU build puts the sm_90a probes of those features (devtools/sm90_probes), under the build tree.
PROBE_DIR = ROOT / "build" / "sm90_probes"


class GpuModuleAbsent(RuntimeError):
    """The build has no GPU module (built without the CUDA toolkit, or not built yet)."""


class ToolMissing(RuntimeError):
    """A toolkit reader is not installed in the project's environment."""


@dataclasses.dataclass
class Kernel:
    mangled: str
    name: str  # demangled
    registers: int = 0
    stack: int = 0
    shared: int = 0  # static shared memory, the 1 KiB reserve included (as cuobjdump reports it)
    dynamic_shared: int | None = None  # what the launcher sets (attention kernels the record names)
    local: int = 0
    local_stores: int = 0  # bytes stored to local memory (STL) by the kernel's code
    local_loads: int = 0  # bytes loaded from local memory (LDL)
    serialised_loads: int = 0  # global loads used before the next global read is issued
    counts: collections.Counter = dataclasses.field(default_factory=collections.Counter)


# ---- tools and inputs ---------------------------------------------------------------------------------
def find_tool(name: str) -> Path:
    """A toolkit binary from the NVIDIA wheels of this interpreter's environment (requirements.txt)."""
    purelib = Path(sysconfig.get_paths()["purelib"])
    hits = sorted(purelib.glob(f"nvidia/*/bin/{name}"))
    if not hits:
        raise ToolMissing(f"{name} not found under {purelib}/nvidia: install the project's requirements (make setup)")
    return hits[-1]


def installed_package_dir() -> Path:
    """The tarn_mla package this interpreter imports (found, not imported): the one the tests load,
    whether the source tree's or an install's; the source tree's when there is none."""
    found = importlib.util.find_spec("tarn_mla")
    if found is not None and found.submodule_search_locations:
        return Path(next(iter(found.submodule_search_locations)))
    return PACKAGE_DIR


def gpu_module_path(package_dir: Path | None = None) -> Path:
    """The GPU module named by the build's record of its modules, in package_dir (default: the
    package this interpreter imports)."""
    package_dir = package_dir or installed_package_dir()
    names_file = package_dir / "_build_names.py"
    if not names_file.is_file():
        raise GpuModuleAbsent(f"no build record {names_file}: run make build")
    names: dict = {}
    exec(names_file.read_text(), names)  # two string assignments written by the build
    module = names.get("GPU_MODULE", "")
    if not module:
        raise GpuModuleAbsent("the build has no GPU module (configured without the CUDA toolkit)")
    hits = sorted(package_dir.glob(f"{module}*.so"))
    if not hits:
        raise GpuModuleAbsent(f"the GPU module {module} is not in {package_dir}: run make build")
    return hits[0]


def _run(tool: str, *args: str) -> str:
    # cuobjdump -sass disassembles through nvdisasm: name the environment's own, so that no other copy
    # on the PATH is picked up.
    env = dict(os.environ, NVDISASM_PATH=str(find_tool("nvdisasm").parent))
    return subprocess.run([str(find_tool(tool)), *args], check=True, capture_output=True, text=True, env=env).stdout


def demangle(names: list[str]) -> dict[str, str]:
    # c++filt comes with binutils, which the host compiler of the build needs anyway.
    filt = shutil.which("c++filt")
    if filt is None:
        raise ToolMissing("c++filt (binutils) not found")
    out = subprocess.run([filt], input="\n".join(names) + "\n", check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


# ---- parsing --------------------------------------------------------------------------------------------
_RES_FUNCTION = re.compile(r"^\s*Function (\S+):\s*$")
_RES_FIELD = re.compile(r"([A-Z]+(?:\[\d+\])?):(\d+)")
_SASS_FUNCTION = re.compile(r"^\s*Function : (\S+)\s*$")
# "        /*0700*/              @!P1 LDGSTS.E.BYPASS.LTC128B.128 [R9+0x10000], desc[UR22][R12.64] ;  /* 0x... */"
_SASS_INSTRUCTION = re.compile(r"^\s*/\*[0-9a-f]+\*/\s+(?:@!?U?P\w+\s+)?([A-Z][A-Za-z0-9_.]*)\s*([^;]*);")
_HGMMA = re.compile(r"^HGMMA\.(\d+x\d+x\d+)\.F32(?:\.([A-Z0-9]+))?")
_LOCAL_WIDTH = {"U8": 1, "S8": 1, "U16": 2, "S16": 2, "64": 8, "128": 16}


def parse_resources(text: str) -> dict[str, dict[str, int]]:
    """cuobjdump -res-usage: REG, STACK, SHARED, LOCAL, ... per mangled function name."""
    result: dict[str, dict[str, int]] = {}
    current = None
    for line in text.splitlines():
        m = _RES_FUNCTION.match(line)
        if m:
            current = m.group(1)
            continue
        if current is not None and "REG:" in line:
            result[current] = {k: int(v) for k, v in _RES_FIELD.findall(line)}
            current = None
    return result


def classify(opcode: str, operands: str) -> tuple[str | None, int, int]:
    """(instruction key or None, local bytes stored, local bytes loaded) of one SASS instruction."""
    parts = opcode.split(".")
    if parts[0] in ("STL", "LDL"):
        width = next((_LOCAL_WIDTH[p] for p in parts[1:] if p in _LOCAL_WIDTH), 4)
        return None, (width if parts[0] == "STL" else 0), (width if parts[0] == "LDL" else 0)
    m = _HGMMA.match(opcode)
    if m:
        # The disassembler leaves out the input type of the f16 form ("HGMMA.64x64x16.F32").
        return f"HGMMA.{m.group(1)}.F32.{m.group(2) or 'F16'}", 0, 0
    if parts[0] == "LDGSTS" and "128" in parts:
        return "LDGSTS.128", 0, 0
    if opcode == "BAR.ARV":
        return "BAR.ARV", 0, 0
    if parts[:2] == ["BAR", "SYNC"]:
        # Barrier 0 is the block barrier; the named barriers carry their own id and thread count.
        barrier = operands.split(",")[0].strip()
        return ("BAR.SYNC.named" if barrier not in ("0x0", "0") else "BAR.SYNC.0"), 0, 0
    # mbarriers: mbarrier.init, arrive (and cp.async's arrive-on, ARRIVES), try_wait/test_wait.
    if parts[0] == "SYNCS":
        if parts[1] == "EXCH":
            return "MBAR.INIT", 0, 0
        if parts[1] == "ARRIVE":
            return "MBAR.ARRIVE", 0, 0
        if parts[1] == "PHASECHK":
            return "MBAR.TRYWAIT", 0, 0
    if parts[0] == "ARRIVES":
        return "MBAR.ARRIVE", 0, 0
    if parts[0] == "STSM" and "M88" in parts:
        return "STSM.M88", 0, 0
    if opcode == "MUFU.EX2":
        return "MUFU.EX2", 0, 0
    if parts[0] == "F2FP" and "E4M3" in parts and "UNPACK_B" in parts:
        return "F2FP.E4M3", 0, 0
    # Warp votes of the kernel's source (__all_sync); the uniform VOTEU.ALL is the compiler's own.
    if opcode == "VOTE.ALL":
        return "VOTE.ALL", 0, 0
    # Waits on warpgroup products: one per wait in the source, unless ptxas serialises the products.
    if parts[:2] == ["WARPGROUP", "DEPBAR"]:
        return "WARPGROUP.DEPBAR", 0, 0
    return None, 0, 0


def hopper_key(opcode: str) -> str | None:
    """The HOPPER_KEYS column of one SASS instruction, or None."""
    parts = opcode.split(".")
    if parts[0] == "UTMALDG":
        return "UTMALDG.MULTICAST" if "MULTICAST" in parts else "UTMALDG"
    if parts[0] == "UTMAPF":
        return "UTMAPF"
    if parts[0] in ("UCGABAR_ARV", "UCGABAR_WAIT", "PREEXIT", "ACQBULK"):
        return parts[0]
    # mbarrier.arrive on a peer CTA's barrier (.shared::cluster): the reducing form of the arrival.
    if parts[:2] == ["SYNCS", "ARRIVE"] and "RED" in parts:
        return "MBAR.ARRIVE.REMOTE"
    return None


def parse_sass(text: str) -> dict[str, tuple[collections.Counter, int, int]]:
    """cuobjdump -sass: per mangled function, (instruction counts, local bytes stored, loaded)."""
    result: dict[str, tuple[collections.Counter, int, int]] = {}
    name = None
    counts: collections.Counter = collections.Counter()
    stores = loads = 0

    def flush():
        if name is not None:
            result[name] = (counts, stores, loads)

    for line in text.splitlines():
        m = _SASS_FUNCTION.match(line)
        if m:
            flush()
            name, counts, stores, loads = m.group(1), collections.Counter(), 0, 0
            continue
        m = _SASS_INSTRUCTION.match(line)
        if m and name is not None:
            key, st, ld = classify(m.group(1), m.group(2))
            if key:
                counts[key] += 1
            extra = hopper_key(m.group(1))
            if extra:
                counts[extra] += 1
            if m.group(1) != "NOP":  # the padding after the last instruction is not code
                counts[ALL_INSTRUCTIONS] += 1
            stores += st
            loads += ld
    flush()
    return result


def attention_template_args(name: str) -> tuple[str, str, str] | None:
    """(traits, causal, shared storage): the template arguments of an attention kernel's demangled
    name; None for other kernels."""
    m = re.fullmatch(r"void tarn::tarn_fwd_splitkv_mla_kernel<(.*)>\(Tarn_fwd_mla_params\)", name)
    if not m:
        return None
    args, depth, start = [], 0, 0
    for i, c in enumerate(m.group(1)):
        depth += {"<": 1, ">": -1}.get(c, 0)
        if c == "," and depth == 0:
            args.append(m.group(1)[start:i].strip())
            start = i + 1
    args.append(m.group(1)[start:].strip())
    return tuple(args) if len(args) == 3 else None


def read_dynamic_smem(module: Path) -> dict[str, tuple[str, int]]:
    """The build's record beside the module: traits -> (shared storage, bytes) of each attention
    instance; empty when there is none."""
    path = module.parent / DYNAMIC_SMEM_RECORD
    if not path.is_file():
        return {}
    names: dict = {}
    exec(path.read_text(), names)  # one dictionary written by the build
    return names["ATTENTION_DYNAMIC_SMEM"]


def dynamic_smem(name: str, record: dict[str, tuple[str, int]]) -> int | None:
    """The dynamic shared memory the launcher gives the kernel of this name: the record's bytes for
    its traits, when the storage measured for them is the kernel's own; else None."""
    args = attention_template_args(name)
    entry = record.get(args[0]) if args else None
    return entry[1] if entry is not None and entry[0] == args[2] else None


def read_module(path: Path) -> dict[str, Kernel]:
    """Every kernel of the module's device code, by demangled name."""
    resources = parse_resources(_run("cuobjdump", "-res-usage", str(path)))
    text = _run("cuobjdump", "-sass", str(path))
    sass = parse_sass(text)
    serial = {name: len(sass_reader.serialised_loads(fn)) for name, fn in sass_reader.parse(text).items()}
    if not resources:
        raise RuntimeError(f"cuobjdump found no device code in {path}")
    names = demangle(sorted(resources))
    record = read_dynamic_smem(path)
    kernels: dict[str, Kernel] = {}
    for mangled, res in resources.items():
        counts, stores, loads = sass.get(mangled, (collections.Counter(), 0, 0))
        k = Kernel(mangled, names[mangled], res.get("REG", 0), res.get("STACK", 0), res.get("SHARED", 0),
                   dynamic_smem(names[mangled], record), res.get("LOCAL", 0), stores, loads,
                   serial.get(mangled, 0), counts)
        if k.name in kernels:
            raise RuntimeError(f"kernel {k.name} is defined twice in {path}")
        kernels[k.name] = k
    return kernels


# ---- readable labels ----------------------------------------------------------------------------------------
_ELEMENT = {"cutlass::bfloat16_t": "bf16", "cutlass::half_t": "fp16"}
# The page addressing of an attention instance (a property of its traits).
_PAGING = {"PagesOfOneKeyBlock": "pages of 64", "PagesOfKeyBlocks": "pages of 64n", "PagesOfAnySize": "pages of any size",
           "SparseKeys": "sparse index sets"}


def label(name: str) -> str:
    """A short label: "attention bf16 causal, pages of 64", "attention bf16 e4m3 causal, pages of 64"
    (over an e4m3 cache), "attention bf16 e4m3 rows causal, pages of 64n" (over scaled rows),
    "combine fp16 160", "scheduler", "scheduler, packed queries' units"."""
    m = re.search(r"tarn_fwd_splitkv_mla_kernel<(tarn::Kv_e4m3(?:_rows)?_traits<)?"
                  r"tarn::Tarn_fwd_kernel_traits_mla<(cutlass::\w+), tarn::(\w+)> ?>?, (true|false)", name)
    if m:
        cache = (" e4m3 rows" if "_rows_" in m.group(1) else " e4m3") if m.group(1) else ""
        return (f"attention {_ELEMENT.get(m.group(2), m.group(2))}{cache} "
                f"{'causal' if m.group(4) == 'true' else 'non-causal'}, {_PAGING.get(m.group(3), m.group(3))}")
    m = re.search(r"tarn_fwd_splitkv_mla_combine_kernel<(cutlass::\w+), (\d+)>", name)
    if m:
        return f"combine {_ELEMENT.get(m.group(1), m.group(1))} kMaxSplits={m.group(2)}"
    m = re.search(r"tarn_merge_attention_states_kernel<(cutlass::\w+|float), (cutlass::\w+|float)>", name)
    if m:
        return f"merge {_ELEMENT.get(m.group(1), m.group(1))} -> {_ELEMENT.get(m.group(2), m.group(2))}"
    if "get_mla_metadata_kernel" in name:
        return "scheduler"
    if "get_mla_metadata_large_kernel" in name:
        return "scheduler, large batches"
    if "get_mla_units_kernel" in name:
        return "scheduler, packed queries' units"
    return name


def _order(k: Kernel) -> tuple:
    lab = label(k.name)
    kind = 0 if lab.startswith("attention") else 1 if lab.startswith("combine") else 2 if lab.startswith("merge") else 3
    num = re.search(r"=(\d+)", lab)
    return kind, lab.split("=")[0], int(num.group(1)) if num else 0


def format_table(kernels: dict[str, Kernel]) -> str:
    heads = ["kernel", "REG", "local st/ld B", "stack", "local", "smem", "dyn smem", "SASS", "serial LDG"] + [
        k.replace("HGMMA.", "HGMMA ").replace("x16.F32.", "x16 ") for k in INSTRUCTION_KEYS
    ]
    rows = []
    for k in sorted(kernels.values(), key=_order):
        rows.append([label(k.name), str(k.registers), f"{k.local_stores}/{k.local_loads}", str(k.stack), str(k.local),
                     str(k.shared), "-" if k.dynamic_shared is None else str(k.dynamic_shared),
                     str(k.counts[ALL_INSTRUCTIONS]), str(k.serialised_loads)] +
                    [str(k.counts.get(key, 0)) for key in INSTRUCTION_KEYS])
    widths = [max(len(r[i]) for r in [heads] + rows) for i in range(len(heads))]
    line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    out = [line(heads), line(["-" * w for w in widths])] + [line(r) for r in rows]
    out.append("")
    out.append(f"smem: static shared memory incl. the {RESERVED_SMEM}-byte per-block reserve; dyn smem: the dynamic shared "
               f"memory the launcher gives the kernel ({DYNAMIC_SMEM_RECORD}, '-': none recorded); a block may have "
               f"{MAX_SMEM_PER_BLOCK} bytes of the two besides the reserve.")
    out.append("local st/ld: bytes moved by the local-memory stores/loads (STL/LDL) of the SASS, register spills included; "
               "SASS: instructions of the kernel (NOPs left out); BAR.SYNC named: waits on barriers other than the block barrier 0; "
               "MBAR: mbarrier initialisations, arrivals and (try/test) waits; VOTE.ALL: the source's warp votes; "
               "serial LDG: global loads whose first use (a wait on the scoreboard the load releases) comes, on some "
               "path, before the next global load or asynchronous copy is issued.")
    out.append("")
    out.append("kernels:")
    for k in sorted(kernels.values(), key=_order):
        out.append(f"  {label(k.name):<28} {k.name}")
    return "\n".join(out)


def format_hopper_table(kernels: dict[str, Kernel], probes: dict[str, dict[str, Kernel]]) -> str:
    """The cluster, tensor-copy and dependent-launch instructions of the module's kernels and of the
    probes' (devtools/sm90_probes), one row per kernel that holds any."""
    heads = ["kernel"] + list(HOPPER_KEYS)
    rows = []
    for where, ks in [("", kernels)] + [(f"{probe}: ", pk) for probe, pk in sorted(probes.items())]:
        for k in sorted(ks.values(), key=_order):
            if any(k.counts.get(key, 0) for key in HOPPER_KEYS):
                rows.append([where + label(k.name)] + [str(k.counts.get(key, 0)) for key in HOPPER_KEYS])
    out = ["Clusters, tensor copies and dependent launch (kernels of the module, then of the probes, that hold any):"]
    if not rows:
        return "\n".join(out + ["  none"])
    widths = [max(len(r[i]) for r in [heads] + rows) for i in range(len(heads))]
    line = lambda r: "  ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths)))
    out += [line(heads), line(["-" * w for w in widths])] + [line(r) for r in rows]
    out.append("UTMALDG: tensor copies global to shared (.MULTICAST: to a CTA mask); UTMAPF: tensor prefetches to L2; "
               "UCGABAR: cluster barrier arrivals and waits; MBAR.ARRIVE.REMOTE: arrivals on a peer CTA's mbarrier; "
               "PREEXIT / ACQBULK: griddepcontrol.launch_dependents / griddepcontrol.wait.")
    if not any(r[0].split(": ")[0] in probes for r in rows):
        out.append(f"(no probes under {PROBE_DIR}: the GPU build makes them)")
    return "\n".join(out)


def read_probes(directory: Path) -> dict[str, dict[str, Kernel]]:
    """The kernels of every probe binary in `directory` (tarn_probe_<feature>), by feature."""
    if not directory.is_dir():
        return {}
    return {p.name.removeprefix("tarn_probe_"): read_module(p) for p in sorted(directory.glob("tarn_probe_*"))
            if p.is_file()}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", type=Path, help="the GPU extension module (default: the build's)")
    parser.add_argument("--probes", type=Path, default=PROBE_DIR, help=f"the probes' directory (default: {PROBE_DIR})")
    args = parser.parse_args(argv)
    try:
        path = args.module or gpu_module_path()
        kernels = read_module(path)
        probes = read_probes(args.probes)
    except (GpuModuleAbsent, ToolMissing) as e:
        print(f"device-report: {e}", file=sys.stderr)
        return 1
    print(f"{path.relative_to(ROOT) if path.is_relative_to(ROOT) else path}: {len(kernels)} kernels (sm_90a)\n")
    print(format_table(kernels))
    print()
    print(format_hopper_table(kernels, probes))
    return 0


if __name__ == "__main__":
    sys.exit(main())

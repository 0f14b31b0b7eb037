"""The GPU module's device code, read statically with the toolkit's cuobjdump: there is no GPU to run
it on, so these checks are what shows that the sm_90a build compiled as designed (no spills, the
shared-memory budget, the tensor-core, copy, barrier and matrix-store instructions)."""
import importlib.util
import sys
from pathlib import Path

import pytest

_SCRIPT = Path(__file__).resolve().parents[1] / "scripts" / "device_report.py"
_spec = importlib.util.spec_from_file_location("device_report", _SCRIPT)
device_report = importlib.util.module_from_spec(_spec)
sys.modules["device_report"] = device_report
_spec.loader.exec_module(device_report)

ELEMENTS = {"bf16": "cutlass::bfloat16_t", "fp16": "cutlass::half_t"}
HGMMA_TYPE = {"bf16": "BF16", "fp16": "F16"}
SPLITS = (32, 64, 96, 128, 160)


# Page addressings of the attention kernel's traits: pages of one key block, of several, of any size.
PAGINGS = ("PagesOfOneKeyBlock", "PagesOfKeyBlocks", "PagesOfAnySize")


def traits_name(elem, paging="PagesOfOneKeyBlock", e4m3=False):
    """e4m3: False (a 16-bit cache), True (e4m3 with one scale) or "rows" (scaled rows)."""
    traits = f"tarn::Tarn_fwd_kernel_traits_mla<{ELEMENTS[elem]}, tarn::{paging}>"
    if e4m3 == "rows":
        return f"tarn::Kv_e4m3_rows_traits<{traits} >"
    return f"tarn::Kv_e4m3_traits<{traits} >" if e4m3 else traits


def attention_name(elem, causal, paging="PagesOfOneKeyBlock", e4m3=False):
    traits = traits_name(elem, paging, e4m3)
    return (f"void tarn::tarn_fwd_splitkv_mla_kernel<{traits}, {'true' if causal else 'false'}, "
            f"tarn::SharedStorageMLA<{traits} > >(Tarn_fwd_mla_params)")


def combine_name(elem, splits):
    return (f"void tarn::tarn_fwd_splitkv_mla_combine_kernel<{ELEMENTS[elem]}, {splits}>"
            "(Tarn_fwd_mla_params)")


# (element type, causal, page addressing, over an e4m3 cache); sparse decoding (index-set keys) is
# never causal.
# Scaled rows take the addressing of several key blocks for pages of one.
ATTENTION = ([(e, c, p, f) for e in ELEMENTS for c in (False, True) for p in PAGINGS for f in (False, True)] +
             [(e, False, "SparseKeys", f) for e in ELEMENTS for f in (False, True)] +
             [(e, c, p, "rows") for e in ELEMENTS for c in (False, True) for p in PAGINGS[1:]] +
             [(e, False, "SparseKeys", "rows") for e in ELEMENTS])
COMBINE = [(e, s) for e in ELEMENTS for s in SPLITS]
# The merge of attention states: every type of the states' outs with every type of the merged out.
MERGE_TYPES = {**ELEMENTS, "f32": "float"}
MERGE = [(i, o) for i in MERGE_TYPES for o in MERGE_TYPES]


def merge_name(in_type, out_type):
    return (f"void tarn::tarn_merge_attention_states_kernel<{MERGE_TYPES[in_type]}, {MERGE_TYPES[out_type]}>"
            "(Tarn_merge_params)")


SCHEDULER = "tarn::get_mla_metadata_kernel(Mla_metadata_params)"
LARGE_SCHEDULER = "tarn::get_mla_metadata_large_kernel(Mla_metadata_params)"
UNITS_SCHEDULER = "tarn::get_mla_units_kernel(Mla_units_params)"

# Serialised loads per kernel (global loads whose first use comes before the next global read is
# issued; the device report's "serial LDG"), held so that a change of the kernels shows here. Attention
# instances by (page addressing, e4m3 cache), both element types alike unless a row names one, causal
# forms CAUSAL_LOADS more unless a row names one with its causal form. Update the table when a kernel change moves a count, and say why in the
# commit. The e4m3 instances also load the cache's scale in each warpgroup and take their key rows
# through registers, a few more than the 16-bit ones (34-44 before their loads were kept together).
SERIALISED_LOADS = {
    # One more in every attention instance since packed queries: a packed unit's record names the
    # sequence whose page-table row the first lookup reads, and a sparse packed token finds its
    # sequence by bisecting the offsets (both on the packed path only). One more again since the
    # final states' sink: the epilogue reads the sinks of its two rows before the statistics
    # exchange (calls with a sink only), and ptxas splits it differently in some instances.
    ("PagesOfOneKeyBlock", False): 7, ("PagesOfKeyBlocks", False): 8, ("PagesOfAnySize", False): 8,
    ("SparseKeys", False): 12,
    ("PagesOfOneKeyBlock", True): 11, ("PagesOfKeyBlocks", True): 11, ("PagesOfAnySize", True): 14,
    ("SparseKeys", True): 17,
    # e4m3 instances whose loads the compiler orders differently
    ("SparseKeys", True, "fp16"): 15, ("PagesOfAnySize", True, "fp16"): 13, ("PagesOfOneKeyBlock", True, "fp16", True): 11,
    ("PagesOfOneKeyBlock", True, "bf16", False): 12,
    # scaled rows (their two element types' conversions are ordered differently)
    ("PagesOfKeyBlocks", "rows", "bf16"): 9, ("PagesOfKeyBlocks", "rows", "fp16"): 10,
    ("PagesOfAnySize", "rows", "bf16"): 10, ("PagesOfAnySize", "rows", "fp16"): 12,
    ("SparseKeys", "rows", "bf16"): 12, ("SparseKeys", "rows", "fp16"): 14,
    # the combine loops over the schedule's list of cut sequences (the list's words, then the rows', and
    # a packed unit's record; with a sink, its row's sink); the schedulers read the number of packed
    # units on the device
    "combine": 10, SCHEDULER: 7, LARGE_SCHEDULER: 19,
    # the units of packed queries: the offsets, then each sequence's key length
    UNITS_SCHEDULER: 5,
    # the merge: a row's lses, then (weights made) each weighted state's columns
    "merge": 3,
    # the causal fp16 instance over scaled rows in pages of any size, whose loads the compiler orders
    # differently (CAUSAL_LOADS not added to it)
    ("PagesOfAnySize", "rows", "fp16", True): 13,
}
# Causal instances hold one more than the table's rows of their kind: under context parallelism a
# piece reads its sequence's global key length before its first mask (attention/causal.h).
CAUSAL_LOADS = 1


@pytest.fixture(scope="module")
def module_path():
    try:
        return device_report.gpu_module_path()
    except device_report.GpuModuleAbsent as e:
        pytest.skip(f"no GPU module in this build: {e}")


@pytest.fixture(scope="module")
def kernels(module_path):
    return device_report.read_module(module_path)


def test_module_holds_exactly_its_kernels(kernels):
    expected = ({attention_name(*a) for a in ATTENTION} | {combine_name(*c) for c in COMBINE} |
                {SCHEDULER, LARGE_SCHEDULER, UNITS_SCHEDULER} | {merge_name(*m) for m in MERGE})
    assert set(kernels) == expected


@pytest.mark.parametrize("name", [attention_name(*a) for a in ATTENTION] + [combine_name(*c) for c in COMBINE] +
                         [SCHEDULER, LARGE_SCHEDULER] + [merge_name(*m) for m in MERGE])
def test_no_spills_stack_or_local_memory(kernels, name):
    k = kernels[name]
    assert (k.local_stores, k.local_loads, k.stack, k.local) == (0, 0, 0, 0), device_report.label(name)


def test_large_batch_scheduler_fits_its_1024_thread_block(kernels):
    # 65536 registers per multiprocessor: more than 64 per thread and the launch is refused
    assert kernels[LARGE_SCHEDULER].registers <= 64


def test_dynamic_shared_memory_is_recorded_for_exactly_the_attention_instances(module_path):
    # The build measures the storage of each instance the launcher can start: one entry per traits
    # of the module's attention kernels, none for an instance the module does not hold.
    record = device_report.read_dynamic_smem(module_path)
    assert record, f"no {device_report.DYNAMIC_SMEM_RECORD} beside {module_path}: the GPU build writes it"
    assert set(record) == {traits_name(e, p, f) for e, _, p, f in ATTENTION}


@pytest.mark.parametrize("elem,causal,paging,e4m3", ATTENTION)
def test_attention_registers_shared_memory_and_instructions(module_path, kernels, elem, causal, paging, e4m3):
    name = attention_name(elem, causal, paging, e4m3)
    k = kernels[name]
    assert k.registers <= 255
    # Each instance's own dynamic window (a sparse one holds its key flags after the tiles) and its
    # static shared memory past the platform's reserve fit in one block.
    where = device_report.label(name)
    assert k.dynamic_shared is not None, (
        f"{where}: no size of its own storage in the build's record (the entry for its traits: "
        f"{device_report.read_dynamic_smem(module_path).get(traits_name(elem, paging, e4m3))})")
    static = k.shared - device_report.RESERVED_SMEM
    assert static + k.dynamic_shared <= device_report.MAX_SMEM_PER_BLOCK, (
        f"{where}: {static} bytes of static and {k.dynamic_shared} of dynamic shared memory, more than the "
        f"{device_report.MAX_SMEM_PER_BLOCK} a block may have")
    # The swizzled tiles need a 1024-byte aligned dynamic base, which follows the static window.
    assert k.shared % 1024 == 0
    own, other = HGMMA_TYPE[elem], HGMMA_TYPE["fp16" if elem == "bf16" else "bf16"]
    required = [f"HGMMA.64x64x16.F32.{own}", f"HGMMA.64x256x16.F32.{own}", "LDGSTS.128", "BAR.ARV",
                "BAR.SYNC.named", "STSM.M88", "MUFU.EX2", "MBAR.ARRIVE", "MBAR.TRYWAIT"]
    assert [key for key in required if k.counts[key] == 0] == []
    # One wait per wait of the source (scores, and the output product in each warpgroup): more means
    # ptxas serialised the products (an external call in the kernel, warning C7510).
    assert k.counts["WARPGROUP.DEPBAR"] == 3
    # The rescale of each warpgroup's accumulator is skipped by one warp vote when its factors are all 1.
    assert k.counts["VOTE.ALL"] == 2
    # The key buffers' four mbarriers; block barriers only outside the key-block loop: after their
    # initialisation, between pieces, and twice in each warpgroup's epilogue.
    assert k.counts["MBAR.INIT"] == 4
    assert k.counts["BAR.SYNC.0"] == 6, "a block barrier in the key-block loop?"
    # Products of the other element type would mean the wrong operation was instantiated.
    assert k.counts[f"HGMMA.64x64x16.F32.{other}"] == k.counts[f"HGMMA.64x256x16.F32.{other}"] == 0
    # An e4m3 cache is converted by the hardware's e4m3-to-half instruction, a 16-bit one never.
    assert (k.counts["F2FP.E4M3"] > 0) == bool(e4m3)


def test_serialised_loads_are_held(kernels):
    def held(name):
        for elem, causal, paging, e4m3 in ATTENTION:
            if name == attention_name(elem, causal, paging, e4m3):
                if (paging, e4m3, elem, causal) in SERIALISED_LOADS:
                    return SERIALISED_LOADS[(paging, e4m3, elem, causal)]
                for key in ((paging, e4m3, elem), (paging, e4m3)):
                    if key in SERIALISED_LOADS:
                        return SERIALISED_LOADS[key] + (CAUSAL_LOADS if causal else 0)
        for elem, splits in COMBINE:
            if name == combine_name(elem, splits):
                return SERIALISED_LOADS.get(("combine", splits), SERIALISED_LOADS["combine"])
        if any(name == merge_name(*m) for m in MERGE):
            return SERIALISED_LOADS["merge"]
        return SERIALISED_LOADS[name]

    moved = {device_report.label(name): (held(name), k.serialised_loads) for name, k in kernels.items()
             if k.serialised_loads != held(name)}
    assert not moved, ("serialised loads (held, found) changed: " +
                       "; ".join(f"{lab}: {a} -> {b}" for lab, (a, b) in sorted(moved.items())) +
                       ". See `make device-report` and update SERIALISED_LOADS")


@pytest.mark.parametrize("elem,splits", COMBINE)
def test_combine_static_shared_memory_is_its_weight_array(kernels, elem, splits):
    k = kernels[combine_name(elem, splits)]
    assert k.shared - device_report.RESERVED_SMEM == 4 * splits


# The reader itself, on lines in the disassembler's format: a wrong pattern would silently count
# nothing, and "no spills" would hold vacuously.
@pytest.mark.parametrize("line,key,stored,loaded", [
    ("/*0a10*/  HGMMA.64x64x16.F32.BF16 R24, gdesc[UR4], RZ, !UPT, gsb0 ;", "HGMMA.64x64x16.F32.BF16", 0, 0),
    ("/*0a10*/  HGMMA.64x256x16.F32 R24, R152, gdesc[UR8].tnspB, R24, gsb0 ;", "HGMMA.64x256x16.F32.F16", 0, 0),
    ("/*0550*/  @!P1 LDGSTS.E.BYPASS.LTC128B.128 [R31+0x10000], desc[UR22][R8.64+0x400] ;", "LDGSTS.128", 0, 0),
    ("/*0550*/  LDGSTS.E.BYPASS.64 [R31], desc[UR22][R8.64] ;", None, 0, 0),
    ("/*0100*/  BAR.ARV 0x7, 0x100 ;", "BAR.ARV", 0, 0),
    ("/*0100*/  BAR.SYNC.DEFER_BLOCKING 0x8, 0x100 ;", "BAR.SYNC.named", 0, 0),
    ("/*0100*/  @P0 BAR.SYNC.DEFER_BLOCKING 0x0 ;", "BAR.SYNC.0", 0, 0),
    ("/*0100*/  SYNCS.EXCH.64 URZ, [UR4+0x38400], UR6 ;", "MBAR.INIT", 0, 0),
    ("/*0100*/  SYNCS.ARRIVE.TRANS64.A1T0 RZ, [UR4+0x38400], RZ ;", "MBAR.ARRIVE", 0, 0),
    ("/*0100*/  SYNCS.PHASECHK.TRANS64.TRYWAIT P0, [R3+URZ], R2 ;", "MBAR.TRYWAIT", 0, 0),
    ("/*0100*/  STSM.16.M88.4 [R3], R4 ;", "STSM.M88", 0, 0),
    ("/*0100*/  MUFU.EX2 R5, R5 ;", "MUFU.EX2", 0, 0),
    ("/*0100*/  WARPGROUP.DEPBAR.LE gsb0, 0x0 ;", "WARPGROUP.DEPBAR", 0, 0),
    ("/*3bd0*/  VOTE.ALL P0, P0 ;", "VOTE.ALL", 0, 0),
    ("/*0380*/  VOTEU.ALL UP0, P0 ;", None, 0, 0),
    ("/*7890*/  F2FP.F16.E4M3.UNPACK_B R157, R245 ;", "F2FP.E4M3", 0, 0),
    ("/*7890*/  F2FP.BF16.F32.PACK_AB R3, R5, R4 ;", None, 0, 0),
    ("/*0100*/  STL.64 [R1+0x8], R4 ;", None, 8, 0),
    ("/*0100*/  STL [R1], R4 ;", None, 4, 0),
    ("/*0100*/  @!PT LDL.128 R4, [R1+0x10] ;", None, 0, 16),
    ("/*0100*/  NOP ;", None, 0, 0),
])
def test_sass_reader(line, key, stored, loaded):
    sass = f"\t\tFunction : _Z1kv\n        {line}  /* 0x000000000000 */\n"
    counts, st, ld = device_report.parse_sass(sass)["_Z1kv"]
    # every instruction but the padding counts towards the kernel's size
    expected = ({key: 1} if key else {}) | ({} if "NOP" in line else {device_report.ALL_INSTRUCTIONS: 1})
    assert (dict(counts), st, ld) == (expected, stored, loaded)


# Control codes and the serialised-load rule, on a fixture in the disassembler's format (instruction
# word, then the high word that carries the control codes): a load used before any other global read
# is serialised, one followed by another load before its use is not.
_FIXTURE = """\t\tFunction : _Z1kv
        /*0000*/                   LDG.E R4, desc[UR4][R2.64] ;          /* 0x0000000402047981 */
                                                                          /* 0x000ea4000c1e1900 */
        /*0010*/                   IADD3 R5, R4, 0x1, RZ ;                /* 0x0000000104057810 */
                                                                          /* 0x004fca0007ffe0ff */
        /*0020*/                   LDG.E R6, desc[UR4][R2.64+0x4] ;      /* 0x0000040402067981 */
                                                                          /* 0x000ea8000c1e1900 */
        /*0030*/                   LDG.E R7, desc[UR4][R2.64+0x8] ;      /* 0x0000080402077981 */
                                                                          /* 0x000ee2000c1e1900 */
        /*0040*/                   IADD3 R8, R6, R7, RZ ;                 /* 0x0000000706087210 */
                                                                          /* 0x00cfe20007ffe0ff */
        /*0050*/                   EXIT ;                                 /* 0x000000000000794d */
                                                                          /* 0x000fea0003800000 */
"""


def test_control_codes_and_serialised_loads():
    fn = device_report.sass_reader.parse(_FIXTURE)["_Z1kv"]
    first, use = fn.code[0], fn.code[1]
    # the load releases scoreboard 2 when written; its use waits for 2 and stalls 5 cycles
    assert (first.write_barrier, first.stall, use.wait_mask, use.stall) == (2, 2, 0b100, 5)
    assert [ins.addr for ins in device_report.sass_reader.serialised_loads(fn)] == [0x00, 0x30]

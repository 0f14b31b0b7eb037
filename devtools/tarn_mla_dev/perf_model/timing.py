"""Timing of traced warps on one H800 multiprocessor: in-order issue with the SASS's own dependencies.

Each warp role of a block is one representative warp (the four warps of a warpgroup execute the same
path, one on each of the multiprocessor's four scheduler partitions), so one partition is simulated:
the roles' warps share its issue slot and its pipes, and the multiprocessor-wide resources (tensor
cores, shared-memory bandwidth, this multiprocessor's part of the chip's HBM and L2 bandwidth, which
the multiprocessors streaming at the time share: `Device.streamers`) see each warp instruction four
times over. An instruction issues at the first cycle at which
- the warp's previous instruction's stall count has passed (ptxas's own fixed-latency schedule),
- the registers it reads are written (the latency of its producer's class, below),
- the scoreboard barriers of its wait mask are released (variable-latency producers),
- its pipe and the partition's issue slot are free,
- and, for the waits, their event happened: a named barrier's last arrival, an mbarrier phase's
  completion, the warp's asynchronous copies (DEPBAR) or warpgroup products (WARPGROUP.DEPBAR).
EVIDENCE states each class's pipe (from the SASS's control codes) and cost with its source;
"estimate" marks the ones no source gives, with a range.
"""
from __future__ import annotations

import re
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .sass import NO_BARRIER, Instr
from .trace import Step, Trace


@dataclass(frozen=True)
class Device:
    """Figures of the H800 SXM the model assumes, each with its source (EVIDENCE below lists them all)."""
    name: str = "H800 SXM"
    sms: int = 132                      # datasheet
    # The one clock assumption, applied to every cycle of the model: 1.83 GHz, the clock at which the
    # datasheet's 989 dense TFLOPS hold (132 x 4096 x 1.83e9). A throttled clock stretches every
    # cycle figure alike (softmax, loads, products); HBM's bytes per second do not change with it.
    # Range: 1.59 (base) to 1.98 GHz (maximum boost). Estimate.
    clock_hz: float = 1.83e9
    hbm_bytes_per_s: float = 3.35e12    # datasheet
    # Streaming kernels sustain about 90-93% of the datasheet bandwidth on H100/H800 SXM (public
    # copy measurements report 3.0-3.1 TB/s). Chip-wide: shared by the multiprocessors streaming at
    # the time (`streamers`), not a fixed 1/132 each. Estimate.
    hbm_sustained: float = 0.92
    dense_flops_per_cycle_sm: int = 4096  # 989e12 / (132 x 1.83e9): m64nNk16 takes N / 2 cycles
    smem_bytes_per_cycle: int = 128     # 32 banks x 4 bytes (CUDA programming guide, shared memory)
    # Loaded latencies (cycles). Unloaded, Luo et al. (arXiv:2402.13499) measure about 480 cycles to
    # global memory, 260 to L2 and 30 to shared memory on an H800; under the full streaming load of
    # 132 multiprocessors queueing in HBM roughly doubles the first (estimate, 600-1200).
    hbm_latency: int = 1000
    l2_latency: int = 260
    # L2 to the multiprocessors: public microbenchmarks of H100 measure about 5.5 TB/s of L2 read
    # bandwidth for the whole chip, shared like HBM by the multiprocessors streaming. Estimate (5-7).
    l2_bytes_per_s: float = 5.5e12
    smem_latency: int = 30
    wgmma_drain: int = 100              # last product step done -> its wait returns (estimate, 50-150)
    barrier_latency: int = 20           # a named barrier's or an mbarrier's last arrival -> the waiters resume (estimate, 10-40)
    # Between two kernels of one decoding step in a CUDA-graph replay: the grid drains and the next one
    # starts (kernel boundary). Estimate (1-2 us); no figure for graph replays on H800 is published.
    launch_gap_s: float = 1.5e-6
    # Multiprocessors streaming from HBM and L2 at once: the step's model sets it from the schedule
    # walk (the partitions with work, less the time their piece starts leave to the others).
    streamers: float = 132

    @property
    def hbm_bytes_per_cycle_sm(self) -> float:
        """The HBM bandwidth one of `streamers` multiprocessors gets, per cycle."""
        return self.hbm_bytes_per_s * self.hbm_sustained / self.streamers / self.clock_hz

    @property
    def l2_bytes_per_cycle_sm(self) -> float:
        return self.l2_bytes_per_s / self.streamers / self.clock_hz

    @property
    def hbm_bytes_per_cycle(self) -> float:
        """The whole chip's sustained HBM bandwidth, per cycle."""
        return self.hbm_bytes_per_s * self.hbm_sustained / self.clock_hz

    @property
    def peak_flops(self) -> float:
        return self.dense_flops_per_cycle_sm * self.sms * self.clock_hz


H800 = Device()


@dataclass(frozen=True)
class Cost:
    pipe: str       # the partition's pipe (or the multiprocessor's resource) the instruction occupies
    issue: float    # cycles the pipe is busy per warp instruction
    latency: int    # cycles from issue to its result
    source: str


@dataclass(frozen=True)
class Evidence:
    """One instruction class: its pipe as the SASS's control codes place it, and the cited figures.

    `scoreboard` is what the build's SASS shows: "none" (no instance sets a write scoreboard: ptxas
    schedules it by stall counts, a fixed-latency pipe), "set" (its results are waited for on a
    scoreboard: a variable-latency unit) or "n/a" (memory, products and barriers: their completion
    is timed by the event they wait for, not by their pipe). For the fixed-latency classes the latency is the one ptxas
    assumes, read from the same SASS (`sass.fixed_latencies`: the stall cycles from the producer to
    its first reader); tests/test_perf_model.py reads both again from the build."""
    cls: str
    opcodes: Tuple[str, ...]
    scoreboard: str
    pipe: str
    issue: float
    issue_source: str
    latency: int
    latency_source: str


# Per-partition pipe widths from the H100 architecture whitepaper (per multiprocessor: 128 FP32, 64
# INT32 lanes, 16 special-function results per cycle) and the CUDA programming guide's throughput
# table for compute capability 9.0 (conversions 16 and shuffles 32 results per cycle and
# multiprocessor: the variable-latency units); fixed latencies as the build's SASS shows them.
EVIDENCE: Tuple[Evidence, ...] = (
    Evidence("fma", ("FADD", "FMUL", "FFMA", "FMNMX", "FSEL", "FSETP", "FCHK", "FSWZADD", "MOV", "CS2R"), "none",
             "fma", 1, "32 FP32 lanes per partition (H100 whitepaper: 128 per SM)",
             4, "SASS stall distances (Jia et al., arXiv:1804.06826, measure 4 from Volta on)"),
    Evidence("alu", ("IADD3", "LOP3", "SHF", "LEA", "ISETP", "SEL", "IMNMX", "VIMNMX", "PLOP3", "P2R", "R2P", "PRMT",
                     "FLO", "POPC", "BREV", "IABS", "VIADD", "VIADDMNMX", "BMSK", "SGXT"), "none",
             "alu", 2, "16 INT32 lanes per partition (whitepaper: 64 per SM)", 4, "SASS stall distances"),
    Evidence("imad", ("IMAD", "IMUL"), "none", "fma", 2,
             "32-bit integer multiply-add 64 per clock and SM (programming guide)", 4, "SASS stall distances"),
    Evidence("fp16", ("HADD2", "HFMA2", "HMUL2", "HMNMX2", "HSETP2"), "none", "fma", 1,
             "16-bit pairs at the FP32 issue rate (programming guide)", 5, "SASS stall distances"),
    # F2FP (the e4m3 unpack to half pairs, the float32 pack to 16-bit pairs) has no scoreboard in the
    # SASS, unlike I2F and F2I: it runs on a fixed-latency pipe beside the integer ALU, not on the
    # variable-latency conversion unit. ALU width (2 cycles a warp instruction; 4 if half-rate: estimate).
    Evidence("pack", ("F2FP",), "none", "alu", 2,
             "fixed-latency (no scoreboard): the ALU pipe, 16 lanes per partition (estimate, 2-4)",
             5, "SASS stall distances"),
    Evidence("conv", ("F2F", "I2F", "F2I", "I2FP", "F2IP", "FRND"), "set", "xu", 8,
             "conversions 16 per clock and SM (programming guide): the variable-latency unit",
             12, "estimate (10-20)"),
    Evidence("mufu", ("MUFU",), "set", "xu", 8, "16 special-function results per clock and SM (programming guide)",
             18, "estimate (14-24)"),
    Evidence("shfl", ("SHFL",), "set", "shfl", 4, "shuffles 32 per clock and SM (programming guide)",
             24, "estimate (20-30)"),
    Evidence("uniform", ("VOTE", "VOTEU", "R2UR", "REDUX"), "none", "uniform", 1,
             "the uniform datapath, one instruction per cycle (estimate)", 4, "estimate"),
    Evidence("branch", ("BRA", "CALL", "RET", "EXIT", "BSSY", "BSYNC", "NOP", "WARPSYNC", "BPT", "YIELD", "NANOSLEEP"),
             "none", "branch", 1, "control flow (estimate)", 4, "estimate"),
    Evidence("const", ("LDC",), "set", "alu", 1, "constant-cache load (estimate)", 20, "estimate (10-30)"),
    Evidence("special", ("S2R", "S2UR"), "set", "alu", 1, "special-register read (estimate)", 20, "estimate (10-30)"),
    Evidence("smem", ("LDS", "STS", "LDSM", "STSM", "ATOMS"), "n/a", "lsu", 1,
             "bytes x 4 warps at 128 B/clk/SM (programming guide: 32 banks x 4 bytes)",
             30, "Luo et al. (arXiv:2402.13499), H800"),
    Evidence("global", ("LDG", "STG", "RED", "ATOMG"), "n/a", "lsu", 1,
             "bytes x 4 warps at this SM's part of the chip's HBM (and L2 for key-cache reads)",
             1000, "HBM: Device.hbm_latency (Luo et al.: 480 unloaded; loaded estimate 600-1200); L2 260"),
    Evidence("copy", ("LDGSTS",), "n/a", "lsu", 1, "as a global load (its completion is the copy group's wait)",
             1000, "as a global load"),
    Evidence("tensor", ("HGMMA",), "n/a", "tensor", 0,
             "m64nNk16: N / 2 cycles at the dense peak, or its shared-memory operand bytes at 128 B/clk if more "
             "(SS: A and B, RS: B only)", 100, "drain: estimate (50-150)"),
    Evidence("sync", ("BAR", "SYNCS", "DEPBAR", "LDGDEPBAR", "WARPGROUP", "MEMBAR", "FENCE", "ARRIVES", "ERRBAR", "CCTL"),
             "n/a", "branch", 1, "barriers and fences (estimate)", 20, "estimate (10-40)"),
)

COSTS: Dict[str, Cost] = {e.cls: Cost(e.pipe, e.issue, e.latency, f"{e.issue_source}; {e.latency_source}")
                          for e in EVIDENCE}
_CLASS = {op: e.cls for e in EVIDENCE for op in e.opcodes}
_CLASS.update(UBLKPF="alu")

_SHAPE = re.compile(r"(\d+)x(\d+)x(\d+)")


def product_cycles(ins: Instr, device: Device = H800) -> Tuple[float, float]:
    """(tensor cycles at the dense peak, cycles its shared-memory operands take at the port's rate)
    of one warpgroup product step. SS (both operands from shared-memory descriptors) reads A (m x k)
    and B (n x k); RS (A in registers) reads B only. At m64n64k16 SS the 4 KB take 32 cycles, as many
    as the tensor work: a step of that form is bound by shared memory whenever anything else uses
    the port; m64n256k16 RS reads 8 KB in 64 of its 128 cycles."""
    m, n, k = (int(x) for x in _SHAPE.match(ins.mods[0]).groups())
    elem = 1 if any(x in ins.mods for x in ("E4M3", "E5M2")) else 2
    flops = 2 * m * n * k
    steps = flops / (device.dense_flops_per_cycle_sm * (2 if elem == 1 else 1))
    a_in_registers = len(ins.operands) > 1 and re.match(r"R\d", ins.operands[1]) is not None
    operand_bytes = (0 if a_in_registers else m * k * elem) + n * k * elem
    return steps, operand_bytes / device.smem_bytes_per_cycle


def classify(ins: Instr) -> str:
    if ins.op.startswith("U") and ins.op not in ("UMOV",) and ins.op[1:] in _CLASS or ins.op in ("UMOV", "ULDC"):
        return "uniform"
    return _CLASS.get(ins.op, "alu")


_REG = re.compile(r"\bU?R(\d+)\b")


def registers(ins: Instr) -> Tuple[List[str], List[str]]:
    """(written, read) general registers of an instruction (a width suffix names the following ones)."""
    ops = [o.replace(".reuse", "") for o in ins.operands]
    no_dest = ins.op in ("STS", "STG", "STSM", "ST", "RED", "LDGSTS", "BAR", "BRA", "SYNCS", "WARPGROUP", "DEPBAR",
                         "ATOMS")
    written: List[str] = []
    read: List[str] = []

    def span(name: str, n: int) -> List[str]:
        m = re.fullmatch(r"(U?R)(\d+)", name)
        return [f"{m.group(1)}{int(m.group(2)) + k}" for k in range(n)] if m else []

    width = 4 if "128" in ins.mods else 2 if "64" in ins.mods or "WIDE" in ins.mods else 1
    if ins.op == "HGMMA":
        n = int(re.match(r"\d+x(\d+)", ins.mods[0]).group(1)) // 2
        written = span(ops[0], n)
        if len(ops) > 1 and ops[1].startswith("R"):
            read = span(ops[1], 4)
        return written, read
    for k, o in enumerate(ops):
        names = [m.group(0) for m in re.finditer(r"U?R\d+", o)]
        pairs = [m.group(0) for m in re.finditer(r"U?R\d+\.64", o)]
        if k == 0 and not no_dest and re.fullmatch(r"U?R\d+", o):
            written = span(o, width)
            continue
        for nm in names:
            read += span(nm, 2) if f"{nm}.64" in pairs else [nm]
        if no_dest and k == len(ops) - 1 and re.fullmatch(r"U?R\d+", o) and ins.op in ("STS", "STG", "ST", "STSM"):
            read = read[:-1] + span(o, 4 if ins.op == "STSM" else width)
    return written, read


@dataclass
class Role:
    name: str
    trace: Trace
    pc: int = 0
    next_issue: float = 0.0
    ready: Dict[str, float] = field(default_factory=dict)
    scoreboard: List[float] = field(default_factory=lambda: [0.0] * 6)
    copies_open: float = 0.0
    copy_groups: List[float] = field(default_factory=list)
    mma_open: float = 0.0
    mma_groups: List[float] = field(default_factory=list)
    done: Optional[float] = None
    wait: Dict[str, float] = field(default_factory=lambda: defaultdict(float))  # cycles waited, by reason
    issued: List[float] = field(default_factory=list)


@dataclass
class BlockTiming:
    end: float                            # cycles until the last warp exits
    roles: Dict[str, Role]
    tensor_busy: float                    # cycles the tensor cores worked
    hbm_bytes: float


class Deadlock(RuntimeError):
    pass


def simulate(traces: Dict[str, Trace], device: Device = H800, l2_share: float = 1.0,
             cache_range: Tuple[int, int] = (0, 0), hbm_ranges: Tuple[Tuple[int, int], ...] = (),
             tile_bytes: int = 0, l2_write_ranges: Tuple[Tuple[int, int], ...] = ()) -> BlockTiming:
    """Times the roles' traces together. Stores within `l2_write_ranges` (a cut piece's float32
    partials, which the combine reads back soon after and which fit in L2) pass this multiprocessor's
    part of the L2 bandwidth instead of HBM's. Loads and stores within `hbm_ranges` (the key cache, the
    queries, the outputs) pay HBM's latency and this multiprocessor's share of its bandwidth, all
    others (the schedule's and the page table's words) L2's latency; of the key cache's bytes
    (`cache_range`) only `l2_share` comes from HBM (the partition's other query tiles read the same
    tiles, the later ones from L2). Every key-cache read also passes the multiprocessor's share of the
    L2 bandwidth. An L2 prefetch (UBLKPF) stands for the warpgroup's prefetch of the next key tile
    (`tile_bytes`): its bytes are fetched from HBM from its issue on, and the role's next key-cache
    loads of as many bytes wait only for them and for L2."""
    roles = {name: Role(name, tr) for name, tr in traces.items()}
    pipes: Dict[str, float] = defaultdict(float)
    slot = 0.0
    tensor_free = 0.0
    tensor_busy = 0.0
    smem_free = 0.0
    mma_smem_need = 0.0  # share of the shared-memory port the running product step reads
    hbm_free = 0.0
    hbm_bytes = 0.0
    l2_free = 0.0
    # per role: (when the prefetched tile is in L2, bytes of it the role's loads have not taken yet)
    prefetched: Dict[str, List[float]] = {}
    # mbarrier phases: the roles that ever arrive on each address, and each role's arrival times
    arrivers: Dict[int, set] = defaultdict(set)
    for name, tr in traces.items():
        for st in tr.steps:
            if st.executed and (st.ins.op == "SYNCS" and "ARRIVE" in st.ins.mods or st.ins.op == "ARRIVES") \
                    and st.address is not None:
                arrivers[st.address].add(name)
    arrivals: Dict[Tuple[int, str], List[float]] = defaultdict(list)
    reached: Dict[Tuple[int, str, int], float] = {}  # (barrier, role, generation) -> when the role got there
    named_count: Dict[str, Dict[int, int]] = {n: defaultdict(int) for n in roles}

    def phase_done(addr: int, k: int) -> Optional[float]:
        times = []
        for who in arrivers.get(addr, ()):
            got = arrivals[(addr, who)]
            if len(got) <= k:
                return None
            times.append(got[k])
        return max(times) if times else None

    def phases_before(addr: int, t: float) -> Tuple[int, Optional[float]]:
        """(phases completed by t, completion time of the next one or None if not known yet)."""
        k = 0
        while True:
            done = phase_done(addr, k)
            if done is None:
                return k, None
            if done > t:
                return k, done
            k += 1

    def earliest(r: Role) -> Optional[Tuple[float, str]]:
        """(cycle, reason) at which the role's next instruction may issue; None while it waits for an
        event of another role not simulated yet."""
        st: Step = r.trace.steps[r.pc]
        ins = st.ins
        t, why = r.next_issue, "issue"
        _, read = registers(ins)
        for reg in read:
            if r.ready.get(reg, 0.0) > t:
                t, why = r.ready[reg], "dependency"
        for b in range(6):
            if ins.waits_on(b) and r.scoreboard[b] > t:
                t, why = r.scoreboard[b], f"scoreboard:{classify_last.get((r.name, b), 'load')}"
        if not st.executed:
            return t, why
        if ins.op == "SYNCS" and "PHASECHK" in ins.mods and st.address is not None and st.parity is not None:
            k, nxt = phases_before(st.address, t)
            if k % 2 != 1 - st.parity:
                if nxt is None:
                    return None
                t, why = nxt + device.barrier_latency, f"mbarrier ({'+'.join(sorted(arrivers[st.address]))} arrive)"
        elif ins.op == "BAR":
            bar = int(ins.operands[0], 16)
            gen = named_count[r.name][bar]
            reached.setdefault((bar, r.name, gen), t)
            if "SYNC" in ins.mods:
                times = [reached.get((bar, w, gen)) for w in roles]
                if None in times:
                    return None
                if max(times) + device.barrier_latency > t and max(times) > reached[(bar, r.name, gen)]:
                    t, why = max(times) + device.barrier_latency, f"barrier {bar}"
        elif ins.op == "DEPBAR":
            keep = int(ins.operands[-1], 16)
            groups = r.copy_groups[:len(r.copy_groups) - keep] if keep else r.copy_groups
            if groups and max(groups) > t:
                t, why = max(groups), "own copies"
        elif ins.op == "WARPGROUP" and "DEPBAR" in ins.mods:
            keep = int(ins.operands[-1], 16)
            groups = r.mma_groups[:len(r.mma_groups) - keep] if keep else r.mma_groups
            if groups and max(groups) > t:
                t, why = max(groups), "products"
        cls = COSTS[classify(ins)]
        if pipes[cls.pipe] > t:
            t, why = pipes[cls.pipe], f"pipe:{cls.pipe}"
        return t, why

    classify_last: Dict[Tuple[str, int], str] = {}
    order = list(roles.values())
    while True:
        live = [r for r in order if r.done is None]
        if not live:
            break
        options = []
        for r in live:
            e = earliest(r)
            if e is not None:
                options.append((max(e[0], slot), e[0], e[1], r))
        if not options:
            raise Deadlock("the roles wait for each other: " + ", ".join(
                f"{r.name} at {r.trace.steps[r.pc].ins.text()}" for r in live))
        t, wanted, why, r = min(options, key=lambda o: (o[0], order.index(o[3])))
        st = r.trace.steps[r.pc]
        ins = st.ins
        waited = t - r.next_issue
        if waited > 0:
            r.wait[why if wanted >= slot else "issue slot"] += waited
        slot = t + 1
        cls_name = classify(ins)
        cls = COSTS[cls_name]
        pipes[cls.pipe] = t + cls.issue
        r.issued.append(t)
        r.next_issue = t + max(1, ins.stall)
        written, _ = registers(ins)
        result = t + cls.latency
        if st.executed:
            op = ins.op
            if op == "EXIT":
                r.done = t
            elif op in ("LDS", "STS", "LDSM", "STSM"):
                width = 16 if "128" in ins.mods else 8 if "64" in ins.mods else 4
                nbytes = 4 * 32 * (width if op != "STSM" else 16)
                start = max(t, smem_free)
                smem_free = start + nbytes / device.smem_bytes_per_cycle
                result = max(t + device.smem_latency, smem_free)
                if tensor_free > start:
                    # a running product reads its operands from shared memory at the share
                    # `mma_smem_need` of the port: the cycles this access takes it lose that share,
                    # and every product group not done by then ends as much later
                    delay = nbytes / device.smem_bytes_per_cycle * mma_smem_need
                    tensor_free += delay
                    for other in roles.values():
                        other.mma_groups = [g + delay if g > start else g for g in other.mma_groups]
                        if other.mma_open > start:
                            other.mma_open += delay
            elif op == "UBLKPF":
                if tile_bytes and r.name not in prefetched:
                    nbytes_hbm = tile_bytes * l2_share
                    start = max(t, hbm_free)
                    hbm_free = start + nbytes_hbm / device.hbm_bytes_per_cycle_sm
                    hbm_bytes += nbytes_hbm
                    prefetched[r.name] = [max(t + device.hbm_latency, hbm_free), float(tile_bytes)]
            elif op in ("LDG", "LDGSTS", "STG"):
                width = 16 if "128" in ins.mods else 8 if "64" in ins.mods else 4
                if op == "LDGSTS":
                    width = 16
                nbytes = 4 * 32 * width
                key = cache_range[0] <= (st.address or cache_range[0]) < cache_range[1]
                pre = prefetched.get(r.name) if key and op != "STG" else None
                if key and op != "STG":  # the bulk; a page-table or schedule word is served beside it
                    l2_start = max(t, l2_free)
                    l2_free = l2_start + nbytes / device.l2_bytes_per_cycle_sm
                to_l2 = op == "STG" and st.address is not None and any(
                    lo <= st.address < hi for lo, hi in l2_write_ranges)
                if to_l2:
                    l2_start = max(t, l2_free)
                    l2_free = l2_start + nbytes / device.l2_bytes_per_cycle_sm
                    result = max(t + device.l2_latency, l2_free)
                elif pre is not None:
                    result = max(t + device.l2_latency, pre[0], l2_free)
                    pre[1] -= nbytes
                    if pre[1] <= 0:
                        del prefetched[r.name]
                elif st.address is None or any(lo <= st.address < hi for lo, hi in hbm_ranges):
                    nbytes_hbm = nbytes * (l2_share if key else 1.0)
                    lat = device.hbm_latency
                else:
                    nbytes_hbm = nbytes if op == "STG" else 0
                    lat = device.l2_latency
                if pre is not None or to_l2:
                    pass
                elif nbytes_hbm:
                    start = max(t, hbm_free)
                    hbm_free = start + nbytes_hbm / device.hbm_bytes_per_cycle_sm
                    hbm_bytes += nbytes_hbm
                    result = max(t + lat, hbm_free, l2_free if key and op != "STG" else 0.0)
                else:
                    result = t + lat  # an L2 hit does not queue behind the HBM traffic
                if op == "LDGSTS":
                    r.copies_open = max(r.copies_open, result)
            elif op == "LDGDEPBAR":
                r.copy_groups.append(r.copies_open)
                r.copies_open = 0.0
            elif op == "HGMMA":
                _, read = registers(ins)
                start = max([t, tensor_free] + [r.ready.get(x, 0.0) for x in read])
                steps, operand_cycles = product_cycles(ins, device)
                tensor_free = start + max(steps, operand_cycles)
                mma_smem_need = operand_cycles / max(steps, operand_cycles)
                tensor_busy += steps
                r.mma_open = tensor_free + device.wgmma_drain
                result = r.mma_open
                if any("gsb0" in o for o in ins.operands):
                    r.mma_groups.append(r.mma_open)
            elif op == "SYNCS" and "ARRIVE" in ins.mods and st.address is not None:
                arrivals[(st.address, r.name)].append(t)
            elif op == "BAR":
                named_count[r.name][int(ins.operands[0], 16)] += 1
            elif op == "ARRIVES" and st.address is not None:
                # the arrival of the thread's outstanding asynchronous copies
                arrivals[(st.address, r.name)].append(max(t, r.copies_open))
        for reg in written:
            r.ready[reg] = result
        if ins.write_barrier != NO_BARRIER:
            r.scoreboard[ins.write_barrier] = max(r.scoreboard[ins.write_barrier], result)
            classify_last[(r.name, ins.write_barrier)] = ins.op
        if ins.read_barrier != NO_BARRIER:
            r.scoreboard[ins.read_barrier] = max(r.scoreboard[ins.read_barrier], t + 4)
            classify_last[(r.name, ins.read_barrier)] = ins.op + " operands"
        r.pc += 1
        if r.pc >= len(r.trace.steps) and r.done is None:
            r.done = t
    end = max(r.done for r in roles.values())
    return BlockTiming(end, roles, tensor_busy, hbm_bytes)

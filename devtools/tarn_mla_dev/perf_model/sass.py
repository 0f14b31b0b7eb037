"""The SASS of a kernel as the performance model and the device report read it.

cuobjdump -sass prints every sm_90 instruction as two 64-bit words. The high word carries the
control information that ptxas sets for the hardware's in-order issue (Jia et al., "Dissecting the
NVIDIA Volta GPU Architecture via Microbenchmarking", arXiv:1804.06826, section on control
information; the layout holds from Volta on): bits 41-44 the stall count (cycles before the warp's
next instruction may issue), bit 45 the yield flag, bits 46-48 the write scoreboard barrier a
variable-latency instruction releases when its result is written, bits 49-51 the read barrier it
releases once its source registers are read (7: none), bits 52-57 the mask of barriers this
instruction waits for, bits 58-61 the operand reuse flags.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional

NO_BARRIER = 7

_FUNCTION = re.compile(r"^\s*Function : (\S+)\s*$")
# "        /*0700*/              @!P1 LDGSTS.E.BYPASS.LTC128B.128 [R9+0x10000], desc[UR22][R12.64] ;  /* 0x... */"
_INSTRUCTION = re.compile(
    r"^\s*/\*([0-9a-f]+)\*/\s+(?:(@!?U?P(?:\d|T))\s+)?([A-Z][A-Za-z0-9_.]*)\s*([^;]*);\s*/\*\s*0x([0-9a-f]+)\s*\*/")
_HIGH_WORD = re.compile(r"^\s*/\*\s*0x([0-9a-f]+)\s*\*/\s*$")


@dataclass
class Instr:
    addr: int
    guard: Optional[str]  # "@P0", "@!UP1", None
    opcode: str           # "LDG.E.64"
    operands: List[str]
    low: int = 0
    high: int = 0

    @property
    def op(self) -> str:
        return self.opcode.split(".")[0]

    @property
    def mods(self) -> List[str]:
        return self.opcode.split(".")[1:]

    @property
    def control(self) -> int:
        return self.high >> 41

    @property
    def stall(self) -> int:
        return self.control & 0xF

    @property
    def write_barrier(self) -> int:
        return (self.control >> 5) & 7

    @property
    def read_barrier(self) -> int:
        return (self.control >> 8) & 7

    @property
    def wait_mask(self) -> int:
        return (self.control >> 11) & 0x3F

    def waits_on(self, barrier: int) -> bool:
        return bool(self.wait_mask >> barrier & 1)

    @property
    def never(self) -> bool:
        """Guarded by the constant-false predicate (@!PT): the padding ptxas places after fences."""
        return self.guard in ("@!PT", "@!UPT")

    def branch_target(self) -> Optional[int]:
        if self.op not in ("BRA", "CALL"):
            return None
        for operand in self.operands:
            m = re.fullmatch(r"`?\(?(0x[0-9a-f]+)\)?`?", operand.strip())
            if m:
                return int(m.group(1), 16)
        return None

    @property
    def is_global_load(self) -> bool:
        """A global load into registers (LDG; not the asynchronous global-to-shared copy)."""
        return self.op == "LDG"

    @property
    def is_global_read(self) -> bool:
        """Any instruction that starts a read of global memory: LDG or LDGSTS."""
        return self.op in ("LDG", "LDGSTS")

    def text(self) -> str:
        guard = f"{self.guard} " if self.guard else ""
        return f"/*{self.addr:04x}*/ {guard}{self.opcode} {', '.join(self.operands)}"


@dataclass
class Function:
    name: str
    code: List[Instr] = field(default_factory=list)

    def __post_init__(self):
        self._by_addr: Dict[int, int] = {}

    def index(self, addr: int) -> int:
        if not self._by_addr:
            self._by_addr = {ins.addr: i for i, ins in enumerate(self.code)}
        return self._by_addr[addr]


def split_operands(text: str) -> List[str]:
    """Operands split at the commas outside brackets."""
    out, depth, start = [], 0, 0
    for i, c in enumerate(text):
        depth += {"[": 1, "]": -1, "(": 1, ")": -1}.get(c, 0)
        if c == "," and depth == 0:
            out.append(text[start:i].strip())
            start = i + 1
    tail = text[start:].strip()
    if tail:
        out.append(tail)
    return out


def parse(text: str) -> Dict[str, Function]:
    """Every function of cuobjdump -sass output, by mangled name, with both words of each instruction."""
    functions: Dict[str, Function] = {}
    current: Optional[Function] = None
    pending: Optional[Instr] = None
    for line in text.splitlines():
        m = _FUNCTION.match(line)
        if m:
            current = functions[m.group(1)] = Function(m.group(1))
            pending = None
            continue
        if current is None:
            continue
        m = _INSTRUCTION.match(line)
        if m:
            pending = Instr(int(m.group(1), 16), m.group(2), m.group(3), split_operands(m.group(4)),
                            low=int(m.group(5), 16))
            current.code.append(pending)
            continue
        m = _HIGH_WORD.match(line)
        if m and pending is not None:
            pending.high = int(m.group(1), 16)
            pending = None
    return functions


# ---- control flow ------------------------------------------------------------------------------------
def successors(fn: Function, i: int) -> List[int]:
    """Indices of the instructions that may follow instruction i."""
    ins = fn.code[i]
    nxt = [i + 1] if i + 1 < len(fn.code) else []
    if ins.op in ("EXIT", "RET") and not ins.guard:
        return []
    if ins.op == "BPT":
        return []
    target = ins.branch_target()
    if ins.op == "BRA" and target is not None:
        taken = [fn.index(target)]
        return taken if not ins.guard else taken + nxt
    return nxt


# ---- serialised loads ----------------------------------------------------------------------------------
def serialised_loads(fn: Function) -> List[Instr]:
    """The global loads whose first use comes before the next global read is issued.

    A load's use is an instruction that waits on the scoreboard barrier the load releases when its
    registers are written (the SASS's own record of who needs the data). From the load, every path
    through the control flow is followed until it issues another global read (LDG or LDGSTS: the
    load's latency then overlaps that one) or waits for the load: the load is serialised when some
    path waits first. The padding never executed (@!PT) is skipped."""
    found = []
    for i, ins in enumerate(fn.code):
        if not ins.is_global_load or ins.never or ins.write_barrier == NO_BARRIER:
            continue
        barrier = ins.write_barrier
        seen, stack, serial = set(), list(successors(fn, i)), False
        while stack and not serial:
            j = stack.pop()
            if j in seen:
                continue
            seen.add(j)
            other = fn.code[j]
            if other.never:
                stack.extend(successors(fn, j))
                continue
            if other.waits_on(barrier):
                serial = True
            elif other.is_global_read:
                continue
            else:
                stack.extend(successors(fn, j))
        if serial:
            found.append(ins)
    return found


def count_opcodes(fns: Iterable[Function]) -> Dict[str, int]:
    counts: Dict[str, int] = {}
    for fn in fns:
        for ins in fn.code:
            counts[ins.opcode] = counts.get(ins.opcode, 0) + 1
    return counts


# ---- what the control codes say of each opcode ------------------------------------------------------------
def scoreboard_counts(fns: Iterable[Function]) -> Dict[str, List[int]]:
    """Opcode -> [instances that set a write scoreboard, instances that do not] (padding skipped).
    ptxas gives a scoreboard to the results of variable-latency units only; a fixed-latency pipe's
    consumers are placed by stall counts."""
    counts: Dict[str, List[int]] = {}
    for fn in fns:
        for ins in fn.code:
            if ins.never:
                continue
            counts.setdefault(ins.op, [0, 0])[0 if ins.write_barrier != NO_BARRIER else 1] += 1
    return counts


_ENDS_BLOCK = ("BRA", "EXIT", "RET", "CALL", "BSSY", "BSYNC", "WARPSYNC", "BAR")


def fixed_latencies(fns: Iterable[Function], registers, share: float = 0.01) -> Dict[str, int]:
    """Opcode -> the latency ptxas assumes for an unguarded fixed-latency producer (no scoreboard):
    the stall cycles from it to the first instruction that reads its result, within straight-line
    code, taking the smallest distance found in at least `share` of the pairs (ptxas never places a
    reader earlier than the latency; a few pairs closer than that are forwarding special cases).
    `registers(ins)` gives (written, read) register names (timing.registers)."""
    found: Dict[str, Dict[int, int]] = {}
    for fn in fns:
        code = fn.code
        for i, ins in enumerate(code):
            if ins.never or ins.guard or ins.write_barrier != NO_BARRIER:
                continue
            written = {r for r in registers(ins)[0] if r.startswith("R")}
            if not written:
                continue
            distance = 0
            for j in range(i, min(i + 48, len(code) - 1)):
                distance += max(1, code[j].stall)
                nxt = code[j + 1]
                if nxt.op in _ENDS_BLOCK:
                    break
                w, r = registers(nxt)
                if written & set(r):
                    hist = found.setdefault(ins.op, {})
                    hist[distance] = hist.get(distance, 0) + 1
                    break
                if written & set(w):
                    break
    out = {}
    for op, hist in found.items():
        total = sum(hist.values())
        out[op] = min(d for d, n in hist.items() if n >= share * total)
    return out

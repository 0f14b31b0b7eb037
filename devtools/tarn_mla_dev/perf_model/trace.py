"""The path one thread takes through a kernel's SASS, found by running its integer instructions.

The performance model times the instructions a warp executes, in the order it executes them. That
order is the kernel's control flow on the call's values: loop bounds from the schedule row, the
sequence length, the number of query rows, the page size. Those values are all integers (launch
record, special registers, the schedule's and the sequence's words in global memory), so the tracer
runs the integer, predicate and uniform instructions of one representative thread on them, follows
its branches, and records every instruction it issues with the shared-memory address of each
mbarrier operation. Floating-point results, data loaded from the caches and shuffled values are
unknown (None): no branch of the attention kernel's loop depends on them except the warp vote that
skips the accumulator rescale, which the caller decides (`votes`). A branch on any other unknown
predicate falls through and is reported in `Trace.unknown_branches`.
"""
from __future__ import annotations

import ctypes
import math
import re
import struct
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

from .sass import Function, Instr

MASK = 0xFFFFFFFF
# sm_90 places a kernel's parameters at this offset of constant bank 0 (the first parameter of every
# kernel of the module is read from c[0x0][0x210]).
PARAM_BASE = 0x210


def s32(v: int) -> int:
    v &= MASK
    return v - (1 << 32) if v >> 31 else v


def f32_bits(x: float) -> int:
    try:
        return struct.unpack("<I", struct.pack("<f", x))[0]
    except OverflowError:
        return 0x7F800000 if x > 0 else 0xFF800000


def f32(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits & MASK))[0]


# Floating-point data the tracer cannot know (scores, cache contents, other lanes' values) takes this
# typical value, so that the branches on floating-point results (the division's range check, the
# sums' tests) take the path ordinary data takes.
TYPICAL = f32_bits(1.0)


# ---- the launch record ---------------------------------------------------------------------------------
_CTYPES = {"int": ctypes.c_int32, "tarn::geometry::CacheForm": ctypes.c_int32, "bool": ctypes.c_bool, "float": ctypes.c_float, "index_t": ctypes.c_int64,
           "int64_t": ctypes.c_int64}


def record_layout(header: Path, struct_name: str) -> Dict[str, Tuple[int, int]]:
    """Field -> (offset, size) of a launch record of the library's header, with the C layout rules
    (ctypes): the kernels read their parameters at these offsets past PARAM_BASE."""
    text = header.read_text()
    body = re.search(r"struct " + struct_name + r" \{(.*?)\n\};", text, re.S)
    if body is None:
        raise RuntimeError(f"no struct {struct_name} in {header}")
    fields = []
    for m in re.finditer(r"^\s*([A-Za-z_][\w:]*)\s*(\*?)\s*(?:__restrict__\s*)?(\w+);", body.group(1), re.M):
        ctype, pointer, name = m.groups()
        if ctype == "using":
            continue
        fields.append((name, ctypes.c_uint64 if pointer else _CTYPES[ctype]))
    record = type(struct_name, (ctypes.Structure,), {"_fields_": fields})
    return {name: (getattr(record, name).offset, ctypes.sizeof(kind)) for name, kind in fields}


class Memory:
    """Global memory the traced thread reads: named arrays of 32-bit words at fixed addresses; any
    other address reads as unknown."""

    def __init__(self):
        self.regions: List[Tuple[int, List[Optional[int]]]] = []
        self.ranges: Dict[str, Tuple[int, int]] = {}  # the reserved ranges by name
        self._next = 0x7F0000000000

    def place(self, words: List[Optional[int]], size_bytes: Optional[int] = None) -> int:
        base = self._next
        self.regions.append((base, words))
        self._next += ((size_bytes or 4 * len(words)) + 0xFFFFF) & ~0xFFFF
        return base

    def reserve(self, size_bytes: int, name: str) -> int:
        """An address range whose contents are unknown (the caches, the outputs)."""
        base = self.place([], size_bytes)
        self.ranges[name] = (base, base + size_bytes)
        return base

    def word(self, addr: int) -> Optional[int]:
        for base, words in self.regions:
            if base <= addr < base + 4 * len(words) and addr % 4 == 0:
                return words[(addr - base) // 4]
        return None


@dataclass
class Step:
    """One instruction as the traced thread issued it."""
    ins: Instr
    executed: bool                 # its guard held (an instruction whose guard fails still issues)
    address: Optional[int] = None  # shared-memory address of an mbarrier operation
    parity: Optional[int] = None   # the phase parity a try-wait waits for


@dataclass
class Trace:
    steps: List[Step] = field(default_factory=list)
    unknown_branches: List[int] = field(default_factory=list)  # addresses of branches taken as not taken


class Tracer:
    def __init__(self, fn: Function, constants: Dict[int, int], memory: Memory, tid: int, ctaid=(0, 0, 0),
                 votes: Callable[[Instr], bool] = lambda ins: False, limit: int = 2_000_000):
        self.fn, self.const, self.mem, self.tid, self.ctaid = fn, constants, memory, tid, ctaid
        self.votes, self.limit = votes, limit
        self.r: Dict[str, Optional[int]] = {}
        self.p: Dict[str, Optional[bool]] = {}
        self.vote_origin: Dict[str, Instr] = {}  # predicate -> the warp vote of unknown values that wrote it

    # -- operands -------------------------------------------------------------------------------------
    def reg(self, name: str) -> Optional[int]:
        if name in ("RZ", "URZ"):
            return 0
        # A register read before anything wrote it holds bits the code sets or clears before it tests
        # them (flags packed into one register): in a correct kernel its first contents decide no
        # branch, so they may be taken as 0. Unknown values are the ones set so (None).
        return self.r.get(name)

    def set(self, name: str, value: Optional[int]):
        if name not in ("RZ", "URZ"):
            self.r[name] = None if value is None else value & MASK

    @staticmethod
    def pair(name: str) -> str:
        m = re.fullmatch(r"(U?R)(\d+)", name)
        return f"{m.group(1)}{int(m.group(2)) + 1}" if m else name

    def pred(self, text: str) -> Optional[bool]:
        text = text.strip()
        neg = text.startswith("!")
        name = text.lstrip("!")
        if name in ("PT", "UPT"):
            v = True
        else:
            v = self.p.get(name)
        return None if v is None else (v != neg)

    def value(self, text: str) -> Optional[int]:
        """A source operand's 32-bit value, None when unknown."""
        t = text.strip()
        neg = t.startswith("-")
        inv = t.startswith("~")
        t = t.lstrip("-~").replace(".reuse", "")
        if t.startswith("|"):
            return None
        m = re.fullmatch(r"c\[0x0\]\[(0x[0-9a-f]+)\]", t)
        if m:
            v = self.const.get(int(m.group(1), 16))
        elif re.fullmatch(r"U?R(\d+|Z)", t):
            v = self.reg(t)
        elif re.fullmatch(r"0x[0-9a-f]+", t):
            v = int(t, 16)
        elif re.fullmatch(r"\d+", t):
            v = int(t)
        else:
            return None
        if v is None:
            return None
        if neg:
            v = -v
        if inv:
            v = ~v
        return v & MASK

    def value64(self, text: str) -> Optional[int]:
        t = text.strip().replace(".reuse", "")
        m = re.fullmatch(r"c\[0x0\]\[(0x[0-9a-f]+)\]", t)
        if m:
            lo, hi = self.const.get(int(m.group(1), 16)), self.const.get(int(m.group(1), 16) + 4)
        elif re.fullmatch(r"U?R\d+|U?RZ", t):
            lo, hi = self.reg(t), self.reg(self.pair(t)) if t not in ("RZ", "URZ") else 0
        else:
            v = self.value(t)
            return v
        return None if lo is None or hi is None else lo | hi << 32

    def address(self, text: str) -> Optional[int]:
        """[R18+UR5+0x38400], desc[UR14][R18.64+0x80], [R2.64]: the address, None when unknown."""
        inner = text.strip()
        if inner.startswith("desc["):
            inner = inner[inner.index("]") + 1:]
        inner = inner.strip("[]")
        total = 0
        for term in re.findall(r"[+-]?[^+-]+", inner.replace("+-", "-")):
            sign = -1 if term.startswith("-") else 1
            term = term.lstrip("+-")
            if term.endswith(".64"):
                v = self.value64(term[:-3])
            elif term.startswith("0x"):
                v = int(term, 16)
            elif term.endswith(".U32"):
                v = self.value(term[:-4])
            else:
                v = self.value(term)
            if v is None:
                return None
            total += sign * v
        return total

    # -- running ----------------------------------------------------------------------------------------
    def run(self) -> Trace:
        fn, code = self.fn, self.fn.code
        trace = Trace()
        i, calls = 0, []
        while i < len(code):
            if len(trace.steps) >= self.limit:
                raise RuntimeError(f"trace of {fn.name} longer than {self.limit} instructions")
            ins = code[i]
            guard = True if ins.guard is None else self.pred(ins.guard[1:])
            step = Step(ins, bool(guard))
            trace.steps.append(step)
            nxt = i + 1
            if guard is None and ins.op not in ("BRA",):
                # an instruction under an unknown guard: its results are unknown
                step.executed = True
                self.invalidate(ins)
            elif ins.op == "BRA":
                cond = guard
                extra = [o for o in ins.operands if re.fullmatch(r"!?U?P(\d|T)", o)]
                if cond and extra:
                    cond = self.pred(extra[0])
                if cond is None:
                    cond = self.unknown_branch(ins, trace)
                if cond:
                    nxt = fn.index(ins.branch_target())
            elif guard:
                if ins.op == "EXIT":
                    break
                if ins.op == "CALL":
                    calls.append(nxt)
                    nxt = fn.index(ins.branch_target())
                elif ins.op == "RET":
                    if not calls:
                        break
                    nxt = calls.pop()
                elif ins.op == "BPT":
                    raise RuntimeError(f"the traced thread reaches the trap at {ins.text()}")
                else:
                    self.execute(ins, step)
            i = nxt
        return trace

    def unknown_branch(self, ins: Instr, trace: Trace) -> bool:
        origin = self.vote_origin.get(ins.guard.lstrip("@!")) if ins.guard else None
        if origin is not None:
            taken = self.votes(origin)
            return taken if not ins.guard.startswith("@!") else not taken
        trace.unknown_branches.append(ins.addr)
        return False

    def invalidate(self, ins: Instr):
        for name in self.destinations(ins):
            if re.fullmatch(r"U?P\d", name):
                self.p[name] = None
            else:
                self.set(name, None)

    @staticmethod
    def width(ins: Instr) -> int:
        mods = ins.mods
        if "128" in mods:
            return 4
        if "64" in mods or "WIDE" in mods:
            return 2
        if ins.op == "CS2R":
            return 2
        m = re.match(r"(\d+)x(\d+)x\d+", mods[0]) if ins.op == "HGMMA" and mods else None
        if m:
            return int(m.group(2)) // 2
        if ins.op == "LDSM" and "4" in mods:
            return 4
        return 1

    def destinations(self, ins: Instr) -> List[str]:
        op = ins.op
        if op in ("ST", "STS", "STG", "STL", "STSM", "RED", "ATOMS", "LDGSTS", "BAR", "BRA", "EXIT", "WARPGROUP",
                  "DEPBAR", "LDGDEPBAR", "MEMBAR", "FENCE", "NOP", "CALL", "RET", "BPT", "BSSY", "BSYNC",
                  "WARPSYNC", "ARRIVES", "ERRBAR", "CCTL", "YIELD", "NANOSLEEP", "UCGABAR_ARV", "UCGABAR_WAIT"):
            return []
        ops = [o.replace(".reuse", "") for o in ins.operands]
        if not ops:
            return []
        if op in ("ISETP", "FSETP", "DSETP", "HSETP2", "PLOP3", "UISETP", "UPLOP3"):
            return [o for o in ops[:2] if o not in ("PT", "UPT")]
        out = []
        for o in ops:
            if re.fullmatch(r"U?P\d|U?PT", o):
                out.append(o)
                continue
            if re.fullmatch(r"U?R\d+|U?RZ", o):
                out.append(o)
                n = self.width(ins) if op not in ("SYNCS",) else 1
                name = o
                for _ in range(n - 1):
                    name = self.pair(name)
                    out.append(name)
                # predicates right after the register are carries/flags written by the instruction
                for extra in ops[len(out):]:
                    if re.fullmatch(r"U?P\d", extra) and op in ("IADD3", "LEA", "UIADD3", "ULEA", "LOP3", "ULOP3",
                                                               "IMAD", "SHF", "VOTE", "R2P"):
                        out.append(extra)
                    else:
                        break
            break
        return [o for o in out if o not in ("PT", "UPT")]

    def execute(self, ins: Instr, step: Step):
        op, mods, ops = ins.op, ins.mods, [o.replace(".reuse", "") for o in ins.operands]
        v = self.value
        try:
            handled = self._execute(op, mods, ops, v, ins, step)
        except (TypeError, IndexError, ValueError):
            handled = False
        if not handled:
            self.invalidate(ins)

    def fvalue(self, text: str) -> float:
        """A floating-point source operand: unknown values take the typical value."""
        t = text.strip().replace(".reuse", "")
        neg, absolute = t.startswith("-"), "|" in t
        t = t.lstrip("-").strip("|")
        if re.fullmatch(r"[-+]?(\d+\.\d*(e[-+]\d+)?|INF|NAN|QNAN)", t):
            x = float(t.replace("QNAN", "nan"))
        else:
            bits = self.value(t)
            x = f32(TYPICAL if bits is None else bits)
        x = abs(x) if absolute else x
        return -x if neg else x

    def _float(self, op, mods, ops) -> bool:
        fv = self.fvalue
        if op in ("FADD", "FMUL", "FFMA", "FMNMX", "FSEL", "MUFU", "FSETP", "SHFL"):
            pass
        else:
            return False
        if op == "SHFL":
            # a butterfly exchange: the partner lane holds a value like the thread's own
            self.set(ops[1], f32_bits(fv(ops[2])))
            return True
        if op == "FADD":
            self.set(ops[0], f32_bits(fv(ops[1]) + fv(ops[2])))
        elif op == "FMUL":
            self.set(ops[0], f32_bits(fv(ops[1]) * fv(ops[2])))
        elif op == "FFMA":
            self.set(ops[0], f32_bits(fv(ops[1]) * fv(ops[2]) + fv(ops[3])))
        elif op == "FMNMX":
            is_min = self.pred(ops[3])
            a, b = fv(ops[1]), fv(ops[2])
            self.set(ops[0], f32_bits(min(a, b) if is_min else max(a, b)))
        elif op == "FSEL":
            c = self.pred(ops[3])
            self.set(ops[0], f32_bits(fv(ops[1]) if c or c is None else fv(ops[2])))
        elif op == "MUFU":
            x = fv(ops[1])
            fn = mods[0]
            try:
                r = {"EX2": lambda: 2.0 ** x, "RCP": lambda: 1.0 / x, "LG2": lambda: math.log2(x),
                     "RSQ": lambda: x ** -0.5, "SQRT": lambda: x ** 0.5}[fn]()
            except (ZeroDivisionError, ValueError, KeyError, OverflowError):
                r = float("nan")
            self.set(ops[0], f32_bits(r))
        elif op == "FSETP":
            cmp = next(m for m in mods if m.rstrip("U") in ("EQ", "NE", "LT", "LE", "GT", "GE") or m in ("NUM", "NAN"))
            logic = next((m for m in mods if m in ("AND", "OR", "XOR")), "AND")
            a, b = fv(ops[2]), fv(ops[3])
            c = self.pred(ops[4]) if len(ops) > 4 else True
            unordered = a != a or b != b
            base = cmp.rstrip("U") if cmp not in ("NUM", "NAN") else cmp
            r = {"EQ": a == b, "NE": a != b and not unordered, "LT": a < b, "LE": a <= b, "GT": a > b,
                 "GE": a >= b, "NUM": not unordered, "NAN": unordered}[base]
            if cmp.endswith("U") and cmp not in ("NUM",):
                r = r or unordered
            c = True if c is None else c
            for dest, x in ((ops[0], r), (ops[1], not r)):
                if dest not in ("PT", "UPT"):
                    self.p[dest] = {"AND": x and c, "OR": x or c, "XOR": x != c}[logic]
        return True

    def _execute(self, op, mods, ops, v, ins, step) -> bool:
        if op in ("FADD", "FMUL", "FFMA", "FMNMX", "FSEL", "MUFU", "FSETP") or op == "SHFL" and "BFLY" in mods:
            return self._float(op, mods, ops)
        u = op.startswith("U") and op not in ("UMOV",) or op == "UMOV"
        base = op[1:] if op in ("UIADD3", "ULEA", "ULOP3", "USHF", "UISETP", "USEL", "UIMAD", "UMOV", "UPLOP3",
                                "ULDC", "UIADD3", "UPRMT") else op
        if base in ("MOV",):
            self.set(ops[0], v(ops[1]))
            return True
        if base == "LDC" or base == "ULDC":
            m = re.fullmatch(r"c\[0x0\]\[(0x[0-9a-f]+)\]", ops[1])
            if not m:
                return False
            off = int(m.group(1), 16)
            self.set(ops[0], self.const.get(off))
            if "64" in mods:
                self.set(self.pair(ops[0]), self.const.get(off + 4))
            return True
        if op == "S2R" or op == "S2UR":
            sr = ops[1]
            val = {"SR_TID.X": self.tid, "SR_TID.Y": 0, "SR_TID.Z": 0, "SR_LANEID": self.tid % 32,
                   "SR_CTAID.X": self.ctaid[0], "SR_CTAID.Y": self.ctaid[1], "SR_CTAID.Z": self.ctaid[2],
                   "SR_CgaCtaId": 0}.get(sr)
            self.set(ops[0], val)
            return True
        if op == "CS2R":
            val = 0 if ops[1] == "SRZ" else None
            self.set(ops[0], val)
            self.set(self.pair(ops[0]), val)
            return True
        if op == "R2UR":
            self.set(ops[0], v(ops[1]))
            return True
        if base == "IADD3":
            dest, rest = ops[0], ops[1:]
            carries = []
            while rest and re.fullmatch(r"U?P\d|U?PT", rest[0]):
                carries.append(rest.pop(0))
            a, b, c = (v(x) for x in rest[:3])
            cin = 0
            if "X" in mods:
                for x in rest[3:5]:
                    pv = self.pred(x)
                    if pv is None:
                        return False
                    cin += int(pv)
            if None in (a, b, c):
                return False
            total = a + b + c + cin
            self.set(dest, total)
            for k, cname in enumerate(carries):
                if cname not in ("PT", "UPT"):
                    self.p[cname] = bool((total >> (32 + k)) & 1)
            return True
        if op == "VIADD":
            a, b = v(ops[1]), v(ops[2])
            self.set(ops[0], None if None in (a, b) else a + b)
            return True
        if base == "IMAD":
            return self._imad(mods, ops)
        if base == "LEA":
            return self._lea(mods, ops)
        if base == "LOP3":
            dest, rest = ops[0], ops[1:]
            pdest = None
            if re.fullmatch(r"U?P\d|U?PT", dest):
                pdest, dest, rest = dest, rest[0], rest[1:]
            a, b, c, lut = v(rest[0]), v(rest[1]), v(rest[2]), v(rest[3])
            if None in (a, b, c, lut):
                return False
            out = 0
            for bit in range(32):
                idx = ((a >> bit & 1) << 2) | ((b >> bit & 1) << 1) | (c >> bit & 1)
                out |= (lut >> idx & 1) << bit
            self.set(dest, out)
            if pdest and pdest not in ("PT", "UPT"):
                self.p[pdest] = out != 0
            return True
        if base == "SHF":
            return self._shf(mods, ops)
        if base in ("ISETP",):
            return self._isetp(mods, ops)
        if base == "SEL":
            a, b, c = v(ops[1]), v(ops[2]), self.pred(ops[3])
            self.set(ops[0], None if c is None else (a if c else b))
            return True
        if base == "PLOP3":
            a, b, c = (self.pred(x) for x in ops[2:5])
            lut, lut2 = v(ops[5]), v(ops[6]) if len(ops) > 6 else 0
            for dest, table in ((ops[0], lut), (ops[1], lut2)):
                if dest in ("PT", "UPT"):
                    continue
                if None in (a, b, c):
                    self.p[dest] = None
                else:
                    self.p[dest] = bool(table >> ((int(a) << 2) | (int(b) << 1) | int(c)) & 1)
            return True
        if op in ("VOTEU", "VOTE") and "ALL" in mods or op in ("VOTEU", "VOTE") and "ANY" in mods:
            src = self.pred(ops[1])
            if op == "VOTE":
                # the source's own warp votes decide on data (the rescale skip): the caller says how
                src = self.votes(ins)
            dest = ops[0]
            if re.fullmatch(r"U?P\d", dest):
                self.p[dest] = src
                if src is None:
                    self.vote_origin[dest] = ins
                else:
                    self.vote_origin.pop(dest, None)
            else:
                self.set(dest, None)
            return True
        if op == "SHFL" and "IDX" in mods:
            # a warp-uniform value read from lane 0: the traced thread is lane 0 of its warp
            # (SHFL.IDX Pd, Rd, Ra, lane, clamp)
            lane = v(ops[3])
            self.set(ops[1], v(ops[2]) if lane == self.tid % 32 else None)
            return True
        if op == "IABS":
            x = v(ops[1])
            self.set(ops[0], None if x is None else abs(s32(x)))
            return True
        if op == "HFMA2" and "MMA" in mods and ops[1:] == ["-RZ", "RZ", "0", "0"]:
            self.set(ops[0], 0)  # ptxas's idiom for a zero
            return True
        if op in ("I2F", "I2FP") and len(ops) == 2:
            x = v(ops[1])
            if x is None:
                return False
            val = float(x if "U32" in mods else s32(x))
            if "RP" in mods:
                # rounded up, as the reciprocal-based division expects
                b = f32_bits(val)
                if f32(b) < val:
                    b += 1
                self.set(ops[0], b)
            else:
                self.set(ops[0], f32_bits(val))
            return True
        if op in ("F2I", "F2IP") and len(ops) == 2:
            x = self.fvalue(ops[1])
            if x != x or abs(x) >= 2.0 ** 32:
                return False
            self.set(ops[0], int(x))
            return True
        if op == "P2R":
            # P2R Rd, PR, Rb, mask: the predicates under mask packed into bits 0-6, or-ed with Rb's others
            mask, rb = v(ops[3]), v(ops[2])
            bits = 0
            for k in range(7):
                if mask >> k & 1:
                    pv = self.p.get(f"P{k}")
                    if pv is None:
                        return False
                    bits |= int(pv) << k
            self.set(ops[0], None if rb is None else (rb & ~mask) | bits)
            return True
        if op == "R2P":
            val, mask = v(ops[1]), v(ops[2])
            for k in range(7):
                if mask >> k & 1:
                    self.p[f"P{k}"] = None if val is None else bool(val >> k & 1)
            return True
        if base in ("IMNMX", "VIMNMX"):
            a, b = v(ops[1]), v(ops[2])
            is_min = self.pred(ops[3]) if len(ops) > 3 else None
            if None in (a, b) or is_min is None:
                return False
            if "U32" in mods:
                self.set(ops[0], min(a, b) if is_min else max(a, b))
            else:
                self.set(ops[0], min(s32(a), s32(b)) if is_min else max(s32(a), s32(b)))
            return True
        if op == "VIADDMNMX":  # min or max of (a + b) and c: the add wraps at 32 bits
            a, b, c = v(ops[1]), v(ops[2]), v(ops[3])
            is_min = self.pred(ops[4]) if len(ops) > 4 else None
            if None in (a, b, c) or is_min is None:
                return False
            total = (a + b) & 0xFFFFFFFF
            if "U32" in mods:
                self.set(ops[0], min(total, c) if is_min else max(total, c))
            else:
                self.set(ops[0], min(s32(total), s32(c)) if is_min else max(s32(total), s32(c)))
            return True
        if op == "LDGSTS":
            step.address = self.address(ops[1])
            return True
        if op == "ARRIVES":
            step.address = self.address(ops[-1])
            return True
        if op in ("STG",):
            step.address = self.address(ops[0])
            return True
        if op == "LDG":
            addr = self.address(ops[1])
            step.address = addr
            n = self.width(ins)
            name = ops[0]
            for k in range(n):
                self.set(name, None if addr is None else self.mem.word(addr + 4 * k))
                name = self.pair(name)
            return True
        if op == "SYNCS":
            if "PHASECHK" in mods:
                step.address = self.address(ops[1])
                par = v(ops[2])
                step.parity = None if par is None else par >> 31 & 1
                self.p[ops[0]] = True  # the model times the wait; the thread passes it
                return True
            if "ARRIVE" in mods:
                step.address = self.address(ops[1])
                return True
            if "EXCH" in mods:
                step.address = self.address(ops[1])
                return True
            return False
        if op in ("BAR", "WARPGROUP", "DEPBAR", "LDGDEPBAR", "MEMBAR", "FENCE", "NOP", "BSSY", "BSYNC", "WARPSYNC",
                  "STS", "STSM", "ST", "YIELD", "NANOSLEEP"):
            return True
        return False

    def _imad(self, mods, ops) -> bool:
        v = self.value
        dest = ops[0]
        rest = ops[1:]
        if "WIDE" in mods:
            a, b = v(rest[0]), v(rest[1])
            c = self.value64(rest[2])
            if None in (a, b, c):
                self.set(dest, None)
                self.set(self.pair(dest), None)
                return True
            prod = a * b if "U32" in mods else s32(a) * s32(b)
            total = (prod + c) & 0xFFFFFFFFFFFFFFFF
            self.set(dest, total)
            self.set(self.pair(dest), total >> 32)
            return True
        if "HI" in mods:
            a, b, c = v(rest[0]), v(rest[1]), v(rest[2])
            if None in (a, b, c):
                return False
            prod = a * b if "U32" in mods else s32(a) * s32(b)
            self.set(dest, (prod >> 32) + c)
            return True
        if "X" in mods:
            a, b, c = v(rest[0]), v(rest[1]), v(rest[2])
            carry = self.pred(rest[3]) if len(rest) > 3 else False
            if None in (a, b, c, carry):
                return False
            self.set(dest, a * b + c + int(carry))
            return True
        a, b, c = v(rest[0]), v(rest[1]), v(rest[2])
        if None in (a, b, c):
            # IMAD.MOV d, RZ, RZ, c and friends need only c
            if "MOV" in mods and c is not None:
                self.set(dest, c)
                return True
            return False
        self.set(dest, a * b + c)
        return True

    def _lea(self, mods, ops) -> bool:
        v = self.value
        dest, rest = ops[0], ops[1:]
        carry_out = None
        if re.fullmatch(r"U?P\d|U?PT", rest[0]):
            carry_out, rest = rest[0], rest[1:]
        if "HI" in mods:
            if "X" in mods:
                if "SX32" in mods:
                    a, b, sh = v(rest[0]), v(rest[1]), v(rest[2])
                    cin = self.pred(rest[3]) if len(rest) > 3 else False
                    if None in (a, b, sh, cin):
                        return False
                    hi = (s32(a) >> (32 - sh)) if sh else (-1 if s32(a) < 0 else 0)
                    self.set(dest, b + hi + int(cin))
                    return True
                a, b, c, sh = v(rest[0]), v(rest[1]), v(rest[2]), v(rest[3])
                cin = self.pred(rest[4]) if len(rest) > 4 else False
                if None in (a, b, c, sh, cin):
                    return False
                hi = ((c << sh) | (a >> (32 - sh))) & MASK
                self.set(dest, b + hi + int(cin))
                return True
            a, b, c, sh = v(rest[0]), v(rest[1]), v(rest[2]), v(rest[3])
            if None in (a, b, c, sh):
                return False
            hi = ((c << sh) | (a >> (32 - sh))) & MASK
            total = b + hi
            self.set(dest, total)
            if carry_out and carry_out not in ("PT", "UPT"):
                self.p[carry_out] = bool(total >> 32 & 1)
            return True
        a, b, sh = v(rest[0]), v(rest[1]), v(rest[2])
        if None in (a, b, sh):
            return False
        total = ((a << sh) & MASK) + b
        self.set(dest, total)
        if carry_out and carry_out not in ("PT", "UPT"):
            self.p[carry_out] = bool(total >> 32 & 1)
        return True

    def _shf(self, mods, ops) -> bool:
        v = self.value
        dest, lo, sh, hi = ops[0], v(ops[1]), v(ops[2]), v(ops[3])
        if None in (lo, sh, hi):
            return False
        sh &= 63 if ("U64" in mods or "S64" in mods) else 31
        signed = "S32" in mods or "S64" in mods
        wide = hi << 32 | lo
        if signed:
            wide = wide - (1 << 64) if hi >> 31 else wide
        if "L" in mods:
            res = (wide << sh) & 0xFFFFFFFFFFFFFFFF
            out = res >> 32 if "HI" in mods else res
        else:
            if "HI" in mods:
                # right shift of the high word alone (with the sign for .S32)
                x = s32(hi) if signed else hi
                out = x >> sh
            else:
                out = wide >> sh
        self.set(dest, out)
        return True

    def _isetp(self, mods, ops) -> bool:
        v = self.value
        cmp = next(m for m in mods if m in ("EQ", "NE", "LT", "LE", "GT", "GE"))
        logic = next((m for m in mods if m in ("AND", "OR", "XOR")), "AND")
        a, b = v(ops[2]), v(ops[3])
        c = self.pred(ops[4]) if len(ops) > 4 else True
        if None in (a, b):
            r = None
        else:
            if "U32" not in mods:
                a, b = s32(a), s32(b)
            r = {"EQ": a == b, "NE": a != b, "LT": a < b, "LE": a <= b, "GT": a > b, "GE": a >= b}[cmp]
        if "EX" in mods and r is not None:
            # The high words of a 64-bit compare; the carried predicate holds the low words' result:
            # equal high words defer to it (EQ, NE and the ordered compares alike).
            low = self.pred(ops[5]) if len(ops) > 5 else None
            if a == b:
                r = low
            elif cmp == "EQ":
                r = False
            elif cmp == "NE":
                r = True

        def combine(x):
            if x is None or c is None:
                if logic == "AND" and (x is False or c is False):
                    return False
                if logic == "OR" and (x is True or c is True):
                    return True
                return None
            return {"AND": x and c, "OR": x or c, "XOR": x != c}[logic]

        if ops[0] not in ("PT", "UPT"):
            self.p[ops[0]] = combine(r)
        if ops[1] not in ("PT", "UPT"):
            self.p[ops[1]] = combine(None if r is None else not r)
        return True

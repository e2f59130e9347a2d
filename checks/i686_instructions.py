"""Fails when a linked i686 file holds an instruction that a processor with
SSE2 and nothing newer cannot run (SSE3, SSSE3, SSE4, AVX and later, or an
extension of their era such as POPCNT or BMI), and says which instruction
set each file needs.

It reads the whole file, the toolchain's runtime included: the disassembly
of every piece of code that its link map places in .text (the map also says
where the exception tables and constructor lists that share .text lie, so
they are not read as code). Every instruction must be known to one of the
tables below; one that is not fails the check until it is classified.
A few look newer than they are, or run only after CPUID says the processor
has them; they are known by name, with the reason each is safe on an SSE2
processor (KNOWN_SAFE).

Usage: i686_instructions.py OBJDUMP FILE... (each FILE's map is FILE.map)"""
import bisect
import re
import subprocess
import sys
from collections import Counter
from dataclasses import dataclass, field

# --- the instruction sets ---------------------------------------------------------

CONDITIONS = "a ae b be c e g ge l le na nae nb nbe nc ne ng nge nl nle no np ns nz o p pe po s z".split()
SSE_COMPARES = "eq lt le unord neq nlt nle ord".split()


def words(text):
    return set(text.split())


# What an SSE2 processor runs, by the set that brought it. An MMX or SSE
# integer instruction on xmm registers is SSE2 (see instruction_set).
I686 = words("""
    aaa aad aam aas adc add and arpl bound bsf bsr bswap bt btc btr bts call cbw cdq clc cld cli
    clts cmc cmp cmps cmpxchg cmpxchg8b cpuid cwd cwde daa das dec div enter hlt idiv imul in inc
    ins int int1 int3 into invd invlpg iret iretd jcxz jecxz jmp lahf lar lds lea leave les lfs
    lgdt lgs lidt lldt lmsw lods loop loope loopne lsl lss ltr mov movs movsx movzx mul neg nop
    not or out outs pop popa popad popf popfd push pusha pushad pushf pushfd rcl rcr rdmsr rdpmc
    rdtsc ret retf rol ror rsm sahf sal sar sbb scas sgdt shl shld shr shrd sidt sldt smsw stc std
    sti stos str sub sysenter sysexit test ud0 ud1 ud2 verr verw wait wbinvd wrmsr xadd xchg xlat
    xor
    f2xm1 fabs fadd faddp fbld fbstp fchs fclex fnclex fcom fcomi fcomip fcomp fcompp fcos fdecstp
    fdiv fdivp fdivr fdivrp ffree ffreep fiadd ficom ficomp fidiv fidivr fild fimul fincstp finit
    fninit fist fistp fisub fisubr fld fld1 fldcw fldenv fldl2e fldl2t fldlg2 fldln2 fldpi fldz
    fmul fmulp fnop fnsave fnstcw fnstenv fnstsw fpatan fprem fprem1 fptan frndint frstor fsave
    fscale fsin fsincos fsqrt fst fstcw fstenv fstp fstsw fsub fsubp fsubr fsubrp ftst fucom
    fucomi fucomip fucomp fucompp fwait fxam fxch fxtract fyl2x fyl2xp1
    fcmovb fcmovbe fcmove fcmovnb fcmovnbe fcmovne fcmovnu fcmovu
    """) | {p + c for p in ("j", "set", "cmov") for c in CONDITIONS}
MMX = words("""
    emms movd movq packssdw packsswb packuswb paddb paddd paddsb paddsw paddusb paddusw paddw pand
    pandn pcmpeqb pcmpeqd pcmpeqw pcmpgtb pcmpgtd pcmpgtw pmaddwd pmulhw pmullw por pslld psllq
    psllw psrad psraw psrld psrlq psrlw psubb psubd psubsb psubsw psubusb psubusw psubw punpckhbw
    punpckhdq punpckhwd punpcklbw punpckldq punpcklwd pxor
    """)
SSE_INTEGER = words("pavgb pavgw pextrw pinsrw pmaxsw pmaxub pminsw pminub pmovmskb pmulhuw psadbw")
SSE = SSE_INTEGER | words("""
    addps addss andnps andps cmpps cmpss comiss cvtpi2ps cvtps2pi cvtsi2ss cvtss2si cvttps2pi
    cvttss2si divps divss fxrstor fxsave ldmxcsr maskmovq maxps maxss minps minss movaps movhlps
    movhps movlhps movlps movmskps movntps movntq movss movups mulps mulss orps prefetchnta
    prefetcht0 prefetcht1 prefetcht2 pshufw rcpps rcpss rsqrtps rsqrtss sfence shufps sqrtps
    sqrtss stmxcsr subps subss ucomiss unpckhps unpcklps xorps
    """) | {"cmp%s%s" % (c, s) for c in SSE_COMPARES for s in ("ps", "ss")}
SSE2 = words("""
    addpd addsd andnpd andpd clflush cmppd cmpsd comisd cvtdq2pd cvtdq2ps cvtpd2dq cvtpd2pi
    cvtpd2ps cvtpi2pd cvtps2dq cvtps2pd cvtsd2si cvtsd2ss cvtsi2sd cvtss2sd cvttpd2dq cvttpd2pi
    cvttps2dq cvttsd2si divpd divsd lfence maskmovdqu maxpd maxsd mfence minpd minsd movapd
    movdq2q movdqa movdqu movhpd movlpd movmskpd movntdq movnti movntpd movq2dq movsd movupd
    mulpd mulsd orpd paddq pause pmuludq pshufd pshufhw pshuflw pslldq psrldq psubq punpckhqdq
    punpcklqdq shufpd sqrtpd sqrtsd subpd subsd ucomisd unpckhpd unpcklpd xorpd
    """) | {"cmp%s%s" % (c, s) for c in SSE_COMPARES for s in ("pd", "sd")}

# What it does not run. Each set is named as processor makers name it.
BEYOND = {
    "SSE3": "addsubpd addsubps fisttp haddpd haddps hsubpd hsubps lddqu monitor movddup movshdup "
            "movsldup mwait",
    "SSSE3": "pabsb pabsd pabsw palignr phaddd phaddsw phaddw phsubd phsubsw phsubw pmaddubsw "
             "pmulhrsw pshufb psignb psignd psignw",
    "SSE4.1": "blendpd blendps blendvpd blendvps dppd dpps extractps insertps movntdqa mpsadbw "
              "packusdw pblendvb pblendw pcmpeqq pextrb pextrd pextrq phminposuw pinsrb pinsrd "
              "pinsrq pmaxsb pmaxsd pmaxud pmaxuw pminsb pminsd pminud pminuw pmovsxbd pmovsxbq "
              "pmovsxbw pmovsxdq pmovsxwd pmovsxwq pmovzxbd pmovzxbq pmovzxbw pmovzxdq pmovzxwd "
              "pmovzxwq pmuldq pmulld ptest roundpd roundps roundsd roundss",
    "SSE4.2": "crc32 pcmpestri pcmpestrm pcmpgtq pcmpistri pcmpistrm",
    "SSE4a": "extrq insertq movntsd movntss",
    "POPCNT": "popcnt",
    "LZCNT": "lzcnt",
    "BMI1": "andn bextr blsi blsmsk blsr tzcnt",
    "BMI2": "bzhi mulx pdep pext rorx sarx shlx shrx",
    "MOVBE": "movbe",
    "AES": "aesdec aesdeclast aesenc aesenclast aesimc aeskeygenassist",
    "PCLMULQDQ": "pclmulqdq pclmullqlqdq pclmulhqlqdq pclmullqhqdq pclmulhqhqdq",
    "RDRAND": "rdrand",
    "RDSEED": "rdseed",
    "ADX": "adcx adox",
    "SHA": "sha1msg1 sha1msg2 sha1nexte sha1rnds4 sha256msg1 sha256msg2 sha256rnds2",
    "XSAVE": "xgetbv xrstor xrstors xsave xsavec xsaveopt xsaves xsetbv",
    "RDTSCP": "rdtscp",
    "CLFLUSHOPT": "clflushopt",
    "CLWB": "clwb",
    "TSX": "xabort xbegin xend xtest",
    "CET": "endbr32 endbr64 incsspd rdsspd rstorssp saveprevssp setssbsy wrssd wrussd clrssbsy",
    "3DNow!": "femms pavgusb pf2id pf2iw pfacc pfadd pfcmpeq pfcmpge pfcmpgt pfmax pfmin pfmul "
              "pfnacc pfpnacc pfrcp pfrcpit1 pfrcpit2 pfrsqit1 pfrsqrt pfsub pfsubr pi2fd pi2fw "
              "pmulhrw pswapd prefetch prefetchw",
}
AVX_MASK = re.compile(r"^k(add|and|andn|mov|not|or|ortest|shiftl|shiftr|test|unpck|xnor|xor)[bwdq]?$")
ALLOWED = ("i686", "MMX", "SSE", "SSE2")  # in order: each needs the ones before it

# Prefixes that the disassembler prints as words of their own.
PREFIXES = words("lock rep repz repe repnz repne data16 data32 addr16 addr32 cs ds es fs gs ss")
STRING_OPERATIONS = words("movs cmps scas lods stos ins outs")
REPEATS = words("rep repz repe repnz repne")


@dataclass(frozen=True)
class Known:
    """An instruction that looks beyond SSE2 and is safe, and why."""
    runs_as: str       # the set it needs on any processor; "" when it runs only after CPUID offers it
    reason: str
    pieces: tuple = ()  # the code pieces (section names) it is safe in; empty: anywhere


RANDOM_DEVICE = ("libstdc++'s std::random_device, whose constructor runs it only after CPUID "
                 "says the processor has it (our code makes no random_device; its members are "
                 "linked because libstdc++'s string code names its constructor)")

# Each case by name, with the reason it runs on an SSE2 processor.
KNOWN_SAFE = {
    "tzcnt": Known("i686", "GCC's `rep bsf` (tzcnt's bytes) for a count of trailing zeros, "
                   "whose result for zero C leaves undefined: without BMI1 the processor "
                   "ignores the rep prefix and runs bsf, which gives the same count for every "
                   "other value"),
    "repz ret": Known("i686", "a return with a rep prefix, for the branch predictors of AMD's K8 "
                      "and K10; every processor ignores the prefix"),
    "rdrand": Known("", RANDOM_DEVICE, (".text$_ZNSt12_GLOBAL__N_112__x86_rdrandEPv",
                                        ".text$_ZNSt12_GLOBAL__N_119__x86_rdseed_rdrandEPv")),
    "rdseed": Known("", RANDOM_DEVICE, (".text$_ZNSt12_GLOBAL__N_112__x86_rdseedEPv",
                                        ".text$_ZNSt12_GLOBAL__N_119__x86_rdseed_rdrandEPv")),
}


# --- the link map -------------------------------------------------------------------

@dataclass(frozen=True)
class Piece:
    """One input section that the link placed in the output section .text."""
    name: str
    start: int
    size: int
    origin: str  # the object (or archive member) it came from

    @property
    def end(self):
        return self.start + self.size

    @property
    def is_code(self):
        return (self.name in (".text", ".init", ".fini") or self.name.startswith((".text$", ".text."))) \
            and self.size > 0


@dataclass
class LinkMap:
    pieces: list = field(default_factory=list)   # in .text, by address
    symbols: list = field(default_factory=list)  # (address, name), by address

    def name_at(self, address, piece):
        """The function at the address: the map's symbol before it within
        its piece, or else the piece's own name (local functions of an
        object have their own pieces but no symbol in the map)."""
        i = bisect.bisect_right(self.symbols, (address, "\U0010ffff")) - 1
        if i >= 0 and self.symbols[i][0] >= piece.start:
            return self.symbols[i][1]
        return piece.name


INPUT = re.compile(r"^ (\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
INPUT_NAME = re.compile(r"^ (\.\S+)$")
NUMBERS = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
SYMBOL = re.compile(r"^\s+0x([0-9a-f]+)\s+([^\s\[].*)$")


def read_map(path):
    """The pieces of .text and the symbols of a GNU ld map."""
    link = LinkMap()
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("Linker script and memory map", 1)[-1].splitlines()
    in_text = False
    pending = None
    for line in lines:
        if line[:1] not in ("", " "):  # an output section, or the end of one
            in_text = line.split()[0] == ".text"
            pending = None
            continue
        if not in_text:
            continue
        numbers = NUMBERS.match(line)
        if pending and numbers:
            link.pieces.append(Piece(pending, int(numbers[1], 16), int(numbers[2], 16), numbers[3]))
        elif (m := INPUT.match(line)):
            link.pieces.append(Piece(m[1], int(m[2], 16), int(m[3], 16), m[4]))
        elif not numbers and (m := SYMBOL.match(line)) and " = " not in m[2]:
            link.symbols.append((int(m[1], 16), m[2].strip()))
        pending = m[1] if (m := INPUT_NAME.match(line)) else None
    link.pieces.sort(key=lambda p: p.start)
    link.symbols.sort()
    return link


# --- the disassembly ----------------------------------------------------------------

LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(\S.*)$")


def disassemble(objdump, path, start=None, stop=None):
    """{address: instruction text} of the file's .text, Intel syntax."""
    command = [objdump, "-d", "-M", "intel", "--insn-width=16", "-j", ".text", path]
    if start is not None:
        command += ["--start-address=0x%x" % start, "--stop-address=0x%x" % stop]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return {int(m[1], 16): m[3].strip() for m in map(LINE.match, out.splitlines()) if m}


def code_instructions(objdump, path, link):
    """[(address, text, piece)] of every instruction in the code pieces. One
    pass reads the whole file; a piece whose first byte that pass did not
    find as the start of an instruction (the bytes before it ran into it) is
    read again on its own. Returns them and the number read again."""
    everything = disassemble(objdump, path)
    ordered = sorted(everything)
    found = []
    again = 0
    for piece in (p for p in link.pieces if p.is_code):
        source = everything
        if piece.start in everything:
            addresses = ordered[bisect.bisect_left(ordered, piece.start):bisect.bisect_left(ordered, piece.end)]
        else:
            source = disassemble(objdump, path, piece.start, piece.end)
            addresses = sorted(a for a in source if piece.start <= a < piece.end)
            again += 1
        found += [(a, source[a], piece) for a in addresses]
    return found, again


# --- classification -----------------------------------------------------------------

def split_instruction(text):
    """(prefix words, mnemonic, operands)."""
    parts = text.split()
    prefixes = []
    while len(parts) > 1 and parts[0] in PREFIXES:
        prefixes.append(parts.pop(0))
    return prefixes, parts[0], " ".join(parts[1:])


def instruction_set(mnemonic, operands):
    """The set that brought the instruction, or None when no table knows it."""
    if mnemonic == "pextrw" and "PTR" in operands.split(",")[0]:
        return "SSE4.1"  # pextrw to memory came with SSE4.1
    if mnemonic in MMX | SSE_INTEGER and "xmm" in operands:
        return "SSE2"
    for name, table in zip(ALLOWED, (I686, MMX, SSE, SSE2)):
        if mnemonic in table:
            return name
    for name, names in BEYOND.items():
        if mnemonic in names.split():
            return name
    if (mnemonic.startswith("v") and mnemonic not in ("verr", "verw")) or "ymm" in operands or "zmm" in operands:
        return "AVX or later"
    if AVX_MASK.match(mnemonic):
        return "AVX-512"
    return None


def known_safe(prefixes, mnemonic, piece):
    """(name, Known) when the instruction is a known safe case, else None."""
    for name in (" ".join(prefixes[-1:] + [mnemonic]), mnemonic):
        known = KNOWN_SAFE.get(name)
        if known and (not known.pieces or piece.name in known.pieces):
            return name, known
    return None


@dataclass
class Verdict:
    counts: Counter = field(default_factory=Counter)     # set: instructions
    safe: Counter = field(default_factory=Counter)       # known safe case: instructions
    first: dict = field(default_factory=dict)            # set or safe case: where first seen
    bad: list = field(default_factory=list)              # lines that fail the check

    def needs(self):
        return max((s for s in ALLOWED if self.counts[s]), key=ALLOWED.index, default="i686")


def judge(instructions, link):
    verdict = Verdict()
    for address, text, piece in instructions:
        prefixes, mnemonic, operands = split_instruction(text)
        where = "0x%x %s in %s (%s)" % (address, text, link.name_at(address, piece), piece.origin)
        known = known_safe(prefixes, mnemonic, piece)
        if known:
            verdict.safe[known[0]] += 1
            if known[1].runs_as:
                verdict.counts[known[1].runs_as] += 1
            verdict.first.setdefault(known[0], where)
            continue
        name = instruction_set(mnemonic, operands)
        if set(prefixes) & REPEATS and mnemonic not in STRING_OPERATIONS:
            name = None  # a rep prefix on anything else is a newer instruction or unknown
        if name in ALLOWED:
            verdict.counts[name] += 1
            verdict.first.setdefault(name, where)
        else:
            verdict.bad.append("%s: %s" % (name or "no table knows it", where))
    return verdict


def check_file(objdump, path):
    link = read_map(path + ".map")
    code = [p for p in link.pieces if p.is_code]
    if not code:
        print("i686_instructions: %s.map places no code in .text" % path)
        return False
    instructions, again = code_instructions(objdump, path, link)
    verdict = judge(instructions, link)
    other = sum(p.size for p in link.pieces if not p.is_code)
    print("i686_instructions: %s: %d instructions in %d pieces of code (%d read on their own), "
          "%d bytes of .text that are not code (%s)" % (
              path, len(instructions), len(code), again, other,
              ", ".join(sorted({p.name for p in link.pieces if not p.is_code and p.size}))))
    for name in ALLOWED:
        if verdict.counts[name]:
            print("  %-6s %7d, first at %s" % (name, verdict.counts[name], verdict.first[name]))
    for name, count in sorted(verdict.safe.items()):
        print("  safe: %s, %d times, first at %s: %s" % (name, count, verdict.first[name],
                                                         KNOWN_SAFE[name].reason))
    for line in verdict.bad[:40]:
        print("  BEYOND SSE2 %s" % line)
    if len(verdict.bad) > 40:
        print("  ... and %d more" % (len(verdict.bad) - 40))
    print("  needs: %s%s" % (verdict.needs(), "" if not verdict.bad else
                             " and more (%d instructions beyond SSE2)" % len(verdict.bad)))
    return not verdict.bad


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    objdump, files = argv[0], argv[1:]
    results = [check_file(objdump, f) for f in files]
    print("i686_instructions: %d of %d files need no more than SSE2" % (sum(results), len(results)))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

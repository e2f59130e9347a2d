"""The i686 instruction check finds what it is for: two small programs linked
here with their maps, one holding an instruction of each newer set among
ones an SSE2 processor runs, the other only the latter and the known safe
cases. The first must fail, naming each planted instruction's set and
nothing else; the second must pass and need SSE2. Both carry bytes of an
SSE4.1 instruction in an exception table, which is not code and must not be
read as such.
Usage: i686_instructions_test.py COMPILER OBJDUMP"""
import os
import re
import subprocess
import sys
import tempfile
from collections import Counter

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "i686_instructions.py")

# (instruction, what the check says of it: a set beyond SSE2, "safe: NAME",
# or None when an SSE2 processor runs it)
RUNS = [
    ("pxor xmm0, xmm1", None),
    ("paddb mm0, mm1", None),
    ("movups xmm0, [eax]", None),
    ("cmove eax, ebx", None),
    ("fld DWORD PTR [eax]", None),
    ("pause", None),
    ("nop DWORD PTR [eax+eax*1+0x0]", None),
    ("pextrw eax, xmm0, 1", None),
    ("rep bsf eax, ebx", "safe: tzcnt"),
    ("rep ret", "safe: repz ret"),
]
BEYOND = [
    ("haddps xmm0, xmm1", "SSE3"),
    ("fisttp DWORD PTR [eax]", "SSE3"),
    ("pshufb xmm0, xmm1", "SSSE3"),
    ("pminsd xmm0, xmm1", "SSE4.1"),
    ("pextrw WORD PTR [eax], xmm0, 1", "SSE4.1"),
    ("crc32 eax, ebx", "SSE4.2"),
    ("popcnt eax, ebx", "POPCNT"),
    ("lzcnt eax, ebx", "LZCNT"),
    ("andn eax, ebx, ecx", "BMI1"),
    ("vaddps ymm0, ymm1, ymm2", "AVX or later"),
    ("rdrand eax", "RDRAND"),  # outside std::random_device, where nothing asks CPUID first
    ("clzero", "no table knows it"),
]
# ptest xmm0, xmm0 as data in an exception table, which the link puts in .text
NOT_CODE = '\t.section .gcc_except_table,"dr"\n\t.byte 0x66, 0x0f, 0x38, 0x17, 0xc0\n'


def link(compiler, folder, name, lines):
    source = os.path.join(folder, name + ".s")
    with open(source, "w") as f:
        f.write("\t.intel_syntax noprefix\n\t.text\n\t.globl _start\n_start:\n")
        f.writelines("\t%s\n" % line for line, _ in lines)
        f.write("\tret\n" + NOT_CODE)
    program = os.path.join(folder, name + ".exe")
    subprocess.run([compiler, "-nostdlib", "-Wl,-e,_start", "-Wl,-Map=%", "-o", program, source],
                   check=True, timeout=60)
    return program


def run_check(objdump, program):
    done = subprocess.run([sys.executable, CHECK, objdump, program], capture_output=True, text=True,
                          timeout=60)
    print(done.stdout, end="")
    return done.returncode, done.stdout


def expect(failures, what, got, want):
    if got != want:
        failures.append("%s: got %s, want %s" % (what, got, want))


def said(output):
    beyond = Counter(re.findall(r"BEYOND SSE2 (.*?): 0x", output))
    safe = set(re.findall(r"safe: (.*?), \d+ times", output))
    needs = re.findall(r"needs: (\S+)", output)
    return beyond, safe, needs


def main(argv):
    compiler, objdump = argv
    failures = []
    safe = {v[len("safe: "):] for _, v in RUNS if v}
    with tempfile.TemporaryDirectory() as folder:
        code, output = run_check(objdump, link(compiler, folder, "beyond", RUNS + BEYOND))
        beyond, found_safe, _ = said(output)
        expect(failures, "exit status with newer instructions", code, 1)
        expect(failures, "the sets named", beyond, Counter(v for _, v in BEYOND))
        expect(failures, "the safe cases named", found_safe, safe)

        code, output = run_check(objdump, link(compiler, folder, "within", RUNS))
        beyond, found_safe, needs = said(output)
        expect(failures, "exit status within SSE2", code, 0)
        expect(failures, "the sets named", beyond, Counter())
        expect(failures, "the safe cases named", found_safe, safe)
        expect(failures, "what it needs", needs, ["SSE2"])
    for failure in failures:
        print("FAIL", failure)
    print("i686_instructions_test: %s" % ("FAILED" if failures else "the check finds what was planted"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Tests of the 16-bit build's checks (target/check): each finds what it is
for in a sample and nothing in a good one.

usage: check_test.py SOURCE_DIR CLANG"""
import subprocess
import sys

failures = 0


def expect(what, condition, detail=""):
    global failures
    print(("[ OK ] " if condition else "[FAIL] ") + what + ("" if condition else ": " + detail))
    failures += 0 if condition else 1


def run(args):
    return subprocess.run([sys.executable] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def main():
    source, clang = sys.argv[1], sys.argv[2]
    samples = source + "/tests/target/check_samples"
    includes = ["-nostdinc", "-I" + source + "/target/include"]

    calls = run([source + "/target/check/check_calls.py", clang, samples + "/calls.c"] + includes)
    expect("the call check fails on the sample", calls.returncode == 1, calls.stderr)
    findings = [line for line in calls.stderr.splitlines() if line.startswith(samples)]
    lines = open(samples + "/calls.c").read().splitlines()
    bad = [n for n, text in enumerate(lines, start=1) if "BAD" in text]
    found = sorted({int(line.split(":")[1]) for line in findings})
    expect("it reports every marked line and no other", found == bad, f"reported {found}, marked {bad}")
    expect("the struct result is named", any("GivePair returns a struct" in f for f in findings), calls.stderr)

    good = run([source + "/target/check/check_calls.py", clang, source + "/target/src/crt_memory.c"] + includes +
               ["-I" + source + "/target/src"])
    expect("the call check passes the C library", good.returncode == 0, good.stderr)

    c99 = subprocess.run(["sh", "-c", "printf 'void f(void) { for (int i = 0; i < 2; ++i) { } }\\n' > /tmp/cck_c99.c"])
    later = run([source + "/target/check/check_calls.py", clang, "/tmp/cck_c99.c"] + includes)
    expect("a C99 declaration is refused", later.returncode == 1 and c99.returncode == 0, later.stderr)

    lost = run([source + "/target/check/check_asm.py", samples + "/lost_high_word.asm", "sw.c"])
    expect("the assembly check finds the lost high word", lost.returncode == 1 and "high word" in lost.stderr,
           lost.stderr)
    kept = run([source + "/target/check/check_asm.py", samples + "/kept_high_word.asm", "sw.c"])
    expect("and passes the code that keeps it", kept.returncode == 0, kept.stderr)
    print(f"{7 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

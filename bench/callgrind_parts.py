#!/usr/bin/env python3
"""Host instructions per received frame of the saturated 1 Mbit/s replay, by part.

    bench/callgrind_parts.py [--console] BUILD_DIR [LOG]

Runs BUILD_DIR/bench/bench_rx_ring_count under callgrind on the first 10,000
and the first 20,000 frames of LOG (the saturated log that cck_bench writes,
/tmp/cck_bench_saturated.log by default) and prints the difference per frame,
so that the start of the process drops out. Instruction counts are the same
from run to run, whatever else the machine does. A part is the source file an
instruction comes from (inlined code counts where it was written).

With --console it counts the benchmark's console row instead:
BUILD_DIR/bench/bench_recv_irq_1m, recv_irq printing a line per frame, its
output going to a file as cck_bench has it (the line count is checked).
"""
import collections
import os
import re
import subprocess
import sys
import tempfile

PARTS = [
    ("log reading", r"candump|recording_file"),
    ("bus model", r"^virtual_bus/"),
    ("scheduler", r"scheduler"),
    ("driver", r"^can_driver/"),
    ("controller model",
     r"^virtual_board/.*(can_controller|receive_fifo|acceptance_filter|frame_image|error_counters|bit_timing|controller_regs)"),
    ("service calls, pacing and idle detector", r"^virtual_board/"),
    ("program and runtime", r"^(controller_runtime|bench|demos)/"),
]
OTHER = "C and C++ libraries"


def part_of(path):
    for name, pattern in PARTS:
        if re.search(pattern, path):
            return name
    return OTHER


def source_dir(build):
    """The sources the build was made from, as the debug information names them."""
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip() + "/"
    sys.exit(f"{build}: no CMakeCache.txt with the source directory")


PROGRAMS = {
    False: "bench_rx_ring_count",
    True: "bench_recv_irq_1m",
}


def count(build, log, frames, workdir, console):
    cut = os.path.join(workdir, f"frames{frames}.log")
    with open(log) as src, open(cut, "w") as dst:
        for i, line in enumerate(src):
            if i == frames:
                break
            dst.write(line)
    out = os.path.join(workdir, f"callgrind{frames}.out")
    printed = os.path.join(workdir, f"console{frames}.txt")
    with open(printed, "w") as console_file:
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        os.path.join(build, "bench", PROGRAMS[console]), "--clock", "virtual", "--bitrate",
                        "1000000", "--peer", "none", "--replay", cut, "--key-at", "3000"],
                       check=True, stdout=console_file, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if console:
        # recv_irq's greeting, a line per frame, and its goodbye.
        with open(printed, "rb") as console_file:
            lines = console_file.read().count(b"\n")
        if lines != frames + 2:
            sys.exit(f"{PROGRAMS[console]}: {lines} console lines for {frames} frames")
    text = subprocess.run(["callgrind_annotate", "--auto=no", "--threshold=100", out], check=True,
                          capture_output=True, text=True).stdout
    source = source_dir(build)
    parts = collections.Counter()
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+) \([ \d.]+%\)\s+(\S+?):", line)
        if m and "PROGRAM TOTALS" not in line:
            parts[part_of(m.group(2).replace(source, ""))] += int(m.group(1).replace(",", ""))
    return parts


def main():
    args = sys.argv[1:]
    console = "--console" in args
    args = [a for a in args if a != "--console"]
    if len(args) not in (1, 2):
        sys.exit(__doc__)
    build = args[0]
    log = args[1] if len(args) == 2 else "/tmp/cck_bench_saturated.log"
    if not os.path.exists(log):
        sys.exit(f"{log}: missing (cck_bench writes it on every run)")
    with tempfile.TemporaryDirectory() as workdir:
        short = count(build, log, 10000, workdir, console)
        long = count(build, log, 20000, workdir, console)
    total = 0
    print("| part | instructions per frame |")
    print("|---|---|")
    for name in sorted(set(short) | set(long), key=lambda n: short[n] - long[n]):
        per = (long[name] - short[name]) / 10000
        total += per
        print(f"| {name} | {per:,.0f} |")
    print(f"| total | {total:,.0f} |")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Host instructions per received frame of the saturated 1 Mbit/s replay, by part.

    bench/callgrind_parts.py BUILD_DIR [LOG]

Runs BUILD_DIR/bench/bench_rx_ring_count under callgrind on the first 10,000
and the first 20,000 frames of LOG (the saturated log that cck_bench writes,
/tmp/cck_bench_saturated.log by default) and prints the difference per frame,
so that the start of the process drops out. Instruction counts are the same
from run to run, whatever else the machine does. A part is the source file an
instruction comes from (inlined code counts where it was written).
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


def count(build, log, frames, workdir):
    cut = os.path.join(workdir, f"frames{frames}.log")
    with open(log) as src, open(cut, "w") as dst:
        for i, line in enumerate(src):
            if i == frames:
                break
            dst.write(line)
    out = os.path.join(workdir, f"callgrind{frames}.out")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                    os.path.join(build, "bench", "bench_rx_ring_count"), "--clock", "virtual", "--bitrate",
                    "1000000", "--peer", "none", "--replay", cut, "--key-at", "3000"],
                   check=True, capture_output=True)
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
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    build = sys.argv[1]
    log = sys.argv[2] if len(sys.argv) == 3 else "/tmp/cck_bench_saturated.log"
    if not os.path.exists(log):
        sys.exit(f"{log}: missing (cck_bench writes it on every run)")
    with tempfile.TemporaryDirectory() as workdir:
        short = count(build, log, 10000, workdir)
        long = count(build, log, 20000, workdir)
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

"""Benchmark (not part of the test run): boards joined to a bus server at
1 Mbit/s, a python-can client sending flat out through socketcand, frames
counted and checksummed inside the receiving programs (bench/rx_tally.c,
built for 1 Mbit/s), beside a board in one process receiving the same frames.

    python3 tests/tools/bus_benchmark.py BUILD_DIR [--boards 1,4,16,64] [--lengths 0,8] [--frames 20000]

For each number of boards and frame length it prints how full the bus ran,
how many programs received every frame in order (their tally against the
in-process board's), and the host CPU per frame of the server, of each
joined board (mean) and of the board in one process on the realtime clock.

The bus's share of its physical frame rate is measured on the server's own
recording: the frames' exact lengths in bits (stuff bits counted, with the
3 bits of intermission), over the time they took, from the tenth frame on:
python-can's client sends its first frames some milliseconds apart (about
5 ms after the first), before it runs flat out.
"""
import argparse
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

import can

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

LINE = re.compile(r"^\((\d+)\.(\d{6})\) \S+ ([0-9A-F]+)#([0-9A-F]*)")
TALLY = re.compile(rb"frames=(\d+) hash=([0-9A-F]{8})\n\r")
END_LINE = "(1700000000.000000) can0 7FF#\n"
BIT_RATE = 1_000_000
SENDER_START = 10  # frames of the sender's start-up, left out of the bus's share


def frames_for(length, count):
    """Standard frames of `length` bytes; with data, a counter in the first bytes."""
    out = []
    for i in range(count):
        data = (i.to_bytes(4, "big") + b"\x55\xAA\x55\xAA")[:length] if length else b""
        out.append((0x100, data))
    return out


def crc15(bits):
    crc = 0
    for b in bits:
        top = ((crc >> 14) & 1) ^ b
        crc = (crc << 1) & 0x7FFF
        if top:
            crc ^= 0x4599
    return crc


def frame_bits(ident, data):
    """Bits a standard data frame takes on the bus, intermission included."""
    bits = [0] + [(ident >> (10 - i)) & 1 for i in range(11)] + [0, 0, 0]
    bits += [(len(data) >> (3 - i)) & 1 for i in range(4)]
    for byte in data:
        bits += [(byte >> (7 - i)) & 1 for i in range(8)]
    crc = crc15(bits)
    bits += [(crc >> (14 - i)) & 1 for i in range(15)]
    stuffed = 0
    run = 0
    last = None
    for b in bits:
        if b == last:
            run += 1
        else:
            run = 1
            last = b
        if run == 5:
            stuffed += 1
            last = 1 - b
            run = 1
    return len(bits) + stuffed + 13


def read_log(path):
    out = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if m:
                out.append((int(m.group(1)) * 1_000_000 + int(m.group(2)), int(m.group(3), 16),
                            bytes.fromhex(m.group(4))))
    return out


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def candump(frames, path):
    with open(path, "w") as f:
        for ident, data in frames:
            f.write("(1700000000.000000) can0 %03X#%s\n" % (ident, data.hex().upper()))
        f.write(END_LINE)


def in_process(build, log, clock):
    """The tally and host CPU seconds of a board in one process replaying the log."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run([os.path.join(build, "bench/bench_rx_tally"), "--clock", clock, "--bitrate",
                          str(BIT_RATE), "--peer", "none", "--replay", log, "--time-limit", "600000"],
                         capture_output=True, timeout=600, check=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    m = TALLY.search(out)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return (m.group(0) if m else out), cpu


def joined(build, frames, boards, tmp):
    with bench.Bench(build) as b:
        server_log = os.path.join(tmp, "server.log")
        server, link, sc = b.server("--bitrate", str(BIT_RATE), "--record", server_log, socketcand=True)
        procs = [b.start([os.path.join(build, "bench/bench_rx_tally"), "--bus", f"127.0.0.1:{link}"])
                 for _ in range(boards)]
        for p in procs:
            p.wait_output(r"ready\n\r", timeout=6 * bench.WAIT)
        # The programs end after their tally: their CPU time is the children's, less the server's.
        children_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        board_before = sum(cpu_seconds(p.p.pid) for p in procs)
        server_before = cpu_seconds(server.p.pid)
        sender = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        for ident, data in frames:
            sender.send(can.Message(arbitration_id=ident, is_extended_id=False, data=data))
        sender.send(can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b""))
        tallies = []
        for p in procs:
            try:
                tallies.append(p.wait_output(TALLY.pattern, timeout=6 * bench.WAIT).group(0))
            except AssertionError:
                tallies.append(None)
        server_total = cpu_seconds(server.p.pid)
        server_cpu = server_total - server_before
        sender.shutdown()
        errors = [p.err for p in procs if p.err]
        for p in procs:
            p.kill(signal.SIGTERM)
            p.wait_exit()
        server.kill(signal.SIGINT)
        server.wait_exit()
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        board_cpu = (children.ru_utime + children.ru_stime - children_before.ru_utime - children_before.ru_stime
                     - server_total - board_before)
        return tallies, board_cpu / max(1, boards), server_cpu, read_log(server_log), errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--boards", default="1,4,16,64")
    ap.add_argument("--lengths", default="0,8")
    ap.add_argument("--frames", type=int, default=20000)
    args = ap.parse_args()
    ok = True
    print("| data bytes | boards | frames | bus share of the physical frame rate | programs with every frame in order "
          "| server CPU per frame | each board's CPU per frame (mean) | in-process board's CPU per frame |")
    print("|---|---|---|---|---|---|---|---|")
    for length in [int(x) for x in args.lengths.split(",")]:
        frames = frames_for(length, args.frames)
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "frames.log")
            candump(frames, log)
            expected, _ = in_process(build=args.build, log=log, clock="virtual")
            _, local_cpu = in_process(build=args.build, log=log, clock="realtime")
            for boards in [int(x) for x in args.boards.split(",")]:
                tallies, board_cpu, server_cpu, carried, errors = joined(args.build, frames, boards, tmp)
                ours = [f for f in carried if f[1] == 0x100]
                steady = ours[SENDER_START:]
                bits = sum(frame_bits(f[1], f[2]) for f in steady[1:])
                span = steady[-1][0] - steady[0][0] if len(steady) > 1 else 0
                share = bits * 1e6 / BIT_RATE / span if span else 0.0
                good = sum(t == expected for t in tallies)
                ok = ok and good == boards and share >= 0.99
                print(f"| {length} | {boards} | {len(ours)} of {len(frames)} | {100 * share:.1f} % | {good} of {boards} "
                      f"| {1e6 * server_cpu / len(frames):.1f} us | {1e6 * board_cpu / len(frames):.1f} us "
                      f"| {1e6 * local_cpu / len(frames):.1f} us |", flush=True)
                for e in errors[:3]:
                    print(f"    a board said: {e[:300]!r}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

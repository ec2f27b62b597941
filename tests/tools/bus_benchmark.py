"""Benchmark (not part of the test run): boards joined to a bus server, a
python-can client sending flat out through socketcand. Prints how full the
bus ran and whether every board's --record holds every frame in order.

    python3 tests/tools/bus_benchmark.py BUILD_DIR [--boards 16] [--frames 5000] [--bitrate 125000]

The bus's share of its physical frame rate is measured on the server's own
recording: the shortest gap between two frames is the time of one frame
sent back to back; the share is that time the number of frames, over the
time from the first frame to the last. (Frames whose stuff bits make them
longer count as if they took the shortest time, so the share is a lower bound.)
"""
import argparse
import os
import re
import signal
import struct
import sys
import tempfile
import threading
import time

import can

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

LINE = re.compile(r"^\((\d+)\.(\d{6})\) \S+ ([0-9A-F]+)#([0-9A-F]*)")


def read_log(path):
    """The frames of a candump log: (time in microseconds, id, data)."""
    out = []
    with open(path) as f:
        for line in f:
            m = LINE.match(line)
            if m:
                out.append((int(m.group(1)) * 1_000_000 + int(m.group(2)), m.group(3), m.group(4)))
    return out


def cpu_seconds(pid):
    """User and system CPU time of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--boards", type=int, default=16)
    ap.add_argument("--frames", type=int, default=5000)
    ap.add_argument("--bitrate", type=int, default=125000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(args.build) as b:
        server_log = os.path.join(tmp, "server.log")
        server, link, sc = b.server("--bitrate", str(args.bitrate), "--record", server_log, socketcand=True)
        boards = []
        for i in range(args.boards):
            rec = os.path.join(tmp, f"board{i}.log")
            p = b.board("recv_irq", "--bus", f"127.0.0.1:{link}", "--record", rec)
            boards.append((p, rec))
        for p, _ in boards:
            p.wait_output(r"Press any key", timeout=3 * bench.WAIT)
        receiver = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        sender = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        start = time.monotonic()

        def send_all():
            for seq in range(args.frames):
                sender.send(can.Message(arbitration_id=0x100, is_extended_id=False,
                                        data=struct.pack(">I", seq) + b"\x55\xAA\x55\xAA"))

        sending = threading.Thread(target=send_all, daemon=True)
        sending.start()
        # The consoles of the boards are drained as they go, so no board blocks on a full pipe.
        stop = threading.Event()

        def pump():
            while not stop.is_set():
                for p, _ in boards:
                    p.pump(0)
                    p.out = p.out[-4096:]
                time.sleep(0.05)

        t = threading.Thread(target=pump, daemon=True)
        t.start()
        received = 0
        quiet = 0  # seconds without a frame: the bus has carried all it will
        while received < args.frames and quiet < 3:
            if receiver.recv(timeout=1.0) is not None:
                received += 1
                quiet = 0
            else:
                quiet += 1
        seconds = time.monotonic() - start
        complete = received == args.frames
        sending.join(timeout=bench.WAIT)
        time.sleep(0.5)  # the boards' links carry the last frames
        stop.set()
        t.join()
        sender.shutdown()
        receiver.shutdown()
        board_cpu = sum(cpu_seconds(p.p.pid) for p, _ in boards) / max(1, len(boards))
        server_cpu = cpu_seconds(server.p.pid)
        for p, _ in boards:
            p.kill(signal.SIGTERM)
        for p, _ in boards:
            p.wait_exit()
        server.kill(signal.SIGINT)
        server.wait_exit()

        frames = read_log(server_log)
        ours = [f for f in frames if f[1] == "100"]
        times = [f[0] for f in ours]
        gaps = [b2 - a for a, b2 in zip(times, times[1:])]
        span = times[-1] - times[0] if len(times) > 1 else 0
        share = (len(gaps) * min(gaps) / span) if gaps and span else 0.0
        expected = [(f[1], f[2]) for f in ours]
        in_order = [(f[1], f[2]) for f in ours] == [("100", "%08X55AA55AA" % s) for s in range(args.frames)]
        boards_ok = 0
        for _, rec in boards:
            got = [(f[1], f[2]) for f in read_log(rec) if f[1] == "100"]
            boards_ok += got == expected
        print(f"bit rate {args.bitrate}, {args.boards} boards joined, {args.frames} frames sent, "
              f"{received} received by a python-can client in {seconds:.2f} s")
        print(f"server recorded {len(ours)} frames (all, in order: {in_order and complete}) "
              f"over {span / 1e6:.3f} s: {len(ours) / (span / 1e6) if span else 0:.0f} frames/s")
        print(f"one frame back to back takes {min(gaps) if gaps else 0} us: the bus ran at {100 * share:.1f} % "
              f"of its physical frame rate")
        print(f"boards whose --record holds every frame in order: {boards_ok} of {args.boards}")
        if ours:
            print(f"host CPU time per frame: {1e6 * board_cpu / len(ours):.1f} us for each board (mean), "
                  f"{1e6 * server_cpu / len(ours):.1f} us for the server")
        return 0 if (in_order and complete and boards_ok == args.boards and share >= 0.95) else 1


if __name__ == "__main__":
    sys.exit(main())

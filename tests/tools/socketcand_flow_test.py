"""Every frame a socketcand client sends reaches the bus, in order, and every
frame on the bus reaches python-can's socketcand client."""
import socket
import struct
import threading
import time

import can

import bench

RECEIVED_FRAMES = 100_000  # about 13 s of a full 1 Mbit/s bus


def raw_client(port):
    """A socketcand client speaking the protocol by hand, interface open."""
    s = bench.connect(port)
    bench.read_until(s, rb"< hi >")
    s.sendall(b"< open can0 >")
    bench.read_until(s, rb"< ok >")
    return s


def send_line(seq):
    return b"< send 123 4 %X %X %X %X >" % tuple(struct.pack(">I", seq))


def receive_in_order(bus, count, timeout):
    """Receives `count` frames whose first 4 data bytes count up from 0; returns how many came."""
    deadline = time.monotonic() + timeout
    expected = 0
    while expected < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        msg = bus.recv(timeout=min(left, 1.0))
        if msg is None:
            continue
        seq = struct.unpack(">I", bytes(msg.data[:4]))[0]
        assert seq == expected, f"frame {seq} came where {expected} was due"
        expected += 1
    return expected


def sanitized(build):
    """AddressSanitizer keeps freed memory in quarantine, so a sanitizer build's size says nothing of leaks."""
    with open(f"{build}/CMakeCache.txt") as f:
        return any(line.startswith("CCK_SANITIZE:") and line.strip().endswith("=ON") for line in f)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_frames_sent_just_before_close_reach_the_bus(build):
    with bench.Bench(build) as b:
        server, _, sc = b.server("--bitrate", "125000", socketcand=True)
        watcher = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            # One frame then close, three times; then 200 frames (more than
            # the server queues for a client) then close.
            for run, count in enumerate((1, 1, 1, 200)):
                s = raw_client(sc)
                s.sendall(b"".join(send_line(seq) for seq in range(count)))
                s.close()
                got = receive_in_order(watcher, count, bench.WAIT)
                assert got == count, f"run {run}: {got} of {count} frames arrived"
        finally:
            watcher.shutdown()
        assert server.alive()


def test_python_can_receives_every_frame_of_a_full_bus(build):
    with bench.Bench(build) as b:
        server, _, sc = b.server("--bitrate", "1000000", socketcand=True)
        receiver = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        sender = raw_client(sc)
        stream = b"".join(send_line(seq) for seq in range(RECEIVED_FRAMES))

        def send_all():
            # Flat out: the server's flow control holds this back to the bus's pace.
            sender.settimeout(None)
            sender.sendall(stream)

        t = threading.Thread(target=send_all, daemon=True)
        start = time.monotonic()
        try:
            t.start()
            got = receive_in_order(receiver, RECEIVED_FRAMES, 4 * bench.WAIT)
            seconds = time.monotonic() - start
            assert got == RECEIVED_FRAMES, f"{got} of {RECEIVED_FRAMES} frames arrived"
            print(f"       {got} frames in {seconds:.1f} s ({got / seconds:.0f} frames/s)")
        finally:
            t.join(timeout=bench.WAIT)
            sender.close()
            receiver.shutdown()
        assert server.alive()


def test_python_can_sending_in_bursts_faster_than_the_bus_loses_nothing(build):
    total, burst = 20_000, 100
    with bench.Bench(build) as b:
        server, _, sc = b.server("--bitrate", "1000000", socketcand=True)
        receiver = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        sender = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        rss_before = rss_kib(server.p.pid)

        def send_bursts():
            for first in range(0, total, burst):
                for seq in range(first, first + burst):
                    sender.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=struct.pack(">I", seq)))
                time.sleep(0.001)  # bursts of 100 at far more than the bus carries

        t = threading.Thread(target=send_bursts, daemon=True)
        try:
            t.start()
            got = receive_in_order(receiver, total, 3 * bench.WAIT)
            assert got == total, f"{got} of {total} frames arrived"
        finally:
            t.join(timeout=bench.WAIT)
            sender.shutdown()
            receiver.shutdown()
        grown = rss_kib(server.p.pid) - rss_before
        assert grown < 4096 or sanitized(build), f"the server grew by {grown} KiB"
        assert b"error" not in server.err, server.err
        assert server.alive()


if __name__ == "__main__":
    bench.main([test_frames_sent_just_before_close_reach_the_bus, test_python_can_receives_every_frame_of_a_full_bus,
                test_python_can_sending_in_bursts_faster_than_the_bus_loses_nothing])

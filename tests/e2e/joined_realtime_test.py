"""Two realtime boards on a bus server at 1 Mbit/s: a sender that keeps the
bus saturated and a receiver that prints every frame. The receiver reads the
server's messages ahead of their time and must take them at their time, so
that its controller's FIFO never gets several frames at once."""
import os
import re
import signal
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import bench  # noqa: E402

FRAMES = 3000
FIRST_ID = 0x1000000
LINE = re.compile(rb"(\d+)\(\d+s-\d+us\):Mode=1,ID=([0-9a-f]+),RTR=0,Len=8,Data=((?:[0-9a-f]+,){8})")


def test_joined_receiver_gets_every_frame_of_a_saturated_bus(build):
    e2e = os.path.join(build, "tests", "e2e")
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        bus_log = os.path.join(tmp, "bus.log")
        server, link, _ = b.server("--bitrate", "1000000", "--record", bus_log)
        address = f"127.0.0.1:{link}"
        rx = b.start([os.path.join(e2e, "e2e_fast_receiver"), "--bus", address])
        rx.wait_output(r"Press any key")
        tx = b.start([os.path.join(e2e, "e2e_fast_sender"), "--bus", address])
        tx.wait_output(rf"sent {FRAMES}\n")
        try:
            rx.wait_output(rf"\r{FRAMES}\([^\n]*\n\r")
        finally:
            rx.kill(signal.SIGTERM)
            tx.kill(signal.SIGTERM)
            assert rx.wait_exit() == 143, rx.err
            assert tx.wait_exit() == 143, tx.err
            server.kill(signal.SIGTERM)
            assert server.wait_exit() == 0, server.err
        lines = LINE.findall(rx.out)
        assert len(lines) == FRAMES, (len(lines), rx.out[-400:])
        for i, (count, ident, data) in enumerate(lines):
            assert int(count) == i + 1 and int(ident, 16) == FIRST_ID + i, (i, count, ident)
            assert data == (b"%x," % (i & 0xFF)) * 8, (i, data)
        assert b"read result" not in rx.out, rx.out
        with open(bus_log) as f:
            assert sum(1 for _ in f) == FRAMES


if __name__ == "__main__":
    bench.main([test_joined_receiver_gets_every_frame_of_a_saturated_bus])

"""Captures and logs of send_poll's traffic read by tshark, log2asc and python-can."""
import os
import subprocess
import tempfile

import can

import bench

TEST_HEX = "1223344556677889"
# A replayed log with a remote frame, a short standard frame and an empty extended one.
REPLAY = ("(1700000000.000000) can0 321#R2\n"
          "(1700000000.010000) can0 7FF#A5\n"
          "(1700000000.020000) can0 00000ABC#\n")


def tshark_fields(path):
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "can.id", "-e", "can.flags.xtd",
                          "-e", "can.flags.rtr", "-e", "can.len", "-e", "data.data"],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    rows = []
    for line in out.splitlines():
        f = line.split("\t")
        f += [""] * (5 - len(f))
        rows.append((int(f[0], 0), f[1] in ("1", "True"), f[2] in ("1", "True"), int(f[3]), f[4].replace(":", "")))
    return rows


def run_send_poll_on_server(build, tmp, *server_args):
    with bench.Bench(build) as b:
        server, link, _ = b.server(*server_args)
        rx = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
        rx.wait_output(r"Press any key")
        tx = b.board("send_poll", "--bus", f"127.0.0.1:{link}", "--record", os.path.join(tmp, "board.log"))
        # Five frames received: the sender has long heard the end of its fourth.
        rx.wait_output(r"\r5\(")
        tx.kill(15)
        assert tx.wait_exit() == 143
        server.kill(15)
        assert server.wait_exit() == 0, server.err


def test_tshark_reads_board_capture_with_remote_frame(build):
    with tempfile.TemporaryDirectory() as tmp:
        replay = os.path.join(tmp, "replay.log")
        with open(replay, "w") as f:
            f.write(REPLAY)
        cap = os.path.join(tmp, "board.pcap")
        with bench.Bench(build) as b:
            p = b.board("send_poll", "--clock", "virtual", "--peer", "ack", "--replay", replay, "--pcap", cap,
                        "--key-at", "1200")
            assert p.wait_exit() == 0, p.err
        rows = tshark_fields(cap)
        assert rows == [
            (0x12345678, True, False, 8, TEST_HEX),
            (0x321, False, True, 2, "0000"),  # a remote frame's data bytes are the zero padding
            (0x7FF, False, False, 1, "a5"),
            (0xABC, True, False, 0, ""),
            (0x678, False, False, 8, TEST_HEX),
            (0x12345678, True, False, 8, TEST_HEX),
            (0x678, False, False, 8, TEST_HEX),  # the key is looked at after each standard frame
        ], rows


def test_tshark_reads_server_capture(build):
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "bus.pcap")
        run_send_poll_on_server(build, tmp, "--pcap", cap)
        rows = tshark_fields(cap)
        assert len(rows) >= 4, rows
        expected = [(0x12345678, True, False, 8, TEST_HEX), (0x678, False, False, 8, TEST_HEX)]
        assert rows[:4] == expected * 2, rows


def test_traffic_peer_capture_has_remote_frames(build):
    with tempfile.TemporaryDirectory() as tmp:
        cap = os.path.join(tmp, "traffic.pcap")
        with bench.Bench(build) as b:
            p = b.board("recv_poll", "--clock", "virtual", "--peer", "traffic", "--pcap", cap, "--key-at", "20000")
            assert p.wait_exit() == 0, p.err
        rows = tshark_fields(cap)
        assert any(r[2] for r in rows), rows
        assert any(r[1] for r in rows) and any(not r[1] for r in rows), rows
        for r in rows:
            assert r[0] <= (0x1FFFFFFF if r[1] else 0x7FF), r
            assert len(r[4]) == 2 * r[3], r
            if r[2]:
                assert r[4] == "00" * r[3], r


def test_log2asc_and_log_reader_read_records(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "bus.log")
        run_send_poll_on_server(build, tmp, "--record", log)
        for path in (log, os.path.join(tmp, "board.log")):
            msgs = list(can.LogReader(path))
            assert len(msgs) >= 4, (path, msgs)
            for m, (i, ext) in zip(msgs, [(0x12345678, True), (0x678, False)] * 2):
                assert (m.arbitration_id, m.is_extended_id, bytes(m.data).hex()) == (i, ext, TEST_HEX), (path, m)
            times = [m.timestamp for m in msgs]
            gaps = [b - a for a, b in zip(times, times[1:])]
            assert all(0.45 < g < 0.6 for g in gaps), (path, gaps)
            asc = subprocess.run(["log2asc", "-I", path, "can0"], capture_output=True, text=True, timeout=60,
                                 check=True).stdout
            lines = [line.split() for line in asc.splitlines() if " Rx " in line]
            assert len(lines) == len(msgs), asc
            assert lines[0][2:5] == ["12345678x", "Rx", "d"] and lines[1][2:5] == ["678", "Rx", "d"], asc
            assert lines[0][5:14] == ["8", "12", "23", "34", "45", "56", "67", "78", "89"], asc


if __name__ == "__main__":
    bench.main([test_tshark_reads_board_capture_with_remote_frame, test_tshark_reads_server_capture,
                test_traffic_peer_capture_has_remote_frames, test_log2asc_and_log_reader_read_records])

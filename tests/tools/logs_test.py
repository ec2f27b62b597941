"""Logs other tools write replay on a board; recordings grow as the bus runs,
end complete however the run ends, and a failed write ends the run non-zero."""
import os
import re
import signal
import subprocess
import tempfile
import time

import can

import bench

TEST_HEX = "1223344556677889"
RECEIVED = re.compile(rb"\d+\(\d+s-\d+us\):Mode=(\d),ID=([0-9A-Fa-f]+),RTR=(\d),Len=(\d+)(?:,Data=([0-9A-Fa-f,]*))?")
VIRTUAL_EPOCH = 946684800  # 2000-01-01T00:00:00Z


def received(out):
    """The frames recv_irq printed: (extended, id, remote, dlc, data hex)."""
    rows = []
    for m in RECEIVED.finditer(out):
        data = "".join(f"{int(b, 16):02x}" for b in m.group(5).decode().split(",") if b) if m.group(5) else ""
        rows.append((m.group(1) == b"1", int(m.group(2), 16), m.group(3) == b"1", int(m.group(4)), data))
    return rows


def log_frames(path):
    """(extended, id, remote, dlc, data hex) of every line of a candump log, through python-can's reader."""
    return [(m.is_extended_id, m.arbitration_id, m.is_remote_frame, m.dlc, bytes(m.data).hex())
            for m in can.LogReader(path)]


def replay(build, log, *extra, key_at="3000"):
    with bench.Bench(build) as b:
        p = b.board("recv_irq", "--clock", "virtual", "--peer", "none", "--replay", log, "--key-at", key_at, *extra)
        status = p.wait_exit()
        return status, p.out, p.err.decode()


def test_python_can_logger_output_replays(build):
    msgs = [
        can.Message(timestamp=1.0, arbitration_id=0x123, is_extended_id=False, data=[1, 2], channel="can0"),
        can.Message(timestamp=1.1, arbitration_id=0x1ABCDEF, is_extended_id=True, data=[], is_rx=False),
        can.Message(timestamp=1.2, arbitration_id=0x1, is_error_frame=True, data=[0] * 8),
        can.Message(timestamp=1.3, arbitration_id=0x12, is_fd=True, data=list(range(12))),
        can.Message(timestamp=1.4, arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=0),
        can.Message(timestamp=1.5, arbitration_id=0x12345678, is_extended_id=True, data=bytes.fromhex(TEST_HEX)),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "python.log")
        writer = can.Logger(log)
        for m in msgs:
            writer(m)
        writer.stop()
        with open(log) as f:
            text = f.read()
        assert " R\n" in text and " T\n" in text and "##" in text, text  # what makes it python-can's
        status, out, err = replay(build, log)
        assert status == 0, err
        assert received(out) == [(False, 0x123, False, 2, "0102"), (True, 0x1ABCDEF, False, 0, ""),
                                 (False, 0x7FF, True, 0, ""), (True, 0x12345678, False, 8, TEST_HEX)], out
        warnings = [line for line in err.splitlines() if "skipped" in line]
        assert len(warnings) == 1 and "2 lines" in warnings[0] and "line 3" in warnings[0], err


def test_can_utils_round_trips_replay(build):
    """A board's recording through log2asc and asc2log (which adds the direction field) replays the same frames."""
    with tempfile.TemporaryDirectory() as tmp:
        first = os.path.join(tmp, "first.log")
        with bench.Bench(build) as b:
            p = b.board("send_irq", "--clock", "virtual", "--peer", "traffic", "--record", first, "--key-at", "4000")
            assert p.wait_exit() == 0, p.err
        frames = log_frames(first)
        assert len(frames) > 10 and any(f[2] for f in frames), frames
        asc = subprocess.run(["log2asc", "-I", first, "can0"], capture_output=True, text=True, timeout=60,
                             check=True).stdout
        # A fixed epoch the tools accept: one header, at 2000-01-01.
        assert asc.count("date ") == 1 and "2000" in asc.splitlines()[0], asc[:300]
        asc_path = os.path.join(tmp, "bus.asc")
        with open(asc_path, "w") as f:
            f.write(asc)
        back = subprocess.run(["asc2log", "-I", asc_path], capture_output=True, text=True, timeout=60,
                              check=True).stdout
        again = os.path.join(tmp, "again.log")
        with open(again, "w") as f:
            f.write(back)
        assert back.splitlines()[0].endswith((" R", " T")), back[:200]
        status, out, err = replay(build, again, "--record", os.path.join(tmp, "replayed.log"), key_at="6000")
        assert status == 0, err
        replayed = log_frames(os.path.join(tmp, "replayed.log"))
        assert replayed == frames, (replayed, frames)


def test_replay_channel_chooses_an_interface(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "two.log")
        with open(log, "w") as f:
            f.write("(1.000000) can0 001#01\n(1.010000) can1 002#02\n(1.020000) can0 003#03\n"
                    "(1.030000) can1 20000004#0000000000000000\n(1.040000) can1 004#04\n")
        _, out, _ = replay(build, log)
        assert [r[1] for r in received(out)] == [1, 2, 3, 4], out
        status, out, err = replay(build, log, "--replay-channel", "can1")
        assert status == 0 and [r[1] for r in received(out)] == [2, 4], (out, err)
        assert "1 line" in err and "line 4" in err, err


def test_replay_refuses_what_is_no_log(build):
    with tempfile.TemporaryDirectory() as tmp:
        bad = os.path.join(tmp, "bad.log")
        with open(bad, "w") as f:
            f.write("(1.000000) can0 001#01\n(99999999999.000000) can0 002#\n")
        cases = [
            (tmp, 2, f"{tmp}: is a directory"),
            (bad, 2, f"{bad}:2:2: expected a timestamp up to 18446744073.709551 seconds"),
            ("/dev/zero", 1, "/dev/zero:1:1025: expected the end of the line within 1024 bytes"),
        ]
        for path, want, message in cases:
            status, out, err = replay(build, path)
            assert status == want and message in err, (path, status, err)
            assert err.count("\n") == 1, err  # one line


def wait_for_lines(path, count, proc):
    """Waits until the file holds `count` whole lines while `proc` still runs."""
    deadline = time.monotonic() + bench.WAIT
    while time.monotonic() < deadline:
        proc.pump(0.02)
        assert proc.alive(), proc.err
        if os.path.exists(path):
            with open(path) as f:
                if f.read().count("\n") >= count:
                    return
    raise AssertionError(f"{path}: fewer than {count} lines within {bench.WAIT} s")


def pcap_ids(path):
    out = subprocess.run(["tshark", "-r", path, "-T", "fields", "-e", "can.id"], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    return [int(x, 0) for x in out.split()]


TRACE_LINE = re.compile(r"\d+ [RW](8|16) [0-9A-F]{4} [0-9A-F]{2,4}\n")


def check_trace(path):
    with open(path) as f:
        lines = f.readlines()
    assert lines and all(TRACE_LINE.fullmatch(line) for line in lines), lines[-3:]


def check_complete(log, cap):
    with open(log) as f:
        text = f.read()
    assert text.endswith("\n"), text[-80:]
    frames = log_frames(log)  # every line parses
    assert len(frames) == text.count("\n")
    assert pcap_ids(cap) == [f[1] for f in frames], (pcap_ids(cap), frames)
    return frames


def test_recordings_grow_live_and_end_complete_on_each_signal(build):
    for way, run in bench.runners(build):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE):
            with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
                log, cap = os.path.join(tmp, "bus.log"), os.path.join(tmp, "bus.pcap")
                trace = os.path.join(tmp, "io.trace")
                p = run(b, "send_irq", "--peer", "ack", "--record", log, "--pcap", cap, "--trace-io", trace)
                # send_irq sends every 500 ms: its second line is in the file while it runs.
                wait_for_lines(log, 2, p)
                p.kill(sig)
                assert p.wait_exit() == 128 + sig, (way, sig, p.err)
                assert f"board: stopped by signal {int(sig)}\n".encode() in p.err, (way, sig, p.err)
                frames = check_complete(log, cap)
                assert len(frames) >= 2, (way, frames)
                check_trace(trace)


def test_time_limit_leaves_complete_recordings(build):
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        log, cap = os.path.join(tmp, "bus.log"), os.path.join(tmp, "bus.pcap")
        trace = os.path.join(tmp, "io.trace")
        p = b.board("send_irq", "--clock", "virtual", "--peer", "ack", "--record", log, "--pcap", cap,
                    "--trace-io", trace, "--time-limit", "1800")
        assert p.wait_exit() == 124, p.err
        check_trace(trace)
        # Every access up to the limit: the same run ended by a key at that time made the same ones before it.
        keyed = os.path.join(tmp, "keyed.trace")
        k = b.board("send_irq", "--clock", "virtual", "--peer", "ack", "--trace-io", keyed, "--key-at", "1800")
        assert k.wait_exit() == 0, k.err
        with open(trace) as f, open(keyed) as g:
            mine = f.readlines()
            before_key = [line for line in g.readlines() if int(line.split()[0]) <= 1800 * 1000 * 1000]
        assert len(mine) > 100 and mine == before_key, (len(mine), len(before_key))
        frames = check_complete(log, cap)
        # Sent at 0, 500, 1000 and 1500 ms of board time.
        assert [f[1] for f in frames] == [0x12345678, 0x678, 0x12345678, 0x678], frames


def test_server_recordings_grow_live(build):
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        log, cap = os.path.join(tmp, "bus.log"), os.path.join(tmp, "bus.pcap")
        server, link, _ = b.server("--peer", "ack", "--record", log, "--pcap", cap)
        b.board("send_irq", "--bus", f"127.0.0.1:{link}")
        wait_for_lines(log, 2, server)
        server.kill(signal.SIGTERM)
        assert server.wait_exit() == 0, server.err
        check_complete(log, cap)


def test_pcap_on_standard_output(build):
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        p = b.board("send_irq", "--clock", "virtual", "--peer", "ack", "--pcap", "-", "--key-at", "1200")
        assert p.wait_exit() == 0, p.err
        cap = os.path.join(tmp, "out.pcap")
        with open(cap, "wb") as f:
            f.write(p.out)
        assert pcap_ids(cap) == [0x12345678, 0x678] * 2, p.out[:100]  # the key is looked at after a standard frame
        assert b"Press any key" in p.err  # the console moved to standard error


def test_failed_writes_end_the_run_with_a_message(build):
    # Whatever ends the run (a key, the time limit, the program itself), a
    # failed output makes the status 1: it is chosen after the last flush.
    endings = (("send_irq", "--key-at", "5000"), ("recv_irq", "--peer", "traffic", "--time-limit", "60000"),
               ("send_poll", "--peer", "none", "--error-frames"))
    for way, run in bench.runners(build):
        for program, *ending in endings:
            for option in ("--record", "--pcap", "--trace-io"):
                with bench.Bench(build) as b:
                    p = run(b, program, "--clock", "virtual", "--peer", "ack", option, "/dev/full", *ending)
                    assert p.wait_exit() == 1, (way, program, ending, option, p.err)
                    lines = [line for line in p.err.decode().splitlines() if "/dev/full" in line]
                    assert len(lines) == 1 and "No space left on device" in lines[0], (way, option, p.err)
    with bench.Bench(build) as b:
        for args in (["--record", "x.log", "--pcap", "x.log"], ["--pcap", "-", "--trace-io", "-"]):
            p = b.board("send_irq", "--clock", "virtual", *args, "--key-at", "100")
            assert p.wait_exit() == 2 and (b"two outputs would write to" in p.err or b"name the same file" in p.err), (args, p.err)
    with bench.Bench(build) as b:
        server, link, _ = b.server("--peer", "ack", "--record", "/dev/full")
        b.board("send_irq", "--bus", f"127.0.0.1:{link}")
        assert server.wait_exit() == 1, server.err
        assert server.err.count(b"cannot write the candump log /dev/full: No space left on device") == 1, server.err


def test_error_frames_as_socketcan_writes_them(build):
    """A board at the wrong rate: its frames are destroyed until it is error passive, then bus-off."""
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        log, cap = os.path.join(tmp, "bus.log"), os.path.join(tmp, "bus.pcap")
        p = b.board("transceive", "--clock", "virtual", "--bitrate", "250000", "--peer", "ack", "--error-frames",
                    "--record", log, "--pcap", cap, "--key-at", "1000")
        assert p.wait_exit() == 0, p.err
        out = subprocess.run(["tshark", "-r", cap, "-T", "fields", "-e", "can.flags.err", "-e", "can.err.prot",
                              "-e", "can.err.prot.type.stuff", "-e", "can.err.ctrl.tx_passive", "-e",
                              "can.err.busoff", "-e", "can.err.ack"],
                             capture_output=True, text=True, timeout=60, check=True).stdout
        rows = [tuple(f in ("1", "True") for f in line.split("\t")) for line in out.splitlines()]
        stuff = (True, True, True, False, False, False)
        passive = (True, False, False, True, False, False)
        busoff = (True, False, False, False, True, False)
        # 16 errors to error passive (counter 128), 16 more to bus-off (256).
        assert rows == [stuff] * 16 + [passive] + [stuff] * 16 + [busoff], out
        with open(log) as f:
            lines = [line.split()[2] for line in f]
        assert lines == (["20000088#0000040A00000000"] * 16 + ["20000004#0020000000000000"] +
                         ["20000088#0000040A00000000"] * 16 + ["20000040#0000000000000000"]), lines
        # Such a log replays: the error frames are skipped with a warning.
        status, _, err = replay(build, log)
        assert status == 0 and "34 lines" in err, err
    with bench.Bench(build) as b:
        server, link, _ = b.server()
        b.board("send_irq", "--bus", f"127.0.0.1:{link}")  # alone: nobody acknowledges
        m = server.wait_output(r"canbus: bus trouble: (\d+) frames not acknowledged", stream="err")
        assert int(m.group(1)) >= 1, server.err


if __name__ == "__main__":
    bench.main([test_python_can_logger_output_replays, test_can_utils_round_trips_replay,
                test_replay_channel_chooses_an_interface, test_replay_refuses_what_is_no_log,
                test_recordings_grow_live_and_end_complete_on_each_signal, test_time_limit_leaves_complete_recordings,
                test_server_recordings_grow_live, test_pcap_on_standard_output,
                test_failed_writes_end_the_run_with_a_message, test_error_frames_as_socketcan_writes_them])

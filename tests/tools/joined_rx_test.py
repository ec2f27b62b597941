"""Boards joined to a bus server at 1 Mbit/s receive every frame a python-can
client sends back to back, in order, exactly as a board in one process
receives the same frames from a log: counted and checksummed inside the
receiving program (bench/rx_tally.c), which prints its tally at an end frame."""
import os
import re
import subprocess
import tempfile

import can

import bench

FRAMES = 3000  # about 0.15 s of a full 1 Mbit/s bus with 0-byte frames
END = can.Message(arbitration_id=0x7FF, is_extended_id=False, data=b"")
TALLY = re.compile(rb"frames=(\d+) hash=([0-9A-F]{8})\n\r")


def repeats():
    """One 0-byte frame over and over, as a heartbeat without a counter."""
    return [can.Message(arbitration_id=0x100, is_extended_id=False, data=b"") for _ in range(FRAMES)]


def distinct():
    """0-byte frames, each identifier other than the one before."""
    return [can.Message(arbitration_id=i % 0x700, is_extended_id=False, data=b"") for i in range(FRAMES)]


def mixed():
    """Every length from 0 to 8, standard and extended identifiers (python-can's
    socketcand client writes an identifier without padding, so the extended
    ones have eight hex digits), repeats among them."""
    out = []
    for i in range(FRAMES):
        n = i % 9
        ext = i % 3 == 0
        ident = (0x10000000 | (i * 7919) & 0xFFFFFFF) if ext else (i // 4) % 0x700
        out.append(can.Message(arbitration_id=ident, is_extended_id=ext,
                               data=bytes((i + k) & 0xFF for k in range(n))))
    return out


def candump_line(msg):
    ident = "%08X" % msg.arbitration_id if msg.is_extended_id else "%03X" % msg.arbitration_id
    return "(1700000000.000000) can0 %s#%s\n" % (ident, bytes(msg.data).hex().upper())


def in_process_tally(build, frames, tmp):
    """The tally of a board in one process (virtual clock) replaying the frames back to back."""
    log = os.path.join(tmp, "frames.log")
    with open(log, "w") as f:
        for msg in frames + [END]:
            f.write(candump_line(msg))
    out = subprocess.run([os.path.join(build, "bench/bench_rx_tally"), "--clock", "virtual", "--bitrate",
                          "1000000", "--peer", "none", "--replay", log, "--time-limit", "10000"],
                         capture_output=True, timeout=bench.WAIT * 3, check=True).stdout
    m = TALLY.search(out)
    assert m, f"no tally from the board in one process: {out!r}"
    assert int(m.group(1)) == len(frames), f"the board in one process received {m.group(1)} of {len(frames)}"
    return m.group(0)


def joined_tallies(build, frames, boards):
    """The tallies of `boards` joined boards after a python-can client sent the frames."""
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", socketcand=True)
        procs = [b.start([os.path.join(build, "bench/bench_rx_tally"), "--bus", f"127.0.0.1:{link}"])
                 for _ in range(boards)]
        for p in procs:
            p.wait_output(r"ready\n\r")
        sender = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            for msg in frames + [END]:
                sender.send(msg)
            tallies = []
            for p in procs:
                tallies.append(p.wait_output(TALLY.pattern, timeout=3 * bench.WAIT).group(0))
                assert p.wait_exit() == 0, f"exit status {p.p.returncode}; err={p.err!r}"
                assert p.err == b"", f"the board said {p.err!r}"
        finally:
            sender.shutdown()
        return tallies


def check(build, frames, boards):
    with tempfile.TemporaryDirectory() as tmp:
        expected = in_process_tally(build, frames, tmp)
    got = joined_tallies(build, frames, boards)
    for i, tally in enumerate(got):
        assert tally == expected, f"board {i} of {boards}: {tally!r}, in one process {expected!r}"


def test_a_joined_board_receives_every_repeat_of_one_frame(build):
    check(build, repeats(), 1)


def test_a_joined_board_receives_every_frame_of_distinct_identifiers(build):
    check(build, distinct(), 1)


def test_joined_boards_receive_what_a_board_in_one_process_receives(build):
    check(build, mixed(), 4)


if __name__ == "__main__":
    bench.main([
        test_a_joined_board_receives_every_repeat_of_one_frame,
        test_a_joined_board_receives_every_frame_of_distinct_identifiers,
        test_joined_boards_receive_what_a_board_in_one_process_receives,
    ])

"""Boards joined to a bus server at 1 Mbit/s receive every frame a python-can
client sends back to back, in order, exactly as a board in one process
receives the same frames from a log: counted and checksummed inside the
receiving program (bench/rx_tally.c), which prints its tally at an end frame."""
import os
import re
import subprocess
import tempfile
import time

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


def ring_mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        return "canbus-link-ring" in f.read()


def joined_tallies(build, frames, boards):
    """The tallies of `boards` joined boards after a python-can client sent the frames."""
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", socketcand=True)
        procs = [b.start([os.path.join(build, "bench/bench_rx_tally"), "--bus", f"127.0.0.1:{link}"])
                 for _ in range(boards)]
        for p in procs:
            p.wait_output(r"ready\n\r")
            # On the server's host a board maps the server's shared ring (its mapping's name says so)
            # as soon as it reads the offer that came with the server's hello.
            deadline = time.monotonic() + bench.WAIT
            while not ring_mapped(p.p.pid):
                assert time.monotonic() < deadline, "the board did not map the shared ring"
                time.sleep(0.01)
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


def link_node(port, name):
    """A node speaking the link's version 3 by hand: joined, active; returns it and the ring offer."""
    s = bench.connect(port)
    s.sendall(b"HELLO canbus-link 3 " + name + b"\n")
    got = bench.read_until(s, rb"RINGOFFER (\S+) (\d+)\n")
    offer = re.search(rb"RINGOFFER (\S+) (\d+)\n", got)
    s.sendall(b"STATE 10001 0 -\n")
    return s, offer.group(1), offer.group(2)


def test_a_node_that_does_not_map_the_ring_is_served_over_its_connection(build):
    # As a board on another host: the offer names a file it cannot open.
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", socketcand=True)
        node, _, _ = link_node(link, b"elsewhere")
        sender = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            for i in range(3):
                sender.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=bytes([i])))
            got = bench.read_until(node, rb"(RXFRAME \d+ 123#0\d 1\n[\s\S]*){3}")
            assert [m for m in re.findall(rb"RXFRAME \d+ (123#0\d) 1\n", got)] == [b"123#00", b"123#01", b"123#02"]
            assert b"RINGFROM" not in got and b"WAKE" not in got
        finally:
            sender.shutdown()
            node.close()


def test_a_node_a_whole_ring_behind_is_told_how_far_and_given_up(build):
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", socketcand=True)
        node, _, token = link_node(link, b"stalled")
        node.sendall(b"RINGUSE " + token + b"\n")
        bench.read_until(node, rb"RINGFROM \d+ \d+\n")
        sender = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            # Back to back, a frame is two entries (its start, the frame): a ring of
            # 65,536 is full after 32,768 frames, which nobody reads.
            for _ in range(34000):
                sender.send(can.Message(arbitration_id=0x100, is_extended_id=False, data=b""))
            bench.read_until(node, rb"ERROR too far behind \(stopped reading\)\n", timeout=3 * bench.WAIT)
            server.wait_output(r"stalled@\S+ fell 65536 messages behind the bus .*; given up\n", stream="err")
            assert server.alive()
        finally:
            sender.shutdown()
            node.close()


if __name__ == "__main__":
    bench.main([
        test_a_joined_board_receives_every_repeat_of_one_frame,
        test_a_joined_board_receives_every_frame_of_distinct_identifiers,
        test_joined_boards_receive_what_a_board_in_one_process_receives,
        test_a_node_that_does_not_map_the_ring_is_served_over_its_connection,
        test_a_node_a_whole_ring_behind_is_told_how_far_and_given_up,
    ])

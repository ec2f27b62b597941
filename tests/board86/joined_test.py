"""The emulated board joined to a bus server (realtime by nature): its
program's waits for the millisecond counter make no service call, and must
still keep to the host's clock and take the server's messages as they come.
A sender that waits 500 ms between frames sends them 500 ms apart on the
server's bus, and a receiver's timestamps (the counter) follow the bus's
times. The bounds are loose: a loaded host stretches a wait by a few ms."""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import bench  # noqa: E402

# The spacing of the server's bus times may differ from the program's own by this much.
SLACK_S = 0.06
CANDUMP = re.compile(r"\((\d+\.\d+)\) \S+ ([0-9A-F]+)#")
STAMP = re.compile(rb"\d+\((\d+)s-(\d+)us\):Mode=\d,ID=([0-9a-f]+),")


def board86(build, image, *args):
    return [os.path.join(build, "board86", "board86"), os.path.join(build, "demos", image, image + ".com"), *args]


def bus_frames(path):
    with open(path) as f:
        return [(float(m.group(1)), m.group(2)) for m in map(CANDUMP.match, f) if m]


def run_joined(build, peer, image, key_at_ms):
    """Runs the image on a board joined to a fresh server with `peer`; returns
    (the board's standard output, the frames on the server's bus)."""
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        log = os.path.join(tmp, "bus.log")
        server, link, _ = b.server("--peer", peer, "--record", log)
        board = b.start(board86(build, image, "--bus", f"127.0.0.1:{link}", "--key-at", str(key_at_ms)))
        status = board.wait_exit(timeout=key_at_ms / 1000 + bench.WAIT)
        assert status == 0, (status, board.err)
        server.kill(bench.signal.SIGTERM)
        assert server.wait_exit() == 0, server.err
        return board.out, bus_frames(log)


def test_joined_sender_keeps_its_500_ms_spacing(build):
    # send_irq: a frame, 500 ms, another, 500 ms, the key test; the key at 2600 ms
    # of board time ends it after its sixth frame.
    _, frames = run_joined(build, "ack", "send_irq", 2600)
    own = [t for t, ident in frames if ident in ("12345678", "678")]
    assert len(own) == 6, frames
    gaps = [b - a for a, b in zip(own, own[1:])]
    assert all(abs(g - 0.5) <= SLACK_S for g in gaps), gaps


def test_joined_receiver_stamps_follow_the_bus_times(build):
    # recv_poll prints every frame with the counter's time; the same frames on
    # the server's bus carry its times: the two advance alike.
    out, frames = run_joined(build, "traffic", "recv_poll", 2500)
    stamps = [(int(s) + int(us) / 1e6, ident.decode().upper()) for s, us, ident in STAMP.findall(out)]
    assert len(stamps) >= 5, out
    ids = [ident.lstrip("0") for _, ident in frames]
    first = ids.index(stamps[0][1].lstrip("0"))
    on_bus = frames[first:first + len(stamps)]
    assert [i.lstrip("0") for _, i in on_bus] == [i.lstrip("0") for _, i in stamps], (on_bus, stamps)
    for (stamp, ident), (bus, _) in zip(stamps, on_bus):
        drift = (stamp - stamps[0][0]) - (bus - on_bus[0][0])
        assert abs(drift) <= SLACK_S, (ident, stamp, bus, drift)


if __name__ == "__main__":
    bench.main([test_joined_sender_keeps_its_500_ms_spacing, test_joined_receiver_stamps_follow_the_bus_times])

"""canbus send, gen, dump and stats against the bus server they serve, and the
board's --stats and --peer gen: what they put on the bus as the server
recorded it, dump's filters on a table of identifiers, the load against bits
counted from the recorded frames, and bad input refused in one line."""
import os
import re
import subprocess
import tempfile
import time

import bench
from frame_bits import parse_frame, read_log, wire_bits


def canbus(build):
    return os.path.join(build, "tools/canbus/canbus")


def run(build, *args, timeout=bench.WAIT):
    p = subprocess.run([canbus(build), *args], capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def stop(server):
    server.kill(15)
    assert server.wait_exit() == 0, server.err


def joined(server, tool, count=1):
    """Waits until `count` nodes named `tool` have joined the server (its log
    gives one line a second of each kind, and then how many more came)."""
    deadline = time.monotonic() + 3 * bench.WAIT
    while True:
        text = server.err.decode()
        seen = len(re.findall(rf"^canbus: {tool}@\S+ joined$", text, re.M))
        seen += sum(int(n) for n in re.findall(rf"^canbus: (\d+) more like this[^\n]* the last: {tool}@\S+ joined$",
                                              text, re.M))
        if seen >= count:
            return
        assert time.monotonic() < deadline, text
        server.pump(0.05)


SEND_FORMS = [
    ("123#DEADBEEF", "123#DEADBEEF"),
    ("12345678#", "12345678#"),
    ("123#R", "123#R"),
    ("123#R4", "123#R4"),
    ("123#11.22.33", "123#112233"),
    ("7ff#0102030405060708", "7FF#0102030405060708"),
    ("00000ABC#R8", "00000ABC#R8"),
]


def test_send_puts_each_form_on_the_bus(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "bus.log")
        with bench.Bench(build) as b:
            server, link, _ = b.server("--peer", "ack", "--record", log)
            for given, _ in SEND_FORMS:
                rc, out, err = run(build, "send", f"127.0.0.1:{link}", given)
                assert (rc, out, err) == (0, "", ""), (given, rc, err)
            stop(server)
        assert [f for _, f in read_log(log)] == [w for _, w in SEND_FORMS]


def test_send_says_when_nobody_acknowledged(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "bus.log")
        with bench.Bench(build) as b:
            server, link, _ = b.server("--record", log, "--error-frames")
            rc, out, err = run(build, "send", f"127.0.0.1:{link}", "123#DEADBEEF")
            assert rc == 1, (rc, err)
            assert err == "canbus send: 123#DEADBEEF: no node acknowledged it (16 attempts, then withdrawn)\n", err
            stop(server)
        # Sixteen attempts, each an ACK error flagged by the error-active sender,
        # no frame, and the sender error passive after them (TX passive).
        assert [f for _, f in read_log(log)] == ["200000A8#0000801900000000"] * 16 + ["20000004#0020000000000000"]


BAD_INPUT = [
    (["send", "127.0.0.1:{link}", "12#11"], 2, "canbus send: bad frame '12#11': expected 3 (standard) or 8"),
    (["send", "127.0.0.1:{link}", "123#1"], 2, "canbus send: bad frame '123#1': expected two hex digits"),
    (["send", "127.0.0.1:{link}", "123#R9"], 2, "canbus send: bad frame '123#R9': expected the remote frame's length"),
    (["send", "127.0.0.1:{link}"], 2, "canbus send: usage: canbus send HOST:PORT FRAME"),
    (["send", "127.0.0.1:{absent}", "123#"], 1, "canbus send: cannot connect to the bus server 127.0.0.1:{absent}"),
    (["dump", "127.0.0.1:{link},12x:7FF"], 2, "canbus dump: bad filter in '127.0.0.1:{link},12x:7FF': '12x:7FF': expected an identifier"),
    (["dump", "127.0.0.1:{link},123"], 2, "canbus dump: bad filter in '127.0.0.1:{link},123': '123': expected ID:MASK"),
    (["dump", "127.0.0.1:{link}", "-n", "0"], 2, "canbus dump: bad value '0' for -n"),
    (["dump", "127.0.0.1:{absent}"], 1, "canbus dump: cannot connect to the bus server"),
    (["gen", "127.0.0.1:{link}", "-g", "x"], 2, "canbus gen: bad value 'x' for -g: expected a gap in milliseconds"),
    (["gen", "127.0.0.1:{link}", "-L", "9"], 2, "canbus gen: bad value '9' for -L: expected r, i or a length from 0 to 8"),
    (["gen", "127.0.0.1:{link}", "-q"], 2, "canbus gen: unknown option -q"),
    (["gen", "127.0.0.1:{absent}", "-n", "1"], 1, "canbus gen: cannot connect to the bus server"),
    (["stats", "127.0.0.1:{link}", "-i", "5"], 2, "canbus stats: bad value '5' for -i"),
    (["stats", "127.0.0.1:{absent}"], 1, "canbus stats: cannot connect to the bus server"),
]


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_bad_input_gets_one_line_and_a_status(build):
    with bench.Bench(build) as b:
        server, link, _ = b.server()
        absent = free_port()
        for args, status, start in BAD_INPUT:
            argv = [a.format(link=link, absent=absent) for a in args]
            rc, out, err = run(build, *argv)
            assert rc == status, (argv, rc, err)
            assert out == "", (argv, out)
            assert err.count("\n") == 1 and err.startswith(start.format(link=link, absent=absent)), (argv, err)
        assert server.alive()


HELP_OPTIONS = {
    "send": ["--help"],
    "gen": ["-g MS", "-I r|i|ID", "-L r|i|LEN", "-D r|i|DATA", "-n COUNT", "-e", "-R", "-m", "--seed N", "--help"],
    "dump": ["-L", "-t a|d|z", "-n COUNT", "-e", "--help"],
    "stats": ["-i MS", "-n COUNT", "--help"],
}


def test_each_tool_lists_its_options_and_suggests_the_nearest(build):
    """--help (and -h) needs no server: the usage line, then one line per
    option of the tool's table; a mistyped option names the nearest one."""
    for tool, options in HELP_OPTIONS.items():
        for asked in ("--help", "-h"):
            rc, out, err = run(build, tool, asked)
            assert rc == 0 and err == "", (tool, rc, err)
            lines = out.splitlines()
            assert lines[0].startswith(f"usage: canbus {tool} HOST:PORT"), (tool, out)
            listed = [line.split("  ")[1].strip() for line in lines[1:]]
            assert listed == options, (tool, listed)
    rc, out, err = run(build, "gen", "127.0.0.1:1", "--sed", "3")
    assert rc == 2 and out == ""
    assert err == "canbus gen: unknown option --sed; did you mean --seed? (--help lists the options)\n", err
    rc, out, err = run(build, "stats", "127.0.0.1:1", "--n=3")
    assert rc == 2 and err.startswith("canbus stats: unknown option --n; did you mean -n?"), err


def test_gen_frames_are_the_ones_recorded(build):
    with tempfile.TemporaryDirectory() as tmp:
        logs = [os.path.join(tmp, f"bus{i}.log") for i in range(2)]
        for log in logs:
            with bench.Bench(build) as b:
                server, link, _ = b.server("--peer", "ack", "--record", log)
                where = f"127.0.0.1:{link}"
                assert run(build, "gen", where, "-g", "1", "-I", "i", "-L", "i", "-D", "i", "-n", "30")[0] == 0
                assert run(build, "gen", where, "-g", "0", "-e", "-R", "-I", "1234567", "-L", "3", "-n", "5")[0] == 0
                assert run(build, "gen", where, "-g", "0.5", "-m", "--seed", "5", "-n", "40")[0] == 0
                assert run(build, "gen", where, "-g", "0", "-m", "--seed", "6", "-n", "40")[0] == 0
                stop(server)
        frames = [f for _, f in read_log(logs[0])]
        assert len(frames) == 115, frames
        counting = []
        for k in range(30):
            data = bytes([k, 0, 0, 0, 0, 0, 0, 0])[:k % 9]
            counting.append(f"{k:03X}#{data.hex().upper()}")
        assert frames[:30] == counting
        assert frames[30:35] == ["01234567#R3"] * 5
        # Seeded: the same frames every run, others for another seed, of every kind.
        assert frames == [f for _, f in read_log(logs[1])]
        assert frames[35:75] != frames[75:115]
        kinds = {(len(f.split("#")[0]) == 8, "#R" in f) for f in frames[35:75]}
        assert len(kinds) == 4, kinds


# Identifiers sent, and which of them each filter passes (by index).
FILTER_FRAMES = ["123#11", "123#R", "124#22", "423#33", "7FF#44", "00000123#55", "12345678#66", "1234567F#77"]
FILTERS = [
    ("123:7FF", [0, 1, 5]),
    ("123:C00007FF", [0]),
    ("123~7FF", [2, 3, 4, 6, 7]),
    ("100:700,12345678:1FFFFFF0", [0, 1, 2, 5, 6, 7]),
    ("100:700,123~7FF,j", [2]),
    ("12345678:9FFFFFFF", [6]),
]


def test_dump_filters_pass_the_frames_of_the_table(build):
    with bench.Bench(build) as b:
        server, link, _ = b.server("--peer", "ack")
        where = f"127.0.0.1:{link}"
        dumps = []
        for text, passed in FILTERS:
            dumps.append(b.start([canbus(build), "dump", f"{where},{text}", "-L", "-n", str(len(passed))]))
        human = b.start([canbus(build), "dump", f"{where},7FF:7FF", "-n", "1"])
        joined(server, "dump", len(FILTERS) + 1)
        for f in FILTER_FRAMES:
            assert run(build, "send", where, f)[0] == 0
        for (text, passed), d in zip(FILTERS, dumps):
            assert d.wait_exit() == 0, d.err
            got = [line.split(" ", 2)[2] for line in d.out.decode().splitlines()]
            assert all(line.split(" ", 2)[1] == "can0" for line in d.out.decode().splitlines())
            assert got == [FILTER_FRAMES[i] for i in passed], (text, got)
        assert human.wait_exit() == 0
        assert human.out.decode() == "  can0  7FF   [1]  44\n", human.out


def test_dump_shows_error_frames_only_when_asked(build):
    with bench.Bench(build) as b:
        server, link, _ = b.server()
        where = f"127.0.0.1:{link}"
        errors = b.start([canbus(build), "dump", where, "-L", "-e", "-n", "3"])
        masked = b.start([canbus(build), "dump", f"{where},#20", "-n", "2"])
        plain = b.start([canbus(build), "dump", where, "-L"])
        joined(server, "dump", 3)
        rc, _, err = run(build, "send", where, "321#AA")
        assert rc == 1, err
        assert errors.wait_exit() == 0, errors.err
        lines = errors.out.decode().splitlines()
        assert [line.split(" ")[2] for line in lines] == ["200000A8#0000801900000000"] * 3, lines
        assert masked.wait_exit() == 0
        assert masked.out.decode() == "  can0  200000A8   [8]  00 00 80 19 00 00 00 00   ERRORFRAME\n" * 2
        # Without error frames asked for: nothing (the frame never went out).
        plain.kill(15)
        plain.wait_exit()
        assert plain.out == b"", plain.out


def stats_reports(text, prefix):
    """(frames, busy bits, ids) of every report in the text."""
    head = re.compile(prefix + r"stats [\d.]+-[\d.]+ s: (\d+) frames \([\d.]+/s\), load [\d.]+ % \((\d+) of \d+ bits\)")
    reports = []
    for line in text.splitlines():
        m = head.match(line)
        if m:
            reports.append([int(m.group(1)), int(m.group(2)), {}])
        elif line.startswith(prefix + "  ids:"):
            for item in line[len(prefix + "  ids: "):].split(", "):
                ident, count = item.split(" x")
                reports[-1][2][ident] = int(count)
    return reports


def totals(reports):
    ids = {}
    for _, _, i in reports:
        for k, v in i.items():
            ids[k] = ids.get(k, 0) + v
    return sum(r[0] for r in reports), sum(r[1] for r in reports), ids


def expected_totals(log):
    frames = [f for _, f in read_log(log)]
    ids = {}
    for f in frames:
        ident = f.split("#")[0]
        ids[ident] = ids.get(ident, 0) + 1
    return len(frames), sum(wire_bits(parse_frame(f)) for f in frames), ids


def test_stats_load_is_the_recorded_frames_bits(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "bus.log")
        with bench.Bench(build) as b:
            server, link, _ = b.server("--peer", "ack", "--record", log, "--stats", "--bitrate", "500000")
            where = f"127.0.0.1:{link}"
            stats = b.start([canbus(build), "stats", where, "-i", "100", "-n", "25"])
            joined(server, "stats")
            assert run(build, "gen", where, "-g", "0", "-m", "-n", "300", "--seed", "3")[0] == 0
            assert run(build, "gen", where, "-g", "0.2", "-e", "-L", "8", "-n", "100")[0] == 0
            assert stats.wait_exit() == 0, stats.err
            server.wait_output(r"canbus: stats 2\.000-3\.000 s", stream="err", timeout=3 * bench.WAIT)
            stop(server)
        expected = expected_totals(log)
        assert expected[0] == 400
        server_reports = stats_reports(server.err.decode(), "canbus: ")
        assert totals(server_reports)[:2] == expected[:2], (totals(server_reports)[:2], expected[:2])
        assert totals(server_reports) == expected
        tool_reports = stats_reports(stats.out.decode(), r"canbus@500000: ")
        assert len(tool_reports) == 25
        assert totals(tool_reports)[:2] == expected[:2], (totals(tool_reports)[:2], expected[:2], stats.out[-3000:])
        assert totals(tool_reports) == expected
        nodes = [line for line in server.err.decode().splitlines() if line.startswith("canbus:   nodes:")]
        assert nodes and all(line.startswith("canbus:   nodes: ack active (tx 0, rx 0)") for line in nodes), nodes


def test_board_stats_and_gen_peer_on_the_virtual_clock(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "bus.log")
        with bench.Bench(build) as b:
            p = b.board("recv_irq", "--clock", "virtual", "--peer", "gen:g=3,m,L=i,D=r,n=500,seed=9", "--stats",
                        "--record", log, "--key-at", "2500")
            assert p.wait_exit() == 0, p.err
        reports = stats_reports(p.err.decode(), "board: ")
        assert len(reports) == 3  # 0-1 s, 1-2 s and the half second to the key
        assert totals(reports) == expected_totals(log)
        assert expected_totals(log)[0] == 500
        assert "board:   nodes: controller active (tx 0, rx 0), gen active (tx 0, rx 0), ack active (tx 0, rx 0)" \
            in p.err.decode(), p.err


def node_entries(line):
    """'gen active (tx 0, rx 0), ...' as (name, state, tx, rx) tuples."""
    return [(m.group(1), m.group(2), int(m.group(3)), int(m.group(4)))
            for m in re.finditer(r"(\S+) (active|passive|bus-off|off) \(tx (\d+), rx (\d+)\)", line)]


def test_stats_shows_every_nodes_error_state(build):
    """canbus stats lists the server's other nodes with their states and
    counters. A board at the wrong rate (its program's 125 kbit/s on a bus of
    500 kbit/s) destroys the generator's frames until its receive count makes
    it error passive; the generator's transmit count climbs and comes back as
    its frames get through. Once the bus is quiet the tool's list is the
    server's own (--stats)."""
    with bench.Bench(build) as b:
        server, link, _ = b.server("--bitrate", "500000", "--peer", "gen:g=1,n=1000", "--stats")
        where = f"127.0.0.1:{link}"
        b.board("recv_irq", "--bus", where)
        board = server.wait_output(r"canbus: (recv_irq-\d+@\S+) is error passive", stream="err").group(1).decode()
        seen = []
        deadline = time.monotonic() + 6 * bench.WAIT
        while True:
            rc, out, err = run(build, "stats", where, "-i", "200", "-n", "1")
            assert rc == 0, err
            lines = re.findall(r"^canbus@500000:   nodes: (.*)$", out, re.M)
            assert len(lines) == 1, out
            seen.append(node_entries(lines[0]))
            if " 0 frames " in out:
                break
            assert time.monotonic() < deadline, out
        last = seen[-1]
        assert [n[0] for n in last] == ["gen", "ack", board], last
        assert last[0] == ("gen", "active", 0, 0) and last[1] == ("ack", "active", 0, 0), last
        assert last[2][1] == "passive" and last[2][2] == 0 and last[2][3] >= 128, last
        # The server's next report of a second, with the quiet bus (its list
        # also has a stats tool that is still joined).
        reports = len(re.findall(rb"^canbus:   nodes: ", server.err, re.M))
        deadline = time.monotonic() + 3 * bench.WAIT
        while len(re.findall(rb"^canbus:   nodes: ", server.err, re.M)) <= reports:
            assert time.monotonic() < deadline, server.err[-2000:]
            server.pump(0.1)
        server_line = re.findall(r"^canbus:   nodes: (.*)$", server.err.decode(), re.M)[reports]
        assert [n for n in node_entries(server_line) if not n[0].startswith("stats@")] == last, (server_line, last)


def test_only_a_node_of_version_4_may_ask_for_the_nodes(build):
    """NODES is version 4's: a node of version 4 gets one NODE line per other
    node and NODESEND with their count; a node of version 3 that sends it
    breaks the protocol and is given up."""
    with bench.Bench(build) as b:
        server, link, _ = b.server("--peer", "ack")
        new = bench.connect(link)
        new.sendall(b"HELLO canbus-link 4 probe\n")
        assert re.match(rb"HELLO canbus-link 4 125000 \d+\n", bench.read_until(new, rb"\n"))
        new.sendall(b"STATE 10001 0 -\nNODES\n")
        got = bench.read_until(new, rb"NODESEND \d+\n").decode()
        nodes = re.findall(r"^NODE .*$", got, re.M)
        assert nodes == ["NODE active 0 0 ack"], got
        assert "NODESEND 1\n" in got, got
        old = bench.connect(link)
        old.sendall(b"HELLO canbus-link 3 old\n")
        bench.read_until(old, rb"HELLO canbus-link 3 ")
        old.sendall(b"STATE 10001 0 -\nNODES\n")
        assert b"ERROR expected STATE" in bench.read_until(old, rb"ERROR [^\n]*\n")
        assert server.alive()


if __name__ == "__main__":
    bench.main([test_send_puts_each_form_on_the_bus, test_send_says_when_nobody_acknowledged,
                test_bad_input_gets_one_line_and_a_status, test_each_tool_lists_its_options_and_suggests_the_nearest,
                test_gen_frames_are_the_ones_recorded,
                test_dump_filters_pass_the_frames_of_the_table, test_dump_shows_error_frames_only_when_asked,
                test_stats_load_is_the_recorded_frames_bits, test_board_stats_and_gen_peer_on_the_virtual_clock,
                test_stats_shows_every_nodes_error_state, test_only_a_node_of_version_4_may_ask_for_the_nodes])

"""The bus server survives nodes that vanish, garbage, and peers of another protocol version."""
import os
import socket
import time

import can

import bench


def frames_after(bus, count, timeout=bench.WAIT):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"only {len(got)} of {count} frames within {timeout} s")
        msg = bus.recv(timeout=left)
        if msg is not None:
            got.append(msg)
    return got


def test_killed_node_leaves_the_others_running(build):
    with bench.Bench(build) as b:
        server, link, sc = b.server(socketcand=True)
        victim = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
        victim.wait_output(r"Press any key")
        send = b.board("send_poll", "--bus", f"127.0.0.1:{link}")
        victim.wait_output(r"\r2\(")
        victim.kill()
        victim.wait_exit()
        server.wait_output(r"recv_irq-\d+@[^ ]+ left", stream="err")
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            ids = {m.arbitration_id for m in frames_after(bus, 3)}
            assert ids == {0x12345678, 0x678}, ids
        finally:
            bus.shutdown()
        late = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
        late.wait_output(r"\r1\(\d+s-\d+us\):Mode=\d,ID=(12345678|678),")
        assert server.alive() and send.alive()
        assert b"Transmission is incomplete" not in send.out


def test_socketcand_answers_garbage_with_errors(build):
    with bench.Bench(build) as b:
        server, _, sc = b.server(socketcand=True)
        s = bench.connect(sc)
        assert bench.read_until(s, rb"< hi >") == b"< hi >"
        cases = [
            (b"garbage", rb"< error [^>]*>"),
            (b"< bogus >", rb"< error [^>]*>"),
            (b"< send 123 1 >", rb"< error [^>]*>"),  # before open
            (b"< open can0 >", rb"< ok >"),
            (b"< send 123 2 11 >", rb"< error [^>]*>"),
            (b"< send xyz 0 >", rb"< error [^>]*>"),
            (b"< send 123456789 0 >", rb"< error [^>]*>"),
            (b"< send 123 9 1 2 3 4 5 6 7 8 9 >", rb"< error [^>]*>"),
            (b"<" + b"A" * 300 + b">", rb"< error [^>]*>"),
            (b"< echo >", rb"< echo >"),
            (b"<>", rb"< error [^>]*>"),
            (b"< rawmode >", rb"< ok >"),
        ]
        for sent, answer in cases:
            s.sendall(sent)
            got = bench.read_until(s, answer)
            assert got.count(b"<") == 1, (sent, got)
        s.sendall(b"\xff\x00<<<" + os.urandom(2000).replace(b">", b"."))
        s.close()
        # A client that sends endless input without a message end, then vanishes.
        s = bench.connect(sc)
        bench.read_until(s, rb"< hi >")
        s.sendall(b"<" + b"x" * 100000)
        bench.read_until(s, rb"< error [^>]*>")
        s.close()
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        bus.shutdown()
        assert server.alive()


def test_server_refuses_other_protocol_version(build):
    with bench.Bench(build) as b:
        server, link, _ = b.server()
        s = bench.connect(link)
        s.sendall(b"HELLO canbus-link 1 impostor\n")
        got = bench.read_until(s, rb"ERROR [^\n]*version[^\n]*\n")
        assert not got.startswith(b"HELLO"), got
        s.settimeout(bench.WAIT)
        assert s.recv(100) == b""  # closed
        server.wait_output(r"refused [^\n]*version 1 ", stream="err")
        s.close()
        ok = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
        ok.wait_output(r"Press any key")
        assert server.alive()


def test_board_refuses_server_of_other_version(build):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    with bench.Bench(build) as b:
        board = b.board("send_poll", "--bus", f"127.0.0.1:{port}")
        listener.settimeout(bench.WAIT)
        conn, _ = listener.accept()
        hello = bench.read_until(conn, rb"\n")
        assert hello.startswith(b"HELLO canbus-link 3 send_poll-"), hello
        conn.sendall(b"HELLO canbus-link 7 125000 0\n")
        assert board.wait_exit() == 2
        lines = board.err.decode().strip().splitlines()
        assert len(lines) == 1 and "version 7" in lines[0], board.err
        assert b"Press any key" not in board.out
        conn.close()
    listener.close()


def test_bus_option_refusals(build):
    with bench.Bench(build) as b:
        for args, text in [(["--clock", "virtual", "--bus", "127.0.0.1:1"], "--clock realtime"),
                           (["--bus", "127.0.0.1:1"], "cannot connect")]:
            p = b.board("send_poll", *args)
            assert p.wait_exit() == 2, (args, p.err)
            lines = p.err.decode().strip().splitlines()
            assert len(lines) == 1 and text in lines[0], (args, p.err)


def test_server_flushes_recording_on_sigint(build):
    import tempfile
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        log = os.path.join(tmp, "bus.log")
        server, _, sc = b.server("--record", log, "--peer", "ack", socketcand=True)
        watcher = bench.connect(sc)
        bench.read_until(watcher, rb"< hi >")
        for request in (b"< open can0 >", b"< rawmode >"):
            watcher.sendall(request)
            bench.read_until(watcher, rb"< ok >")
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            bus.send(can.Message(arbitration_id=0x1AB, is_extended_id=False, data=[0xAA, 0x55]))
            frame = bench.read_until(watcher, rb"< frame [^>]*>").strip(b" ")  # a separator comes before each message
            assert frame.startswith(b"< frame 1AB ") and frame.endswith(b" AA55 >"), frame
        finally:
            bus.shutdown()
            watcher.close()
        server.wait_output(r"socketcand client [^\n]* left", stream="err")
        server.kill(2)
        assert server.wait_exit() == 0
        with open(log) as f:
            assert f.read().split()[1:] == ["can0", "1AB#AA55"]


def test_stalled_clients_do_not_stop_the_bus(build):
    flood = 8000  # more than the socket buffers and the server's output bounds hold
    with bench.Bench(build) as b:
        server, link, sc = b.server(socketcand=True)
        # A joined node that says hello and then neither reads nor writes.
        stalled_node = bench.connect(link)
        stalled_node.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        stalled_node.sendall(b"HELLO canbus-link 2 stalled\nSTATE 10001 0 -\n")
        # A socketcand client in raw mode that never reads the frames it is sent.
        stalled_watcher = bench.connect(sc)
        stalled_watcher.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        bench.read_until(stalled_watcher, rb"< hi >")
        for request in (b"< open can0 >", b"< rawmode >"):
            stalled_watcher.sendall(request)
            bench.read_until(stalled_watcher, rb"< ok >")
        watcher = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        sender = bench.connect(sc)
        try:
            bench.read_until(sender, rb"< hi >")
            sender.sendall(b"< open can0 >")
            bench.read_until(sender, rb"< ok >")
            sender.settimeout(6 * bench.WAIT)
            sender.sendall(b"".join(b"< send 321 2 %X %X >" % (seq >> 8, seq & 0xFF) for seq in range(flood)))
            got = frames_after(watcher, flood, timeout=6 * bench.WAIT)
            seqs = [(m.data[0] << 8) | m.data[1] for m in got]
            assert seqs == [s & 0xFFFF for s in range(flood)], "frames lost or out of order"
            # Both stalled clients were given up; everyone else carried on.
            server.wait_output(r"stalled@[^\n]* left \(too far behind", stream="err")
            server.wait_output(r"socketcand client [^\n]* left \(too far behind", stream="err")
            recv = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
            recv.wait_output(r"Press any key")
            send = b.board("send_poll", "--bus", f"127.0.0.1:{link}")
            recv.wait_output(r"\r6\(\d+s-\d+us\):Mode=0,ID=678,")
            assert server.alive() and send.alive()
            assert b"Transmission is incomplete" not in send.out
        finally:
            watcher.shutdown()
            sender.close()
            stalled_node.close()
            stalled_watcher.close()


def test_silent_connections_take_no_place_and_are_closed(build):
    with bench.Bench(build) as b:
        server, link, sc = b.server("--hello-timeout", "500", socketcand=True)
        idle = [bench.connect(port) for port in [link] * 64 + [sc] * 64]
        for s in idle[64:]:
            bench.read_until(s, rb"< hi >")
        # They wait in a pool of their own: a board and a client still get in.
        board = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
        board.wait_output(r"Press any key")
        server.wait_output(r"recv_irq-\d+@[^ ]+ joined", stream="err")
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        bus.shutdown()
        # The silent ones are closed after the time-out, with the reason.
        for s in idle:
            reason = bench.read_until(s, rb"no hello within 500 ms")
            assert s.recv(100) == b"", reason
            s.close()
        assert server.alive() and board.alive()


def test_names_outside_printable_ascii_are_refused(build):
    with bench.Bench(build) as b:
        server, link, _ = b.server()
        for name in (b"evil\x1b[2Jname", b"evil\rname", b"evil\tname"):
            s = bench.connect(link)
            s.sendall(b"HELLO canbus-link 2 " + name + b"\n")
            bench.read_until(s, rb"ERROR [^\n]*printable ASCII[^\n]*\n")
            s.close()
        # Refused at once, each; in the log one line, then the other two counted in one (at most a line a second).
        server.wait_output(r"(?s)refused connection from [^\n]*: bad message \(characters outside printable ASCII\)\n.*"
                           r"2 more like this[^\n]*from 127\.0\.0\.1 2\)[^\n]*printable ASCII", stream="err")
        assert not any(c in server.err for c in b"\x1b\r\t"), server.err
        assert b"evil" not in server.err, server.err


def test_server_option_refusals_name_the_wrong_part(build):
    canbus = os.path.join(build, "tools/canbus/canbus")
    cases = [
        (["--listen", "70000"], "port"),
        (["--listen", "127.0.0.1:70000"], "port"),
        (["--listen", "localhost:80"], "HOST"),
        (["--listen", "0", "--hello-timeout", "0"], "hello-timeout"),
    ]
    for args, blamed in cases:
        with bench.Bench(build) as b:
            p = b.start([canbus, *args])
            assert p.wait_exit() == 2, args
            err = p.err.decode()
            assert blamed in err and len(err.strip().splitlines()) == 1, (args, err)
            if blamed == "port":
                assert "address" not in err, err


def test_node_that_destroys_every_frame_is_confined(build):
    total = 2000
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", socketcand=True)
        # Reports itself error active with a bit timing that does not fit the
        # bus: on a real bus its error flags would destroy every frame.
        hostile = bench.connect(link)
        hostile.sendall(b"HELLO canbus-link 2 hostile\nSTATE 10000 0 -\n")
        bench.read_until(hostile, rb"HELLO canbus-link 2 [^\n]*\n")
        receiver = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        sender = bench.connect(sc)
        try:
            bench.read_until(sender, rb"< hi >")
            sender.sendall(b"< open can0 >")
            bench.read_until(sender, rb"< ok >")
            sender.sendall(b"".join(b"< send 222 2 %X %X >" % (seq >> 8, seq & 0xFF) for seq in range(total)))
            got = frames_after(receiver, total, timeout=3 * bench.WAIT)
            assert [(m.data[0] << 8) | m.data[1] for m in got] == list(range(total))
            server.wait_output(r"hostile@[^\n]* is error passive", stream="err")
        finally:
            receiver.shutdown()
            sender.close()
            hostile.close()
        assert server.alive()


def test_autobaud_finds_the_server_rate_through_bus_errors(build):
    # The probes at other rates see the server's traffic as bus errors, across
    # the link as inside one process; the probe at the server's rate receives.
    import tempfile
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        trace = os.path.join(tmp, "trace.txt")
        server, link, _ = b.server("--bitrate", "250000", "--peer", "traffic")
        probe = b.board("autobaud", "--bus", f"127.0.0.1:{link}", "--trace-io", trace)
        found = probe.wait_output(r"Find CAN Baudrate: (\d+)\r\n", timeout=3 * bench.WAIT)
        assert found.group(1) == b"250000", probe.out
        probe.wait_output(r"Press any key")
        probe.kill(15)
        probe.wait_exit()
        # Each of the three probes before it (1000000, 800000, 500000) ended on a
        # bus-error interrupt: the interrupt register read 0x80 in its handler
        # (the reads of 0 are the handler looking again before it returns).
        with open(trace) as f:
            reads = [line.split()[1:] for line in f]
        interrupts = [value for kind, port, value in reads if kind == "R8" and port == "0003" and value != "00"]
        assert interrupts[:3] == ["80", "80", "80"] and interrupts[3] == "01", interrupts[:6]
        assert server.alive()


def test_node_that_stops_reading_is_given_up_and_the_bus_goes_on(build):
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", "--peer", "ack", socketcand=True)
        # A joined node that takes part in traffic, then stops reading.
        stalled = bench.connect(link)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        stalled.sendall(b"HELLO canbus-link 2 stalled\nSTATE 10001 0 -\n")
        # A fast sender speaking the link protocol: each frame offered as soon
        # as the one before it ended, until the server gives the stalled node up.
        sender = bench.connect(link)
        sender.sendall(b"HELLO canbus-link 2 flood\n")
        bench.read_until(sender, rb"HELLO canbus-link 2 [^\n]*\n")
        given_up = False
        seq = 0
        deadline = time.monotonic() + 6 * bench.WAIT
        while not given_up:
            assert time.monotonic() < deadline, f"the stalled node was not given up after {seq} frames"
            seq += 1
            sender.sendall(f"STATE 10001 {seq} 123#1122334455667788 00\n".encode())
            bench.read_until(sender, rf"TXEND {seq} \d+ ok".encode())
            if seq % 100 == 0:
                server.pump(0)
                given_up = b"stalled" in server.err and b"too far behind" in server.err
        sender.sendall(f"STATE 10001 {seq} -\n".encode())
        # The bus carries on for the others.
        watcher = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            sender.sendall(f"STATE 10001 {seq + 1} 456#AA 00\n".encode())
            got = frames_after(watcher, 1)
            assert got[0].arbitration_id == 0x456 and bytes(got[0].data) == b"\xaa", got
        finally:
            watcher.shutdown()
            stalled.close()
            sender.close()
        assert server.alive()


if __name__ == "__main__":
    bench.main([test_killed_node_leaves_the_others_running, test_socketcand_answers_garbage_with_errors,
                test_server_refuses_other_protocol_version, test_board_refuses_server_of_other_version,
                test_bus_option_refusals, test_server_flushes_recording_on_sigint,
                test_stalled_clients_do_not_stop_the_bus, test_silent_connections_take_no_place_and_are_closed,
                test_names_outside_printable_ascii_are_refused, test_server_option_refusals_name_the_wrong_part,
                test_node_that_destroys_every_frame_is_confined,
                test_autobaud_finds_the_server_rate_through_bus_errors,
                test_node_that_stops_reading_is_given_up_and_the_bus_goes_on])

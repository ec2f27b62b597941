"""The bus server against hostile or careless peers: idle connections take no
node's place, repeated events do not flood the log, peers given up are told
why, and replies to what came before a half-close still go out."""
import re
import select
import signal
import socket
import threading
import time

import bench


def churn(port, count, stop, closed):
    """Holds `count` connections that never say hello, each opened again as soon as the server closes it."""
    held = [bench.connect(port) for _ in range(count)]
    while not stop.is_set():
        ready, _, _ = select.select(held, [], [], 0.05)
        for s in ready:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if data == b"":
                s.close()
                held[held.index(s)] = bench.connect(port)
                closed[0] += 1
    for s in held:
        s.close()


def test_boards_join_while_idle_connections_churn(build):
    with bench.Bench(build) as b:
        server, link, _ = b.server("--hello-timeout", "200")
        stop = threading.Event()
        closed = [0]
        threads = [threading.Thread(target=churn, args=(link, 100, stop, closed)) for _ in range(2)]
        for t in threads:
            t.start()
        try:
            boards = []
            for _ in range(5):
                board = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
                board.wait_output(r"Press any key")
                boards.append(board)
            deadline = time.monotonic() + bench.WAIT
            while closed[0] < 200 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert closed[0] >= 200, closed  # the idle ones were closed and came back meanwhile
            assert all(p.alive() for p in boards)
        finally:
            stop.set()
            for t in threads:
                t.join()
        server.pump(0)
        assert b"too many nodes" not in server.err, server.err
        assert server.alive()


def counted(err, pattern):
    """Events in the log: a line of its own counts 1, a summary its number."""
    total = 0
    for line in err.decode(errors="replace").splitlines():
        summary = re.match(r"canbus: (\d+) more like this .*, the last: (.*)$", line)
        if summary and re.search(pattern, summary.group(2)):
            total += int(summary.group(1))
        elif not summary and re.search(pattern, line):
            total += 1
    return total


def test_connect_close_cycles_are_counted_in_a_line_a_second(build):
    cycles = 10_000
    with bench.Bench(build) as b:
        server, link, _ = b.server()
        start = time.monotonic()
        for _ in range(cycles):
            s = socket.create_connection(("127.0.0.1", link), timeout=bench.WAIT)
            s.close()
        ended = r"connection from 127\.0\.0\.1:\d+( ended before its hello|: )"
        deadline = time.monotonic() + bench.WAIT
        while counted(server.err, ended) < cycles and time.monotonic() < deadline:
            server.pump(0.1)
        seconds = time.monotonic() - start
        lines = server.err.decode().splitlines()
        # Every cycle is told, none twice; in at most one line a second of each kind (ended, refused).
        assert counted(server.err, ended) == cycles, server.err[-2000:]
        assert len(lines) <= 2 * (seconds + 2), (len(lines), seconds)
        assert server.alive()


def test_replies_to_what_came_before_a_half_close_go_out(build):
    with bench.Bench(build) as b:
        server, link, sc = b.server(socketcand=True)
        s = bench.connect(sc)
        bench.read_until(s, rb"< hi >")
        s.sendall(b"< open can0 >< echo >")
        s.shutdown(socket.SHUT_WR)
        got = bench.read_until(s, rb"< echo >")
        assert re.search(rb"< ok >\s*< echo >", got), got
        s.close()
        node = bench.connect(link)
        node.sendall(b"HELLO canbus-link 2 halfway\n")
        node.shutdown(socket.SHUT_WR)
        bench.read_until(node, rb"HELLO canbus-link 2 \d+ \d+\n")
        node.close()
        assert server.alive()


def read_to_end(sock, timeout=3 * bench.WAIT):
    """Everything the peer sends until it closes."""
    data = b""
    deadline = time.monotonic() + timeout
    sock.settimeout(1.0)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            return data
        data += chunk
    raise AssertionError(f"not closed within {timeout} s; the end: {data[-300:]!r}")


def flood(sc, stop):
    """A socketcand sender that keeps a 1 Mbit/s bus full."""
    s = bench.connect(sc)
    bench.read_until(s, rb"< hi >")
    s.sendall(b"< open can0 >")
    bench.read_until(s, rb"< ok >")
    s.settimeout(0.2)
    line = b"< send 123 8 11 22 33 44 55 66 77 88 >" * 100
    while not stop.is_set():
        try:
            s.sendall(line)
        except socket.timeout:
            pass
    s.close()


def test_peers_given_up_are_told_why(build):
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", "--peer", "ack", socketcand=True)
        # A joined node and a socketcand client in raw mode that stop reading.
        node = bench.connect(link)
        node.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        node.sendall(b"HELLO canbus-link 2 stalled\nSTATE 10001 0 -\n")
        watcher = bench.connect(sc)
        watcher.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        bench.read_until(watcher, rb"< hi >")
        for request in (b"< open can0 >", b"< rawmode >"):
            watcher.sendall(request)
            bench.read_until(watcher, rb"< ok >")
        stop = threading.Event()
        sender = threading.Thread(target=flood, args=(sc, stop))
        sender.start()
        try:
            server.wait_output(r"stalled@[^\n]* left \(too far behind", stream="err", timeout=3 * bench.WAIT)
            server.wait_output(r"socketcand client [^\n]* left \(too far behind", stream="err",
                               timeout=3 * bench.WAIT)
        finally:
            stop.set()
            sender.join()
        # Read now, each ends with its whole last message and the reason.
        told = read_to_end(node)
        assert told.endswith(b"\nERROR too far behind (stopped reading)\n"), told[-300:]
        cut = [l for l in told.split(b"\n")[:-2] if not re.fullmatch(rb"[A-Z]+( [0-9A-Za-z#_-]+)*", l)]
        assert not cut, cut[:3]
        told = read_to_end(watcher)
        assert told.endswith(b"> < error too far behind (stopped reading) >"), told[-300:]
        node.close()
        watcher.close()
        assert server.alive()


def test_a_board_dropped_as_too_far_behind_says_so(build):
    with bench.Bench(build) as b:
        server, link, sc = b.server("--bitrate", "1000000", "--peer", "ack", socketcand=True)
        board = b.board("recv_irq", "--bus", f"127.0.0.1:{link}")
        board.wait_output(r"Press any key")
        stop = threading.Event()
        sender = threading.Thread(target=flood, args=(sc, stop))
        sender.start()
        try:
            board.kill(signal.SIGSTOP)
            server.wait_output(r"recv_irq-\d+@[^\n]* left \(too far behind", stream="err", timeout=6 * bench.WAIT)
        finally:
            stop.set()
            sender.join()
            board.kill(signal.SIGCONT)
        board.wait_output(r"board: bus server [^\n]*: too far behind \(stopped reading\); the controller is alone",
                          stream="err")
        assert b"closed the connection" not in board.err, board.err
        assert server.alive()


if __name__ == "__main__":
    bench.main([test_boards_join_while_idle_connections_churn,
                test_connect_close_cycles_are_counted_in_a_line_a_second,
                test_replies_to_what_came_before_a_half_close_go_out, test_peers_given_up_are_told_why,
                test_a_board_dropped_as_too_far_behind_says_so])

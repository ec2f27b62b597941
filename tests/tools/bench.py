"""Runs a bus server and board programs for the tool tests: every wait has a
time-out, every loop a bound, and every process started is killed at the end."""
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

WAIT = 10.0  # seconds: the longest any single expected event may take


class Proc:
    """A child process whose standard output and error are collected as they come."""

    def __init__(self, argv, stdin=subprocess.DEVNULL):
        self.argv = argv
        self.p = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self.err = b""
        for f in (self.p.stdout, self.p.stderr):
            os.set_blocking(f.fileno(), False)

    def pump(self, timeout=0.0):
        fds = [f for f in (self.p.stdout, self.p.stderr) if not f.closed]
        if not fds:
            return
        ready, _, _ = select.select(fds, [], [], timeout)
        for f in ready:
            data = f.read()
            if data:
                if f is self.p.stdout:
                    self.out += data
                else:
                    self.err += data

    def wait_output(self, pattern, stream="out", timeout=WAIT):
        """Waits until the output matches the regular expression; returns the match."""
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern.encode() if isinstance(pattern, str) else pattern)
        while True:
            text = self.out if stream == "out" else self.err
            m = rx.search(text)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.argv[0]}: no {pattern!r} within {timeout} s;\n"
                                     f"out={self.out!r}\nerr={self.err!r}")
            if self.p.poll() is not None:
                self.pump(0)
                text = self.out if stream == "out" else self.err
                if rx.search(text):
                    continue
                raise AssertionError(f"{self.argv[0]} ended ({self.p.returncode}) before {pattern!r};\n"
                                     f"out={self.out!r}\nerr={self.err!r}")
            self.pump(min(left, 0.1))

    def wait_exit(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while self.p.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.argv[0]} did not end within {timeout} s")
            self.pump(0.05)
        for _ in range(100):  # the pipes hold a bounded amount
            before = len(self.out) + len(self.err)
            self.pump(0)
            if len(self.out) + len(self.err) == before:
                break
        return self.p.returncode

    def alive(self):
        return self.p.poll() is None

    def kill(self, sig=signal.SIGKILL):
        if self.p.poll() is None:
            self.p.send_signal(sig)


class Bench:
    """The processes of one test; use as a context manager."""

    def __init__(self, build):
        self.build = build
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            try:
                p.p.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                pass
        return False

    def start(self, argv):
        p = Proc(argv)
        self.procs.append(p)
        return p

    def server(self, *args, socketcand=False):
        """Starts canbus on free ports (port 0); returns (proc, link port, socketcand port)."""
        argv = [os.path.join(self.build, "tools/canbus/canbus"), "--listen", "127.0.0.1:0", *args]
        if socketcand:
            argv += ["--socketcand", "127.0.0.1:0"]
        p = self.start(argv)
        link = int(p.wait_output(r"bus link on 127\.0\.0\.1:(\d+)\n").group(1))
        sc = int(p.wait_output(r"socketcand on 127\.0\.0\.1:(\d+)\n").group(1)) if socketcand else None
        return p, link, sc

    def board(self, name, *args):
        return self.start([os.path.join(self.build, "demos", name, name), *args])

    def board86(self, name, *args):
        """The same program as a .COM image on the emulated board."""
        image = os.path.join(self.build, "demos", name, name + ".com")
        return self.start([os.path.join(self.build, "board86", "board86"), image, *args])


def runners(build):
    """The ways a program runs: built for the host board, and as an image on the
    emulated board (when it is built); each a name and Bench's method for it."""
    ways = [("host", Bench.board)]
    if os.path.exists(os.path.join(build, "board86", "board86")):
        ways.append(("board86", Bench.board86))
    return ways


def connect(port, timeout=WAIT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.settimeout(timeout)
    return s


def read_until(sock, pattern, timeout=WAIT):
    """Reads from the socket until the bytes received match; returns them."""
    deadline = time.monotonic() + timeout
    data = b""
    rx = re.compile(pattern)
    while not rx.search(data):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no {pattern!r} within {timeout} s; got {data!r}")
        sock.settimeout(left)
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError(f"connection closed before {pattern!r}; got {data!r}")
        data += chunk
    return data


def main(tests):
    """Runs the test functions given; the build directory is argv[1]."""
    build = sys.argv[1]
    failed = 0
    for t in tests:
        try:
            t(build)
            print(f"[ OK ] {t.__name__}")
        except Exception as e:  # report and go on with the next test
            failed += 1
            print(f"[FAIL] {t.__name__}: {e}")
    sys.exit(1 if failed else 0)

"""Board programs in realtime mode at a terminal (a pseudo-terminal): Ctrl-C and
Ctrl-\\ reach the program as keys, Ctrl-C with a key still unread ends the
board, SIGTERM and SIGHUP end it, and every way of ending leaves the terminal
as it was and the recording complete. Every wait has a time-out; every child is killed at the end.

usage: terminal_test.py PROBE_PROGRAM NO_KEY_PROGRAM RECV_POLL_DEMO"""
import os
import pty
import select
import signal
import sys
import termios
import time

WAIT = 10.0


class PtyProgram:
    """A board program whose standard input and output are a pseudo-terminal."""

    def __init__(self, argv, env=None):
        self.argv = argv
        self.master, slave = pty.openpty()
        self.slave = slave
        self.before = termios.tcgetattr(slave)
        self.pid = os.fork()
        if self.pid == 0:
            os.setsid()
            os.close(self.master)
            import fcntl
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for fd in (0, 1, 2):
                os.dup2(slave, fd)
            os.execve(argv[0], argv, env if env is not None else os.environ)
        self.out = b""
        self.status = None

    def pump(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if ready:
            try:
                self.out += os.read(self.master, 4096)
            except OSError:
                pass

    def wait_output(self, text, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while text not in self.out:
            left = deadline - time.monotonic()
            if left <= 0 or self.exited():
                raise AssertionError(f"{self.argv[0]}: no {text!r}; out={self.out!r}")
            self.pump(min(left, 0.1))

    def raw_now(self):
        """The terminal's local flags show raw mode without signals."""
        lflag = termios.tcgetattr(self.slave)[3]
        return (lflag & (termios.ICANON | termios.ECHO | termios.ISIG)) == 0

    def wait_raw(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not self.raw_now():
            if time.monotonic() > deadline:
                raise AssertionError("the board did not put the terminal in raw mode")
            self.pump(0.05)

    def send(self, data):
        os.write(self.master, data)

    def exited(self):
        if self.status is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.status = status
        return self.status is not None

    def wait_exit(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not self.exited():
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.argv[0]} did not end; out={self.out!r}")
            self.pump(0.05)
        self.pump(0)
        if os.WIFSIGNALED(self.status):
            return -os.WTERMSIG(self.status)
        return os.WEXITSTATUS(self.status)

    def terminal_restored(self):
        return termios.tcgetattr(self.slave) == self.before

    def close(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.master)
        os.close(self.slave)


def run(argv, body):
    p = PtyProgram(argv + ["--clock", "realtime"])
    try:
        body(p)
    finally:
        p.close()


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def test_control_keys_reach_the_program(probe):
    for key in (b"\x03", b"\x1c"):
        def body(p):
            p.wait_output(b"waiting")
            p.wait_raw()
            p.send(key)
            p.wait_output(b"key")
            check(p.wait_exit() == 0, f"exit status after {key!r}: {p.status}")
            check(p.terminal_restored(), "terminal settings not restored")
        run([probe], body)


def test_ctrl_c_ends_a_demo_through_its_own_path(demo):
    def body(p):
        p.wait_output(b"Press any key")
        p.wait_raw()
        p.send(b"\x03")
        p.wait_output(b"Exit this program!")
        check(p.wait_exit() == 0, f"exit status {p.status}, out={p.out!r}")
        check(p.terminal_restored(), "terminal settings not restored")
    run([demo, "--peer", "none"], body)


def test_second_ctrl_c_ends_a_program_that_reads_no_keys(no_key):
    def body(p):
        p.wait_output(b"running")
        p.wait_raw()
        p.send(b"\x03")
        time.sleep(0.3)
        p.pump(0)
        check(not p.exited(), "one Ctrl-C is a key press only")
        p.send(b"\x03")
        status = p.wait_exit()
        check(status == 128 + signal.SIGINT, f"exit status {status}, out={p.out!r}")
        check(p.terminal_restored(), "terminal settings not restored")
    run([no_key], body)


def test_term_and_hangup_end_the_board(no_key):
    for sig in (signal.SIGTERM, signal.SIGHUP):
        def body(p):
            p.wait_output(b"running")
            p.wait_raw()
            os.kill(p.pid, sig)
            status = p.wait_exit()
            check(status == 128 + sig, f"{sig.name}: exit status {status}")
            check(p.terminal_restored(), f"{sig.name}: terminal settings not restored")
        run([no_key], body)


def test_term_flushes_the_recording(demo):
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "bus.log")

        def body(p):
            p.wait_output(b"Press any key")
            p.wait_output(b"):Mode=")  # frames are coming in
            os.kill(p.pid, signal.SIGTERM)
            status = p.wait_exit()
            check(status == 128 + signal.SIGTERM, f"exit status {status}")
            check(p.terminal_restored(), "terminal settings not restored")
        run([demo, "--peer", "traffic", "--record", log], body)
        with open(log, "rb") as f:
            text = f.read()
        check(text.count(b"\n") >= 1 and text.endswith(b"\n"), f"recording not flushed: {text[-200:]!r}")


def test_ctrl_z_suspends_and_fg_makes_the_terminal_raw_again(no_key):
    # Under an interactive shell with job control, as a person would run it.
    env = dict(os.environ, PS1="prompt> ")
    p = PtyProgram(["/bin/bash", "--norc", "--noprofile", "--noediting", "-i"], env)
    try:
        p.wait_output(b"prompt> ")
        p.send(f"{no_key} --clock realtime\n".encode())
        p.wait_output(b"running")
        p.wait_raw()
        p.send(b"\x1a")
        p.wait_output(b"Stopped")
        check(not p.raw_now(), "the shell has a cooked terminal while the board is stopped")
        p.out = b""
        p.send(b"fg\n")
        p.wait_raw()
        p.send(b"\x03")
        time.sleep(0.3)
        p.send(b"\x03")
        p.wait_output(b"stopped by signal 2")
        p.wait_output(b"prompt> ")
        p.send(b"exit\n")
        p.wait_exit()
    finally:
        p.close()


def main():
    probe, no_key, demo = sys.argv[1:4]
    failed = 0
    for name, test, arg in (("test_control_keys_reach_the_program", test_control_keys_reach_the_program, probe),
                            ("test_ctrl_c_ends_a_demo_through_its_own_path",
                             test_ctrl_c_ends_a_demo_through_its_own_path, demo),
                            ("test_second_ctrl_c_ends_a_program_that_reads_no_keys",
                             test_second_ctrl_c_ends_a_program_that_reads_no_keys, no_key),
                            ("test_term_and_hangup_end_the_board", test_term_and_hangup_end_the_board, no_key),
                            ("test_term_flushes_the_recording", test_term_flushes_the_recording, demo),
                            ("test_ctrl_z_suspends_and_fg_makes_the_terminal_raw_again",
                             test_ctrl_z_suspends_and_fg_makes_the_terminal_raw_again, no_key)):
        try:
            test(arg)
            print(f"[ OK ] {name}")
        except AssertionError as e:
            failed += 1
            print(f"[FAIL] {name}: {e}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

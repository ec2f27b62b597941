"""Replays whose log changes or stalls under them: a file cut shorter while it
is replayed says so, a pipe with no writer or a slow one neither blocks a
realtime board nor keeps it from its time limit, and on the virtual clock the
board says once that it waits for the replay's input."""
import os
import re
import tempfile
import threading
import time

import bench

RECEIVED = re.compile(rb"\d+\(\d+s-\d+us\):Mode=0,ID=123,RTR=0,Len=4,Data=([0-9A-F,]+)")


def line(i, spacing_us=1000):
    t = 1700000000_000000 + i * spacing_us
    return f"({t // 1000000}.{t % 1000000:06d}) can0 123#{i:08X}\n"


def test_a_log_cut_shorter_while_it_is_replayed_says_so(build):
    # Longer than a board keeps in memory after checking it: it is read again as it replays.
    lines = 210_000
    for keep in (1000, 0):
        with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
            log = os.path.join(tmp, "long.log")
            with open(log, "w") as f:
                f.write("".join(line(i) for i in range(lines)))
            p = b.board("recv_irq", "--peer", "none", "--replay", log, "--time-limit", "30000")
            p.wait_output(r"Press any key")
            os.truncate(log, keep * len(line(0)))
            status = p.wait_exit(timeout=3 * bench.WAIT)
            err = p.err.decode()
            assert status == 1, (keep, status, err)
            assert re.search(rf"board: {re.escape(log)}: the log shrank under the replay, from \d+ to "
                             rf"{keep * len(line(0))} bytes; it ended after line \d+; the replay stopped", err), err
            assert "expected" not in err, err


def make_fifo(tmp):
    path = os.path.join(tmp, "replay.fifo")
    os.mkfifo(path)
    return path


def test_a_pipe_without_a_writer_holds_back_neither_the_start_nor_the_time_limit(build):
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        fifo = make_fifo(tmp)
        p = b.board("recv_irq", "--peer", "none", "--replay", fifo, "--time-limit", "300")
        p.wait_output(r"Press any key")
        assert p.wait_exit() == 124, p.err


def test_a_writer_that_stalls_in_a_line_keeps_no_realtime_board_waiting(build):
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        fifo = make_fifo(tmp)
        p = b.board("recv_irq", "--peer", "none", "--replay", fifo, "--time-limit", "1500")
        writer = os.open(fifo, os.O_WRONLY)
        try:
            os.write(writer, (line(0) + line(1) + line(2)[:15]).encode())
            p.wait_output(rb"\r2\(\d+s-\d+us\):Mode=0,ID=123,RTR=0,Len=4,Data=0,0,0,1")
            assert p.wait_exit() == 124, p.err  # the board ran on to its time limit
            assert len(RECEIVED.findall(p.out)) == 2, p.out
        finally:
            os.close(writer)


def test_on_the_virtual_clock_the_board_waits_for_the_replay_and_says_so_once(build):
    with tempfile.TemporaryDirectory() as tmp, bench.Bench(build) as b:
        fifo = make_fifo(tmp)
        p = b.board("recv_irq", "--clock", "virtual", "--peer", "none", "--replay", fifo, "--key-at", "2000")
        p.wait_output(rf"board: {re.escape(fifo)}: the replay waits for input\n", stream="err")
        writer = os.open(fifo, os.O_WRONLY)
        os.write(writer, (line(0) + line(1)[:10]).encode())
        time.sleep(0.2)  # the writer stalls in a line: the board waits, the key's time does not come
        os.write(writer, (line(1)[10:] + line(2)).encode())
        os.close(writer)
        assert p.wait_exit() == 0, p.err
        assert [m for m in RECEIVED.findall(p.out)] == [b"0,0,0,0,", b"0,0,0,1,", b"0,0,0,2,"], p.out
        assert p.err.decode().count("waits for input") == 1, p.err


if __name__ == "__main__":
    bench.main([test_a_log_cut_shorter_while_it_is_replayed_says_so,
                test_a_pipe_without_a_writer_holds_back_neither_the_start_nor_the_time_limit,
                test_a_writer_that_stalls_in_a_line_keeps_no_realtime_board_waiting,
                test_on_the_virtual_clock_the_board_waits_for_the_replay_and_says_so_once])

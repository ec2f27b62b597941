"""python-can's own virtual bus as a yardstick: two buses on one channel in one
thread, every frame sent on one and received on the other. Prints the frames
per host second of the sending and receiving alone (the interpreter's start
and the import are not counted).

  python_can_virtual.py loop COUNT   one message built once, sent COUNT times
  python_can_virtual.py replay LOG   the frames of a candump log, read with
                                     python-can's own log reader as they are
                                     sent: the board's saturated replay's job
"""
import sys
import time

import can


def main():
    mode, arg = sys.argv[1], sys.argv[2]
    tx = can.Bus(interface="virtual", channel="cck_bench", receive_own_messages=False)
    rx = can.Bus(interface="virtual", channel="cck_bench", receive_own_messages=False)
    count = 0
    start = time.perf_counter()
    if mode == "loop":
        msg = can.Message(arbitration_id=0x12345678, is_extended_id=True,
                          data=bytes([0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89]))
        for _ in range(int(arg)):
            tx.send(msg)
            if rx.recv(timeout=1.0) is None:
                sys.exit("a frame was lost")
            count += 1
    elif mode == "replay":
        for msg in can.CanutilsLogReader(arg):
            tx.send(msg)
            if rx.recv(timeout=1.0) is None:
                sys.exit("a frame was lost")
            count += 1
    else:
        sys.exit("usage: python_can_virtual.py loop COUNT | replay LOG")
    elapsed = time.perf_counter() - start
    tx.shutdown()
    rx.shutdown()
    print(f"frames={count} frames_per_second={count / elapsed:.0f}")


main()

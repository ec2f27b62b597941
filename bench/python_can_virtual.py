"""python-can's own virtual bus as a yardstick: two buses on one channel in one
thread, every frame sent on one and received on the other. Prints the frames
per host second."""
import sys
import time

import can

count = int(sys.argv[1])
tx = can.Bus(interface="virtual", channel="cck_bench", receive_own_messages=False)
rx = can.Bus(interface="virtual", channel="cck_bench", receive_own_messages=False)
msg = can.Message(arbitration_id=0x12345678, is_extended_id=True,
                  data=bytes([0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89]))
start = time.perf_counter()
for _ in range(count):
    tx.send(msg)
    if rx.recv(timeout=1.0) is None:
        sys.exit("a frame was lost")
elapsed = time.perf_counter() - start
tx.shutdown()
rx.shutdown()
print(f"frames_per_second={count / elapsed:.0f}")

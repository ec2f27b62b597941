"""python-can's socketcand client on the bus server, with board programs on the same bus."""
import time

import can

import bench

TEST_DATA = bytes([0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78, 0x89])


def receive_ids(bus, wanted, timeout=bench.WAIT):
    """Receives until every id in `wanted` came with the test data; returns the messages seen."""
    seen = {}
    deadline = time.monotonic() + timeout
    while set(wanted) - set(seen):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"got {sorted(hex(i) for i in seen)}, wanted {sorted(hex(i) for i in wanted)}")
        msg = bus.recv(timeout=left)
        if msg is not None:
            seen.setdefault(msg.arbitration_id, msg)
    return seen


def test_python_can_exchanges_frames_with_boards(build):
    with bench.Bench(build) as b:
        _, link, sc = b.server(socketcand=True)
        recv = b.board("recv_filter", "--bus", f"127.0.0.1:{link}")
        recv.wait_output(r"Press any key")
        send = b.board("send_poll", "--bus", f"127.0.0.1:{link}")
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=sc, channel="can0")
        try:
            seen = receive_ids(bus, [0x12345678, 0x678])
            for i in (0x12345678, 0x678):
                assert bytes(seen[i].data) == TEST_DATA, (hex(i), seen[i])
            bus.send(can.Message(arbitration_id=0x12345675, is_extended_id=True, data=[1, 2, 3, 0xA4]))
            # The whole line: the console may show a line in parts as it is printed.
            line = recv.wait_output(r"[^\n]*ID=12345675[^\n]*\n").group(0).decode()
            assert "Mode=1" in line and "Len=4" in line and "Data=1,2,3,a4," in line, line
            # A frame outside the filter reaches the bus but not recv_filter's console.
            bus.send(can.Message(arbitration_id=0x12345670, is_extended_id=True, data=[9]))
            bus.send(can.Message(arbitration_id=0x12345676, is_extended_id=True, data=[]))
            recv.wait_output(r"ID=12345676,RTR=0,Len=0")
            assert b"ID=12345670" not in recv.out
        finally:
            bus.shutdown()
        assert send.alive() and recv.alive()


if __name__ == "__main__":
    bench.main([test_python_can_exchanges_frames_with_boards])

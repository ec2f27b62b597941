"""The board's --vcd waveform read back by sigrok's CAN decoder and compared,
frame by frame, with the candump recording of the same run: at several bit
rates, with standard and extended, data and remote frames; the bus level the
wired AND of the nodes' transmit levels at every instant; and the error flags
of a controller at the wrong rate where the recording has its error frames."""
import bisect
import os
import random
import re
import subprocess
import tempfile

import bench
from frame_bits import parse_frame, read_log, wire_bits

EPOCH = 946684800 * 10**9  # the virtual clock's recordings count from 2000-01-01


def sigrok_frames(vcd, rate, channel="bus"):
    """The frames sigrok decodes on one signal: (frame text, warnings seen in it)."""
    out = subprocess.run(["sigrok-cli", "-I", "vcd:downsample=10:compress=200000", "-i", vcd, "-P",
                          f"can:can_rx={channel}:nominal_bitrate={rate}", "-A", "can=fields:warnings"],
                         capture_output=True, text=True, timeout=120, check=True).stdout
    frames = []
    cur = None
    for line in out.splitlines():
        text = line.split(": ", 1)[1] if ": " in line else line
        if text == "Start of frame":
            cur = {"id": None, "full": None, "ext": False, "rtr": False, "dlc": 0, "data": [], "warn": []}
            continue
        if cur is None:
            continue
        m = re.match(r"(Identifier|Full Identifier): \d+ \(0x([0-9a-f]+)\)", text)
        if m:
            cur["id" if m.group(1) == "Identifier" else "full"] = int(m.group(2), 16)
        elif text == "Identifier extension bit: extended frame":
            cur["ext"] = True
        elif text.startswith("Remote transmission request: "):
            cur["rtr"] = text.endswith("remote frame")
        elif text.startswith("Data length code: "):
            cur["dlc"] = int(text.split(": ")[1])
        elif text.startswith("Data byte "):
            cur["data"].append(int(text.split(": ")[1], 16))
        elif text == "End of frame":
            ident = cur["full"] if cur["ext"] else cur["id"]
            body = f"R{cur['dlc'] or ''}" if cur["rtr"] else bytes(cur["data"]).hex().upper()
            frames.append((f"{ident:08X}#{body}" if cur["ext"] else f"{ident:03X}#{body}", cur["warn"]))
            cur = None
        elif "must be" in text or "error" in text.lower() or "warning" in text.lower():
            cur["warn"].append(text)
        elif text.endswith("ACK slot: NACK"):
            cur["warn"].append(text)
    return frames


def read_vcd(path):
    """Signal names and the changes: (time, {name: level}) after each timestamp."""
    codes, names, states = {}, [], []
    level = {}
    t = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("$var"):
                _, _, _, code, name, _ = line.split()
                codes[code] = name
                names.append(name)
            elif line.startswith("#"):
                if t is not None:
                    states.append((t, dict(level)))
                t = int(line[1:])
            elif line and line[0] in "01" and line[1:] in codes:
                level[codes[line[1:]]] = int(line[0])
    if t is not None:
        states.append((t, dict(level)))
    return names, states


def check_wired_and(names, states):
    txs = [n for n in names if n.startswith("tx_")]
    assert txs and "bus" in names, names
    for t, level in states:
        assert level["bus"] == min(level[n] for n in txs), (t, level)


def level_at(states, times, name, t):
    i = bisect.bisect_right(times, t) - 1
    return states[i][1][name] if i >= 0 else 1


def check_transmit_levels(states, log, rate, signal, own):
    """The node's own frames on its signal bit for bit as on the bus, but for
    its ACK slot (recessive: a sender does not acknowledge itself); in the
    others' frames, once it is on the bus, only the ACK slot dominant."""
    bit = 10**9 // rate
    times = [t for t, _ in states]
    rising = [t for i, (t, lv) in enumerate(states) if lv["bus"] == 1 and (i == 0 or states[i - 1][1]["bus"] == 0)]
    joined = False
    sent = 0
    for end, text in log:
        total = wire_bits(parse_frame(text))
        ack = total - 12  # ACK slot: after SOF..CRC with stuff bits and the CRC delimiter
        # The ACK slot ends with a rising edge of the bus 11 bits before the
        # frame's end, which the recording gives to the microsecond below.
        target = end - EPOCH - 11 * bit
        i = bisect.bisect_left(rising, target)
        assert i < len(rising) and rising[i] < target + 1000, (text, target)
        after_ack = rising[i]
        start = after_ack - (ack + 1) * bit
        mine = text == own
        joined = joined or mine
        for k in range(total):
            t = start + k * bit + bit // 2
            tx, bus = level_at(states, times, signal, t), level_at(states, times, "bus", t)
            if mine:
                assert tx == (1 if k == ack else bus), (text, k, tx, bus)
            elif joined:
                assert tx == (0 if k == ack else 1), (text, k, tx, bus)
        sent += mine
    assert sent > 0


def low_pulses(states, name):
    """(start, length) of every dominant stretch of one signal."""
    pulses, since, prev = [], None, 1
    for t, level in states:
        v = level[name]
        if v == 0 and prev == 1:
            since = t
        elif v == 1 and prev == 0:
            pulses.append((since, t - since))
        prev = v
    return pulses


def run_board(build, program, rate, peer, key_at, tmp, *more):
    log = os.path.join(tmp, f"{program}{rate}.log")
    vcd = os.path.join(tmp, f"{program}{rate}.vcd")
    with bench.Bench(build) as b:
        p = b.board(program, "--clock", "virtual", "--bitrate", str(rate), "--peer", peer, "--record", log,
                    "--error-frames", "--vcd", vcd, "--key-at", str(key_at), *more)
        assert p.wait_exit() == 0, p.err
    return p, read_log(log), vcd


def traffic_log(path, seed, count, gap_us=20000):
    """A log of every kind of frame, 20 ms apart (autobaud, which the test
    runs, finds no rate but the first it tries on a bus with a frame every
    2 ms). Its remote frames ask for
    length 0: the decoder of the installed sigrok reads a remote frame with a
    length code as if it carried that many data bytes."""
    rnd = random.Random(seed)
    with open(path, "w") as f:
        for k in range(count):
            extended = rnd.random() < 0.5
            ident = rnd.getrandbits(29 if extended else 11)
            text = f"{ident:08X}#" if extended else f"{ident:03X}#"
            if rnd.random() < 0.25:
                text += "R"
            else:
                text += bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(9))).hex().upper()
            t = gap_us * k
            f.write(f"({1700000000 + t // 10**6}.{t % 10**6:06d}) can0 {text}\n")


def test_every_frame_decodes_as_recorded_at_several_rates(build):
    with tempfile.TemporaryDirectory() as tmp:
        for rate in (1000000, 500000, 250000, 125000):
            # autobaud listens until it finds the rate, then sends and receives at it.
            replay = os.path.join(tmp, f"traffic{rate}.log")
            traffic_log(replay, rate, 260)
            p, log, vcd = run_board(build, "autobaud", rate, "ack", 5300, tmp, "--replay", replay)
            assert f"Find CAN Baudrate: {rate}".encode() in p.out, (rate, p.out)
            recorded = [f for _, f in log]
            assert len(recorded) > 250, (rate, len(recorded))
            assert "12345678#1223344556677889" in recorded  # the program's own frames among the peer's
            kinds = {(len(f.split("#")[0]) == 8, "#R" in f) for f in recorded}
            assert len(kinds) == 4, kinds
            decoded = sigrok_frames(vcd, rate)
            assert [f for f, _ in decoded] == recorded, rate
            assert all(not w for _, w in decoded), [d for d in decoded if d[1]][:3]
            names, states = read_vcd(vcd)
            check_transmit_levels(states, log, rate, "tx_controller", "12345678#1223344556677889")
            assert names[0] == "bus" and sorted(names[1:]) == ["tx_ack", "tx_controller", "tx_replay"], names
            check_wired_and(names, states)


def test_error_flags_of_a_controller_at_the_wrong_rate(build):
    with tempfile.TemporaryDirectory() as tmp:
        rate = 250000
        p, log, vcd = run_board(build, "recv_irq", rate, "gen:g=3,L=8,D=i,I=i,n=400", 1500, tmp)
        errors = [t for t, f in log if f.startswith("20000088#")]  # frames destroyed by an error flag
        frames = [(t, f) for t, f in log if not f.startswith("2000")]
        assert len(errors) >= 100, len(errors)
        names, states = read_vcd(vcd)
        check_wired_and(names, states)
        # Each error flag: the misfit controller drives six dominant bits from
        # the moment the recording gives the error (to its microsecond).
        bit = 10**9 // rate
        flags = [(s, n) for s, n in low_pulses(states, "tx_controller") if n == 6 * bit]
        assert len(flags) == len(errors), (len(flags), len(errors))
        for (start, _), t in zip(flags, errors):
            assert (EPOCH + start) // 1000 == t // 1000, (start, t)
        # Before the first error and after the last, sigrok decodes exactly the recorded frames.
        decoded = sigrok_frames(vcd, rate)
        first, last = errors[0], errors[-1]
        before = [f for t, f in frames if t < first]
        after = [f for t, f in frames if t > last + 2 * 10**6]
        assert before and after
        assert [f for f, _ in decoded[:len(before)]] == before
        assert [f for f, _ in decoded[-len(after):]] == after
        # And in between, the error flags show as broken frames.
        assert any(w for f, w in decoded[len(before):-len(after)])


def test_the_servers_waveform_holds_its_frames_and_its_nodes(build):
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "bus.log")
        vcd = os.path.join(tmp, "bus.vcd")
        canbus = os.path.join(build, "tools/canbus/canbus")
        sent = ["123#DEADBEEF", "12345678#", "7FF#R", "00000ABC#0102030405060708", "000#00"]
        with bench.Bench(build) as b:
            server, link, _ = b.server("--peer", "ack", "--bitrate", "500000", "--record", log, "--vcd", vcd)
            for f in sent:
                rc = subprocess.run([canbus, "send", f"127.0.0.1:{link}", f], timeout=bench.WAIT).returncode
                assert rc == 0, f
            server.kill(15)
            assert server.wait_exit() == 0, server.err
        recorded = [f for _, f in read_log(log)]
        assert recorded == sent
        assert [f for f, w in sigrok_frames(vcd, 500000) if not w] == sent
        # Every node that joined has its signal, the senders that came and went too.
        names, states = read_vcd(vcd)
        assert names[0] == "bus" and "tx_ack" in names, names
        assert sum(1 for n in names if n.startswith("tx_send_127_0_0_1_")) == len(sent), names
        check_wired_and(names, states)


if __name__ == "__main__":
    bench.main([test_every_frame_decodes_as_recorded_at_several_rates,
                test_error_flags_of_a_controller_at_the_wrong_rate,
                test_the_servers_waveform_holds_its_frames_and_its_nodes])

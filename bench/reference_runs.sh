#!/usr/bin/env bash
# Records the console output, port trace and bus log of a set of demo runs on
# the virtual clock into OUT_DIR, so that two builds can be compared byte for
# byte (diff -r). Usage: bench/reference_runs.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

# A varied log: standard, extended and remote frames of every length, with
# data that gives long and short runs for the stuffing, mostly back to back.
/usr/bin/python3 - "$out/mixed.log" <<'PY'
import random, sys
rng = random.Random(12)
t = 1700000000.0
with open(sys.argv[1], "w") as f:
    for i in range(3000):
        ext = rng.random() < 0.5
        ident = rng.randrange(1 << 29) if ext else rng.randrange(1 << 11)
        if rng.random() < 0.2:
            ident = (0x1FFFFFFF if ext else 0x7FF) if rng.random() < 0.5 else 0
        idtext = f"{ident:08X}" if ext else f"{ident:03X}"
        if rng.random() < 0.1:
            dlc = rng.randrange(9)
            body = "R" + (f"{dlc:X}" if dlc else "")
        else:
            n = rng.randrange(9)
            pick = rng.random()
            data = [0x00 if pick < 0.2 else 0xFF if pick < 0.4 else rng.randrange(256) for _ in range(n)]
            body = "".join(f"{b:02X}" for b in data)
            if n == 8 and rng.random() < 0.2:
                body += "_" + f"{rng.randrange(9, 16):X}"
        if rng.random() < 0.05:
            t += rng.random() * 0.05
        f.write(f"({t:.6f}) can0 {idtext}#{body}\n")
PY

# Sparse frames with gaps of a few milliseconds, so that frames arrive at
# every point of the millisecond, close after ticks as well.
/usr/bin/python3 - "$out/gaps.log" <<'PY'
import random, sys
rng = random.Random(34)
t = 1700000000.0
with open(sys.argv[1], "w") as f:
    for i in range(1500):
        t += rng.choice([0.0, 0.00002, 0.0003, 0.001, 0.0011, 0.00099]) + rng.random() * 0.004
        ext = rng.random() < 0.5
        ident = rng.randrange(1 << 29) if ext else rng.randrange(1 << 11)
        idtext = f"{ident:08X}" if ext else f"{ident:03X}"
        data = "".join(f"{rng.randrange(256):02X}" for _ in range(rng.randrange(9)))
        f.write(f"({t:.6f}) can0 {idtext}#{data}\n")
PY

run() {
    local name=$1 prog=$2
    shift 2
    local rc=0
    # From the output folder, the replayed logs named by their own names: what
    # the board says of a log (its pace) names it the same in every folder.
    (cd "$out" && "$build/demos/$prog/$prog" --clock virtual --trace-io "$out/$name.trace" --record "$out/$name.log" \
        "$@" >"$out/$name.out" 2>"$out/$name.err" </dev/null) || rc=$?
    echo "$rc" >"$out/$name.rc"
}

run recv_irq_replay recv_irq --peer none --replay mixed.log --key-at 5000
run recv_poll_replay recv_poll --peer none --replay mixed.log --key-at 5000
run recv_irq_gaps recv_irq --peer none --replay gaps.log --key-at 5000
run recv_irq_gaps_ack recv_irq --peer ack --replay gaps.log --key-at 4000 --cpu 20
run recv_filter_gaps recv_filter --peer none --replay gaps.log --key-at 5000 --cpu 80
run recv_poll_gaps recv_poll --peer none --replay gaps.log --key-at 5000
run recv_irq_idle recv_irq --peer none --key-at 200000
run recv_filter_traffic recv_filter --key-at 6000
run send_irq_none send_irq --peer none --time-limit 30000
run send_irq_ack send_irq --peer ack --key-at 4000
run send_poll_none send_poll --peer none
run transceive_traffic transceive --key-at 5000 --leds
run transceive_replay transceive --peer ack --replay mixed.log --key-at 5000
run autobaud_250k autobaud --bitrate 250000 --key-at 3000
run leds leds --leds --key-at 2000
run autobaud_1m autobaud --bitrate 1000000 --key-at 2000
# Without tracing, a long run: every retry of 500 s of board time.
"$build/demos/send_irq/send_irq" --clock virtual --peer none --record "$out/send_irq_long.log" \
    >"$out/send_irq_long.out" 2>"$out/send_irq_long.err" </dev/null && echo 0 >"$out/send_irq_long.rc" || echo $? >"$out/send_irq_long.rc"

"""CAN frames for the tool tests: candump notation read, and a frame's bits on
the wire counted from its fields (stuff bits, delimiters, acknowledge, end of
frame and intermission), apart from the bus model's own code."""
import re

LOG_LINE = re.compile(r"^\((\d+)\.(\d{6})\) (\S+) ([0-9A-F]+)#(R?)([0-9A-F]*)$")


def parse_frame(text):
    """'123#1122', '12345678#R4' -> (id, extended, remote, dlc, data bytes)."""
    ident, rest = text.split("#", 1)
    extended = len(ident) == 8
    if rest.startswith("R"):
        return (int(ident, 16), extended, True, int(rest[1:] or "0"), b"")
    data = bytes.fromhex(rest.replace(".", ""))
    return (int(ident, 16), extended, False, len(data), data)


def read_log(path):
    """The frames of a candump log: (nanoseconds, frame text) per line."""
    out = []
    with open(path) as f:
        for line in f:
            m = LOG_LINE.match(line.strip())
            assert m, line
            t = int(m.group(1)) * 10**9 + int(m.group(2)) * 1000
            out.append((t, f"{m.group(4)}#{m.group(5)}{m.group(6)}"))
    return out


def wire_bits(frame):
    """Bits on the wire from start of frame through intermission."""
    ident, extended, remote, dlc, data = frame
    bits = []

    def put(value, count):
        for i in range(count - 1, -1, -1):
            bits.append((value >> i) & 1)

    put(0, 1)
    if extended:
        put(ident >> 18, 11)
        put(1, 1)  # SRR
        put(1, 1)  # IDE
        put(ident & 0x3FFFF, 18)
        put(1 if remote else 0, 1)
        put(0, 2)
    else:
        put(ident, 11)
        put(1 if remote else 0, 1)
        put(0, 2)  # IDE, r0
    put(dlc, 4)
    for b in data:
        put(b, 8)
    crc = 0
    for b in bits:
        top = ((crc >> 14) & 1) ^ b
        crc = (crc << 1) & 0x7FFF
        if top:
            crc ^= 0x4599
    put(crc, 15)
    count, last, run = 0, None, 0
    for b in bits:
        count += 1
        run = run + 1 if b == last else 1
        last = b
        if run == 5:
            count += 1
            last, run = 1 - last, 1
    return count + 1 + 1 + 1 + 7 + 3

#!/usr/bin/env python3
"""Checks the 16-bit compiler's assembly output for a known miscompile.

The compiler returns a 32-bit value in DX:AX and moves its high word into BX
after the call. Where it had saved BX on the stack around such a call (a
pointer still needed in the expression, as in `return f() - p->field;`), it
pops BX right after that move and so loses the high word. Every such spot is
reported; the source then needs the call's value in a variable of its own.

usage: check_asm.py FILE.asm [SOURCE]
Exit status 0 when nothing is found, 1 with one line per finding.
"""
import sys


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    source = argv[2] if len(argv) > 2 else argv[1]
    findings = []
    previous = ""
    line_of_source = "?"
    with open(argv[1]) as asm:
        for number, line in enumerate(asm, start=1):
            text = line.strip()
            if text.startswith("!"):
                # The compiler's listing comments name the source line: "! 42 ..."
                parts = text[1:].split(None, 1)
                if parts and parts[0].isdigit():
                    line_of_source = parts[0]
                continue
            words = text.split()
            if previous == ["mov", "bx,dx"] and words[:2] == ["pop", "bx"]:
                findings.append(f"{source}:{line_of_source}: the high word of a 32-bit call's result is lost "
                                f"(assembly line {number}: mov bx,dx then pop bx); keep the result in a variable")
            if words:
                previous = words[:2]
    for finding in findings:
        print(finding, file=sys.stderr)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

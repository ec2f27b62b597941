#!/usr/bin/env python3
"""Checks controller code for what the 16-bit compiler gets wrong silently.

The 16-bit compiler drops the prototypes (its unproto pass), so every argument
travels with the old promotions: char and short as int (2 bytes), long as long
(4 bytes). An argument whose promoted size differs from its parameter's
(a long constant for an 8- or 16-bit parameter, an int for a 32-bit one)
shifts every argument after it. The compiler also copies a struct passed or
returned by value to the wrong place. This script runs clang on a source with
the 16-bit sizes (int 16 bits, long 32, pointers 16: the msp430 target has
exactly these), reads its syntax tree and reports every such call and every
function that takes or returns a struct by value. It also has clang hold the
source to C89, the language the 16-bit compiler takes.

usage: check_calls.py CLANG SOURCE [compiler options...]
Exit status 0 when nothing is found, 1 with one line per finding.
"""
import json
import subprocess
import sys

INT_BYTES = 2
POINTER_BYTES = 2
SCALAR_BYTES = {
    "char": 1, "signed char": 1, "unsigned char": 1, "_Bool": 1,
    "short": 2, "unsigned short": 2, "int": 2, "unsigned int": 2,
    "long": 4, "unsigned long": 4, "long long": 8, "unsigned long long": 8,
}


def type_name(node):
    t = node.get("type", {})
    return t.get("desugaredQualType", t.get("qualType", ""))


def strip_qualifiers(name):
    for q in ("const ", "volatile "):
        name = name.replace(q, "")
    return name.strip()


def is_record(name):
    name = strip_qualifiers(name)
    return (name.startswith("struct ") or name.startswith("union ")) and "*" not in name and "[" not in name


def passed_bytes(name):
    """Bytes an argument of this type takes on the stack without a prototype,
    or None for a type the check does not size (a record is reported apart)."""
    name = strip_qualifiers(name)
    if "*" in name or "[" in name or "(" in name:
        return POINTER_BYTES
    if name.startswith("enum "):
        return INT_BYTES
    size = SCALAR_BYTES.get(name)
    if size is None:
        return None
    return max(size, INT_BYTES)


class Checker:
    def __init__(self, source):
        self.source = source
        self.file = source
        self.line = 0
        self.findings = []
        self.typedefs = {}

    def resolve(self, name):
        name = strip_qualifiers(name)
        seen = 0
        while name in self.typedefs and seen < 32:
            name = strip_qualifiers(self.typedefs[name])
            seen += 1
        return name

    def note_location(self, node):
        for loc in (node.get("loc", {}), node.get("range", {}).get("begin", {})):
            loc = loc.get("expansionLoc", loc)
            if "file" in loc:
                self.file = loc["file"]
            if "line" in loc:
                self.line = loc["line"]

    def report(self, text):
        self.findings.append(f"{self.file}:{self.line}: {text}")

    def walk(self, node, function=None):
        self.note_location(node)
        kind = node.get("kind")
        if kind == "TypedefDecl":
            self.typedefs[node.get("name")] = type_name(node)
        elif kind == "FunctionDecl":
            function = node.get("name")
            result = self.resolve(node.get("type", {}).get("qualType", "").split("(")[0])
            if is_record(result):
                self.report(f"{function} returns a struct by value ({result})")
        elif kind == "ParmVarDecl" and is_record(type_name(node)):
            self.report(f"{function}: parameter {node.get('name', '')} is a struct by value ({type_name(node)})")
        elif kind == "CallExpr":
            self.check_call(node)
        for child in node.get("inner", []):
            if isinstance(child, dict):
                self.walk(child, function)

    def callee_name(self, node):
        stack = [node]
        while stack:
            n = stack.pop()
            if n.get("kind") == "DeclRefExpr":
                return n.get("referencedDecl", {}).get("name", "?")
            stack.extend(c for c in n.get("inner", []) if isinstance(c, dict))
        return "(a call through a pointer)"

    def check_call(self, node):
        inner = node.get("inner", [])
        if not inner:
            return
        name = self.callee_name(inner[0])
        for index, arg in enumerate(inner[1:], start=1):
            self.note_location(arg)
            param = type_name(arg)
            given = param
            if arg.get("kind") == "ImplicitCastExpr" and arg.get("castKind") in (
                    "IntegralCast", "IntegralToBoolean", "IntegralToPointer", "PointerToIntegral",
                    "NullToPointer", "BooleanToSignedIntegral"):
                given = type_name(arg["inner"][0])
            if is_record(given):
                self.report(f"argument {index} of {name} is a struct by value ({given})")
                continue
            want = passed_bytes(param)
            have = passed_bytes(given)
            if want is not None and have is not None and want != have:
                self.report(f"argument {index} of {name}: {given} takes {have} bytes on the stack, "
                            f"the parameter ({param}) {want}")


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    clang, source, options = argv[1], argv[2], argv[3:]
    command = [clang, "--target=msp430", "-x", "c", "-std=c89", "-pedantic-errors", "-Werror",
               "-Wdeclaration-after-statement", "-Wformat", "-fsyntax-only", "-Xclang", "-ast-dump=json"]
    command += options + [source]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        print(f"{source}: not valid C89 for the 16-bit build", file=sys.stderr)
        return 1
    checker = Checker(source)
    checker.walk(json.loads(run.stdout))
    for finding in checker.findings:
        print(finding, file=sys.stderr)
    return 1 if checker.findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

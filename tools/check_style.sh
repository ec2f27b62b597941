#!/usr/bin/env bash
# Checks the tree's layout (.clang-format) and runs the fault checks of
# .clang-tidy over the host build's sources.
#
#   tools/check_style.sh [format|tidy|all] [BUILD]    (default: all, build/)
#
# format: clang-format --dry-run --Werror over every C and C++ file git tracks;
#         lists each file that would change (nothing is rewritten).
# tidy:   clang-tidy over every source of the libraries, the board, board86
#         and the tools, with the compile commands of BUILD (configure it
#         with the default preset, which writes compile_commands.json, and
#         build it, so that generated files exist). The 16-bit image builds
#         are left out: clang does not take their GCC flags.
# Exit status 0 when clean, 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
build=${2:-build}
jobs=${CHECK_STYLE_JOBS:-3}
format=$(command -v clang-format-14 || command -v clang-format || true)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
status=0

check_format() {
    [ -n "$format" ] || { echo "check_style: clang-format is not installed" >&2; return 1; }
    local bad
    bad=$(git ls-files '*.c' '*.cpp' '*.h' ':!:tests/fuzz/corpus' |
          xargs -P "$jobs" -n 16 "$format" --dry-run --Werror 2>&1 | grep -o '^[^:]*\.[ch]p*:' | sort -u || true)
    if [ -n "$bad" ]; then
        echo "check_style: not laid out as .clang-format says (clang-format -i FILE):"
        echo "$bad" | tr -d ':' | sed 's/^/  /'
        return 1
    fi
    echo "check_style: layout clean"
}

# One batch of clang-tidy (the command line in "$@"): its findings, without
# the counts and hints it prints beside them.
tidy_batch() {
    local found
    found=$("$@" 2>&1 |
            grep -v '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$\|^Suppressed \|^Use -header-filter\|^Use -system-headers' || true)
    [ -z "$found" ] || printf '%s\n' "$found"
}
export -f tidy_batch

check_tidy() {
    [ -n "$tidy" ] || { echo "check_style: clang-tidy is not installed" >&2; return 1; }
    [ -f "$build/compile_commands.json" ] || {
        echo "check_style: no $build/compile_commands.json (cmake --preset default)" >&2
        return 1
    }
    # A compile database without the image builds and the GCC-only flags.
    local db
    db=$(mktemp -d)
    trap 'rm -rf "$db"' RETURN
    python3 - "$build/compile_commands.json" "$db/compile_commands.json" "$PWD" >"$db/files" <<'EOF'
import json, shlex, sys
gcc_only = {"-fno-tree-loop-distribute-patterns", "-mpreferred-stack-boundary=2"}
host = ("sim_core/", "virtual_bus/", "bus_link/", "virtual_board/", "board86/src/", "tools/", "can_driver/",
        "controller_runtime/src/")
entries, seen = [], set()
for e in json.load(open(sys.argv[1])):
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    rel = e["file"][len(sys.argv[3]) + 1:] if e["file"].startswith(sys.argv[3] + "/") else e["file"]
    if "-m16" in args or not rel.startswith(host) or e["file"] in seen:
        continue
    seen.add(e["file"])
    e.pop("command", None)
    # GCC's link-time optimisation flags mean nothing to clang's parser.
    e["arguments"] = [a for a in args if a not in gcc_only and not a.startswith(("-flto", "-fno-fat-lto-objects"))]
    entries.append(e)
    print(e["file"])
json.dump(entries, open(sys.argv[2], "w"))
EOF
    # Each batch filters its own messages and writes what is left at once:
    # clang-tidy writes a line such as "12 warnings generated." in pieces, and
    # the pieces of batches running side by side would make lines that look
    # like findings.
    local out
    out=$(xargs -P "$jobs" -n 4 bash -c 'tidy_batch "$@"' tidy_batch "$tidy" -p "$db" --quiet <"$db/files" 2>&1)
    if [ -n "$out" ]; then
        echo "$out"
        echo "check_style: clang-tidy found the above" >&2
        return 1
    fi
    echo "check_style: clang-tidy clean ($(wc -l <"$db/files") sources)"
}

case "$what" in
format) check_format || status=1 ;;
tidy) check_tidy || status=1 ;;
all)
    check_format || status=1
    check_tidy || status=1
    ;;
*)
    echo "usage: tools/check_style.sh [format|tidy|all] [BUILD]" >&2
    exit 2
    ;;
esac
exit $status

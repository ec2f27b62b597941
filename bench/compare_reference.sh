#!/usr/bin/env bash
# Runs the reference runs on BUILD_DIR and compares them byte for byte with a
# directory recorded earlier. Usage: bench/compare_reference.sh BUILD_DIR REFERENCE_DIR
set -euo pipefail
here=$(dirname "$0")
now=$(mktemp -d)
trap 'rm -rf "$now"' EXIT
"$here/reference_runs.sh" "$1" "$now"
# The replay log is an input; its path appears in nothing that is compared.
if diff -r -q "$2" "$now"; then
    echo "identical: $(ls "$2" | wc -l) files"
else
    exit 1
fi

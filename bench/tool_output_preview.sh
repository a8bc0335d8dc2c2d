#!/usr/bin/env bash
# The preview of a 50 MB shell output in a tool-call entry (the file read
# whole, as the tool's answer arrives, and the collapsed view built from its
# first lines and a count of the rest) against `wc -l` on the same file, run
# alternately (bench/lib/common.sh `paired`). Target: the median ratio
# within 3x. Both outputs are checked before any pair counts.
# Usage: bench/tool_output_preview.sh [build-dir]; VXDIAG_BENCH_PAIRS sets the pairs (default 21).
set -euo pipefail
build="${1:-build}"
runs=3
pairs="${VXDIAG_BENCH_PAIRS:-21}"
prog="$build/bench/agent_tool_output_bench"
[ -x "$prog" ] || { echo "missing $prog (build first)"; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/common.sh"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vxdiag_tool_output_bench.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

awk 'BEGIN { n = 0; while (n < 50 * 1024 * 1024) { s = "row " i++ " of a long shell output"; print s; n += length(s) + 1 } }' >"$tmp/out.txt"
echo "output: $(wc -l <"$tmp/out.txt") lines, $(($(stat -c %s "$tmp/out.txt") / 1048576)) MiB"
"$prog" --preview "$tmp/out.txt" | grep -q "more lines" || { echo "the preview did not fold the output"; exit 1; }
cat "$tmp/out.txt" >/dev/null  # warm the page cache

lines=$(wc -l <"$tmp/out.txt")
paired "tool output preview vs wc -l (50 MB)" "$pairs" "$prog --preview $tmp/out.txt > $tmp/preview.out" \
  "wc -l $tmp/out.txt > $tmp/wc.out" "grep -q 'more lines' $tmp/preview.out" "[ \"\$(cut -d' ' -f1 $tmp/wc.out)\" = $lines ]"
best_of "tool output preview, 50 MB" "$prog" --preview "$tmp/out.txt"
best_of "wc -l, 50 MB" wc -l "$tmp/out.txt"

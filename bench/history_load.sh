#!/usr/bin/env bash
# Loading the chat input's history: HistoryManager over a 100,000-line
# history.jsonl (only the newest 100 lines are decoded) against `wc -l` on
# the same file, run alternately (bench/lib/common.sh `paired`). Target: the
# median ratio within 2x. Memory: the peak RSS of a load at 100,000 and at
# 1,000,000 lines should be the same (flat: the file is streamed, only its
# tail is kept). Each side's output is checked before any pair counts.
# Usage: bench/history_load.sh [build-dir]; VXDIAG_BENCH_PAIRS sets the pairs (default 31).
set -euo pipefail
build="${1:-build}"
runs=3
pairs="${VXDIAG_BENCH_PAIRS:-31}"
prog="$build/bench/agent_history_bench"
[ -x "$prog" ] || { echo "missing $prog (build first)"; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/lib/common.sh"

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vxdiag_history_bench.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# Prompts of the lengths people type, written as the history writes them
# (JSON strings in ASCII, one per line).
write_history() {
  python3 - "$1" "$2" <<'PY'
import json, sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w", encoding="ascii") as f:
    for i in range(n):
        tail = "the merge \u00e9tat" if i % 3 else "!vxdiag gather log --since 30m"
        f.write(json.dumps(f"why is tenant {i % 97} slow since the upgrade? check the plan cache and {tail}") + "\n")
PY
}
write_history "$tmp/h100k.jsonl" 100000
write_history "$tmp/h1m.jsonl" 1000000
echo "history: $(wc -l <"$tmp/h100k.jsonl") lines, $(($(stat -c %s "$tmp/h100k.jsonl") / 1024)) KiB"
[ "$("$prog" --load "$tmp/h100k.jsonl")" = 100 ] || { echo "the load did not give 100 entries"; exit 1; }
cat "$tmp/h100k.jsonl" "$tmp/h1m.jsonl" >/dev/null  # warm the page cache for both sides

paired "history load vs wc -l (100k lines)" "$pairs" "$prog --load $tmp/h100k.jsonl > $tmp/load.out" \
  "wc -l $tmp/h100k.jsonl > $tmp/wc.out" "[ \"\$(cat $tmp/load.out)\" = 100 ]" "[ \"\$(cut -d' ' -f1 $tmp/wc.out)\" = 100000 ]"
best_of "history load, 100k lines" "$prog" --load "$tmp/h100k.jsonl"
best_of "history load, 1M lines" "$prog" --load "$tmp/h1m.jsonl"
best_of "wc -l, 100k lines" wc -l "$tmp/h100k.jsonl"

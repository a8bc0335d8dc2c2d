#!/usr/bin/env bash
# display-trace over 30 trace logs of 20 MB each (the current file and 29
# rotated ones) against `grep -hF "[id]" files | sed` on the same files, run
# alternately (`paired`: median of the per-pair ratios with min and max;
# TRACE_RUNS pairs, 15). Both must print every line of the run, the same
# lines in the same order, before any pair counts.
set -uo pipefail
build="${1:-build}"
bin="$(cd "$(dirname "$build/vxdiag")" && pwd)/vxdiag"
files="${TRACE_FILES:-30}"
size_mb="${TRACE_FILE_MB:-20}"
pairs="${TRACE_RUNS:-15}"
[ -x "$bin" ] || { echo "no binary at $bin"; exit 1; }
home="$(mktemp -d)"
tmp="$home"
trap 'rm -rf "$home"' EXIT
. "$(dirname "$0")/lib/common.sh"
log="$home/.vxdiag/log"
mkdir -p "$log" "$home/work"
id="6a1f0c2e-f79d-11f1-9b1c-0123456789ab"

# One file of the wanted size: ordinary lines of many runs, every 500th line of ours.
awk -v id="$id" -v bytes=$((size_mb * 1024 * 1024)) 'BEGIN {
  srand(7); n = 0; total = 0
  while (total < bytes) {
    n++
    if (n % 500 == 0) run = id
    else run = sprintf("%08x-f79d-11f1-8000-%012x", int(rand() * 4294967295), n)
    line = sprintf("[2026-12-01 10:%02d:%02d.%03d] [%s] [INFO] - gather node 10.0.%d.%d step %d finished with status ok", (n / 60) % 60, n % 60, n % 1000, run, n % 250, n % 200, n)
    print line; total += length(line) + 1
  }
}' > "$log/vxdiag.log.base"
for ((i = 1; i < files; i++)); do
  d=$(date -d "2026-12-01 - $i day" +%Y-%m-%d)
  cp "$log/vxdiag.log.base" "$log/vxdiag.log.$d"
  touch -d "2026-12-01 - $i day" "$log/vxdiag.log.$d"
done
mv "$log/vxdiag.log.base" "$log/vxdiag.log"
total_mb=$(du -sm "$log" | cut -f1)

native() { (cd "$home/work" && HOME="$home" "$bin" display-trace "$id"); }
pipeline() { (cd "$log" && grep -hF "[$id]" $(ls -tr) | sed "s/\[$id\] //g"); }

# Same lines in the same order (display-trace adds its version line and a final newline).
native | sed '1d;$d' > "$home/native.txt"
pipeline > "$home/pipeline.txt"
if cmp -s "$home/native.txt" "$home/pipeline.txt"; then same=yes; else same=NO; fi

printf 'display-trace: %d files, %d MB, %d matching lines, same output: %s\n' "$files" "$total_mb" "$(wc -l < "$home/pipeline.txt")" "$same"
want=$(cat "$log"/* | grep -cF "[$id]")
check_native() {
  sed '1d;$d' "$home/native.out" | cmp -s - "$home/pipeline.txt" && [ "$(wc -l < "$home/pipeline.txt")" = "$want" ] ||
    { echo "display-trace printed $(($(wc -l < "$home/native.out") - 2)) lines, not the $want lines of the run"; return 1; }
}
check_pipeline() {
  [ "$(wc -l < "$home/pipeline.out")" = "$want" ] || { echo "the pipeline printed $(wc -l < "$home/pipeline.out") of $want lines"; return 1; }
}
paired "display-trace / grep -hF | sed" "$pairs" "native > '$home/native.out'" "pipeline > '$home/pipeline.out'" \
  check_native check_pipeline

#!/usr/bin/env bash
# Log-line time extraction over a generated server log, against grep -o of
# the time field on the same file. The file lives in a temporary directory
# that is removed at the end.
# The two run alternately (`paired_values`: median of the per-pair ratios
# with min and max; VXDIAG_BENCH_LOG_PAIRS pairs, 15). Every line has a time:
# both sides must find one in each line before any pair counts.
# Usage: bench/log_time_extraction.sh [build-dir]; VXDIAG_BENCH_LOG_MB sets
# the size in MB (default 1024; about half a minute on an idle machine).
set -euo pipefail
build="${1:-build}"
size_mb="${VXDIAG_BENCH_LOG_MB:-1024}"
pairs="${VXDIAG_BENCH_LOG_PAIRS:-15}"
prog="$build/bench/log_time_bench"
[ -x "$prog" ] || { echo "missing $prog (build first)"; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/vxdiag_logbench.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
log="$dir/vxserver.log"

# One block of about 1 MB of server-style lines (every tenth with a comma
# time), written again until the size is reached.
python3 - "$log" "$size_mb" <<'PY'
import sys
path, size_mb = sys.argv[1], int(sys.argv[2])
lines = []
for i in range(7000):
    if i % 10 == 9:
        lines.append("2024-05-01 13:%02d:%02d,%03d INFO migration task %d finished\n" % (i // 60 % 60, i % 60, i % 1000, i))
    else:
        lines.append("[2024-05-01 13:%02d:%02d.%06d] INFO  [SQL.RESV] handle_request (vx_req.cpp:%d) "
                     "[%d][Y0-00000000000000%d-0-0] [lt=12] req done(ret=0)\n" % (i // 60 % 60, i % 60, i * 137 % 1000000, i % 900, i % 64, i))
block = "".join(lines).encode()
with open(path, "wb") as f:
    for _ in range(max(1, size_mb * 1024 * 1024 // len(block))):
        f.write(block)
PY
bytes=$(stat -c %s "$log")
lines=$(wc -l < "$log")
echo "log file: $((bytes / 1024 / 1024)) MB, $lines lines"

tmp="$dir"
. "$(dirname "$0")/lib/common.sh"
cat "$log" > /dev/null  # warm the page cache for both
n_grep=$(LC_ALL=C grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' "$log" | wc -l)
echo "grep -o finds $n_grep time fields"
ours() { VXDIAG_LOG_FILE="$log" bench_seconds "$prog" BM_LogLineTimesFile; }
theirs() { seconds_of bash -c "LC_ALL=C grep -oE '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}' '$log' | wc -l > '$dir/theirs.count'"; }
check_ours() {
  local got
  got=$(VXDIAG_LOG_FILE="$log" "$prog" --benchmark_filter=BM_LogLineTimesFile --benchmark_format=json 2>/dev/null |
    jq '.benchmarks[0].with_time // 0 | floor')
  [ "$got" = "$lines" ] || { echo "TimeUtils found a time in $got of $lines lines"; return 1; }
}
check_theirs() {
  [ "$(cat "$dir/theirs.count")" = "$lines" ] || { echo "grep -o found $(cat "$dir/theirs.count") of $lines times"; return 1; }
}
paired_values "TimeUtils per line / grep -o (time field)" "$pairs" ours theirs check_ours check_theirs
awk -v a="$PAIRED_A" -v b="$PAIRED_B" -v n="$lines" 'BEGIN {
  printf "%-44s %12.0f lines/s against %12.0f lines/s\n", "", n / a, n / b }'

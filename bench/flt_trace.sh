#!/usr/bin/env bash
# `analyze flt_trace --files` over 200,000 span lines in 8 files (plus as many
# lines of other traces) against `grep -h -e <id> <files> | jq -c . >/dev/null`
# on the same files, then the in-process figures of flt_trace_bench (parsing
# with 1 and 4 threads, rendering 10,000 and 100,000 spans).
#   bench/flt_trace.sh [build dir]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
bin="$build/vxdiag"
work="$(mktemp -d /tmp/vxdiag-bench-flt-XXXXXX)"
trap 'rm -rf "$work"' EXIT
id=0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6
root=00000000-0000-0000-0000-000000000000

mkdir -p "$work/home/.vxdiag" "$work/logs"
printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n  servers:\n    nodes:\n      - ip: 127.0.0.1\n' >"$work/home/.vxdiag/config.yml"
for f in 0 1 2 3 4 5 6 7; do
  awk -v f="$f" -v id="$id" -v root="$root" 'BEGIN {
    for (i = f; i < 200000; i += 8) {
      p = i == 0 ? root : "s" int((i - 1) / 8)
      printf "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"%s\",\"name\":\"span_%d\",\"id\":\"s%d\",\"start_ts\":%.0f,\"end_ts\":%.0f,\"parent_id\":\"%s\",\"tags\":[{\"sql_id\":\"AB%d\"}]}\n", id, i % 50, i, 1714528800000000 + i, 1714528800000100 + i, p, i % 13
      printf "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"ffffffff-0000-0000-0000-000000000000\",\"name\":\"other\",\"id\":\"o%d\"}\n", i
    }
  }' >"$work/logs/trace.log.$f"
done

now() { date +%s.%N; }
start=$(now)
HOME="$work/home" "$bin" analyze flt_trace --flt_trace_id "$id" --files "$work/logs" --store_dir "$work/out" \
  --recursion -1 --inner_config vxdiag.logger.silent=true >/dev/null
mid=$(now)
grep -h -e "$id" "$work"/logs/trace.log.* | sed 's/^[^{]*//' | jq -c . >/dev/null
end=$(now)
awk -v s="$start" -v m="$mid" -v e="$end" 'BEGIN {
  printf "analyze flt_trace: %.2f s   grep | jq: %.2f s   ratio %.2f\n", m - s, e - m, (m - s) / (e - m) }'

"$build/bench/flt_trace_bench" --benchmark_min_time=0.2

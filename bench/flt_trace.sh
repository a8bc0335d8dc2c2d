#!/usr/bin/env bash
# `analyze flt_trace --files` over 200,000 span lines in 8 files (plus as many
# lines of other traces) against `grep -h -e <id> <files> | sed | jq -c .`
# on the same files, run alternately (`paired`, median of the per-pair
# ratios; target 1.5x); then the in-process figures of flt_trace_bench
# (parsing with 1 and 4 threads, rendering 10,000 and 100,000 spans).
#   bench/flt_trace.sh [build dir]      FLT_TRACE_PAIRS sets the pairs (9).
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
bin="$build/vxdiag"
pairs="${FLT_TRACE_PAIRS:-9}"
command -v jq >/dev/null || { echo "flt_trace: jq missing"; exit 0; }
tmp="$(mktemp -d /tmp/vxdiag-bench-flt-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
id=0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6
root=00000000-0000-0000-0000-000000000000

mkdir -p "$tmp/home/.vxdiag" "$tmp/logs"
printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n  servers:\n    nodes:\n      - ip: 127.0.0.1\n' >"$tmp/home/.vxdiag/config.yml"
for f in 0 1 2 3 4 5 6 7; do
  awk -v f="$f" -v id="$id" -v root="$root" 'BEGIN {
    for (i = f; i < 200000; i += 8) {
      p = i == 0 ? root : "s" int((i - 1) / 8)
      printf "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"%s\",\"name\":\"span_%d\",\"id\":\"s%d\",\"start_ts\":%.0f,\"end_ts\":%.0f,\"parent_id\":\"%s\",\"tags\":[{\"sql_id\":\"AB%d\"}]}\n", id, i % 50, i, 1714528800000000 + i, 1714528800000100 + i, p, i % 13
      printf "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"ffffffff-0000-0000-0000-000000000000\",\"name\":\"other\",\"id\":\"o%d\"}\n", i
    }
  }' >"$tmp/logs/trace.log.$f"
done
cat "$tmp"/logs/* >/dev/null

analyze="rm -rf '$tmp/out' && HOME='$tmp/home' '$bin' analyze flt_trace --flt_trace_id '$id' --files '$tmp/logs' --store_dir '$tmp/out' --recursion -1 --inner_config vxdiag.logger.silent=true"
baseline="grep -h -e '$id' '$tmp'/logs/trace.log.* | sed 's/^[^{]*//' | jq -c . > '$tmp/jq.out'"
paired "analyze flt_trace / (grep | sed | jq)" "$pairs" "$analyze" "$baseline"

"$build/bench/flt_trace_bench" --benchmark_min_time=0.2

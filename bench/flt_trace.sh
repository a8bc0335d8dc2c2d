#!/usr/bin/env bash
# `analyze flt_trace --files` over 200,000 span lines in 8 files (plus as many
# lines of other traces) against `grep -h -e <id> <files> | sed | jq -c .`
# on the same files, run alternately (`paired`, median of the per-pair
# ratios; goal 1.5x), at 200,000 spans and at a tenth of it, with how time
# and peak memory grow (goal: linearly, peak under 64 MiB); then the
# in-process figures of flt_trace_bench (parsing with 1 and 4 threads,
# rendering 10,000 and 100,000 spans). A run whose report does not hold
# every span is no run to time. With FLT_TRACE_BEFORE naming another build's
# binary (the main branch's, say), its report must be byte for byte the same,
# and the two run alternately with both peaks shown.
#   bench/flt_trace.sh [build dir]      FLT_TRACE_PAIRS sets the pairs (15).
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
bin="$build/vxdiag"
pairs="${FLT_TRACE_PAIRS:-15}"
command -v jq >/dev/null || { echo "flt_trace: jq missing"; exit 0; }
[ -x /usr/bin/time ] || { echo "flt_trace: /usr/bin/time missing (package time)"; exit 0; }
tmp="$(mktemp -d /tmp/vxdiag-bench-flt-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/growth.sh"
id=0005d1a2-3b4c-5d6e-7f80-91a2b3c4d5e6
root=00000000-0000-0000-0000-000000000000

mkdir -p "$tmp/home/.vxdiag"
printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: 1\n  tenant_sys:\n    user: root@sys\n  servers:\n    nodes:\n      - ip: 127.0.0.1\n' >"$tmp/home/.vxdiag/config.yml"

gen() {  # gen <spans>: 8 files in $tmp/logs, span i below span (i - 1) / 8
  rm -rf "$tmp/logs" && mkdir -p "$tmp/logs"
  for f in 0 1 2 3 4 5 6 7; do
    awk -v f="$f" -v n="$1" -v id="$id" -v root="$root" 'BEGIN {
      for (i = f; i < n; i += 8) {
        p = i == 0 ? root : sprintf("%08x-5d6e-4f80-91a2-%012x", int((i - 1) / 8), int((i - 1) / 8))
        printf "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"%s\",\"name\":\"span_%d\",\"id\":\"%08x-5d6e-4f80-91a2-%012x\",\"start_ts\":%.0f,\"end_ts\":%.0f,\"parent_id\":\"%s\",\"tags\":[{\"sql_id\":\"AB%d\"}]}\n", id, i % 50, i, i, 1714528800000000 + i, 1714528800000100 + i, p, i % 13
        printf "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"ffffffff-0000-0000-0000-000000000000\",\"name\":\"other\",\"id\":\"o%d\"}\n", i
      }
    }' >"$tmp/logs/trace.log.$f"
  done
  cat "$tmp"/logs/* >/dev/null
}

analyze="rm -rf '$tmp/out' && HOME='$tmp/home' '$bin' analyze flt_trace --flt_trace_id '$id' --files '$tmp/logs' --store_dir '$tmp/out' --recursion -1 --inner_config vxdiag.logger.silent=true > '$tmp/result.json'"
before="${FLT_TRACE_BEFORE:-}"
analyze_before="rm -rf '$tmp/out_before' && HOME='$tmp/home' '$before' analyze flt_trace --flt_trace_id '$id' --files '$tmp/logs' --store_dir '$tmp/out_before' --recursion -1 --inner_config vxdiag.logger.silent=true > '$tmp/result_before.json'"
baseline="grep -h -e '$id' '$tmp'/logs/trace.log.* | sed 's/^[^{]*//' | jq -c . > '$tmp/jq.out'"
check() {  # every span has its row in the drawn tree
  local got
  got=$(cat "$tmp"/out/*/"$id.txt" | LC_ALL=C grep -c -e '─span_') || true
  [ "$got" = "$1" ] || { echo "flt_trace: the report holds $got of $1 spans; no figures"; return 1; }
}

machine_load
declare -A sec peak
for n in 20000 200000; do
  gen "$n"
  echo "-- $n spans in 8 files, as many lines of another trace"
  eval "$analyze" && check "$n" || exit 1
  paired "analyze flt_trace $n spans / (grep | sed | jq)" "$pairs" "$analyze" "$baseline" || exit 1
  sec[$n]=$PAIRED_A
  peak[$n]=$(peak_mib "$analyze") || exit 1
  echo "peak memory, $n spans: ${peak[$n]} MiB"
  if [ -n "$before" ]; then
    eval "$analyze_before" || exit 1
    cmp -s "$tmp"/out/*/"$id.txt" "$tmp"/out_before/*/"$id.txt" ||
      { echo "flt_trace: the report differs from $before's; no figures"; exit 1; }
    paired "analyze flt_trace $n spans / before" "$pairs" "$analyze" "$analyze_before" || exit 1
    echo "peak memory before, $n spans: $(peak_mib "$analyze_before") MiB"
  fi
done
growth "analyze flt_trace: time (s)" "${sec[20000]}" "${sec[200000]}" s
growth "analyze flt_trace: peak memory (MiB)" "${peak[20000]}" "${peak[200000]}" MiB

# One span id logged again and again with other tags each time (a server in
# a retry loop), 5,000 and 50,000 lines: time and peak memory of the whole
# command (goal at 50,000: under 2 s and 100 MiB), growing linearly, and the
# command against grep | sed | jq on the same lines, run alternately.
gen_repeated() {  # gen_repeated <lines>: one file in $tmp/logs
  rm -rf "$tmp/logs" && mkdir -p "$tmp/logs"
  awk -v n="$1" -v id="$id" -v root="$root" 'BEGIN {
    for (i = 0; i < n; i++)
      printf "[2024-05-01 10:00:00.000001] TRACE [TRACE] x.cpp:1 {\"trace_id\":\"%s\",\"name\":\"retry\",\"id\":\"aaaaaaaa-5d6e-4f80-91a2-000000000001\",\"start_ts\":%.0f,\"end_ts\":%.0f,\"parent_id\":\"%s\",\"tags\":[{\"sql_id\":\"AB%d\",\"attempt\":%d}],\"logs\":{\"k%d\":\"v%d\"}}\n", id, 1714528800000000 + i, 1714528800000100 + i, root, i, i, i, i
  }' >"$tmp/logs/trace.log.0"
}
declare -A rsec rpeak
for n in 5000 50000; do
  gen_repeated "$n"
  echo "-- one span id logged $n times with other tags"
  eval "$analyze" || exit 1
  got=$(cat "$tmp"/out/*/"$id.txt" | LC_ALL=C grep -c -e '─retry') || true
  [ "$got" = 1 ] || { echo "flt_trace: the repeated span is drawn $got times, not once; no figures"; exit 1; }
  paired "analyze flt_trace, one id $n times / (grep | sed | jq)" "$pairs" "$analyze" "$baseline" || exit 1
  rsec[$n]=$PAIRED_A
  rpeak[$n]=$(peak_mib "$analyze") || exit 1
  echo "peak memory, one id $n times: ${rpeak[$n]} MiB"
done
growth "analyze flt_trace, one id repeated: time (s)" "${rsec[5000]}" "${rsec[50000]}" s
growth "analyze flt_trace, one id repeated: peak (MiB)" "${rpeak[5000]}" "${rpeak[50000]}" MiB

[ -x "$build/bench/flt_trace_bench" ] && "$build/bench/flt_trace_bench" --benchmark_min_time=0.2
exit 0

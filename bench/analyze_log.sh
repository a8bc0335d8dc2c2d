#!/usr/bin/env bash
# `analyze log --files` on a generated vxserver.log whose error lines (5 %)
# each carry a trace ID of their own, as real logs do, against `cp` of the
# file plus `grep -oE | sort | uniq -c` of the (trace ID, code) pairs on the
# copy, warm cache, the two run alternately (`paired`, median of the per-pair
# ratios; goal 1.5x), at 300 MiB and at a tenth of it, with how time and peak
# memory grow (goal: linearly, peak under 64 MiB). Then a node in a crash
# loop whose crash lines each name their own thread, at 20,000 and 200,000
# lines, against `cp` plus `grep -oE 'tname=[^,]*' | sort | uniq -c`, with
# its peak memory and its share of the trace log. Then 120,000 crash lines
# whose thread names (and so tenants) come from a pool of 15,000 and of
# 50,000 names and recur in some files but not all, spread over 5 and 20
# files, each against the same lines in one file (goal: within 2x). Each
# run's result is checked first: a run that counted wrong is no run to time.
# ANALYZE_LOG_MB sets the larger size (300), ANALYZE_LOG_PAIRS the pairs (15).
set -uo pipefail
build="${1:-build}"
vxdiag="$(cd "$build" && pwd)/vxdiag"
mb="${ANALYZE_LOG_MB:-300}"
pairs="${ANALYZE_LOG_PAIRS:-15}"
[ -x "$vxdiag" ] || { echo "analyze_log: build vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "analyze_log: /usr/bin/time missing (package time)"; exit 0; }
command -v jq >/dev/null || { echo "analyze_log: jq missing"; exit 0; }
tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/growth.sh"
trap 'rm -rf "$tmp"' EXIT

gen() {  # gen <MiB> <file>: 5 % error lines, each with a trace ID of its own
  awk -v mb="$1" 'BEGIN {
    target = mb * 1048576; n = 0; size = 0
    split("-4012 -4038 -5024 -4016", codes, " ")
    while (size < target) {
      s = sprintf("%02d", n % 60); m = sprintf("%02d", int(n / 60) % 60)
      t = "[2024-05-01 10:" m ":" s "." sprintf("%06d", n % 1000000) "]"
      id = sprintf("YB7F%08X-0005F2C1%08X-0-0", n * 7 + 1, n)
      tenant = 1001 + n % 4
      if (n % 20 == 0)
        line = t " WARN  [SQL.EXE] handle_request (vx_sql.cpp:1234) [4711][T" tenant "_ReqHandler][T" tenant "][" id "] [lt=12] request failed ret=" codes[1 + int(n / 20) % 4] " tenant_id=" tenant
      else
        line = t " INFO  [SQL.EXE] handle_request (vx_sql.cpp:1100) [4711][T" tenant "_ReqHandler][T" tenant "][" id "] [lt=9] request handled in 12 us with 3 rows"
      print line; size += length(line) + 1; n++
    }
  }' > "$2"
}

crash_gen() {  # crash_gen <lines> <file>: a node restarting for days, each crash in a thread of its own
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++)
    printf "[2024-05-%02d %02d:%02d:%02d.%06d] ERROR [COMMON] handler (vx_signal.cpp:88) [%d][TNT_L0_%d][T0][Y0-0000000000000000-0-0] [lt=5] CRASH ERROR!!! sig=11, tname=TNT_L0_%d, tid=%d, lt=5\n", \
      1 + int(i / 86400) % 28, int(i / 3600) % 24, int(i / 60) % 60, i % 60, i % 1000000, 1000 + i, i, i, 1000 + i }' > "$2"
}

mkdir -p "$tmp/in" "$tmp/home"
analyze_of() {  # the command line analysing one file
  echo "rm -rf '$tmp/out' && HOME='$tmp/home' '$vxdiag' analyze log --files '$1' --store_dir '$tmp/out' --config 'vxcluster.servers.nodes[0].ip=127.0.0.1' --inner_config vxdiag.logger.silent=true > '$tmp/result.json'"
}
# check_counts <file>: the result's counts are the file's error lines.
check_counts() {
  local want got
  want=$(LC_ALL=C grep -c -e 'ret=-' -e 'CRASH ERROR' "$1")
  got=$(jq '[.data.result[] | .Count | numbers] | add // 0' "$tmp/result.json")
  [ "$want" = "$got" ] || { echo "analyze_log: counted $got of $want error lines in $1; no figures"; return 1; }
}

machine_load
declare -A sec peak
for size in $((mb / 10)) "$mb"; do
  src="$tmp/in/vxserver.log"
  gen "$size" "$src"
  cat "$src" >/dev/null  # warm cache
  echo "-- $size MiB, $(wc -l < "$src") lines, $(LC_ALL=C grep -c 'ret=-' "$src") error lines with distinct trace IDs"
  analyze="$(analyze_of "$src")"
  eval "$analyze" && check_counts "$src" || exit 1
  baseline="cp '$src' '$tmp/copy' && LC_ALL=C grep -oE '\\[Y[0-9A-F-]+\\].* ret=-[0-9]+' '$tmp/copy' | LC_ALL=C sort | uniq -c > '$tmp/count'; rm -f '$tmp/copy'"
  paired "analyze log $size MiB / (cp + grep -oE | sort | uniq -c)" "$pairs" "$analyze" "$baseline" || exit 1
  sec[$size]=$PAIRED_A
  peak[$size]=$(peak_mib "$analyze") || exit 1
  echo "peak memory, $size MiB: ${peak[$size]} MiB"
done
growth "analyze log: time (s)" "${sec[$((mb / 10))]}" "${sec[$mb]}" s
growth "analyze log: peak memory (MiB)" "${peak[$((mb / 10))]}" "${peak[$mb]}" MiB
rm -f "$tmp/in/vxserver.log"

trace_size() { stat -c %s "$tmp/home/.vxdiag/log/vxdiag.log" 2>/dev/null || echo 0; }
declare -A csec cpeak clog
for lines in 20000 200000; do
  crash="$tmp/in/crash.log"
  crash_gen "$lines" "$crash"
  echo "-- crash loop, $lines lines ($(( $(stat -c %s "$crash") / 1024 )) KiB), a thread of its own per line"
  analyze="$(analyze_of "$crash")"
  before=$(trace_size)
  eval "$analyze" && check_counts "$crash" || exit 1
  clog[$lines]=$(awk -v a="$before" -v b="$(trace_size)" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
  baseline="cp '$crash' '$tmp/copy' && LC_ALL=C grep -oE 'tname=[^,]*' '$tmp/copy' | LC_ALL=C sort | uniq -c > '$tmp/count'; rm -f '$tmp/copy'"
  paired "crash loop $lines lines / (cp + grep -oE | sort | uniq -c)" "$pairs" "$analyze" "$baseline" || exit 1
  csec[$lines]=$PAIRED_A
  cpeak[$lines]=$(peak_mib "$analyze") || exit 1
  echo "peak memory: ${cpeak[$lines]} MiB; share of the trace log: ${clog[$lines]} KiB"
done
growth "crash loop: time (s)" "${csec[20000]}" "${csec[200000]}" s
growth "crash loop: peak memory (MiB)" "${cpeak[20000]}" "${cpeak[200000]}" MiB
growth "crash loop: trace log (KiB)" "${clog[20000]}" "${clog[200000]}" KiB

# spread_gen <lines> <pool> <files> <dir>: crash lines whose names come from
# a pool; name k lands in up to three of the files (recurring in some, not
# all), line j of name k in file (3k + j % 3) % files.
spread_gen() {
  rm -rf "$4" && mkdir -p "$4"
  awk -v n="$1" -v pool="$2" -v files="$3" -v dir="$4" 'BEGIN { for (j = 0; j < n; j++) {
    k = (j * 7919) % pool; f = (3 * k + j % 3) % files
    printf "[2024-05-01 10:%02d:%02d.%06d] ERROR [COMMON] handler (vx_signal.cpp:88) [%d][TNT_%d][T0][Y0-0000000000000000-0-0] [lt=5] CRASH ERROR!!! sig=11, tname=TNT_%d, tid=%d, lt=5\n", \
      int(j / 60) % 60, j % 60, j % 1000000, 1000 + k, k, k, 1000 + k > (dir "/vxserver.log." f) } }'
}
check_total() {  # check_total <lines>: every crash line counted
  local got
  got=$(jq '[.data.result[] | .Count | numbers] | add // 0' "$tmp/result.json")
  [ "$got" = "$1" ] || { echo "analyze_log: counted $got of $1 crash lines; no figures"; return 1; }
}
for pool in 15000 50000; do
  spread_gen 120000 "$pool" 1 "$tmp/in/one"
  one="$(analyze_of "$tmp/in/one")"
  eval "$one" && check_total 120000 || exit 1
  for files in 5 20; do
    spread_gen 120000 "$pool" "$files" "$tmp/in/spread"
    echo "-- 120000 crash lines, $pool names, over $files files"
    spread="$(analyze_of "$tmp/in/spread")"
    eval "$spread" && check_total 120000 || exit 1
    paired "crash names of $pool over $files files / the same lines in one file (goal 2x)" "$pairs" "$spread" "$one" || exit 1
  done
done

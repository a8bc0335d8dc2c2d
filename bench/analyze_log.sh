#!/usr/bin/env bash
# `analyze log --files` on a generated vxserver.log (5 % error lines, 10 000
# trace IDs, two tenants) against `cp` of the file plus
# `LC_ALL=C grep -c -e 'ret=-' -e 'CRASH ERROR'` on the copy, warm cache,
# the two run alternately (`paired`, median of the per-pair ratios; target
# 1.2x). grep's count goes to a file: with its output on /dev/null GNU grep
# stops at the first match. Then the same file gzip-compressed (against
# `zcat | grep -c`), and the peak memory at a tenth of the size and at the
# full size, to show that it does not follow the file; and a crash-looping
# log of 20,000 crash lines.
# ANALYZE_LOG_MB sets the size (300 by default), ANALYZE_LOG_PAIRS the pairs (9).
set -uo pipefail
build="${1:-build}"
vxdiag="$(cd "$build" && pwd)/vxdiag"
mb="${ANALYZE_LOG_MB:-300}"
pairs="${ANALYZE_LOG_PAIRS:-9}"
runs=1
[ -x "$vxdiag" ] || { echo "analyze_log: build vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "analyze_log: /usr/bin/time missing (package time)"; exit 0; }
tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'rm -rf "$tmp"' EXIT

gen() {  # gen <MiB> <file>
  awk -v mb="$1" 'BEGIN {
    target = mb * 1048576; n = 0; size = 0
    while (size < target) {
      s = sprintf("%02d", n % 60); m = sprintf("%02d", int(n / 60) % 60)
      t = "[2024-05-01 10:" m ":" s "." sprintf("%06d", n % 1000000) "]"
      if (n % 20 == 0)
        line = t " WARN  [SQL] execute (vx_sql.cpp:120) [4711][T1001_ReqHandler][T1001][Y" n % 10000 "-0005F2C1-0-0] request failed ret=-4012 tenant_id=" (1001 + n % 2)
      else
        line = t " INFO  [SQL] execute (vx_sql.cpp:100) [4711][T1001_ReqHandler][T1001][Y" n % 10000 "-0005F2C1-0-0] request handled in 12 us with 3 rows"
      print line; size += length(line) + 1; n++
    }
  }' > "$2"
}

mkdir -p "$tmp/in" "$tmp/home"
src="$tmp/in/vxserver.log"
gen "$mb" "$src"
cat "$src" > /dev/null  # warm cache
echo "-- $mb MiB, $(wc -l < "$src") lines"
analyze="rm -rf '$tmp/out' && HOME='$tmp/home' '$vxdiag' analyze log --files '$src' --store_dir '$tmp/out' --config 'vxcluster.servers.nodes[0].ip=127.0.0.1' --inner_config vxdiag.logger.silent=true"
baseline="cp '$src' '$tmp/copy' && LC_ALL=C grep -c -e 'ret=-' -e 'CRASH ERROR' '$tmp/copy' > '$tmp/count'; rm -f '$tmp/copy'"
paired "analyze log / (cp + grep -c)" "$pairs" "$analyze" "$baseline"

gzip -1 -c "$src" > "$src.1.gz"
analyze_gz="rm -rf '$tmp/out' && HOME='$tmp/home' '$vxdiag' analyze log --files '$src.1.gz' --store_dir '$tmp/out' --config 'vxcluster.servers.nodes[0].ip=127.0.0.1' --inner_config vxdiag.logger.silent=true"
baseline_gz="cp '$src.1.gz' '$tmp/copy.gz' && zcat '$tmp/copy.gz' | LC_ALL=C grep -c -e 'ret=-' -e 'CRASH ERROR' > '$tmp/count'; rm -f '$tmp/copy.gz'"
paired "analyze log .gz / (cp + zcat | grep -c)" "$(( (pairs + 1) / 2 ))" "$analyze_gz" "$baseline_gz"
rm -f "$src.1.gz"

# A node in a crash loop: 20,000 crash lines of four threads (about 3 MB);
# the time and peak memory stay those of any 3 MB file (targets 1 s, 64 MiB).
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "[2024-05-01 10:00:%02d.%06d] ERROR [COMMON] handler (x.cpp:1) [7][T1][Y0-00A1-0-0] CRASH ERROR!!! sig=11, tname=T%d_Worker, tid=%d, lt=5\n", i % 60, i, i % 4, i }' > "$tmp/in/crash.log"
trace_size() { stat -c %s "$tmp/home/.vxdiag/log/vxdiag.log" 2>/dev/null || echo 0; }
before=$(trace_size)
best_of "20,000 crash lines (time, peak memory)" bash -c "rm -rf '$tmp/out' && HOME='$tmp/home' '$vxdiag' analyze log --files '$tmp/in/crash.log' --store_dir '$tmp/out' --config 'vxcluster.servers.nodes[0].ip=127.0.0.1' --inner_config vxdiag.logger.silent=true"
echo "its share of the trace log: $(( ($(trace_size) - before) / 1024 )) KiB"
rm -f "$tmp/in/crash.log"

best_of "peak memory, $mb MiB" bash -c "$analyze"
head -c $((mb * 104857)) "$src" | sed '$d' > "$tmp/in/small" && mv "$tmp/in/small" "$src"
best_of "peak memory, $((mb / 10)) MiB" bash -c "$analyze"

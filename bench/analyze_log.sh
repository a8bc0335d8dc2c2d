#!/usr/bin/env bash
# `analyze log --files` on a generated vxserver.log (5 % error lines, 10 000
# trace IDs, two tenants) against `cp` of the file plus
# `LC_ALL=C grep -c -e 'ret=-' -e 'CRASH ERROR'` on the copy, warm cache; the
# same at a tenth of the size, to show that peak memory does not follow the
# file. grep's count goes to a file: with its output on /dev/null GNU grep
# stops at the first match. Wall time and peak resident memory, best of 3.
# ANALYZE_LOG_MB sets the large size (1024 by default).
set -uo pipefail
build="${1:-build}"
vxdiag="$build/vxdiag"
big_mb="${ANALYZE_LOG_MB:-1024}"
runs=3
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

for mb in $((big_mb / 10)) "$big_mb"; do
  src="$tmp/in_$mb/vxserver.log"
  mkdir -p "$tmp/in_$mb"
  gen "$mb" "$src"
  cat "$src" > /dev/null  # warm cache
  echo "-- $mb MiB, $(wc -l < "$src") lines"
  best_of "cp + grep -c (baseline)" bash -c "cp '$src' '$tmp/copy' && LC_ALL=C grep -c -e 'ret=-' -e 'CRASH ERROR' '$tmp/copy' > '$tmp/count'; rm -f '$tmp/copy'"
  best_of "vxdiag analyze log --files" bash -c "rm -rf '$tmp/out' && HOME='$tmp' '$vxdiag' analyze log --files '$src' --store_dir '$tmp/out' --config 'vxcluster.servers.nodes[0].ip=127.0.0.1' --inner_config vxdiag.logger.silent=true"
  rm -rf "$tmp/in_$mb" "$tmp/out"
done

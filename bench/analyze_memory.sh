#!/usr/bin/env bash
# `analyze memory --files` on a generated vxserver.log holding a dump of 19
# tenants (3 contexts, 12 modules each) every 10 s between ordinary lines,
# against `grep -F '[MEMORY]'` piped into an `awk` that reads the held bytes
# of every dump line, run alternately (`paired`, median of the per-pair
# ratios; goal 2x), at 200 MiB and at a tenth of it, with how time and peak
# memory grow (goal: linearly, peak under 64 MiB). At the larger size also
# against what a user types for one tenant: `grep -F 'tenant: 1001,' | awk`
# summing that tenant's hold (less work than either: one tenant, no page),
# for information. A run whose result is not "Completed" with the tenants'
# pages is no run to time.
# ANALYZE_MEMORY_MB sets the larger size (200), ANALYZE_MEMORY_PAIRS the pairs (15).
set -uo pipefail
build="${1:-build}"
vxdiag="$(cd "$build" && pwd)/vxdiag"
mb="${ANALYZE_MEMORY_MB:-200}"
pairs="${ANALYZE_MEMORY_PAIRS:-15}"
[ -x "$vxdiag" ] || { echo "analyze_memory: build vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "analyze_memory: /usr/bin/time missing (package time)"; exit 0; }
command -v jq >/dev/null || { echo "analyze_memory: jq missing"; exit 0; }
tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/growth.sh"
trap 'rm -rf "$tmp"' EXIT

gen() {  # gen <MiB> <file>: band B dumps every 10 s with filler lines between them, up to the size
  awk -v mb="$1" 'BEGIN {
    target = mb * 1048576; size = 0
    for (d = 0; size < target; d++) {
      sec = d * 10; h = int(sec / 3600); m = int(sec % 3600 / 60); s = sec % 60
      day = 1 + int(h / 24); h = h % 24
      t = sprintf("[2024-05-%02d %02d:%02d:%02d.100000] INFO  ", day, h, m, s)
      out = t "[COMMON] run (mem.cpp:1) [1][MemDumpTimer] Run print tenant memory usage task\n"
      for (i = 0; i < 19; i++) {
        id = 1001 + i
        out = out t "[MEMORY] tenant: " id ", limit: 2,147,483,648 hold: " (1073741824 + d * 1024 + i) " rpc_hold: 0 cache_hold: 8,388,608 cache_used: 8,388,608 cache_item_count: 4\n"
        for (c = 0; c < 3; c++) {
          out = out t "[MEMORY] tenant_id=" id " ctx_id=CTX" c " hold=12,582,912 used=10,485,760 limit=9,223,372,036,854,775,807\n"
          out = out t "[MEMORY] idle_size=0 free_size=4,096\n" t "[MEMORY] wash_related_chunks=1 washed_blocks=2 washed_size=3\n"
          for (k = 0; k < 12; k++)
            out = out t "[MEMORY] hold=" (2097152 + k * 4096 + d) " used=1,024 count=3 avg_used=341 block_cnt=2 chunk_cnt=1 mod=Mod" k "\n"
          out = out t "[MEMORY] hold=30,000,000 used=1,024 count=3 avg_used=341 mod=SUMMARY\n" t "[MEMORY] ctx end\n"
        }
      }
      out = out t "[COMMON] print_tenant_usage (x.cpp:1) [1][MemDumpTimer] [CHUNK_MGR] done\n"
      # The dumps spread over the file: ordinary lines after each, each
      # request with a trace ID of its own.
      for (f = 0; f < 40; f++)
        out = out t "[SQL] execute (vx_sql.cpp:100) [4711][T1001_ReqHandler][T1001][" sprintf("YB7F%08X-0005F2C1%08X-0-0", d * 40 + f, d) "] request handled in 12 us\n"
      printf "%s", out; size += length(out)
    }
  }' > "$2"
}

mkdir -p "$tmp/in" "$tmp/home"
src="$tmp/in/vxserver.log"
analyze="rm -rf '$tmp/out' && HOME='$tmp/home' '$vxdiag' analyze memory --files '$src' --version 4.2.5.3 --store_dir '$tmp/out' --config 'vxcluster.servers.nodes[0].ip=127.0.0.1' --inner_config vxdiag.logger.silent=true > '$tmp/result.json'"
baseline="LC_ALL=C grep -F '[MEMORY]' '$src' | LC_ALL=C awk -F'hold[=:] *' 'NF > 1 { gsub(\",\", \"\", \$2); s += \$2 + 0 } END { print s }' > '$tmp/sum'"
one_tenant="LC_ALL=C grep -F 'tenant: 1001,' '$src' | LC_ALL=C awk -F'hold: ' '{ split(\$2, f, \" \"); s += f[1] } END { print s + 0 }' > '$tmp/sum1'"
check() {
  jq -e '.code == 200 and (.data.result | test("\\| 127.0.0.1 \\| Completed"))' "$tmp/result.json" >/dev/null &&
    [ "$(ls "$tmp"/out/*/local/*.html 2>/dev/null | wc -l)" = 21 ] ||
    { echo "analyze_memory: the run did not complete with 21 pages; no figures"; return 1; }
}

machine_load
declare -A sec peak
for size in $((mb / 10)) "$mb"; do
  gen "$size" "$src"
  cat "$src" >/dev/null
  echo "-- $size MiB, $(LC_ALL=C grep -c 'Run print tenant memory usage task' "$src") dumps"
  eval "$analyze" && check || exit 1
  paired "analyze memory $size MiB / (grep -F | awk)" "$pairs" "$analyze" "$baseline" || exit 1
  sec[$size]=$PAIRED_A
  if [ "$size" = "$mb" ]; then
    [ "$(eval "$one_tenant"; cat "$tmp/sum1")" != 0 ] || { echo "analyze_memory: the one-tenant grep found nothing"; exit 1; }
    paired "analyze memory $size MiB / one tenant (grep -F | awk)" "$pairs" "$analyze" "$one_tenant" || exit 1
  fi
  peak[$size]=$(peak_mib "$analyze") || exit 1
  echo "peak memory, $size MiB: ${peak[$size]} MiB"
done
growth "analyze memory: time (s)" "${sec[$((mb / 10))]}" "${sec[$mb]}" s
growth "analyze memory: peak memory (MiB)" "${peak[$((mb / 10))]}" "${peak[$mb]}" MiB

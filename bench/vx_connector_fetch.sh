#!/usr/bin/env bash
# 100 000 rows x 10 columns fetched through VXConnector (bench program
# vx_connector_fetch) and through `mariadb -N -e` into /dev/null, from the same
# table of the local MariaDB (scripts/services start): wall time and peak
# resident memory of each whole process, best of 3 runs.
set -uo pipefail
build="${1:-build}"
prog="$build/bench/vx_connector_fetch"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
export MYSQL_PWD="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
runs=3

[ -x "$prog" ] || { echo "vx_connector_fetch: $prog not built"; exit 0; }
[ -x /usr/bin/time ] || { echo "vx_connector_fetch: /usr/bin/time missing (package time)"; exit 0; }
if ! mariadb --no-defaults -h "$host" -P "$port" -u "$user" -N -e 'select 1' >/dev/null 2>&1; then
  echo "vx_connector_fetch: no database at $host:$port (run scripts/services start)"
  exit 0
fi
# The first run makes the table when it is missing.
"$prog" --benchmark_filter=BM_FetchRows >/dev/null 2>&1 || { echo "vx_connector_fetch: set-up failed"; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# best_of <label> <command...>: the smallest wall time and the largest peak RSS of $runs runs.
best_of() {
  local label="$1" best_s="" peak_kb=0 i s kb
  shift
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -v -o "$tmp/time" "$@" >/dev/null 2>"$tmp/err" || { echo "$label: failed: $(head -c 300 "$tmp/err")"; return; }
    s="$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); t = 0; for (j = 1; j <= n; j++) t = t * 60 + p[j]; print t}' "$tmp/time")"
    kb="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tmp/time")"
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then best_s="$s"; fi
    [ "$kb" -gt "$peak_kb" ] && peak_kb="$kb"
  done
  printf '%-40s %8.2f s %10.1f MiB\n' "$label" "$best_s" "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')"
}

printf '%-40s %10s %14s\n' "100000 rows x 10 columns" "wall" "peak RSS"
best_of "VXConnector execute_sql" "$prog" --benchmark_filter='^BM_FetchRows/'
best_of "VXConnector dictionary cursor" "$prog" --benchmark_filter='^BM_FetchDictRows/'
best_of "mariadb -N -e (to /dev/null)" \
  mariadb --no-defaults -h "$host" -P "$port" -u "$user" -N -e 'select * from vxdiag_bench.rows_100k'

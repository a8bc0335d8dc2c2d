#!/usr/bin/env bash
# 100 000 rows x 10 columns fetched through VXConnector (bench program
# vx_connector_fetch) and through `mariadb -N -e` into /dev/null, from the same
# table of the local MariaDB (scripts/services start): whole processes run
# alternately (`paired`: median of the per-pair ratios with min and max), then
# the peak resident memory of one run of each. Each side must have fetched
# every row before any pair counts. VX_FETCH_PAIRS sets the pairs (15).
set -uo pipefail
build="${1:-build}"
prog="$build/bench/vx_connector_fetch"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
export MYSQL_PWD="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
pairs="${VX_FETCH_PAIRS:-15}"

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

. "$(dirname "$0")/lib/common.sh"

client="mariadb --no-defaults -h '$host' -P '$port' -u '$user' -N -e 'select * from vxdiag_bench.rows_100k'"
echo "100000 rows x 10 columns"
fetched() {  # <benchmark>: its row printed without an error
  grep -qE "^$1/" "$tmp/prog.out" && ! grep -qiE 'error' "$tmp/prog.out" ||
    { echo "$1: $(grep -iE 'error' "$tmp/prog.out" | head -c 200)"; return 1; }
}
client_rows() {
  [ "$(wc -l < "$tmp/client.out")" = 100000 ] || { echo "mariadb printed $(wc -l < "$tmp/client.out") of 100000 rows"; return 1; }
}
paired "VXConnector execute_sql / mariadb -N -e" "$pairs" "'$prog' --benchmark_filter='^BM_FetchRows/' > '$tmp/prog.out'" \
  "$client > '$tmp/client.out'" "fetched BM_FetchRows" client_rows
paired "dictionary cursor / mariadb -N -e" "$pairs" "'$prog' --benchmark_filter='^BM_FetchDictRows/' > '$tmp/prog.out'" \
  "$client > '$tmp/client.out'" "fetched BM_FetchDictRows" client_rows
peak_rss "VXConnector execute_sql" "'$prog' --benchmark_filter='^BM_FetchRows/'"
peak_rss "VXConnector dictionary cursor" "'$prog' --benchmark_filter='^BM_FetchDictRows/'"
peak_rss "mariadb -N -e" "$client"

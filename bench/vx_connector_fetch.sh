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

. "$(dirname "$0")/lib/common.sh"

printf '%-40s %10s %14s\n' "100000 rows x 10 columns" "wall" "peak RSS"
best_of "VXConnector execute_sql" "$prog" --benchmark_filter='^BM_FetchRows/'
best_of "VXConnector dictionary cursor" "$prog" --benchmark_filter='^BM_FetchDictRows/'
best_of "mariadb -N -e (to /dev/null)" \
  mariadb --no-defaults -h "$host" -P "$port" -u "$user" -N -e 'select * from vxdiag_bench.rows_100k'

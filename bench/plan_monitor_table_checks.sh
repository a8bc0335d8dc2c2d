#!/usr/bin/env bash
# The table checks of `gather plan_monitor` for a statement naming 40 tables
# (a table dump, the stale-statistics check, the collation check and the
# histograms per table) against the mariadb client running the same
# statements, one client run per table as the dumps connect per table. The
# checks' time is the report's time for the 40-table statement less its
# time for a statement without tables; the statements are taken from the
# server's general log. Through the test relay (version 4.2.5.0). Run
# alternately (`paired_values`: median of the per-pair ratios with min and
# max). Before any pair counts, the page must hold each table's dump and
# every client run must have printed. TABLE_CHECKS_PAIRS sets the pairs (15).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
pairs="${TABLE_CHECKS_PAIRS:-15}"
tables=40

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "plan_monitor_table_checks: build sql_relay and vxdiag first"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.v$sql_monitor_statname' >/dev/null 2>&1; then
  echo "plan_monitor_table_checks: no fixture database at $host:$port (run scripts/services start)"
  exit 0
fi

names=""
for i in $(seq -w 1 "$tables"); do names="$names${names:+, }pmb_t$i"; done
if [ "$(sql -N -e "select count(*) from information_schema.tables where table_schema = 'vxdiag_bench_tc'" 2>/dev/null)" != "$tables" ]; then
  {
    echo "CREATE DATABASE IF NOT EXISTS vxdiag_bench_tc;"
    for i in $(seq -w 1 "$tables"); do
      echo "CREATE TABLE IF NOT EXISTS vxdiag_bench_tc.pmb_t$i (id bigint PRIMARY KEY, name varchar(64), note text);"
    done
    echo "CREATE DATABASE IF NOT EXISTS vxdiag_bench;"
    echo "CREATE TABLE IF NOT EXISTS vxdiag_bench.\`gv\$vx_sql_audit_tc\` LIKE vexora.\`gv\$vx_sql_audit\`;"
    echo "DELETE FROM vxdiag_bench.\`gv\$vx_sql_audit_tc\`;"
    echo "INSERT INTO vxdiag_bench.\`gv\$vx_sql_audit_tc\` (SVR_IP, SVR_PORT, REQUEST_ID, TRACE_ID, CLIENT_IP, TENANT_ID,"
    echo "  TENANT_NAME, USER_NAME, DB_NAME, QUERY_SQL, PLAN_ID, IS_INNER_SQL, REQUEST_TIME, ELAPSED_TIME, PARAMS_VALUE) VALUES"
    echo "  ('127.0.0.1', 2882, 1, 'PM-TC40', '10.0.0.5', 1002, 't1', 'app', 'vxdiag_bench_tc', 'select * from $names', 88, 0,"
    echo "   1767607300000000, 1, ''),"
    echo "  ('127.0.0.1', 2882, 2, 'PM-TC0', '10.0.0.5', 1002, 't1', 'app', 'vxdiag_bench_tc', 'select 1', 88, 0,"
    echo "   1767607300000000, 1, '');"
  } | sql || { echo "plan_monitor_table_checks: set-up failed"; exit 1; }
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.5.0 \
  --rename 'vexora.gv$vx_sql_audit' 'vxdiag_bench.`gv$vx_sql_audit_tc`' ||
  { echo "plan_monitor_table_checks: the relay did not start"; exit 1; }
mkdir -p "$tmp/home"
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"

for t in PM-TC40 PM-TC0; do
  cat >"$tmp/$t.sh" <<SH
rm -rf '$tmp/out_$t'
HOME='$tmp/home' '$vxdiag' gather plan_monitor -c '$tmp/config.yml' --trace_id $t --store_dir '$tmp/out_$t' \
  --env host=127.0.0.1 --env port=$rport --env 'user=$user' --env 'password=$pw' --env database=vxdiag_bench_tc
SH
done

# One run, then each table's statements from the general log: one client run per table.
since="$(sql -N -e 'select now(6)')"
bash "$tmp/PM-TC40.sh" >"$tmp/first.log" 2>&1 || { echo "plan_monitor_table_checks: vxdiag failed"; tail -20 "$tmp/first.log"; exit 1; }
grep -q "show create table" "$tmp"/out_PM-TC40/vxdiag_gather_pack_*/sql_plan_monitor_report.html ||
  { echo "plan_monitor_table_checks: no table dump in the page"; exit 1; }
sql -N --raw -e "select concat(replace(argument, '\n', ' '), ';') from mysql.general_log
  where event_time >= '$since' and command_type = 'Query' and argument like '%pmb\\_t%' and argument not like 'explain%' order by event_time" >"$tmp/all.sql"
: >"$tmp/client.sh"
for i in $(seq -w 1 "$tables"); do
  { echo "select version(); select tenant_id from vexora.__all_tenant where tenant_name = 't1';"
    grep -E "pmb_t$i([^0-9]|$)" "$tmp/all.sql"; } >"$tmp/t$i.sql"
  echo "MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' --table <'$tmp/t$i.sql' >'$tmp/t$i.out' || exit 1" >>"$tmp/client.sh"
done
n="$(wc -l <"$tmp/all.sql")"

# The checks' cost: the 40-table report less the report without tables, run
# back to back; against one client run per table (`paired_values`).
checks() {
  local with without
  with=$(seconds_of bash "$tmp/PM-TC40.sh") && without=$(seconds_of bash "$tmp/PM-TC0.sh") || return 1
  awk -v a="$with" -v b="$without" 'BEGIN { printf "%.6f\n", a - b }'
}
client_runs() { seconds_of bash "$tmp/client.sh"; }
printf 'plan monitor table checks, %s tables (%s table statements)\n' "$tables" "$n"
check_page() {  # each table named in the page
  local page i
  page="$(ls "$tmp"/out_PM-TC40/vxdiag_gather_pack_*/sql_plan_monitor_report.html 2>/dev/null | head -1)"
  for i in $(seq -w 1 "$tables"); do
    grep -q "pmb_t$i" "${page:-/dev/null}" || { echo "the page does not name pmb_t$i"; return 1; }
  done
}
check_client() {
  local i
  for i in $(seq -w 1 "$tables"); do
    grep -q "pmb_t$i" "$tmp/t$i.out" || { echo "the client run for pmb_t$i printed nothing of it"; return 1; }
  done
}
paired_values "table checks / mariadb, one run per table" "$pairs" checks client_runs check_page check_client

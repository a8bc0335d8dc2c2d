#!/usr/bin/env bash
# `gather plan_monitor` of a trace with 50 000 plan-monitor detail rows (500
# plan lines, 100 workers, two servers) against the mariadb client writing
# the same plan-monitor statements, the same number of times, as HTML tables
# into a file (`mariadb --html`). Both go through the test relay
# (tests/tools/sql_relay), which makes the local MariaDB report 4.2.5.0 and
# routes the audit and plan-monitor views to a bench schema. The statements
# are taken from the server's general log after one report run. The two run
# alternately (`paired`: median of the per-pair ratios with min and max), then
# the peak memory of one run of each and the page size. Both outputs must
# show the plan's operators before any pair counts. PLAN_MONITOR_PAIRS sets
# the pairs (15).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
pairs="${PLAN_MONITOR_PAIRS:-15}"

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "plan_monitor: build sql_relay and vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "plan_monitor: /usr/bin/time missing"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.v$sql_monitor_statname' >/dev/null 2>&1; then
  echo "plan_monitor: no fixture database at $host:$port (run scripts/services start)"
  exit 0
fi

# The bench schema is made once per server and kept.
if [ "$(sql -N -e 'select count(*) from vxdiag_bench.`gv$sql_plan_monitor`' 2>/dev/null)" != "50000" ]; then
  sql <<'SQL' || { echo "plan_monitor: set-up failed"; exit 1; }
CREATE DATABASE IF NOT EXISTS vxdiag_bench;
DROP TABLE IF EXISTS vxdiag_bench.`gv$sql_plan_monitor`, vxdiag_bench.`gv$vx_sql_audit`;
CREATE TABLE vxdiag_bench.`gv$vx_sql_audit` LIKE vexora.`gv$vx_sql_audit`;
INSERT INTO vxdiag_bench.`gv$vx_sql_audit` (SVR_IP, SVR_PORT, REQUEST_ID, TRACE_ID, CLIENT_IP, TENANT_ID, TENANT_NAME,
    USER_NAME, DB_NAME, QUERY_SQL, PLAN_ID, IS_INNER_SQL, REQUEST_TIME, ELAPSED_TIME, PARAMS_VALUE)
  VALUES ('127.0.0.1', 2882, 1, 'PM-BENCH', '10.0.0.5', 1002, 't1', 'app', 'db1', 'select 1', 88, 0,
          1767607300000000, 250000, '');
CREATE TABLE vxdiag_bench.`gv$sql_plan_monitor` LIKE vexora.`gv$sql_plan_monitor`;
ALTER TABLE vxdiag_bench.`gv$sql_plan_monitor` ADD KEY by_trace (TRACE_ID);
INSERT INTO vxdiag_bench.`gv$sql_plan_monitor`
  SELECT 1002, IF(seq % 2 = 0, '127.0.0.1', '127.0.0.2'), 2882, 'PM-BENCH', concat('px_worker_', seq % 100),
         seq DIV 100, concat('PHY_OPERATOR_', (seq DIV 100) % 7), (seq DIV 100) % 5,
         TIMESTAMP('2026-01-05 10:01:40') + INTERVAL (seq % 100) * 1000 MICROSECOND,
         TIMESTAMP('2026-01-05 10:01:41') + INTERVAL (seq % 997) * 1000 MICROSECOND,
         TIMESTAMP('2026-01-05 10:01:40') + INTERVAL (seq % 100) * 1500 MICROSECOND,
         TIMESTAMP('2026-01-05 10:01:41') + INTERVAL (seq % 991) * 1000 MICROSECOND,
         seq % 1000, 1 + seq % 3, 1, 1048576 + seq, 3, 1767607300000042 + seq, 2, seq % 17, 0, 0, 5, 4096, 6,
         1767607301000000 + seq, 2500000000 + seq, 500000000
  FROM vxdiag_bench.seq_0_to_49999;
SQL
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.5.0 \
  --rename 'vexora.gv$vx_sql_audit' 'vxdiag_bench.`gv$vx_sql_audit`' \
  --rename 'vexora.gv$sql_plan_monitor' 'vxdiag_bench.`gv$sql_plan_monitor`' ||
  { echo "plan_monitor: the relay did not start"; exit 1; }
mkdir -p "$tmp/home"
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"

report() {
  rm -rf "$tmp/out"
  HOME="$tmp/home" "$vxdiag" gather plan_monitor -c "$tmp/config.yml" --trace_id PM-BENCH --store_dir "$tmp/out"
}

# One run, then the plan-monitor statements it sent, in order, from the general log.
since="$(sql -N -e 'select now(6)')"
report >"$tmp/first.log" 2>&1 || { echo "plan_monitor: vxdiag failed"; tail -20 "$tmp/first.log"; exit 1; }
page="$(ls "$tmp"/out/vxdiag_gather_pack_*/sql_plan_monitor_report.html 2>/dev/null | head -1)"
[ -s "$page" ] || { echo "plan_monitor: no page written"; tail -20 "$tmp/first.log"; exit 1; }
sql -N --raw -e "select concat(replace(argument, '\n', ' '), ';') from mysql.general_log
  where event_time >= '$since' and command_type = 'Query' and argument like '%vxdiag_bench.%gv\$sql_plan_monitor%'
  order by event_time" >"$tmp/statements.sql"
n="$(wc -l <"$tmp/statements.sql")"
[ "$n" -gt 0 ] || { echo "plan_monitor: no statements in the general log (general_log off?)"; exit 1; }

# Both sides as small scripts.
cat >"$tmp/report.sh" <<SH
rm -rf '$tmp/out'
HOME='$tmp/home' '$vxdiag' gather plan_monitor -c '$tmp/config.yml' --trace_id PM-BENCH --store_dir '$tmp/out'
SH
cat >"$tmp/client.sh" <<SH
MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' --html <'$tmp/statements.sql' >'$tmp/client.html'
SH

printf 'plan monitor report, 50000 detail rows (%s plan-monitor statements)\n' "$n"
shows_plan() {  # <html file>: every operator of the plan is in it
  local k
  for k in 0 1 2 3 4 5 6; do
    grep -q "PHY_OPERATOR_$k" "$1" 2>/dev/null || { echo "$(basename "${1:-none}") does not show the plan (PHY_OPERATOR_$k missing)"; return 1; }
  done
}
paired "gather plan_monitor / mariadb --html" "$pairs" "bash '$tmp/report.sh'" "bash '$tmp/client.sh'" \
  "shows_plan \"\$(ls '$tmp'/out/vxdiag_gather_pack_*/sql_plan_monitor_report.html 2>/dev/null | head -1)\"" \
  "shows_plan '$tmp/client.html'"
peak_rss "vxdiag gather plan_monitor" "bash '$tmp/report.sh'"
peak_rss "mariadb --html, same statements" "bash '$tmp/client.sh'"
page="$(ls "$tmp"/out/vxdiag_gather_pack_*/sql_plan_monitor_report.html 2>/dev/null | head -1)"
printf '%-40s %8.1f MiB (mariadb --html output %.1f MiB)\n' "page size" \
  "$(awk -v b="$(stat -c %s "$page")" 'BEGIN { print b / 1048576 }')" \
  "$(awk -v b="$(stat -c %s "$tmp/client.html")" 'BEGIN { print b / 1048576 }')"

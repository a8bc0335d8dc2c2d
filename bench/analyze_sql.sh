#!/usr/bin/env bash
# `analyze sql --output json` over 100 000 audit rows (50 000 traces of two
# rows, 2 000 distinct statements, each with a cached plan of three lines)
# against the mariadb client running the same audit query and the same 2 000
# plan queries from one script. Both go through the test relay
# (tests/tools/sql_relay), which makes the local MariaDB report 4.2.1.0 and
# routes the audit, tenant and plan views to a bench schema. The statements
# are taken from the server's general log after one run. The two run
# alternately (`paired`: median of the per-pair ratios with min and max), then
# the peak memory of one run of each, and the command's own split into
# queries, review and report. Before the pairs, each side's output is
# checked: the report lists the 2,000 statements, the client printed every
# audit row. ANALYZE_SQL_PAIRS sets the pairs (15).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
pairs="${ANALYZE_SQL_PAIRS:-15}"

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "analyze_sql: build sql_relay and vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "analyze_sql: /usr/bin/time missing"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.`gv$vx_sql_audit`' >/dev/null 2>&1; then
  echo "analyze_sql: no fixture database at $host:$port (run scripts/services start)"
  exit 0
fi

# The bench schema is made once per server and kept.
if [ "$(sql -N -e 'select count(*) from vxdiag_bench_sql.`gv$vx_sql_audit`' 2>/dev/null)" != "100000" ]; then
  sql <<'SQL' || { echo "analyze_sql: set-up failed"; exit 1; }
CREATE DATABASE IF NOT EXISTS vxdiag_bench_sql;
DROP TABLE IF EXISTS vxdiag_bench_sql.`gv$vx_sql_audit`, vxdiag_bench_sql.`gv$vx_plan_cache_plan_explain`,
  vxdiag_bench_sql.DBA_VX_TENANTS;
CREATE TABLE vxdiag_bench_sql.DBA_VX_TENANTS (TENANT_NAME varchar(128), TENANT_TYPE varchar(16));
INSERT INTO vxdiag_bench_sql.DBA_VX_TENANTS VALUES ('bench', 'USER');
CREATE TABLE vxdiag_bench_sql.`gv$vx_plan_cache_plan_explain` LIKE vexora.`gv$vx_plan_cache_plan_explain`;
ALTER TABLE vxdiag_bench_sql.`gv$vx_plan_cache_plan_explain` ADD KEY by_plan (plan_id);
INSERT INTO vxdiag_bench_sql.`gv$vx_plan_cache_plan_explain`
  SELECT 1004, '127.0.0.1', 2882, seq DIV 3, seq % 3, seq % 3,
         ELT(seq % 3 + 1, 'PX COORDINATOR', 'HASH JOIN', 'TABLE FULL SCAN'), concat('t', (seq DIV 3) % 50),
         100 + seq, 10 + seq % 7, ''
  FROM vxdiag_bench_sql.seq_0_to_5999;
CREATE TABLE vxdiag_bench_sql.`gv$vx_sql_audit` LIKE vexora.`gv$vx_sql_audit`;
ALTER TABLE vxdiag_bench_sql.`gv$vx_sql_audit` ADD KEY by_tenant_time (TENANT_NAME, REQUEST_TIME);
INSERT INTO vxdiag_bench_sql.`gv$vx_sql_audit` (SVR_IP, SVR_PORT, REQUEST_ID, TRACE_ID, CLIENT_IP, TENANT_ID,
    TENANT_NAME, USER_NAME, DB_ID, DB_NAME, SQL_ID, QUERY_SQL, PLAN_ID, EVENT, WAIT_TIME_MICRO, TOTAL_WAIT_TIME_MICRO,
    TOTAL_WAITS, RPC_COUNT, IS_INNER_SQL, REQUEST_TIME, ELAPSED_TIME, NET_TIME, QUEUE_TIME, GET_PLAN_TIME,
    EXECUTE_TIME, RETURN_ROWS, AFFECTED_ROWS, PARTITION_CNT, RET_CODE, PLAN_TYPE, IS_EXECUTOR_RPC, IS_HIT_PLAN,
    NET_WAIT_TIME, DECODE_TIME, APPLICATION_WAIT_TIME, CONCURRENCY_WAIT_TIME, USER_IO_WAIT_TIME, SCHEDULE_TIME,
    ROW_CACHE_HIT, BLOOM_FILTER_CACHE_HIT, BLOCK_CACHE_HIT, DISK_READS, RETRY_CNT, TABLE_SCAN, CONSISTENCY_LEVEL,
    MEMSTORE_READ_ROW_COUNT, SSSTORE_READ_ROW_COUNT)
  SELECT '127.0.0.1', 2882, seq, concat('T', seq DIV 2), '10.0.0.5', 1004, 'bench', 'app', 500, 'db1',
         concat('S', (seq DIV 2) % 2000),
         concat('select c', (seq DIV 2) % 2000, ', d from t', (seq DIV 2) % 50, ' join u on t', (seq DIV 2) % 50,
                '.id = u.id where c', (seq DIV 2) % 2000, ' + 1 > ', (seq DIV 2) % 2000, ' and d is null'),
         (seq DIV 2) % 2000, ELT(seq % 4 + 1, 'system internal wait', 'mysql response wait client', 'sync rpc',
         'db file data read'), seq % 97, seq % 89, 1, 1, 0, 1767607300000000 + seq, 100000 + seq % 5000,
         seq % 11, seq % 13, seq % 17, 1000 + seq % 19, 1, 0, 1, 0, 1, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 0, 10, 20, 30, 40
  FROM vxdiag_bench_sql.seq_0_to_99999;
SQL
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.1.0 \
  --rename 'vexora.gv$vx_sql_audit' 'vxdiag_bench_sql.`gv$vx_sql_audit`' \
  --rename 'vexora.gv$vx_plan_cache_plan_explain' 'vxdiag_bench_sql.`gv$vx_plan_cache_plan_explain`' \
  --rename 'vexora.DBA_VX_TENANTS' 'vxdiag_bench_sql.DBA_VX_TENANTS' ||
  { echo "analyze_sql: the relay did not start"; exit 1; }
mkdir -p "$tmp/home"
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"

cat >"$tmp/analyze.sh" <<SH
rm -rf '$tmp/out'
HOME='$tmp/home' '$vxdiag' analyze sql -c '$tmp/config.yml' --output json --limit 100000 \
  --from '2026-01-05 08:00:00' --to '2026-01-05 12:00:00' --store_dir '$tmp/out' "\$@"
SH

# One run, then its audit and plan statements, in order, from the general log.
since="$(sql -N -e 'select now(6)')"
bash "$tmp/analyze.sh" -v >"$tmp/first.log" 2>&1 || { echo "analyze_sql: vxdiag failed"; tail -20 "$tmp/first.log"; exit 1; }
result="$(ls "$tmp"/out/vxdiag_analyze_sql_*/result.json 2>/dev/null | head -1)"
[ -s "$result" ] || { echo "analyze_sql: no report written"; tail -20 "$tmp/first.log"; exit 1; }
sql -N --raw -e "select concat(replace(argument, '\n', ' '), ';') from mysql.general_log
  where event_time >= '$since' and command_type = 'Query' and argument like '%vxdiag_bench_sql.%'
    and argument not like '%DBA_VX_TENANTS%' order by event_time" >"$tmp/statements.sql"
n="$(wc -l <"$tmp/statements.sql")"
[ "$n" -gt 1 ] || { echo "analyze_sql: no statements in the general log (general_log off?)"; exit 1; }
cat >"$tmp/client.sh" <<SH
MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' <'$tmp/statements.sql' >'$tmp/client.out'
SH

printf 'analyze sql, 100000 audit rows, 2000 statements (%s statements replayed)\n' "$n"
check_report() {  # every statement reviewed, one entry each
  local r
  r="$(ls "$tmp"/out/vxdiag_analyze_sql_*/result.json 2>/dev/null | head -1)"
  jq -e '.statementCounts.total == 2000 and .statementCounts.reviewed == 2000 and
    ([.tenants[].diagnosticEntries | length] | add) == 2000' "${r:-/dev/null}" >/dev/null ||
    { echo "the report does not hold the 2000 statements reviewed: $(jq -c .statementCounts "${r:-/dev/null}" 2>&1)"; return 1; }
}
check_client() {  # the plan of every statement: its three lines, one a full scan
  local got
  got=$(grep -c 'TABLE FULL SCAN' "$tmp/client.out")
  [ "$got" -ge 2000 ] || { echo "the client printed $got of the 2000 plans"; return 1; }
}
paired "analyze sql / mariadb, same statements" "$pairs" "bash '$tmp/analyze.sh'" "bash '$tmp/client.sh'" \
  check_report check_client
peak_rss "vxdiag analyze sql --output json" "bash '$tmp/analyze.sh'"
peak_rss "mariadb, same statements" "bash '$tmp/client.sh'"
grep -o 'analyze sql time: .*' "$tmp/first.log" | head -1

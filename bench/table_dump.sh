#!/usr/bin/env bash
# `gather tabledump` of a table with 20 000 tablet replicas (10 000 tablets on
# two servers) against the mariadb client running the same statements, both
# through the test relay (tests/tools/sql_relay) that makes the local MariaDB
# (scripts/services start) report version 4.2.1.0 and routes the two
# placement views to a bench schema. The two run alternately (`paired`:
# median of the per-pair ratios with min and max). TABLE_DUMP_PAIRS sets the
# pairs (15). Both must have written the table's definition and its sizes
# per server before any pair counts.
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
app_user='app@t1#c1'
app_pw="App_pw-2881'x"
pairs="${TABLE_DUMP_PAIRS:-15}"

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "table_dump: build sql_relay and vxdiag first"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.cdb_tables' >/dev/null 2>&1; then
  echo "table_dump: no fixture database at $host:$port (run scripts/services start)"
  exit 0
fi

# The bench schema is made once per server and kept.
if [ "$(sql -N -e 'select count(*) from vxdiag_bench.CDB_VX_TABLET_REPLICAS' 2>/dev/null)" != "20000" ]; then
  sql <<'SQL' || { echo "table_dump: set-up failed"; exit 1; }
CREATE DATABASE IF NOT EXISTS vxdiag_bench;
DROP TABLE IF EXISTS vxdiag_bench.CDB_VX_TABLET_REPLICAS, vxdiag_bench.cdb_vx_table_locations;
CREATE TABLE vxdiag_bench.CDB_VX_TABLET_REPLICAS LIKE vexora.CDB_VX_TABLET_REPLICAS;
CREATE TABLE vxdiag_bench.cdb_vx_table_locations LIKE vexora.cdb_vx_table_locations;
INSERT INTO vxdiag_bench.cdb_vx_table_locations
  SELECT 1002, 'db1', IF(seq % 10 = 0, '__idx_500002_idx_name', 't1'), IF(seq % 10 = 0, 500003, 500002),
         IF(seq % 10 = 0, 'INDEX', 'USER TABLE'), concat('p', seq), NULL, NULL, IF(seq % 10 = 0, 500002, NULL),
         300000 + seq, 1001, concat('zone', s.n), concat('127.0.0.', s.n), 2882,
         IF(s.n = 1, 'LEADER', 'FOLLOWER'), 'FULL'
  FROM vxdiag_bench.seq_1_to_10000 JOIN (SELECT 1 AS n UNION ALL SELECT 2) s;
INSERT INTO vxdiag_bench.CDB_VX_TABLET_REPLICAS
  SELECT TENANT_ID, TABLET_ID, SVR_IP, SVR_PORT, LS_ID, 1767607200000000000, 1048576 + TABLET_ID % 4096,
         2097152 + TABLET_ID % 8192
  FROM vxdiag_bench.cdb_vx_table_locations;
SQL
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.1.0 \
  --rename vexora.CDB_VX_TABLET_REPLICAS vxdiag_bench.CDB_VX_TABLET_REPLICAS \
  --rename vexora.cdb_vx_table_locations vxdiag_bench.cdb_vx_table_locations || { echo "table_dump: the relay did not start"; exit 1; }
mkdir -p "$tmp/home"
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"

# The statements the dump sends, as the mariadb client runs them.
cat >"$tmp/sys.sql" <<'SQL'
select version();
select tenant_id from vexora.__all_tenant where tenant_name = 't1';
select /*+read_consistency(weak) */ table_name, ifnull(num_rows, 0) as num_rows from vexora.cdb_tables where con_id = 1002 and owner = 'db1' and table_name = 't1' order by num_rows desc limit 1;
select /*+read_consistency(weak) */ a.SVR_IP, a.DATABASE_NAME, case when a.TABLE_TYPE = 'INDEX' then '' else a.TABLE_NAME end as TABLE_NAME, a.TABLE_TYPE, sum(round(b.DATA_SIZE / 1024 / 1024, 2)) as `DATA_SIZE(MB)`, sum(round(b.REQUIRED_SIZE / 1024 / 1024, 2)) as `REQUIRED_SIZE(MB)` from vexora.CDB_VX_TABLET_REPLICAS b join vexora.cdb_vx_table_locations a on a.TABLET_ID = b.TABLET_ID and a.SVR_IP = b.SVR_IP and a.TENANT_ID = b.TENANT_ID where a.TENANT_ID = 1002 and a.DATABASE_NAME = 'db1' and (a.TABLE_NAME = 't1' or a.DATA_TABLE_ID in (select TABLE_ID from vexora.cdb_vx_table_locations where TENANT_ID = 1002 and TABLE_NAME = 't1')) group by a.SVR_IP, a.DATABASE_NAME, a.TABLE_TYPE order by a.SVR_IP asc, a.DATABASE_NAME asc, TABLE_NAME desc;
SQL

dump() {
  rm -rf "$tmp/out"
  HOME="$tmp/home" "$vxdiag" gather tabledump -c "$tmp/config.yml" --database db1 --table t1 \
    --user "$app_user" --password "$app_pw" --store_dir "$tmp/out"
}
client() {
  MYSQL_PWD="$app_pw" mariadb --no-defaults -h 127.0.0.1 -P "$rport" -u "$app_user" \
    -e 'show create table `db1`.`t1`' &&
    MYSQL_PWD="$pw" mariadb --no-defaults -h 127.0.0.1 -P "$rport" -u "$user" --table <"$tmp/sys.sql"
}
dump >/dev/null 2>&1 || { echo "table_dump: vxdiag failed"; dump; exit 1; }
echo "table dump, 20000 tablet replicas"
dumped() {  # <file or dir>: the definition and both servers' sizes
  grep -rqi 'create table' "$1" 2>/dev/null && grep -rq '127\.0\.0\.1' "$1" && grep -rq '127\.0\.0\.2' "$1" ||
    { echo "$(basename "$1") lacks the table's definition or a server's sizes"; return 1; }
}
paired "gather tabledump / mariadb, same statements" "$pairs" dump "client > '$tmp/client.out'" \
  "dumped '$tmp/out'" "dumped '$tmp/client.out'"

#!/usr/bin/env bash
# `gather parameter` of 100 000 parameter rows against `mariadb --batch -e`
# of the same SELECT into a file, both through the test relay
# (tests/tools/sql_relay) that makes the local MariaDB (scripts/services
# start) report version 4.2.2.1 and routes the parameter view to a bench
# table. Whole processes run alternately (`paired`: median of the per-pair
# ratios with min and max), then the peak resident memory of one run of each.
# Each side must have written all 100 000 rows before any pair counts.
# PARAMETER_PAIRS sets the pairs (15).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
pairs="${PARAMETER_PAIRS:-15}"

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "parameter_snapshot: build sql_relay and vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "parameter_snapshot: /usr/bin/time missing (package time)"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.GV$VX_PARAMETERS' >/dev/null 2>&1; then
  echo "parameter_snapshot: no fixture database at $host:$port (run scripts/services start)"
  exit 0
fi
if [ "$(sql -N -e 'select count(*) from vxdiag_bench.`GV$VX_PARAMETERS`' 2>/dev/null)" != "100000" ]; then
  sql <<'SQL' || { echo "parameter_snapshot: set-up failed"; exit 1; }
CREATE DATABASE IF NOT EXISTS vxdiag_bench;
DROP TABLE IF EXISTS vxdiag_bench.`GV$VX_PARAMETERS`;
CREATE TABLE vxdiag_bench.`GV$VX_PARAMETERS` LIKE vexora.`GV$VX_PARAMETERS`;
INSERT INTO vxdiag_bench.`GV$VX_PARAMETERS`
  SELECT concat('10.0.', seq % 50, '.', seq % 200), 2882, concat('zone', seq % 3), IF(seq % 4 = 0, 'CLUSTER', 'TENANT'),
         IF(seq % 4 = 0, NULL, 1000 + seq % 20), concat('param_', seq), 'STRING',
         IF(seq % 7 = 0, concat('a,b "', seq, '"'), concat('value_', md5(seq))), 'a parameter', 'VXSERVER',
         'DYNAMIC_EFFECTIVE', 'default', IF(seq % 2 = 0, 'YES', 'NO')
  FROM vxdiag_bench.seq_1_to_100000;
SQL
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.2.1 \
  --rename 'GV$VX_PARAMETERS' 'vxdiag_bench.`GV$VX_PARAMETERS`' || { echo "parameter_snapshot: the relay did not start"; exit 1; }
mkdir -p "$tmp/home"
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"
select='select substr(version(),8), svr_ip, svr_port, zone, scope, TENANT_ID, name, value, section, EDIT_LEVEL, now(), DEFAULT_VALUE, ISDEFAULT from GV$VX_PARAMETERS order by 5, 2, 3, 4, 7'

echo "parameter snapshot, 100000 rows"
gather="HOME='$tmp/home' '$vxdiag' gather parameter -c '$tmp/config.yml' --store_dir '$tmp/out'"
client="MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' --batch -e '$select' > '$tmp/batch.tsv'"
check_snapshot() {  # the rows and a header, each record ending in CR LF
  local last got
  last="$(ls -t "$tmp"/out/gather_parameters/*.csv 2>/dev/null | head -1)"
  got=$([ -n "$last" ] && grep -c $'\r$' "$last" || echo 0)
  [ "$got" = 100001 ] || { echo "the snapshot holds $got records of 100001 (header included)"; return 1; }
}
check_batch() {
  [ "$(wc -l < "$tmp/batch.tsv")" = 100001 ] || { echo "mariadb wrote $(wc -l < "$tmp/batch.tsv") lines of 100001"; return 1; }
}
paired "gather parameter / mariadb --batch -e" "$pairs" "$gather" "$client" check_snapshot check_batch
peak_rss "vxdiag gather parameter" "$gather"
peak_rss "mariadb --batch -e (to a file)" "$client"
last="$(ls -t "$tmp"/out/gather_parameters/*.csv 2>/dev/null | head -1)"
echo "snapshot records: $([ -n "$last" ] && grep -c $'\r$' "$last" || echo none) (header included)"

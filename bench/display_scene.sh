#!/usr/bin/env bash
# `display scene run` of one SQL step of 50 000 rows x 8 columns against
# `mariadb --table -e` of the same SELECT, both through the test relay
# (tests/tools/sql_relay) reporting version 4.2.1.0; output to /dev/null.
# The two run alternately (`paired`: median of the per-pair ratios with min
# and max; target 1.5x); then the peak resident memory of one run of each.
# DISPLAY_SCENE_PAIRS sets the pairs (9).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
pairs="${DISPLAY_SCENE_PAIRS:-9}"

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "display_scene: build sql_relay and vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "display_scene: /usr/bin/time missing (package time)"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.seq_1_to_3' >/dev/null 2>&1; then
  echo "display_scene: no fixture database with the sequence engine at $host:$port (run scripts/services start)"
  exit 0
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.1.0 || { echo "display_scene: the relay did not start"; exit 1; }
mkdir -p "$tmp/home/.vxdiag/display/tasks/vxserver"
select="select seq as id, seq % 97 as bucket, concat('tenant-', seq % 13) as tenant, md5(seq) as digest, seq / 3 as ratio, date_add('2025-01-01 00:00:00', interval seq minute) as at, if(seq % 5 = 0, null, 'ACTIVE') as status, repeat('x', seq % 20) as pad from vexora.seq_1_to_50000"
cat >"$tmp/home/.vxdiag/display/tasks/vxserver/rows.yaml" <<YAML
info_en: bench
info_cn: bench
command: bench
task:
  - steps:
      - {type: sql, tittle: rows, sql: "$select"}
YAML
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"

display="HOME='$tmp/home' '$vxdiag' display scene run -c '$tmp/config.yml' --scene vxserver.rows"
client="MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' --table -e \"$select\""
echo "display scene, 50000 rows x 8 columns"
paired "display scene run / mariadb --table -e" "$pairs" "$display" "$client"
peak_rss "vxdiag display scene run" "$display"
peak_rss "mariadb --table -e" "$client"

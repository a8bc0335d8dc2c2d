#!/usr/bin/env bash
# `display scene run` of one SQL step of 50,000 rows x 8 columns against
# `mariadb --table -e` of the same SELECT, both through the test relay
# (tests/tools/sql_relay) reporting version 4.2.1.0; output to /dev/null.
# The two run alternately (`paired`: median of the per-pair ratios with min
# and max; goal 1.5x), at 50,000 rows and at a tenth of it, with how time
# and peak memory grow (goal: linearly; the table is spooled, so the peak
# stays flat) and the run's share of the trace log (the table's size, not
# its rows). A run that does not print every row is no run to time.
# DISPLAY_SCENE_PAIRS sets the pairs (15).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
pairs="${DISPLAY_SCENE_PAIRS:-15}"

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "display_scene: build sql_relay and vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "display_scene: /usr/bin/time missing (package time)"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.seq_1_to_3' >/dev/null 2>&1; then
  echo "display_scene: no fixture database with the sequence engine at $host:$port (run scripts/services start)"
  exit 0
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/growth.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.1.0 || { echo "display_scene: the relay did not start"; exit 1; }
mkdir -p "$tmp/home/.vxdiag/display/tasks/vxserver"
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"
trace_size() { stat -c %s "$tmp/home/.vxdiag/log/vxdiag.log" 2>/dev/null || echo 0; }

machine_load
declare -A sec peak_v peak_m logged
for rows in 5000 50000; do
  select="select seq as id, seq % 97 as bucket, concat('tenant-', seq % 13) as tenant, md5(seq) as digest, seq / 3 as ratio, date_add('2025-01-01 00:00:00', interval seq minute) as at, if(seq % 5 = 0, null, 'ACTIVE') as status, repeat('x', seq % 20) as pad from vexora.seq_1_to_$rows"
  cat >"$tmp/home/.vxdiag/display/tasks/vxserver/rows.yaml" <<YAML
info_en: bench
info_cn: bench
command: bench
task:
  - steps:
      - {type: sql, tittle: rows, sql: "$select"}
YAML
  display="HOME='$tmp/home' '$vxdiag' display scene run -c '$tmp/config.yml' --scene vxserver.rows"
  client="MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' --table -e \"$select\""
  echo "-- display scene, $rows rows x 8 columns"
  before=$(trace_size)
  eval "$display" > "$tmp/shown" || { echo "display_scene: the run failed"; exit 1; }
  logged[$rows]=$(awk -v a="$before" -v b="$(trace_size)" 'BEGIN { printf "%.1f", (b - a) / 1024 }')
  got=$(grep -c '^| [0-9]' "$tmp/shown") || true
  [ "$got" = "$rows" ] || { echo "display_scene: $got of $rows rows shown; no figures"; exit 1; }
  paired "display scene run $rows rows / mariadb --table -e" "$pairs" "$display" "$client" || exit 1
  sec[$rows]=$PAIRED_A
  peak_v[$rows]=$(peak_mib "$display") || exit 1
  peak_m[$rows]=$(peak_mib "$client") || exit 1
  echo "peak memory: vxdiag ${peak_v[$rows]} MiB, mariadb ${peak_m[$rows]} MiB; share of the trace log ${logged[$rows]} KiB"
done
growth "display scene run: time (s)" "${sec[5000]}" "${sec[50000]}" s
growth "display scene run: peak memory (MiB)" "${peak_v[5000]}" "${peak_v[50000]}" MiB
growth "display scene run: trace log (KiB)" "${logged[5000]}" "${logged[50000]}" KiB

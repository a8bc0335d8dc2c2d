#!/usr/bin/env bash
# `gather dbms_xplan` fetching a 500 MB optimizer trace file from a node on
# the test sshd (127.0.0.2:2222) against `scp -P 2222` of the same file.
# The database writes no trace here: a watcher reads the run's identifier
# from the result file and links the prepared file into the node's log
# directory, so the gatherer finds it at its first or second attempt. The
# command's time is shown whole and without its 2-second retry pauses (one
# per "wait to retry" line), paired with scp (`paired_values`; both copies
# must equal the file before any pair counts; DBMS_XPLAN_PAIRS pairs, 15),
# and peak memory.
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
key="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd/client_key"
pairs="${DBMS_XPLAN_PAIRS:-15}"
size_mb=500

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "dbms_xplan_fetch: build sql_relay and vxdiag first"; exit 0; }
[ -r "$key" ] || { echo "dbms_xplan_fetch: no test sshd key (run scripts/services start)"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
sql -N -e "select 1 from vexora.\`gv\$vx_sql_audit\` where trace_id = 'XP-TRACE-1' limit 1" 2>/dev/null | grep -q 1 ||
  { echo "dbms_xplan_fetch: no fixture database at $host:$port (run scripts/services start)"; exit 0; }

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; [ -n "${watch_pid:-}" ] && kill "$watch_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
# The fixture's stand-ins of the package's routines (tests/fixtures/sys_tenant/90_plan_monitor.sql).
renames=()
for r in enable_opt_trace disable_opt_trace set_opt_trace_parameter display_cursor; do
  renames+=(--rename "dbms_xplan.$r" "vxtest_xplan.$r")
done
start_relay "$relay_bin" "$host:$port" --version 4.2.5.0 "${renames[@]}" ||
  { echo "dbms_xplan_fetch: the relay did not start"; exit 1; }
node_home="$tmp/node"
mkdir -p "$node_home/log" "$tmp/home"
dd if=/dev/urandom of="$tmp/trace.dat" bs=1M count="$size_mb" status=none
cat >"$tmp/config.yml" <<YAML
vxcluster:
  db_host: 127.0.0.1
  db_port: $rport
  tenant_sys: {user: '$user', password: '$pw'}
  servers:
    nodes:
      - {ip: 127.0.0.2, ssh_port: 2222, ssh_username: root, ssh_key_file: '$key', home_path: '$node_home'}
YAML

# Links the trace file into the node's log directory under the run's name.
watch() {
  local f id
  for _ in $(seq 1200); do
    f="$(ls "$tmp"/out/vxdiag_dbms_xplan_display_cursor.txt 2>/dev/null)"
    if [ -n "$f" ]; then
      id="$(grep -o "identifier=>'vxdiag_[A-Za-z0-9]*'" "$f" | head -1 | sed "s/identifier=>'\(.*\)'/\1/")"
      [ -n "$id" ] && { ln "$tmp/trace.dat" "$node_home/log/bench_$id.trac"; return; }
    fi
    sleep 0.01
  done
}
gather() {
  rm -rf "$tmp/out"
  watch &
  watch_pid=$!
  HOME="$tmp/home" "$vxdiag" gather dbms_xplan -c "$tmp/config.yml" --trace_id XP-TRACE-1 --scope opt_trace \
    --user 'app@t1#c1' --password "App_pw-2881'x" --store_dir "$tmp/out" >"$tmp/gather.log" 2>&1
  local rc=$?
  wait "$watch_pid" 2>/dev/null
  watch_pid=""
  return $rc
}

gather || { echo "dbms_xplan_fetch: vxdiag failed"; tail -20 "$tmp/gather.log"; exit 1; }
cmp -s "$tmp/trace.dat" "$tmp"/out/127_0_0_2_bench_*.trac || { echo "dbms_xplan_fetch: the fetched file differs"; exit 1; }

# The command's time less its retry pauses (2 s per "wait to retry" line).
ours() {
  local s pauses
  s=$(seconds_of gather) || { tail -5 "$tmp/gather.log" >&2; return 1; }
  pauses="$(grep -c 'wait to retry' "$tmp/gather.log")"
  awk -v a="$s" -v p="$pauses" 'BEGIN { printf "%.6f\n", a - 2 * p }'
}
theirs() {
  seconds_of scp -q -P 2222 -i "$key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    root@127.0.0.2:"$tmp/trace.dat" "$tmp/scp.dat"
}
printf 'dbms_xplan trace file of %s MB from 127.0.0.2:2222\n' "$size_mb"
same_as_trace() {  # <copy>
  cmp -s "$tmp/trace.dat" "$1" || { echo "$(basename "$1") differs from the node's trace file"; return 1; }
}
paired_values "gather dbms_xplan (no pauses) / scp -P 2222" "$pairs" ours theirs \
  "same_as_trace \"\$(ls '$tmp'/out/127_0_0_2_bench_*.trac 2>/dev/null | head -1)\"" "same_as_trace '$tmp/scp.dat'"
peak_rss "vxdiag gather dbms_xplan" "$(declare -f watch gather); tmp='$tmp' node_home='$node_home' vxdiag='$vxdiag' gather"

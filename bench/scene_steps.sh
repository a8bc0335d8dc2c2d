#!/usr/bin/env bash
# `gather scene run` steps against the plain clients doing the same work:
#  - one SQL step of 200 000 rows x 5 columns written as a grid table into
#    sql_result.txt, against `mariadb --table -e` of the same SELECT into a
#    file (both through the test relay, tests/tools/sql_relay, reporting
#    version 4.2.1.0), and the peak resident memory of each;
#  - 30 shell steps on two nodes of the test sshd (127.0.0.2 and localhost,
#    port 2222), against the same 60 commands as `ssh` calls in a loop.
# Each pair runs alternately (`paired`: median of the per-pair ratios with
# min and max). Both sides' outputs must hold every row, or every step's
# line, before any pair counts. SCENE_STEPS_PAIRS sets the pairs (15).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$build/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
sshd="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
pairs="${SCENE_STEPS_PAIRS:-15}"

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "scene_steps: build sql_relay and vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "scene_steps: /usr/bin/time missing (package time)"; exit 0; }
sql() { MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" "$@"; }
if ! sql -N -e 'select count(*) from vexora.seq_1_to_3' >/dev/null 2>&1; then
  echo "scene_steps: no fixture database with the sequence engine at $host:$port (run scripts/services start)"
  exit 0
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.1.0 || { echo "scene_steps: the relay did not start"; exit 1; }
mkdir -p "$tmp/home/.vxdiag/gather/tasks/vxserver"
select="select seq as id, seq * 2 as doubled, concat('name-', seq) as name, seq / 7 as ratio, date_add('2025-01-01 00:00:00', interval seq second) as at from vexora.seq_1_to_200000"
cat >"$tmp/home/.vxdiag/gather/tasks/vxserver/rows.yaml" <<YAML
info_en: bench
info_cn: bench
command: bench
task:
  - steps:
      - {type: sql, global: true, sql: "$select"}
YAML
write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"

echo "SQL step, 200000 rows x 5 columns"
scene="rm -rf '$tmp/out' && HOME='$tmp/home' '$vxdiag' gather scene run -c '$tmp/config.yml' --scene vxserver.rows --store_dir '$tmp/out'"
client="MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' --table -e \"$select\" > '$tmp/table.txt'"
rows_in() {  # <file>: the 200000 rows of the grid
  local got
  got=$(grep -cE '^\| *[0-9]' "${1:-/dev/null}")
  [ "$got" = 200000 ] || { echo "$(basename "${1:-none}"): $got of 200000 rows"; return 1; }
}
paired "gather scene run / mariadb --table -e" "$pairs" "$scene" "$client" \
  "rows_in \"\$(ls -d '$tmp'/out/vxdiag_gather_pack_*/sql_result.txt 2>/dev/null | head -1)\"" "rows_in '$tmp/table.txt'"
peak_rss "vxdiag gather scene run" "$scene"
peak_rss "mariadb --table -e (to a file)" "$client"
last="$(ls -td "$tmp"/out/vxdiag_gather_pack_* 2>/dev/null | head -1)"
echo "sql_result.txt: $(wc -c <"$last/sql_result.txt" 2>/dev/null || echo none) bytes; mariadb table: $(wc -c <"$tmp/table.txt") bytes"

# Shell steps on two SSH nodes.
if [ ! -r "$sshd/client_key" ] || ! ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -p 2222 -i "$sshd/client_key" root@127.0.0.2 true 2>/dev/null; then
  echo "scene_steps: the test sshd at 127.0.0.2:2222 is not reachable (run scripts/services start)"
  exit 0
fi
{
  printf 'info_en: bench\ninfo_cn: bench\ncommand: bench\ntask:\n  - steps:\n'
  for i in $(seq 30); do printf "      - {type: ssh, ssh: 'echo step-%s on #{remote_ip}'}\n" "$i"; done
} >"$tmp/home/.vxdiag/gather/tasks/vxserver/shell.yaml"
cat >"$tmp/ssh.yml" <<YAML
vxcluster:
  db_host: 127.0.0.1
  db_port: $rport
  tenant_sys: {user: '$user', password: '$pw'}
  servers:
    global: {ssh_port: 2222, ssh_username: root, ssh_key_file: '$sshd/client_key'}
    nodes:
      - ip: 127.0.0.2
      - ip: localhost
YAML
ssh_loop() {
  local i node
  : >"$tmp/loop.out"
  for node in 127.0.0.2 localhost; do
    for i in $(seq 30); do
      ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
        -p 2222 -i "$sshd/client_key" "root@$node" "echo step-$i on $node" >>"$tmp/loop.out" || return 1
    done
  done
}
steps_in() {  # <file or dir>: each of the 60 step lines
  local got
  got=$(grep -rhoE 'step-[0-9]+ on [0-9a-z.]+' "$1" 2>/dev/null | sort -u | wc -l)
  [ "$got" = 60 ] || { echo "$(basename "$1"): $got of the 60 step lines"; return 1; }
}
echo "30 shell steps on two nodes"
paired "gather scene run / ssh, 60 calls" "$pairs" \
  "rm -rf '$tmp/out_ssh' && HOME='$tmp/home' '$vxdiag' gather scene run -c '$tmp/ssh.yml' --scene vxserver.shell --store_dir '$tmp/out_ssh'" \
  "ssh_loop" "steps_in '$tmp/out_ssh'" "steps_in '$tmp/loop.out'"

#!/usr/bin/env bash
# One `gather scene run` shell step that prints about 100 MB (seq 1 12000000)
# on a node of the test sshd (127.0.0.2:2222), against `ssh node cmd > file`
# doing the same: the two run alternately (lib/common.sh `paired`, median of
# the per-pair time ratios), then the peak resident memory of each side. The
# step's output is written to shell_result.txt as it arrives, so vxdiag's
# memory stays flat whatever the output's size. Both sides must hold the
# whole output before any pair counts. PAIRS sets the pairs (15).
set -uo pipefail
build="${1:-build}"
relay_bin="$build/sql_relay"
vxdiag="$(cd "$(dirname "$build/vxdiag")" && pwd)/vxdiag"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
sshd="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
pairs="${PAIRS:-15}"
runs=1
cmd='seq 1 12000000'

[ -x "$relay_bin" ] && [ -x "$vxdiag" ] || { echo "scene_shell_output: build sql_relay and vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "scene_shell_output: /usr/bin/time missing (package time)"; exit 0; }
ssh_opts=(-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR
  -p 2222 -i "$sshd/client_key")
if [ ! -r "$sshd/client_key" ] || ! ssh "${ssh_opts[@]}" root@127.0.0.2 true 2>/dev/null; then
  echo "scene_shell_output: the test sshd at 127.0.0.2:2222 is not reachable (run scripts/services start)"
  exit 0
fi

tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'stop_relay; rm -rf "$tmp"' EXIT
start_relay "$relay_bin" "$host:$port" --version 4.2.1.0 || { echo "scene_shell_output: the relay did not start"; exit 1; }
mkdir -p "$tmp/home/.vxdiag/gather/tasks/vxserver"
cat >"$tmp/home/.vxdiag/gather/tasks/vxserver/big.yaml" <<YAML
info_en: bench
info_cn: bench
command: bench
task:
  - steps:
      - {type: ssh, ssh: '$cmd'}
YAML
cat >"$tmp/config.yml" <<YAML
vxcluster:
  db_host: 127.0.0.1
  db_port: $rport
  tenant_sys: {user: '$user', password: '$pw'}
  servers:
    global: {ssh_port: 2222, ssh_username: root, ssh_key_file: '$sshd/client_key'}
    nodes:
      - ip: 127.0.0.2
YAML
export HOME="$tmp/home"
run_a="rm -rf '$tmp/out' && '$vxdiag' gather scene run -c '$tmp/config.yml' --scene vxserver.big --store_dir '$tmp/out'"
run_b="ssh ${ssh_opts[*]} root@127.0.0.2 '$cmd' > '$tmp/ssh.out'"

echo "one shell step printing $(ssh "${ssh_opts[@]}" root@127.0.0.2 "$cmd" | wc -c) bytes over SSH"
want=$(seq 1 12000000 | wc -c)
whole_output() {  # <file>: it holds the command's bytes and ends with its last line
  [ -n "$1" ] && [ "$(wc -c <"$1")" -ge "$want" ] && tail -c 200 "$1" | grep -qx 12000000 ||
    { echo "$(basename "${1:-none}") does not hold the $want bytes of the output"; return 1; }
}
paired "vxdiag gather scene run / ssh > file" "$pairs" "$run_a" "$run_b" \
  "whole_output \"\$(ls -d '$tmp'/out/vxdiag_gather_pack_*/shell_result.txt 2>/dev/null | head -1)\"" "whole_output '$tmp/ssh.out'"
printf '%-40s %10s %14s\n' "" "wall" "peak RSS"
best_of "vxdiag gather scene run" bash -c "$run_a"
best_of "ssh ... > file" bash -c "$run_b"
result="$(ls -d "$tmp"/out/vxdiag_gather_pack_*/shell_result.txt 2>/dev/null | head -1)"
echo "shell_result.txt: $(wc -c <"$result" 2>/dev/null || echo none) bytes; ssh output: $(wc -c <"$tmp/ssh.out") bytes"

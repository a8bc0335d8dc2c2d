#!/usr/bin/env bash
# `vxdiag gather sysstat` on one node of the test sshd (scripts/services start
# first) against the same host commands run one `ssh` each in a loop, followed
# by `scp` of the archive (target: within 1.3x), and against the same loop over
# one multiplexed connection; each pair run alternately (`paired`: median of
# the per-pair ratios with min and max; VXDIAG_BENCH_SYSSTAT_RUNS pairs, 15).
# Before any pair counts, each side must have brought back an archive that
# holds the node's kernel messages.
# Usage: bench/gather_sysstat.sh [build-dir]
set -uo pipefail
build="${1:-build}"
bin="$(cd "$(dirname "$build/vxdiag")" && pwd)/vxdiag"
pairs="${VXDIAG_BENCH_SYSSTAT_RUNS:-15}"
d="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
if [ ! -s "$d/sshd.pid" ] || [ ! -x "$bin" ]; then
  echo "gather_sysstat: skipped (needs scripts/services start and $bin)"
  exit 0
fi
tmp="$(mktemp -d /tmp/vxdiag_ssbench_XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"

mkdir -p "$tmp/home/.vxdiag"
cat >"$tmp/home/.vxdiag/config.yml" <<CONF
vxcluster:
  db_host: 127.0.0.1
  db_port: ${VXDIAG_TEST_DB_PORT:-2881}
  tenant_sys:
    user: root@sys
    password: '${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}'
  servers:
    nodes:
      - ip: 127.0.0.2
        ssh_port: 2222
        ssh_username: root
        ssh_key_file: $d/client_key
CONF
echo "[127.0.0.2]:2222 $(cut -d' ' -f1,2 "$d/host_key.pub")" >"$tmp/known_hosts"
opts=(-i "$d/client_key" -o UserKnownHostsFile="$tmp/known_hosts" -o StrictHostKeyChecking=yes -o BatchMode=yes)

# The host commands of one node's turn, one ssh connection each.
ssh_loop() {
  local w="/tmp/vxdiag_ssbench_w$$" n="sysstat_127.0.0.2_$(date +%Y%m%d%H%M%S)"
  local cmds=("mkdir -m 700 $w && mkdir -m 700 $w/$n" "ls -l /var/log/dmesg 2>/dev/null"
    "dmesg --ctime > $w/$n/dmesg.human.current" "command -v tsar >/dev/null 2>&1 && echo present"
    "cd $w && tar -czf $n.tar.gz $n/*" "ls -nl $w/$n.tar.gz | awk '{print \$5}'")
  for c in "${cmds[@]}"; do ssh -p 2222 "${opts[@]}" root@127.0.0.2 "$c" >/dev/null 2>&1; done
  scp -q -P 2222 "${opts[@]}" "root@127.0.0.2:$w/$n.tar.gz" "$tmp/x.tar.gz"
  ssh -p 2222 "${opts[@]}" root@127.0.0.2 "rm -rf $w/$n.tar.gz" >/dev/null 2>&1
  ssh -p 2222 "${opts[@]}" root@127.0.0.2 "rm -rf $w" >/dev/null 2>&1
}

# The same loop over one shared connection (the strictest baseline).
mux_loop() {
  local saved=("${opts[@]}") rc
  opts+=(-o ControlMaster=auto -o ControlPath="$tmp/cm" -o ControlPersist=30)
  ssh_loop
  rc=$?
  ssh -p 2222 "${opts[@]}" -O exit root@127.0.0.2 >/dev/null 2>&1
  opts=("${saved[@]}")
  return $rc
}
sysstat() {
  rm -rf "$tmp/out"
  HOME="$tmp/home" "$bin" gather sysstat --store_dir "$tmp/out" --inner_config vxdiag.logger.silent=True \
    >"$tmp/result.json" 2>"$tmp/err" && grep -q '"code": 200' "$tmp/result.json"
}
has_dmesg() {  # <archive>
  [ -s "$1" ] && tar -tzf "$1" 2>/dev/null | grep -q 'dmesg' || { echo "${1:-no archive}: no kernel messages in it"; return 1; }
}
check_sysstat() {
  local packs
  mapfile -t packs < <(find "$tmp/out" -name '*.tar.gz')
  [ "${#packs[@]}" = 1 ] || { echo "${#packs[@]} archives for one node"; return 1; }
  has_dmesg "${packs[0]}"
}
paired "gather sysstat / ssh loop (8 ssh + scp)" "$pairs" sysstat ssh_loop check_sysstat "has_dmesg '$tmp/x.tar.gz'"
echo "(target within 1.3x)"
rm -f "$tmp/x.tar.gz"
paired "gather sysstat / same loop, one connection" "$pairs" sysstat mux_loop check_sysstat "has_dmesg '$tmp/x.tar.gz'"

#!/usr/bin/env bash
# `gather core` downloading a 1 GiB core file from the SSH node 127.0.0.2:2222
# against scp of the same file (target: within 1.5x, flat memory), run
# alternately (`paired`: median of the per-pair ratios with min and max;
# CORE_DOWNLOAD_PAIRS pairs, 15). Each side's copy must hold every byte
# before any pair is timed.
# Needs scripts/services start. Usage: bench/core_download.sh [build-dir] [size-MiB]
set -uo pipefail
build="${1:-build}"
size_mib="${2:-1024}"
pairs="${CORE_DOWNLOAD_PAIRS:-15}"
d="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
prog="$(cd "$build" 2>/dev/null && pwd)/vxdiag"
if [ ! -s "$d/sshd.pid" ] || [ ! -x "$prog" ]; then
  echo "core_download: skipped (needs scripts/services start and $prog)"
  exit 0
fi
tmp="$(mktemp -d /tmp/vxdiag_corebench_XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir -p "$tmp/home/log" "$tmp/home/.vxdiag"
# A sparse file: the transfer still moves every byte.
truncate -s "${size_mib}M" "$tmp/home/core.4021"
cat >"$tmp/config.yml" <<YAML
vxcluster:
  db_host: 127.0.0.1
  db_port: ${VXDIAG_TEST_DB_PORT:-2881}
  tenant_sys:
    user: 'root@sys'
    password: '${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}'
  servers:
    nodes:
      - ip: 127.0.0.2
        ssh_port: 2222
        ssh_username: root
        ssh_key_file: '$d/client_key'
        home_path: '$tmp/home'
YAML

. "$(dirname "$0")/lib/common.sh"
scp_cmd="scp -q -P 2222 -i '$d/client_key' -o UserKnownHostsFile='$d/known_hosts' -o StrictHostKeyChecking=yes \
  -o BatchMode=yes 'root@127.0.0.2:$tmp/home/core.4021' '$tmp/scp.core'"
core_cmd="( cd '$tmp' && rm -rf '$tmp/out' && HOME='$tmp/home' '$prog' gather core -c '$tmp/config.yml' --store_dir '$tmp/out' --yes \
  --inner_config vxdiag.logger.silent=true > '$tmp/result.json' )"
whole() {  # <file>: the copy holds every byte
  local got
  got=$(stat -c %s "$1" 2>/dev/null || echo none)
  [ "$got" = "$((size_mib * 1048576))" ] || { echo "$(basename "$1"): $got bytes of $((size_mib * 1048576))"; return 1; }
}
check_core() {
  whole "$(ls "$tmp"/out/vxdiag_gather_pack_*/127.0.0.2_core.4021 2>/dev/null || echo "$tmp/out/127.0.0.2_core.4021")"
}
paired "gather core (whole run) / scp (target 1.5x)" "$pairs" "$core_cmd" "$scp_cmd" check_core "whole '$tmp/scp.core'"
rm -f "$tmp/scp.core"
peak_rss "vxdiag gather core" "$core_cmd"

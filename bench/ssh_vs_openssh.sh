#!/usr/bin/env bash
# SshClient against OpenSSH on the test sshd (scripts/services start first):
#  1. 1000 x `true` over one connection vs ssh with a ControlMaster socket;
#  2. SFTP download of a 1 GiB file vs scp (target: within 1.5x, flat memory).
# Each pair runs alternately (`paired_values`: median of the per-pair ratios
# with min and max; SSH_BENCH_PAIRS pairs, 15). Before any pair counts, both
# downloads must equal the file and the commands must have run without error.
# Usage: bench/ssh_vs_openssh.sh [build-dir] [size-MiB]
set -uo pipefail
build="${1:-build}"
size_mib="${2:-1024}"
d="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
prog="$build/bench/ssh_client_bench"
if [ ! -s "$d/sshd.pid" ] || [ ! -x "$prog" ]; then
  echo "ssh_vs_openssh: skipped (needs scripts/services start and $prog)"
  exit 0
fi
user="$(cat "$d/test_user")"
pairs="${SSH_BENCH_PAIRS:-15}"
tmp="$(mktemp -d /tmp/vxdiag_sshbench_XXXXXX)"
trap 'ssh -S "$tmp/ctl" -O exit x >/dev/null 2>&1; rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
opts=(-p 2222 -i "$d/bench_key" -o UserKnownHostsFile="$d/known_hosts" -o StrictHostKeyChecking=yes -o BatchMode=yes)
. "$(dirname "$0")/lib/common.sh"

echo "-- 1000 x true over one connection (time per command)"
ssh -M -S "$tmp/ctl" -fN "${opts[@]}" "$user@127.0.0.2"
ours_true() { bench_seconds "$prog" BM_ExecTrue; }
theirs_true() {  # per command, over 200 commands
  local s i
  s=$(seconds_of bash -c "for i in \$(seq 200); do ssh -S '$tmp/ctl' -p 2222 -i '$d/bench_key' \
    -o UserKnownHostsFile='$d/known_hosts' -o StrictHostKeyChecking=yes -o BatchMode=yes '$user@127.0.0.2' true || exit 1; done") ||
    return 1
  awk -v s="$s" 'BEGIN { printf "%.6f\n", s / 200 }'
}
ran_ok() {  # <benchmark filter>
  local v
  v=$(bench_counter "$prog" "$1" iterations)
  [[ "$v" != error* ]] || { echo "$1: $v"; return 1; }
}
paired_values "SshClient exec true / ssh ControlMaster" "$pairs" ours_true theirs_true "ran_ok BM_ExecTrue"
ssh -S "$tmp/ctl" -O exit x >/dev/null 2>&1

echo "-- SFTP download of ${size_mib} MiB"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$tmp/src.bin"
chmod 644 "$tmp/src.bin"
scp_cmd="scp -q -P 2222 -i '$d/bench_key' -o UserKnownHostsFile='$d/known_hosts' -o StrictHostKeyChecking=yes \
  -o BatchMode=yes '$user@127.0.0.2:$tmp/src.bin' '$tmp/scp.bin'"
ours_sftp() { rm -f "$tmp/ours.bin"; VXDIAG_BENCH_SFTP_FILE="$tmp/src.bin" VXDIAG_BENCH_SFTP_DEST="$tmp/ours.bin" bench_seconds "$prog" BM_SftpDownload; }
theirs_sftp() { rm -f "$tmp/scp.bin"; seconds_of eval "$scp_cmd"; }
same_file() { cmp -s "$tmp/src.bin" "$1" || { echo "$(basename "$1") differs from the node's file"; return 1; }; }
paired_values "SshClient download / scp" "$pairs" ours_sftp theirs_sftp "same_file '$tmp/ours.bin'" "same_file '$tmp/scp.bin'"
peak_rss "SshClient download (whole program)" \
  "VXDIAG_BENCH_SFTP_FILE='$tmp/src.bin' VXDIAG_BENCH_SFTP_DEST='$tmp/ours.bin' '$prog' --benchmark_filter=BM_SftpDownload"
peak_rss "scp" "$scp_cmd"

#!/usr/bin/env bash
# SshClient against OpenSSH on the test sshd (scripts/services start first):
#  1. 1000 x `true` over one connection vs ssh with a ControlMaster socket;
#  2. SFTP download of a 1 GiB file vs scp (target: within 1.5x, flat memory).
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
tmp="$(mktemp -d /tmp/vxdiag_sshbench_XXXXXX)"
trap 'ssh -S "$tmp/ctl" -O exit x >/dev/null 2>&1; rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
opts=(-p 2222 -i "$d/bench_key" -o UserKnownHostsFile="$d/known_hosts" -o StrictHostKeyChecking=yes -o BatchMode=yes)
now() { date +%s.%N; }

echo "-- 1000 x true over one connection"
ssh -M -S "$tmp/ctl" -fN "${opts[@]}" "$user@127.0.0.2"
t0=$(now)
for _ in $(seq 1000); do ssh -S "$tmp/ctl" "${opts[@]}" "$user@127.0.0.2" true; done
t1=$(now)
awk -v a="$t0" -v b="$t1" 'BEGIN { printf "openssh ControlMaster: %.2f s (%.2f ms per command)\n", b - a, (b - a) }'
ssh -S "$tmp/ctl" -O exit x >/dev/null 2>&1
"$prog" --benchmark_filter=BM_ExecTrue 2>/dev/null | grep -E '^BM_'

echo "-- SFTP download of ${size_mib} MiB"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$tmp/src.bin"
chmod 644 "$tmp/src.bin"
/usr/bin/time -f "scp: %e s, peak RSS %M KiB" scp -q -P 2222 -i "$d/bench_key" -o UserKnownHostsFile="$d/known_hosts" \
  -o StrictHostKeyChecking=yes -o BatchMode=yes "$user@127.0.0.2:$tmp/src.bin" "$tmp/scp.bin"
rm -f "$tmp/scp.bin"
VXDIAG_BENCH_SFTP_FILE="$tmp/src.bin" VXDIAG_BENCH_SFTP_DEST="$tmp/ours.bin" \
  /usr/bin/time -f "SshClient: %e s (process incl. start), peak RSS %M KiB" \
  "$prog" --benchmark_filter=BM_SftpDownload 2>&1 | grep -E '^BM_|SshClient:'
cmp -s "$tmp/src.bin" "$tmp/ours.bin" && echo "download identical" || echo "DOWNLOAD DIFFERS"

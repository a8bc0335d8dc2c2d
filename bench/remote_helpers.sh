#!/usr/bin/env bash
# Remote command helpers and the connection pool against a private sshd that
# logs every login (the shared test sshd logs errors only). It reuses the host
# key and authorised keys of scripts/services, so run `scripts/services start`
# first.
#  1. log-file selection over 200 rotated files: host commands and wall time of
#     get_logfile_name_list, against a shell loop of head/tail over one
#     OpenSSH connection (ControlMaster);
#  2. 6 threads x 100 commands through the pool (target: 6 logins) against one
#     login per task (600 logins), and their times.
# Times are compared alternately (`paired_values`: median of the per-pair
# ratios with min and max; REMOTE_HELPERS_PAIRS pairs, 15). Before any pair
# counts, the selection must have selected files and no pooled or per-task
# command may have failed.
# Usage: bench/remote_helpers.sh [build-dir]
set -uo pipefail
build="${1:-build}"
d="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
prog="$build/bench/remote_helpers_bench"
if [ ! -s "$d/sshd.pid" ] || [ ! -x "$prog" ] || [ ! -x /usr/sbin/sshd ]; then
  echo "remote_helpers: skipped (needs scripts/services start, /usr/sbin/sshd and $prog)"
  exit 0
fi
user="$(cat "$d/test_user")"
pairs="${REMOTE_HELPERS_PAIRS:-15}"
tmp="$(mktemp -d /tmp/vxdiag_rhbench_XXXXXX)"
chmod 755 "$tmp"
sshd_pid=""
cleanup() {
  ssh -S "$tmp/ctl" -O exit x >/dev/null 2>&1
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
. "$(dirname "$0")/lib/common.sh"

# A private sshd on 127.0.0.3 and the first port of a small range that is free.
addr=127.0.0.3
for port in $(seq 22300 22340); do
  sed -e '/^ListenAddress/d' -e '/^PidFile/d' -e '/^LogLevel/d' "$d/sshd_config" >"$tmp/sshd_config"
  printf 'ListenAddress %s:%s\nPidFile %s\nLogLevel INFO\n' "$addr" "$port" "$tmp/sshd.pid" >>"$tmp/sshd_config"
  if /usr/sbin/sshd -f "$tmp/sshd_config" -E "$tmp/sshd.log" 2>/dev/null; then
    for _ in $(seq 50); do [ -s "$tmp/sshd.pid" ] && break; sleep 0.1; done
    sshd_pid="$(cat "$tmp/sshd.pid" 2>/dev/null)"
    [ -n "$sshd_pid" ] && break
  fi
done
if [ -z "$sshd_pid" ]; then
  echo "remote_helpers: skipped (no private sshd could start)"
  exit 0
fi
logins() { grep -c 'Accepted publickey' "$tmp/sshd.log"; }
export VXDIAG_BENCH_SSH_ADDR="$addr" VXDIAG_BENCH_SSH_PORT="$port"

echo "-- log-file selection over 200 rotated files"
"$prog" --benchmark_filter=BM_LogFileSelection200 2>/dev/null | grep -E '^BM_'
logs="$tmp/logs"
mkdir -p "$logs"
for i in $(seq 0 199); do
  hm=$(printf '%02d%02d' $((8 + i / 60)) $((i % 60)))
  line="[2025-01-08 ${hm:0:2}:${hm:2:2}:00.000] line"
  printf '%s\n%s\n' "$line" "$line" >"$logs/vxserver.log.20250108${hm}00"
done
printf '[2025-01-08 11:20:00.000] live\n[2025-01-08 11:30:00.000] live\n' >"$logs/vxserver.log"
chmod -R a+rX "$logs"
echo "[$addr]:$port $(cut -d' ' -f1,2 "$d/host_key.pub")" >"$tmp/known_hosts"
opts=(-p "$port" -i "$d/bench_key" -o UserKnownHostsFile="$tmp/known_hosts" -o StrictHostKeyChecking=yes
  -o BatchMode=yes)
ssh -M -S "$tmp/ctl" -fN "${opts[@]}" "$user@$addr"
# The same selection as a shell loop of head/tail over one OpenSSH connection.
head_tail_loop() {
  local f
  for f in "$logs"/vxserver.log*; do
    ssh -S "$tmp/ctl" "${opts[@]}" "$user@$addr" head -n 1 "$f" >/dev/null || return 1
    case "$f" in */vxserver.log) ssh -S "$tmp/ctl" "${opts[@]}" "$user@$addr" tail -n 1 "$f" >/dev/null ;; esac
  done
}
selection() { bench_seconds "$prog" BM_LogFileSelection200; }
# counter_is <benchmark> <counter> <jq test>: one run of the benchmark, its counter tested.
counter_is() {
  local v
  v=$("$prog" --benchmark_filter="^$1\$" --benchmark_format=json 2>/dev/null | jq ".benchmarks[0].$2 // \"none\"")
  jq -e --argjson v "$v" "\$v | $3" <<<null >/dev/null 2>&1 || { echo "$1: $2 is $v"; return 1; }
}
loop_cost() { seconds_of head_tail_loop; }
paired_values "get_logfile_name_list / head-tail loop (ssh -S)" "$pairs" selection loop_cost \
  "counter_is BM_LogFileSelection200/iterations:20/real_time files_selected 'numbers and . > 0'"
ssh -S "$tmp/ctl" -O exit x >/dev/null 2>&1

echo "-- 6 threads x 100 commands on one node"
before=$(logins)
"$prog" --benchmark_filter=BM_Pool6x100 2>/dev/null | grep -E '^BM_'
mid=$(logins)
echo "pool: $((mid - before)) logins (target 6)"
"$prog" --benchmark_filter=BM_LoginPerTask6x100 2>/dev/null | grep -E '^BM_'
after=$(logins)
echo "one login per task: $((after - mid)) logins"
pool() { bench_seconds "$prog" BM_Pool6x100; }
per_task() { bench_seconds "$prog" BM_LoginPerTask6x100; }
paired_values "pool / one login per task" "$pairs" pool per_task \
  "counter_is BM_Pool6x100/iterations:1/real_time failed '. == 0'" \
  "counter_is BM_LoginPerTask6x100/iterations:1/real_time failed '. == 0'"

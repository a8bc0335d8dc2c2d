#!/usr/bin/env bash
# The `tool` commands against their everyday baselines:
#  1. the tsar reply parser of io_performance on a 1 000 000-line reply
#     against awk printing the same column (target: no slower);
#  2. `tool sql_syntax` end to end against `mariadb -e "EXPLAIN <statement>"`,
#     both through the test relay in front of the local MariaDB (target:
#     within 1.2x);
#  3. `tool config_check` over 20 nodes (127.0.0.2 to 127.0.0.21, private
#     sshd processes reusing the keys of scripts/services) against a shell
#     loop doing the same logins and tests one node after another (target:
#     0.3x or less).
# Each pair runs alternately (`paired`: median of the per-pair ratios with
# min and max). TOOLS_PAIRS sets the pairs (15; 21 for sql_syntax). Each
# side's output is checked before any pair counts.
# Usage: bench/tools.sh [build-dir]
set -uo pipefail
build="${1:-build}"
vxdiag="$build/vxdiag"
prog="$build/bench/tools_bench"
relay_bin="$build/sql_relay"
host="${VXDIAG_TEST_DB_HOST:-127.0.0.1}"
port="${VXDIAG_TEST_DB_PORT:-2881}"
user="${VXDIAG_TEST_DB_USER:-root@sys}"
pw="${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
d="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
pairs="${TOOLS_PAIRS:-15}"
[ -x "$vxdiag" ] && [ -x "$prog" ] || { echo "tools: build vxdiag and bench/tools_bench first"; exit 0; }

tmp="$(mktemp -d /tmp/vxdiag_toolsbench_XXXXXX)"
chmod 755 "$tmp"
. "$(dirname "$0")/lib/common.sh"
sshd_pids=()
cleanup() {
  stop_relay
  for p in "${sshd_pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "-- 1. tsar reply of 1 000 000 lines"
awk 'BEGIN {
  print "Time           ----------------------sdb----------------------"
  print "Time           rrqms   wrqms      rs      ws   await   util"
  for (i = 0; i < 1000000; i++)
    printf "08/08/25-%02d:%02d   0.00    1.00   12.00   30.00   %6.2f   4.00\n", int(i / 60) % 24, i % 60, (i % 2000) / 100
}' >"$tmp/tsar.txt"
tsar_parse() { VXDIAG_TSAR_FILE="$tmp/tsar.txt" bench_seconds "$prog" BM_TsarParseFile; }
tsar_awk() { seconds_of awk '{print $6}' "$tmp/tsar.txt"; }
tsar_ok() {
  local v
  v=$(VXDIAG_TSAR_FILE="$tmp/tsar.txt" bench_counter "$prog" BM_TsarParseFile iterations)
  [[ "$v" != error* ]] || { echo "BM_TsarParseFile: $v"; return 1; }
}
paired_values "tsar parser / awk '{print \$6}'" "$pairs" tsar_parse tsar_awk tsar_ok

echo "-- 2. sql_syntax against the mariadb client"
if [ -x "$relay_bin" ] && MYSQL_PWD="$pw" mariadb --no-defaults -h "$host" -P "$port" -u "$user" -e 'select 1' >/dev/null 2>&1 &&
   start_relay "$relay_bin" "$host:$port" --version 4.2.1.0; then
  mkdir -p "$tmp/home"
  write_cluster_config "$tmp/config.yml" "$rport" "$user" "$pw"
  stmt="select * from vexora.__all_server where svr_ip = '127.0.0.1'"
  HOME="$tmp/home" "$vxdiag" --version >/dev/null 2>&1
  paired "tool sql_syntax / mariadb -e EXPLAIN" 21 \
    "HOME='$tmp/home' '$vxdiag' tool sql_syntax --sql \"$stmt\" -c '$tmp/config.yml' > '$tmp/syntax.out'" \
    "MYSQL_PWD='$pw' mariadb --no-defaults -h 127.0.0.1 -P '$rport' -u '$user' -e \"EXPLAIN $stmt\" > '$tmp/explain.out'" \
    "grep -q 'Result: VALID' '$tmp/syntax.out' || { echo 'sql_syntax did not find the statement valid'; false; }" \
    "grep -q '__all_server' '$tmp/explain.out' || { echo 'EXPLAIN printed no plan'; false; }"
  stop_relay
else
  echo "sql_syntax: skipped (needs scripts/services start and $relay_bin)"
fi

echo "-- 3. config_check over 20 nodes"
if [ "$(id -u)" != 0 ] || [ ! -x /usr/sbin/sshd ] || [ ! -s "$d/client_key" ]; then
  echo "config_check: skipped (needs root, /usr/sbin/sshd and scripts/services start)"
  exit 0
fi
sport=""
for p in $(seq 22400 22460); do
  ok=1
  for part in "2 17" "18 21"; do
    set -- $part
    {
      for i in $(seq "$1" "$2"); do echo "ListenAddress 127.0.0.$i:$p"; done
      echo "HostKey $d/host_key"
      echo "PidFile $tmp/sshd_$1.pid"
      printf 'UsePAM no\nPermitRootLogin yes\nPubkeyAuthentication yes\nPasswordAuthentication no\n'
      echo "AuthorizedKeysFile $d/authorized_keys_%u"
      printf 'StrictModes no\nSubsystem sftp internal-sftp\nSetEnv PATH=/usr/bin:/bin SHLVL=1\n'
      printf 'MaxSessions 64\nMaxStartups 100:30:200\nLogLevel ERROR\n'
    } >"$tmp/sshd_$1.config"
    if /usr/sbin/sshd -f "$tmp/sshd_$1.config" -E "$tmp/sshd_$1.log" 2>/dev/null; then
      for _ in $(seq 50); do [ -s "$tmp/sshd_$1.pid" ] && break; sleep 0.1; done
      sshd_pids+=("$(cat "$tmp/sshd_$1.pid")")
    else
      ok=0
    fi
  done
  if [ "$ok" = 1 ]; then sport=$p; break; fi
  for pid in "${sshd_pids[@]}"; do kill "$pid" 2>/dev/null; done
  sshd_pids=()
done
[ -n "$sport" ] || { echo "config_check: skipped (no private sshd could start)"; exit 0; }
home="$tmp/node"
mkdir -p "$home/bin" "$home/store/sstable" "$home/store/clog" "$tmp/home2"
: >"$home/bin/vxserver"
{
  echo "vxcluster:"
  echo "  servers:"
  echo "    nodes:"
  for i in $(seq 2 21); do
    printf '      - {ip: 127.0.0.%s, ssh_port: %s, ssh_username: %s, ssh_key_file: %s, home_path: %s, data_dir: %s, redo_dir: %s}\n' \
      "$i" "$sport" "$(id -un)" "$d/client_key" "$home" "$home/store" "$home/store"
  done
} >"$tmp/nodes.yml"
for i in $(seq 2 21); do echo "[127.0.0.$i]:$sport $(cut -d' ' -f1,2 "$d/host_key.pub")"; done >"$tmp/known_hosts"
loop() {
  for i in $(seq 2 21); do
    ssh -p "$sport" -i "$d/client_key" -o UserKnownHostsFile="$tmp/known_hosts" -o StrictHostKeyChecking=yes \
      -o BatchMode=yes "$(id -un)@127.0.0.$i" \
      "echo 'vxdiag_test'; test -f '$home/bin/vxserver' && echo yes || echo no; test -d '$home/store/sstable' && echo yes || echo no; test -d '$home/store/clog' && echo yes || echo no" \
      || return 1
  done >"$tmp/loop.out"
}
all_nodes() {  # <file>: each of the 20 nodes named
  local i
  for i in $(seq 2 21); do
    grep -qE "127\.0\.0\.$i([^0-9]|\$)" "$1" || { echo "$(basename "$1") does not name 127.0.0.$i"; return 1; }
  done
}
loop_ok() {
  [ "$(grep -c '^vxdiag_test$' "$tmp/loop.out")" = 20 ] || { echo "the ssh loop reached $(grep -c '^vxdiag_test$' "$tmp/loop.out") of 20 nodes"; return 1; }
}
paired "tool config_check (20 nodes) / ssh loop" "$pairs" \
  "HOME='$tmp/home2' '$vxdiag' tool config_check -c '$tmp/nodes.yml' > '$tmp/check.out'" loop \
  "all_nodes '$tmp/check.out'" loop_ok

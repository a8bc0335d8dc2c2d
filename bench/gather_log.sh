#!/usr/bin/env bash
# `vxdiag gather log` against the test sshd (scripts/services start first):
#  1. one node, FILES rotated logs of MB MiB each (default 10 x 20: 200 MiB), no
#     grep, once as a user whose login shell starts at once and once as one
#     whose login shell costs about 0.5 s per command (services' slow_user, as
#     a ~/.bashrc with a version manager's init): wall time against
#     `ssh ... 'tar -C <dir> -czf - <files>' > x.tar.gz` on the same files as
#     the same user (target: within 1.2x for both), and the peak memory of
#     vxdiag (target: under 64 MiB);
#  2. a small gather: the four log files of the demo cluster (examples/) of
#     one node over SSH, as a user whose login shell starts at once, against
#     `ssh ... 'tar -C <dir> -czf - <files>'` (target: within 1.5x; a node's
#     turn costs about one login-shell start, as ssh's does);
#  3. six nodes with thread_nums 3 against one node, FILES x SIX_MB MiB per
#     node (default 10 x 10; target: about 2x).
# Each comparison runs its two commands alternately (`paired`: median of the
# per-pair ratios with min and max); then the peak memory of one run. Before
# any pair is timed, each side's output is checked: the result says 200,
# there is a tarball per node, and every tarball holds each log file whole
# (the bytes of the files, member by member); a run that gathered less gives
# no ratio, and the script says why.
# The logs look like a node's: distinct trace IDs, tenants and thread names.
# Sizes: VXDIAG_BENCH_LOG_FILES, VXDIAG_BENCH_LOG_MB, VXDIAG_BENCH_SIX_MB;
# pairs: VXDIAG_BENCH_LOG_PAIRS (15).
# Usage: bench/gather_log.sh [build-dir]
set -uo pipefail
build="${1:-build}"
bin="$(cd "$(dirname "$build/vxdiag")" && pwd)/vxdiag"
files="${VXDIAG_BENCH_LOG_FILES:-10}"
mb="${VXDIAG_BENCH_LOG_MB:-20}"
six_mb="${VXDIAG_BENCH_SIX_MB:-10}"
pairs="${VXDIAG_BENCH_LOG_PAIRS:-15}"
d="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
sport="${VXDIAG_SSHD_PORT:-2222}"
if [ ! -s "$d/sshd.pid" ] || [ ! -x "$bin" ]; then
  echo "gather_log: skipped (needs scripts/services start and $bin)"
  exit 0
fi
tmp="$(mktemp -d /tmp/vxdiag_glbench_XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
. "$(dirname "$0")/lib/growth.sh"

# make_logs <dir> <count> <MiB>: rotated vxserver logs of exactly <MiB> each;
# every line has a trace ID of its own and one of many thread names.
make_logs() {
  mkdir -p "$1/log"
  for i in $(seq 1 "$2"); do
    stamp="$(date -d "-$i min" +%Y%m%d%H%M%S)000"
    f="$1/log/vxserver.log.$stamp"
    awk -v file="$i" -v target=$(($3 * 1048576)) 'BEGIN {
      srand(file); split("ReqHandler TimerWK DagSchedu RpcIO LSArchive TxLoopWorker SqlPlanMgr MemDumpTimer", names, " ")
      for (n = 0; size < target; n++) {
        tenant = 1001 + n % 7
        line = sprintf("[2025-01-08 10:%02d:%02d.%06d] %s [SQL.EXE] handle_request (vx_sql.cpp:%d) [%d][T%d_%s%d][T%d][YB%X-%08X%08X-0-0] [lt=%d] sql=select * from t%d where id=%d cost=%dus",
          int(n / 60) % 60, n % 60, int(rand() * 1000000), (n % 23 ? "INFO " : "WARN "), 1000 + n % 400, 4711,
          tenant, names[1 + n % 8], n % 17, tenant, file, n, int(rand() * 2^31), 1 + n % 50, n % 50, int(rand() * 1e7), int(rand() * 1e6))
        print line; size += length(line) + 1
      }
    }' >"$f"
    truncate -s $(($3 * 1048576)) "$f"
  done
}
write_config() {  # home node-count [user key]
  local user="${3:-root}" key="${4:-$d/client_key}"
  mkdir -p "$tmp/home/.vxdiag"
  {
    printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: %s\n' "${VXDIAG_TEST_DB_PORT:-2881}"
    printf "  tenant_sys:\n    user: root@sys\n    password: '%s'\n" "${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
    printf '  servers:\n    nodes:\n'
    for i in $(seq 1 "$2"); do
      ip=localhost; [ $((i % 2)) -eq 0 ] && ip=127.0.0.2
      printf '      - ip: %s\n        ssh_port: %s\n        ssh_username: %s\n' "$ip" "$sport" "$user"
      printf '        ssh_key_file: %s\n        home_path: %s\n' "$key" "$1"
    done
  } >"$tmp/home/.vxdiag/config.yml"
}
gather() {
  rm -rf "$tmp/out"
  HOME="$tmp/home" "$bin" gather log --since 1d --store_dir "$tmp/out" \
    --inner_config vxdiag.logger.silent=True --inner_config gather.thread_nums=3 >"$tmp/result.json" 2>"$tmp/err" &&
    grep -q '"code": 200' "$tmp/result.json" ||
    { echo "gather log failed: $(head -c 300 "$tmp/err") $(head -c 300 "$tmp/result.json")" | tr '\n' ' ' >&2; return 1; }
}
# member_sizes <tarball>: "<name> <bytes>" of each log file it holds, sorted.
member_sizes() {
  tar -tvzf "$1" | awk '{ n = $NF; sub(/.*\//, "", n) } n ~ /^vxserver\.log\./ { print n, $3 }' | sort
}
# check_gather <nodes> <log dir>: the run's result says 200 and there is a
# tarball per node holding every file of <log dir> whole.
check_gather() {
  local want packs p got
  grep -q '"code": 200' "$tmp/result.json" ||
    { echo "the result is not code 200: $(head -c 300 "$tmp/result.json" | tr '\n' ' ') $(head -c 200 "$tmp/err")"; return 1; }
  want=$(cd "$2" && for f in vxserver.log.*; do echo "$f $(stat -c %s "$f")"; done | sort)
  mapfile -t packs < <(find "$tmp/out" -name '*.tar.gz' | sort)
  [ "${#packs[@]}" -eq "$1" ] || { echo "${#packs[@]} tarballs for $1 nodes"; return 1; }
  for p in "${packs[@]}"; do
    got=$(member_sizes "$p")
    [ "$got" = "$want" ] || {
      echo "$(basename "$p") holds $(wc -l <<<"$got") log files, $(awk '{ s += $2 } END { print s + 0 }' <<<"$got") bytes;" \
        "wanted $(wc -l <<<"$want") files, $(awk '{ s += $2 } END { print s + 0 }' <<<"$want") bytes"
      return 1
    }
  done
}
# check_tar <log dir>: ssh tar's archive holds every file whole.
check_tar() {
  local want got
  want=$(cd "$1" && for f in vxserver.log.*; do echo "$f $(stat -c %s "$f")"; done | sort)
  got=$(member_sizes "$tmp/x.tar.gz")
  [ "$got" = "$want" ] || { echo "ssh tar's archive does not hold the log files whole"; return 1; }
}

machine_load
echo "-- one node, $files files x $mb MiB, no grep"
make_logs "$tmp/node" "$files" "$mb"
chmod -R a+rX "$tmp"
echo "[localhost]:$sport $(cut -d' ' -f1,2 "$d/host_key.pub")" >"$tmp/known_hosts"
names=$(cd "$tmp/node/log" && ls)
slow_user="$(cat "$d/slow_user" 2>/dev/null)"
for who in "plain login shell:$(cat "$d/test_user" 2>/dev/null)" "costly login shell (0.5 s):$slow_user"; do
  label="${who%%:*}" user="${who##*:}"
  if [ -z "$user" ]; then
    echo "$label: skipped (the services' sshd has no such user; run scripts/services start)"
    continue
  fi
  echo "- $label, user $user"
  write_config "$tmp/node" 1 "$user" "$d/bench_key"
  # shellcheck disable=SC2086
  ssh_tar="ssh -p $sport -i '$d/bench_key' -o UserKnownHostsFile='$tmp/known_hosts' -o StrictHostKeyChecking=yes \
    -o BatchMode=yes '$user@localhost' 'tar -C $tmp/node/log -czf - $(echo $names)' > '$tmp/x.tar.gz'"
  paired "gather log $((files * mb)) MiB, $label / ssh tar -czf - (target 1.2x)" "$pairs" gather "$ssh_tar" \
    "check_gather 1 '$tmp/node/log'" "check_tar '$tmp/node/log'"
  rm -f "$tmp/x.tar.gz"
  peak_rss "vxdiag gather log, $label (target < 64 MiB)" "$(declare -f gather); tmp='$tmp' bin='$bin' gather"
done
rm -rf "$tmp/node"

echo "-- small gather: the four log files of the demo cluster over SSH"
demo_user="$(cat "$d/test_user" 2>/dev/null)"
if [ -z "$demo_user" ]; then
  echo "small gather: skipped (the services' sshd has no test user; run scripts/services start)"
else
  mkdir -p "$tmp/demo"
  cp -r "$(cd "$(dirname "$0")/.." && pwd)/examples/demo_cluster/vxserver/log" "$tmp/demo/log"
  chmod -R a+rX "$tmp"
  demo_names=$(cd "$tmp/demo/log" && ls)
  write_config "$tmp/demo" 1 "$demo_user" "$d/bench_key"
  # The demo's window holds its rotated file; the live ones are always taken.
  gather_small() {
    rm -rf "$tmp/out"
    HOME="$tmp/home" "$bin" gather log --from "2026-12-01 00:00:00" --to "2026-12-01 23:59:59" \
      --store_dir "$tmp/out" --inner_config vxdiag.logger.silent=True >"$tmp/result.json" 2>"$tmp/err" &&
      grep -q '"code": 200' "$tmp/result.json" ||
      { echo "gather log failed: $(head -c 300 "$tmp/err") $(head -c 300 "$tmp/result.json")" | tr '\n' ' ' >&2; return 1; }
  }
  # all_sizes <tarball>: "<name> <bytes>" of each file it holds, sorted.
  all_sizes() { tar -tvzf "$1" | awk '$1 !~ /^d/ { n = $NF; sub(/.*\//, "", n); print n, $3 }' | sort; }
  want_small=$(cd "$tmp/demo/log" && for f in *; do echo "$f $(stat -c %s "$f")"; done | sort)
  check_small() {
    local packs
    grep -q '"code": 200' "$tmp/result.json" || { echo "the result is not code 200: $(head -c 300 "$tmp/result.json")"; return 1; }
    mapfile -t packs < <(find "$tmp/out" -name '*.tar.gz')
    [ "${#packs[@]}" -eq 1 ] || { echo "${#packs[@]} tarballs for one node"; return 1; }
    [ "$(all_sizes "${packs[0]}")" = "$want_small" ] || { echo "the pack does not hold the four files whole"; return 1; }
  }
  check_small_tar() {
    [ "$(all_sizes "$tmp/x.tar.gz")" = "$want_small" ] || { echo "ssh tar's archive does not hold the four files whole"; return 1; }
  }
  # shellcheck disable=SC2086
  ssh_tar_small="ssh -p $sport -i '$d/bench_key' -o UserKnownHostsFile='$tmp/known_hosts' -o StrictHostKeyChecking=yes \
    -o BatchMode=yes '$demo_user@localhost' 'tar -C $tmp/demo/log -czf - $(echo $demo_names)' > '$tmp/x.tar.gz'"
  paired "gather log, four small files, plain login shell / ssh tar -czf - (target 1.5x)" "$pairs" gather_small \
    "$ssh_tar_small" check_small check_small_tar
  rm -f "$tmp/x.tar.gz"
fi
rm -rf "$tmp/demo"

echo "-- six nodes with thread_nums 3 against one node, $files files x $six_mb MiB per node"
make_logs "$tmp/six" "$files" "$six_mb"
chmod -R a+rX "$tmp"
one_node() { write_config "$tmp/six" 1 && gather; }
six_nodes() { write_config "$tmp/six" 6 && gather; }
paired "gather log, six nodes / one node (target about 2x)" "$pairs" six_nodes one_node \
  "check_gather 6 '$tmp/six/log'" "check_gather 1 '$tmp/six/log'"

#!/usr/bin/env bash
# `vxdiag rca run` against the test sshd (scripts/services start first):
#  1. a scene's gather_log:execute() on one node (FILES rotated logs of MB MiB,
#     default 5 x 10) against `vxdiag gather log` on the same node and window
#     plus `tar -xzf` of its archive (target: within 1.1x). execute() is the
#     run of a gathering scene less the run of a scene that does nothing;
#  2. the handler's preparation with 5 node records (a run of the scene that
#     does nothing) against 5 sequential `ssh -p 2222 ... true` (target:
#     within 1.2x).
# Both run their sides alternately (`paired_values` / `paired`: median of the
# per-pair ratios with min and max; VXDIAG_BENCH_RCA_PAIRS pairs, 15). Before
# any pair counts, each side's output is checked: the scene recorded the
# gathered files, the unpacked archive holds every log byte.
# Usage: bench/rca_run.sh [build-dir]
set -uo pipefail
build="${1:-build}"
bin="$(cd "$(dirname "$build/vxdiag")" && pwd)/vxdiag"
files="${VXDIAG_BENCH_LOG_FILES:-5}"
mb="${VXDIAG_BENCH_LOG_MB:-10}"
pairs="${VXDIAG_BENCH_RCA_PAIRS:-15}"
d="${VXDIAG_SERVICES_DIR:-/tmp/vxdiag-services}/sshd"
if [ ! -s "$d/sshd.pid" ] || [ ! -x "$bin" ]; then
  echo "rca_run: skipped (needs scripts/services start and $bin)"
  exit 0
fi
tmp="$(mktemp -d /tmp/vxdiag_rcabench_XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
mkdir -p "$tmp/node/log" "$tmp/home/.vxdiag/rca"
awk 'BEGIN { srand(7); for (i = 0; i < 40000; i++)
  printf "[2025-01-08 10:%02d:%02d.%06d] [%s] [%d] trace_id=Y%X sql=select * from t%d where id=%d\n",
  i % 60, int(i / 60) % 60, int(rand() * 1000000), (i % 50 ? "INFO" : "ERROR"), int(rand() * 100000),
  int(rand() * 2^31), int(rand() * 50), int(rand() * 1e7) }' >"$tmp/chunk"
for i in $(seq 1 "$files"); do
  f="$tmp/node/log/vxserver.log.$(date -d "-$i min" +%Y%m%d%H%M%S)000"
  for _ in $(seq 0 $((mb * 1048576 / $(stat -c %s "$tmp/chunk")))); do cat "$tmp/chunk"; done >"$f"
  truncate -s $((mb * 1048576)) "$f"
done
chmod -R a+rX "$tmp"
cat >"$tmp/home/.vxdiag/rca/bench_gather.lua" <<'LUA'
bench_gather = RcaScene:new("bench_gather")
function bench_gather:get_scene_info() return {info_en = "bench", info_cn = "bench"} end
function bench_gather:execute()
  self.gather_log:set_parameters("since", "1d")
  self.record:add_record("files: " .. #self.gather_log:execute())
end
LUA
cat >"$tmp/home/.vxdiag/rca/bench_nothing.lua" <<'LUA'
bench_nothing = RcaScene:new("bench_nothing")
function bench_nothing:get_scene_info() return {info_en = "bench", info_cn = "bench"} end
function bench_nothing:execute() self.record:add_record("nothing") end
LUA
chmod 0644 "$tmp"/home/.vxdiag/rca/*.lua
write_config() {  # node-count
  {
    printf 'vxcluster:\n  db_host: 127.0.0.1\n  db_port: %s\n' "${VXDIAG_TEST_DB_PORT:-2881}"
    printf "  tenant_sys:\n    user: root@sys\n    password: '%s'\n" "${VXDIAG_TEST_DB_PASSWORD:-Vx_test-2881}"
    printf '  servers:\n    nodes:\n'
    for i in $(seq 1 "$1"); do
      printf '      - ip: localhost\n        ssh_port: 2222\n        ssh_username: root\n'
      printf '        ssh_key_file: %s\n        home_path: %s\n' "$d/client_key" "$tmp/node$([ "$i" -gt 1 ] && echo "_$i")"
    done
  } >"$tmp/home/.vxdiag/config.yml"
}
rca() { HOME="$tmp/home" "$bin" rca run --scene "$1" --store_dir "$tmp/out_$1" --inner_config vxdiag.logger.silent=True; }
gather_and_untar() {
  rm -rf "$tmp/glog"
  HOME="$tmp/home" "$bin" gather log --since 1d --store_dir "$tmp/glog" --inner_config vxdiag.logger.silent=True >/dev/null &&
    for a in "$tmp"/glog/*/*.tar.gz; do tar -xzf "$a" -C "$(dirname "$a")"; done
}
# execute(): a gathering scene's run less a run of the scene that does nothing.
execute_cost() {
  local g n
  rm -rf "$tmp/out_bench_gather"; g=$(seconds_of rca bench_gather) || return 1
  rm -rf "$tmp/out_bench_nothing"; n=$(seconds_of rca bench_nothing) || return 1
  awk -v a="$g" -v b="$n" 'BEGIN { printf "%.6f\n", a - b }'
}
untar_cost() { seconds_of gather_and_untar; }
empty_scene() { rm -rf "$tmp/out_bench_nothing"; rca bench_nothing; }
recorded() {  # <scene> <pattern>: the scene's record holds the pattern
  grep -rqE "$2" "$tmp/out_$1" 2>/dev/null || { echo "the $1 scene recorded no '$2'"; return 1; }
}
check_untar() {  # every byte of the node's logs unpacked
  local got
  got=$(find "$tmp/glog" -name 'vxserver.log.*' ! -name '*.gz' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  [ "$got" = "$((files * mb * 1048576))" ] || { echo "gather log + tar -xzf gave $got bytes of $((files * mb * 1048576))"; return 1; }
}
five_ssh() {
  local i
  for i in 1 2 3 4 5; do
    ssh -p 2222 -i "$d/client_key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes \
      root@localhost true || return 1
  done
}

write_config 1
printf -- '-- gather_log:execute() on one node, %s files x %s MiB\n' "$files" "$mb"
paired_values "execute() / gather log + tar -xzf (target 1.1x)" "$pairs" execute_cost untar_cost \
  "recorded bench_gather 'files: [1-9]'" check_untar

write_config 5
printf -- '-- preparation with 5 node records\n'
paired "rca run, empty scene / 5 x ssh true (1.2x)" "$pairs" empty_scene five_ssh "recorded bench_nothing nothing"

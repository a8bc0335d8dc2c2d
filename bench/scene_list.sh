#!/usr/bin/env bash
# `gather scene list` over 2 000 task files (in vxserver/, vxproxy/ and
# other/) against `find ... -name '*.yaml' -exec cat {} +` reading the same
# tree: the difference is the YAML parsing and the tables. Run alternately
# (`paired`: median of the per-pair ratios with min and max; SCENE_LIST_PAIRS
# pairs, 15). Both must show all 2,000 scenes before any pair counts.
set -uo pipefail
build="${1:-build}"
vxdiag="$build/vxdiag"
pairs="${SCENE_LIST_PAIRS:-15}"
[ -x "$vxdiag" ] || { echo "scene_list: build vxdiag first"; exit 0; }
[ -x /usr/bin/time ] || { echo "scene_list: /usr/bin/time missing (package time)"; exit 0; }
tmp="$(mktemp -d)"
. "$(dirname "$0")/lib/common.sh"
trap 'rm -rf "$tmp"' EXIT
tasks="$tmp/home/.vxdiag/gather/tasks"
for dir in vxserver vxproxy other; do mkdir -p "$tasks/$dir"; done
for i in $(seq 2000); do
  case $((i % 3)) in 0) dir=vxserver ;; 1) dir=vxproxy ;; *) dir=other ;; esac
  cat >"$tasks/$dir/scene_$i.yaml" <<YAML
info_en: "[Scene number $i: what it gathers]"
info_cn: "[场景 $i]"
command: "vxdiag gather scene run --scene=$dir.scene_$i"
task:
  - version: "[4.0.0.0,*]"
    steps:
      - {type: ssh, ssh: "ls -l #{remote_home_path}/log | head -20"}
      - {type: sql, sql: "select * from vexora.gv\$vx_sql_audit where trace_id = '#{trace_id}' limit 10"}
      - {type: log, grep: ["ERROR", "WARN"]}
  - steps:
      - {type: sysstat}
YAML
done
echo "scene list, 2000 task files"
shows_all() {  # <file> <pattern>: 2000 lines match
  local got
  got=$(grep -cE "$2" "$1")
  [ "$got" = 2000 ] || { echo "$(basename "$1"): $got of the 2000 scenes"; return 1; }
}
paired "gather scene list / find -exec cat" "$pairs" "HOME='$tmp/home' '$vxdiag' gather scene list > '$tmp/list.out'" \
  "find '$tasks' -name '*.yaml' -exec cat {} + > '$tmp/cat.out'" \
  "shows_all '$tmp/list.out' 'scene_[0-9]+'" "shows_all '$tmp/cat.out' '^command: '"
peak_rss "vxdiag gather scene list" "HOME='$tmp/home' '$vxdiag' gather scene list"

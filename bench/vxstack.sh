#!/usr/bin/env bash
# Our static vxstack against `eu-stack -p` on the same process of 200 threads
# (tests/tools/vxstack_target): wall time of one dump, and how long the
# process stood still, read from the target's heartbeat thread (the longest
# time between two of its 1 ms ticks during the dump; about 1 ms when idle).
# vxstack holds every thread for the whole unwinding (one consistent moment);
# eu-stack holds one thread at a time. The dump times are also compared
# alternately (`paired`: median of the per-pair ratios with min and max);
# both dumps must show every thread before any pair counts.
# Usage: bench/vxstack.sh [build-dir] [threads] [runs]; EU_STACK names eu-stack
# when it is not on PATH.
set -uo pipefail
build="${1:-build}"
threads="${2:-200}"
runs="${3:-15}"
util="$build/dependencies/bin/vxstack_$(uname -m)"
target="$build/vxstack_target"
eu="${EU_STACK:-$(command -v eu-stack || true)}"
if [ ! -x "$util" ] || [ ! -x "$target" ]; then
  echo "vxstack.sh: $util or $target not built; nothing measured"
  exit 0
fi

tmp="$(mktemp -d /tmp/vxdiag_vxstackbench_XXXXXX)"
mkfifo "$tmp/in"
"$target" "$threads" <"$tmp/in" >"$tmp/out" &
tpid=$!
exec 7>"$tmp/in"
trap 'exec 7>&-; kill $tpid 2>/dev/null; wait $tpid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 600); do
  grep -q '^ready$' "$tmp/out" && break
  sleep 0.1
done
grep -q '^ready$' "$tmp/out" || { echo "vxstack.sh: the target did not start"; exit 1; }

# Sends a line to the target and prints its answer.
ask() {
  local n
  n=$(wc -l <"$tmp/out")
  echo "$1" >&7
  for _ in $(seq 6000); do
    [ "$(wc -l <"$tmp/out")" -gt "$n" ] && break
    sleep 0.01
  done
  tail -n 1 "$tmp/out"
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
ms() { awk -v us="$1" 'BEGIN {printf "%.1f", us / 1000}'; }

# measure NAME COMMAND...: the command gets the target's pid as last word.
measure() {
  local name=$1 r s e rc
  shift
  : >"$tmp/times"
  : >"$tmp/gaps"
  for r in $(seq "$runs"); do
    ask gap >/dev/null
    s=$(date +%s%N)
    "$@" "$tpid" >"$tmp/dump" 2>"$tmp/err"
    rc=$?
    e=$(date +%s%N)
    echo $(((e - s) / 1000)) >>"$tmp/times"
    ask gap >>"$tmp/gaps"
    if [ "$rc" -ne 0 ]; then
      echo "$name: exit status $rc: $(head -n 3 "$tmp/err")"
      return
    fi
  done
  printf '%-9s threads %d, frames %d; dump: median %s ms, best %s ms; pause: median %s ms, longest %s ms\n' \
    "$name" "$(grep -c '^TID' "$tmp/dump")" "$(grep -c '^#' "$tmp/dump")" \
    "$(ms "$(median <"$tmp/times")")" "$(ms "$(sort -n "$tmp/times" | head -n 1)")" \
    "$(ms "$(median <"$tmp/gaps")")" "$(ms "$(sort -n "$tmp/gaps" | tail -n 1)")"
}

# One dump's wall time, vxstack and eu-stack alternately.
. "$(dirname "$0")/lib/common.sh"
if [ -n "$eu" ]; then
  every_thread() {  # <dump>
    local got
    got=$(grep -c '^TID' "$1")
    [ "$got" -ge "$threads" ] || { echo "$(basename "$1"): $got threads of at least $threads"; return 1; }
  }
  paired "vxstack / eu-stack -p, one dump" "$runs" "'$util' $tpid > '$tmp/ours.dump'" "'$eu' -p $tpid > '$tmp/eu.dump'" \
    "every_thread '$tmp/ours.dump'" "every_thread '$tmp/eu.dump'"
fi
echo "target: $threads blocked threads + main + heartbeat, $runs runs each"
ask gap >/dev/null
sleep 0.2
echo "idle      heartbeat gap $(ms "$(ask gap)") ms"
measure vxstack "$util"
if [ -n "$eu" ]; then
  measure eu-stack "$eu" -p
else
  echo "eu-stack: not installed (Debian package elfutils, or EU_STACK=path); no comparison"
fi

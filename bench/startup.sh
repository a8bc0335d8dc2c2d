#!/usr/bin/env bash
# Start-up cost: median wall time of `vxdiag --version` against /bin/true,
# measured in the same loop (runs interleaved so both see the same load), and
# the ratio of the medians. Nearly all of it is the dynamic loader: the
# shared libraries the program needs, and theirs.
set -uo pipefail
build="${1:-build}"
bin="$build/vxdiag"
runs="${STARTUP_RUNS:-300}"
[ -x "$bin" ] || { echo "no binary at $bin"; exit 1; }
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT

declare -a t_true t_vx
for ((i = 0; i < runs; i++)); do
  s=$EPOCHREALTIME; /bin/true; e=$EPOCHREALTIME
  t_true+=("$(( ${e/./} - ${s/./} ))")
  s=$EPOCHREALTIME; HOME="$home" "$bin" --version >/dev/null; e=$EPOCHREALTIME
  t_vx+=("$(( ${e/./} - ${s/./} ))")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mt=$(median "${t_true[@]}")
mv=$(median "${t_vx[@]}")
awk -v t="$mt" -v v="$mv" -v n="$runs" 'BEGIN {
  printf "startup: /bin/true median %d us, vxdiag --version median %d us, ratio %.1fx (target 3x or less), %d runs\n",
    t, v, v / t, n }'

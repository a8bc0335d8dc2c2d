#!/usr/bin/env bash
# Start-up cost: median wall time of `vxdiag --version` against /bin/true,
# measured in the same loop (runs interleaved so both see the same load), and
# the ratio of the medians. Nearly all of it is the dynamic loader: the
# shared libraries the program needs, and theirs (libcurl, libssh, libmariadb
# and libarchive are loaded only by the commands that call them, see
# tools/lazylibs). The loader's own figures follow: libraries mapped at start,
# relocations and symbol lookups.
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
libs=$(LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep -c '=>\|ld-linux')
stats=$(HOME="$home" LD_DEBUG=statistics "$bin" --version 2>&1 >/dev/null)
relocs=$(sed -n 's/.*number of relocations: *\([0-9]*\).*/\1/p' <<<"$stats" | head -1)
relative=$(sed -n 's/.*number of relative relocations: *\([0-9]*\).*/\1/p' <<<"$stats" | head -1)
echo "startup: $libs shared libraries at start, $relocs symbol relocations, $relative relative relocations"

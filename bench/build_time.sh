#!/usr/bin/env bash
# From-scratch build time of everything `make test` builds (the program, the
# test programs, the benchmarks, io_driver), with the README's configure line,
# and the five slowest compile steps from the ninja log. Not run by bench/run:
# it takes minutes.
#
#   bash bench/build_time.sh [--cores 0,1] [--jobs N] [--keep] [-- extra cmake args]
#
# --cores pins the build to those cores (as CI on a 2-core machine); --jobs
# defaults to the number of cores the build may use. Wall time depends on what
# else the machine runs: compare CPU time (user+sys) too, and repeat.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
cores=""; jobs=""; keep=0; extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "build_time.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
pin=()
[ -n "$cores" ] && pin=(taskset -c "$cores")
[ -n "$jobs" ] || jobs="$("${pin[@]}" nproc)"

dir="$(mktemp -d "${TMPDIR:-/tmp}/vxdiag-build-time.XXXXXX")"
[ "$keep" = 1 ] || trap 'rm -rf "$dir"' EXIT
log="$dir/build.log"

TIMEFORMAT='%R %U %S'
if ! { time "${pin[@]}" bash -c '
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:4}" >/dev/null &&
    cmake --build "$2" -j "$3"' _ "$src" "$dir" "$jobs" "${extra[@]}" >"$log" 2>&1; } 2>"$dir/time"; then
  tail -20 "$log"
  echo "build_time: the build failed (log above)" >&2
  exit 1
fi
read -r wall user sys <"$dir/time"

steps=$(awk 'NR > 1' "$dir/.ninja_log" | wc -l)
awk -v steps="$steps" -v jobs="$jobs" -v cores="$cores" -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
  printf "build_time: %d steps, -j%s%s: wall %.0f s (%.1f min), CPU user+sys %.0f s (%.1f min)\n",
    steps, jobs, (cores != "" ? " on cores " cores : ""), w, w / 60, u + s, (u + s) / 60 }'
echo "build_time: slowest compile steps (wall, while sharing the cores with the others):"
# .ninja_log: start end mtime output hash (times in ms). A unity step compiles
# several sources; they are named after it.
awk 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$dir/.ninja_log" |
  sort -rn | head -5 | while read -r secs unit path; do
    line="$(printf '%8s %s  %s' "$secs" "$unit" "$path")"
    case "$path" in
      */Unity/unity_*.o)
        members=$(grep -o '#include "[^"]*"' "$dir/${path%.o}" | sed 's|#include "||; s|"$||' | xargs -n1 basename | paste -sd' ')
        line="$line ($members)" ;;
    esac
    echo "$line"
  done
[ "$keep" = 1 ] && echo "build_time: build kept in $dir"
exit 0

#!/usr/bin/env bash
# Start-up cost: `vxdiag --version` (and `zorvane --version`) against /bin/true, run alternately
# (`paired`: median of the per-pair ratios, with min and max; goal 2x or
# less), after a check that the version is what it prints. `--version` alone
# is answered before the static constructors run, so what is left is the
# kernel's exec and the dynamic loader: the program maps only the C runtime
# at start (the other libraries are loaded by the commands that call them,
# or linked in; see tools/lazylibs). `vxdiag --help` follows, against the
# same: the way every other command starts (static constructors, the
# command tree), for information (no goal).
# The loader's own figures follow: libraries mapped at start, relocations and
# symbol lookups. STARTUP_PAIRS sets the pairs (300).
set -uo pipefail
build="${1:-build}"
bin="$(cd "$(dirname "$build/vxdiag")" && pwd)/vxdiag"
pairs="${STARTUP_PAIRS:-300}"
[ -x "$bin" ] || { echo "no binary at $bin"; exit 1; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
. "$(dirname "$0")/lib/common.sh"
mkdir -p "$tmp/home"

HOME="$tmp/home" "$bin" --version | grep -q '^Vexora Diagnostic Tool: ' || { echo "startup: vxdiag --version printed no version"; exit 1; }
paired "vxdiag --version / /bin/true" "$pairs" "HOME='$tmp/home' '$bin' --version" "/bin/true"
zorvane="$(dirname "$bin")/zorvane"
if [ -x "$zorvane" ]; then
  # The standalone entry starts the same way: its graph server is a program of its own.
  HOME="$tmp/home" "$zorvane" --version | grep -q '^zorvane-cli ' || { echo "startup: zorvane --version printed no version"; exit 1; }
  paired "zorvane --version / /bin/true" "$pairs" "HOME='$tmp/home' '$zorvane' --version" "/bin/true"
fi
HOME="$tmp/home" "$bin" --help | grep -q '^Available commands:' || { echo "startup: vxdiag --help listed no commands"; exit 1; }
paired "vxdiag --help / /bin/true" "$pairs" "HOME='$tmp/home' '$bin' --help" "/bin/true"
echo "startup: load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
libs=$(LD_TRACE_LOADED_OBJECTS=1 "$bin" | grep -c '=>\|ld-linux')
stats=$(HOME="$tmp/home" LD_DEBUG=statistics "$bin" --version 2>&1 >/dev/null)
relocs=$(sed -n 's/.*number of relocations: *\([0-9]*\).*/\1/p' <<<"$stats" | head -1)
relative=$(sed -n 's/.*number of relative relocations: *\([0-9]*\).*/\1/p' <<<"$stats" | head -1)
echo "startup: $libs shared libraries at start, $relocs symbol relocations, $relative relative relocations"

#!/usr/bin/env bash
# The flame-graph layer (dependencies/bin/*.pl) on a synthetic `perf script`
# output of about 100 MiB: folding, drawing, and the whole pipe as the perf
# gatherer runs it, with wall time and peak memory of each. A step whose
# output is empty ends the run with no figures after it.
# Usage: bench/flame_graph.sh [build-dir] [size-MiB]
set -uo pipefail
build="${1:-build}"
size_mib="${2:-100}"
bin="$build/dependencies/bin"
[ -f "$bin/flamegraph.pl" ] || bin="$(cd "$(dirname "$0")/.." && pwd)/dependencies/bin"
tmp="$(mktemp -d /tmp/vxdiag_flamebench_XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

# Samples of 40 threads over 3000 symbols, 8 to 48 frames deep, with C++-like
# names, kernel frames and unknown symbols, until the size is reached.
perl -e '
  my $limit = $ARGV[0] * 1024 * 1024; my $bytes = 0; srand(7);
  my @syms = map { my $n = "ns$_\::Class" . ($_ % 97) . "::method_$_(int, std::string const&)"; $n } 1 .. 3000;
  $syms[$_] = "[unknown]" for map { $_ * 101 } 0 .. 20;
  my @roots = ("_start", "__libc_start_main", "main", "vxserver::run()", "thread_pool::worker(void*)");
  my $t = 81234.0;
  while ($bytes < $limit) {
    my $tid = 4021 + int(rand(40)); $t += 0.0101;
    my $s = sprintf("vxserver 4021/%d [%03d] %.6f:   10101010 cycles: \n", $tid, $tid % 8, $t);
    my $depth = 8 + int(rand(41)); my $seed = int(rand(60));
    my @frames;
    for my $d (0 .. $depth - 1) {
      my $name = $d < 5 ? $roots[$d] : $syms[($seed * 131 + $d * 17 + ($d > $depth - 4 ? int(rand(50)) : 0)) % 3000];
      my $dso = $d == $depth - 1 && $seed % 9 == 0 ? "[kernel.kallsyms]" : "/root/vxserver/bin/vxserver";
      unshift @frames, sprintf("\t    %x %s+0x%x (%s)\n", 0x55d0c8a00000 + $d * 4096 + $seed, $name, $d * 3 + 1, $dso);
    }
    $s .= join("", @frames) . "\n";
    print $s; $bytes += length $s;
  }' "$size_mib" >"$tmp/flame.viz"
printf 'input: %s MiB, %d samples\n' "$(($(stat -c %s "$tmp/flame.viz") / 1048576))" "$(grep -c cycles "$tmp/flame.viz")"

/usr/bin/time -f "fold:  %e s, peak RSS %M KiB" perl "$bin/stackcollapse-perf.pl" <"$tmp/flame.viz" >"$tmp/folded"
[ -s "$tmp/folded" ] || { echo "flame_graph: folding gave no stacks; no further figures"; exit 1; }
printf 'folded: %d distinct stacks, %d KiB\n' "$(wc -l <"$tmp/folded")" "$(($(stat -c %s "$tmp/folded") / 1024))"
/usr/bin/time -f "draw:  %e s, peak RSS %M KiB" perl "$bin/flamegraph.pl" <"$tmp/folded" >"$tmp/flame.svg"
grep -q '<g class="f"' "$tmp/flame.svg" || { echo "flame_graph: the drawing has no frames; no further figures"; exit 1; }
printf 'svg: %d KiB, %d frames\n' "$(($(stat -c %s "$tmp/flame.svg") / 1024))" "$(grep -c '<g class="f"' "$tmp/flame.svg")"
/usr/bin/time -f "pipe:  %e s (fold | draw, as the gatherer runs it)" \
  sh -c 'perl "$1/stackcollapse-perf.pl" <"$2/flame.viz" | perl "$1/flamegraph.pl" >"$2/pipe.svg"' sh "$bin" "$tmp"
cmp -s "$tmp/flame.svg" "$tmp/pipe.svg" && echo "pipe output identical" || echo "PIPE OUTPUT DIFFERS"

# Sourced by the bench scripts that run a comparison at two sizes ten times
# apart: how the cost of the larger run compares with the smaller one.

# growth <label> <small> <large> <unit>: prints the two figures and their
# ratio (linear growth over a tenfold input is about 10x).
growth() {
  awk -v l="$1" -v a="$2" -v b="$3" -v u="$4" 'BEGIN {
    printf "%-44s %10.3f -> %10.3f %s  (x%.1f for 10x the input)\n", l, a, b, u, (a > 0 ? b / a : 0) }'
}

# peak_mib <command line>: the peak resident memory of one run, in MiB
# (through bash -c; needs /usr/bin/time). Prints nothing when it fails.
peak_mib() {
  /usr/bin/time -f '%M' -o "$tmp/peak_mib" bash -c "$1" >/dev/null 2>"$tmp/peak_mib_err" || {
    echo "failed: $(head -c 300 "$tmp/peak_mib_err")" >&2
    return 1
  }
  awk '{ printf "%.1f\n", $1 / 1024 }' "$tmp/peak_mib"
}

# machine_load: the cores and the load average, for the figures' heading.
machine_load() {
  echo "-- machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

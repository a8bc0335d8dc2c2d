#!/usr/bin/env bash
# Zip conversion of a dump pack (default 500 MB of dump-like text in one node
# directory, VXDIAG_BENCH_ZIP_MB sets the size) at level 5, against
# `tar -xzf` + `zip -5 -r` on the same pack and `zip -5 -r` alone on the
# extracted files, without and with a password, each pair run alternately
# (`paired_values`: median of the per-pair ratios with min and max;
# VXDIAG_BENCH_ZIP_PAIRS pairs, 15). Target: within 1.5x. Before any pair
# counts, each archive must hold every dump file.
# Usage: bench/zip_convert.sh [build-dir]
set -euo pipefail
build="${1:-build}"
size_mb="${VXDIAG_BENCH_ZIP_MB:-500}"
pairs="${VXDIAG_BENCH_ZIP_PAIRS:-15}"
prog="$build/bench/zip_convert_bench"
[ -x "$prog" ] || { echo "missing $prog (build first)"; exit 1; }
command -v zip >/dev/null || { echo "zip not installed"; exit 1; }

dir="$(mktemp -d "${TMPDIR:-/tmp}/vxdiag_zipconv.XXXXXX")"
trap 'rm -rf "$dir"' EXIT
node="clog_127.0.0.1_20260101000000_abcdef"
mkdir -p "$dir/src/$node"
# Dump-like lines: fixed words, counters and random hexadecimal fields, in files of 50 MB.
python3 - "$dir/src/$node" "$size_mb" <<'PY'
import os, random, sys
out, size_mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
lines = []
for i in range(20000):
    lines.append("log_id=%d scn=%d tx=%016x type=%s len=%d data=%s\n" % (
        i, rnd.randrange(10**9), rnd.getrandbits(64), rnd.choice(["REDO_COMMIT", "REDO_PREPARE", "MUTATOR", "KEEP_ALIVE"]),
        rnd.randrange(4096), os.urandom(12).hex()))
block = "".join(lines).encode()
per_file = 50 * 1024 * 1024
files = max(1, size_mb * 1024 * 1024 // per_file)
for f in range(files):
    with open(os.path.join(out, "dump_%d.txt" % f), "wb") as fh:
        for _ in range(max(1, per_file // len(block))):
            fh.write(block)
PY
tar -czf "$dir/pack.tar.gz" -C "$dir/src" "$node"
echo "dump files: $(du -sm "$dir/src" | cut -f1) MB, pack: $(( $(stat -c %s "$dir/pack.tar.gz") / 1024 / 1024 )) MB"

tmp="$dir"
. "$(dirname "$0")/lib/common.sh"
# Baselines: the same work with the standard tools (extract, then zip), and zip alone.
base() {  # $1: extra zip options
  rm -rf "$dir/x" "$dir/b.zip"; mkdir "$dir/x"
  tar -xzf "$dir/pack.tar.gz" -C "$dir/x"
  (cd "$dir/x" && zip -q -5 $1 -r "$dir/b.zip" .)
}
zip_only() { rm -f "$dir/c.zip"; (cd "$dir/src" && zip -q -5 $1 -r "$dir/c.zip" .); }
# One iteration each: a tiny minimum time stops after the first.
tool() { VXDIAG_BENCH_ZIP_PACK="$dir/pack.tar.gz" TMPDIR="$dir" bench_seconds "$prog" "^BM_TarGzToZip/" --benchmark_min_time=0.01; }
tool_pw() { VXDIAG_BENCH_ZIP_PACK="$dir/pack.tar.gz" TMPDIR="$dir" bench_seconds "$prog" "^BM_TarGzToZipWithPassword/" --benchmark_min_time=0.01; }
base_plain() { seconds_of base ""; }
zip_plain() { seconds_of zip_only ""; }
base_pw() { seconds_of base "-P pw"; }
zip_pw() { seconds_of zip_only "-P pw"; }
files=$(find "$dir/src" -type f | wc -l)
holds_all() {  # <zip>: every dump file
  local got
  got=$(unzip -Z1 "$1" 2>/dev/null | grep -c 'dump_[0-9]*\.txt$' || true)
  [ "$got" = "$files" ] || { echo "$(basename "$1"): $got of $files dump files"; return 1; }
}
converted() {  # <benchmark filter>: a zip of about the pack's content came out
  local v
  v=$(VXDIAG_BENCH_ZIP_PACK="$dir/pack.tar.gz" TMPDIR="$dir" bench_counter "$prog" "$1" zip_bytes)
  [[ "$v" != error* ]] && awk -v z="$v" 'BEGIN { exit !(z > 0) }' || { echo "$1: zip_bytes $v"; return 1; }
}
paired_values "tar_gz_to_zip level 5 / tar -xzf + zip -5 -r" "$pairs" tool base_plain "converted '^BM_TarGzToZip/'" "holds_all '$dir/b.zip'"
paired_values "tar_gz_to_zip level 5 / zip -5 -r alone" "$pairs" tool zip_plain "" "holds_all '$dir/c.zip'"
paired_values "with password / tar -xzf + zip -5 -P -r" "$pairs" tool_pw base_pw "converted '^BM_TarGzToZipWithPassword/'" "holds_all '$dir/b.zip'"
paired_values "with password / zip -5 -P -r alone" "$pairs" tool_pw zip_pw "" "holds_all '$dir/c.zip'"
rm -rf "$dir/x" "$dir/b.zip" "$dir/c.zip"

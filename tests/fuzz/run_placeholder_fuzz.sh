#!/usr/bin/env bash
# Builds the placeholder substitution's fuzzing target with clang (libFuzzer,
# AddressSanitizer, UBSan) apart from the main build and runs it for a while:
# templates from the grammar of positions, hostile values, the real bash and
# the MariaDB test service (VXDIAG_TEST_DB_* as the other tests read them).
#   run_placeholder_fuzz.sh [build dir] [seconds]
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$src/build}/fuzz"
secs="${2:-60}"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found (scripts/install-deps installs clang)" >&2
  exit 1
fi
mkdir -p "$out/placeholder_corpus"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/src" -I"$src/tests/support" $(pkg-config --cflags libmariadb) \
  "$src/tests/fuzz/placeholder_fuzz.cpp" "$src/src/common/tool/placeholder_substitution.cpp" \
  "$src/src/common/tool/shell_quote.cpp" $(pkg-config --libs libmariadb) \
  -o "$out/placeholder_fuzz"
# One worker: CI may have two busy cores. Every input runs a shell or a query,
# so an input may take a while on a busy machine.
exec "$out/placeholder_fuzz" -max_total_time="$secs" -timeout=30 -rss_limit_mb=2048 -max_len=512 \
  -print_final_stats=1 -artifact_prefix="$out/placeholder_" "$out/placeholder_corpus"

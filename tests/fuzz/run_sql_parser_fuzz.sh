#!/usr/bin/env bash
# Builds the SQL parser's fuzzing target with clang (libFuzzer, AddressSanitizer,
# UBSan) apart from the main build and runs it for a while.
#   run_sql_parser_fuzz.sh [build dir] [seconds]
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$src/build}/fuzz"
secs="${2:-60}"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found (scripts/install-deps installs clang)" >&2
  exit 1
fi
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/src" "$src/tests/fuzz/sql_parser_fuzz.cpp" \
  "$src"/src/handler/analyzer/sql/parser/*.cpp "$src/src/common/tool/sql_statement_splitter.cpp" \
  -o "$out/sql_parser_fuzz"
cp "$src"/tests/fuzz/sql_corpus/* "$out/corpus/"
# One worker: CI may have two busy cores.
exec "$out/sql_parser_fuzz" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -dict="$src/tests/fuzz/sql.dict" -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus"

#!/usr/bin/env bash
# Long runs of the safety gates' generated cases (the shell allow-list, the
# read-only SQL gate, URL safety, the terminal-text filter); `make test` runs a
# short seeded one as part of unit_tests.
#   run_gate_fuzz.sh [build dir] [cases per gate] [seed]
set -euo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$src/build}"
export VXDIAG_FUZZ_CASES="${2:-200000}"
export VXDIAG_FUZZ_SEED="${3:-$RANDOM$RANDOM}"
echo "gate fuzz: $VXDIAG_FUZZ_CASES cases per gate, seed $VXDIAG_FUZZ_SEED"
exec "$build/unit_tests" --gtest_filter='SafetyGatesFuzz.*'

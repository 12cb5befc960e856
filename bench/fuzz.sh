#!/usr/bin/env bash
# A bounded longer fuzzing run: every libFuzzer target of tests/fuzz for SECONDS (default 120)
# on a copy of its seed corpus, side by side. The table of time, executions, corpus growth and
# findings per target is printed and kept in build-fuzz/fuzz-run/summary.txt; a crashing input
# is kept in build-fuzz/fuzz-run/NAME/artifacts/. Exits non-zero when a target found something.
# Usage: bench/fuzz.sh [SECONDS]
set -euo pipefail
exec "$(cd "$(dirname "$0")/.." && pwd)/scripts/fuzz.sh" "${1:-120}"

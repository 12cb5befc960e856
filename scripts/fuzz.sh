#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build-fuzz (clang; the libraries instrumented
# with fuzzer-no-link, AddressSanitizer and UndefinedBehaviorSanitizer) and runs each target
# for SECONDS on a copy of its seed corpus (tests/fuzz/corpus/NAME; the copy lives in
# build-fuzz/fuzz-run, the repository's corpus is never written). Before that, every saved
# input of tests/fuzz/regressions/NAME is replayed. Exits non-zero when a target crashes, fails
# a check, leaks, runs out of memory or time on one input, or a regression input fails.
# The targets run side by side, at most one per processor.
# Usage: scripts/fuzz.sh [SECONDS]   (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 2
fi
build="$root/build-fuzz"
run="$build/fuzz-run"
jobs=$(nproc)

if ! command -v clang++ >/dev/null ||
   ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
       clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null; then
    echo "fuzz.sh: clang++ with libFuzzer is needed (Debian packages: clang libclang-rt-14-dev)" >&2
    exit 1
fi

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DVP_SANITIZE=fuzzer-no-link,address,undefined \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" \
    -DVP_BUILD_TESTS=OFF -DVP_BUILD_UI=OFF -DVP_BUILD_FUZZERS=ON >/dev/null
cmake --build "$build" --target vp_fuzzers -j"$jobs"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

mapfile -t targets < <(cd "$root/tests/fuzz" && ls ./*_fuzz.cpp | sed 's|^\./||; s|_fuzz\.cpp$||' | sort)
failed=0

# Saved inputs that once made a target fail must pass now.
for name in "${targets[@]}"; do
    dir="$root/tests/fuzz/regressions/$name"
    [ -d "$dir" ] || continue
    mapfile -t inputs < <(find "$dir" -type f | sort)
    [ "${#inputs[@]}" -gt 0 ] || continue
    mkdir -p "$run/$name/tmp"
    if TMPDIR="$run/$name/tmp" "$build/fuzz/fuzz_$name" "${inputs[@]}" >"$run/$name.regressions.log" 2>&1; then
        echo "regressions  $name: ${#inputs[@]} input(s) pass"
    else
        echo "regressions  $name: FAILED, see $run/$name.regressions.log" >&2
        tail -n 30 "$run/$name.regressions.log" >&2
        failed=1
    fi
done

fuzz_one() {
    local name=$1 work="$run/$1"
    rm -rf "$work/corpus" "$work/artifacts" "$work/tmp"
    mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
    cp "$root/tests/fuzz/corpus/$name/"* "$work/corpus/"
    local start end rc=0
    start=$(date +%s.%N)
    TMPDIR="$work/tmp" "$build/fuzz/fuzz_$name" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || rc=$?
    end=$(date +%s.%N)
    echo "$rc $start $end" >"$work/result"
}

echo "fuzzing ${#targets[@]} targets for $seconds s each"
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    fuzz_one "$name" &
done
wait

summary="$run/summary.txt"
printf '%-26s %8s %12s %10s %8s %8s  %s\n' target seconds executions exec/s corpus cov result >"$summary"
for name in "${targets[@]}"; do
    work="$run/$name"
    read -r rc start end <"$work/result"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n1)
    cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -n1 | cut -d' ' -f2 || true) # none when it failed at once
    corpus=$(find "$work/corpus" -type f | wc -l)
    seeds=$(find "$root/tests/fuzz/corpus/$name" -type f | wc -l)
    artifacts=$(find "$work/artifacts" -type f | wc -l)
    result="no findings"
    if [ "$rc" != 0 ] || [ "$artifacts" -gt 0 ]; then
        result="FAILED (exit $rc): $(find "$work/artifacts" -type f | tr '\n' ' ')"
        failed=1
    fi
    printf '%-26s %8s %12s %10s %8s %8s  %s\n' "$name" "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')" "${execs:-?}" "${rate:-?}" \
        "$seeds->$corpus" "${cov:-?}" "$result" >>"$summary"
done
cat "$summary"
for name in "${targets[@]}"; do
    read -r rc _ <"$run/$name/result"
    if [ "$rc" != 0 ]; then
        echo "---- $name: end of $run/$name/log" >&2
        grep -v '^#[0-9]' "$run/$name/log" | tail -n 40 >&2
    fi
done
exit "$failed"

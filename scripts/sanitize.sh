#!/usr/bin/env bash
# Builds the whole suite with AddressSanitizer and UndefinedBehaviorSanitizer (clang, Debug)
# in build-asan and runs every test of it. Any sanitizer report ends the program that made
# it with a failure, so a report fails its test and this script.
# Expects to run inside the loopback-only network namespace of test.sh:
#   unshare --net bash -c "ip link set lo up && scripts/sanitize.sh"
# Usage: scripts/sanitize.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-asan"
jobs=$(nproc)

for tool in clang++ cmake ninja ctest; do
    if ! command -v "$tool" >/dev/null; then
        echo "sanitize.sh: $tool is missing (Debian packages: clang libclang-rt-14-dev cmake ninja-build)" >&2
        exit 1
    fi
done
if ! echo 'int main(){}' | clang++ -x c++ -fsanitize=address,undefined -o /dev/null - 2>/dev/null; then
    echo "sanitize.sh: clang++ cannot link with -fsanitize=address,undefined (Debian package: libclang-rt-14-dev)" >&2
    exit 1
fi

# -fno-sanitize-recover makes every UBSan finding fatal in the code itself, not only through
# UBSAN_OPTIONS; VP_SANITIZE adds -fsanitize and -fno-omit-frame-pointer to compile and link.
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DVP_SANITIZE=address,undefined \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" \
    -DVP_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs"

supp="$root/tests/sanitizers/lsan.supp"
# quarantine_size_mb: AddressSanitizer holds freed memory back (256 MiB by default) to catch
# uses after free; 32 MiB still catches them while the memory is recent, and lets the tests that
# measure resident memory (a slow client, idle connections) measure our code, not the quarantine.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:quarantine_size_mb=32:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"

ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"

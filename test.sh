#!/usr/bin/env bash
# Checks that every source is as clang-format writes it, builds veskproxy with its tests and
# runs the whole suite, then the same suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, then the engine, cache, platform, http and status tests built with
# ThreadSanitizer, then each fuzz target for a few seconds.
# Everything runs in a network namespace of its own with only loopback, so nothing it does
# can leave the machine.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${REALCLIENT_PACKAGES[@]}" "${SANITIZER_PACKAGES[@]}" \
    "${FORMAT_PACKAGES[@]}"
scripts/format-check.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVP_WERROR=ON >/dev/null
cmake --build build -j"$jobs"

unshare --net bash -c "ip link set lo up && ctest --test-dir build --output-on-failure -j $jobs && scripts/sanitize.sh && scripts/tsan.sh"
unshare --net bash -c "ip link set lo up && scripts/fuzz.sh 5"

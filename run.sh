#!/usr/bin/env bash
# Builds veskproxy (Release), lays out its application folder and starts it: the window
# when a display is there, --headless otherwise. Extra arguments go to veskproxy.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}"

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVP_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j"$(nproc)"

exe=build-release/app/veskproxy
args=("$@")
mode=()
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [[ " ${args[*]-} " != *" --headless "* ]]; then
    mode=(--headless)
fi
exec "$exe" "${mode[@]}" "${args[@]}"

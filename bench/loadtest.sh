#!/usr/bin/env bash
# The load test: veskproxy --headless with its cache and LOOPS engine loops (EngineThreads), 200
# keep-alive clients for 30 seconds through it against three loopback origins, inside a
# namespace with only loopback. The clients run on CLIENT_THREADS threads (default 4), each
# origin on one more; the summary says how busy they kept their cores.
# Usage: bench/loadtest.sh [CLIENTS] [SECONDS] [LOOPS] [CLIENT_THREADS]
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-200}
seconds=${2:-30}
loops=${3:-1}
client_threads=${4:-4}
if [ -z "${VP_IN_NETNS:-}" ]; then
    cmake -S . -B build-load -G Ninja -DCMAKE_BUILD_TYPE=Release -DVP_BUILD_UI=OFF -DVP_BUILD_TESTS=OFF >/dev/null
    cmake --build build-load --target veskproxy vp_loadtest vp_make_db >/dev/null
    exec unshare --net env VP_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
proxy_pid=
cleanup() {
    [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
port=18123
printf '[Configuration]\r\nListeningPort=%s\r\nMaximumConnection=10000\r\nEngineThreads=%s\r\n' "$port" "$loops" >"$work/VKR.INI"
build-load/cache/vp_make_db cache/schema.sql "$work/veskProxyS.mdb"
cp cache/Cache_Clean.bat cache/NotCachable.htm "$work/"
build-load/app/veskproxy --headless --app-dir "$work" 2>"$work/proxy.log" &
proxy_pid=$!
for _ in $(seq 50); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.1
done
echo "veskproxy with EngineThreads=$loops: $(ls "/proc/$proxy_pid/task" | wc -l) threads"
build-load/bench/vp_loadtest --proxy-port "$port" --clients "$clients" --seconds "$seconds" --proxy-pid "$proxy_pid" \
    --threads "$client_threads"

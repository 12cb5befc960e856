#!/usr/bin/env bash
# System calls per forwarded request, run by hand: veskproxy --headless (no cache) forwards
# REQUESTS sequential 1 KiB requests of one kept-alive curl client to a local nginx while
# strace -c -f counts its system calls; prints the table and the calls per request. Inside a
# network namespace of its own that has only loopback.
# Usage: bench/syscalls.sh [VESKPROXY_EXECUTABLE] [REQUESTS]   (default build/app/veskproxy, 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/app/veskproxy}")
requests=${2:-2000}
source bench/loopback.sh
in_loopback_namespace "$0" "$exe" "$requests"
make_work_folder syscalls
mkdir -p "$work/app"
start_nginx 18080 || { echo "nginx did not start" >&2; exit 1; }
printf '[Configuration]\r\nListeningPort=18123\r\nMaximumConnection=1000\r\n' >"$work/app/VKR.INI"
(cd "$work/app" && exec "$exe" --headless --app-dir "$work/app" --cache off >"$work/proxy.log" 2>&1) &
proxy=$!
pids+=("$proxy")
wait_port 18123 || { echo "veskproxy did not start" >&2; exit 1; }

for k in $(seq "$requests"); do echo 'url = "http://127.0.0.1:18080/1k.bin"'; echo 'output = "/dev/null"'; done >"$work/urls"
curl -sS --proxy http://127.0.0.1:18123 "http://127.0.0.1:18080/1k.bin" -o /dev/null # one request to warm up
strace -c -f -p "$proxy" -o "$work/strace.txt" &
tracer=$!
sleep 1 # until strace is attached
curl -sS --proxy http://127.0.0.1:18123 -K "$work/urls" -w '%{http_code}\n' | sort | uniq -c
sleep 0.5
kill -INT "$tracer"
wait "$tracer" || true
cat "$work/strace.txt"
awk -v n="$requests" '$NF == "total" { printf "%d system calls for %d requests: %.1f per request\n", $(NF - 2), n, $(NF - 2) / n }' "$work/strace.txt"

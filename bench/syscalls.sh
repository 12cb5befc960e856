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
if [ -z "${VP_IN_NETNS:-}" ]; then
    ns=(unshare --net)
    [ "$(id -u)" = 0 ] || ns=(unshare --map-root-user --net)
    exec "${ns[@]}" env VP_IN_NETNS=1 bash "$0" "$exe" "$requests"
fi
ip link set lo up
work=$(mktemp -d "${TMPDIR:-/tmp}/vp-syscalls.XXXXXX")
chmod 755 "$work"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
wait_port() { # PORT: until it accepts, 10 s at most
    local k
    for k in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

mkdir -p "$work/www" "$work/app"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
chmod 644 "$work/www/1k.bin"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 300s;
    keepalive_requests 10000000;
    client_body_temp_path $work/body;
    proxy_temp_path $work/proxy;
    fastcgi_temp_path $work/fastcgi;
    uwsgi_temp_path $work/uwsgi;
    scgi_temp_path $work/scgi;
    server { listen 127.0.0.1:18080; root $work/www; }
}
EOF
nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
pids+=($!)
printf '[Configuration]\r\nListeningPort=18123\r\nMaximumConnection=1000\r\n' >"$work/app/VKR.INI"
(cd "$work/app" && exec "$exe" --headless --app-dir "$work/app" --cache off 2>"$work/proxy.log") &
proxy=$!
pids+=("$proxy")
wait_port 18080 && wait_port 18123 || { echo "nginx or veskproxy did not start" >&2; exit 1; }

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

#!/usr/bin/env bash
# The measurements of the benchmark. bench/run.sh runs this inside a network namespace of
# its own that has only loopback; it is not meant to be started by hand.
# Usage: measure.sh VESKPROXY_EXECUTABLE RESULT_FILE
#
# A local nginx is the origin. Each peer (veskproxy --headless, tinyproxy, Squid, Privoxy) is
# started with its own configuration in a temp folder on a free loopback port as a plain
# forwarding proxy (no cache, no filters), measured, and stopped by its PID; "direct" is the
# same load sent to nginx itself. All in one run, one peer after the other.
set -euo pipefail

PROXY_EXE=$1
RESULT_FILE=$2
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
LUA="$BENCH_DIR/wrk_report.lua"
DURATION=${BENCH_SECONDS:-5}       # seconds of each concurrent run
LATENCY_SECONDS=${BENCH_LATENCY_SECONDS:-3}
CORES=$(nproc)
WRK_THREADS=$((CORES < 4 ? CORES : 4))
NGINX_WORKERS=$((CORES / 4 < 1 ? 1 : (CORES / 4 > 4 ? 4 : CORES / 4)))
CLK_TCK=$(getconf CLK_TCK)

ip link set lo up
ulimit -n 65536 2>/dev/null || ulimit -n 16384 2>/dev/null || true

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vp-bench.XXXXXX")
chmod 755 "$WORK" # nginx's workers and Squid run as unprivileged users when started as root
PIDS=()

log() { echo "[bench] $*" >&2; }

stop_pid() { # TERM, up to 10 s, then KILL
    local pid=$1 k
    kill -TERM "$pid" 2>/dev/null || return 0
    for k in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local i
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A port below the kernel's range of ephemeral ports (the thousands of connections of the
# load use those, and a port in TIME_WAIT could not be bound by a peer without SO_REUSEADDR),
# with no socket on it at all.
EPHEMERAL_LOW=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
free_port() {
    local k p span=$((EPHEMERAL_LOW - 10000))
    for k in $(seq 200); do
        p=$((10000 + (RANDOM * 32768 + RANDOM) % span))
        if [ -z "$(ss -Htan "sport = :$p" 2>/dev/null)" ]; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

wait_port() { # PORT PID: until the port accepts (15 s at most) while PID lives
    local port=$1 pid=$2 k
    for k in $(seq 150); do
        kill -0 "$pid" 2>/dev/null || return 1
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# The PID and its descendants.
tree_pids() {
    local pid=$1 child
    echo "$pid"
    for child in $(pgrep -P "$pid" 2>/dev/null || true); do tree_pids "$child"; done
}

cpu_ticks() { # user + system ticks of a process tree
    local total=0 pid fields
    for pid in $(tree_pids "$1"); do
        fields=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
        # After the command name: field 12 is utime, 13 stime (fields 14 and 15 of stat).
        total=$((total + $(echo "$fields" | awk '{ print $12 + $13 }')))
    done
    echo "$total"
}

peak_kib() { # VmHWM summed over a process tree
    local total=0 pid hwm
    for pid in $(tree_pids "$1"); do
        hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        total=$((total + ${hwm:-0}))
    done
    echo "$total"
}

# ---------------------------------------------------------------- the origin
www="$WORK/www"
mkdir -p "$www" "$WORK/nginx-temp"
head -c 1024 /dev/urandom >"$www/1k.bin"
head -c 65536 /dev/urandom >"$www/64k.bin"
head -c 104857600 /dev/urandom >"$www/100m.bin"
chmod 755 "$www" && chmod 644 "$www"/*.bin

NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 8192; }
http {
    log_format bench '\$status \$body_bytes_sent';
    access_log $WORK/nginx-access.log bench;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_timeout 300s;
    keepalive_requests 10000000;
    client_body_temp_path $WORK/nginx-temp/body;
    proxy_temp_path $WORK/nginx-temp/proxy;
    fastcgi_temp_path $WORK/nginx-temp/fastcgi;
    uwsgi_temp_path $WORK/nginx-temp/uwsgi;
    scgi_temp_path $WORK/nginx-temp/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$NGINX_PORT backlog=4096;
        root $www;
    }
}
EOF
nginx -p "$WORK" -e "$WORK/nginx-error.log" -c "$WORK/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_port "$NGINX_PORT" "$NGINX_PID" || { cat "$WORK/nginx-error.log" >&2; exit 1; }
log "nginx ($NGINX_WORKERS workers) pid $NGINX_PID on 127.0.0.1:$NGINX_PORT"
ORIGIN="127.0.0.1:$NGINX_PORT"

# ---------------------------------------------------------------- the peers
# Each start_* sets PEER_PID and PEER_PORT, or returns non-zero.
start_direct() {
    PEER_PID=$NGINX_PID
    PEER_PORT=$NGINX_PORT
}

start_veskproxy() {
    local app="$WORK/veskproxy-app"
    mkdir -p "$app"
    PEER_PORT=$(free_port)
    cat >"$app/VKR.INI" <<EOF
[Configuration]
MaximumConnection=10000
ListeningPort=$PEER_PORT
LocalHostName=bench
UserAgent=
VeskProxyName=
ForceReload=0
DisableCookie=0
HideServer=0
HideProxy=0
HideUserAgent=0
UseProxy=0
ProxyServer=
ProxyPort=0
UseAuthentication=0
EOF
    # From its application folder: the proxy writes its diagnostic files to the current one.
    (cd "$app" && exec "$PROXY_EXE" --headless --app-dir "$app" 2>"$WORK/veskproxy-stderr.log") &
    PEER_PID=$!
}

# Not in the default run: veskproxy with its log lines thrown away, to see what logging costs.
start_veskproxy_quiet() {
    start_veskproxy
    stop_pid "$PEER_PID"
    (cd "$WORK/veskproxy-app" && exec "$PROXY_EXE" --headless --app-dir "$WORK/veskproxy-app" 2>/dev/null) &
    PEER_PID=$!
}

start_tinyproxy() {
    PEER_PORT=$(free_port)
    touch "$WORK/tinyproxy.log"
    chmod 666 "$WORK/tinyproxy.log"
    cat >"$WORK/tinyproxy.conf" <<EOF
Port $PEER_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 1024
Allow 127.0.0.1
LogFile "$WORK/tinyproxy.log"
LogLevel Info
EOF
    if [ "$(id -u)" = 0 ]; then
        printf 'User nobody\nGroup nogroup\n' >>"$WORK/tinyproxy.conf"
    fi
    tinyproxy -d -c "$WORK/tinyproxy.conf" 2>"$WORK/tinyproxy-stderr.log" &
    PEER_PID=$!
}

start_squid() {
    local sq="$WORK/squid"
    mkdir -p "$sq"
    [ "$(id -u)" = 0 ] && { chown proxy:proxy "$sq" 2>/dev/null || chmod 777 "$sq"; }
    PEER_PORT=$(free_port)
    cat >"$sq/squid.conf" <<EOF
http_port 127.0.0.1:$PEER_PORT
visible_hostname bench-squid
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
cache deny all
cache_mem 0 MB
pid_filename $sq/squid.pid
cache_log $sq/cache.log
access_log stdio:$sq/access.log
cache_store_log none
coredump_dir $sq
netdb_filename none
pinger_enable off
icp_port 0
htcp_port 0
dns_nameservers 127.0.0.1
max_filedescriptors 65536
shutdown_lifetime 0 seconds
EOF
    squid -N -f "$sq/squid.conf" 2>"$WORK/squid-stderr.log" &
    PEER_PID=$!
}

start_privoxy() {
    mkdir -p "$WORK/privoxy"
    PEER_PORT=$(free_port)
    cat >"$WORK/privoxy/config" <<EOF
confdir $WORK/privoxy
logdir $WORK
logfile privoxy.log
listen-address 127.0.0.1:$PEER_PORT
max-client-connections 1024
keep-alive-timeout 300
socket-timeout 300
EOF
    privoxy --no-daemon "$WORK/privoxy/config" 2>"$WORK/privoxy-stderr.log" &
    PEER_PID=$!
}

# ---------------------------------------------------------------- one peer
declare -A R # results: R[peer.metric]

# run_wrk PEER CONNECTIONS THREADS SECONDS FILE: one wrk run; sets W[...] from its RESULT line.
declare -A W
run_wrk() {
    local peer=$1 conns=$2 threads=$3 seconds=$4 file=$5 url target line kv
    if [ "$peer" = direct ]; then
        url="http://$ORIGIN/"
        target="/$file"
    else
        url="http://127.0.0.1:$PEER_PORT/"
        target="http://$ORIGIN/$file"
    fi
    line=$(BENCH_TARGET=$target BENCH_HOST=$ORIGIN timeout $((seconds + 30)) \
        wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 10s -s "$LUA" "$url" 2>&1 | grep '^RESULT ' || true)
    W=()
    [ -n "$line" ] || return 1
    for kv in ${line#RESULT }; do W[${kv%%=*}]=${kv#*=}; done
    W[errors]=$((W[connect] + W[read] + W[write] + W[status] + W[timeout]))
    W[rps]=$(awk -v r="${W[requests]}" -v d="${W[duration_us]}" 'BEGIN { printf "%.0f", r / (d / 1e6) }')
    W[bytes_per]=$(awk -v b="${W[bytes]}" -v r="${W[requests]}" 'BEGIN { printf "%.0f", r ? b / r : 0 }')
}

via() { [ "$1" = direct ] && echo "" || echo "--proxy http://127.0.0.1:$PEER_PORT"; }

measure_peer() {
    local peer=$1 size bytes conns requests=0 before after cpu0 cpu1 speeds=() k s
    log "=== $peer"
    local attempt started=0
    for attempt in 1 2 3; do
        PEER_PID=
        if "start_$peer" && wait_port "$PEER_PORT" "$PEER_PID"; then
            started=1
            break
        fi
        log "$peer did not start on port ${PEER_PORT:-?} (attempt $attempt); its standard error:"
        tail -n 5 "$WORK/$peer-stderr.log" >&2 2>/dev/null || true
        [ -n "$PEER_PID" ] && [ "$peer" != direct ] && stop_pid "$PEER_PID"
    done
    if [ "$started" = 0 ]; then
        R[$peer.failed]="did not start"
        return 0
    fi
    [ "$peer" != direct ] && PIDS+=("$PEER_PID")
    log "$peer pid $PEER_PID on 127.0.0.1:$PEER_PORT"

    # It must really forward to nginx, byte for byte.
    # shellcheck disable=SC2046
    if ! curl -sS --max-time 30 $(via "$peer") "http://$ORIGIN/1k.bin" | cmp -s - "$www/1k.bin" ||
        ! curl -sS --max-time 60 $(via "$peer") "http://$ORIGIN/100m.bin" | cmp -s - "$www/100m.bin"; then
        log "$peer did not return the origin's bodies byte for byte"
        R[$peer.failed]="wrong bodies"
        [ "$peer" != direct ] && stop_pid "$PEER_PID"
        return 0
    fi

    log "$peer checked byte for byte (1 KiB, 100 MiB), peak RSS so far $(($(peak_kib "$PEER_PID") / 1024)) MiB"
    before=$(wc -l <"$WORK/nginx-access.log")
    cpu0=$(cpu_ticks "$PEER_PID")

    # One client, sequential 1 KiB requests on one kept-alive connection.
    if run_wrk "$peer" 1 1 "$LATENCY_SECONDS" 1k.bin; then
        R[$peer.p50]=${W[p50_us]}
        R[$peer.p99]=${W[p99_us]}
        R[$peer.seq_errors]=${W[errors]}
        for k in connect read write status timeout; do
            [ "${W[$k]}" = 0 ] || R[$peer.kinds]+="sequential: ${W[$k]} $k; "
        done
        requests=$((requests + W[requests]))
        log "$peer sequential: ${W[requests]} requests, p50 ${W[p50_us]} us, p99 ${W[p99_us]} us, errors ${W[errors]}"
    fi
    # 50 and 200 concurrent kept-alive clients, 1 KiB and 64 KiB.
    for size in 1k 64k; do
        bytes=$([ $size = 1k ] && echo 1024 || echo 65536)
        for conns in 50 200; do
            if run_wrk "$peer" "$conns" "$WRK_THREADS" "$DURATION" "$size.bin"; then
                R[$peer.rps.$size.$conns]=${W[rps]}
                R[$peer.err.$size.$conns]=${W[errors]}
                for k in connect read write status timeout; do
                    [ "${W[$k]}" = 0 ] || R[$peer.kinds]+="$size x $conns: ${W[$k]} $k; "
                done
                requests=$((requests + W[requests]))
                [ "${W[bytes_per]}" -ge "$bytes" ] || R[$peer.err.$size.$conns]="${W[errors]}, short bodies (${W[bytes_per]} B)"
                log "$peer $size x $conns: ${W[rps]} req/s, errors ${W[errors]} (connect ${W[connect]} read ${W[read]} write ${W[write]} status ${W[status]} timeout ${W[timeout]}), ${W[bytes_per]} B per response, peak RSS so far $(($(peak_kib "$PEER_PID") / 1024)) MiB"
            else
                R[$peer.rps.$size.$conns]=0
                R[$peer.err.$size.$conns]="wrk failed"
            fi
        done
    done
    cpu1=$(cpu_ticks "$PEER_PID")
    after=$(wc -l <"$WORK/nginx-access.log")
    R[$peer.requests]=$requests
    R[$peer.reached]=$((after - before))
    R[$peer.cpu10k]=$(awk -v t=$((cpu1 - cpu0)) -v hz="$CLK_TCK" -v n="$requests" 'BEGIN { printf "%.3f", n ? t / hz / n * 10000 : 0 }')
    log "$peer: $requests requests answered to wrk, nginx saw $((after - before)); CPU $(((cpu1 - cpu0))) ticks"

    # The 100 MiB download, three times; the median speed.
    for k in 1 2 3; do
        # shellcheck disable=SC2046
        s=$(curl -sS --max-time 120 $(via "$peer") -o /dev/null -w '%{size_download} %{speed_download}' "http://$ORIGIN/100m.bin" || echo "0 0")
        if [ "${s%% *}" = 104857600 ]; then
            speeds+=("$(awk -v b="${s#* }" 'BEGIN { printf "%.1f", b / 1048576 }')")
        else
            speeds+=(0)
        fi
    done
    R[$peer.mibs]=$(printf '%s\n' "${speeds[@]}" | sort -n | sed -n 2p)
    log "$peer 100 MiB: ${speeds[*]} MiB/s, peak RSS so far $(($(peak_kib "$PEER_PID") / 1024)) MiB"

    R[$peer.peak]=$(awk -v k="$(peak_kib "$PEER_PID")" 'BEGIN { printf "%.1f", k / 1024 }')
    log "$peer peak resident memory ${R[$peer.peak]} MiB"
    [ "$peer" != direct ] && stop_pid "$PEER_PID"
    return 0
}

PEERS=(direct veskproxy tinyproxy squid privoxy)
if [ -n "${BENCH_PEERS:-}" ]; then # e.g. BENCH_PEERS="veskproxy squid": direct always comes first
    read -r -a PEERS <<<"direct $BENCH_PEERS"
fi
started=$(date +%s)
for peer in "${PEERS[@]}"; do measure_peer "$peer"; done
elapsed=$(($(date +%s) - started))

# ---------------------------------------------------------------- the table
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "–"; else printf "%.2f×", a / b }'; }

cell() { # PEER METRIC: value with its ratio to direct
    local peer=$1 metric=$2 v d
    v=${R[$peer.$metric]:-}
    d=${R[direct.$metric]:-}
    if [ -n "${R[$peer.failed]:-}" ]; then
        echo "${R[$peer.failed]}"
    elif [ -z "$v" ]; then
        echo "–"
    elif [ "$peer" = direct ]; then
        echo "$v"
    else
        echo "$v ($(ratio "$v" "$d"))"
    fi
}

latency_cell() { # PEER METRIC (p50/p99): microseconds, ratio, and added microseconds
    local peer=$1 metric=$2 v d
    v=${R[$peer.$metric]:-}
    d=${R[direct.$metric]:-}
    if [ -n "${R[$peer.failed]:-}" ]; then
        echo "${R[$peer.failed]}"
    elif [ -z "$v" ]; then
        echo "–"
    elif [ "$peer" = direct ]; then
        echo "$v"
    else
        echo "$v ($(ratio "$v" "$d"), +$((v - d)))"
    fi
}

rps_cell() {
    local peer=$1 key=$2
    if [ -n "${R[$peer.failed]:-}" ]; then
        echo "${R[$peer.failed]}"
        return
    fi
    local v=${R[$peer.rps.$key]:-0} d=${R[direct.rps.$key]:-0} e=${R[$peer.err.$key]:-?}
    if [ "$peer" = direct ]; then
        echo "$v; $e err"
    else
        echo "$v ($(ratio "$v" "$d")); $e err"
    fi
}

{
    echo "veskproxy benchmark — $(date -u +%Y-%m-%dT%H:%MZ), $CORES cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
    echo
    echo "Origin: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') with $NGINX_WORKERS workers on loopback. Load: wrk with $WRK_THREADS threads, keep-alive, ${DURATION} s per concurrent run, ${LATENCY_SECONDS} s for the sequential one; 100 MiB with curl (median of 3)."
    echo "Peers: veskproxy $("$PROXY_EXE" --version 2>/dev/null | sed 's/^veskproxy //') --headless (log to a file, no cache), tinyproxy $(tinyproxy -v 2>&1 | awk '{ print $2 }'), Squid $(squid -v | awk 'NR == 1 { print $4 }') (no cache), Privoxy $(privoxy --version 2>/dev/null | awk 'NR == 1 { print $3 }') (no actions)."
    echo
    declare -A title=([direct]=direct [veskproxy]=veskproxy [veskproxy_quiet]="veskproxy, log discarded"
        [tinyproxy]=tinyproxy [squid]=Squid [privoxy]=Privoxy)
    line="| |"
    rule="|---|"
    for p in "${PEERS[@]}"; do
        line+=" ${title[$p]:-$p} |"
        rule+="---|"
    done
    echo "$line"
    echo "$rule"
    row() { # TITLE FUNCTION ARGS...
        local title=$1 fn=$2 p line
        shift 2
        line="| $title |"
        for p in "${PEERS[@]}"; do line+=" $("$fn" "$p" "$@") |"; done
        echo "$line"
    }
    row "1 KiB sequential, median latency (µs; ×direct, +added)" latency_cell p50
    row "1 KiB sequential, 99th percentile latency (µs)" latency_cell p99
    row "100 MiB download (MiB/s)" cell mibs
    row "1 KiB, 50 clients (req/s; errors)" rps_cell 1k.50
    row "1 KiB, 200 clients (req/s; errors)" rps_cell 1k.200
    row "64 KiB, 50 clients (req/s; errors)" rps_cell 64k.50
    row "64 KiB, 200 clients (req/s; errors)" rps_cell 64k.200
    row "peak resident memory (MiB; direct: nginx)" cell peak
    row "CPU seconds per 10,000 requests (direct: nginx)" cell cpu10k
    line="| requests answered / seen by nginx |"
    for p in "${PEERS[@]}"; do line+=" ${R[$p.requests]:-–} / ${R[$p.reached]:-–} |"; done
    echo "$line"
    echo
    echo "Ratios are to the direct connection. Memory and CPU of \"direct\" are nginx's own (master and workers). Measured in ${elapsed} s."
    echo "Errors as wrk counts them (a \"read\" error is a connection the peer closed under a kept-alive client):"
    for p in "${PEERS[@]}"; do
        [ -n "${R[$p.kinds]:-}" ] && echo "- $p: ${R[$p.kinds]%; }"
    done
    echo "- the sequential run: $(for p in "${PEERS[@]}"; do printf '%s %s errors; ' "$p" "${R[$p.seq_errors]:-–}"; done | sed 's/; $//')"
    if [ -n "${R[veskproxy.p50]:-}" ] && [ -n "${R[direct.p50]:-}" ]; then
        echo
        echo "veskproxy against its targets:"
        target() { # DESCRIPTION CONDITION(awk)
            local ok
            ok=$(awk "BEGIN { print ($2) ? \"met\" : \"NOT met\" }")
            echo "- $1: $ok"
        }
        added() { echo $((${R[$1.p50]:-0} - ${R[direct.p50]})); }
        target "added median latency ($(added veskproxy) µs) below tinyproxy's ($(added tinyproxy) µs) and Squid's ($(added squid) µs)" \
            "$(added veskproxy) < $(added tinyproxy) && $(added veskproxy) < $(added squid)"
        target "100 MiB at least 50 % of direct (${R[veskproxy.mibs]:-0} of ${R[direct.mibs]:-0} MiB/s)" \
            "${R[veskproxy.mibs]:-0} >= 0.5 * ${R[direct.mibs]:-0}"
        target "req/s at 200 clients above Squid's (1 KiB ${R[veskproxy.rps.1k.200]:-0} vs ${R[squid.rps.1k.200]:-0}; 64 KiB ${R[veskproxy.rps.64k.200]:-0} vs ${R[squid.rps.64k.200]:-0})" \
            "${R[veskproxy.rps.1k.200]:-0} > ${R[squid.rps.1k.200]:-0} && ${R[veskproxy.rps.64k.200]:-0} > ${R[squid.rps.64k.200]:-0}"
        target "zero errors at 200 clients (${R[veskproxy.err.1k.200]:-?} and ${R[veskproxy.err.64k.200]:-?})" \
            "\"${R[veskproxy.err.1k.200]:-x}\" == \"0\" && \"${R[veskproxy.err.64k.200]:-x}\" == \"0\""
        target "peak memory under 32 MiB (${R[veskproxy.peak]:-?} MiB)" "${R[veskproxy.peak]:-999} < 32"
    fi
} | tee "$RESULT_FILE"

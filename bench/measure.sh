#!/usr/bin/env bash
# The measurements of the benchmark. bench/run.sh runs this inside a network namespace of
# its own that has only loopback; it is not meant to be started by hand.
# Usage: measure.sh VESKPROXY_EXECUTABLE RESULT_FILE [VP_MAKE_DB_EXECUTABLE]
#
# A local nginx is the origin, over HTTP and over HTTPS. Each peer (veskproxy --headless,
# tinyproxy, Squid, Privoxy) is started with its own configuration in a temp folder on a free
# loopback port as a plain forwarding proxy (no cache, no filters), measured, and stopped by
# its PID; "direct" is the same load sent to nginx itself. veskproxy is started once for each
# count of engine loops in BENCH_LOOPS (EngineThreads in its VKR.INI), here and in the cache
# runs, and each count is one column of the tables. The 100 MiB download is also made
# over HTTPS through each peer's CONNECT tunnel (curl -k to nginx's TLS port). Then the cache:
# hits of a 64 KiB resource that nginx marks cacheable (expires 1h), through veskproxy with
# its cache on (with and without HeadEnabled, which validates every hit) and through Squid
# with a memory cache, each warmed first, beside the same load sent to nginx; and validations:
# a 64 KiB resource that nginx sends with "Cache-Control: no-cache" and an ETag, so that each
# request makes the cache ask nginx with a conditional GET, which nginx answers 304. Then the
# cache rows: every URL new (a cacheable 1 KiB and 64 KiB asked under a new query each time,
# stored each time, then a second pass over the same URLs whose requests that reach nginx
# tell what was not stored), validations of 1 KiB beside those of 64 KiB, and the cacheable
# resource with HeadEnabled on (the default), each beside direct, Squid's memory cache and
# Privoxy forwarding the same. All in one run, one after the other.
#
# Subsets (the defaults measure everything): BENCH_FORWARD_RUNS, the forwarding runs of each
# peer, of "seq 1k.50 1k.200 64k.50 64k.200 downloads" (downloads: the 100 MiB ones and those
# through the tunnels); BENCH_CACHE_ROWS, the cache runs, of "hit validation validation1k new1k
# new64k" (hit has HeadEnabled off and on); BENCH_CACHE_ONLY=1 leaves out every forwarding
# run. BENCH_STORE_CACHE_MIB (default 8192) is veskproxy's CacheSizeMiB in the cache runs and
# BENCH_SQUID_STORE_MB (default 4096) Squid's cache_mem in the every-URL-new ones, so that
# neither evicts what the first pass stored. BENCH_PERF, a list of cache runs (say "new64k
# validation"), records a perf profile of veskproxy (perf record -g, the whole process) during
# each, beside the result file; forwarding runs may be named too (say "1k.200"), whose CPU
# column then holds the profiler's cost. BENCH_INDEX_TX, a list of cache runs, counts the write
# transactions of veskproxy's index in each: a third wrk run of 3 s under strace, which tells
# how often the index's write lock was taken per request. BENCH_SCRAPE=1 scrapes veskproxy's
# /veskproxy/metrics once a second during each of its runs, as monitoring would.
set -euo pipefail

PROXY_EXE=$1
RESULT_FILE=$2
MAKE_DB_EXE=${3:-$(dirname "$PROXY_EXE")/../cache/vp_make_db}
BENCH_DIR=$(cd "$(dirname "$0")" && pwd)
SCHEMA="$BENCH_DIR/../cache/schema.sql"
LUA="$BENCH_DIR/wrk_report.lua"
DURATION=${BENCH_SECONDS:-5}       # seconds of each concurrent run
LATENCY_SECONDS=${BENCH_LATENCY_SECONDS:-3}
CORES=$(nproc)
# The engine loops of veskproxy (EngineThreads in its VKR.INI): one column of each table per count.
read -r -a LOOPS <<<"${BENCH_LOOPS:-1 2 4 8}"
for n in "${LOOPS[@]}"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_LOOPS: \"$n\" is not a loop count" >&2; exit 2; }
done
# wrk's threads, the same for every peer and for direct. Each thread runs its share of the
# clients on one core; every run records how busy they were, so that a row whose load
# generator was the ceiling shows it.
# Four beside eight engine loops and nginx's workers fill 15 cores. The cache runs get more
# (BENCH_CACHE_WRK_THREADS): a hit never reaches nginx, and 8 loops kept 4 threads busy 97 % of
# the time answering them.
WRK_THREADS=${BENCH_WRK_THREADS:-$((CORES < 4 ? CORES : 4))}
CACHE_WRK_THREADS=${BENCH_CACHE_WRK_THREADS:-$((CORES < 6 ? CORES : 6))}
NGINX_WORKERS=$((CORES / 4 < 1 ? 1 : (CORES / 4 > 4 ? 4 : CORES / 4)))
CLK_TCK=$(getconf CLK_TCK)
FORWARD_RUNS=" ${BENCH_FORWARD_RUNS:-seq 1k.50 1k.200 64k.50 64k.200 downloads} "
read -r -a CACHE_ROWS <<<"${BENCH_CACHE_ROWS:-hit validation validation1k new1k new64k}"
for kind in "${CACHE_ROWS[@]}"; do
    [[ " hit validation validation1k new1k new64k " == *" $kind "* ]] ||
        { echo "BENCH_CACHE_ROWS: \"$kind\" is not a cache run" >&2; exit 2; }
done
STORE_CACHE_MIB=${BENCH_STORE_CACHE_MIB:-8192}
SQUID_STORE_MB=${BENCH_SQUID_STORE_MB:-4096}
PERF_ROWS=" ${BENCH_PERF:-} "
INDEX_TX_ROWS=" ${BENCH_INDEX_TX:-} "
RESULT_DIR=$(dirname "$RESULT_FILE")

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

thread_ticks() { # PID: "TID TICKS" (user + system) for each thread of the process
    local task
    for task in /proc/"$1"/task/*; do
        echo "${task##*/} $(sed 's/^.*) //' "$task/stat" 2>/dev/null | awk '{ print $12 + $13 }')"
    done
}

# thread_shares PID BEFORE AFTER SECONDS: the share of SECONDS that the process's first thread
# and its busiest other one spent on the CPU, from two thread_ticks of it.
thread_shares() {
    join <(sort <<<"$2") <(sort <<<"$3") | awk -v main="$1" -v hz="$CLK_TCK" -v s="$4" '
        { d = ($3 - $2) / hz / s; if ($1 == main) m = d; else if (d > o) o = d }
        END { printf "%.2f; %.2f", m, o }'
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
# The same 64 KiB under /cached/, which nginx answers with Expires and Cache-Control max-age,
# and under /validated/, which it answers with Cache-Control no-cache and its ETag (and its
# Last-Modified): a cache may store it but must validate it before every use.
mkdir -p "$www/cached" "$www/validated"
head -c 65536 /dev/urandom >"$www/cached/64k.bin"
head -c 65536 /dev/urandom >"$www/validated/64k.bin"
# And a 1 KiB of each, for the cache rows of that size.
head -c 1024 /dev/urandom >"$www/cached/1k.bin"
head -c 1024 /dev/urandom >"$www/validated/1k.bin"
chmod 755 "$www" "$www/cached" "$www/validated" && chmod 644 "$www"/*.bin "$www"/cached/*.bin "$www"/validated/*.bin

# A self-signed certificate for nginx's TLS port, the far end of the tunnels.
mkdir -p "$WORK/tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "subjectAltName=IP:127.0.0.1" \
    -keyout "$WORK/tls/key.pem" -out "$WORK/tls/cert.pem" 2>"$WORK/tls/req.log"

NGINX_PORT=$(free_port)
NGINX_TLS_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log warn;
events { worker_connections 8192; }
http {
    log_format bench '\$status \$body_bytes_sent \$request_uri';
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
        location /cached/ { expires 1h; }
        location /validated/ { add_header Cache-Control no-cache; etag on; }
    }
    server {
        listen 127.0.0.1:$NGINX_TLS_PORT ssl backlog=4096;
        ssl_certificate $WORK/tls/cert.pem;
        ssl_certificate_key $WORK/tls/key.pem;
        root $www;
    }
}
EOF
nginx -p "$WORK" -e "$WORK/nginx-error.log" -c "$WORK/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_port "$NGINX_PORT" "$NGINX_PID" && wait_port "$NGINX_TLS_PORT" "$NGINX_PID" || {
    cat "$WORK/nginx-error.log" >&2
    exit 1
}
log "nginx ($NGINX_WORKERS workers) pid $NGINX_PID on 127.0.0.1:$NGINX_PORT, TLS on 127.0.0.1:$NGINX_TLS_PORT"
ORIGIN="127.0.0.1:$NGINX_PORT"
TLS_ORIGIN="127.0.0.1:$NGINX_TLS_PORT"

# ---------------------------------------------------------------- the peers
# Each start_* sets PEER_PID and PEER_PORT, or returns non-zero.
start_direct() {
    PEER_PID=$NGINX_PID
    PEER_PORT=$NGINX_PORT
}

# veskproxy [APP_FOLDER_NAME [OPTION...]]: the options go on its command line; VP_LOOPS
# (set by start_peer from the peer's name, veskproxy@4 for four) its engine loops.
VP_LOOPS=1
VP_INI_EXTRA= # more lines for its VKR.INI
start_veskproxy() {
    local app="$WORK/${1:-veskproxy-$VP_LOOPS-app}"
    [ $# -gt 0 ] && shift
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
TunnelPorts=$NGINX_TLS_PORT,$NGINX_PORT
EngineThreads=$VP_LOOPS
$VP_INI_EXTRA
EOF
    # From its application folder: the proxy writes its diagnostic files to the current one.
    (cd "$app" && exec "$PROXY_EXE" --headless --app-dir "$app" --cache off "$@" 2>"$WORK/veskproxy-stderr.log") &
    PEER_PID=$!
}

# veskproxy with its cache on (an empty cache database of its own), HeadEnabled (validate
# every answer from the cache) off or on.
start_veskproxy_cache_with_head() {
    local app=veskproxy-$1-$VP_LOOPS-app
    rm -rf "${WORK:?}/$app"
    mkdir -p "$WORK/$app"
    "$MAKE_DB_EXE" "$SCHEMA" "$WORK/$app/veskProxyS.mdb" || return 1
    VP_INI_EXTRA="CacheSizeMiB=$STORE_CACHE_MIB" start_veskproxy "$app" --cache on --head "$2"
}
start_veskproxy_cache() { start_veskproxy_cache_with_head cache off; }
start_veskproxy_cache_head() { start_veskproxy_cache_with_head cache-head on; }

# Not in the default run: veskproxy with its log lines thrown away, to see what logging costs.
start_veskproxy_quiet() {
    local app="$WORK/veskproxy-$VP_LOOPS-app"
    start_veskproxy
    stop_pid "$PEER_PID"
    (cd "$app" && exec "$PROXY_EXE" --headless --app-dir "$app" --cache off 2>/dev/null) &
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
ConnectPort $NGINX_TLS_PORT
ConnectPort $NGINX_PORT
EOF
    if [ "$(id -u)" = 0 ]; then
        printf 'User nobody\nGroup nogroup\n' >>"$WORK/tinyproxy.conf"
    fi
    tinyproxy -d -c "$WORK/tinyproxy.conf" 2>"$WORK/tinyproxy-stderr.log" &
    PEER_PID=$!
}

# squid [FOLDER_NAME CACHE_LINES]: without a cache, or with the cache lines given.
start_squid() {
    local sq="$WORK/${1:-squid}" cache_lines=${2:-$'cache deny all\ncache_mem 0 MB'}
    rm -rf "$sq"
    mkdir -p "$sq"
    [ "$(id -u)" = 0 ] && { chown proxy:proxy "$sq" 2>/dev/null || chmod 777 "$sq"; }
    PEER_PORT=$(free_port)
    cat >"$sq/squid.conf" <<EOF
http_port 127.0.0.1:$PEER_PORT
visible_hostname bench-squid
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
$cache_lines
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

# Squid with a memory cache only (no cache_dir), large enough for the resource.
start_squid_cache() {
    start_squid squid-cache $'cache_mem 256 MB\nmaximum_object_size_in_memory 1 MB\nmemory_cache_mode always'
}
# The same for the every-URL-new runs, its memory cache large enough for all they store.
start_squid_store() {
    start_squid squid-store "cache_mem $SQUID_STORE_MB MB"$'\nmaximum_object_size_in_memory 1 MB\nmemory_cache_mode always'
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
socket-timeout 300
connection-sharing 1
default-server-timeout 60
keep-alive-timeout 5
EOF
    privoxy --no-daemon "$WORK/privoxy/config" 2>"$WORK/privoxy-stderr.log" &
    PEER_PID=$!
}

# ---------------------------------------------------------------- one peer
declare -A R # results: R[peer.metric]

# run_wrk PEER CONNECTIONS THREADS SECONDS FILE: one wrk run; sets W[...] from its RESULT line,
# and W[busy] to the share of its threads' time that wrk itself spent on the CPU (near 1, the
# load generator and not the peer may have been the ceiling).
declare -A W
run_wrk() {
    local peer=$1 conns=$2 threads=$3 seconds=$4 file=$5 url target line kv ticks
    if [ "$peer" = direct ]; then
        url="http://$ORIGIN/"
        target="/$file"
    else
        url="http://127.0.0.1:$PEER_PORT/"
        target="http://$ORIGIN/$file"
    fi
    # In a subshell of its own, whose children's times (fields 16 and 17 of its stat) are then
    # wrk's: timeout waits for wrk, and the subshell for timeout. The subshell reads its stat with
    # builtins: in a command it started, $BASHPID would be that command's.
    local scraper=
    if [ "${BENCH_SCRAPE:-0}" = 1 ] && [[ $peer == veskproxy* ]]; then
        scrape_metrics "$seconds" >"$WORK/scrapes" &
        scraper=$!
    fi
    ticks=$(
        BENCH_TARGET=$target BENCH_HOST=$ORIGIN timeout $((seconds + 30)) \
            wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 10s -s "$LUA" "$url" >"$WORK/wrk.out" 2>&1 || true
        read -r stat <"/proc/$BASHPID/stat"
        read -r -a fields <<<"${stat##*) }" # from field 3, the state, on
        echo $((fields[13] + fields[14]))
    )
    line=$(grep '^RESULT ' "$WORK/wrk.out" || true)
    W=()
    if [ -n "$scraper" ]; then
        wait "$scraper" || true
        W[scrapes]=$(grep -c '^200$' "$WORK/scrapes" || true)
        log "$peer: $(wc -l <"$WORK/scrapes") scrapes of /veskproxy/metrics during the run, ${W[scrapes]} answered 200"
    fi
    [ -n "$line" ] || return 1
    for kv in ${line#RESULT }; do W[${kv%%=*}]=${kv#*=}; done
    W[counts]=$(sed -n 's/^NUMBERED counts=//p' "$WORK/wrk.out")
    W[errors]=$((W[connect] + W[read] + W[write] + W[status] + W[timeout]))
    W[rps]=$(awk -v r="${W[requests]}" -v d="${W[duration_us]}" 'BEGIN { printf "%.0f", r / (d / 1e6) }')
    W[bytes_per]=$(awk -v b="${W[bytes]}" -v r="${W[requests]}" 'BEGIN { printf "%.0f", r ? b / r : 0 }')
    W[busy]=$(awk -v t="$ticks" -v hz="$CLK_TCK" -v d="${W[duration_us]}" -v n="$threads" \
        'BEGIN { printf "%.2f", d ? t / hz / (d / 1e6) / n : 0 }')
}

via() { [ "$1" = direct ] && echo "" || echo "--proxy http://127.0.0.1:$PEER_PORT"; }

# scrape_metrics SECONDS: with BENCH_SCRAPE=1, what monitoring does during each of veskproxy's
# runs: one GET of its /veskproxy/metrics through the proxy itself every second; prints each
# answer's status.
scrape_metrics() {
    local k
    for ((k = 0; k < $1; k++)); do
        curl -sS --max-time 2 --proxy "http://127.0.0.1:$PEER_PORT" -o /dev/null -w '%{http_code}\n' \
            "http://127.0.0.1:$PEER_PORT/veskproxy/metrics" 2>/dev/null || echo failed
        sleep 1
    done
}

# start_peer PEER: starts it (three attempts) and waits for its port; sets PEER_PID and
# PEER_PORT, or R[PEER.failed] and returns non-zero.
# A name PEER@N starts PEER with N engine loops (veskproxy@4, veskproxy_cache@4).
start_peer() {
    local peer=$1 base=${1%@*} attempt
    VP_LOOPS=1
    [[ $peer == *@* ]] && VP_LOOPS=${peer##*@}
    for attempt in 1 2 3; do
        PEER_PID=
        if "start_$base" && wait_port "$PEER_PORT" "$PEER_PID"; then
            [ "$peer" != direct ] && PIDS+=("$PEER_PID")
            log "$peer pid $PEER_PID on 127.0.0.1:$PEER_PORT"
            return 0
        fi
        log "$peer did not start on port ${PEER_PORT:-?} (attempt $attempt); its standard error:"
        tail -n 5 "$WORK/${base%%_*}-stderr.log" >&2 2>/dev/null || true
        [ -n "$PEER_PID" ] && [ "$peer" != direct ] && stop_pid "$PEER_PID"
    done
    R[$peer.failed]="did not start"
    return 1
}

# median_mibs RUNS URL [CURL OPTION...]: the URL's 100 MiB downloaded RUNS times (an odd
# number); the median speed in MiB/s (a download that does not bring all 100 MiB counts as 0).
median_mibs() {
    local runs=$1 url=$2 k s speeds=()
    shift 2
    for k in $(seq "$runs"); do
        s=$(curl -sS --max-time 120 "$@" -o /dev/null -w '%{size_download} %{speed_download}' "$url" || echo "0 0")
        if [ "${s%% *}" = 104857600 ]; then
            speeds+=("$(awk -v b="${s#* }" 'BEGIN { printf "%.1f", b / 1048576 }')")
        else
            speeds+=(0)
        fi
    done
    log "  $url: ${speeds[*]} MiB/s"
    printf '%s\n' "${speeds[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}
TUNNEL_RUNS=5 # TLS on loopback varies more from one download to the next than plain HTTP

# Peers whose CONNECT tunnel is measured: the others would need a filter file to allow it.
TUNNEL_PEERS=" direct veskproxy tinyproxy squid "

# forwarding RUN: whether BENCH_FORWARD_RUNS names the run.
forwarding() { [[ $FORWARD_RUNS == *" $1 "* ]]; }

measure_peer() {
    local peer=$1 size bytes conns requests=0 before after cpu0 cpu1 k threads0
    log "=== $peer"
    start_peer "$peer" || return 0

    # It must really forward to nginx, byte for byte (the 100 MiB with the downloads).
    # shellcheck disable=SC2046
    if ! curl -sS --max-time 30 $(via "$peer") "http://$ORIGIN/1k.bin" | cmp -s - "$www/1k.bin" ||
        { forwarding downloads && ! curl -sS --max-time 60 $(via "$peer") "http://$ORIGIN/100m.bin" | cmp -s - "$www/100m.bin"; }; then
        log "$peer did not return the origin's bodies byte for byte"
        R[$peer.failed]="wrong bodies"
        [ "$peer" != direct ] && stop_pid "$PEER_PID"
        return 0
    fi

    log "$peer checked byte for byte (1 KiB, 100 MiB), peak RSS so far $(($(peak_kib "$PEER_PID") / 1024)) MiB"
    before=$(wc -l <"$WORK/nginx-access.log")
    cpu0=$(cpu_ticks "$PEER_PID")

    # One client, sequential 1 KiB requests on one kept-alive connection.
    if forwarding seq && run_wrk "$peer" 1 1 "$LATENCY_SECONDS" 1k.bin; then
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
            forwarding "$size.$conns" || continue
            threads0=$(thread_ticks "$PEER_PID")
            start_perf "$peer" "$size.$conns"
            if run_wrk "$peer" "$conns" "$WRK_THREADS" "$DURATION" "$size.bin"; then
                R[$peer.shares.$size.$conns]=$(thread_shares "$PEER_PID" "$threads0" "$(thread_ticks "$PEER_PID")" "$(awk -v d="${W[duration_us]}" 'BEGIN { print d / 1e6 }')")
                R[$peer.rps.$size.$conns]=${W[rps]}
                R[$peer.err.$size.$conns]=${W[errors]}
                R[$peer.busy.$size.$conns]=${W[busy]}
                for k in connect read write status timeout; do
                    [ "${W[$k]}" = 0 ] || R[$peer.kinds]+="$size x $conns: ${W[$k]} $k; "
                done
                requests=$((requests + W[requests]))
                [ "${W[bytes_per]}" -ge "$bytes" ] || R[$peer.err.$size.$conns]="${W[errors]}, short bodies (${W[bytes_per]} B)"
                log "$peer $size x $conns: ${W[rps]} req/s, errors ${W[errors]} (connect ${W[connect]} read ${W[read]} write ${W[write]} status ${W[status]} timeout ${W[timeout]}), ${W[bytes_per]} B per response, wrk busy ${W[busy]}, peak RSS so far $(($(peak_kib "$PEER_PID") / 1024)) MiB"
            else
                R[$peer.rps.$size.$conns]=0
                R[$peer.err.$size.$conns]="wrk failed"
            fi
            stop_perf
        done
    done
    # What the concurrent runs made it hold at most, before the large downloads, and how many
    # threads it runs (its loops, beside the main thread and any helpers).
    R[$peer.peak200]=$(awk -v k="$(peak_kib "$PEER_PID")" 'BEGIN { printf "%.1f", k / 1024 }')
    R[$peer.threads]=$(for pid in $(tree_pids "$PEER_PID"); do ls "/proc/$pid/task" 2>/dev/null; done | wc -l)
    cpu1=$(cpu_ticks "$PEER_PID")
    after=$(wc -l <"$WORK/nginx-access.log")
    R[$peer.requests]=$requests
    R[$peer.reached]=$((after - before))
    R[$peer.cpu10k]=$(awk -v t=$((cpu1 - cpu0)) -v hz="$CLK_TCK" -v n="$requests" 'BEGIN { printf "%.3f", n ? t / hz / n * 10000 : 0 }')
    log "$peer: $requests requests answered to wrk, nginx saw $((after - before)); CPU $(((cpu1 - cpu0))) ticks"

    if ! forwarding downloads; then
        R[$peer.peak]=$(awk -v k="$(peak_kib "$PEER_PID")" 'BEGIN { printf "%.1f", k / 1024 }')
        [ "$peer" != direct ] && stop_pid "$PEER_PID"
        return 0
    fi
    # The 100 MiB download, three times; the median speed.
    # shellcheck disable=SC2046
    R[$peer.mibs]=$(median_mibs 3 "http://$ORIGIN/100m.bin" $(via "$peer"))
    log "$peer 100 MiB: median ${R[$peer.mibs]} MiB/s, peak RSS so far $(($(peak_kib "$PEER_PID") / 1024)) MiB"

    # The same 100 MiB through the peer's CONNECT tunnel, first once byte for byte: over HTTPS
    # (curl -k, the certificate is self-signed; direct: HTTPS to nginx), and as plain HTTP inside
    # the tunnel (curl --proxytunnel; direct: plain HTTP to nginx), which leaves out TLS's cost.
    if [[ $TUNNEL_PEERS == *" ${peer%@*} "* ]]; then
        local kind url opts
        for kind in tunnel tunnel_plain; do
            if [ $kind = tunnel ]; then
                url="https://$TLS_ORIGIN/100m.bin" opts="-k --http1.1"
            else
                url="http://$ORIGIN/100m.bin" opts=$([ "$peer" = direct ] && echo "--http1.1" || echo "--proxytunnel")
            fi
            # shellcheck disable=SC2046,SC2086
            if curl -sS --max-time 60 $opts $(via "$peer") "$url" | cmp -s - "$www/100m.bin"; then
                # shellcheck disable=SC2046,SC2086
                R[$peer.$kind]=$(median_mibs "$TUNNEL_RUNS" "$url" $opts $(via "$peer"))
                log "$peer 100 MiB, $kind: median ${R[$peer.$kind]} MiB/s"
            else
                R[$peer.$kind]="wrong body"
                log "$peer did not bring the 100 MiB byte for byte ($kind)"
            fi
        done
    fi

    R[$peer.peak]=$(awk -v k="$(peak_kib "$PEER_PID")" 'BEGIN { printf "%.1f", k / 1024 }')
    log "$peer peak resident memory ${R[$peer.peak]} MiB"
    [ "$peer" != direct ] && stop_pid "$PEER_PID"
    return 0
}

NAMED=(direct veskproxy tinyproxy squid privoxy)
if [ -n "${BENCH_PEERS:-}" ]; then # e.g. BENCH_PEERS="veskproxy squid": direct always comes first
    read -r -a NAMED <<<"direct $BENCH_PEERS"
fi
# veskproxy (and veskproxy_quiet) once for each loop count: veskproxy@1, veskproxy@2, ...
PEERS=()
for peer in "${NAMED[@]}"; do
    if [[ $peer == veskproxy* ]]; then
        for n in "${LOOPS[@]}"; do PEERS+=("$peer@$n"); done
    else
        PEERS+=("$peer")
    fi
done
# BENCH_CACHE_ONLY=1: only the cache hits and validations (the forwarding rows stay empty).
CACHE_ONLY=${BENCH_CACHE_ONLY:-0}
# ---------------------------------------------------------------- cache hits and validations
# measure_cache_peer PEER KIND: KIND "hit" asks for the cacheable 64 KiB, "validation" for the
# one every use of which must be validated ("validation1k" for the 1 KiB one). It warms the
# cache with two requests (each byte for byte), then 50 kept-alive clients ask for the same;
# the peer's access log tells whether every one of their requests was a hit (a copy served,
# or a copy served after nginx said 304), and nginx's log how many conditional GETs it
# answered 304. The kinds "new1k" and "new64k" go to measure_store_peer.
declare -A CACHE_FILES=([hit]=cached/64k.bin [validation]=validated/64k.bin [validation1k]=validated/1k.bin
    [new1k]=cached/1k.bin [new64k]=cached/64k.bin)
declare -A CACHE_BYTES=([hit]=65536 [validation]=65536 [validation1k]=1024 [new1k]=1024 [new64k]=65536)
size_label() { [ "${CACHE_BYTES[$1]}" = 1024 ] && echo "1 KiB" || echo "64 KiB"; }

# The perf profile of veskproxy during a run whose kind BENCH_PERF names: start_perf PEER KIND
# before it, stop_perf after.
PERF_PID=
# The samples slow the proxy a little, so a profiled run's figures are its own.
start_perf() {
    [[ $PERF_ROWS == *" $2 "* && $1 == veskproxy* ]] || return 0
    perf record -g -o "$RESULT_DIR/perf-$2-$1.data" -p "$PEER_PID" >"$WORK/perf-$2-$1.log" 2>&1 &
    PERF_PID=$!
    PERF_DONE+=("$2-$1")
    sleep 0.5 # until it is attached
}
stop_perf() {
    [ -n "$PERF_PID" ] || return 0
    kill -INT "$PERF_PID" 2>/dev/null || true
    wait "$PERF_PID" 2>/dev/null || true
    PERF_PID=
}
# perf_syscalls PEER KIND FILE [WRK_ENV...]: for a profiled run, one more wrk run of 3 s (with
# the variables WRK_ENV given) while perf trace -s counts the system calls of each thread and
# the time spent in them. Apart from the samples, whose kernel share its tracepoints would fill.
perf_syscalls() {
    local peer=$1 kind=$2 file=$3 tracer kv
    shift 3
    [[ $PERF_ROWS == *" $kind "* && $peer == veskproxy* ]] || return 0
    perf trace -s -p "$PEER_PID" -o "$RESULT_DIR/perf-$kind-$peer.syscalls" >>"$WORK/perf-$kind-$peer.log" 2>&1 &
    tracer=$!
    sleep 0.5
    (
        for kv in "$@"; do export "${kv?}"; done
        run_wrk "$peer" 50 "$CACHE_WRK_THREADS" 3 "$file" && echo "${W[requests]}"
    ) >"$RESULT_DIR/perf-$kind-$peer.requests" || true
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
}
PERF_DONE=()

# index_tx PEER KIND FILE [WRK_ENV...]: with KIND in BENCH_INDEX_TX and PEER a veskproxy, one
# more wrk run of 3 s (with the variables WRK_ENV given, say BENCH_NUMBERED=1) while strace
# records the proxy's fcntl calls: a write transaction of SQLite in WAL mode takes the write
# lock, one byte at offset 120 of the -shm file, with F_SETLK and F_WRLCK. Sets R[PEER.tx] to
# the transactions per request, R[PEER.tx_s] to those per second at the rate measured before.
index_tx() {
    local peer=$1 kind=$2 file=$3 tracer locks kv
    shift 3
    [[ $INDEX_TX_ROWS == *" $kind "* && $peer == veskproxy* ]] || return 0
    strace -f -qq -e trace=fcntl -p "$PEER_PID" -o "$WORK/fcntl.trace" 2>/dev/null &
    tracer=$!
    sleep 1 # until it is attached to every thread
    (
        for kv in "$@"; do export "${kv?}"; done
        run_wrk "$peer" 50 "$CACHE_WRK_THREADS" 3 "$file" && echo "${W[requests]}"
    ) >"$WORK/tx.requests" || true
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" 2>/dev/null || true
    locks=$(grep -c 'F_SETLK, {l_type=F_WRLCK, l_whence=SEEK_SET, l_start=120, l_len=1}' "$WORK/fcntl.trace" || true)
    R[$peer.tx_requests]=$(tail -n 1 "$WORK/tx.requests")
    R[$peer.tx]=$(awk -v l="$locks" -v n="${R[$peer.tx_requests]:-0}" 'BEGIN { printf "%.3f", n ? l / n : 0 }')
    R[$peer.tx_s]=$(awk -v t="${R[$peer.tx]}" -v r="${R[$peer.rps.$kind]:-0}" 'BEGIN { printf "%.0f", t * r }')
    log "$peer index: $locks write transactions for ${R[$peer.tx_requests]} requests under strace: ${R[$peer.tx]} per request, about ${R[$peer.tx_s]}/s at ${R[$peer.rps.$kind]:-?} req/s"
    rm -f "$WORK/fcntl.trace"
}

# What a process wrote (write_bytes of its /proc/PID/io: what reached the block layer, or
# would without a cache in memory), and the sectors written to the machine's disks
# (/proc/diskstats, whole disks only), each a counter read before and after a run.
write_bytes() { awk '/^write_bytes:/ { print $2 }' "/proc/$1/io" 2>/dev/null || echo 0; }
disk_sectors() { awk '$3 ~ /^(sd[a-z]+|vd[a-z]+|xvd[a-z]+|nvme[0-9]+n[0-9]+)$/ { s += $10 } END { print s + 0 }' /proc/diskstats; }

# cache_wrk PEER KIND FILE WHAT: the measured run of a cache row, 50 clients; its figures into
# R (rps.KIND, err.KIND, requests, busy.KIND, and the kinds of errors as "SIZE WHAT x 50").
cache_wrk() {
    local peer=$1 kind=$2 file=$3 what=$4 k
    if run_wrk "$peer" 50 "$CACHE_WRK_THREADS" "$DURATION" "$file"; then
        R[$peer.rps.$kind]=${W[rps]}
        R[$peer.err.$kind]=${W[errors]}
        R[$peer.requests]=${W[requests]}
        R[$peer.busy.$kind]=${W[busy]}
        [ "${W[bytes_per]}" -ge "${CACHE_BYTES[$kind]}" ] || R[$peer.err.$kind]="${W[errors]}, short bodies (${W[bytes_per]} B)"
        for k in connect read write status timeout; do
            [ "${W[$k]}" = 0 ] || R[$peer.kinds]+="$(size_label "$kind") $what x 50: ${W[$k]} $k; "
        done
    else
        R[$peer.rps.$kind]=0
        R[$peer.err.$kind]="wrk failed"
    fi
}

# measure_store_peer PEER KIND: every request of wrk's 50 clients asks for a URL of its own
# (bench/wrk_report.lua numbers them), a new cacheable resource for the cache each time; then,
# through a cache, a second pass asks for each URL of the first once more: the distinct URLs
# that nginx sees again were not stored. Also what veskproxy wrote and the disks took meanwhile.
measure_store_peer() {
    local peer=$1 kind=$2 file=${CACHE_FILES[$2]} before cpu0 cpu1 io0 io1 disk0 disk1 seconds
    log "=== $peer ($kind: $file, every URL new)"
    start_peer "$peer" || return 0
    # shellcheck disable=SC2046
    if ! curl -sS --max-time 30 $(via "$peer") "http://$ORIGIN/$file?n=check" | cmp -s - "$www/$file"; then
        log "$peer did not return $file byte for byte"
        R[$peer.failed]="wrong body"
        [ "$peer" != direct ] && stop_pid "$PEER_PID"
        return 0
    fi
    cpu0=$(cpu_ticks "$PEER_PID") io0=$(write_bytes "$PEER_PID") disk0=$(disk_sectors)
    start_perf "$peer" "$kind"
    BENCH_NUMBERED=1 cache_wrk "$peer" "$kind" "$file" "new URLs"
    stop_perf
    cpu1=$(cpu_ticks "$PEER_PID") io1=$(write_bytes "$PEER_PID") disk1=$(disk_sectors)
    seconds=$(awk -v d="${W[duration_us]:-0}" 'BEGIN { print d / 1e6 }')
    R[$peer.cpu10k]=$(awk -v t=$((cpu1 - cpu0)) -v hz="$CLK_TCK" -v n="${R[$peer.requests]:-0}" 'BEGIN { printf "%.3f", n ? t / hz / n * 10000 : 0 }')
    R[$peer.write_mibs]=$(awk -v b=$((io1 - io0)) -v s="$seconds" 'BEGIN { printf "%.0f", s ? b / 1048576 / s : 0 }')
    R[$peer.disk_mibs]=$(awk -v b=$((disk1 - disk0)) -v s="$seconds" 'BEGIN { printf "%.0f", s ? b * 512 / 1048576 / s : 0 }')
    R[$peer.peak]=$(awk -v k="$(peak_kib "$PEER_PID")" 'BEGIN { printf "%.1f", k / 1024 }')
    log "$peer: ${R[$peer.rps.$kind]} req/s, errors ${R[$peer.err.$kind]}, wrote ${R[$peer.write_mibs]} MiB/s, disks took ${R[$peer.disk_mibs]} MiB/s; counted ${W[counts]:-?}"
    if [ "$peer" != direct ] && [ "$peer" != privoxy ] && [ -n "${W[counts]:-}" ]; then
        # Each of the 50 connections had one request open when wrk stopped, among the last
        # numbers of its thread: the second pass leaves out that many of each thread's last.
        local counts urls asked open=$(((50 + CACHE_WRK_THREADS - 1) / CACHE_WRK_THREADS))
        counts=$(tr ',' '\n' <<<"${W[counts]}" | awk -v o="$open" '{ print ($1 > o ? $1 - o : 0) }' | paste -sd ,)
        urls=$(tr ',' '\n' <<<"$counts" | awk '{ s += $1 } END { print s + 0 }')
        before=$(wc -l <"$WORK/nginx-access.log")
        # Long enough for a pass that only misses about as fast as the first did; wrk's threads
        # stop once each has its answers (wrk itself waits for the time given).
        if BENCH_NUMBERED=1 BENCH_COUNTS=$counts run_wrk "$peer" 50 "$CACHE_WRK_THREADS" "$((DURATION + DURATION / 4 + 1))" "$file"; then
            asked=$(tr ',' '\n' <<<"${W[counts]}" | awk '{ s += $1 } END { print s + 0 }')
            R[$peer.urls]=$urls
            R[$peer.asked]=$asked
            R[$peer.misses]=$(tail -n +"$((before + 1))" "$WORK/nginx-access.log" | awk '$3 ~ /[?]n=[0-9]+-[0-9]+$/ { print $3 }' | sort -u | wc -l)
            R[$peer.stored]=$(awk -v a="$asked" -v m="${R[$peer.misses]}" 'BEGIN { printf "%.1f", a ? (a - m) * 100 / a : 0 }')
            log "$peer second pass: asked $asked of $urls URLs, nginx saw ${R[$peer.misses]} of them: ${R[$peer.stored]} % stored"
        fi
    fi
    # New URLs again for the count of transactions and the system calls, numbered apart from
    # the first pass's.
    index_tx "$peer" "$kind" "$file" BENCH_NUMBERED=1 BENCH_SERIES=tx
    perf_syscalls "$peer" "$kind" "$file" BENCH_NUMBERED=1 BENCH_SERIES=sc
    [ "$peer" = direct ] && return 0
    stop_pid "$PEER_PID"
    # What the run stored is not needed again: gigabytes at 64 KiB.
    [[ $peer == veskproxy* ]] && rm -rf "${WORK:?}/veskproxy-cache-$VP_LOOPS-app/Cache"
    return 0
}

measure_cache_peer() {
    local peer=$1 kind=$2 file=${CACHE_FILES[$2]} log_file='' hit_code='' k before after cpu0 cpu1 lines
    [[ $kind == new* ]] && { measure_store_peer "$@"; return 0; }
    log "=== $peer ($kind of $file)"
    start_peer "$peer" || return 0
    case $peer in
    veskproxy_cache@*) log_file="$WORK/veskproxy-cache-$VP_LOOPS-app/access.log" hit_code=TCP_HIT ;;
    veskproxy_cache_head@*) log_file="$WORK/veskproxy-cache-head-$VP_LOOPS-app/access.log" hit_code=TCP_REFRESH_UNMODIFIED ;;
    squid_cache) log_file="$WORK/squid-cache/access.log" hit_code="TCP_MEM_HIT|TCP_HIT" ;;
    esac
    [[ $kind == validation* ]] && hit_code=TCP_REFRESH_UNMODIFIED
    for k in 1 2; do
        # shellcheck disable=SC2046
        if ! curl -sS --max-time 30 $(via "$peer") "http://$ORIGIN/$file" | cmp -s - "$www/$file"; then
            log "$peer did not return $file byte for byte"
            R[$peer.failed]="wrong body"
            [ "$peer" != direct ] && stop_pid "$PEER_PID"
            return 0
        fi
    done
    before=$(wc -l <"$WORK/nginx-access.log")
    cpu0=$(cpu_ticks "$PEER_PID")
    start_perf "$peer" "$kind"
    cache_wrk "$peer" "$kind" "$file" "${kind%1k}s"
    stop_perf
    cpu1=$(cpu_ticks "$PEER_PID")
    after=$(wc -l <"$WORK/nginx-access.log")
    R[$peer.reached]=$((after - before))
    R[$peer.not_modified]=$(tail -n +"$((before + 1))" "$WORK/nginx-access.log" | head -n "$((after - before))" | awk '$1 == 304' | wc -l)
    R[$peer.cpu10k]=$(awk -v t=$((cpu1 - cpu0)) -v hz="$CLK_TCK" -v n="${R[$peer.requests]:-0}" 'BEGIN { printf "%.3f", n ? t / hz / n * 10000 : 0 }')
    R[$peer.peak]=$(awk -v k="$(peak_kib "$PEER_PID")" 'BEGIN { printf "%.1f", k / 1024 }')
    log "$peer: ${R[$peer.rps.$kind]} req/s, errors ${R[$peer.err.$kind]}, ${R[$peer.requests]:-0} answered, nginx saw ${R[$peer.reached]} (${R[$peer.not_modified]} answered 304)"
    [ "$peer" = direct ] && return 0
    index_tx "$peer" "$kind" "$file"
    perf_syscalls "$peer" "$kind" "$file"
    stop_pid "$PEER_PID" # the proxies write what their access logs still hold
    [ -n "$log_file" ] || return 0 # Privoxy forwards: no cache, no log of one
    # Of the lines for the resource (Squid also logs the port probe of wait_port), the first two
    # are the warm-up (a miss, then a hit or a validated copy); every later one is one of wrk's
    # requests. Those still open when wrk stopped are marked as aborted: with an answer begun
    # (status 200), or before any answer (status 000, for example while the validation was on
    # its way).
    lines=$(awk -v u="http://$ORIGIN/$file" '$7 == u' "$log_file")
    R[$peer.warm]=$(head -n 2 <<<"$lines" | awk '{ print $4 }' | paste -sd ' ')
    lines=$(tail -n +3 <<<"$lines")
    R[$peer.lines]=$(grep -c . <<<"$lines" || true)
    R[$peer.hits]=$(awk -v re="^($hit_code)(_ABORTED)?/200$" '$4 ~ re' <<<"$lines" | wc -l)
    R[$peer.cut]=$(awk '$4 ~ /_ABORTED\//' <<<"$lines" | wc -l)
    R[$peer.unanswered]=$(awk '$4 ~ /_ABORTED\/000$/' <<<"$lines" | wc -l)
    R[$peer.other]=$((R[$peer.lines] - R[$peer.hits] - R[$peer.unanswered]))
    log "$peer access log: warm-up ${R[$peer.warm]}; ${R[$peer.hits]} hits of ${R[$peer.lines]} lines (${R[$peer.cut]} cut off by wrk's end), other codes: $(awk -v re="^($hit_code)(_ABORTED)?/200$" '$4 !~ re { print $4 }' <<<"$lines" | sort | uniq -c | tr -s ' \n' ' ')"
}

CACHE_PEERS=(direct)
VALIDATION_PEERS=(direct)
STORE_PEERS=(direct)
if [[ " ${NAMED[*]} " == *" veskproxy "* ]]; then
    for n in "${LOOPS[@]}"; do CACHE_PEERS+=("veskproxy_cache@$n"); done
    for n in "${LOOPS[@]}"; do CACHE_PEERS+=("veskproxy_cache_head@$n"); done
    # The validations: HeadEnabled off, so that what makes veskproxy validate is the origin's no-cache.
    for n in "${LOOPS[@]}"; do VALIDATION_PEERS+=("veskproxy_cache@$n"); done
    for n in "${LOOPS[@]}"; do STORE_PEERS+=("veskproxy_cache@$n"); done
fi
[[ " ${NAMED[*]} " == *" squid "* ]] && CACHE_PEERS+=(squid_cache) && VALIDATION_PEERS+=(squid_cache) && STORE_PEERS+=(squid_store)
# Privoxy forwards the same resources, without a cache.
[[ " ${NAMED[*]} " == *" privoxy "* ]] && CACHE_PEERS+=(privoxy) && VALIDATION_PEERS+=(privoxy) && STORE_PEERS+=(privoxy)
cache_peers_of() { # KIND: the peers of its run, one a line
    case $1 in
    hit) printf '%s\n' "${CACHE_PEERS[@]}" ;;
    validation*) printf '%s\n' "${VALIDATION_PEERS[@]}" ;;
    new*) printf '%s\n' "${STORE_PEERS[@]}" ;;
    esac
}
cache_row() { [[ " ${CACHE_ROWS[*]} " == *" $1 "* ]]; } # KIND: whether BENCH_CACHE_ROWS names it

started=$(date +%s)
LOAD_START=$(cut -d ' ' -f 1-3 /proc/loadavg)
[ "$CACHE_ONLY" = 1 ] || for peer in "${PEERS[@]}"; do measure_peer "$peer"; done
# The 200-client runs of direct once more after every peer: how far the machine's other work
# moved the figures that every ratio is taken to while the peers ran.
if [ "$CACHE_ONLY" != 1 ]; then
    for size in 1k 64k; do
        forwarding "$size.200" || continue
        run_wrk direct 200 "$WRK_THREADS" "$DURATION" "$size.bin" && R[again.rps.$size.200]=${W[rps]}
    done
    log "direct again: 1k x 200 ${R[again.rps.1k.200]:-?} req/s, 64k x 200 ${R[again.rps.64k.200]:-?} req/s"
fi
# The cache runs keep their results apart from the peers' own (R[hit.PEER...]).
declare -A PLAIN
for key in "${!R[@]}"; do PLAIN[$key]=${R[$key]}; done
# The disk's own pace for a large write (1 GiB, flushed at its end), beside what the
# every-URL-new runs of 64 KiB made it write.
if cache_row new64k; then
    DISK_MBS=$(dd if=/dev/zero of="$WORK/dd.bin" bs=1M count=1024 conv=fdatasync 2>&1 | awk -F', ' 'END { print $NF }')
    rm -f "$WORK/dd.bin"
    log "the disk took 1 GiB at $DISK_MBS"
fi
# The results of each kind of cache run as C[KIND.PEER.METRIC].
declare -A C
for kind in "${CACHE_ROWS[@]}"; do
    R=()
    mapfile -t kind_peers < <(cache_peers_of "$kind")
    for peer in "${kind_peers[@]}"; do measure_cache_peer "$peer" "$kind"; done
    for key in "${!R[@]}"; do C[$kind.$key]=${R[$key]}; done
done
declare -A HIT VALIDATION VALIDATION1K
for key in "${!C[@]}"; do
    case $key in
    hit.*) HIT[${key#hit.}]=${C[$key]} ;;
    validation.*) VALIDATION[${key#validation.}]=${C[$key]} ;;
    validation1k.*) VALIDATION1K[${key#validation1k.}]=${C[$key]} ;;
    esac
done
R=()
for key in "${!PLAIN[@]}"; do R[$key]=${PLAIN[$key]}; done
elapsed=$(($(date +%s) - started))
LOAD_END=$(cut -d ' ' -f 1-3 /proc/loadavg)

# ---------------------------------------------------------------- the table
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "–"; else printf "%.2f×", a / b }'; }

cell() { # PEER METRIC [added]: value with its ratio to direct, and with "added" the difference
    local peer=$1 metric=$2 v d extra=""
    v=${R[$peer.$metric]:-}
    d=${R[direct.$metric]:-}
    if [ -n "${R[$peer.failed]:-}" ]; then
        echo "${R[$peer.failed]}"
    elif [ -z "$v" ]; then
        echo "–"
    elif [ "$peer" = direct ]; then
        echo "$v"
    else
        [ "${3:-}" = added ] && extra=", $(printf '%+d' $((v - d)))"
        echo "$v ($(ratio "$v" "$d")$extra)"
    fi
}

latency_cell() { cell "$1" "$2" added; } # PEER METRIC (p50/p99): microseconds, ratio, added microseconds

tunnel_cell() { # PEER KIND: MiB/s through the CONNECT tunnel, ratio to direct's download
    local peer=$1 v=${R[$1.$2]:-} d=${R[direct.$2]:-}
    if [ -n "${R[$peer.failed]:-}" ]; then
        echo "${R[$peer.failed]}"
    elif [ -z "$v" ]; then
        echo "not measured"
    elif [ "$peer" = direct ] || ! [[ $v =~ ^[0-9.]+$ ]]; then
        echo "$v"
    else
        echo "$v ($(ratio "$v" "$d"))"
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

title_of() { # PEER: its column's title
    local n=${1##*@} loops
    loops="$n loop$([ "$n" = 1 ] || echo s)"
    case $1 in
    direct) echo direct ;;
    veskproxy@*) echo "veskproxy, $loops" ;;
    veskproxy_quiet@*) echo "veskproxy, $loops, log discarded" ;;
    veskproxy_cache@*) echo "veskproxy, $loops, cache, HeadEnabled off" ;;
    veskproxy_cache_head@*) echo "veskproxy, $loops, cache, HeadEnabled on" ;;
    tinyproxy) echo tinyproxy ;;
    squid) echo Squid ;;
    squid_cache) echo "Squid, memory cache" ;;
    squid_store) echo "Squid, memory cache of $SQUID_STORE_MB MB" ;;
    privoxy) echo Privoxy ;;
    *) echo "$1" ;;
    esac
}

# TABLE_PEERS: the columns of the table being printed.
header() {
    local p line="| |" rule="|---|"
    for p in "${TABLE_PEERS[@]}"; do
        line+=" $(title_of "$p") |"
        rule+="---|"
    done
    echo "$line"
    echo "$rule"
}
row() { # TITLE FUNCTION ARGS...: one row, FUNCTION PEER ARGS... printing each cell
    local title=$1 fn=$2 p line
    shift 2
    line="| $title |"
    for p in "${TABLE_PEERS[@]}"; do line+=" $("$fn" "$p" "$@") |"; done
    echo "$line"
}
loops_header() { # TITLE [COLUMN...]: the head of a table with one column for each loop count
    local title=$1 column line rule="|---|" n
    shift
    line="| $title |"
    for column in "$@"; do
        line+=" $column |"
        rule+="---|"
    done
    for n in "${LOOPS[@]}"; do
        line+=" ${LOOPS_PREFIX:-}$n loop$([ "$n" = 1 ] || echo s) |"
        rule+="---|"
    done
    echo "$line"
    echo "$rule"
}
plain_cell() { echo "${R[$1.$2]:-–}"; } # PEER METRIC: the value alone
shares_cell() { [[ $1 == veskproxy* ]] && echo "${R[$1.shares.1k.200]:-–}" || echo "–"; }
busy_cell() { echo "${R[$1.busy.1k.200]:-–}; ${R[$1.busy.64k.200]:-–}"; }
busy_runs() { # KEY...: each run of TABLE_PEERS in which wrk's threads were busy 85 % of the time or more
    local p key
    for p in "${TABLE_PEERS[@]}"; do
        for key in "$@"; do
            if awk -v b="${R[$p.busy.$key]:-0}" 'BEGIN { exit !(b >= 0.85) }'; then
                printf '%s %s (%s); ' "$p" "$key" "${R[$p.busy.$key]}"
            fi
        done
    done
}
kinds() { # the kinds of wrk's errors, peer by peer
    local p
    for p in "${TABLE_PEERS[@]}"; do
        [ -n "${R[$p.kinds]:-}" ] && echo "- $p: ${R[$p.kinds]%; }"
    done
    return 0
}

{
    echo "veskproxy benchmark — $(date -u +%Y-%m-%dT%H:%MZ), $CORES cores ($(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')), $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); load average (1, 5, 15 min) $LOAD_START at the start, $LOAD_END at the end"
    echo
    echo "Origin: nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') with $NGINX_WORKERS workers on loopback. Load: wrk with $WRK_THREADS threads for every peer and for direct ($CACHE_WRK_THREADS in the cache runs below), keep-alive, ${DURATION} s per concurrent run, ${LATENCY_SECONDS} s for the sequential one; 100 MiB with curl (median of 3). Through the CONNECT tunnels (TunnelPorts, ConnectPort; Squid allows it): curl -k over HTTPS to nginx's TLS port (self-signed certificate), and curl --proxytunnel with plain HTTP inside the tunnel, median of $TUNNEL_RUNS each; Privoxy would need an action file for it."
    echo "Peers: veskproxy $("$PROXY_EXE" --version 2>/dev/null | sed 's/^veskproxy //') --headless (log to a file, no cache; origin connections reused, OriginIdleTimeout at its default) with EngineThreads ${LOOPS[*]}, tinyproxy $(tinyproxy -v 2>&1 | awk '{ print $2 }'), Squid $(squid -v | awk 'NR == 1 { print $4 }') (no cache), Privoxy $(privoxy --version 2>/dev/null | awk 'NR == 1 { print $3 }') (no actions; origin connections shared: connection-sharing 1, default-server-timeout 60, keep-alive-timeout 5)."
    echo
    TABLE_PEERS=("${PEERS[@]}")
    header
    row "1 KiB sequential, median latency (µs; ×direct, +added)" latency_cell p50
    row "1 KiB sequential, 99th percentile latency (µs)" latency_cell p99
    row "100 MiB download (MiB/s)" cell mibs
    row "100 MiB over HTTPS through the CONNECT tunnel (MiB/s, median of $TUNNEL_RUNS; direct: HTTPS to nginx)" tunnel_cell tunnel
    row "100 MiB of plain HTTP through the CONNECT tunnel (MiB/s, median of $TUNNEL_RUNS; direct: HTTP to nginx)" tunnel_cell tunnel_plain
    row "1 KiB, 50 clients (req/s; errors)" rps_cell 1k.50
    row "1 KiB, 200 clients (req/s; errors)" rps_cell 1k.200
    row "64 KiB, 50 clients (req/s; errors)" rps_cell 64k.50
    row "64 KiB, 200 clients (req/s; errors)" rps_cell 64k.200
    row "peak resident memory up to the end of the 200-client runs (MiB; direct: nginx)" cell peak200
    row "peak resident memory of the whole run, with the 100 MiB downloads (MiB)" cell peak
    row "CPU seconds per 10,000 requests (direct: nginx)" cell cpu10k
    row "threads after the 200-client runs (direct: nginx's processes)" plain_cell threads
    row "veskproxy: CPU of its main thread; of its busiest loop thread, 1 KiB × 200 (share of the run)" shares_cell
    row "wrk's own CPU, share of its $WRK_THREADS threads' time (1 KiB × 200; 64 KiB × 200)" busy_cell
    line="| requests answered / seen by nginx |"
    for p in "${PEERS[@]}"; do line+=" ${R[$p.requests]:-–} / ${R[$p.reached]:-–} |"; done
    echo "$line"
    echo
    echo "Ratios are to the direct connection. Memory and CPU of \"direct\" are nginx's own (master and workers). wrk's share near 1.00 means its threads, not the peer, may have set the pace of that run. Measured in ${elapsed} s."
    if [ -n "${R[again.rps.1k.200]:-}" ]; then
        echo "Direct once more after all the peers, 200 clients: 1 KiB ${R[again.rps.1k.200]} req/s ($(ratio "${R[again.rps.1k.200]}" "${R[direct.rps.1k.200]:-0}") of the first), 64 KiB ${R[again.rps.64k.200]:-–} req/s ($(ratio "${R[again.rps.64k.200]:-0}" "${R[direct.rps.64k.200]:-0}")): how much the machine's other work moved the figures in between."
    fi
    echo "Errors as wrk counts them (a \"read\" error is a connection the peer closed under a kept-alive client):"
    kinds
    echo "- the sequential run: $(for p in "${PEERS[@]}"; do printf '%s %s errors; ' "$p" "${R[$p.seq_errors]:-–}"; done | sed 's/; $//')"
    busy=$(busy_runs 1k.50 1k.200 64k.50 64k.200)
    echo "- runs in which wrk's threads were busy 85 % of the time or more, so that wrk may have been the ceiling: $([ -n "$busy" ] && echo "${busy%; }" || echo none)"

    hits_cell() {
        local p=$1
        if [ -n "${R[$p.failed]:-}" ]; then
            echo "${R[$p.failed]}"
        elif [ "$p" = direct ] || [ -z "${R[$p.lines]:-}" ]; then
            echo "–"
        else
            echo "${R[$p.hits]} / ${R[$p.lines]} (${R[$p.cut]} cut off by wrk's end, ${R[$p.unanswered]} of them before an answer); other: ${R[$p.other]}"
        fi
    }
    warm_cell() { [ "$1" = direct ] && echo "–" || echo "${R[$1.warm]:-–}"; }
    seen_cell() { echo "${R[$1.requests]:-–} / ${R[$1.reached]:-–} (${R[$1.not_modified]:-–})"; }
    busy_kind_cell() { echo "${R[$1.busy.$2]:-–}"; }
    tx_cell() { [ -n "${R[$1.tx]:-}" ] && echo "${R[$1.tx]}; ${R[$1.tx_s]}/s" || echo "–"; }

    # section_end KIND: the last rows of the table of a cache run, and what its runs' errors were.
    section_end() {
        local kind=$1
        row "peak resident memory (MiB; direct: nginx)" cell peak
        row "CPU seconds per 10,000 requests (direct: nginx)" cell cpu10k
        row "wrk's own CPU, share of its $CACHE_WRK_THREADS threads' time" busy_kind_cell "$kind"
        [[ $INDEX_TX_ROWS == *" $kind "* ]] && row "index write transactions per request (under strace); per second at the rate above" tx_cell
        echo
        kinds
        busy=$(busy_runs "$kind")
        echo "Runs in which wrk's threads were busy 85 % of the time or more, so that wrk may have been the ceiling: $([ -n "$busy" ] && echo "${busy%; }" || echo none)."
    }

    # cache_section RESULTS KIND DESCRIPTION PEERS NOTE PEER...: R from the results kept apart in
    # the array named RESULTS, then the description, the table of KIND and the note below it.
    cache_section() {
        local -n kept=$1
        local key kind=$2 description=$3 peers=$4 note=$5
        shift 5
        R=()
        for key in "${!kept[@]}"; do R[$key]=${kept[$key]}; done
        echo
        echo "$description"
        echo "Peers: $peers"
        echo
        TABLE_PEERS=("$@")
        header
        row "$(size_label "$kind") ${kind%1k}s, 50 clients (req/s; errors)" rps_cell "$kind"
        row "warm-up: the two requests in the access log" warm_cell
        row "$([ "$kind" = hit ] && echo hits || echo "copies served after a 304") in the access log / lines of wrk's requests" hits_cell
        row "requests answered to wrk / seen by nginx during the run (of them answered 304)" seen_cell
        section_end "$kind"
        echo "Ratios are to the direct connection. $note"
    }
    cache_row hit && cache_section HIT hit \
        "Cache hits: ${CACHE_FILES[hit]} (64 KiB; nginx answers it with \`expires 1h\`), requested by wrk with 50 kept-alive clients for ${DURATION} s, after two warm-up requests through the same peer (a miss, then a hit)." \
        "veskproxy --cache on --head off (fresh copies served without asking nginx), veskproxy --cache on --head on (each hit validated first by a conditional GET that nginx answers 304), each with EngineThreads ${LOOPS[*]} and a cache of its own, Squid with a memory cache (cache_mem 256 MB, maximum_object_size_in_memory 1 MB, no cache_dir)." \
        "A hit is TCP_HIT (veskproxy, HeadEnabled off), TCP_REFRESH_UNMODIFIED (HeadEnabled on) or TCP_MEM_HIT/TCP_HIT (Squid), with status 200, also when the request was still open when wrk stopped (\"_ABORTED\"); a request cut off before any answer (\"_ABORTED/000\") is neither a hit nor a miss; \"other\" counts every remaining line." \
        "${CACHE_PEERS[@]}"
    cache_row validation && cache_section VALIDATION validation \
        "Validations: ${CACHE_FILES[validation]} (64 KiB; nginx answers it with \`add_header Cache-Control no-cache; etag on;\`, so it carries an ETag and a Last-Modified), requested by wrk with 50 kept-alive clients for ${DURATION} s, after two warm-up requests through the same peer (a miss, then a validated copy). Every request makes the cache send nginx a conditional GET (If-None-Match, If-Modified-Since), which nginx answers 304, and then serve its copy; direct is the same load sent to nginx, which answers each with the whole 64 KiB." \
        "veskproxy --cache on --head off (the origin's no-cache is what makes it validate) with EngineThreads ${LOOPS[*]}, Squid with the memory cache above." \
        "A copy served after a 304 is TCP_REFRESH_UNMODIFIED with status 200 in either access log (\"_ABORTED\" and \"_ABORTED/000\" as above)." \
        "${VALIDATION_PEERS[@]}"
    cache_row validation1k && cache_section VALIDATION1K validation1k \
        "Validations of 1 KiB: ${CACHE_FILES[validation1k]}, as the 64 KiB above." \
        "as above; Privoxy forwards each request to nginx (no cache)." \
        "A copy served after a 304 as above." \
        "${VALIDATION_PEERS[@]}"

    # store_section KIND: the table of an every-URL-new run.
    stored_cell() {
        if [ -z "${R[$1.stored]:-}" ]; then
            echo "–"
        else
            echo "${R[$1.stored]} % (${R[$1.misses]} of ${R[$1.asked]} asked again reached nginx; ${R[$1.urls]} URLs)"
        fi
    }
    written_cell() { [[ $1 == veskproxy* ]] && echo "${R[$1.write_mibs]:-–}; ${R[$1.disk_mibs]:-–}" || echo "–"; }
    store_section() {
        local kind=$1 key
        R=()
        for key in "${!C[@]}"; do [[ $key == "$kind."* ]] && R[${key#"$kind".}]=${C[$key]}; done
        echo
        echo "Every URL new, $(size_label "$kind"): ${CACHE_FILES[$kind]} (nginx answers it with \`expires 1h\`) asked by wrk with 50 kept-alive clients for ${DURATION} s, each request under a query of its own (?n=THREAD-K), so that each is a new resource for a cache, stored each time. Then, through a cache, a second pass asks once more for each URL the first one asked for (less the last $(((50 + CACHE_WRK_THREADS - 1) / CACHE_WRK_THREADS)) of each wrk thread, open when it stopped): the distinct URLs of that pass that nginx sees were not stored."
        echo "Peers: veskproxy --cache on --head off with EngineThreads ${LOOPS[*]} and CacheSizeMiB $STORE_CACHE_MIB, Squid with a memory cache (cache_mem $SQUID_STORE_MB MB, maximum_object_size_in_memory 1 MB, no cache_dir), Privoxy forwarding (no cache)."
        echo
        TABLE_PEERS=("${STORE_PEERS[@]}")
        header
        row "$(size_label "$kind"), every URL new, 50 clients (req/s; errors)" rps_cell "$kind"
        row "stored: share of the second pass answered without nginx" stored_cell
        row "written by veskproxy (MiB/s, /proc/PID/io write_bytes); taken by the disks (MiB/s, /proc/diskstats)" written_cell
        section_end "$kind"
        [ "$kind" = new64k ] && [ -n "${DISK_MBS:-}" ] && echo "The disk alone took 1 GiB (dd, bs=1M, fdatasync at its end) at $DISK_MBS in this run."
        echo "Ratios are to the direct connection."
    }
    cache_row new1k && store_section new1k
    cache_row new64k && store_section new64k

    # ------------------------------------------------------------ the cache rows, together
    # crow TITLE KIND SQUID VESKPROXY: one row of the cache table; SQUID the name of Squid's
    # peer in the run, VESKPROXY that of veskproxy without its loop count.
    ccell() { # KIND PEER
        local kind=$1 peer=$2 v d extra=''
        if [ -n "${C[$kind.$peer.failed]:-}" ]; then
            echo "${C[$kind.$peer.failed]}"
            return
        fi
        v=${C[$kind.$peer.rps.$kind]:-}
        d=${C[$kind.direct.rps.$kind]:-0}
        [ -n "$v" ] || { echo "–"; return; }
        [ "${C[$kind.$peer.err.$kind]:-0}" = 0 ] || extra+="; ${C[$kind.$peer.err.$kind]} err"
        [ -n "${C[$kind.$peer.stored]:-}" ] && extra+="; stored ${C[$kind.$peer.stored]} %"
        [ "$kind" = new64k ] && [[ $peer == veskproxy* ]] && extra+="; disks ${C[$kind.$peer.disk_mibs]:-?} MiB/s"
        if [ "$peer" = direct ]; then echo "$v$extra"; else echo "$v ($(ratio "$v" "$d"))$extra"; fi
    }
    crow() {
        local title=$1 kind=$2 squid=$3 vp=$4 n line
        cache_row "$kind" || return 0
        line="| $title | $(ccell "$kind" direct) | $(ccell "$kind" "$squid") | $(ccell "$kind" privoxy) |"
        for n in "${LOOPS[@]}"; do line+=" $(ccell "$kind" "$vp@$n") |"; done
        echo "$line"
    }
    if [ ${#CACHE_ROWS[@]} -gt 0 ]; then
        echo
        echo "The cache rows together: req/s at 50 clients (ratio to direct in the same run)."
        echo
        LOOPS_PREFIX="veskproxy, " loops_header "50 clients" direct "Squid, memory cache" "Privoxy (forwards, no cache)"
        crow "cacheable, every URL new (stored each time), 1 KiB" new1k squid_store veskproxy_cache
        crow "cacheable, every URL new (stored each time), 64 KiB" new64k squid_store veskproxy_cache
        crow "cached copy validated each time (304 from the origin), 1 KiB" validation1k squid_cache veskproxy_cache
        crow "cached copy validated each time (304 from the origin), 64 KiB" validation squid_cache veskproxy_cache
        crow "cacheable, default settings (HeadEnabled on, every hit validated), 64 KiB" hit squid_cache veskproxy_cache_head
        crow "cached copy, HeadEnabled off, 64 KiB" hit squid_cache veskproxy_cache
        echo
        echo "Squid's memory cache: cache_mem $SQUID_STORE_MB MB for the new URLs, 256 MB for the others. \"stored\": the share of the second pass's URLs that did not reach nginx again. \"disks\": what /proc/diskstats counted written to the machine's disks during the run$([ -n "${DISK_MBS:-}" ] && echo "; the disk alone took 1 GiB at $DISK_MBS (dd, fdatasync at its end)")."
    fi

    # ------------------------------------------------------------ the targets
    # Each target_* N prints the cell of veskproxy with N loops, from the results kept apart.
    verdict() { # CONDITION(awk) TEXT: "met" or "NOT met", then the figures
        if awk "BEGIN { exit !($1) }" 2>/dev/null; then echo "met: $2"; else echo "**NOT met**: $2"; fi
    }
    p() { echo "${PLAIN[$1]:-0}"; } # KEY: a figure of the forwarding runs, 0 when missing
    h() { echo "${HIT[$1]:-0}"; }   # KEY: a figure of the cache hits
    v() { echo "${VALIDATION[$1]:-0}"; }
    rel() { ratio "$1" "$2"; }
    added() { echo $(($(p "$1.p50") - $(p direct.p50))); }
    target_1k() {
        local r d pr
        r=$(p "veskproxy@$1.rps.1k.200") d=$(p direct.rps.1k.200) pr=$(p privoxy.rps.1k.200)
        verdict "$r >= 0.55 * $d && $r > $pr && $d > 0" "$r req/s, $(rel "$r" "$d") of direct, $(rel "$r" "$pr") of Privoxy"
    }
    at_least() { # FIGURE DIRECT'S SHARE UNIT: FIGURE at least SHARE of DIRECT'S
        verdict "$1 >= $3 * $2 && $2 > 0" "$1 $4, $(rel "$1" "$2") of direct"
    }
    target_64k() { at_least "$(p "veskproxy@$1.rps.64k.200")" "$(p direct.rps.64k.200)" 0.40 req/s; }
    target_hits() { at_least "$(h "veskproxy_cache@$1.rps.hit")" "$(h direct.rps.hit)" 0.5 req/s; }
    target_latency() {
        local a peer
        [ -n "${PLAIN[veskproxy@$1.p50]:-}" ] || { echo "not measured"; return; }
        a=$(added "veskproxy@$1")
        local cond="1"
        for peer in tinyproxy squid privoxy; do
            [ -n "${PLAIN[$peer.p50]:-}" ] || continue
            cond+=" && $a < $(added "$peer")"
        done
        verdict "$cond" "$(printf '%+d' "$a") µs"
    }
    target_peak200() {
        local m=${PLAIN[veskproxy@$1.peak200]:-999}
        verdict "$m <= 32" "$m MiB"
    }
    # run_of RUN...: whether every forwarding RUN was measured.
    run_of() {
        local run
        [ "$CACHE_ONLY" != 1 ] || return 1
        for run in "$@"; do forwarding "$run" || return 1; done
    }
    errors_measured() { # the runs target_errors judges, each followed by a space
        local run
        for run in seq 1k.50 1k.200 64k.50 64k.200; do run_of "$run" && printf '%s ' "$run"; done
        cache_row hit && printf 'hits '
        return 0
    }
    target_errors() { # every wrk run of veskproxy with N loops without an error, and no peer failure
        local n=$1 key value bad="" failed=${PLAIN[veskproxy@$1.failed]:-}${HIT[veskproxy_cache@$1.failed]:-}
        for key in seq_errors err.1k.50 err.1k.200 err.64k.50 err.64k.200; do
            run_of "$([ "$key" = seq_errors ] && echo seq || echo "${key#err.}")" || continue
            value=${PLAIN[veskproxy@$n.$key]:-missing}
            [ "$value" = 0 ] || bad+="${key#err.} $value; "
        done
        if cache_row hit; then
            value=${HIT[veskproxy_cache@$n.err.hit]:-missing}
            [ "$value" = 0 ] || bad+="hits $value; "
        fi
        [ -n "$failed" ] && bad+="$failed; "
        verdict "$([ -z "$bad" ] && echo 1 || echo 0)" "${bad:-none}"
        return 0
    }
    target_mibs() { at_least "$(p "veskproxy@$1.mibs")" "$(p direct.mibs)" 0.5 MiB/s; }
    target_squid() {
        local a b sa sb
        a=$(p "veskproxy@$1.rps.1k.200") b=$(p "veskproxy@$1.rps.64k.200") sa=$(p squid.rps.1k.200) sb=$(p squid.rps.64k.200)
        verdict "$a > $sa && $b > $sb" "$(rel "$a" "$sa") and $(rel "$b" "$sb") of Squid's"
    }
    target_peak() {
        local m=${PLAIN[veskproxy@$1.peak]:-999}
        verdict "$m < 32" "$m MiB"
    }
    target_tunnel() { # N KIND
        local t=${PLAIN[veskproxy@$1.$2]:-} d=${PLAIN[direct.$2]:-}
        [[ $t =~ ^[0-9.]+$ && $d =~ ^[0-9.]+$ ]] || { echo "${t:-not measured}"; return; }
        verdict "$t >= 0.9 * $d" "$t MiB/s, $(rel "$t" "$d")"
    }
    target_squid_hits() {
        local r s
        r=$(h "veskproxy_cache@$1.rps.hit") s=$(h squid_cache.rps.hit)
        verdict "$r >= 5 * $s && $s > 0" "$(rel "$r" "$s") of Squid's"
    }
    target_every_hit() {
        local c=veskproxy_cache@$1 ch=veskproxy_cache_head@$1
        verdict "\"${HIT[$c.other]:-x}\" == \"0\" && \"${HIT[$ch.other]:-x}\" == \"0\" && $(h "$c.lines") > 0 && $(h "$c.hits") >= ${HIT[$c.requests]:-1} && $(h "$ch.hits") >= ${HIT[$ch.requests]:-1}" \
            "other lines ${HIT[$c.other]:-?} off, ${HIT[$ch.other]:-?} on"
    }
    target_squid_validations() {
        local r s
        r=$(v "veskproxy_cache@$1.rps.validation") s=$(v squid_cache.rps.validation)
        verdict "$r > $s" "$(rel "$r" "$s") of Squid's"
    }
    target_every_validation() {
        local c=veskproxy_cache@$1
        verdict "\"${VALIDATION[$c.other]:-x}\" == \"0\" && $(v "$c.lines") > 0 && $(v "$c.not_modified") >= ${VALIDATION[$c.requests]:-1} && $(v "$c.hits") >= ${VALIDATION[$c.requests]:-1}" \
            "$(v "$c.not_modified") 304s for $(v "$c.requests") answers, other lines ${VALIDATION[$c.other]:-?}"
    }
    # measured PEER FUNCTION: FUNCTION when PEER was measured, otherwise one that says it was not.
    measured() { [[ " ${NAMED[*]} " == *" $1 "* ]] && echo "$2" || echo not_measured; }
    not_measured() { echo "–, not measured"; }
    peers_added() { # the added median latency of each peer measured
        local peer list=""
        for peer in tinyproxy squid privoxy; do
            [ -n "${PLAIN[$peer.p50]:-}" ] && list+="$(title_of "$peer") $(printf '%+d' "$(added "$peer")"), "
        done
        echo "${list%, } µs"
    }
    target_row() { # TITLE FUNCTION [ARG]: the verdict of FUNCTION for each loop count
        local title=$1 fn=$2 n line
        shift 2
        line="| $title |"
        for n in "${LOOPS[@]}"; do line+=" $("$fn" "$n" "$@") |"; done
        echo "$line"
    }
    if [[ " ${NAMED[*]} " == *" veskproxy "* ]]; then
        echo
        echo "veskproxy against its targets, for each count of engine loops:"
        echo
        loops_header target
        run_of 1k.200 && target_row "1 KiB at 200 clients at least 0.55 of direct ($(p direct.rps.1k.200) req/s) and above Privoxy ($(p privoxy.rps.1k.200))" \
            "$(measured privoxy target_1k)"
        run_of 64k.200 && target_row "64 KiB at 200 clients at least 0.40 of direct ($(p direct.rps.64k.200) req/s)" target_64k
        cache_row hit && target_row "cache hits of 64 KiB at 50 clients (HeadEnabled off) at least 0.5 of direct ($(h direct.rps.hit) req/s)" target_hits
        run_of seq && target_row "added median latency below every peer's ($(peers_added))" target_latency
        run_of 1k.200 64k.200 && target_row "peak resident memory up to the end of the 200-client runs at most 32 MiB" target_peak200
        [ -n "$(errors_measured)" ] && target_row "zero errors ($(errors_measured | sed 's/ $//; s/ /, /g'))" target_errors
        if run_of downloads; then
            target_row "100 MiB at least 0.5 of direct ($(p direct.mibs) MiB/s)" target_mibs
            target_row "peak resident memory of the whole run under 32 MiB" target_peak
            target_row "100 MiB over HTTPS through the tunnel at least 0.9 of direct (${PLAIN[direct.tunnel]:-–} MiB/s)" target_tunnel tunnel
            target_row "100 MiB of plain HTTP through the tunnel at least 0.9 of direct (${PLAIN[direct.tunnel_plain]:-–} MiB/s)" target_tunnel tunnel_plain
        fi
        run_of 1k.200 64k.200 && target_row "req/s at 200 clients above Squid's (1 KiB $(p squid.rps.1k.200), 64 KiB $(p squid.rps.64k.200))" "$(measured squid target_squid)"
        if cache_row hit; then
            target_row "cache hits per second with HeadEnabled off at least five times Squid's ($(h squid_cache.rps.hit))" "$(measured squid target_squid_hits)"
            target_row "every repeated request a hit, HeadEnabled off and on" target_every_hit
        fi
        if cache_row validation; then
            target_row "validations per second above Squid's ($(v squid_cache.rps.validation))" "$(measured squid target_squid_validations)"
            target_row "every request validated with a conditional GET answered 304" target_every_validation
        fi
    fi

    # The targets of the cache rows, from C.
    cr() { echo "${C[$1]:-0}"; } # KEY: a figure of the cache runs, 0 when missing
    # rows_measured KIND...: "not measured" and false unless every KIND was run.
    rows_measured() {
        local kind
        for kind in "$@"; do cache_row "$kind" || { echo "–, not measured"; return 1; }; done
    }
    target_new() { # N KIND SHARE-OF-DIRECT
        rows_measured "$2" || return 0
        local r d st
        r=$(cr "$2.veskproxy_cache@$1.rps.$2") d=$(cr "$2.direct.rps.$2") st=${C[$2.veskproxy_cache@$1.stored]:-0}
        verdict "$r >= $3 * $d && $st >= 95 && $d > 0" "$r req/s, $(rel "$r" "$d") of direct, stored $st %"
    }
    target_new64k_squid() {
        rows_measured new64k || return 0
        local r s st
        r=$(cr "new64k.veskproxy_cache@$1.rps.new64k") s=$(cr new64k.squid_store.rps.new64k) st=${C[new64k.veskproxy_cache@$1.stored]:-0}
        verdict "$r >= 3 * $s && $st >= 95 && $s > 0" "$(rel "$r" "$s") of Squid's, stored $st %; disks ${C[new64k.veskproxy_cache@$1.disk_mibs]:-?} MiB/s"
    }
    target_validated() { # N KIND
        rows_measured "$2" || return 0
        local r d pr
        r=$(cr "$2.veskproxy_cache@$1.rps.$2") d=$(cr "$2.direct.rps.$2") pr=$(cr "$2.privoxy.rps.$2")
        verdict "$r >= 0.40 * $d && $r > $pr && $d > 0" "$(rel "$r" "$d") of direct, $(rel "$r" "$pr") of Privoxy"
    }
    target_default() {
        rows_measured hit || return 0
        local r d
        r=$(cr "hit.veskproxy_cache_head@$1.rps.hit") d=$(cr hit.direct.rps.hit)
        verdict "$r >= 0.40 * $d && $d > 0" "$r req/s, $(rel "$r" "$d") of direct"
    }
    # The rows of veskproxy with N loops and Squid's beside them: "KIND VESKPROXY SQUID" lines.
    cache_rows_of() {
        local n=$1
        cache_row new1k && echo "new1k veskproxy_cache@$n squid_store"
        cache_row new64k && echo "new64k veskproxy_cache@$n squid_store"
        cache_row validation1k && echo "validation1k veskproxy_cache@$n squid_cache"
        cache_row validation && echo "validation veskproxy_cache@$n squid_cache"
        cache_row hit && echo "hit veskproxy_cache_head@$n squid_cache"
        return 0
    }
    target_all_squid() {
        local kind vp sq behind="" r s
        while read -r kind vp sq; do
            r=$(cr "$kind.$vp.rps.$kind") s=$(cr "$kind.$sq.rps.$kind")
            awk "BEGIN { exit !($r > $s) }" || behind+="$kind $(rel "$r" "$s"); "
        done < <(cache_rows_of "$1")
        verdict "$([ -z "$behind" ] && echo 1 || echo 0)" "$([ -n "$behind" ] && echo "${behind%; } behind" || echo "every row ahead")"
    }
    target_growth() { # N: each row with N loops against 1 loop
        local n=$1 kind vp sq list="" low=0 r1 rn g
        [[ " ${LOOPS[*]} " == *" 1 "* ]] || { echo "–, 1 loop not measured"; return; }
        [ "$n" = 1 ] && { echo "–"; return; }
        while read -r kind vp sq; do
            r1=$(cr "$kind.${vp%@*}@1.rps.$kind") rn=$(cr "$kind.$vp.rps.$kind")
            g=$(awk -v a="$rn" -v b="$r1" 'BEGIN { printf "%.2f", b ? a / b : 0 }')
            list+="$kind ${g}×, "
            awk -v g="$g" 'BEGIN { exit !(g < 2.5) }' && low=1
        done < <(cache_rows_of "$n")
        if [ "$n" -lt 4 ]; then
            echo "(below 4 loops) ${list%, }"
        else
            verdict "$low == 0" "${list%, }"
        fi
    }
    target_nostore() {
        local r pr
        [ -n "${PLAIN[veskproxy@$1.rps.1k.200]:-}" ] && [ -n "${PLAIN[privoxy.rps.1k.200]:-}" ] || { echo "–, not measured"; return; }
        r=$(p "veskproxy@$1.rps.1k.200") pr=$(p privoxy.rps.1k.200)
        verdict "$r > $pr" "$r req/s, $(rel "$r" "$(p direct.rps.1k.200)") of direct, Privoxy $(rel "$pr" "$(p direct.rps.1k.200)")"
    }
    if [[ " ${NAMED[*]} " == *" veskproxy "* ]] && [ ${#CACHE_ROWS[@]} -gt 0 ]; then
        echo
        echo "veskproxy against the targets of the cache rows, for each count of engine loops (at least 95 % stored where it says so):"
        echo
        loops_header target
        target_row "every URL new, 1 KiB: at least 0.25 of direct ($(cr new1k.direct.rps.new1k) req/s)" target_new new1k 0.25
        target_row "every URL new, 64 KiB: at least 3 × Squid's ($(cr new64k.squid_store.rps.new64k) req/s)" target_new64k_squid
        target_row "validated each time, 64 KiB: at least 0.40 of direct ($(cr validation.direct.rps.validation)) and ahead of Privoxy ($(cr validation.privoxy.rps.validation))" target_validated validation
        target_row "validated each time, 1 KiB: at least 0.40 of direct ($(cr validation1k.direct.rps.validation1k)) and ahead of Privoxy ($(cr validation1k.privoxy.rps.validation1k))" target_validated validation1k
        target_row "default settings (HeadEnabled on), 64 KiB: at least 0.40 of direct ($(cr hit.direct.rps.hit))" target_default
        target_row "every cache row ahead of Squid's" "$(measured squid target_all_squid)"
        target_row "growing with the loops: 4 loops at least 2.5 × 1 loop on each row" target_growth
        target_row "no-store 1 KiB at 200 clients ahead of Privoxy ($(p privoxy.rps.1k.200) req/s)" target_nostore
    fi

    # ------------------------------------------------------------ the profiles
    # For each profiled run: where its samples fell (self time, by library and by function) and
    # its system calls by the time spent in them, all threads together; the whole reports go
    # beside the result file (perf-KIND-PEER.txt).
    for run in "${PERF_DONE[@]}"; do
        data="$RESULT_DIR/perf-$run.data"
        [ -s "$data" ] || continue
        {
            perf report -i "$data" --no-children -g none --sort dso --stdio 2>/dev/null
            perf report -i "$data" --no-children -g none --sort dso,sym --stdio --percent-limit 0.3 2>/dev/null
            perf report -i "$data" --no-children --sort sym --stdio --percent-limit 2 2>/dev/null
        } >"$RESULT_DIR/perf-$run.txt"
        echo
        echo "perf profile of veskproxy during the run $run (perf record -g, cpu-clock samples of every thread; the run's figures above are with it):"
        echo
        echo "- samples by library: $(perf report -i "$data" --no-children -g none --sort dso --stdio 2>/dev/null | awk '$1 ~ /%$/ && $1 + 0 >= 1 { printf "%s %s, ", $2, $1 }' | sed 's/, $//')"
        echo "- functions with the most samples: $(perf report -i "$data" --no-children -g none --sort sym --stdio 2>/dev/null | awk '$1 ~ /%$/ { p = $1; $1 = ""; $2 = ""; sub(/^ +/, ""); printf "%s %s; ", $0, p; if (++n == 15) exit }' | sed 's/; $//')"
        if [ -s "$RESULT_DIR/perf-$run.syscalls" ]; then
            echo "- system calls in 3 s more of the same load under perf trace -s ($(tail -n 1 "$RESULT_DIR/perf-$run.requests" 2>/dev/null) requests), all threads, by the time spent in them, waits included (calls; total ms): $(awk '$1 ~ /^[a-z_0-9]+$/ && $2 ~ /^[0-9]+$/ && NF >= 8 { c[$1] += $2; t[$1] += $4 } END { for (k in c) printf "%.1f %s %d\n", t[k], k, c[k] }' "$RESULT_DIR/perf-$run.syscalls" | sort -rn | head -12 | awk '{ printf "%s %d; %.0f ms, ", $2, $3, $1 }' | sed 's/, $//')"
        fi
    done
} | tee "$RESULT_FILE"

#!/usr/bin/env bash
# The latency row of the benchmark alone, run by hand: one kept-alive wrk client sends
# sequential 1 KiB requests to a local nginx, directly and through veskproxy --headless (no
# cache), RUNS times each, taking turns; prints each run's median and the median of the runs,
# the added median latency, and the proxy's CPU time per 10,000 requests. BENCH_PEERS (say
# "veskproxy privoxy") names the peers measured the same way; BENCH_COMPARE=EXECUTABLE adds
# another build of veskproxy as the peer "compared", for a change measured beside what it
# changed. Inside a network namespace of its own that has only loopback.
# Usage: bench/latency.sh [VESKPROXY_EXECUTABLE] [RUNS] [SECONDS]
#        (default build/app/veskproxy, 5 runs of 3 s)
set -euo pipefail
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/app/veskproxy}")
runs=${2:-5}
seconds=${3:-3}
read -r -a peers <<<"${BENCH_PEERS:-veskproxy}"
[ -n "${BENCH_COMPARE:-}" ] && peers+=(compared) && compared=$(realpath "$BENCH_COMPARE")
source bench/loopback.sh
BENCH_PEERS="${peers[*]}" BENCH_COMPARE= COMPARED="${compared:-}" in_loopback_namespace "$0" "$exe" "$runs" "$seconds"
make_work_folder latency
cpu_ticks() { # user + system ticks of a process
    sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}
start_nginx 18080 || { echo "nginx did not start" >&2; exit 1; }

declare -A port pid
for p in "${peers[@]}"; do
    case $p in
    veskproxy | compared)
        port[$p]=$([ "$p" = veskproxy ] && echo 18123 || echo 18125)
        mkdir -p "$work/$p"
        printf '[Configuration]\r\nListeningPort=%s\r\nMaximumConnection=1000\r\n' "${port[$p]}" >"$work/$p/VKR.INI"
        binary=$([ "$p" = veskproxy ] && echo "$exe" || echo "$COMPARED")
        (cd "$work/$p" && exec "$binary" --headless --app-dir "$work/$p" --cache off >"$work/$p.log" 2>&1) &
        ;;
    privoxy)
        port[$p]=18124
        mkdir -p "$work/privoxy"
        printf '%s\n' "confdir $work/privoxy" "listen-address 127.0.0.1:18124" "connection-sharing 1" \
            "default-server-timeout 60" "keep-alive-timeout 5" "socket-timeout 300" >"$work/privoxy/config"
        privoxy --no-daemon "$work/privoxy/config" >"$work/privoxy.log" 2>&1 &
        ;;
    *)
        echo "unknown peer $p" >&2
        exit 1
        ;;
    esac
    pid[$p]=$!
    pids+=("${pid[$p]}")
    wait_port "${port[$p]}" || { echo "$p did not start" >&2; exit 1; }
done

# run NAME URL TARGET: one wrk run; prints "p50 requests errors".
run() {
    BENCH_TARGET=$3 BENCH_HOST=127.0.0.1:18080 timeout $((seconds + 30)) \
        wrk -t1 -c1 -d"${seconds}s" --timeout 10s -s bench/wrk_report.lua "$2" 2>&1 | awk '/^RESULT / {
            for (k = 2; k <= NF; k++) { split($k, kv, "="); v[kv[1]] = kv[2] }
            print v["p50_us"], v["requests"], v["connect"] + v["read"] + v["write"] + v["status"] + v["timeout"] }'
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

declare -A p50s requests ticks
for p in "${peers[@]}"; do
    # Warm up: the first requests open the origin connection.
    curl -sS --proxy "http://127.0.0.1:${port[$p]}" http://127.0.0.1:18080/1k.bin -o /dev/null
    requests[$p]=0
    ticks[$p]=0
done
for k in $(seq "$runs"); do
    read -r v n e < <(run direct http://127.0.0.1:18080/ /1k.bin)
    p50s[direct]+="$v "
    echo "run $k direct: p50 $v us, $n requests, $e errors"
    for p in "${peers[@]}"; do
        t0=$(cpu_ticks "${pid[$p]}")
        read -r v n e < <(run "$p" "http://127.0.0.1:${port[$p]}/" http://127.0.0.1:18080/1k.bin)
        t1=$(cpu_ticks "${pid[$p]}")
        p50s[$p]+="$v "
        requests[$p]=$((requests[$p] + n))
        ticks[$p]=$((ticks[$p] + t1 - t0))
        echo "run $k $p: p50 $v us, $n requests, $e errors"
    done
done
d=$(echo "${p50s[direct]}" | tr ' ' '\n' | grep . | median)
echo "direct: median of the runs' p50 $d us"
tck=$(getconf CLK_TCK)
for p in "${peers[@]}"; do
    m=$(echo "${p50s[$p]}" | tr ' ' '\n' | grep . | median)
    cpu=$(awk -v t="${ticks[$p]}" -v c="$tck" -v n="${requests[$p]}" 'BEGIN { printf "%.2f", n ? t / c * 10000 / n : 0 }')
    echo "$p: median of the runs' p50 $m us, added $((m - d)) us; CPU $cpu s per 10,000 requests (${requests[$p]} requests)"
done
echo "load: $(uptime)"

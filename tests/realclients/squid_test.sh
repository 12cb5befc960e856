#!/usr/bin/env bash
# Forwarding through a real upstream proxy: client (curl) -> veskproxy (UseProxy on) -> Squid
# -> origin. Squid runs in the foreground with its own configuration, pid and log files in the
# test's temp folder, on a free port, without a disk cache and with its memory cache off.
source "$(dirname "$0")/common.sh" || exit 1
rc_need curl cmp squid
SQUID=$(command -v squid)

root="$RC_DIR/root"
mkdir -p "$root"
printf 'Small body through two proxies.\n' >"$root/small.txt"
head -c 10485760 /dev/urandom >"$root/big.bin"
head -c 1048576 /dev/urandom >"$RC_DIR/post.bin"

rc_start_origin origin1 127.0.0.1 "$root"
O1=$ORIGIN_PORT
rc_start_origin origin2 127.0.0.2 "$root"
O2=$ORIGIN_PORT

# Squid's folder must be writable by the user Squid drops to when started as root.
sq="$RC_DIR/squid"
mkdir -p "$sq"
if [ "$(id -u)" = 0 ]; then
    chmod 755 "$RC_DIR"
    chown proxy:proxy "$sq" 2>/dev/null || chmod 777 "$sq"
fi
start_squid() {
    local attempt
    for attempt in 1 2 3; do
        SQ=$(rc_free_port)
        cat >"$sq/squid.conf" <<EOF
http_port 127.0.0.1:$SQ
visible_hostname rc-squid
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
cache deny all
cache_mem 0 MB
pid_filename $sq/squid.pid
cache_log $sq/cache.log
access_log stdio:$sq/access.log
cache_store_log none
strip_query_terms off
coredump_dir $sq
netdb_filename none
pinger_enable off
icp_port 0
htcp_port 0
dns_nameservers 127.0.0.1
dns_timeout 3 seconds
shutdown_lifetime 0 seconds
EOF
        "$SQUID" -N -f "$sq/squid.conf" 2>>"$sq/stderr.log" &
        SQUID_PID=$!
        if rc_wait_port 127.0.0.1 "$SQ" 150; then
            RC_PIDS+=("$SQUID_PID")
            rc_log "squid pid $SQUID_PID listens on 127.0.0.1:$SQ"
            return 0
        fi
        rc_stop_pid "$SQUID_PID"
        rc_log "squid did not come up on port $SQ (attempt $attempt)"
    done
    rc_fail "squid did not start"
}
start_squid
rc_start_proxy UseProxy=-1 ProxyServer=127.0.0.1 "ProxyPort=$SQ"
P=$PROXY_PORT

out="$RC_DIR/out"
mkdir -p "$out"
pcurl() { curl -sS --max-time 30 --proxy "http://127.0.0.1:$P" "$@"; }
code_of() { pcurl -o /dev/null -w '%{http_code}' "$@" || true; }

pcurl -o "$out/small" "http://127.0.0.1:$O1/small.txt"
rc_check "GET small body through veskproxy and squid, byte for byte" rc_same "$out/small" "$root/small.txt"
pcurl -o "$out/big" "http://127.0.0.1:$O1/big.bin"
rc_check "GET 10 MiB body through both proxies, byte for byte" rc_same "$out/big" "$root/big.bin"
pcurl -o "$out/bigc" "http://127.0.0.1:$O1/big.bin?chunked"
rc_check "GET 10 MiB chunked body through both proxies, byte for byte" rc_same "$out/bigc" "$root/big.bin"
pcurl -o "$out/post" -H 'Expect: 100-continue' --data-binary "@$RC_DIR/post.bin" "http://127.0.0.1:$O1/echo"
rc_check "POST 1 MiB through both proxies echoed byte for byte" rc_same "$out/post" "$RC_DIR/post.bin"
pcurl -I -o "$out/head" "http://127.0.0.1:$O1/big.bin"
rc_check "HEAD through both proxies answered 200" grep -q '^HTTP/1\.[01] 200' "$out/head"
rc_check "HEAD through both proxies keeps the Content-Length" grep -qi '^Content-Length: 10485760' "$out/head"
pcurl --proxy1.0 "127.0.0.1:$P" -o "$out/big10" "http://127.0.0.1:$O1/big.bin"
rc_check "--proxy1.0 GET 10 MiB through both proxies, byte for byte" rc_same "$out/big10" "$root/big.bin"

# What the origin receives: squid's Via, the proxy's User-Agent, the Host of the URI.
pcurl -o "$out/headers" "http://127.0.0.1:$O1/headers?via=squid"
tr -d '\r' <"$out/headers" >"$out/headers.txt"
rc_check "the origin got the request in origin form" test "$(head -n 1 "$out/headers.txt")" = "GET /headers?via=squid HTTP/1.1"
rc_check "the origin got squid's Via line" grep -qiE '^Via: .*(rc-squid|squid)' "$out/headers.txt"
rc_check "the origin got the proxy's User-Agent" grep -qix "User-Agent: $RC_MARK" "$out/headers.txt"
rc_check "the origin got the Host of the URI" grep -qx "Host: 127.0.0.1:$O1" "$out/headers.txt"

# Two hosts on one kept-alive client connection, both through squid.
pcurl -w '%{num_connects}\n' -o "$out/ka1" "http://127.0.0.1:$O1/headers?ka=1" \
    -o "$out/ka2" "http://127.0.0.2:$O2/headers?ka=2" -o "$out/ka3" "http://127.0.0.2:$O2/small.txt" >"$out/ka.connects"
rc_check "keep-alive through squid: first request reached 127.0.0.1" grep -q "^Host: 127.0.0.1:$O1" "$out/ka1"
rc_check "keep-alive through squid: second request reached 127.0.0.2" grep -q "^Host: 127.0.0.2:$O2" "$out/ka2"
rc_check "keep-alive through squid: third body byte for byte" rc_same "$out/ka3" "$root/small.txt"

# Squid's answer for a host it cannot resolve comes back to the client from squid.
start=$(date +%s%N)
pcurl -o "$out/invalid" -D "$out/invalid.h" "http://no-such-host.invalid/x" || true
ms=$((($(date +%s%N) - start) / 1000000))
rc_check "an unresolvable host gets squid's error answer (5xx)" grep -qE '^HTTP/1\.[01] 5[0-9][0-9]' "$out/invalid.h"
rc_check "the error answer is squid's own" grep -qi '^X-Squid-Error:' "$out/invalid.h"
rc_check "the unresolvable host ended within 15 s (${ms} ms)" test "$ms" -lt 15000

# Squid saw every request with its absolute URI, so each went through it; the origins saw
# every request with squid's Via and the proxy's User-Agent.
sleep 0.3 # squid writes its access log line after the transaction
for path in small.txt big.bin 'big.bin?chunked' echo 'headers?via=squid'; do
    rc_check "squid logged http://127.0.0.1:$O1/$path" grep -qF " http://127.0.0.1:$O1/$path " "$sq/access.log"
done
rc_check "squid logged the second host" grep -qF " http://127.0.0.2:$O2/headers?ka=2 " "$sq/access.log"
rc_check "squid logged the unresolvable host" grep -qF " http://no-such-host.invalid/x " "$sq/access.log"
lines=$(cat "$RC_DIR/origin1-requests.log" "$RC_DIR/origin2-requests.log" | wc -l)
foreign=$(cat "$RC_DIR/origin1-requests.log" "$RC_DIR/origin2-requests.log" |
    awk -F'\t' -v m="$RC_MARK" '$4 != m || $5 !~ /squid/' | wc -l)
rc_check "every request the origins saw ($lines) came through veskproxy and squid ($foreign did not)" \
    test "$lines" -gt 0 -a "$foreign" = 0

rc_stop_proxy
rc_done

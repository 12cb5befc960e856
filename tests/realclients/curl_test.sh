#!/usr/bin/env bash
# curl through the proxy: small and 10 MiB bodies byte for byte (Content-Length, chunked,
# ended by the origin's close), a 1 MiB POST with "Expect: 100-continue", HEAD, HTTP/1.0 to
# the proxy, two hosts on one kept-alive connection, what the origin receives, and errors.
# With VP_RC_CACHE=1 the same checks run three times with the cache on: fresh (--cache on
# --head off, an empty cache), repeated against the same proxy (the cacheable answers come
# from the cache: TCP_HIT in the access log, no GET at the origin), and repeated by a second
# proxy on the same folder with --head on (TCP_REFRESH_UNMODIFIED, only HEAD at the origin).
source "$(dirname "$0")/common.sh" || exit 1
rc_need curl cmp
CACHED=${VP_RC_CACHE:-0}

root="$RC_DIR/root"
mkdir -p "$root"
printf 'Hello through veskproxy.\r\nA second line.\n' >"$root/small.txt"
head -c 10485760 /dev/urandom >"$root/big.bin"
# Modified two days ago: without Cache-Control the copies are fresh by the heuristic (a tenth
# of that age), so a repeated pass is served without validation.
touch -d '2 days ago' "$root"/*
head -c 1048576 /dev/urandom >"$RC_DIR/post.bin"

rc_start_origin origin1 127.0.0.1 "$root"
O1=$ORIGIN_PORT
rc_start_origin origin2 127.0.0.2 "$root"
O2=$ORIGIN_PORT
if [ "$CACHED" = 1 ]; then
    rc_make_cache_db
    RC_PROXY_FLAGS=(--cache on --head off)
fi
rc_start_proxy
P=$PROXY_PORT

out="$RC_DIR/out"
mkdir -p "$out"
# curl through the proxy; every transfer must end within 30 s. A transfer that fails shows
# in the check of what it should have brought.
pcurl() { curl -sS --max-time 30 --proxy "http://127.0.0.1:$P" "$@" || true; }
code_of() { pcurl -o /dev/null -w '%{http_code}' "$@"; }

# The answers the cache may store: complete 200 answers to GET, without credentials or
# cookies, framed by length or chunked, with validators (/headers has none: never stored). A
# repeated pass gets each of them from the cache.
CACHEABLE=("http://127.0.0.1:$O1/small.txt" "http://127.0.0.1:$O1/big.bin" "http://127.0.0.1:$O1/big.bin?chunked"
    "http://127.0.0.2:$O2/big.bin")

# client_pass NAME: every client check once; the names of the checks carry NAME.
client_pass() {
    local T="[$1] " o1_before o2_before
    [ "$CACHED" = 1 ] || T=""
    o1_before=$(wc -l <"$RC_DIR/origin1-requests.log")
    o2_before=$(wc -l <"$RC_DIR/origin2-requests.log")
    rm -f "$out"/*

    # Bodies byte for byte.
    rc_check "${T}GET small body, status 200" test "$(code_of "http://127.0.0.1:$O1/small.txt")" = 200
    pcurl -o "$out/small" "http://127.0.0.1:$O1/small.txt"
    rc_check "${T}GET small body byte for byte" rc_same "$out/small" "$root/small.txt"
    pcurl -o "$out/big1" "http://127.0.0.1:$O1/big.bin"
    rc_check "${T}GET 10 MiB body byte for byte" rc_same "$out/big1" "$root/big.bin"
    pcurl -o "$out/big2" "http://127.0.0.1:$O1/big.bin"
    rc_check "${T}GET 10 MiB body again, byte for byte" rc_same "$out/big2" "$root/big.bin"
    pcurl -o "$out/big-chunked" -D "$out/big-chunked.h" "http://127.0.0.1:$O1/big.bin?chunked"
    rc_check "${T}GET 10 MiB chunked body byte for byte" rc_same "$out/big-chunked" "$root/big.bin"
    start=$(date +%s%N)
    pcurl -o "$out/big-close" "http://127.0.0.1:$O1/big.bin?close"
    ms=$((($(date +%s%N) - start) / 1000000))
    rc_check "${T}GET 10 MiB body ended by the origin's close, byte for byte" rc_same "$out/big-close" "$root/big.bin"
    rc_check "${T}the close-delimited transfer ended for curl (${ms} ms)" test "$ms" -lt 10000

    # POST: 1 MiB with "Expect: 100-continue", and a small one without.
    pcurl -o "$out/post" -H 'Expect: 100-continue' -H 'Content-Type: application/octet-stream' \
        --data-binary "@$RC_DIR/post.bin" "http://127.0.0.1:$O1/echo"
    rc_check "${T}POST 1 MiB with Expect: 100-continue echoed byte for byte" rc_same "$out/post" "$RC_DIR/post.bin"
    pcurl -o "$out/post-small" --data-binary 'name=value&x=1' "http://127.0.0.1:$O1/echo"
    rc_check "${T}small POST echoed" test "$(cat "$out/post-small")" = 'name=value&x=1'

    # HEAD: the header of the 10 MiB file, no body, and the transfer ends.
    pcurl -I -o "$out/head" "http://127.0.0.1:$O1/big.bin"
    rc_check "${T}HEAD answered 200" grep -q '^HTTP/1\.[01] 200' "$out/head"
    rc_check "${T}HEAD keeps the Content-Length of the body" grep -qi '^Content-Length: 10485760' "$out/head"
    pcurl -I -o "$out/head2" "http://127.0.0.1:$O1/small.txt"
    rc_check "${T}a second HEAD answered 200" grep -q '^HTTP/1\.[01] 200' "$out/head2"

    # HTTP/1.0 towards the proxy.
    pcurl --proxy1.0 "127.0.0.1:$P" -o "$out/small10" "http://127.0.0.1:$O1/small.txt"
    rc_check "${T}--proxy1.0 GET small body byte for byte" rc_same "$out/small10" "$root/small.txt"
    pcurl --proxy1.0 "127.0.0.1:$P" -o "$out/big10" "http://127.0.0.1:$O1/big.bin"
    rc_check "${T}--proxy1.0 GET 10 MiB body byte for byte" rc_same "$out/big10" "$root/big.bin"
    pcurl --proxy1.0 "127.0.0.1:$P" -o "$out/big10c" "http://127.0.0.1:$O1/big.bin?chunked"
    rc_check "${T}--proxy1.0 GET 10 MiB chunked body byte for byte" rc_same "$out/big10c" "$root/big.bin"
    pcurl --proxy1.0 "127.0.0.1:$P" -o "$out/post10" --data-binary "@$RC_DIR/post.bin" "http://127.0.0.1:$O1/echo"
    rc_check "${T}--proxy1.0 POST 1 MiB echoed byte for byte" rc_same "$out/post10" "$RC_DIR/post.bin"

    # What the origin receives: origin form, the Host of the URI, the proxy's User-Agent, and
    # no Proxy-Authorization (curl sends one with --proxy-user).
    pcurl --proxy-user 'someone:secret' -o "$out/headers" "http://127.0.0.1:$O1/headers?a=1"
    tr -d '\r' <"$out/headers" >"$out/headers.txt"
    rc_check "${T}the origin got the request line in origin form" \
        test "$(head -n 1 "$out/headers.txt")" = "GET /headers?a=1 HTTP/1.1"
    rc_check "${T}the origin got the Host of the URI" grep -qx "Host: 127.0.0.1:$O1" "$out/headers.txt"
    rc_check "${T}the origin got the proxy's User-Agent" grep -qix "User-Agent: $RC_MARK" "$out/headers.txt"
    rc_check "${T}no Proxy-Authorization reached the origin" bash -c "! grep -qi '^Proxy-Authorization:' '$out/headers.txt'"

    # Two hosts on one kept-alive connection to the proxy: curl reuses its proxy connection.
    pcurl -w '%{num_connects}\n' \
        -o "$out/ka1" "http://127.0.0.1:$O1/headers" \
        -o "$out/ka2" "http://127.0.0.2:$O2/headers" \
        -o "$out/ka3" "http://127.0.0.1:$O1/small.txt" \
        -o "$out/ka4" "http://127.0.0.2:$O2/big.bin" >"$out/ka.connects"
    rc_check "${T}keep-alive: first request went to 127.0.0.1" grep -q "^Host: 127.0.0.1:$O1" "$out/ka1"
    rc_check "${T}keep-alive: second request went to 127.0.0.2" grep -q "^Host: 127.0.0.2:$O2" "$out/ka2"
    rc_check "${T}keep-alive: third body byte for byte" rc_same "$out/ka3" "$root/small.txt"
    rc_check "${T}keep-alive: fourth body (10 MiB from 127.0.0.2) byte for byte" rc_same "$out/ka4" "$root/big.bin"
    connects=$(awk '{ n += $1 } END { print n + 0 }' "$out/ka.connects")
    rc_check "${T}keep-alive: four requests to two hosts took one connection to the proxy (took $connects)" \
        test "$connects" = 1

    # Errors: the origin's 404 passes; a name that does not resolve ends within a few seconds.
    rc_check "${T}the origin's 404 reaches curl" test "$(code_of "http://127.0.0.1:$O1/missing.txt")" = 404
    start=$(date +%s%N)
    code=$(code_of "http://no-such-host.invalid/")
    ms=$((($(date +%s%N) - start) / 1000000))
    rc_check "${T}a host that does not resolve gets no 2xx (got $code)" test "${code:0:1}" != 2
    rc_check "${T}a host that does not resolve ends within 10 s (${ms} ms)" test "$ms" -lt 10000
    port_closed=$(rc_free_port)
    start=$(date +%s%N)
    code=$(code_of "http://127.0.0.1:$port_closed/")
    ms=$((($(date +%s%N) - start) / 1000000))
    rc_check "${T}a refused origin connection gets no 2xx (got $code)" test "${code:0:1}" != 2
    rc_check "${T}a refused origin connection ends within 10 s (${ms} ms)" test "$ms" -lt 10000

    # Every request the origins saw in this pass came through the proxy.
    tail -n +"$((o1_before + 1))" "$RC_DIR/origin1-requests.log" >"$out/origin1.seen"
    tail -n +"$((o2_before + 1))" "$RC_DIR/origin2-requests.log" >"$out/origin2.seen"
    seen=$(cat "$out/origin1.seen" "$out/origin2.seen" | wc -l)
    foreign=$(cat "$out/origin1.seen" "$out/origin2.seen" | awk -F'\t' -v m="$RC_MARK" '$4 != m' | wc -l)
    rc_check "${T}every request the origins saw ($seen) came through the proxy" test "$seen" -gt 0 -a "$foreign" = 0
    # /headers has neither freshness nor a validator: every pass asks the origin.
    want_headers=3
    headers_lines=$(awk -F'\t' '$1 == "GET" && $2 ~ /^\/headers/' "$out/origin1.seen" "$out/origin2.seen" | wc -l)
    rc_check "${T}the origins saw $want_headers GET of /headers (saw $headers_lines)" test "$headers_lines" = "$want_headers"
    post_lines=$(awk -F'\t' '$1 == "POST"' "$out/origin1.seen" | wc -l)
    rc_check "${T}the origin saw the three POSTs (saw $post_lines)" test "$post_lines" = 3
}

# The end of a pass in the access log: a request for a URL of its own.
end_of_pass() { rc_access_log_pass "$1" "http://127.0.0.1:$O1/missing.txt?end-of-pass=$1"; }

client_pass fresh
if [ "$CACHED" = 1 ]; then
    end_of_pass fresh
    client_pass repeat
    end_of_pass repeat
    rc_check "[repeat] every cacheable answer came from the cache (TCP_HIT)" \
        rc_all_from_cache repeat TCP_HIT "${CACHEABLE[@]}"
    rc_stop_proxy
    # A second proxy on the same folder, validating each copy with a conditional GET.
    RC_PROXY_FLAGS=(--cache on --head on)
    rc_start_proxy
    P=$PROXY_PORT
    o1_lines=$(wc -l <"$RC_DIR/origin1-requests.log")
    client_pass validated
    end_of_pass validated
    rc_check "[validated] every cacheable answer came from the cache after a 304 (TCP_REFRESH_UNMODIFIED)" \
        rc_all_from_cache validated TCP_REFRESH_UNMODIFIED "${CACHEABLE[@]}"
    validations=$(tail -n +"$((o1_lines + 1))" "$RC_DIR/origin1-requests.log" | awk -F'\t' '$1 == "GET" && $2 == "/small.txt" && $7 == 304' | wc -l)
    rc_check "[validated] the origin answered small.txt's conditional GET with 304 ($validations)" test "$validations" -ge 1
fi

rc_stop_proxy
rc_done

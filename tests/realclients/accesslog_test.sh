#!/usr/bin/env bash
# The access log of the real proxy over a known sequence of curl requests: a miss, a hit
# (--cache on --head off), an OPTIONS answered 404 by the proxy, a 407, an authenticated
# request, tunnels (HTTPS to a TLS origin, plain HTTP through CONNECT), a CONNECT refused
# with 403, an aborted download; then a second proxy on the same folder with --head on: a
# validated hit, a copy the validation finds modified, and the aborted resource fetched
# whole. Each line's result code, status, method, URL, user, hierarchy, content type and,
# where curl can tell, byte count are exactly as expected. After logrotate's "mv" and a
# SIGHUP the proxy writes a new access.log. No password and no credentials appear in any
# file the proxy wrote.
source "$(dirname "$0")/common.sh" || exit 1
rc_need curl cmp openssl

root="$RC_DIR/root"
mkdir -p "$root"
printf 'The first version of the document.\n' >"$root/doc.txt"
printf 'Only for a user.\n' >"$root/private.txt"
printf 'Through a plain tunnel.\n' >"$root/plain.txt"
head -c 10485760 /dev/urandom >"$root/big.bin"
# Modified two days ago: without Cache-Control the copies are fresh by the heuristic (a tenth
# of that age), so the hits need no validation.
touch -d '2 days ago' "$root"/*

rc_start_origin origin 127.0.0.1 "$root"
O=$ORIGIN_PORT
rc_start_tls_origin tls 127.0.0.1 "$root"
T=$TLS_PORT
USER_NAME=loguser
USER_PASSWORD='Log-Secret:pass 7'
WRONG_PASSWORD='Wrong-Secret-9'
rc_make_user_file "$USER_NAME" "$USER_PASSWORD"
rc_make_cache_db
RC_PROXY_FLAGS=(--cache on --head off)
rc_start_proxy "TunnelPorts=$T,$O" UseAuthentication=-1
P=$PROXY_PORT
LOG="$RC_APP/access.log"
started=$(date +%s)

out="$RC_DIR/out"
mkdir -p "$out"
U="http://127.0.0.1:$O"
EXPECTED=() # one entry per line: client, code/status, bytes or "-", method, URL, user, hierarchy/peer, type
expect() { EXPECTED+=("$*"); }

# pcurl ARGS...: curl through the proxy; prints the bytes curl received (header and body).
pcurl() {
    curl -sS --max-time 30 --proxy "http://127.0.0.1:$P" -w '%{size_header} %{size_download}\n' "$@" |
        tail -n 1 | awk '{ print $1 + $2 }'
}

# wait_for_line N: the proxy writes its lines in batches; wait (5 s at most) for the Nth.
wait_for_line() {
    rc_access_log_wait "$LOG" "$1" || rc_fail "the access log did not get line $1 within 5 s"
}

# 1. A miss: fetched from the origin. The line must appear within a second and a half.
bytes=$(pcurl -o "$out/doc1" "$U/doc.txt")
t0=$(date +%s%N)
wait_for_line 1
late=$((($(date +%s%N) - t0) / 1000000))
rc_check "the first line was written $late ms after the request ended (at most 1500)" test "$late" -le 1500
rc_check "miss: body byte for byte" rc_same "$out/doc1" "$root/doc.txt"
expect "127.0.0.1 TCP_MISS/200 $bytes GET $U/doc.txt - HIER_DIRECT/127.0.0.1 text/plain"

# 2. A hit: served from the cache, no validation.
bytes=$(pcurl -o "$out/doc2" "$U/doc.txt")
rc_check "hit: body byte for byte" rc_same "$out/doc2" "$root/doc.txt"
expect "127.0.0.1 TCP_HIT/200 $bytes GET $U/doc.txt - HIER_NONE/- text/plain"
gets=$(grep -c $'^GET\t/doc.txt\t' "$RC_DIR/origin-requests.log" || true)
rc_check "the origin saw one GET for the miss and the hit ($gets)" test "$gets" = 1

# 3. OPTIONS: the proxy answers 404 itself.
bytes=$(pcurl -X OPTIONS -o "$out/options" "$U/doc.txt")
expect "127.0.0.1 NONE/404 $bytes OPTIONS $U/doc.txt - HIER_NONE/- text/html"

# 4. A client that is not this machine with a wrong password: 407.
bytes=$(pcurl --interface 127.0.0.2 --proxy-user "$USER_NAME:$WRONG_PASSWORD" -o "$out/denied" "$U/private.txt")
expect "127.0.0.2 TCP_DENIED/407 $bytes GET $U/private.txt - HIER_NONE/- text/html"

# 5. The same client with the user's password: fetched, and the line names the user.
bytes=$(pcurl --interface 127.0.0.2 --proxy-user "$USER_NAME:$USER_PASSWORD" -o "$out/private" "$U/private.txt")
rc_check "authenticated request: body byte for byte" rc_same "$out/private" "$root/private.txt"
expect "127.0.0.2 TCP_MISS/200 $bytes GET $U/private.txt $USER_NAME HIER_DIRECT/127.0.0.1 text/plain"

# 6. An HTTPS tunnel: the established line and whatever TLS carried; curl cannot count the
# TLS bytes, so the line's count is checked against the body below.
pcurl -k -o "$out/tls" "https://127.0.0.1:$T/plain.txt" >/dev/null
rc_check "HTTPS tunnel: body byte for byte" rc_same "$out/tls" "$root/plain.txt"
expect "127.0.0.1 TCP_TUNNEL/200 - CONNECT 127.0.0.1:$T - HIER_DIRECT/127.0.0.1 -"
TLS_LINE=${#EXPECTED[@]}

# 7. Plain HTTP through a tunnel (curl --proxytunnel): the bytes to the client are exactly the
# established line and the origin's answer, which curl counts.
bytes=$(pcurl -p -o "$out/plain" "$U/plain.txt")
rc_check "plain tunnel: body byte for byte" rc_same "$out/plain" "$root/plain.txt"
expect "127.0.0.1 TCP_TUNNEL/200 $bytes CONNECT 127.0.0.1:$O - HIER_DIRECT/127.0.0.1 -"

# 8. A CONNECT to a port that is not listed: 403, counted as read off the socket.
timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n" >&3
    cat <&3' _ "$P" >"$out/refused" || rc_fail "the 403 answer did not end with the proxy's close"
expect "127.0.0.1 TCP_DENIED/403 $(wc -c <"$out/refused") CONNECT 127.0.0.1:22 - HIER_NONE/- text/html"

# 9. An aborted download: the origin sends the first 64 KiB, then pauses for six seconds;
# curl gives up after four (one, then two, were too short for the first 64 KiB on a machine
# loaded by several test suites at once). What the proxy sent before that, curl got.
bytes=$(curl -sS --max-time 4 --proxy "http://127.0.0.1:$P" -o "$out/partial" \
    -w '%{size_header} %{size_download}\n' "$U/big.bin?pause" 2>/dev/null | awk '{ print $1 + $2 }' || true)
got=$(stat -c %s "$out/partial" 2>/dev/null || echo 0)
rc_check "the aborted download got the first 64 KiB of the body ($got bytes)" test "$got" = 65536
expect "127.0.0.1 TCP_MISS_ABORTED/200 $bytes GET $U/big.bin?pause - HIER_DIRECT/127.0.0.1 application/octet-stream"
ABORTED_LINE=${#EXPECTED[@]}
wait_for_line "$ABORTED_LINE"

# 10. logrotate: the file is moved away, one more request, SIGHUP, one more request. The
# line before the signal belongs to the moved file, the one after it to a new access.log.
mv "$LOG" "$LOG.1"
bytes=$(pcurl -o "$out/doc3" "$U/doc.txt")
expect "127.0.0.1 TCP_HIT/200 $bytes GET $U/doc.txt - HIER_NONE/- text/plain"
ROTATED=("${EXPECTED[@]}")
EXPECTED=()
kill -HUP "$PROXY_PID"
for k in $(seq 50); do
    [ -e "$LOG" ] && break
    sleep 0.1
done
rc_check "after SIGHUP the proxy made a new access.log" test -f "$LOG"
rc_check "the proxy still runs after SIGHUP" kill -0 "$PROXY_PID"
bytes=$(pcurl -o "$out/doc4" "$U/doc.txt")
expect "127.0.0.1 TCP_HIT/200 $bytes GET $U/doc.txt - HIER_NONE/- text/plain"
rc_stop_proxy

# A second proxy on the same folder, validating every copy before it serves it.
RC_PROXY_FLAGS=(--cache on --head on)
rc_start_proxy "TunnelPorts=$T,$O" UseAuthentication=-1
P=$PROXY_PORT
origin_lines=$(wc -l <"$RC_DIR/origin-requests.log")

# 11. A validated hit: the origin answers the conditional GET "304 Not Modified".
bytes=$(pcurl -o "$out/doc5" "$U/doc.txt")
rc_check "validated hit: body byte for byte" rc_same "$out/doc5" "$root/doc.txt"
expect "127.0.0.1 TCP_REFRESH_UNMODIFIED/200 $bytes GET $U/doc.txt - HIER_DIRECT/127.0.0.1 text/plain"
seen=$(tail -n +"$((origin_lines + 1))" "$RC_DIR/origin-requests.log" | cut -f 1,2 | tr '\t' ' ' | paste -sd ,)
seen=$(tail -n +"$((origin_lines + 1))" "$RC_DIR/origin-requests.log" | cut -f 1,2,7 | tr '\t' ' ' | paste -sd ,)
rc_check "the origin saw only the conditional GET and answered 304 ($seen)" test "$seen" = "GET /doc.txt 304"

# 12. The document changes (another size, a later time): the validation finds it modified.
printf 'The second, longer version of the document.\n' >"$root/doc.txt"
touch -d '+2 seconds' "$root/doc.txt"
origin_lines=$(wc -l <"$RC_DIR/origin-requests.log")
bytes=$(pcurl -o "$out/doc6" "$U/doc.txt")
rc_check "modified: the new body byte for byte" rc_same "$out/doc6" "$root/doc.txt"
expect "127.0.0.1 TCP_REFRESH_MODIFIED/200 $bytes GET $U/doc.txt - HIER_DIRECT/127.0.0.1 text/plain"
seen=$(tail -n +"$((origin_lines + 1))" "$RC_DIR/origin-requests.log" | cut -f 1,2,7 | tr '\t' ' ' | paste -sd ,)
rc_check "the conditional GET alone brought the new version ($seen)" test "$seen" = "GET /doc.txt 200"

# 13. What the aborted download left is never served: the next request is a miss, whole.
bytes=$(pcurl -o "$out/big" "$U/big.bin?pause")
rc_check "after the aborted download: 10 MiB byte for byte" rc_same "$out/big" "$root/big.bin"
expect "127.0.0.1 TCP_MISS/200 $bytes GET $U/big.bin?pause - HIER_DIRECT/127.0.0.1 application/octet-stream"
rc_stop_proxy
finished=$(date +%s)

# compare_log FILE EXPECTED...: the file has exactly the expected lines, in order, each with
# the ten fields of the layout; "-" as expected bytes: not known to curl, not compared.
compare_log() {
    local file=$1 n=0 line want f
    shift
    local -a fields wants
    local count
    count=$(wc -l <"$file")
    if [ "$count" != $# ]; then
        echo "  $file has $count lines, expected $#:"
        sed 's/^/    /' "$file"
        return 1
    fi
    while IFS= read -r line; do
        want=${1:-}
        shift
        n=$((n + 1))
        read -r -a fields <<<"$line"
        read -r -a wants <<<"$want"
        if [ "${#fields[@]}" != 10 ]; then
            echo "  line $n has ${#fields[@]} fields: $line"
            return 1
        fi
        if ! [[ ${fields[0]} =~ ^[0-9]+\.[0-9]{3}$ ]] || [ "${fields[0]%.*}" -lt "$((started - 1))" ] ||
            [ "${fields[0]%.*}" -gt "$((finished + 1))" ] || ! [[ ${fields[1]} =~ ^[0-9]+$ ]]; then
            echo "  line $n: time or elapsed field wrong: $line"
            return 1
        fi
        for f in 0 1 2 3 4 5 6 7; do
            [ "${wants[f]}" = - ] && [ "$f" = 2 ] && continue
            if [ "${fields[f + 2]}" != "${wants[f]}" ]; then
                echo "  line $n field $((f + 3)) is '${fields[f + 2]}', expected '${wants[f]}':"
                echo "    $line"
                return 1
            fi
        done
    done <"$file"
}

rc_check "the moved file access.log.1 has exactly the ${#ROTATED[@]} expected lines" compare_log "$LOG.1" "${ROTATED[@]}"
rc_check "the new access.log has exactly the ${#EXPECTED[@]} expected lines" compare_log "$LOG" "${EXPECTED[@]}"

# The count curl could not check: the HTTPS tunnel carried the established line, the body
# and TLS's own bytes. The aborted download lasted as long as curl waited.
tls_bytes=$(sed -n "${TLS_LINE}p" "$LOG.1" | awk '{ print $5 }')
body=$(stat -c %s "$root/plain.txt")
rc_check "the HTTPS tunnel's byte count ($tls_bytes) covers the established line and the body" \
    test "$tls_bytes" -gt $((39 + body)) -a "$tls_bytes" -lt $((39 + body + 65536))
aborted_ms=$(sed -n "${ABORTED_LINE}p" "$LOG.1" | awk '{ print $2 }')
rc_check "the aborted download's elapsed time ($aborted_ms ms) spans curl's four seconds" test "$aborted_ms" -ge 3800

# No password and no credentials in anything the proxy wrote: both access logs, its standard
# error, and every file of its folder (the user file keeps its entries scrambled).
secrets=("$USER_PASSWORD" "$WRONG_PASSWORD" "$(printf '%s' "$USER_NAME:$USER_PASSWORD" | base64 -w0)"
    "$(printf '%s' "$USER_NAME:$WRONG_PASSWORD" | base64 -w0)")
for secret in "${secrets[@]}"; do
    found=$(grep -rlF -- "$secret" "$RC_APP" "$RC_DIR/proxy.log" 2>/dev/null || true)
    rc_check "'$secret' appears in no file the proxy wrote${found:+ (found in $found)}" test -z "$found"
done
rc_check "no Authorization value in the access logs" bash -c "! grep -qi 'Basic' '$LOG' '$LOG.1'"

rc_done

#!/usr/bin/env bash
# HTTPS through the proxy's CONNECT tunnels, with curl: TLS origins (openssl s_server with a
# self-signed certificate made here) on ports listed in TunnelPorts; small and 10 MiB files
# byte for byte from two hosts; the TLS session is the origin's own, end to end; a port not
# in the list gets 403 naming it, a listed port nobody listens on gets 502; a client that goes
# away mid-tunnel takes the origin's connection with it; with UseAuthentication on, CONNECT
# from 127.0.0.2 gets 407 and passes with the user's password, and the origin receives only
# the bytes the client sent inside the tunnel.
source "$(dirname "$0")/common.sh" || exit 1
rc_need curl cmp openssl ss

root="$RC_DIR/root"
mkdir -p "$root"
printf 'Hello through the tunnel.\r\nA second line.\n' >"$root/small.txt"
head -c 10485760 /dev/urandom >"$root/big.bin"

rc_make_cert
rc_start_tls_origin tls1 127.0.0.1 "$root"
T1=$TLS_PORT
rc_start_tls_origin tls2 127.0.0.2 "$root"
T2=$TLS_PORT
rc_start_tls_origin hold 127.0.0.1 "$root" interactive
TH=$TLS_PORT
HOLD_PID=$TLS_PID
NOBODY=$(rc_free_port) # listed, but nothing listens there
rc_start_proxy "TunnelPorts=$T1, $T2,$TH,$NOBODY"
P=$PROXY_PORT

out="$RC_DIR/out"
mkdir -p "$out"
# curl through the proxy to an https URL: curl sends CONNECT and speaks TLS inside the tunnel.
tcurl() { curl -sS --max-time 30 --proxy "http://127.0.0.1:$P" "$@"; }

# Small and 10 MiB bodies, byte for byte, from two hosts; the answer to the CONNECT is 200.
codes=$(tcurl -k -o "$out/small" -w '%{http_connect} %{http_code}' "https://127.0.0.1:$T1/small.txt" || true)
rc_check "CONNECT answered 200, then the origin's 200 over TLS (got $codes)" test "$codes" = "200 200"
rc_check "HTTPS small body through the tunnel byte for byte" rc_same "$out/small" "$root/small.txt"
tcurl -k -o "$out/big1" "https://127.0.0.1:$T1/big.bin" || true
rc_check "HTTPS 10 MiB body through the tunnel byte for byte" rc_same "$out/big1" "$root/big.bin"
tcurl -k -o "$out/big2" "https://127.0.0.2:$T2/big.bin" || true
rc_check "HTTPS 10 MiB body from a second host (127.0.0.2) byte for byte" rc_same "$out/big2" "$root/big.bin"
tcurl -k -o "$out/small2" "https://127.0.0.2:$T2/small.txt" || true
rc_check "HTTPS small body from the second host byte for byte" rc_same "$out/small2" "$root/small.txt"
rc_check "origin 127.0.0.1 served both files itself" bash -c \
    "grep -qx 'FILE:small.txt' '$RC_DIR/tls1.log' && grep -qx 'FILE:big.bin' '$RC_DIR/tls1.log'"
rc_check "origin 127.0.0.2 served both files itself" bash -c \
    "grep -qx 'FILE:small.txt' '$RC_DIR/tls2.log' && grep -qx 'FILE:big.bin' '$RC_DIR/tls2.log'"

# The TLS session is the origin's: its certificate verifies against the test's own, and
# without it curl refuses the connection (the proxy does not stand in for the origin).
tcurl --cacert "$RC_DIR/tls/cert.pem" -o "$out/verified" "https://127.0.0.1:$T1/small.txt" || true
rc_check "the origin's certificate verifies through the tunnel (subjectAltName IP:127.0.0.1)" \
    rc_same "$out/verified" "$root/small.txt"
status=0
tcurl -o /dev/null "https://127.0.0.1:$T1/small.txt" 2>"$out/unverified.err" || status=$?
rc_check "without the certificate curl refuses the self-signed origin (curl exit $status)" test "$status" = 60

# raw_connect TARGET: a CONNECT request with nothing after it; the whole answer, up to the
# proxy's close, lands in $out/raw (a proxy that does not close gets cut after 5 s: exit 124).
raw_connect() {
    local status=0
    timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf "CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" "$2" "$2" >&3
        cat <&3' _ "$P" "$1" >"$out/raw" || status=$?
    RAW_STATUS=$status
    tr -d '\r' <"$out/raw" >"$out/raw.txt"
}

# A port that is not listed: 403, the body names the port, and the connection closes.
code=$(tcurl -k -o /dev/null -w '%{http_connect}' "https://127.0.0.1:22/" 2>/dev/null || true)
rc_check "curl's CONNECT to port 22 gets 403 (got $code)" test "$code" = 403
raw_connect "127.0.0.1:22"
rc_check "the proxy closed the connection after the 403 (exit $RAW_STATUS)" test "$RAW_STATUS" = 0
rc_check "CONNECT to port 22: status line 403" grep -qE '^HTTP/1\.[01] 403 ' "$out/raw.txt"
rc_check "CONNECT to port 22: the body names the refused port" bash -c \
    "sed '1,/^\$/d' '$out/raw.txt' | grep -qw 22"
rc_check "CONNECT to port 22: Content-Length is the body's length" bash -c \
    "test \"\$(sed -n 's/^Content-Length: *//Ip' '$out/raw.txt')\" = \"\$(sed '1,/^\r\$/d' '$out/raw' | wc -c)\""

# A listed port where nothing listens: 502 with a one-line body, then the close.
raw_connect "127.0.0.1:$NOBODY"
rc_check "the proxy closed the connection after the 502 (exit $RAW_STATUS)" test "$RAW_STATUS" = 0
rc_check "CONNECT to a listed port nobody listens on: HTTP/1.1 502 Bad Gateway" \
    test "$(head -n 1 "$out/raw.txt")" = "HTTP/1.1 502 Bad Gateway"
body_lines=$(sed '1,/^$/d' "$out/raw.txt" | grep -c . || true)
rc_check "the 502 has a one-line body (got $body_lines lines)" test "$body_lines" = 1

# established_at PORT: connections in state ESTABLISHED whose local port is PORT (the
# origin's side of tunnels to it).
established_at() { ss -Htn state established "( sport = :$1 )" | grep -c . || true; }

# hold_tunnel [CURL ARGS...]: curl asks the interactive origin for a page it never answers;
# returns once the origin has received the request, which it writes to its log.
hold_tunnel() {
    local before k
    before=$(grep -c '^GET /held' "$RC_DIR/hold.log" || true)
    curl -sS -k --max-time 60 --proxy "http://127.0.0.1:$P" "$@" -o "$out/held" "https://127.0.0.1:$TH/held" \
        2>"$out/held.err" &
    HELD_CURL=$!
    RC_PIDS+=("$HELD_CURL")
    for k in $(seq 100); do
        [ "$(grep -c '^GET /held' "$RC_DIR/hold.log" || true)" -gt "$before" ] && return 0
        kill -0 "$HELD_CURL" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

# wait_no_established PORT: up to 5 s for the origin's side of every tunnel to it to close.
wait_no_established() {
    local k
    for k in $(seq 50); do
        [ "$(established_at "$1")" = 0 ] && return 0
        sleep 0.1
    done
    return 1
}

rc_check "a tunnel to the interactive origin is up and carried curl's request" hold_tunnel
rc_check "the origin's side of the tunnel is established ($(established_at "$TH") connection)" \
    test "$(established_at "$TH")" = 1
rc_stop_pid "$HELD_CURL"
rc_check "after curl went away mid-tunnel the origin's connection closed too" wait_no_established "$TH"
rc_check "the origin saw its client go" bash -c "grep -qE '^(CONNECTION CLOSED|DONE)$' '$RC_DIR/hold.log'"
rc_check "the interactive origin still runs (it only lost its client)" kill -0 "$HOLD_PID"
tcurl -k -o "$out/after" "https://127.0.0.1:$T1/small.txt" || true
rc_check "the proxy tunnels again after that" rc_same "$out/after" "$root/small.txt"
rc_stop_proxy

# With UseAuthentication on: this machine's own address needs no password, 127.0.0.2 does.
USER_NAME=tunneluser
USER_PASSWORD='Tun:nel pass-42'
rc_make_user_file "$USER_NAME" "$USER_PASSWORD"
rc_check "the user file is readable by its owner only" test "$(stat -c %a "$RC_APP/UserList.txt")" = 600
rc_start_proxy "TunnelPorts=$T1,$TH" UseAuthentication=-1
P=$PROXY_PORT
acurl() { curl -sS --max-time 30 --proxy "http://127.0.0.1:$P" -k "$@"; }
code=$(acurl --interface 127.0.0.2 -o /dev/null -w '%{http_connect}' "https://127.0.0.1:$T1/small.txt" 2>/dev/null || true)
rc_check "CONNECT from 127.0.0.2 without a password gets 407 (got $code)" test "$code" = 407
code=$(acurl --interface 127.0.0.2 --proxy-user "$USER_NAME:wrong-password" -o /dev/null -w '%{http_connect}' \
    "https://127.0.0.1:$T1/small.txt" 2>/dev/null || true)
rc_check "CONNECT from 127.0.0.2 with a wrong password gets 407 (got $code)" test "$code" = 407
codes=$(acurl --interface 127.0.0.2 --proxy-user "$USER_NAME:$USER_PASSWORD" -o "$out/auth-big" \
    -w '%{http_connect} %{http_code}' "https://127.0.0.1:$T1/big.bin" || true)
rc_check "CONNECT from 127.0.0.2 with the user's password passes (got $codes)" test "$codes" = "200 200"
rc_check "the 10 MiB body came through the authenticated tunnel byte for byte" rc_same "$out/auth-big" "$root/big.bin"
acurl -o "$out/local" "https://127.0.0.1:$T1/small.txt" || true
rc_check "CONNECT from 127.0.0.1 needs no password" rc_same "$out/local" "$root/small.txt"

# What the origin receives inside an authenticated tunnel is exactly what curl sent in it:
# the request starts at the first byte, and neither the CONNECT nor its credentials follow.
hold_log_lines=$(wc -l <"$RC_DIR/hold.log")
rc_check "an authenticated tunnel from 127.0.0.2 to the interactive origin carried curl's request" \
    hold_tunnel --interface 127.0.0.2 --proxy-user "$USER_NAME:$USER_PASSWORD"
tail -n +"$((hold_log_lines + 1))" "$RC_DIR/hold.log" | tr -d '\r' >"$out/hold-received"
rc_check "the origin received the request line curl sent inside the tunnel" \
    grep -qx 'GET /held HTTP/1.1' "$out/hold-received"
rc_check "no CONNECT line and no Proxy-Authorization reached the origin" bash -c \
    "! grep -qiE '^(CONNECT |Proxy-Authorization)' '$out/hold-received'"
rc_stop_pid "$HELD_CURL"
rc_check "after the authenticated client went away the origin's connection closed too" wait_no_established "$TH"

rc_stop_proxy
rc_done

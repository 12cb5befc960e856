#!/usr/bin/env bash
# Who the proxy serves when its clients come from another machine. Two network namespaces
# made here are joined by a veth pair: the proxy's side has 198.18.0.1/24, the client's side
# 198.18.0.2/24 (the benchmarking range: nothing leaves the machine). veskproxy runs
# headless in the proxy's namespace, with origins on 198.18.0.1 and on that namespace's
# loopback; clients run in the client's namespace. Checked: who is admitted, the refusals of
# outside clients and of outside requests for the proxy machine's loopback with the reason in
# the answer and in the log, and the rules of Basic authentication for a client of another
# machine (every request checked, the scheme and colon rules, the quoted realm, the 407 that
# honours "Connection: close").
#
# Usage: proxy_admission.sh VESKPROXY NETNS_ORIGIN
# Exit: 0 all checks passed, 1 a check failed, 77 skipped (not root, or no "ip netns").
set -u

VESKPROXY=$(realpath "${1:?path of veskproxy}")
ORIGIN=$(realpath "${2:?path of netns_origin}")

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: creating network namespaces needs root"
    exit 77
fi
if ! command -v ip >/dev/null || ! command -v curl >/dev/null; then
    echo "SKIP: needs ip (iproute2) and curl"
    exit 77
fi

tag=$$
PX=vp_admit_px_$tag # the proxy's namespace
CL=vp_admit_cl_$tag # the client's namespace
PROXY_IP=198.18.0.1
CLIENT_IP=198.18.0.2
PROXY_PORT=8080
WAN_PORT=8081  # origin on 198.18.0.1
LO_PORT=8082   # origin on 127.0.0.1 of the proxy's namespace
LO6_PORT=8083  # origin on ::1 of the proxy's namespace
TMP=$(mktemp -d /tmp/vp-netns-admission.XXXXXX)
pids=()
proxy_pid=
failures=0
checks=0

cleanup() {
    local pid n
    for pid in "${pids[@]}" $proxy_pid; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${pids[@]}" $proxy_pid; do
        for ((n = 0; n < 50; n++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    ip netns del "$PX" 2>/dev/null
    ip netns del "$CL" 2>/dev/null
    rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if ! ip netns add "$PX" 2>/dev/null; then
    echo "SKIP: ip netns is not available here"
    exit 77
fi
ip netns add "$CL" || exit 1
ip link add "vpa${tag}p" type veth peer name "vpa${tag}c" || exit 1
ip link set "vpa${tag}p" netns "$PX" || exit 1
ip link set "vpa${tag}c" netns "$CL" || exit 1
ip -n "$PX" addr add "$PROXY_IP/24" dev "vpa${tag}p" || exit 1
ip -n "$CL" addr add "$CLIENT_IP/24" dev "vpa${tag}c" || exit 1
for ns in "$PX" "$CL"; do
    ip -n "$ns" link set lo up || exit 1
done
ip -n "$PX" link set "vpa${tag}p" up || exit 1
ip -n "$CL" link set "vpa${tag}c" up || exit 1

# ---------------------------------------------------------------- helpers

check() { # check DESCRIPTION EXPECTED ACTUAL
    checks=$((checks + 1))
    if [ "$2" == "$3" ]; then
        echo "ok - $1"
    else
        failures=$((failures + 1))
        echo "not ok - $1"
        echo "    expected: $(printf '%q' "$2")"
        echo "    got:      $(printf '%q' "$3")"
    fi
}

wait_for() { # wait_for SECONDS COMMAND...: true once COMMAND succeeds
    local n
    for ((n = 0; n < $1 * 10; n++)); do
        "${@:2}" && return 0
        sleep 0.1
    done
    return 1
}

start_origin() { # start_origin ADDRESS PORT NAME
    ip netns exec "$PX" "$ORIGIN" "$1" "$2" "$TMP/$3.log" &
    pids+=($!)
    wait_for 5 test -e "$TMP/$3.log" || { echo "origin $3 did not start"; exit 1; }
}

connections() { # connections NAME: how many connections the origin has taken
    grep -c '^connection$' "$TMP/$1.log" || true
}

loopback_origins=() # the names of the origins on the proxy namespace's loopback

loopback_connections() { # connections taken by all of them
    local n=0 name
    for name in "${loopback_origins[@]}"; do
        n=$((n + $(connections "$name")))
    done
    echo "$n"
}

# The scramble of the user file: character i (from 0) XOR byte i mod 3 of the sum of the key's codes.
scramble() { # scramble TEXT KEY
    local text=$1 key=$2 sum=0 i c
    for ((i = 0; i < ${#key}; i++)); do
        printf -v c '%d' "'${key:i:1}"
        sum=$((sum + c))
    done
    local k=($((sum & 255)) $(((sum >> 8) & 255)) $(((sum >> 16) & 255)))
    for ((i = 0; i < ${#text}; i++)); do
        printf -v c '%d' "'${text:i:1}"
        printf "\\x$(printf '%02x' $((c ^ k[i % 3])))"
    done
}

USER_KEY=NamespaceAdmissions

start_proxy() { # start_proxy NAME [EXTRA INI LINES...]: veskproxy with a fresh folder
    stop_proxy
    local dir=$TMP/$1
    mkdir -p "$dir"
    {
        printf '[Configuration]\r\n'
        printf 'MaximumConnection=10000\r\nListeningPort=%s\r\n' "$PROXY_PORT"
        printf 'VeskProxyName=Namespace Test Proxy\r\nUserFileKey=%s\r\n' "$USER_KEY"
        # The engine loops the suite asks for; else the default, one per core.
        [ -z "${VP_TEST_ENGINE_THREADS:-}" ] || printf 'EngineThreads=%s\r\n' "$VP_TEST_ENGINE_THREADS"
        local line
        for line in "${@:2}"; do
            printf '%s\r\n' "$line"
        done
    } > "$dir/VKR.INI"
    {
        scramble "$(printf 'alice:s3cret' | base64)" "$USER_KEY"
        printf '\r\n'
        scramble "$(printf 'bob:' | base64)" "$USER_KEY" # a user with an empty password
        printf '\r\n\r\n'
    } > "$dir/UserList.txt"
    chmod 600 "$dir/UserList.txt"
    (cd "$dir" && exec ip netns exec "$PX" "$VESKPROXY" --headless --app-dir "$dir" --cache off) 2> "$dir/stderr.log" &
    proxy_pid=$!
    if ! wait_for 10 grep -q "Listening on port $PROXY_PORT" "$dir/stderr.log"; then
        echo "veskproxy did not start:"
        cat "$dir/stderr.log"
        exit 1
    fi
}

stop_proxy() {
    [ -n "$proxy_pid" ] || return 0
    kill -TERM "$proxy_pid" 2>/dev/null
    wait_for 5 eval '! kill -0 '"$proxy_pid"' 2>/dev/null' || kill -KILL "$proxy_pid" 2>/dev/null
    wait "$proxy_pid" 2>/dev/null
    proxy_pid=
}

# curl through the proxy from namespace NS bound to FROM; prints the status code and the body.
fetch() { # fetch NS FROM URL [CURL OPTIONS...]
    ip netns exec "$1" env -u http_proxy -u HTTP_PROXY -u no_proxy -u NO_PROXY -u all_proxy -u ALL_PROXY \
        HOME="$TMP" curl --silent --max-time 10 --interface "$2" --proxy "http://$PROXY_IP:$PROXY_PORT" \
        --write-out '%{http_code} ' --output "$TMP/body" "${@:4}" "$3"
    cat "$TMP/body" 2>/dev/null
    rm -f "$TMP/body"
}

# Requests written as they stand, from the client's namespace; prints everything answered, CRs
# removed, and leaves in $TMP/closed "yes" when the proxy closed the connection within 5 seconds.
exchange() { # exchange REQUESTS
    ip netns exec "$CL" timeout 5 bash -c \
        'exec 3<>"/dev/tcp/$0/$1" || exit 1; printf "%s" "$2" >&3; cat <&3' "$PROXY_IP" "$PROXY_PORT" "$1" |
        tr -d '\r'
    [ "${PIPESTATUS[0]}" = 0 ] && echo yes > "$TMP/closed" || echo no > "$TMP/closed"
}

# The status line and the body of the answer to one request written as it stands.
ask() { # ask REQUEST
    local answer
    answer=$(exchange "$1")
    printf '%s %s' "${answer%%$'\n'*}" "${answer#*$'\n\n'}"
}

# The status lines of the answers to requests written as they stand, joined by "|" (a body
# without a final line break runs into the next status line).
statuses() { # statuses REQUESTS
    exchange "$1" | grep -o 'HTTP/1\.[01] [0-9][0-9][0-9] .*' | paste -sd'|'
}

NOT_ADMITTED_BODY="Error Access denied, your address is not in the networks this proxy admits."
LOOPBACK_BODY="Error Access denied, the loopback addresses of the proxy's machine are served only to that machine."
NOT_ADMITTED="403 $NOT_ADMITTED_BODY"
NOT_ADMITTED_LINE="HTTP/1.0 403 Forbidden $NOT_ADMITTED_BODY"
LOOPBACK="403 $LOOPBACK_BODY"
LOOPBACK_LINE="HTTP/1.0 403 Forbidden $LOOPBACK_BODY"

logged() { # logged NAME TEXT: "yes" when a line of that proxy's log holds TEXT (written in batches)
    wait_for 3 grep -qF -- "$2" "$TMP/$1/stderr.log" && echo yes || echo no
}

# ---------------------------------------------------------------- the checks

start_origin "$PROXY_IP" "$WAN_PORT" wan
start_origin 127.0.0.1 "$LO_PORT" lo
loopback_origins+=(lo)
ip netns exec "$PX" ip -6 addr show dev lo | grep -q '::1' && have_v6=1 || have_v6=0
if [ "$have_v6" = 1 ]; then
    start_origin ::1 "$LO6_PORT" lo6
    loopback_origins+=(lo6)
fi
WAN=http://$PROXY_IP:$WAN_PORT

# Names this machine's hosts file gives a loopback address (such as its own host name), with
# an origin on each other loopback address they name.
hosts_targets=()
while read -r address names; do
    case $address in
        127.*) port=$LO_PORT ;;
        ::1) [ "$have_v6" = 1 ] || continue; port=$LO6_PORT ;;
        *) continue ;;
    esac
    if [ "$address" != 127.0.0.1 ] && [ "$address" != ::1 ] && [ ! -e "$TMP/lo-$address.log" ]; then
        start_origin "$address" "$LO_PORT" "lo-$address"
        loopback_origins+=("lo-$address")
    fi
    for name in $names; do
        [ "${name,,}" = localhost ] || hosts_targets+=("http://$name:$port/")
    done
done < <(sed 's/#.*//' /etc/hosts | awk 'NF >= 2')
[ ${#hosts_targets[@]} -gt 0 ] || echo "# (the hosts file names no loopback address but localhost)"

echo "# UseAuthentication off, AllowedClients not set"
start_proxy default
check "a client from $CLIENT_IP is refused" "$NOT_ADMITTED" "$(fetch "$CL" "$CLIENT_IP" "$WAN/plain")"
check "its request never reached the origin" 0 "$(connections wan)"
check "a request written by hand from $CLIENT_IP is refused" "$NOT_ADMITTED_LINE" \
    "$(ask "GET $WAN/raw HTTP/1.1"$'\r\n'"Host: $PROXY_IP:$WAN_PORT"$'\r\n\r\n')"
check "and its connection is closed" yes "$(cat "$TMP/closed")"
check "the log says why" yes "$(logged default "refused: not admitted: $CLIENT_IP is neither in a local or private network nor in AllowedClients")"
check "a client of the proxy's own loopback is served" "200 origin $PROXY_IP got GET /own HTTP/1.1" \
    "$(fetch "$PX" 127.0.0.1 "$WAN/own")"

echo "# UseAuthentication off, AllowedClients lists the client or not"
n=0
while IFS='|' read -r list expected; do
    n=$((n + 1))
    start_proxy "allowed$n" "AllowedClients=$list"
    before=$(connections wan)
    if [ "$expected" = served ]; then
        check "AllowedClients=$list serves $CLIENT_IP" "200 origin $PROXY_IP got GET /allowed$n HTTP/1.1" \
            "$(fetch "$CL" "$CLIENT_IP" "$WAN/allowed$n")"
        check "AllowedClients=$list: the origin got it" $((before + 1)) "$(connections wan)"
    else
        check "AllowedClients=$list refuses $CLIENT_IP" "$NOT_ADMITTED" "$(fetch "$CL" "$CLIENT_IP" "$WAN/allowed$n")"
        check "AllowedClients=$list: the origin got nothing" "$before" "$(connections wan)"
    fi
done <<EOF
$CLIENT_IP|served
198.18.0.0/24|served
10.9.9.9, 198.18.0.2/32|served
::ffff:$CLIENT_IP|served
198.18.0.3|refused
198.18.1.0/24|refused
EOF

echo "# An admitted outside client asking for the proxy machine's loopback"
start_proxy loopback "AllowedClients=$CLIENT_IP" "TunnelPorts=443,$LO_PORT"
check "an admitted client is served for $PROXY_IP" "HTTP/1.1 200 OK origin $PROXY_IP got GET /fine HTTP/1.1" \
    "$(ask "GET $WAN/fine HTTP/1.1"$'\r\n'"Host: $PROXY_IP:$WAN_PORT"$'\r\nConnection: close\r\n\r\n')"
refused_loopback() { # refused_loopback DESCRIPTION REQUEST
    local before
    before=$(loopback_connections)
    check "$1 is refused" "$LOOPBACK_LINE" "$(ask "$2")"
    check "$1 never reached the loopback" "$before" "$(loopback_connections)"
}
targets=(
    "http://127.0.0.1:$LO_PORT/"
    "http://localhost:$LO_PORT/"
    "http://LocalHost:$LO_PORT/"
    "http://127.1:$LO_PORT/"
    "http://2130706433:$LO_PORT/"
    "http://0x7f000001:$LO_PORT/"
    "http://0177.0.0.1:$LO_PORT/"
    "http://0.0.0.0:$LO_PORT/"
    "http://[::ffff:127.0.0.1]:$LO_PORT/"
)
[ "$have_v6" = 1 ] && targets+=("http://[::1]:$LO6_PORT/" "http://[0:0:0:0:0:0:0:1]:$LO6_PORT/")
for url in "${targets[@]}" "${hosts_targets[@]}"; do
    hostport=${url#http://}
    hostport=${hostport%/}
    refused_loopback "GET $url" "GET $url HTTP/1.1"$'\r\n'"Host: $hostport"$'\r\nConnection: close\r\n\r\n'
done
refused_loopback "GET / with Host: 127.0.0.1" "GET / HTTP/1.1"$'\r\n'"Host: 127.0.0.1:$LO_PORT"$'\r\nConnection: close\r\n\r\n'
refused_loopback "CONNECT 127.0.0.1" "CONNECT 127.0.0.1:$LO_PORT HTTP/1.1"$'\r\n'"Host: 127.0.0.1:$LO_PORT"$'\r\n\r\n'
check "the log says why for a loopback address" yes \
    "$(logged loopback "refused: loopback destination: 127.0.0.1 is this machine's loopback, asked for by $CLIENT_IP")"
if [ ${#hosts_targets[@]} -gt 0 ]; then
    name=${hosts_targets[0]#http://}
    check "the log says why for a name of the loopback" yes \
        "$(logged loopback "refused: loopback destination: ${name%%:*} is this machine's loopback (")"
fi

echo "# UseAuthentication on"
start_proxy authentication "UseAuthentication=-1"
before=$(loopback_connections)
REQUIRED="407 Error Access denied, authentication required."
check "a client from $CLIENT_IP without credentials gets 407" "$REQUIRED" \
    "$(fetch "$CL" "$CLIENT_IP" "$WAN/no-credentials")"
check "a client from $CLIENT_IP with wrong credentials gets 407" "$REQUIRED" \
    "$(fetch "$CL" "$CLIENT_IP" "$WAN/wrong" --proxy-user alice:wrong)"
check "a client from $CLIENT_IP with credentials is served" "200 origin $PROXY_IP got GET /user HTTP/1.1" \
    "$(fetch "$CL" "$CLIENT_IP" "$WAN/user" --proxy-user alice:s3cret)"
check "a client from the proxy's own address $PROXY_IP passes without credentials" \
    "200 origin $PROXY_IP got GET /local-ip HTTP/1.1" "$(fetch "$PX" "$PROXY_IP" "$WAN/local-ip")"
check "an authenticated outside client is refused the proxy machine's loopback" "$LOOPBACK" \
    "$(fetch "$CL" "$CLIENT_IP" "http://127.0.0.1:$LO_PORT/" --proxy-user alice:s3cret)"
check "the authenticated client's request never reached the loopback" "$before" "$(loopback_connections)"

echo "# UseAuthentication on: the rules of Basic authentication, for a client of another machine"
b64() { printf '%s' "$1" | base64; }
basic() { # basic PROXY-AUTHORIZATION-VALUE: curl through the proxy with that line
    fetch "$CL" "$CLIENT_IP" "$WAN/$2" --proxy-header "Proxy-Authorization: $1"
}
# A request that the origin answers without closing the client's connection, in $REPLY.
get_keep() { # get_keep PATH [LINES]
    printf -v REPLY 'GET %s/%s HTTP/1.1\r\nHost: %s:%s\r\n%s\r\n' "$WAN" "$1" "$PROXY_IP" "$WAN_PORT" "${2:-}"
}
ALICE="Proxy-Authorization: Basic $(b64 alice:s3cret)"$'\r\n'
get_keep keep-first "$ALICE"; first=$REPLY
get_keep keep-second $'Connection: close\r\n'
check "a second request on a connection that authenticated, without credentials, gets 407" \
    "HTTP/1.1 200 OK|HTTP/1.0 407 Proxy authentication required" "$(statuses "$first$REPLY")"
check "the 407 to \"Connection: close\" closes the connection" yes "$(cat "$TMP/closed")"
check "the second request never reached the origin" 0 "$(grep -c 'keep-second' "$TMP/wan.log" || true)"
get_keep keep-again; first=$REPLY
get_keep keep-then "$ALICE"$'Connection: close\r\n'
check "a 407 without \"Connection: close\" leaves the connection open for the next request" \
    "HTTP/1.0 407 Proxy authentication required|HTTP/1.1 200 OK" "$(statuses "$first$REPLY")"
get_keep realm $'Connection: close\r\n'
check "the realm is a quoted string" 'Proxy-Authenticate: Basic realm="Hollin Proxy Server"' \
    "$(exchange "$REPLY" | grep '^Proxy-Authenticate:')"
check "\"BasicX\" is not the Basic scheme" "$REQUIRED" "$(basic "BasicX $(b64 alice:s3cret)" basicx)"
check "a tab after the scheme is not a space" "$REQUIRED" "$(basic "Basic"$'\t'"$(b64 alice:s3cret)" tab)"
check "two spaces after the scheme pass" "200 origin $PROXY_IP got GET /two-spaces HTTP/1.1" \
    "$(basic "Basic  $(b64 alice:s3cret)" two-spaces)"
check "the scheme in lower case passes" "200 origin $PROXY_IP got GET /lower HTTP/1.1" \
    "$(basic "basic $(b64 alice:s3cret)" lower)"
check "credentials without a colon do not match a user with an empty password" "$REQUIRED" \
    "$(basic "Basic $(b64 bob)" no-colon)"
check "the same with the colon pass" "200 origin $PROXY_IP got GET /colon HTTP/1.1" "$(basic "Basic $(b64 bob:)" colon)"
check "the log says when credentials are missing" yes \
    "$(logged authentication "Request from $CLIENT_IP refused: credentials missing")"
check "the log says when credentials are wrong" yes \
    "$(logged authentication "Request from $CLIENT_IP refused: credentials wrong: no user has this name and password")"
check "and when they have no colon" yes \
    "$(logged authentication "refused: credentials wrong: they do not decode to a user name, a colon and a password")"
check "no Proxy-Authorization reached an origin" 0 "$(cat "$TMP"/*.log | grep -ci '^proxy-authorization')"
check "the credentials are in no log of the proxy" 0 \
    "$(cat "$TMP"/*/stderr.log | grep -c "$(printf 'alice:s3cret' | base64)")"

stop_proxy
echo "# $((checks - failures)) of $checks checks passed"
[ "$failures" = 0 ]

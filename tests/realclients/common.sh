# Shared by the real-client test scripts: a temp folder, origins and the proxy started by
# PID, bounded waits, and clean-up of everything started, also when a check fails.
# Needs VP_PROXY_EXE (the veskproxy executable) and VP_ORIGIN_EXE (rc_origin); CTest sets them,
# and VP_USERFILE_EXE (rc_userfile), VP_MAKE_DB_EXE (vp_make_db) and VP_CACHE_SCHEMA
# (cache/schema.sql) for the tests that need a user file or a cache database.
set -euo pipefail

# Nothing may reach or resolve anything outside this machine. ./test.sh runs the suite in a
# network namespace that has only loopback; started any other way, the script runs itself
# again inside one of its own.
rc_other_interfaces() { awk -F: 'NR > 2 { gsub(/ /, "", $1); if ($1 != "lo") print $1 }' /proc/net/dev; }
if [ -n "$(rc_other_interfaces)" ]; then
    if [ -n "${RC_ISOLATED:-}" ]; then
        echo "FAIL: still not in a network namespace with only loopback"
        exit 1
    fi
    for ns in "unshare --net" "unshare --map-root-user --net"; do
        if $ns true 2>/dev/null && command -v ip >/dev/null; then
            exec $ns env RC_ISOLATED=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
        fi
    done
    echo "SKIP: cannot make a network namespace with only loopback (./test.sh runs the suite in one)"
    exit 77
fi

: "${VP_PROXY_EXE:?VP_PROXY_EXE must name the veskproxy executable}"
: "${VP_ORIGIN_EXE:?VP_ORIGIN_EXE must name the rc_origin executable}"

RC_NAME=$(basename "$0" .sh)
RC_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vp-$RC_NAME.XXXXXX")
RC_PIDS=()   # processes started here, stopped in reverse order
RC_GROUPS=() # process groups started here with setsid (a browser and its helpers)
RC_CHECKS=0
# The User-Agent the proxy puts on every request it forwards (HideUserAgent): an origin that
# sees it knows the request came through the proxy.
RC_MARK="veskproxy-realclient-$$"

rc_log() { echo "[$RC_NAME] $*"; }

rc_skip() {
    echo "SKIP: $*"
    exit 77
}

rc_need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || rc_skip "$tool is not installed (./test.sh installs it)"
    done
}

rc_dump_logs() {
    local f
    for f in "$RC_DIR"/*.log "$RC_DIR"/*/*.log; do
        [ -f "$f" ] || continue
        echo "----- $(basename "$f") (last 40 lines)"
        tail -n 40 "$f"
    done
}

rc_fail() {
    echo "FAIL: $*"
    rc_dump_logs
    exit 1
}

# rc_check DESCRIPTION COMMAND...: runs the command; a non-zero status fails the test.
rc_check() {
    local what=$1
    shift
    if "$@"; then
        RC_CHECKS=$((RC_CHECKS + 1))
        rc_log "ok: $what"
    else
        rc_fail "$what"
    fi
}

rc_stop_pid() { # PID [GROUP]: TERM, up to 5 s, then KILL
    local pid=$1 target=$1 k
    [ "${2:-}" = group ] && target=-$1
    kill -TERM -- "$target" 2>/dev/null || return 0
    for k in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL -- "$target" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

rc_cleanup() {
    local status=$? i
    trap - EXIT
    for ((i = ${#RC_GROUPS[@]} - 1; i >= 0; i--)); do rc_stop_pid "${RC_GROUPS[i]}" group; done
    for ((i = ${#RC_PIDS[@]} - 1; i >= 0; i--)); do rc_stop_pid "${RC_PIDS[i]}"; done
    if [ -n "${VP_RC_OUT:-}" ]; then # keep the logs of the last run beside the build
        mkdir -p "$VP_RC_OUT/$RC_NAME"
        cp "$RC_DIR"/*.log "$RC_DIR"/*/*.log "$VP_RC_OUT/$RC_NAME/" 2>/dev/null || true
    fi
    rm -rf "$RC_DIR"
    exit "$status"
}
trap rc_cleanup EXIT
trap 'exit 130' INT TERM

# rc_wait_port HOST PORT [TENTHS]: until something accepts on HOST:PORT (default 10 s).
rc_wait_port() {
    local host=$1 port=$2 n=${3:-100} k
    for k in $(seq "$n"); do
        if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

rc_free_port() { "$VP_ORIGIN_EXE" --free-port "${1:-127.0.0.1}"; }

# rc_start_origin NAME ADDRESS ROOT [OPTION...]: an origin serving ROOT on ADDRESS, with more
# rc_origin options if given (--cache-control VALUE, --validators etag); sets ORIGIN_PORT.
# Its request log is $RC_DIR/NAME-requests.log.
rc_start_origin() {
    local name=$1 address=$2 root=$3 k
    shift 3
    rm -f "$RC_DIR/$name.port"
    "$VP_ORIGIN_EXE" --listen "$address" --port-file "$RC_DIR/$name.port" --root "$root" \
        --log "$RC_DIR/$name-requests.log" "$@" 2>"$RC_DIR/$name.log" &
    RC_PIDS+=($!)
    for k in $(seq 100); do
        [ -s "$RC_DIR/$name.port" ] && break
        kill -0 "$!" 2>/dev/null || rc_fail "origin $name did not start"
        sleep 0.1
    done
    [ -s "$RC_DIR/$name.port" ] || rc_fail "origin $name wrote no port"
    ORIGIN_PORT=$(cat "$RC_DIR/$name.port")
    touch "$RC_DIR/$name-requests.log"
}

# rc_start_proxy [KEY=VALUE...]: veskproxy --headless in its own application folder on a
# free port; extra settings go into VKR.INI (a key given there replaces the default below).
# RC_PROXY_FLAGS holds more command-line options (for example --cache on --head off). The
# folder ($RC_APP) stays between runs, so a second proxy started later finds the first one's
# cache and access log. With VP_TEST_ENGINE_THREADS set, the proxy runs that many engine
# loops (EngineThreads); otherwise its default, one per core. Sets PROXY_PORT and PROXY_PID.
RC_APP="$RC_DIR/proxy-app"
# The proxy makes an empty cache index where there is none: the tests without the cache
# switch it off.
RC_PROXY_FLAGS=(--cache off)
rc_start_proxy() {
    local app=$RC_APP attempt k extra key loops=()
    mkdir -p "$app"
    [ -z "${VP_TEST_ENGINE_THREADS:-}" ] || loops=("EngineThreads=$VP_TEST_ENGINE_THREADS")
    for attempt in 1 2 3; do
        PROXY_PORT=$(rc_free_port)
        {
            echo "[Configuration]"
            for key in "MaximumConnection=10000" "ListeningPort=$PROXY_PORT" "LocalHostName=rc-proxy" \
                "UserAgent=$RC_MARK" "VeskProxyName=Vesk Proxy Servers/6.0" "ForceReload=0" "DisableCookie=0" \
                "HideServer=0" "HideProxy=0" "HideUserAgent=-1" "UseAuthentication=0" "UseProxy=0" "${loops[@]}"; do
                [[ " $* " == *" ${key%%=*}="* ]] || echo "$key"
            done
            for extra in "$@"; do echo "$extra"; done
        } >"$app/VKR.INI"
        # From its application folder: the proxy writes its diagnostic files to the current one.
        (cd "$app" && exec "$VP_PROXY_EXE" --headless --app-dir "$app" "${RC_PROXY_FLAGS[@]}" 2>>"$RC_DIR/proxy.log") &
        PROXY_PID=$!
        for k in $(seq 100); do
            if ! kill -0 "$PROXY_PID" 2>/dev/null; then
                break
            fi
            if (exec 3<>"/dev/tcp/127.0.0.1/$PROXY_PORT") 2>/dev/null; then
                RC_PIDS+=("$PROXY_PID")
                rc_log "proxy pid $PROXY_PID listens on 127.0.0.1:$PROXY_PORT ${RC_PROXY_FLAGS[*]}"
                return 0
            fi
            sleep 0.1
        done
        rc_stop_pid "$PROXY_PID"
        rc_log "proxy did not come up on port $PROXY_PORT (attempt $attempt)"
    done
    rc_fail "the proxy did not start"
}

# rc_make_cache_db: the empty cache database in the proxy's folder, so that --cache on works.
rc_make_cache_db() {
    : "${VP_MAKE_DB_EXE:?VP_MAKE_DB_EXE must name vp_make_db}" "${VP_CACHE_SCHEMA:?VP_CACHE_SCHEMA must name cache/schema.sql}"
    mkdir -p "$RC_APP"
    "$VP_MAKE_DB_EXE" "$VP_CACHE_SCHEMA" "$RC_APP/veskProxyS.mdb" || rc_fail "vp_make_db failed"
    [ -s "$RC_APP/veskProxyS.mdb" ] || rc_fail "vp_make_db made no database"
}

# rc_make_user_file NAME PASSWORD: UserList.txt in the proxy's folder with that one user,
# written the way the user window saves it.
rc_make_user_file() {
    : "${VP_USERFILE_EXE:?VP_USERFILE_EXE must name rc_userfile}"
    mkdir -p "$RC_APP"
    "$VP_USERFILE_EXE" "$RC_APP/UserList.txt" "$1" "$2" || rc_fail "rc_userfile failed"
}

# rc_access_log_wait FILE LINES [TENTHS]: until FILE has at least LINES lines (default 5 s);
# the proxy writes its access log in batches.
rc_access_log_wait() {
    local file=$1 want=$2 n=${3:-50} k
    for k in $(seq "$n"); do
        [ -f "$file" ] && [ "$(wc -l <"$file")" -ge "$want" ] && return 0
        sleep 0.1
    done
    return 1
}

# rc_access_log_pass NAME MARKER_URL: the access log lines since the last call (or the start)
# into $RC_DIR/NAME.access. A request for MARKER_URL (a URL of its own, answered by an origin)
# ends the stretch: once its line is written, every line before it is.
RC_ACCESS_START=1
rc_access_log_pass() {
    local name=$1 marker=$2 k end=''
    curl -sS --max-time 10 --proxy "http://127.0.0.1:$PROXY_PORT" -o /dev/null "$marker" || true
    for k in $(seq 50); do
        end=$(grep -nF " $marker " "$RC_APP/access.log" 2>/dev/null | cut -d: -f1 | head -n 1 || true)
        [ -n "$end" ] && break
        sleep 0.1
    done
    [ -n "$end" ] || rc_fail "the access log did not get the line of $marker within 5 s"
    sed -n "${RC_ACCESS_START},${end}p" "$RC_APP/access.log" >"$RC_DIR/$name.access"
    RC_ACCESS_START=$((end + 1))
}

# rc_all_from_cache NAME CODE URL...: in $RC_DIR/NAME.access, every GET of each URL has
# CODE/200, and each URL has at least one.
rc_all_from_cache() {
    local name=$1 code=$2 url bad=0 n=0 lines
    shift 2
    for url in "$@"; do
        lines=$(awk -v u="$url" '$6 == "GET" && $7 == u' "$RC_DIR/$name.access")
        if [ -z "$lines" ]; then
            echo "  no GET of $url in $name"
            bad=1
            continue
        fi
        n=$((n + $(wc -l <<<"$lines")))
        if ! awk -v c="$code/200" '$4 != c { exit 1 }' <<<"$lines"; then
            echo "  $url in $name:"
            sed 's/^/    /' <<<"$lines"
            bad=1
        fi
    done
    [ "$bad" = 0 ] && rc_log "$n answers in $name were $code"
    return "$bad"
}

# rc_make_cert: a self-signed certificate for 127.0.0.1 and 127.0.0.2, valid one day, in
# $RC_DIR/tls (cert.pem, key.pem).
rc_make_cert() {
    mkdir -p "$RC_DIR/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
        -addext "subjectAltName=IP:127.0.0.1,IP:127.0.0.2" \
        -keyout "$RC_DIR/tls/key.pem" -out "$RC_DIR/tls/cert.pem" 2>"$RC_DIR/tls/req.err" ||
        rc_fail "openssl could not make the test certificate: $(cat "$RC_DIR/tls/req.err")"
}

# rc_start_tls_origin NAME ADDRESS ROOT [interactive]: openssl s_server with the test's
# certificate on a free port of ADDRESS; sets TLS_PORT and TLS_PID. By default it serves the
# files of ROOT (-WWW: "HTTP/1.0 200 ok", one request per connection, ended by its close) and
# writes "FILE:name" to $RC_DIR/NAME.log for each. "interactive" keeps one connection at a
# time open and writes what it receives to that log; its standard input is a pipe that never
# ends, so it never answers or closes by itself.
rc_start_tls_origin() {
    local name=$1 address=$2 root=$3 mode=${4:-www} attempt args
    [ -s "$RC_DIR/tls/cert.pem" ] || rc_make_cert
    args=(-cert "$RC_DIR/tls/cert.pem" -key "$RC_DIR/tls/key.pem")
    [ "$mode" = www ] && args+=(-WWW)
    if [ "$mode" = interactive ] && [ -z "${RC_TLS_STDIN_FD:-}" ]; then
        mkfifo "$RC_DIR/tls/stdin"
        exec {RC_TLS_STDIN_FD}<>"$RC_DIR/tls/stdin" # read-write: opening does not wait, no EOF
    fi
    for attempt in 1 2 3; do
        TLS_PORT=$(rc_free_port "$address")
        if [ "$mode" = interactive ]; then
            (cd "$root" && exec openssl s_server "${args[@]}" -accept "$address:$TLS_PORT" \
                <&"$RC_TLS_STDIN_FD" >"$RC_DIR/$name.log" 2>&1) &
        else
            (cd "$root" && exec openssl s_server "${args[@]}" -accept "$address:$TLS_PORT" \
                </dev/null >"$RC_DIR/$name.log" 2>&1) &
        fi
        TLS_PID=$!
        if rc_wait_port "$address" "$TLS_PORT" 50; then
            RC_PIDS+=("$TLS_PID")
            rc_log "TLS origin $name ($mode) pid $TLS_PID listens on $address:$TLS_PORT"
            return 0
        fi
        rc_stop_pid "$TLS_PID"
        rc_log "TLS origin $name did not come up on $address:$TLS_PORT (attempt $attempt)"
    done
    rc_fail "TLS origin $name did not start"
}

# rc_stop_proxy: SIGTERM; the proxy must stop by itself within 10 s with exit code 0.
rc_stop_proxy() {
    local k status=0
    kill -TERM "$PROXY_PID"
    for k in $(seq 100); do
        kill -0 "$PROXY_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$PROXY_PID" 2>/dev/null; then
        rc_fail "the proxy did not stop within 10 s of SIGTERM"
    fi
    wait "$PROXY_PID" || status=$?
    rc_check "the proxy stopped on SIGTERM with exit code 0 (got $status)" test "$status" = 0
}

# rc_same FILE1 FILE2: byte-for-byte equal, saying where they differ otherwise.
rc_same() {
    if cmp -s "$1" "$2"; then
        return 0
    fi
    echo "  $1 ($(stat -c %s "$1" 2>/dev/null || echo missing) bytes) differs from $2 ($(stat -c %s "$2") bytes):"
    cmp "$1" "$2" 2>&1 | head -n 1 | sed 's/^/  /' || true
    return 1
}

# rc_browser_setup PROXY_PORT [FLAG...]: the flags of every Chromium the tests start. Only
# the proxy's own address bypasses the name rules; "<-loopback>" removes Chromium's implicit
# bypass of loopback addresses, so the test origins on 127.0.0.x go through the proxy.
rc_browser_setup() {
    local proxy_port=$1
    shift
    RC_BROWSER_FLAGS=(
        --headless --disable-gpu --no-first-run --disable-background-networking
        --disable-component-update --disable-sync --disable-default-apps --disable-extensions
        --disable-quic --no-default-browser-check --mute-audio "$@"
        "--proxy-server=http://127.0.0.1:$proxy_port" '--proxy-bypass-list=<-loopback>'
        '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1'
    )
    [ "$(id -u)" = 0 ] && RC_BROWSER_FLAGS+=(--no-sandbox) # Chromium refuses to start as root otherwise
    return 0
}

# run_browser NAME ARGS...: one Chromium with a fresh profile (or the profile named by
# RC_PROFILE, kept between runs), in its own process group, stopped after 90 s at the latest;
# its standard output goes to $RC_DIR/NAME.out.
run_browser() {
    local name=$1 pid k status=0 profile="$RC_DIR/profile-${RC_PROFILE:-$1}"
    shift
    mkdir -p "$profile"
    setsid "$CHROMIUM" "${RC_BROWSER_FLAGS[@]}" "--user-data-dir=$profile" "$@" \
        >"$RC_DIR/$name.out" 2>"$RC_DIR/chromium-$name.log" &
    pid=$!
    RC_GROUPS+=("$pid")
    for k in $(seq 900); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        rc_stop_pid "$pid" group
        rc_fail "Chromium ($name) did not finish within 90 s"
    fi
    wait "$pid" || status=$?
    rc_check "Chromium ($name) exited with status 0 (got $status)" test "$status" = 0
}

rc_done() {
    rc_log "passed: $RC_CHECKS checks"
}

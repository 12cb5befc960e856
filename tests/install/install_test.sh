#!/usr/bin/env bash
# cmake --install into a temporary prefix: the files an installed copy needs, checked by the
# tools that read them (desktop-file-validate, man, systemd-analyze, logrotate), then the
# installed program run headless with a fresh home: it makes its folder owner-only, serves
# and caches a request, refuses a second copy, and stops on SIGTERM with status 0. Then the
# installed window starts from it, finding its module in lib/veskproxy.
# Needs VP_BUILD_DIR (the build to install), VP_SOURCE_DIR and VP_ORIGIN_EXE (rc_origin).
set -euo pipefail

# The installed proxy listens on its default port, 8080: in a network namespace of its own
# where one can be made, so that nothing else of the suite can hold that port.
if [ -z "${VP_INSTALL_NETNS:-}" ] && unshare --net true 2>/dev/null && command -v ip >/dev/null; then
    exec unshare --net env VP_INSTALL_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
VP_PROXY_EXE=${VP_PROXY_EXE:-unused} # the installed one is started here, not the built one
source "$(dirname "$0")/../realclients/common.sh"
: "${VP_BUILD_DIR:?VP_BUILD_DIR must name the build to install}" "${VP_SOURCE_DIR:?VP_SOURCE_DIR must name the sources}"
rc_need curl

PREFIX=$RC_DIR/prefix
install_into_prefix() { cmake --install "$VP_BUILD_DIR" --prefix "$PREFIX" >"$RC_DIR/install.log" 2>&1; }
rc_check "cmake --install puts the program into a temporary prefix" install_into_prefix

# --- the files -----------------------------------------------------------------------------
ICONS=$PREFIX/share/icons/hicolor
SIZES=(16 24 32 48 64 128 256)
files=(bin/veskproxy lib/veskproxy/libveskproxy-window.so
    share/veskproxy/schema.sql share/veskproxy/NotCachable.htm share/veskproxy/Cache_Clean.bat
    share/applications/veskproxy.desktop share/icons/hicolor/scalable/apps/veskproxy.svg
    share/man/man1/veskproxy.1 lib/systemd/system/veskproxy.service lib/systemd/user/veskproxy.service
    etc/logrotate.d/veskproxy)
for size in "${SIZES[@]}"; do files+=("share/icons/hicolor/${size}x${size}/apps/veskproxy.png"); done
all_there() {
    local f missing=0
    for f in "${files[@]}"; do
        [ -s "$PREFIX/$f" ] || { echo "missing: $f"; missing=1; }
    done
    [ -x "$PREFIX/bin/veskproxy" ] || { echo "bin/veskproxy is not executable"; missing=1; }
    return $missing
}
rc_check "the prefix holds the program, its module, the delivered files, entry, icons, manual, units" all_there

# A PNG says its width and height in bytes 16 to 23.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 "x" $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'; }
icons_sized() {
    local size
    for size in "${SIZES[@]}"; do
        [ "$(png_size "$ICONS/${size}x${size}/apps/veskproxy.png")" = "${size}x${size}" ] || return 1
    done
}
rc_check "each PNG icon has the size of its folder" icons_sized

if command -v desktop-file-validate >/dev/null; then
    rc_check "desktop-file-validate accepts the desktop entry" \
        desktop-file-validate "$PREFIX/share/applications/veskproxy.desktop"
else
    rc_log "desktop-file-validate is not installed (./test.sh installs it): not checked"
fi
grep -qx 'Icon=veskproxy' "$PREFIX/share/applications/veskproxy.desktop" || rc_fail "the entry names another icon"

man_clean() {
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=w -l "$PREFIX/share/man/man1/veskproxy.1" >"$RC_DIR/man.txt" \
        2>"$RC_DIR/man-warnings.log" || return 1
    [ ! -s "$RC_DIR/man-warnings.log" ] || { cat "$RC_DIR/man-warnings.log"; return 1; }
    # Every option of --help is in it.
    local option
    for option in $("$PREFIX/bin/veskproxy" --help | grep -o -- '--[a-z-]*' | sort -u); do
        grep -q -- "$option" "$RC_DIR/man.txt" || { echo "the manual lacks $option"; return 1; }
    done
    # And every key the program reads from VKR.INI.
    local key
    for key in $(grep -oE '(value|find|size)\("[A-Za-z]+"' "$VP_SOURCE_DIR/config/Configuration.cpp" |
        grep -oE '[A-Za-z]+"' | tr -d '"' | sort -u); do
        grep -Eq "^       ([A-Za-z]+, )*$key(,| |$)" "$RC_DIR/man.txt" || { echo "the manual lacks the key $key"; return 1; }
    done
    grep -q '^EXIT STATUS' "$RC_DIR/man.txt" && grep -q '^SIGNALS' "$RC_DIR/man.txt"
}
if command -v man >/dev/null; then
    rc_check "man -l renders the manual page without a warning, with every option" man_clean
else
    rc_log "man is not installed (./test.sh installs man-db): not checked"
fi

units_name_the_installed_program() {
    grep -qx "ExecStart=$PREFIX/bin/veskproxy --headless --app-dir %S/veskproxy" \
        "$PREFIX/lib/systemd/system/veskproxy.service" &&
        grep -qx "ExecStart=$PREFIX/bin/veskproxy --headless" "$PREFIX/lib/systemd/user/veskproxy.service"
}
rc_check "the units start the installed program" units_name_the_installed_program
# systemd-analyze verify needs a systemd it can ask; a trivial unit tells whether it runs here.
printf '[Service]\nExecStart=/bin/true\n' >"$RC_DIR/probe.service"
if command -v systemd-analyze >/dev/null && systemd-analyze verify "$RC_DIR/probe.service" >/dev/null 2>&1; then
    verify_unit() {
        # It also looks up the unit's manual page: the one installed into the prefix.
        MANPATH="$PREFIX/share/man:" systemd-analyze verify "$1" >"$RC_DIR/verify.log" 2>&1 ||
            { cat "$RC_DIR/verify.log"; return 1; }
        ! grep -q . "$RC_DIR/verify.log" || { cat "$RC_DIR/verify.log"; return 1; }
    }
    rc_check "systemd-analyze verify accepts the system unit" verify_unit "$PREFIX/lib/systemd/system/veskproxy.service"
    rc_check "systemd-analyze verify accepts the user unit" verify_unit "$PREFIX/lib/systemd/user/veskproxy.service"
else
    rc_log "systemd-analyze verify does not run here: the units are not verified"
fi
if command -v logrotate >/dev/null && [ "$(id -u)" = 0 ]; then
    logrotate_accepts() {
        logrotate --debug --state "$RC_DIR/logrotate.state" "$PREFIX/etc/logrotate.d/veskproxy" \
            >"$RC_DIR/logrotate.log" 2>&1 || { cat "$RC_DIR/logrotate.log"; return 1; }
        ! grep -qi 'error' "$RC_DIR/logrotate.log" || { cat "$RC_DIR/logrotate.log"; return 1; }
        grep -q 'kill --signal=HUP' "$PREFIX/etc/logrotate.d/veskproxy"
    }
    rc_check "logrotate reads the logrotate file, which sends SIGHUP" logrotate_accepts
fi

# --- the installed program, headless, with a fresh home --------------------------------------
HOME_DIR=$RC_DIR/home
APP=$HOME_DIR/.local/share/veskproxy
mkdir -p "$HOME_DIR"
chmod 755 "$HOME_DIR"
# With VP_TEST_ENGINE_THREADS set the program runs that many engine loops. It has no VKR.INI
# here to say so, and its default is one loop per core it may run on: it runs on that many.
first_cpus() { # N: the first N cores this shell may run on, as taskset -c lists them
    local ranges range c list=()
    IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
    for range in "${ranges[@]}"; do
        for ((c = ${range%-*}; c <= ${range#*-} && ${#list[@]} < $1; c++)); do list+=("$c"); done
    done
    (IFS=,; echo "${list[*]}")
}
PINNED=()
[ -z "${VP_TEST_ENGINE_THREADS:-}" ] || PINNED=(taskset -c "$(first_cpus "$VP_TEST_ENGINE_THREADS")")
# The installed program as a user with nothing of it yet.
INSTALLED=("${PINNED[@]}" env -u XDG_DATA_HOME -u CACHE_DIRECTORY -u LOGS_DIRECTORY -u DISPLAY -u WAYLAND_DISPLAY
    -u QT_QPA_PLATFORM HOME="$HOME_DIR" "$PREFIX/bin/veskproxy")
installed() { "${INSTALLED[@]}" "$@"; }
(cd "$HOME_DIR" && exec "${INSTALLED[@]}" --headless 2>"$RC_DIR/proxy.log") &
PROXY_PID=$!
RC_PIDS+=("$PROXY_PID")
rc_wait_port 127.0.0.1 8080 || rc_fail "the installed proxy does not listen on 8080"

rc_check "start-up names the folder it made in the user's home" \
    grep -q "Application folder: $APP (the user's own, made now)" "$RC_DIR/proxy.log"
rc_check "and the delivered files it copied from the prefix" \
    grep -q "Copied into the application folder from $PREFIX/share/veskproxy: NotCachable.htm, Cache_Clean.bat" \
    "$RC_DIR/proxy.log"
rc_check "and the empty cache index it made" grep -q "The cache index veskProxyS.mdb was missing: made it empty" \
    "$RC_DIR/proxy.log"
mode_of() { stat -c %a "$1"; }
folder_private() {
    local f
    for f in "$HOME_DIR/.local" "$HOME_DIR/.local/share" "$APP"; do
        [ "$(mode_of "$f")" = 700 ] || { echo "$f: $(mode_of "$f")"; return 1; }
    done
    for f in NotCachable.htm Cache_Clean.bat veskProxyS.mdb veskproxy.lock; do
        [ "$(mode_of "$APP/$f")" = 600 ] || { echo "$f: $(mode_of "$APP/$f")"; return 1; }
    done
    [ "$(cat "$APP/veskproxy.lock")" = "$PROXY_PID" ]
}
rc_check "the folder is 0700, its files 0600, the lock holds the proxy's PID" folder_private

ROOT=$RC_DIR/www
mkdir -p "$ROOT"
printf 'an installed proxy served this\n' >"$ROOT/page.html"
touch -d '2020-01-01 00:00:00 UTC' "$ROOT/page.html" # old: fresh for a while by its age
rc_start_origin origin 127.0.0.1 "$ROOT"
URL=http://127.0.0.1:$ORIGIN_PORT/page.html
for pass in 1 2; do
    body=$(curl -sS --max-time 10 -x http://127.0.0.1:8080 "$URL") || rc_fail "pass $pass: curl failed"
    [ "$body" = "an installed proxy served this" ] || rc_fail "pass $pass: the body was '$body'"
done
rc_access_log_wait "$APP/access.log" 2 || rc_fail "the access log has not got two lines"
served_from_cache() {
    # The validation of the copy (HeadEnabled) is a conditional GET the origin answers 304.
    [ "$(awk -F'\t' '$1 == "GET" && $2 == "/page.html" && $7 != 304' "$RC_DIR/origin-requests.log" | wc -l)" = 1 ] ||
        return 1
    sed -n 2p "$APP/access.log" | grep -Eq ' TCP_(HIT|REFRESH_UNMODIFIED)/200 .* GET '"$URL"' '
}
rc_check "the second request came from the cache, the origin saw one GET" served_from_cache
cache_private() {
    local wrong
    [ -n "$(find "$APP/Cache" -type f)" ] || { echo "no body file in Cache/"; return 1; }
    wrong=$(find "$APP/Cache" \( -type d ! -perm 700 \) -o \( -type f ! -perm 600 \))
    [ -z "$wrong" ] || { echo "not owner-only: $wrong"; return 1; }
    for f in "$APP"/access.log "$APP"/veskProxyS.mdb*; do
        [ "$(mode_of "$f")" = 600 ] || { echo "$f: $(mode_of "$f")"; return 1; }
    done
}
rc_check "Cache/ and everything below it, the access log and the index files are owner-only" cache_private

second_refused() {
    local rc=0
    installed --headless >"$RC_DIR/second.out" 2>"$RC_DIR/second.log" || rc=$?
    [ "$rc" = 1 ] && grep -q "the application folder $APP is in use by process $PROXY_PID" "$RC_DIR/second.log"
}
rc_check "a second copy on the folder names the first one's PID and exits 1" second_refused
missing_refused() {
    local rc=0
    installed --headless --app-dir "$RC_DIR/no-such-folder" 2>"$RC_DIR/missing.log" || rc=$?
    [ "$rc" = 2 ] && [ ! -e "$RC_DIR/no-such-folder" ] &&
        grep -q "the application folder $RC_DIR/no-such-folder does not exist (--create makes it)" "$RC_DIR/missing.log"
}
rc_check "an --app-dir that does not exist is refused with exit status 2" missing_refused

stopped_with() { # PID STATUS: TERM, then the exit status must be STATUS
    local rc=0
    kill -TERM "$1"
    wait "$1" || rc=$?
    [ "$rc" = "$2" ] || { echo "exit status $rc"; return 1; }
}
rc_check "SIGTERM stops the proxy with exit status 0" stopped_with "$PROXY_PID" 0
RC_PIDS=("${RC_PIDS[@]/$PROXY_PID/}")

# --- the installed window -----------------------------------------------------------------------
window_runs() {
    (cd "$HOME_DIR" && exec "${PINNED[@]}" env -u XDG_DATA_HOME HOME="$HOME_DIR" QT_QPA_PLATFORM=offscreen \
        "$PREFIX/bin/veskproxy" 2>"$RC_DIR/window.log") &
    local pid=$! k
    RC_PIDS+=("$pid")
    # The lock holds its PID once start-up has passed; the window is then loaded. A loaded
    # machine can take seconds to get there, and a TERM before it ends the program as any
    # program that has not yet installed its handler.
    for k in $(seq 300); do
        [ "$(cat "$APP/veskproxy.lock" 2>/dev/null)" = "$pid" ] && break
        sleep 0.1
    done
    sleep 1
    kill -0 "$pid" 2>/dev/null || { cat "$RC_DIR/window.log"; return 1; }
    ! grep -q 'cannot be opened' "$RC_DIR/window.log" || return 1
    stopped_with "$pid" 0
}
if [ -e "$PREFIX/lib/veskproxy/libveskproxy-window.so" ]; then
    rc_check "the installed window loads its module from lib/veskproxy and stops on SIGTERM with 0" window_runs
fi

# --- as the system unit runs it: the folders systemd gives the service ------------------------
SERVICE=$RC_DIR/service
mkdir -p "$SERVICE/state" "$SERVICE/cache" "$SERVICE/logs"
chmod 700 "$SERVICE/state" "$SERVICE/cache" "$SERVICE/logs"
(cd "$SERVICE/state" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$HOME_DIR" CACHE_DIRECTORY="$SERVICE/cache" \
    LOGS_DIRECTORY="$SERVICE/logs" "$PREFIX/bin/veskproxy" --headless --app-dir "$SERVICE/state" \
    2>"$RC_DIR/service.log") &
SERVICE_PID=$!
RC_PIDS+=("$SERVICE_PID")
rc_wait_port 127.0.0.1 8080 || rc_fail "the proxy as a service does not listen on 8080"
for pass in 1 2; do
    curl -sS --max-time 10 -o /dev/null -x http://127.0.0.1:8080 "$URL" || rc_fail "service pass $pass: curl failed"
done
rc_access_log_wait "$SERVICE/logs/access.log" 2 || rc_fail "the service's access log has not got two lines"
service_folders() {
    [ "$(readlink "$SERVICE/state/Cache")" = "$SERVICE/cache" ] || { echo "Cache/ is not a link to the cache folder"; return 1; }
    [ -n "$(find "$SERVICE/cache" -type f)" ] || { echo "no body file in the cache folder"; return 1; }
    [ ! -e "$SERVICE/state/access.log" ] && grep -q "Cache/ is a link to the service's cache folder" "$RC_DIR/service.log"
}
rc_check "the service keeps its bodies in CACHE_DIRECTORY and its access log in LOGS_DIRECTORY" service_folders
rc_check "and stops on SIGTERM with 0" stopped_with "$SERVICE_PID" 0
RC_PIDS=("${RC_PIDS[@]/$SERVICE_PID/}")
rc_done

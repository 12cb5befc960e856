# Installs the Debian packages a script needs, or says which ones to install and stops.
# Usage: ensure_packages pkg...

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}

ensure_packages() {
    local missing
    missing=$(missing_packages "$@" | tr '\n' ' ')
    [ -z "${missing// /}" ] && return 0
    if [ "$(id -u)" != 0 ] || [ ! -f /etc/debian_version ] || ! command -v apt-get >/dev/null; then
        echo "Please install these Debian packages first (as root):" >&2
        echo "  apt-get install --no-install-recommends $missing" >&2
        exit 1
    fi
    echo "Installing: $missing" >&2
    # Servers among the packages must not start their system service on install:
    # a running squid or nginx would hold the ports the tests and benchmarks use.
    local policy=/usr/sbin/policy-rc.d created=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' > "$policy"
        chmod 755 "$policy"
        created=1
    fi
    local rc=0
    if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >&2; then
        apt-get update -q >&2 || true
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing >&2 || rc=$?
    fi
    [ "$created" = 1 ] && rm -f "$policy"
    return $rc
}

BUILD_PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libsqlite3-dev libxkbcommon-dev fonts-dejavu-core qt6-charts-dev libqt6opengl6-dev librsvg2-bin)
TEST_PACKAGES=(libgtest-dev libgmock-dev iproute2 util-linux curl)
# The checks of the installed files (tests/install): the desktop entry, the manual page, the
# systemd units, the logrotate file.
TEST_PACKAGES+=(desktop-file-utils man-db groff-base systemd logrotate)
# Real clients and an upstream proxy for the real-client tests (tests/realclients).
REALCLIENT_PACKAGES=(chromium squid curl procps openssl jq)
# The status page driven in Chromium over its DevTools pipe (tests/realclients/status_page_cdp.py).
REALCLIENT_PACKAGES+=(python3)
# The cache's index checked after a kill (tests/realclients/cache_kill_test.sh).
REALCLIENT_PACKAGES+=(sqlite3)
# The peers and the load generator of the benchmark (bench/run.sh).
BENCH_PACKAGES=(nginx wrk tinyproxy squid privoxy curl procps openssl)
# The profiles and the count of the index's transactions (BENCH_PERF, BENCH_INDEX_TX).
BENCH_PACKAGES+=(linux-perf strace)
# clang and its sanitizer runtime for the sanitizer builds (scripts/sanitize.sh, scripts/tsan.sh) and the fuzz targets.
SANITIZER_PACKAGES=(clang libclang-rt-14-dev)
# The formatter the sources are checked with (scripts/format-check.sh).
FORMAT_PACKAGES=(clang-format-14)

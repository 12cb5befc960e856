#!/usr/bin/env bash
# The benchmark, run by hand (not by ./test.sh): builds veskproxy (Release) in build-bench,
# installs nginx, wrk, tinyproxy, Squid and Privoxy from Debian when they are missing, and
# measures veskproxy --headless, tinyproxy, Squid and Privoxy against a local nginx origin and
# against a direct connection to it (plain HTTP, and HTTPS through their CONNECT tunnels), then
# the cache hits of veskproxy (HeadEnabled off and on) and its validations (a no-cache copy,
# each request a conditional GET answered 304) beside Squid's memory cache, all in one run,
# inside a network namespace of its own that has only loopback. veskproxy is measured once for
# each count of engine loops (EngineThreads) in BENCH_LOOPS (default "1 2 4 8"), each a column of
# its own beside the peers. Then the cache rows, each beside direct, Squid's memory cache and
# Privoxy: every URL new (1 KiB and 64 KiB, each request a new cacheable resource, then a second
# pass that tells the share stored), validated each time (1 KiB and 64 KiB) and the default
# settings (HeadEnabled on). Prints Markdown tables, one of them the cache rows together, and
# veskproxy's targets with a verdict for each loop count; build-bench/bench-results.md keeps them.
# Takes about 15 minutes.
# BENCH_SECONDS (default 5) sets the length of each concurrent run; BENCH_PEERS (say "veskproxy
# squid") the peers; BENCH_CACHE_ONLY=1 measures only the cache runs; BENCH_FORWARD_RUNS (say
# "1k.200") and BENCH_CACHE_ROWS (say "new1k new64k validation") pick runs; BENCH_PERF and
# BENCH_INDEX_TX (lists of cache runs) add a perf profile and a count of the index's write
# transactions (bench/measure.sh tells more); BENCH_WRK_THREADS (default 4) wrk's threads, the
# same for every peer and for direct, and BENCH_CACHE_WRK_THREADS (default 6) those of the cache
# runs; BENCH_SCRAPE=1 scrapes veskproxy's /veskproxy/metrics every second during its runs.
# Only the cache rows, BENCH_LOOPS="1 8": BENCH_CACHE_ONLY=1 BENCH_PEERS="veskproxy squid
# privoxy", a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" iproute2 util-linux

build=build-bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

# A namespace with only loopback: nothing the benchmark does can leave the machine, and no
# name lookup can succeed. Not root: a user namespace maps the caller to root inside it.
ns=(unshare --net)
[ "$(id -u)" = 0 ] || ns=(unshare --map-root-user --net)
"${ns[@]}" bash bench/measure.sh "$PWD/$build/app/veskproxy" "$PWD/$build/bench-results.md" "$PWD/$build/cache/vp_make_db"

#!/usr/bin/env bash
# Builds the engine, cache, platform, http and status test programs with ThreadSanitizer (clang, Debug at -O1)
# in build-tsan and runs their tests. Any report (a data race, a lock taken in two orders, a
# call that is not safe in a signal handler) ends the program that made it with a failure, so
# it fails its test and this script. Qt queues calls between threads under locks that this
# sanitizer cannot see in Qt as Debian builds it, so a queued signal or invokeMethod that
# carries data to another thread's loop may be reported as a race; platform/Mailbox hands calls
# over in a way it sees.
# Expects to run inside the loopback-only network namespace of test.sh:
#   unshare --net bash -c "ip link set lo up && scripts/tsan.sh"
# Usage: scripts/tsan.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-tsan"
jobs=$(nproc)
# The test folders built and run; their folder name is the ctest label of their tests.
# http and status hold the diagnostic files and the statistics table that every loop writes.
folders=(engine cache platform http status)

for tool in clang++ cmake ninja ctest; do
    if ! command -v "$tool" >/dev/null; then
        echo "tsan.sh: $tool is missing (Debian packages: clang libclang-rt-14-dev cmake ninja-build)" >&2
        exit 1
    fi
done
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
if ! echo 'int main(){}' | clang++ -x c++ -fsanitize=thread -o "$probe/probe" - 2>/dev/null; then
    echo "tsan.sh: clang++ cannot link with -fsanitize=thread (Debian package: libclang-rt-14-dev)" >&2
    exit 1
fi
# The ThreadSanitizer of clang 14 cannot place its shadow memory when the kernel randomises
# mappings over more than 28 bits (vm.mmap_rnd_bits, 32 on some newer kernels) and stops with
# "unexpected memory mapping"; the tests then run with randomisation off for them alone.
run=()
if ! "$probe/probe" 2>/dev/null; then
    if setarch "$(uname -m)" -R "$probe/probe" 2>/dev/null; then
        run=(setarch "$(uname -m)" -R)
    else
        echo "tsan.sh: a program built with -fsanitize=thread does not start on this kernel" >&2
        exit 1
    fi
fi

# Debug keeps the assertions; -O1 makes the instrumented code fast enough for the tests that
# count on a few seconds, and the frame pointers (VP_SANITIZE adds them) keep the reports'
# stacks whole. No window: the programs run here do not link it.
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ \
    -DVP_SANITIZE=thread \
    -DCMAKE_CXX_FLAGS="-O1" \
    -DVP_BUILD_UI=OFF \
    -DVP_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$jobs" --target "${folders[@]/#/test_}"

supp="$root/tests/sanitizers/tsan.supp"
# halt_on_error: the first report ends the program, with exitcode 66, so a report fails its
# test even where the test itself passed. second_deadlock_stack: a lock-order report shows
# where both locks were taken.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=$supp:print_suppressions=0"

# Tests left out, each with its reason:
# - Authentication.CurlWithProxyUserIsServedAndWithoutItIsRefused starts curl with QProcess,
#   whose clone() in Qt 6.4 stops the ThreadSanitizer of clang 14 in the child with
#   'CHECK failed: tsan_rtl.cpp:234 "((!thr->slot)) != (0)"' before curl runs; a program of
#   three lines that starts /bin/true with QProcess stops the same way. It runs in the Release
#   and AddressSanitizer suites.
# - Socket.AbandonedNameLookupsLeaveNothingBehindAndTellNothing leaves Qt's name lookup threads
#   resolving when the program ends; one that answers then posts to the main thread while
#   ~QCoreApplication clears and deletes its event dispatcher, with no lock between them, a race
#   in Qt's own exit. On Qt's dispatcher it lies wholly inside Qt, where ThreadSanitizer does
#   not look; on the engine loops' dispatcher its wakeUp is our code and is reported. The test
#   runs here on Qt's dispatcher (QtDispatcher.<test>) and in the other suites on both.
# - BadInput.FiveHundredIdleConnectionsDoNotStopANormalClient bounds the resident memory that
#   500 idle connections add to 64 MiB. Built with ThreadSanitizer, whose shadow memory grows
#   with every page touched, four loops with their main thread on the engine loops' dispatcher
#   add about 66 MiB; the Release build adds 16.6 MiB (6.1 MiB with one loop), and the Release
#   and AddressSanitizer suites check the bound.
excluded=(
    Authentication.CurlWithProxyUserIsServedAndWithoutItIsRefused
    Socket.AbandonedNameLookupsLeaveNothingBehindAndTellNothing
    BadInput.FiveHundredIdleConnectionsDoNotStopANormalClient
)
labels=$(IFS='|'; echo "^(${folders[*]})\$")
# The engine's tests run twice, the second time with four loops, as loops4.<test>.
exclude=$(IFS='|'; echo "^(loops4\\.)?(${excluded[*]})\$")
"${run[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "$labels" -E "$exclude" "$@"

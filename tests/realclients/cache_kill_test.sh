#!/usr/bin/env bash
# The cache survives SIGKILL. A proxy on several engine loops (EngineThreads, 4 unless
# VP_TEST_ENGINE_THREADS says otherwise) with its cache on stores a stream of new URLs (each
# body unique, 0 B to 300 KiB, in four folders) and validates copies that the origin marks
# no-cache (every use a conditional GET answered 304), with many curl transfers at once, and is
# killed with SIGKILL at a random moment of that load (after 30 to 330 of its requests reached
# the origin). Each time:
# - the index passes PRAGMA integrity_check, and no complete row names a body file of another
#   size than its Content_Length;
# - a new proxy on the same folder answers every URL the load got whole, and every validated
#   one (some changed at the origin while no proxy ran), with the origin's bytes: none wrong,
#   none truncated, and most of the stored ones from the cache (the origin did not see them
#   again): a kill loses at most the last changes;
# - every answer the load got whole before the kill was the origin's bytes.
# VP_RC_KILLS (default 5) sets how many kills; the whole test takes about 15 s on an idle machine,
# some 25 CPU-seconds in all.
source "$(dirname "$0")/common.sh" || exit 1
rc_need curl sqlite3 md5sum shuf split
KILLS=${VP_RC_KILLS:-5}
LOOPS=${VP_TEST_ENGINE_THREADS:-4}

# The stored origin: max-age, so that a copy is answered without asking it. Its bodies are
# unique, so that an answer from another URL's copy shows.
stored="$RC_DIR/stored"
mkdir -p "$stored"/{a,b,c,d}
# split_into FOLDER COUNT SIZE: COUNT files of SIZE random bytes, 0000.bin, 0001.bin, ...
split_into() { head -c $(($2 * $3)) /dev/urandom | split -b "$3" -a 4 -d --additional-suffix=.bin - "$stored/$1/"; }
split_into a 1000 2048
split_into b 500 16384
split_into c 100 65536
split_into d 20 307200
: >"$stored/a/empty.bin"
head -c 1 /dev/urandom >"$stored/a/one.bin"
head -c 65537 /dev/urandom >"$stored/c/odd.bin"
(cd "$stored" && find . -name '*.bin' | sed 's|^\./||' | sort) >"$RC_DIR/stored.list"
(cd "$stored" && xargs md5sum <"$RC_DIR/stored.list") | awk '{ print "S/" $2, $1 }' >"$RC_DIR/expected.stored"
STORED_FILES=$(wc -l <"$RC_DIR/stored.list")

# The validated origin: no-cache with an ETag, so that every use is a conditional GET.
validated="$RC_DIR/validated"
mkdir -p "$validated"
VALIDATED_FILES=24
VERSION_TIME=$(($(date +%s) - 86400))
# new_version N: file N of the validated origin gets new bytes (and a size of its own, so
# its ETag changes), modified one second after the version before.
new_version() {
    head -c $((($1 * 7919 + RANDOM) % 98304 + 1)) /dev/urandom >"$validated/v$1.bin"
    VERSION_TIME=$((VERSION_TIME + 1))
    touch -d "@$VERSION_TIME" "$validated/v$1.bin"
}
for ((i = 0; i < VALIDATED_FILES; i++)); do new_version "$i"; done
expected_validated() {
    (cd "$validated" && md5sum v*.bin) | awk '{ print "V/" $2, $1 }' >"$RC_DIR/expected.validated"
}
expected_validated

rc_start_origin stored 127.0.0.1 "$stored" --cache-control max-age=3600
OS=$ORIGIN_PORT
rc_start_origin validated 127.0.0.2 "$validated" --cache-control no-cache --validators etag
OV=$ORIGIN_PORT
rc_make_cache_db
RC_PROXY_FLAGS=(--cache on --head off)
DB="$RC_APP/veskProxyS.mdb"

# transfers NAME LIST: the URLs of LIST ("KEY URL" lines, KEY naming the expected bytes) through
# the proxy, 24 at a time; each answer to $RC_DIR/NAME/, and one line per transfer to
# $RC_DIR/NAME.done: curl's exit code, the status, the bytes received, the file. Bounded: 20 s
# per transfer, 60 s for all.
transfers() {
    local name=$1 list=$2 n=0 key url
    rm -rf "${RC_DIR:?}/$name"
    mkdir -p "$RC_DIR/$name"
    while read -r key url; do
        n=$((n + 1))
        printf 'url = "%s"\noutput = "%s"\n' "$url" "$RC_DIR/$name/$n.${key//\//_}"
    done <"$list" >"$RC_DIR/$name.curl"
    timeout 60 curl -sS -Z --parallel-max 24 --max-time 20 --connect-timeout 2 \
        --proxy "http://127.0.0.1:$PROXY_PORT" -K "$RC_DIR/$name.curl" \
        -w '%{exitcode} %{http_code} %{size_download} %{filename_effective}\n' \
        >"$RC_DIR/$name.done" 2>"$RC_DIR/$name.err" || true
}

# judge NAME: the answers of $RC_DIR/NAME.done that arrived whole (curl's exit code 0) to
# $RC_DIR/NAME.whole ("KEY MD5 FILE"); fails on any of them that is not a 200 with the bytes
# the origin serves under its KEY.
judge() {
    local name=$1 bad
    awk '$1 == 0' "$RC_DIR/$name.done" >"$RC_DIR/$name.ok"
    bad=$(awk '$2 != 200' "$RC_DIR/$name.ok")
    [ -z "$bad" ] || rc_fail "$name: answers whole but not 200: $(head -n 5 <<<"$bad")"
    awk '{ print $4 }' "$RC_DIR/$name.ok" | xargs -r md5sum >"$RC_DIR/$name.md5"
    # The key of an answer is in its file's name: NUMBER.S_a_0001.bin is S/a/0001.bin.
    awk '{ n = $2; sub(/.*\//, "", n); sub(/^[0-9]+\./, "", n); sub(/_/, "/", n); sub(/_/, "/", n); print n, $1, $2 }' \
        "$RC_DIR/$name.md5" >"$RC_DIR/$name.whole"
    bad=$(awk 'FILENAME != ARGV[ARGC - 1] { want[$1] = $2; next } want[$1] != $2 { print $3 " is not " $1 }' \
        "$RC_DIR/expected.stored" "$RC_DIR/expected.validated" "$RC_DIR/$name.whole")
    if [ -n "$bad" ]; then
        head -n 5 <<<"$bad"
        rc_fail "$name: $(wc -l <<<"$bad") answers were not the origin's bytes"
    fi
}

# index_sound WHEN: the index after a kill (or a stop) passes integrity_check, and every
# complete row whose body file is there has the size its Content_Length says (a file may be
# gone, as after Clear Cache: start-up drops its row; but not every one).
index_sound() {
    local when=$1 check rows sizes wrong
    check=$(sqlite3 "$DB" 'PRAGMA integrity_check' 2>&1)
    rc_check "$when: PRAGMA integrity_check says ok (said: $(head -c 200 <<<"$check"))" test "$check" = ok
    sqlite3 -separator $'\t' "$DB" \
        'SELECT RW_Path, RW_Name, Content_Length FROM Cache WHERE Complete = 1 AND Content_Length IS NOT NULL' |
        awk -F'\t' -v app="$RC_APP/" '$2 != "" { print ($1 ~ /^\// ? "" : app) $1 $2 "\t" $3 }' >"$RC_DIR/rows"
    rows=$(wc -l <"$RC_DIR/rows")
    cut -f 1 "$RC_DIR/rows" | tr '\n' '\0' | xargs -0 -r stat -c '%n	%s' 2>/dev/null >"$RC_DIR/sizes" || true
    sizes=$(wc -l <"$RC_DIR/sizes")
    wrong=$(awk -F'\t' 'NR == FNR { size[$1] = $2; next } ($1 in size) && size[$1] != $2 { print "  " $1 ": " size[$1] " bytes, its row says " $2 }' \
        "$RC_DIR/sizes" "$RC_DIR/rows")
    [ -z "$wrong" ] || head -n 5 <<<"$wrong"
    rc_check "$when: every complete row's body file has its Content_Length ($rows rows, $((rows - sizes)) files gone)" \
        test -z "$wrong" -a \( "$rows" = 0 -o "$sizes" -gt 0 \)
}

# check_after_restart CYCLE LIST: every URL of LIST answered whole with the origin's bytes, and
# some of the stored ones without reaching the origin.
check_after_restart() {
    local cycle=$1 list=$2 seen_before stored_urls reached hits
    seen_before=$(wc -l <"$RC_DIR/stored-requests.log")
    transfers "check$cycle" "$list"
    judge "check$cycle"
    rc_check "after kill $cycle: all $(wc -l <"$list") answers whole (curl said: $(awk '$1 != 0 { print $1 }' \
        "$RC_DIR/check$cycle.done" | sort | uniq -c | tr -s ' \n' ' '))" \
        test "$(wc -l <"$RC_DIR/check$cycle.ok")" = "$(wc -l <"$list")"
    stored_urls=$(grep -c '^S/' "$list" || true)
    reached=$(tail -n +"$((seen_before + 1))" "$RC_DIR/stored-requests.log" | awk -F'\t' '$1 == "GET"' | wc -l)
    hits=$((stored_urls - reached))
    # Of what was stored before the kill, at most the last changes may be lost: at least half
    # (less 20, for a kill early in the load) is answered from the cache.
    rc_check "after kill $cycle: $hits of $stored_urls stored URLs came from the cache" \
        test "$hits" -gt 0 -a $((hits * 2)) -ge $((stored_urls - 20))
}

# The load of one cycle: 1,000 of the stored files under URLs of this cycle, in a random order,
# with a validated URL after every third.
load_list() {
    shuf -n 1000 "$RC_DIR/stored.list" | awk -v s="127.0.0.1:$OS" -v v="127.0.0.2:$OV" -v c="$1" -v nv="$VALIDATED_FILES" '{
        print "S/" $1, "http://" s "/" $1 "?c=" c
        if (NR % 3 == 0) print "V/v" NR % nv ".bin", "http://" v "/v" NR % nv ".bin"
    }'
}

rc_log "$STORED_FILES stored bodies, $VALIDATED_FILES validated ones, $LOOPS engine loops, $KILLS kills"
rc_start_proxy "EngineThreads=$LOOPS"
for ((cycle = 1; cycle <= KILLS; cycle++)); do
    load_list "$cycle" >"$RC_DIR/load$cycle.list"
    # The kill comes once the stored origin has seen a random count of the load's requests, 30
    # to 330 (a moment of the load whatever the machine's pace), or after 20 s.
    seen=$(($(wc -l <"$RC_DIR/stored-requests.log") + 30 + RANDOM % 301))
    transfers "load$cycle" "$RC_DIR/load$cycle.list" &
    load_pid=$!
    for k in $(seq 1000); do
        [ "$(wc -l <"$RC_DIR/stored-requests.log")" -ge "$seen" ] && break
        sleep 0.02
    done
    kill -KILL "$PROXY_PID"
    wait "$PROXY_PID" 2>/dev/null || true
    alive=()
    for pid in "${RC_PIDS[@]}"; do [ "$pid" = "$PROXY_PID" ] || alive+=("$pid"); done
    RC_PIDS=("${alive[@]}")
    wait "$load_pid" || true
    judge "load$cycle"
    whole=$(wc -l <"$RC_DIR/load$cycle.ok")
    rc_check "kill $cycle came during the load ($whole of $(wc -l <"$RC_DIR/load$cycle.list") answers whole)" \
        test "$whole" -gt 0 -a "$whole" -lt "$(wc -l <"$RC_DIR/load$cycle.list")"
    index_sound "after kill $cycle"
    # While no proxy runs, a third of the validated files change at the origin.
    for ((i = cycle % 3; i < VALIDATED_FILES; i += 3)); do new_version "$i"; done
    expected_validated

    rc_start_proxy "EngineThreads=$LOOPS"
    {
        awk '{ print $1 }' "$RC_DIR/load$cycle.whole" | grep '^S/' | sort -u |
            awk -v o="127.0.0.1:$OS" -v c="$cycle" '{ f = $1; sub(/^S\//, "", f); print $1, "http://" o "/" f "?c=" c }'
        for ((i = 0; i < VALIDATED_FILES; i++)); do echo "V/v$i.bin http://127.0.0.2:$OV/v$i.bin"; done
    } >"$RC_DIR/check$cycle.list"
    check_after_restart "$cycle" "$RC_DIR/check$cycle.list"
    rm -rf "${RC_DIR:?}/load$cycle" "${RC_DIR:?}/check$cycle"
done
rc_stop_proxy
index_sound "after the stop"
not_modified=$(awk -F'\t' '$7 == 304' "$RC_DIR/validated-requests.log" | wc -l)
rc_check "the validated origin answered $not_modified conditional GETs with 304" test "$not_modified" -gt 0
rc_done

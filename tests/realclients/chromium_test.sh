#!/usr/bin/env bash
# A headless Chromium loads, through the proxy, a page from 127.0.0.1 that pulls 30 images
# and scripts from three loopback origins (127.0.0.1, 127.0.0.2, 127.0.0.3). The page's own
# script counts what loaded and writes the count into the DOM, which --dump-dom returns.
# Every origin must see its requests arrive through the proxy. A screenshot of the page goes
# to $VP_RC_OUT/chromium_test/page.png.
# With VP_RC_CACHE=1 the page is loaded three times, each by a browser with a fresh profile
# (so Chromium's own cache has nothing): with the cache on and an empty cache (--cache on
# --head off), again against the same proxy (every resource from the cache: TCP_HIT, no GET
# at the origins; the files were modified two days ago, so the heuristic keeps them fresh),
# and by a second proxy on the same folder with --head on (TCP_REFRESH_UNMODIFIED, the
# origins answering the conditional GETs with 304).
source "$(dirname "$0")/common.sh" || exit 1
rc_need chromium
CHROMIUM=$(command -v chromium)
CACHED=${VP_RC_CACHE:-0}
[ "$CACHED" = 1 ] && rc_need curl

root="$RC_DIR/root"
mkdir -p "$root"
# A 16x16 PNG (a red square with a dark border), a real image that Chromium decodes.
base64 -d >"$root/dot.png" <<'EOF'
iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAHElEQVR42mPQIBEwAPEdOTki0aiGUQ0DrYEkAAD+RfKBcyCphgAAAABJRU5ErkJggg==
EOF
[ "$(head -c 8 "$root/dot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || rc_fail "bad test PNG"

rc_start_origin origin1 127.0.0.1 "$root"
O1=$ORIGIN_PORT
rc_start_origin origin2 127.0.0.2 "$root"
O2=$ORIGIN_PORT
rc_start_origin origin3 127.0.0.3 "$root"
O3=$ORIGIN_PORT
# --verbose: the per-socket lines of the log show where the proxy connected.
RC_PROXY_FLAGS=(--cache off --verbose)
if [ "$CACHED" = 1 ]; then
    rc_make_cache_db
    RC_PROXY_FLAGS=(--cache on --head off --verbose)
fi
rc_start_proxy
P=$PROXY_PORT

colours=(steelblue seagreen darkorange slateblue firebrick teal)
for i in 1 2 3 4; do
    cat >"$root/pic-$i.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="96" height="64" viewBox="0 0 96 64">
<rect width="96" height="64" fill="${colours[$i]}"/>
<text x="48" y="40" font-family="sans-serif" font-size="20" fill="white" text-anchor="middle">svg $i</text>
</svg>
EOF
done
for i in 1 2 3 4; do
    echo "rcOk('script ' + document.currentScript.src);" >"$root/code-$i.js"
done

# 3 origins x (4 SVG + 2 PNG + 4 scripts) = 30 resources.
expected=30
{
    cat <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>veskproxy: a page from three origins</title>
<style>body { font-family: sans-serif; } img { margin: 4px; vertical-align: middle; } img[src$=".png"] { width: 32px; height: 32px; image-rendering: pixelated; }</style>
<script>
var rcLoaded = [], rcFailed = [];
function rcOk(what) { rcLoaded.push(what); }
function rcBad(what) { rcFailed.push(what); }
window.addEventListener('load', function () {
  var r = document.getElementById('result');
  r.textContent = 'loaded=' + rcLoaded.length + ' failed=' + rcFailed.length;
  r.setAttribute('data-failed', rcFailed.join(' '));
});
</script></head><body>
<h1>Three loopback origins through veskproxy</h1>
<p id="result">pending</p>
EOF
    for origin in "127.0.0.1:$O1" "127.0.0.2:$O2" "127.0.0.3:$O3"; do
        echo "<h2>$origin</h2><div>"
        for i in 1 2 3 4; do
            u="http://$origin/pic-$i.svg"
            echo "<img src=\"$u\" onload=\"rcOk('img $u')\" onerror=\"rcBad('img $u')\">"
        done
        for i in 1 2; do
            u="http://$origin/dot.png?n=$i"
            echo "<img src=\"$u\" onload=\"rcOk('img $u')\" onerror=\"rcBad('img $u')\">"
        done
        for i in 1 2 3 4; do
            u="http://$origin/code-$i.js"
            echo "<script src=\"$u\" onerror=\"rcBad('script $u')\"></script>"
        done
        echo "</div>"
    done
    echo "</body></html>"
} >"$root/index.html"
touch -d '2 days ago' "$root"/*

rc_browser_setup "$P"

page="http://127.0.0.1:$O1/index.html"
# The page and its 30 resources: what a repeated load gets from the cache.
PAGE_URLS=("$page")
for origin in "127.0.0.1:$O1" "127.0.0.2:$O2" "127.0.0.3:$O3"; do
    for i in 1 2 3 4; do PAGE_URLS+=("http://$origin/pic-$i.svg" "http://$origin/code-$i.js"); done
    for i in 1 2; do PAGE_URLS+=("http://$origin/dot.png?n=$i"); done
done

# page_pass NAME: a fresh browser loads the page; the names of the checks carry NAME. The
# origins serve the resources (fresh), or see no GET for them (served from the cache).
page_pass() {
    local name=$1 T="[$1] " n log gets foreign before=()
    [ "$CACHED" = 1 ] || T=""
    for n in 1 2 3; do before[n]=$(wc -l <"$RC_DIR/origin$n-requests.log"); done
    run_browser "dom-$name" --dump-dom "$page"
    result=$(grep -o '<p id="result"[^>]*>[^<]*</p>' "$RC_DIR/dom-$name.out" || true)
    rc_log "${T}page says: $result"
    rc_check "${T}the page's script ran after its load" grep -q 'loaded=[0-9]' <<<"$result"
    rc_check "${T}all $expected images and scripts loaded through the proxy, none failed" \
        grep -q "loaded=$expected failed=0" <<<"$result"

    # Each origin served its ten resources (or, from the cache, none), every request with the
    # proxy's User-Agent.
    for n in 1 2 3; do
        log="$RC_DIR/origin$n-requests.log"
        tail -n +"$((before[n] + 1))" "$log" >"$RC_DIR/origin$n-$name.seen"
        gets=$(awk -F'\t' '$1 == "GET" && $2 ~ /^\/(pic-|dot\.png|code-)/ && $7 != 304' "$RC_DIR/origin$n-$name.seen" | wc -l)
        foreign=$(awk -F'\t' -v m="$RC_MARK" '$4 != m' "$RC_DIR/origin$n-$name.seen" | wc -l)
        if [ "$name" = fresh ]; then
            rc_check "${T}origin 127.0.0.$n served its 10 resources (served $gets)" test "$gets" = 10
        else
            rc_check "${T}origin 127.0.0.$n saw no GET of its resources, all came from the cache (saw $gets$(
                awk -F'\t' '$1 == "GET" && $2 ~ /^\/(pic-|dot\.png|code-)/ { printf " %s", $2 }' "$RC_DIR/origin$n-$name.seen"))" \
                test "$gets" = 0
        fi
        rc_check "${T}every request origin 127.0.0.$n saw came through the proxy ($foreign did not)" test "$foreign" = 0
    done
}

page_pass fresh
rc_check "origin 127.0.0.1 served the page itself" grep -q $'^GET\t/index.html\t' "$RC_DIR/origin1-requests.log"
rc_check "the proxy logged connections to all three origins" bash -c \
    "grep -q 'Connecting to server 127.0.0.1:$O1' '$RC_DIR/proxy.log' &&
     grep -q 'Connecting to server 127.0.0.2:$O2' '$RC_DIR/proxy.log' &&
     grep -q 'Connecting to server 127.0.0.3:$O3' '$RC_DIR/proxy.log'"

# A screenshot for people to look at; the page must render to a real PNG again.
run_browser shot --window-size=1000,760 --hide-scrollbars "--screenshot=$RC_DIR/page.png" "$page"
rc_check "the screenshot is a PNG" test "$(head -c 8 "$RC_DIR/page.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
if [ -n "${VP_RC_OUT:-}" ]; then
    mkdir -p "$VP_RC_OUT/$RC_NAME"
    cp "$RC_DIR/page.png" "$VP_RC_OUT/$RC_NAME/page.png"
    rc_log "screenshot: $VP_RC_OUT/$RC_NAME/page.png"
fi

if [ "$CACHED" = 1 ]; then
    # The end of a pass in the access log: a request for a URL of its own.
    end_of_pass() { rc_access_log_pass "$1" "http://127.0.0.1:$O1/missing.txt?end-of-pass=$1"; }
    end_of_pass fresh
    page_pass repeat
    end_of_pass repeat
    rc_check "[repeat] the page and all its resources came from the cache (TCP_HIT)" \
        rc_all_from_cache repeat TCP_HIT "${PAGE_URLS[@]}"
    rc_stop_proxy
    # A second proxy on the same folder, validating each copy with a conditional GET.
    RC_PROXY_FLAGS=(--cache on --head on --verbose)
    rc_start_proxy
    rc_browser_setup "$PROXY_PORT"
    page_pass validated
    end_of_pass validated
    rc_check "[validated] the page and all its resources came from the cache after a 304 (TCP_REFRESH_UNMODIFIED)" \
        rc_all_from_cache validated TCP_REFRESH_UNMODIFIED "${PAGE_URLS[@]}"
    validations=$(cat "$RC_DIR"/origin[123]-validated.seen | awk -F'\t' '$1 == "GET" && $7 == 304' | wc -l)
    heads=$(cat "$RC_DIR"/origin[123]-validated.seen | awk -F'\t' '$1 == "HEAD"' | wc -l)
    rc_check "[validated] the origins answered the conditional GETs with 304 (at least 30: $validations), no HEAD ($heads)" \
        test "$validations" -ge 30 -a "$heads" = 0
fi

rc_stop_proxy
rc_done

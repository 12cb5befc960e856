#!/usr/bin/env bash
# A headless Chromium, driven over its DevTools pipe, loads the proxy's status page through
# the proxy itself: the page's script refreshes its figures from the JSON, five requests then
# go through the proxy and the figures it shows count them, and the console stays free of
# errors (a blocked inline script or style would be one). A screenshot of the page goes to
# $VP_RC_OUT/chromium_status_test/status.png.
source "$(dirname "$0")/common.sh" || exit 1
rc_need chromium python3
CHROMIUM=$(command -v chromium)

root="$RC_DIR/root"
mkdir -p "$root"
echo "a resource" >"$root/thing.txt"
rc_start_origin origin1 127.0.0.1 "$root"
O1=$ORIGIN_PORT
rc_make_cache_db
RC_PROXY_FLAGS=(--cache on --head off)
rc_start_proxy
P=$PROXY_PORT

rc_browser_setup "$P"
mkdir -p "$RC_DIR/profile"
if ! timeout 120 python3 "$(dirname "$0")/status_page_cdp.py" "$CHROMIUM" "$RC_DIR/profile" "$P" "127.0.0.1:$O1" \
    "$RC_DIR/status.png" "${RC_BROWSER_FLAGS[@]}" >"$RC_DIR/cdp.out" 2>&1; then
    cat "$RC_DIR/cdp.out"
    rc_fail "the browser's pass over the status page"
fi
cat "$RC_DIR/cdp.out"
rc_check "the page refreshed, counted the five requests, and the console had no errors" grep -qx ok "$RC_DIR/cdp.out"
rc_check "the five requests reached the origin through the proxy" \
    test "$(grep -c $'^GET\t/thing.txt' "$RC_DIR/origin1-requests.log")" = 5
rc_check "the screenshot is a PNG" test "$(head -c 8 "$RC_DIR/status.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
if [ -n "${VP_RC_OUT:-}" ]; then
    mkdir -p "$VP_RC_OUT/$RC_NAME"
    cp "$RC_DIR/status.png" "$VP_RC_OUT/$RC_NAME/status.png"
    rc_log "screenshot: $VP_RC_OUT/$RC_NAME/status.png"
fi
rc_stop_proxy
rc_done

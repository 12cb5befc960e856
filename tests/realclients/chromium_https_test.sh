#!/usr/bin/env bash
# A headless Chromium loads, through the proxy, an HTTPS page from 127.0.0.1 that pulls images
# and scripts over HTTPS from two TLS origins (openssl s_server with a self-signed certificate
# made here, on 127.0.0.1 and 127.0.0.2). Every byte goes through the proxy's CONNECT tunnels:
# the page's own script counts what loaded and writes the count into the DOM, which
# --dump-dom returns; the origins log every file they served, and the proxy's access log
# names each tunnel. A screenshot of the page goes to $VP_RC_OUT/chromium_https_test/page.png.
source "$(dirname "$0")/common.sh" || exit 1
rc_need chromium openssl
CHROMIUM=$(command -v chromium)

root="$RC_DIR/root"
mkdir -p "$root"
# A 16x16 PNG (a red square with a dark border), a real image that Chromium decodes.
base64 -d >"$RC_DIR/dot.png" <<'EOF'
iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAHElEQVR42mPQIBEwAPEdOTki0aiGUQ0DrYEkAAD+RfKBcyCphgAAAABJRU5ErkJggg==
EOF
[ "$(head -c 8 "$RC_DIR/dot.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || rc_fail "bad test PNG"
# The files an origin serves: the page, four images and three scripts, each under its own name.
for i in 1 2 3 4; do cp "$RC_DIR/dot.png" "$root/dot-$i.png"; done
for i in 1 2 3; do echo "rcOk('script ' + document.currentScript.src);" >"$root/code-$i.js"; done

rc_make_cert
rc_start_tls_origin tls1 127.0.0.1 "$root"
T1=$TLS_PORT
rc_start_tls_origin tls2 127.0.0.2 "$root"
T2=$TLS_PORT
rc_start_proxy "TunnelPorts=$T1,$T2"
P=$PROXY_PORT

# 2 origins x (4 PNG + 3 scripts) = 14 resources.
expected=14
{
    cat <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>veskproxy: an HTTPS page from two origins</title>
<style>body { font-family: sans-serif; } img { margin: 4px; width: 32px; height: 32px; image-rendering: pixelated; vertical-align: middle; }</style>
<script>
var rcLoaded = [], rcFailed = [];
function rcOk(what) { rcLoaded.push(what); }
function rcBad(what) { rcFailed.push(what); }
window.addEventListener('load', function () {
  var r = document.getElementById('result');
  r.textContent = 'loaded=' + rcLoaded.length + ' failed=' + rcFailed.length +
    ' secure=' + (window.isSecureContext ? 'yes' : 'no') + ' protocol=' + location.protocol;
  r.setAttribute('data-failed', rcFailed.join(' '));
});
</script></head><body>
<h1>Two TLS origins through veskproxy's tunnels</h1>
<p id="result">pending</p>
EOF
    for origin in "127.0.0.1:$T1" "127.0.0.2:$T2"; do
        echo "<h2>https://$origin</h2><div>"
        for i in 1 2 3 4; do
            u="https://$origin/dot-$i.png"
            echo "<img src=\"$u\" onload=\"rcOk('img $u')\" onerror=\"rcBad('img $u')\">"
        done
        for i in 1 2 3; do
            u="https://$origin/code-$i.js"
            echo "<script src=\"$u\" onerror=\"rcBad('script $u')\"></script>"
        done
        echo "</div>"
    done
    echo "</body></html>"
} >"$root/index.html"

rc_browser_setup "$P" --ignore-certificate-errors

page="https://127.0.0.1:$T1/index.html"
run_browser dom --dump-dom "$page"
result=$(grep -o '<p id="result"[^>]*>[^<]*</p>' "$RC_DIR/dom.out" || true)
rc_log "page says: $result"
rc_check "the HTTPS page's script ran after its load, in a secure context" \
    grep -q 'loaded=[0-9]* failed=[0-9]* secure=yes protocol=https:' <<<"$result"
rc_check "all $expected images and scripts loaded over HTTPS through the proxy, none failed" \
    grep -q "loaded=$expected failed=0 " <<<"$result"

# Each origin served its files itself (s_server writes "FILE:name" for each).
for n in 1 2; do
    served=$(grep -cE '^FILE:(dot-[1-4]\.png|code-[1-3]\.js)$' "$RC_DIR/tls$n.log" || true)
    distinct=$(grep -E '^FILE:(dot-[1-4]\.png|code-[1-3]\.js)$' "$RC_DIR/tls$n.log" | sort -u | wc -l)
    rc_check "TLS origin 127.0.0.$n served its 7 resources (7 distinct: $distinct, requests: $served)" \
        test "$distinct" = 7
done
rc_check "TLS origin 127.0.0.1 served the page itself" grep -qx 'FILE:index.html' "$RC_DIR/tls1.log"

# A screenshot for people to look at; the page must render to a real PNG again.
run_browser shot --window-size=900,420 --hide-scrollbars "--screenshot=$RC_DIR/page.png" "$page"
rc_check "the screenshot is a PNG" test "$(head -c 8 "$RC_DIR/page.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a
if [ -n "${VP_RC_OUT:-}" ]; then
    mkdir -p "$VP_RC_OUT/$RC_NAME"
    cp "$RC_DIR/page.png" "$VP_RC_OUT/$RC_NAME/page.png"
    rc_log "screenshot: $VP_RC_OUT/$RC_NAME/page.png"
fi

# The proxy's access log names the tunnels to both origins: nothing reached them another way
# (the namespace has only loopback, and Chromium was told to bypass nothing). The proxy writes
# what is still queued when it stops.
rc_stop_proxy
log="$RC_APP/access.log"
t1=$(grep -c " TCP_TUNNEL/200 [0-9]* CONNECT 127.0.0.1:$T1 " "$log" || true)
t2=$(grep -c " TCP_TUNNEL/200 [0-9]* CONNECT 127.0.0.2:$T2 " "$log" || true)
rc_check "the access log has tunnels to 127.0.0.1:$T1 ($t1) and 127.0.0.2:$T2 ($t2)" test "$t1" -ge 1 -a "$t2" -ge 1
# (Chromium's own background requests to its vendor's hosts go to the proxy too, and fail
# there: no name resolves in the namespace.)
other=$(awk -v a="127.0.0.1:$T1" -v b="127.0.0.2:$T2" '$7 ~ /(^|\/)127\.0\.0\./ &&
    !($4 == "TCP_TUNNEL/200" && $6 == "CONNECT" && ($7 == a || $7 == b))' "$log" | wc -l)
rc_check "every request to a loopback address went through a tunnel to a TLS origin ($other did not)" test "$other" = 0
for n in 1 2; do
    port=$([ $n = 1 ] && echo "$T1" || echo "$T2")
    # s_server -WWW answers one request per connection, so each file it served took a tunnel.
    served=$(grep -c '^FILE:' "$RC_DIR/tls$n.log" || true)
    tunnels=$(grep -c " CONNECT 127.0.0.$n:$port " "$log" || true)
    rc_check "each of the $served files TLS origin 127.0.0.$n served came through a tunnel of its own ($tunnels tunnels)" \
        test "$served" -ge 7 -a "$served" -le "$tunnels"
done

rc_done

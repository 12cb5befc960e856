#!/usr/bin/env bash
# A headless Chromium, with one profile throughout (so its own cache takes part as a user's
# would), loads a page with two scripts and an image through the proxy with the cache on
# (--cache on --head off): once into an empty cache, once more, and once after the origin
# changed one script and the image. The origin sends ETags and "Cache-Control: public,
# must-revalidate", and no freshness at all, so every use of a stored copy, in the proxy as
# in the browser, has to be validated first:
#   1. everything comes from the origin (TCP_MISS);
#   2. the proxy validates each copy with a conditional GET, the origin answers 304 to all
#      (TCP_REFRESH_UNMODIFIED), and the page is the same;
#   3. the two changed files get 200 from the origin and reach the browser in the same answer
#      (TCP_REFRESH_MODIFIED): the page shows the new script's text and the new image's size
#      and colour, as its own script read them after the load; the unchanged ones stay 304.
# What the proxy answered is what Chromium recorded in its net log (--log-net-log): every
# answer, a 200 or a 304 to the browser's own conditional request, carries the origin's
# Cache-Control as sent and no Pragma, and after the change the new ETag.
#
# Why ETags only: with a Last-Modified the proxy may compute a heuristic lifetime (a tenth of
# the time since the modification), and a copy still fresh by it may rightly be served
# without asking the origin, old version and all. Without a Last-Modified and without
# max-age or Expires a copy has no lifetime, so the proxy must validate it on every use.
source "$(dirname "$0")/common.sh" || exit 1
rc_need chromium curl jq
CHROMIUM=$(command -v chromium)
CC='public, must-revalidate'

root="$RC_DIR/root"
mkdir -p "$root"
cat >"$root/index.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>veskproxy: a page that changes</title>
<script>
function rcShow(id, text) { document.getElementById(id).textContent = text; }
window.addEventListener('load', function () {
  // The image as the browser decoded it: its size, and the colour of its pixels drawn into a
  // canvas (the image is of the page's own origin, so the canvas may be read).
  var img = document.getElementById('pic'), c = document.createElement('canvas');
  c.width = 1; c.height = 1;
  var g = c.getContext('2d');
  g.drawImage(img, 0, 0, 1, 1);
  var p = g.getImageData(0, 0, 1, 1).data;
  rcShow('image', 'image ' + img.naturalWidth + 'x' + img.naturalHeight + ' rgb(' + p[0] + ',' + p[1] + ',' + p[2] + ')');
});
</script></head><body>
<p id="script">no script ran</p>
<p id="steady">no steady script ran</p>
<img id="pic" src="pic.svg" alt="pic">
<p id="image">pending</p>
<script src="app.js"></script>
<script src="steady.js"></script>
</body></html>
EOF
echo "rcShow('steady', 'steady.js as it always was');" >"$root/steady.js"
# write_version N WIDTH HEIGHT COLOUR: app.js and pic.svg of version N.
write_version() {
    echo "rcShow('script', 'app.js version $1');" >"$root/app.js"
    cat >"$root/pic.svg" <<EOF
<svg xmlns="http://www.w3.org/2000/svg" width="$2" height="$3" viewBox="0 0 $2 $3"><rect width="$2" height="$3" fill="$4"/></svg>
EOF
}
write_version 1 40 30 'rgb(200,0,0)'

rc_start_origin origin 127.0.0.1 "$root" --cache-control "$CC" --validators etag
O=$ORIGIN_PORT
rc_make_cache_db
RC_PROXY_FLAGS=(--cache on --head off)
rc_start_proxy
rc_browser_setup "$PROXY_PORT"
RC_PROFILE=user # every load by the same browser profile

base="http://127.0.0.1:$O"
page="$base/index.html"
FILES=(index.html app.js steady.js pic.svg)

# load NAME: the browser loads the page; its DOM goes to $RC_DIR/NAME.out, its net log to
# $RC_DIR/NAME.netlog, the origin's log lines of the load to $RC_DIR/NAME.seen and the proxy's
# access log lines to $RC_DIR/NAME.access.
load() {
    local name=$1 before
    before=$(wc -l <"$RC_DIR/origin-requests.log")
    run_browser "$name" "--log-net-log=$RC_DIR/$name.netlog" --dump-dom "$page"
    tail -n +"$((before + 1))" "$RC_DIR/origin-requests.log" >"$RC_DIR/$name.seen"
    rc_access_log_pass "$name" "$base/missing.txt?end-of-load=$name"
    dom_script=$(grep -o '<p id="script">[^<]*</p>' "$RC_DIR/$name.out" || true)
    dom_steady=$(grep -o '<p id="steady">[^<]*</p>' "$RC_DIR/$name.out" || true)
    dom_image=$(grep -o '<p id="image">[^<]*</p>' "$RC_DIR/$name.out" || true)
    rc_log "[$name] page shows: $dom_script $dom_steady $dom_image"
}

# page_shows NAME VERSION IMAGE: what the page's scripts wrote.
page_shows() {
    rc_check "[$1] the page ran app.js version $2" test "$dom_script" = "<p id=\"script\">app.js version $2</p>"
    rc_check "[$1] the page ran steady.js" test "$dom_steady" = '<p id="steady">steady.js as it always was</p>'
    rc_check "[$1] the page shows the image $3" test "$dom_image" = "<p id=\"image\">image $3</p>"
}

# origin_answered NAME FILE STATUS: the origin saw exactly one GET of FILE in this load, through
# the proxy, and answered it STATUS (304 only to a conditional GET whose validator matched).
origin_answered() {
    local seen
    seen=$(awk -F'\t' -v t="/$2" -v m="$RC_MARK" '$1 == "GET" && $2 == t && $4 == m { printf "%s ", $7 }' "$RC_DIR/$1.seen")
    rc_check "[$1] the origin answered the proxy's one GET of $2 with $3 (answered: ${seen:-nothing})" \
        test "$seen" = "$3 "
}

# proxy_logged NAME FILE CODE: the access log has exactly one GET of FILE in this load, with
# CODE and the status 200, or 304 for the browser's own conditional request.
proxy_logged() {
    local lines
    lines=$(awk -v u="$base/$2" '$6 == "GET" && $7 == u { printf "%s ", $4 }' "$RC_DIR/$1.access")
    rc_check "[$1] the access log has $2 as $3 (has: ${lines:-nothing})" \
        grep -Eq "^$3/(200|304) \$" <<<"$lines"
}

# exchanges NAME FILE: what Chromium's net log recorded of its requests for FILE in this load,
# one line per request: the If-None-Match it sent ("none" without one) and the header lines of
# the proxy's answer, separated by " | ".
exchanges() {
    jq -r --arg url "$base/$2" '
        .constants.logEventTypes as $t |
        [.events[] | select(.type == $t.URL_REQUEST_START_JOB and .params.url == $url) | .source.id] as $ids |
        [.events[] | select((.type == $t.HTTP_TRANSACTION_SEND_REQUEST_HEADERS or
                             .type == $t.HTTP_TRANSACTION_READ_RESPONSE_HEADERS) and
                            (.source.id as $id | $ids | index($id)))] |
        reduce .[] as $e ([];
            if $e.type == $t.HTTP_TRANSACTION_SEND_REQUEST_HEADERS then
                . + [{inm: ([$e.params.headers[] | select(test("^if-none-match:"; "i")) | sub("^[^:]*: *"; "")] | .[0] // "none"),
                      answer: []}]
            else .[length - 1].answer = $e.params.headers end) |
        .[] | "\(.inm) | \(.answer | join(" | "))"' "$RC_DIR/$1.netlog"
}

# proxy_answers NAME FILE: every answer the proxy gave Chromium for FILE carries the origin's
# Cache-Control as sent, no Pragma and the origin's current ETag of FILE, and is a 304 exactly
# when the browser's If-None-Match named that ETag (the proxy's copy was just validated, or
# was just replaced by the new version). Sets ANSWERED_304 to how many were 304.
proxy_answers() {
    local name=$1 file=$2 etag=${ETAGS[$2]} all n
    all=$(exchanges "$name" "$file")
    n=$(grep -c . <<<"$all" || true)
    rc_check "[$name] Chromium's net log has the proxy's answer for $file" test "$n" -ge 1
    rc_check "[$name] each answer for $file carries the origin's Cache-Control and its ETag $etag, and no Pragma" \
        awk -F' \\| ' -v cc="Cache-Control: $CC" -v e="ETag: $etag" '
            { n = 0; f = 0
              for (i = 3; i <= NF; i++) {
                  if ($i ~ /^[Cc]ache-[Cc]ontrol:/) { n++; if ($i != cc) bad = 1 }
                  if ($i ~ /^[Pp]ragma:/) bad = 1
                  if ($i == e) f = 1
              }
              if (n != 1 || !f) { print "  " $0; bad = 1 } }
            END { exit bad }' <<<"$all"
    rc_check "[$name] the proxy answered 304 for $file exactly when the browser's If-None-Match named $etag: $(
        awk -F' \\| ' '{ printf "%s (If-None-Match %s); ", $2, $1 }' <<<"$all")" \
        awk -F' \\| ' -v e="$etag" '
            { want = index($1, e) ? "HTTP/1.1 304 Not Modified" : "HTTP/1.1 200 OK"; if ($2 != want) bad = 1 }
            END { exit bad }' <<<"$all"
    ANSWERED_304=$(awk -F' \\| ' '$2 ~ / 304 /' <<<"$all" | wc -l)
}

# ETAGS: the origin's own ETag of each file now, asked directly (not through the proxy).
declare -A ETAGS
read_etags() {
    local f
    for f in "${FILES[@]}"; do
        ETAGS[$f]=$(curl -sS --max-time 10 --noproxy '*' -I "$base/$f" | tr -d '\r' | sed -n 's/^ETag: //Ip')
        [ -n "${ETAGS[$f]}" ] || rc_fail "the origin sent no ETag for $f"
    done
}

read_etags
load first
page_shows first 1 '40x30 rgb(200,0,0)'
for f in "${FILES[@]}"; do
    origin_answered first "$f" 200
    proxy_logged first "$f" TCP_MISS
    proxy_answers first "$f"
done

load second
page_shows second 1 '40x30 rgb(200,0,0)'
browser_304=0
for f in "${FILES[@]}"; do
    origin_answered second "$f" 304
    proxy_logged second "$f" TCP_REFRESH_UNMODIFIED
    proxy_answers second "$f"
    browser_304=$((browser_304 + ANSWERED_304))
done
# How many of its own copies the browser validated depends on what Chromium's cache kept on
# disk between runs, so the number is said, not checked; each answer was checked above.
rc_log "[second] the proxy answered $browser_304 of the browser's requests with 304"

sleep 0.1 # the new files' modification times differ from the old ones' in any case
write_version 2 60 45 'rgb(0,0,200)'
old_app=${ETAGS[app.js]} old_pic=${ETAGS[pic.svg]}
read_etags
rc_check "the origin's ETags changed with the files (app.js $old_app to ${ETAGS[app.js]}, pic.svg $old_pic to ${ETAGS[pic.svg]})" \
    test "$old_app" != "${ETAGS[app.js]}" -a "$old_pic" != "${ETAGS[pic.svg]}"

load third
page_shows third 2 '60x45 rgb(0,0,200)'
for f in index.html steady.js; do
    origin_answered third "$f" 304
    proxy_logged third "$f" TCP_REFRESH_UNMODIFIED
    proxy_answers third "$f"
done
for f in app.js pic.svg; do
    origin_answered third "$f" 200
    proxy_logged third "$f" TCP_REFRESH_MODIFIED
    proxy_answers third "$f"
    rc_check "[third] the changed $f reached the browser whole, not as a 304" test "$ANSWERED_304" = 0
done

rc_stop_proxy
rc_done

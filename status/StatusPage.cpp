/*
 * Builds the HTTP answers that show the proxy's figures, as an HTML page, as JSON or as metrics
 * text. StatusPathOf maps a request path to the kind of answer; StatusPageAnswer picks the body
 * builder for it and puts the header in front. The three builders take their figures from the
 * snapshot handed in and share the small formatters at the top. The page is filled once here and
 * afterwards by PageScript, which fetches status.json and finds elements by data-k key or id, so
 * the markup, the script and StatusJson have to change together.
 */
#include "status/StatusPage.h"

#include "http/Text.h"
#include "status/StatusResponse.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

namespace vp {

namespace {

constexpr std::int64_t MiB = 1048576;

std::string Fixed(double value, int decimals)
{
    char text[64];
    // snprintf cuts the text at 63 characters rather than writing past the buffer.
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A float of the text format or of JSON: shortest form that reads back the same.
std::string Number(double value)
{
    char text[64];
    // The shortest form of a double fits well within 64 characters, so the error code is not
    // looked at. to_chars writes no terminating zero, which is why the string is built from the
    // two pointers.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

std::string D(std::int64_t n)
{
    return ToDecimal(n);
}

double HitRatio(const StatusSnapshot& s)
{
    // Before the first request the ratio is 0 instead of a division by zero. One hit in three
    // requests gives 33.3 on the page and 33.333 in the JSON, as the callers choose the decimals.
    return s.requests > 0 ? 100.0 * static_cast<double>(s.cacheHits) / static_cast<double>(s.requests) : 0.0;
}

// Seconds in the ISO form the cache index uses; "-" for none.
std::string TimeText(std::int64_t ms)
{
    // The integer division drops the milliseconds, as iso() in the script does, so a refresh does
    // not change the look of a time. Zero stands for no time at all.
    return ms > 0 ? IsoDate(DateTime{ms / 1000}) : std::string("-");
}

std::string MiBText(std::int64_t bytes)
{
    // One decimal, the same as mib() in the script: 1572864 bytes read "1.5" in both.
    return Fixed(static_cast<double>(bytes) / static_cast<double>(MiB), 1);
}

std::vector<MinuteFigures> LastHour(const StatusSnapshot& s)
{
    // The hour is reckoned from the snapshot's own time, not from the clock, so the page and the
    // JSON built from one snapshot ask for the same minutes.
    return s.figures.minutes.LastHour(s.nowMs);
}

// --- the page ---------------------------------------------------------------------------

constexpr std::string_view PageStyle =
    "body{font:14px sans-serif;margin:1em 2em;color:#222;background:#fff}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin:1.2em 0 .4em}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;vertical-align:top}"
    "th{background:#f2f2f2}td.n{text-align:right}td.u{word-break:break-all;max-width:40em}"
    "svg{border:1px solid #ccc;background:#fafafa;margin-right:1em}"
    ".c{fill:#2ea043}.f{fill:#f08c00}.o{fill:#1f5fbf}.r{fill:#d02020}.t{font-size:11px;fill:#555}"
    ".charts{display:flex;flex-wrap:wrap}.legend{font-size:12px;color:#555}";

// Refreshes the figures from the JSON every three seconds; every value goes in as text.
constexpr std::string_view PageScript = R"JS((function(){
var H=100,refreshes=0;
function set(k,v){document.querySelectorAll('[data-k="'+k+'"]').forEach(function(e){e.textContent=v;});}
function iso(ms){return ms>0?new Date(ms).toISOString().replace(/\.\d+Z$/,'Z'):'-';}
function mib(b){return (b/1048576).toFixed(1);}
function rows(id,list){var tb=document.getElementById(id);tb.replaceChildren();list.forEach(function(cells){
var tr=document.createElement('tr');cells.forEach(function(c){var td=document.createElement('td');
td.textContent=c[0];if(c[1])td.className=c[1];tr.appendChild(td);});tb.appendChild(tr);});}
function bars(p,vals,m){vals.forEach(function(v,k){var r=document.getElementById(p+k);if(!r)return;
var h=m>0?v/m*H:0;r.setAttribute('height',h.toFixed(1));r.setAttribute('y',(110-h).toFixed(1));});}
function show(s){
set('now',iso(s.nowMs));set('requests',s.counters.requests);set('headRequests',s.counters.headRequests);
set('cacheFound',s.counters.cacheFound);set('cacheHits',s.counters.cacheHits);
set('hitRatio',s.counters.hitRatio.toFixed(1));set('bytesIn',s.counters.bytesIn);set('bytesOut',s.counters.bytesOut);
set('open',s.connections.open);
if(s.cache){set('copies',s.cache.copies);set('cacheMiB',mib(s.cache.bytes));set('oldest',iso(s.cache.oldestMs));
set('newest',iso(s.cache.newestMs));}
rows('client-rows',s.clients.map(function(c){return [[c.address],[c.hostName],[c.requests,'n']];}));
rows('recent-rows',s.recent.slice().reverse().map(function(q){return [[iso(q.endMs)],[q.client],[q.method],
[q.url,'u'],[q.status,'n'],[q.result],[q.bytes,'n'],[q.durationMs,'n'],[q.decision]];}));
var m=s.minutes,q=m.map(function(x){return x.requests;}),h=m.map(function(x){return x.hits;}),
o=m.map(function(x){return x.peakOpen;}),r=m.map(function(x){return x.refused;});
var top=Math.max.apply(null,q),top2=Math.max.apply(null,o.concat(r));
bars('q',q,top);bars('h',h,top);bars('o',o,top2);bars('x',r,top2);set('top1',top);set('top2',top2);
document.body.setAttribute('data-refreshes',++refreshes);}
function refresh(){fetch('status.json',{cache:'no-store'}).then(function(r){return r.json();}).then(show)
.catch(function(e){console.error('the figures were not refreshed: '+e);});}
setInterval(refresh,3000);
})();)JS";

// Adds a table row whose value cell carries data-k, the key by which set() in the script finds it.
// Rows whose key the script never sets, such as "listen" or "cacheLimit", keep the value they were
// first given. Only the value is escaped; name and key go in as they are and must be free of
// markup.
void Row(std::string& out, std::string_view name, std::string_view key, std::string_view value)
{
    out.append("<tr><th>").append(name).append("</th><td class=\"n\" data-k=\"").append(key).append("\">");
    out.append(HtmlText(value)).append("</td></tr>");
}

void Cell(std::string& out, std::string_view value, std::string_view cls = {})
{
    // The class is written unescaped, so it has to be a plain name from PageStyle. rows() in the
    // script gives its cells the same classes, "n" for numbers and "u" for long URLs.
    out.append(cls.empty() ? "<td>" : "<td class=\"" + std::string(cls) + "\">")
        .append(HtmlText(value))
        .append("</td>");
}

// One chart: a bar per minute for each of two series sharing one scale, the oldest left.
void Chart(std::string& out, std::string_view title, const std::vector<int>& a, std::string_view aId,
           std::string_view aClass, const std::vector<int>& b, std::string_view bId, std::string_view bClass,
           std::string_view topKey, bool shareTop)
{
    // The maximum is dereferenced at once, so a must not be empty, nor b when shareTop is set.
    // Without shareTop, b is drawn on the scale of a alone. The script does the same on a refresh:
    // top comes from the requests only, top2 from open and refused together.
    const int top =
        std::max(shareTop ? *std::max_element(b.begin(), b.end()) : 0, *std::max_element(a.begin(), a.end()));
    out.append("<svg width=\"606\" height=\"130\" viewBox=\"0 0 606 130\" role=\"img\" aria-label=\"")
        .append(HtmlText(title))
        .append("\"><text class=\"t\" x=\"4\" y=\"10\">")
        .append(HtmlText(title))
        .append(" (top <tspan data-k=\"")
        .append(topKey)
        .append("\">")
        .append(D(top))
        .append("</tspan>)</text><text class=\"t\" x=\"4\" y=\"124\">60 min ago</text>")
        .append("<text class=\"t\" x=\"580\" y=\"124\">now</text>");
    // Draws one series with a bar for each element. The base line is at y 110 and the tallest bar
    // is 100 high, the numbers bars() in the script uses too. With a top of 8 a value of 2 gets
    // height 25.0 and y 85.0.
    auto bars = [&](const std::vector<int>& v, std::string_view id, std::string_view cls, int offset) {
        for (std::size_t k = 0; k < v.size(); ++k) {
            // An hour without traffic has a top of 0 and gets bars of height 0 rather than a
            // division by zero. The rects are still written, because the script only resizes
            // existing ones and adds none.
            const double h = top > 0 ? 100.0 * v[k] / top : 0.0;
            // The id is the series prefix and the index, "q0", "q1" and so on, which is how the
            // script looks a bar up.
            out.append("<rect id=\"").append(id).append(D(static_cast<std::int64_t>(k))).append("\" class=\"");
            // Each minute takes 10 units: bar 59 starts at 593 and ends at 602, inside the 606 of
            // the view box. The second series starts 2 further right and is 5 wide, which centres
            // it on the 9 wide bar of the first.
            out.append(cls).append("\" x=\"").append(D(static_cast<std::int64_t>(3 + 10 * k + offset)));
            out.append("\" width=\"").append(offset == 0 ? "9" : "5").append("\" y=\"").append(Fixed(110 - h, 1));
            out.append("\" height=\"").append(Fixed(h, 1)).append("\"/>");
        }
    };
    // SVG paints later elements over earlier ones, so b has to follow a or its narrower bars would
    // be hidden.
    bars(a, aId, aClass, 0);
    bars(b, bId, bClass, 2);
    out.append("</svg>");
}

} // namespace

StatusPath StatusPathOf(std::string_view path)
{
    // Without a question mark find gives npos and the whole path is kept.
    // "/veskproxy/status.json?x=1" is Json, while "/veskproxy" without its last slash is Unknown,
    // since the comparisons below are exact.
    path = path.substr(0, path.find('?'));
    if (path == "/veskproxy/")
        return StatusPath::Page;
    if (path == "/veskproxy/status.json")
        return StatusPath::Json;
    if (path == "/veskproxy/metrics")
        return StatusPath::Metrics;
    return StatusPath::Unknown;
}

std::string JsonString(std::string_view text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        // char may be signed; without the cast an octet such as 0xE9 would be negative, would pass
        // for a control character and would index Hex out of its range.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            // Markup characters too, so that the JSON can never close a script element, and every
            // octet past ASCII as the Latin-1 character it stands for (the wire is 8-bit).
            if (c < 0x20 || c >= 0x7F || c == '<' || c == '>' || c == '&' || c == '\'') {
                out += "\\u00";
                out += Hex[c >> 4];
                out += Hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::string LabelValue(std::string_view text)
{
    std::string out;
    // Only these three characters have an escape in a label value; everything else is copied
    // unchanged. A raw line feed would end the sample in the middle of its label.
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Writes the page complete with its figures, so it can be read before the first refresh or without
// script. The nonce must be the one named in the Content-Security-Policy of the same answer, or
// the browser drops both the style and the script.
std::string StatusHtml(const StatusSnapshot& s, std::string_view nonce)
{
    const FigureCopy& f = s.figures;
    std::string out;
    // A starting size that spares repeated growing; a longer page still fits, as the string grows.
    out.reserve(32768);
    // The charset matches the Content-Type in StatusPageAnswer. Texts are treated as 8-bit
    // characters here as in JsonString, so a refresh shows the same characters as the first page.
    out.append("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"iso-8859-1\"><title>veskproxy status</title>");
    out.append("<style nonce=\"").append(nonce).append("\">").append(PageStyle).append("</style></head><body>");
    out.append("<h1>veskproxy status</h1><h2>State</h2><table>");
    Row(out, "Listening on", "listen", s.hostName + " (" + s.address + "), port " + D(s.port));
    Row(out, "Engine loops", "loops", D(s.loops));
    Row(out, "Running since", "since", TimeText(f.startedMs));
    Row(out, "Version", "version", s.version);
    Row(out, "Figures of", "now", TimeText(s.nowMs));
    out.append("</table><h2>Counters</h2><table>");
    Row(out, "Requests", "requests", D(s.requests));
    Row(out, "HEAD requests", "headRequests", D(s.headRequests));
    Row(out, "Found in the cache", "cacheFound", D(s.cacheFound));
    Row(out, "Answered from the cache", "cacheHits", D(s.cacheHits));
    Row(out, "Hit ratio (%)", "hitRatio", Fixed(HitRatio(s), 1));
    Row(out, "Bytes fetched from origins", "bytesIn", D(f.bytesIn));
    Row(out, "Bytes sent to clients", "bytesOut", D(f.bytesOut));
    out.append("</table><h2>Connections</h2><p>Open now: <span data-k=\"open\">")
        .append(D(s.openConnections))
        .append("</span> of at most ")
        .append(D(s.maximumConnection))
        .append("</p><table><thead><tr><th>Client</th><th>Host name</th><th>Requests</th></tr></thead>")
        .append("<tbody id=\"client-rows\">");
    // The cells must keep the order of the table head above and of the client-rows list in the
    // script, which replaces the whole body of this table.
    for (const Cconnection& c : s.clients) {
        out.append("<tr>");
        Cell(out, c.IPAddress);
        Cell(out, c.HostName);
        Cell(out, D(c.Stat_Connect_Count), "n");
        out.append("</tr>");
    }
    out.append("</tbody></table><h2>Cache</h2>");
    // The optional is tested first, as it stays empty until a summary has been set. When the table
    // is left out, the script finds no elements for its cache keys and changes nothing.
    if (f.cache && f.cache->present) {
        out.append("<table>");
        Row(out, "Copies", "copies", D(f.cache->copies));
        Row(out, "MiB stored", "cacheMiB", MiBText(f.cache->bytes));
        Row(out, "MiB at most (CacheSizeMiB)", "cacheLimit", MiBText(f.cache->limitBytes));
        Row(out, "Oldest copy", "oldest", TimeText(f.cache->oldestMs));
        Row(out, "Newest copy", "newest", TimeText(f.cache->newestMs));
        out.append("</table>");
    } else {
        out.append("<p>The proxy runs without a cache.</p>");
    }
    // The minutes are split into four lists of equal length, so index k means the same minute in
    // each and in the bar ids.
    const std::vector<MinuteFigures> hour = LastHour(s);
    std::vector<int> requests, hits, open, refused;
    for (const MinuteFigures& m : hour) {
        requests.push_back(m.requests);
        hits.push_back(m.hits);
        open.push_back(m.peakOpen);
        refused.push_back(m.refused);
    }
    out.append("<h2>The last hour</h2><div class=\"charts\">");
    // The ids q, h, o and x and the keys top1 and top2 are the ones the script passes to bars()
    // and set(); f, c, o and r are colour classes of PageStyle.
    Chart(out, "Requests a minute, hits in green", requests, "q", "f", hits, "h", "c", "top1", false);
    Chart(out, "Open connections, refused in red", open, "o", "o", refused, "x", "r", "top2", true);
    out.append("</div><h2>The last requests</h2><table><thead><tr><th>Ended</th><th>Client</th><th>Method</th>")
        .append("<th>URL</th><th>Status</th><th>Result</th><th>Bytes</th><th>ms</th><th>The cache's decision</th>")
        .append("</tr></thead><tbody id=\"recent-rows\">");
    // recent holds the oldest request first, so it is walked backwards to put the newest on top.
    // The script reverses the JSON list for the same reason, and its cells follow this column
    // order.
    for (auto r = f.recent.rbegin(); r != f.recent.rend(); ++r) {
        out.append("<tr>");
        Cell(out, TimeText(r->endMs));
        Cell(out, r->client);
        Cell(out, r->method);
        Cell(out, r->url, "u");
        Cell(out, D(r->status), "n");
        Cell(out, r->result);
        Cell(out, D(r->bytes), "n");
        Cell(out, D(r->durationMs), "n");
        Cell(out, r->decision);
        out.append("</tr>");
    }
    // The script stands at the end of the body, after the elements it fills. It is appended raw,
    // so PageScript must never contain a closing script tag.
    out.append("</tbody></table><script nonce=\"").append(nonce).append("\">").append(PageScript);
    out.append("</script></body></html>");
    return out;
}

// Writes the figures as one JSON object. The member names are what show() in PageScript reads, so
// renaming one stops the refresh of the page. Texts go through JsonString, numbers are written
// bare.
std::string StatusJson(const StatusSnapshot& s)
{
    const FigureCopy& f = s.figures;
    std::string out = "{\"version\":" + JsonString(s.version);
    out += ",\"listening\":{\"hostName\":" + JsonString(s.hostName) + ",\"address\":" + JsonString(s.address) +
           ",\"port\":" + D(s.port) + "}";
    out += ",\"loops\":" + D(s.loops) + ",\"startedMs\":" + D(f.startedMs) + ",\"nowMs\":" + D(s.nowMs);
    // The ratio carries three decimals here; the script rounds it to one for display.
    out += ",\"counters\":{\"requests\":" + D(s.requests) + ",\"headRequests\":" + D(s.headRequests) +
           ",\"cacheFound\":" + D(s.cacheFound) + ",\"cacheHits\":" + D(s.cacheHits) +
           ",\"hitRatio\":" + Fixed(HitRatio(s), 3) + ",\"bytesIn\":" + D(f.bytesIn) +
           ",\"bytesOut\":" + D(f.bytesOut) + "}";
    out += ",\"connections\":{\"open\":" + D(s.openConnections) + ",\"limit\":" + D(s.maximumConnection) +
           ",\"originsOpened\":" + D(f.originsOpened) + ",\"originsIdle\":" + D(f.originsIdle) + "}";
    out += ",\"clients\":[";
    for (std::size_t k = 0; k < s.clients.size(); ++k) {
        const Cconnection& c = s.clients[k];
        // The std::string is needed because the choice before it is a plain pointer, and two
        // pointers cannot be added. The comma is written before each element but the first, so an
        // empty list gives [].
        out += (k ? ",{" : "{") + std::string("\"address\":") + JsonString(c.IPAddress) +
               ",\"hostName\":" + JsonString(c.HostName) + ",\"requests\":" + D(c.Stat_Connect_Count) + "}";
    }
    out += "],\"cache\":";
    // Without a cache the member is null rather than absent, and the script's test of s.cache then
    // skips the cache rows.
    if (f.cache && f.cache->present)
        out += "{\"copies\":" + D(f.cache->copies) + ",\"bytes\":" + D(f.cache->bytes) +
               ",\"limitBytes\":" + D(f.cache->limitBytes) + ",\"oldestMs\":" + D(f.cache->oldestMs) +
               ",\"newestMs\":" + D(f.cache->newestMs) + "}";
    else
        out += "null";
    out += ",\"recent\":[";
    // Kept oldest first, as in the record; the reader turns it round.
    for (std::size_t k = 0; k < f.recent.size(); ++k) {
        const RecentRequest& r = f.recent[k];
        out += (k ? ",{" : "{") + std::string("\"endMs\":") + D(r.endMs) + ",\"durationMs\":" + D(r.durationMs) +
               ",\"client\":" + JsonString(r.client) + ",\"method\":" + JsonString(r.method) +
               ",\"url\":" + JsonString(r.url) + ",\"status\":" + D(r.status) + ",\"result\":" + JsonString(r.result) +
               ",\"bytes\":" + D(r.bytes) + ",\"decision\":" + JsonString(r.decision) + "}";
    }
    out += "],\"minutes\":[";
    const std::vector<MinuteFigures> hour = LastHour(s);
    for (std::size_t k = 0; k < hour.size(); ++k) {
        const MinuteFigures& m = hour[k];
        out += (k ? ",{" : "{") + std::string("\"minute\":") + D(m.minute) + ",\"requests\":" + D(m.requests) +
               ",\"hits\":" + D(m.hits) + ",\"bytesFromCache\":" + D(m.bytesFromCache) +
               ",\"bytesFetched\":" + D(m.bytesFetched) + ",\"refused\":" + D(m.refused) +
               ",\"peakOpen\":" + D(m.peakOpen) + "}";
    }
    // Writes a map as an object member. It begins with a comma, so it can only follow another
    // member. An empty map gives {}, and the keys come in the sorted order of std::map.
    auto counts = [&](std::string_view name, const std::map<std::string, std::int64_t>& m) {
        out += ",\"" + std::string(name) + "\":{";
        bool first = true;
        for (const auto& [key, n] : m) {
            out += (first ? "" : ",") + JsonString(key) + ":" + D(n);
            first = false;
        }
        out += "}";
    };
    // Closes the minutes array, which the loop above leaves open.
    out += "]";
    counts("results", f.results);
    counts("refusals", f.refusals);
    out += "}";
    return out;
}

// Writes the metrics family by family. The text format wants the HELP and TYPE lines of a family
// ahead of its samples and the samples of one family together, so a new sample belongs right after
// its family call.
std::string StatusMetrics(const StatusSnapshot& s)
{
    const FigureCopy& f = s.figures;
    std::string out;
    // The help text is not escaped, so it must hold no line feed and no backslash.
    auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    };
    // labels must already be escaped, as label() below does it; with empty labels the braces are
    // left out.
    auto sample = [&](std::string_view name, std::string_view labels, const std::string& value) {
        out.append(name);
        if (!labels.empty())
            out.append("{").append(labels).append("}");
        out.append(" ").append(value).append("\n");
    };
    auto label = [](std::string_view name, std::string_view value) {
        return std::string(name) + "=\"" + LabelValue(value) + "\"";
    };

    family("veskproxy_requests_total", "counter", "Requests answered, by the result code of the access log.");
    // Before the first finished request the family has its two head lines and no sample.
    for (const auto& [result, n] : f.results)
        sample("veskproxy_requests_total", label("result", result), D(n));
    family("veskproxy_cache_hits_total", "counter", "Requests answered from the cache (the window's hit counter).");
    // Taken from the window's counter, not summed from the results above, so the two need not
    // agree at every moment.
    sample("veskproxy_cache_hits_total", {}, D(s.cacheHits));
    family("veskproxy_bytes_total", "counter",
           "Body and header bytes: in, of answers fetched from origins; out, of every answer to a client.");
    sample("veskproxy_bytes_total", label("direction", "in"), D(f.bytesIn));
    sample("veskproxy_bytes_total", label("direction", "out"), D(f.bytesOut));
    family("veskproxy_refusals_total", "counter", "Requests refused, by reason.");
    for (const auto& [reason, n] : f.refusals) {
        std::string name;
        // Blanks become underscores, so "connection limit" is reported as connection_limit. The
        // JSON keeps the words as they are.
        for (char c : reason)
            name += c == ' ' ? '_' : c;
        sample("veskproxy_refusals_total", label("reason", name), D(n));
    }
    family("veskproxy_origin_connections_opened_total", "counter",
           "Connections opened to origins or the upstream proxy.");
    sample("veskproxy_origin_connections_opened_total", {}, D(f.originsOpened));
    family("veskproxy_connections_open", "gauge", "Client connections open now.");
    sample("veskproxy_connections_open", {}, D(s.openConnections));
    // Without a cache the two cache gauges are still written, with the value 0, so the series do
    // not vanish. The test also guards the dereferences below.
    const bool cached = f.cache && f.cache->present;
    family("veskproxy_cache_bytes", "gauge", "Bytes of the bodies of the cached copies.");
    sample("veskproxy_cache_bytes", {}, D(cached ? f.cache->bytes : 0));
    family("veskproxy_cache_copies", "gauge", "Copies in the cache.");
    sample("veskproxy_cache_copies", {}, D(cached ? f.cache->copies : 0));
    family("veskproxy_origin_connections_idle", "gauge", "Origin connections kept open for the next request.");
    sample("veskproxy_origin_connections_idle", {}, D(f.originsIdle));
    family("veskproxy_request_duration_seconds", "histogram", "Time from a request's header to the end of its answer.");
    // durationCounts holds each bucket on its own, but the format wants every bucket to include
    // the smaller ones. Counts of 2, 5, 0, 1, 0, 0, 1 are written as 2, 7, 7, 8, 8, 8, 9.
    std::int64_t cumulative = 0;
    for (std::size_t k = 0; k < f.durationCounts.size(); ++k) {
        cumulative += f.durationCounts[k];
        // The array has one count more than there are bounds, and that last one is +Inf. Number
        // keeps the bounds short, so 0.005 stays "0.005" and 10.0 becomes "10".
        const std::string le = k < DurationBounds.size() ? Number(DurationBounds[k]) : "+Inf";
        sample("veskproxy_request_duration_seconds_bucket", label("le", le), D(cumulative));
    }
    sample("veskproxy_request_duration_seconds_sum", {}, Number(f.durationSum));
    // After the loop the running sum equals the +Inf bucket, as the format requires of the count.
    sample("veskproxy_request_duration_seconds_count", {}, D(cumulative));
    return out;
}

std::string NewNonce()
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    for (int k = 0; k < 4; ++k) {
        // Four words of 32 bits give 32 digits. The digits are taken from the highest four bits
        // down and leading zeros are kept, so the length is always the same: 0x2A gives 0000002a.
        const std::uint32_t word = random();
        for (int shift = 28; shift >= 0; shift -= 4)
            out += Hex[(word >> shift) & 0xF];
    }
    return out;
}

// Builds body, type and policy for the path first and then the header, since the length and the
// nonce must be known by then. Unknown is not told apart and would get the page, so a caller has
// to sort it out beforehand.
std::string StatusPageAnswer(StatusPath path, bool head, const StatusSnapshot& s, std::string_view serverName,
                             DateTime now)
{
    std::string body, type;
    // JSON and metrics load nothing, so their policy allows nothing; the page replaces it below.
    std::string policy = "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    if (path == StatusPath::Json) {
        body = StatusJson(s);
        type = "application/json";
    } else if (path == StatusPath::Metrics) {
        body = StatusMetrics(s);
        type = "text/plain; version=0.0.4; charset=utf-8";
    } else {
        // Made anew for each page and used twice, in the markup and in the policy, which must
        // agree.
        const std::string nonce = NewNonce();
        body = StatusHtml(s, nonce);
        type = "text/html; charset=iso-8859-1";
        // connect-src 'self' is what lets the script fetch status.json; under default-src 'none'
        // alone the browser would block the request and the figures would stand still.
        policy = "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                 "'; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
    }
    std::string out = "HTTP/1.1 200 OK\r\n";
    auto line = [&out](std::string_view name, std::string_view value) {
        out.append(name).append(": ").append(value).append("\r\n");
    };
    std::string server;
    // A carriage return or line feed in the name would end the header line early and start
    // another, so both are dropped: "Vesk\r\nX: 1" is sent as "VeskX: 1".
    for (char c : serverName)
        if (c != '\r' && c != '\n')
            server += c;
    line("Server", server);
    line("Date", HttpDate(now));
    line("Content-Type", type);
    // Counted in bytes from the finished body, also for HEAD, where the header has to give the
    // length although no body follows.
    line("Content-Length", D(static_cast<std::int64_t>(body.size())));
    line("Cache-Control", "no-store");
    line("X-Content-Type-Options", "nosniff");
    line("Content-Security-Policy", policy);
    line("Connection", "close");
    // The empty line ends the header and is sent for HEAD as well.
    out.append("\r\n");
    if (!head)
        out.append(body);
    return out;
}

} // namespace vp

/*
 * Builds the HTML page a client sees when its request fails, and tells whether a client accepts
 * HTML at all. ErrorPage puts together the status, the reason, the address asked for and the
 * advice NextStepOf picks for the kind of error, then hands the body to StatusAnswer to be made
 * into the response. Every text taken from the facts passes through HtmlText before it enters the
 * page. Nothing is kept between calls.
 */
#include "status/ErrorPage.h"

#include "http/Text.h"
#include "status/StatusResponse.h"

namespace vp {

// The views point at string literals, so they stay valid for the life of the program. The texts
// are plain, not HTML: ErrorPage escapes them.
std::string_view NextStepOf(ErrorCase kind)
{
    switch (kind) {
    case ErrorCase::BadRequest:
        return "Check the address: the browser or program sent a request this proxy cannot read. A full address "
               "begins with http://; for https:// the browser must use the proxy for HTTPS too.";
    case ErrorCase::NotAdmitted:
        return "This proxy serves only the machines of its own networks. Ask its operator to add your address to "
               "AllowedClients, or to turn on authentication and give you a user.";
    case ErrorCase::LoopbackTarget:
        return "localhost and 127.0.0.1 name the proxy's own machine, which it serves only to itself. Use the "
               "address of the server you mean.";
    case ErrorCase::TunnelPort:
        return "The port is not allowed for HTTPS through this proxy. Use the site's usual port (443), or ask the "
               "operator to add this one to TunnelPorts.";
    case ErrorCase::HeaderTooLarge:
        return "The request's header is too large, most often because of many or large cookies. Delete the "
               "cookies of this site and try again.";
    case ErrorCase::OriginUnreached:
        return "Check the address for a typing error. The site may be down or unreachable from the proxy: try "
               "again in a moment. If no site works, ask the operator whether the proxy can reach the network "
               "(and its upstream proxy, if it uses one).";
    case ErrorCase::OriginTimeout:
        return "The site took too long to answer. It may be busy or down: try again later.";
    case ErrorCase::NotInCache:
        return "The request asked for a copy from the cache only, and the proxy has none. Load the page again "
               "without the offline mode.";
    }
    // Reached only by a value without a case above; the page then has an empty advice paragraph.
    return {};
}

std::string ErrorPage(const ErrorFacts& facts)
{
    // "HTTP/1.1 502 Bad Gateway" gives the title "502 Bad Gateway".
    const std::string_view line = facts.statusLine;
    const std::size_t space = line.find(' ');
    // Escaped once here, because the title goes into the body twice, in the title element and in
    // the heading. A status line without a space is used whole.
    const std::string title = HtmlText(space == std::string_view::npos ? line : line.substr(space + 1));
    std::string body = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"iso-8859-1\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
    body += title;
    body += "</title><style>body{font-family:sans-serif;margin:1.5em auto;max-width:40em;padding:0 1em;"
            "line-height:1.45;color:#222;background:#fff}h1{font-size:1.4em;color:#a40000}"
            "code{word-break:break-all;background:#f3f3f3;padding:0 .2em}footer{margin-top:2em;font-size:.85em;"
            "color:#555;border-top:1px solid #ccc;padding-top:.5em}</style></head><body><h1>";
    body += title;
    body += "</h1><p>";
    body += HtmlText(facts.reason);
    body += "</p>";
    // The address comes from the request and may hold markup characters, hence the escaping;
    // without one the paragraph is left out.
    if (!facts.url.empty()) {
        body += "<p>The address asked for: <code>";
        body += HtmlText(facts.url);
        body += "</code></p>";
    }
    body += "<h2>What you can try</h2><p>";
    body += HtmlText(NextStepOf(facts.kind));
    body += "</p><footer>";
    body += HtmlText(facts.serverName.empty() ? std::string_view("This proxy") : facts.serverName);
    body += ", ";
    body += HtmlText(HttpDate(facts.now));
    body += "</footer></body></html>";
    // The status line goes on unescaped, since it is not part of the HTML. The same `now` serves
    // the footer and the response.
    return StatusAnswer(facts.statusLine, body, facts.serverName, facts.now);
}

bool AcceptsHtml(std::string_view requestHeader)
{
    // Any Accept field of the block (names compared without regard to case, at a line's start).
    std::size_t at = 0;
    while (at < requestHeader.size()) {
        // A last line without a newline ends at the block's end: find gives npos, and min turns
        // that into the size.
        const std::size_t end = std::min(requestHeader.find('\n', at), requestHeader.size());
        const std::string_view line = requestHeader.substr(at, end - at);
        if (line.size() > 7 && IEquals(line.substr(0, 7), "Accept:") &&
            IFind(line.substr(7), "text/html") != std::string_view::npos)
            return true;
        at = end + 1;
    }
    return false;
}

} // namespace vp

/*
 * Tests an upstream proxy by sending it one HEAD request and turning the outcome into text to
 * show. Start checks the server, the port and the URL in that order, and the first failure goes to
 * done without a connection. Otherwise exchange_ sends the request and its callback fills the
 * result. The status code is not judged here, so an error status still counts as an answer.
 */
#include "engine/UpstreamProbe.h"

#include "http/RequestTarget.h"
#include "http/Text.h"

#include <utility>

namespace vp {

std::string Upstream_Probe_Request(const std::string& url, std::string* error)
{
    std::string target(TrimBlanks(url));
    if (target.find("://") == std::string::npos)
        target = "http://" + target;
    const AbsoluteUri uri = ParseAbsoluteUri(target);
    auto refuse = [error](std::string why) {
        if (error)
            *error = std::move(why);
        return std::string();
    };
    if (!uri.ok || uri.host.empty())
        return refuse("\"" + url + "\" is not a URL");
    if (!IEquals(uri.scheme, "http"))
        return refuse("only http URLs can be tested (\"" + uri.scheme + "\" given)");
    // The target goes into the request line as it stands, where a blank would split the line and a
    // line break would end it early.
    if (target.find_first_of(" \t\r\n") != std::string::npos)
        return refuse("a URL cannot contain blanks or line breaks");
    return "HEAD " + target + " HTTP/1.1\r\nHost: " + uri.authority +
           "\r\nUser-Agent: veskProxyS\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

void UpstreamProbe::Start(const std::string& server, std::int32_t port, const std::string& url, Done done,
                          std::int64_t timeoutMs)
{
    exchange_.Cancel();
    // Refers to done itself, so it can be used only before done is moved into the callback below.
    auto refuse = [&done](std::string why) {
        UpstreamProbeResult result;
        result.text = std::move(why);
        if (done)
            done(result);
    };
    const std::string host(TrimBlanks(server));
    if (host.empty())
        return refuse("no upstream proxy is named in Proxy Server");
    if (port < 1 || port > 65535)
        return refuse("Proxy Port must be a number from 1 to 65535");
    std::string why;
    std::string request = Upstream_Probe_Request(url, &why);
    if (request.empty())
        return refuse(why);
    const std::string peer = "the upstream proxy " + AuthorityText(host, port, 0);
    exchange_.Start(host, port, peer, std::move(request), timeoutMs,
                    [done = std::move(done), peer](const HeadOutcome& outcome) {
                        UpstreamProbeResult result;
                        result.answered = outcome.answered;
                        if (outcome.answered) {
                            result.statusLine = outcome.statusLine;
                            // Skipping four characters drops "the " from peer, so the text reads
                            // "(from upstream proxy ... in 42 ms)".
                            result.text = outcome.statusLine + " (from " + peer.substr(4) + " in " +
                                          ToDecimal(outcome.elapsedMs) + " ms)";
                        } else {
                            result.text = outcome.error;
                        }
                        if (done)
                            done(result);
                    });
}

} // namespace vp

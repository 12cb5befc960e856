#include "http/MessageHead.h"

#include "http/RequestSyntax.h"
#include "http/Text.h"

#include <utility>

namespace vp {

namespace {

std::string_view VersionOf(std::string_view statusLine)
{
    return statusLine.substr(0, statusLine.find(' '));
}

} // namespace

RequestHead ParseRequestHead(std::string_view block)
{
    return ParseRequestHead(HeaderFields(block));
}

RequestHead ParseRequestHead(HeaderFields fields)
{
    RequestHead head;
    head.fields = std::move(fields);
    const HeaderFields& f = head.fields;
    head.line = SplitRequestLine(f.StartLine());
    head.framing = RequestFraming(f);
    head.problem = RequestHeaderProblem(head);
    // RFC 9112 section 9.3: HTTP/1.1 keeps the connection unless told to close it, HTTP/1.0
    // only when told to keep it; Proxy-Connection is read as old clients send it.
    head.wantsClose = f.HasToken("Connection", "close") || f.HasToken("Proxy-Connection", "close") ||
                      (head.line.version == "HTTP/1.0" && !f.HasToken("Connection", "keep-alive") &&
                       !f.HasToken("Proxy-Connection", "keep-alive"));
    head.upgrade = f.HasToken("Connection", "upgrade");
    if (const auto credentials = f.Value("Proxy-Authorization"))
        head.proxyAuthorization = std::string(*credentials);
    return head;
}

ResponseHead ParseResponseHead(std::string_view block, std::string_view requestMethod)
{
    ResponseHead head;
    head.fields = HeaderFields(block);
    const HeaderFields& f = head.fields;
    head.status = StatusCodeOfLine(f.StartLine());
    if (head.status >= 0)
        head.version = std::string(VersionOf(f.StartLine()));
    head.framing = ResponseFraming(f, requestMethod);
    // RFC 9112 section 9.3: from HTTP/1.1 on the connection stays unless the origin says close,
    // from HTTP/1.0 only when it says keep-alive.
    head.closes = f.HasToken("Connection", "close") || f.HasToken("Proxy-Connection", "close") ||
                  (BeforeHttp11(VersionOf(f.StartLine())) && !f.HasToken("Connection", "keep-alive"));
    return head;
}

} // namespace vp

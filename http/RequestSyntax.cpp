#include "http/RequestSyntax.h"

#include "http/HeaderBlock.h"
#include "http/MessageFraming.h"
#include "http/RequestTarget.h"
#include "http/Text.h"

namespace vp {

namespace {

// HTTP-version = HTTP-name "/" DIGIT "." DIGIT (RFC 9112 section 2.3), of major version 1.
bool IsHttp1Version(std::string_view v)
{
    return v.size() == 8 && v.substr(0, 7) == "HTTP/1." && v[7] >= '0' && v[7] <= '9';
}

} // namespace

bool HasStrayLineBreak(std::string_view collected, std::size_t from)
{
    for (std::size_t i = from; i < collected.size(); ++i) {
        if (collected[i] == '\n' && (i == 0 || collected[i - 1] != '\r'))
            return true;
        if (collected[i] == '\r' && i + 1 < collected.size() && collected[i + 1] != '\n')
            return true;
    }
    return false;
}

std::string RequestHeaderProblem(std::string_view headerBlock)
{
    // A bare LF or CR would be a line end to some readers and none to others (RFC 9112 section 2.2).
    if (HasBareLineBreak(headerBlock))
        return "a line does not end in CR LF";
    const RequestLine line = SplitRequestLine(StartLine(headerBlock));
    if (!line.ok)
        return "the request line is not a method, a target and a version separated by single spaces";
    if (!IsToken(line.method))
        return "the method is not a token";
    if (!IsHttp1Version(line.version))
        return "the version is not HTTP/1.x";
    int hostLines = 0;
    bool transferEncoding = false;
    for (const HeaderLine& field : HeaderLines(headerBlock)) {
        const std::string_view text = headerBlock.substr(field.begin, field.end - field.begin);
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            return "a header line is folded onto the one before it"; // obs-fold, RFC 9112 section 5.2
        if (text.find(':') == std::string_view::npos)
            return "a header line has no colon";
        // field-name = token (RFC 9110 section 5.1); this also refuses blanks before the colon.
        if (!IsToken(field.name))
            return "a header field name holds a character that is not a token character";
        if (field.value.find('\0') != std::string_view::npos)
            return "a header field value holds a NUL"; // RFC 9110 section 5.5
        if (IEquals(field.name, "Host"))
            ++hostLines;
        if (IEquals(field.name, "Transfer-Encoding"))
            transferEncoding = true;
    }
    if (hostLines > 1)
        return "more than one Host line"; // RFC 9112 section 3.2
    // A Transfer-Encoding in HTTP/1.0 is faulty framing (RFC 9112 section 6.1).
    if (transferEncoding && line.version == "HTTP/1.0")
        return "Transfer-Encoding in an HTTP/1.0 request";
    if (const Framing framing = RequestFraming(headerBlock); !framing.ok)
        return framing.error.empty() ? "the message framing cannot be read" : framing.error;
    return {};
}

} // namespace vp

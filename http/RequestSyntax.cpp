#include "http/RequestSyntax.h"

#include "http/MessageHead.h"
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
    return ParseRequestHead(headerBlock).problem;
}

std::string RequestHeaderProblem(const RequestHead& head)
{
    const HeaderFields& fields = head.fields;
    // A bare LF or CR would be a line end to some readers and none to others (RFC 9112 section 2.2).
    if (fields.Has(FlawBareCR | FlawBareLF))
        return "a line does not end in CR LF";
    const RequestLine& line = head.line;
    if (!line.ok)
        return "the request line is not a method, a target and a version separated by single spaces";
    if (!IsToken(line.method))
        return "the method is not a token";
    if (!IsHttp1Version(line.version))
        return "the version is not HTTP/1.x";
    for (const HeaderField& field : fields.Fields()) {
        if ((field.flaws & FlawObsFold) != 0)
            return "a header line is folded onto the one before it"; // obs-fold, RFC 9112 section 5.2
        if ((field.flaws & FlawNoColon) != 0)
            return "a header line has no colon";
        // field-name = token (RFC 9110 section 5.1), with no blanks before the colon (section 5.1
        // of RFC 9112).
        if ((field.flaws & (FlawBadName | FlawBlankBeforeColon)) != 0)
            return "a header field name holds a character that is not a token character";
        if ((field.flaws & FlawNulInValue) != 0)
            return "a header field value holds a NUL"; // RFC 9110 section 5.5
    }
    if (fields.Count("Host") > 1)
        return "more than one Host line"; // RFC 9112 section 3.2
    // A connection option never names a field meant for every recipient (RFC 9110 section
    // 7.6.1). Named by Connection, the framing fields or Host would be dropped by a hop that
    // takes them for options while the body stays framed by them (RFC 9112 sections 6.1, 6.3).
    for (std::string_view value : fields.Values("Connection"))
        for (std::string_view token : ListElements(value))
            for (std::string_view name : {"Content-Length", "Transfer-Encoding", "Host"})
                if (IEquals(token, name))
                    return "the Connection field names " + std::string(name) + ", which is no connection option";
    // A Transfer-Encoding in HTTP/1.0 is faulty framing (RFC 9112 section 6.1).
    if (fields.Find("Transfer-Encoding") && line.version == "HTTP/1.0")
        return "Transfer-Encoding in an HTTP/1.0 request";
    if (!head.framing.ok)
        return head.framing.error.empty() ? "the message framing cannot be read" : head.framing.error;
    return {};
}

} // namespace vp

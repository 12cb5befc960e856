// A request or response header read once: its fields by the one set of line rules, and what
// every step after that asks of it (the start line, the framing, the connection tokens, the
// credentials), so no step scans the text again.
#pragma once

#include "http/HeaderFields.h"
#include "http/MessageFraming.h"
#include "http/RequestTarget.h"

#include <optional>
#include <string>
#include <string_view>

namespace vp {

struct RequestHead {
    HeaderFields fields;
    RequestLine line;        // the start line in its three parts
    Framing framing;         // where the body ends (RFC 9112 section 6)
    std::string problem;     // what breaks the rules a request header meets, in words; empty when nothing
    bool wantsClose = false; // the user agent wants its connection closed after the answer
    bool upgrade = false;    // Connection names "upgrade"
    std::optional<std::string> proxyAuthorization; // the first Proxy-Authorization value

    std::optional<std::string_view> Host() const { return fields.Value("Host"); }
};

// Reads a complete request header block (the request line and the header lines, each ending in
// CR LF, with or without the empty line).
RequestHead ParseRequestHead(std::string_view block);
// The same for the fields of such a block, read already.
RequestHead ParseRequestHead(HeaderFields fields);

struct ResponseHead {
    HeaderFields fields;
    std::string version; // of the status line ("HTTP/1.1"); empty when it is unreadable
    int status = -1;     // -1 when the status line is not "HTTP/x.y NNN ..."
    Framing framing;     // for the request method it answers
    bool closes = false; // the origin ends the connection after it: Connection or Proxy-Connection
                         // close, or HTTP/1.0 without Connection: keep-alive
};

ResponseHead ParseResponseHead(std::string_view block, std::string_view requestMethod);

} // namespace vp

// What the grind test and the fuzz target of the forwarding rewrites check of one message: the
// bytes forwarded behind a rewritten head are exactly the body its framing says, so the next
// hop reads as this message's body what the proxy read as its body, and nothing more or less.
#pragma once

#include "engine/filters/HeaderFilters.h"
#include "http/MessageHead.h"
#include "http/Text.h"

#include <string>
#include <string_view>

namespace vp::test {

// What a message sends behind its head when its body was read by `read` from `bytes` (which
// may hold more than the body) and goes on as `sent`: the bytes read as the body, or for a
// body the proxy decodes (chunked to an HTTP/1.0 client), their payload. Empty for no body.
inline std::string SentBytes(const Framing& read, BodyKind sent, std::string_view bytes, bool& whole)
{
    BodyFramer framer(read.kind, read.length);
    std::string decoded;
    const std::size_t n = framer.Consume(bytes, &decoded);
    whole = !framer.Failed() && (framer.Done() || read.kind == BodyKind::UntilClose);
    if (read.kind == BodyKind::Chunked && sent != BodyKind::Chunked)
        return decoded;
    return std::string(bytes.substr(0, n));
}

// Empty when the rule holds for a request head `block` followed by `bytes`, forwarded with
// `settings`; otherwise what broke it. A request the proxy refuses (RequestHeaderProblem) is
// never forwarded: that holds as long as one whose Connection names a framing field or Host
// is among them.
inline std::string RequestFramingFault(std::string_view block, std::string_view bytes, const Settings& settings)
{
    const RequestHead head = ParseRequestHead(block);
    bool namesFraming = false;
    for (std::string_view value : head.fields.Values("Connection"))
        for (std::string_view token : ListElements(value))
            namesFraming = namesFraming || IEquals(token, "Content-Length") || IEquals(token, "Transfer-Encoding") ||
                           IEquals(token, "Host");
    if (!head.problem.empty())
        return {};
    if (namesFraming)
        return "a request whose Connection names a framing field or Host is not refused";
    const Framing& read = head.framing;
    const ForwardedRequest request{head.line.version,
                                   head.line.method,
                                   "/",
                                   "http://h/",
                                   "h",
                                   std::nullopt,
                                   BodyFraming{read.kind, read.length, TransferCodings(head.fields)}};
    HeaderFields forwarded = head.fields;
    Apply(RequestFilters(settings, request), forwarded);
    const std::string text = forwarded.Serialize();
    bool whole = false;
    const std::string body = SentBytes(read, read.kind, bytes, whole);
    if (!whole)
        return {}; // the body never came whole: nothing of the next message was forwarded
    // The next hop reads the forwarded head and the body with what came behind it.
    const RequestHead next = ParseRequestHead(text);
    if (!next.problem.empty())
        return "the forwarded head is refused by the next hop: " + next.problem + "\n" + text;
    BodyFramer framer(next.framing.kind, next.framing.length);
    const std::string stream = body + "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::size_t taken = framer.Consume(stream);
    if (taken != body.size() || !framer.Done())
        return "the next hop reads " + std::to_string(taken) + " bytes as the body of " + std::to_string(body.size()) +
               " forwarded\n" + text;
    return {};
}

// The same for a response head `block` to `method` followed by `bytes`, relayed to a client
// of HTTP/1.0 (`oldClient`) or later.
inline std::string ResponseFramingFault(std::string_view block, std::string_view method, std::string_view bytes,
                                        bool oldClient, const Settings& settings)
{
    const ResponseHead head = ParseResponseHead(block, method);
    if (!head.framing.ok || head.status < 200 || head.status == 101)
        return {}; // a 502 instead, an interim answer, or a stream
    const Framing& read = head.framing;
    const BodyFraming received{read.kind, read.length, TransferCodings(head.fields)};
    const BodyFraming sent = RelayedBody(received, oldClient);
    const RelayedResponse response{head.status, head.version, oldClient, sent.kind == BodyKind::UntilClose, received};
    HeaderFields relayed = head.fields;
    Apply(ResponseFilters(settings, response), relayed);
    const std::string text = relayed.Serialize();
    bool whole = false;
    const std::string body = SentBytes(read, sent.kind, bytes, whole);
    if (!whole)
        return {};
    const ResponseHead next = ParseResponseHead(text, method);
    if (!next.framing.ok)
        return "the client cannot frame the relayed head: " + next.framing.error + "\n" + text;
    if (next.framing.kind != sent.kind)
        return "the client reads the relayed body by another framing than it is sent by\n" + text;
    BodyFramer framer(next.framing.kind, next.framing.length);
    const std::string stream = body + "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::size_t taken = framer.Consume(stream);
    // A body that ends with the connection takes all: the proxy closes behind it.
    const bool ends =
        sent.kind == BodyKind::UntilClose ? taken == stream.size() : taken == body.size() && framer.Done();
    if (!ends)
        return "the client reads " + std::to_string(taken) + " bytes as the body of " + std::to_string(body.size()) +
               " relayed\n" + text;
    return {};
}

} // namespace vp::test

// The client side of one forwarded request on its origin connection (or the upstream proxy's):
// what the connection said of the request, read as a small HTTP/1.1 client reads it. It takes
// the bytes the connection brings and reads the interim answers and the final header
// (ResponseHeadReader), frames the body (BodyFramer), decides whether the connection outlives
// the answer, holds the request as it went out on a kept connection while it may go once more,
// and says what a close of the connection means. It relays, stores and answers nothing itself:
// each step is reported to its Owner, which does.
//
// One exchange carries one request; Begin starts the next. Inside OriginHead, OriginFault,
// OriginBody and OriginBodyBroken the owner may end the exchange or begin the next one: Feed
// touches nothing of itself after those reports. OriginInterim only takes the interim answer.
#pragma once

#include "http/MessageFraming.h"
#include "http/MessageHead.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

class OriginExchange {
public:
    class Owner {
    public:
        virtual ~Owner() = default;
        // An interim answer (a 1xx other than 101): Header() is it; the final answer follows.
        virtual void OriginInterim() = 0;
        // The final header: Header(), Head() and Status() tell it; `rest` came behind it in the same read.
        virtual void OriginHead(std::string rest) = 0;
        // No header the client could be given came: the gateway's answer (502), with the reason in words.
        virtual void OriginFault(const std::string& reason) = 0;
        // Bytes of the body as framed: `body` the bytes that belong to it as they came, `payload`
        // the same without the chunked coding when Decoding() asked for it. `done` with the last.
        virtual void OriginBody(std::string body, std::string payload, bool done) = 0;
        // The body broke its chunked coding: nothing more can be read on the connection.
        virtual void OriginBodyBroken() = 0;
    };

    // What the close of the connection, after every byte it brought was taken, means.
    enum class Ending {
        SendAgain, // a kept connection closed before any answer: the request goes again (TakeRequestAgain)
        NoHeader,  // no header came: the gateway's answer (502), ClosedReason() says why
        Whole,     // the body ran until the close, and the close was in order
        Cut,       // the answer ended before its framing said
    };

    // A new request: `method` is the one the answer is framed for, `reused` whether the
    // connection was kept from an earlier request.
    void Begin(std::string method, bool reused);
    // The request went out. When `mayGoAgain` (idempotent, sent whole, RFC 9110 section 9.2.2) and
    // the connection was kept, it is held until an answer comes, so that it can be sent once more.
    void Sent(const std::string& request, bool mayGoAgain);
    // The body that follows the head reported last, framed as `framing` says; its pieces come
    // with their payload decoded when `decode` (for a cache file, or an HTTP/1.0 client).
    void BeginBody(const Framing& framing, bool decode);
    // Whether the pieces of the body come with their payload.
    void SetDecoding(bool decode) { decode_ = decode; }

    // A byte of an answer came on the connection (also one the owner does not feed).
    void NoteAnswered() { answered_ = true; }
    // Takes bytes of the answer the connection brought, and reports what they hold. The bytes
    // of a stream (a tunnel, or after a 101) are the owner's, never fed here.
    void Feed(std::string bytes, Owner& owner);
    // The head reported last is set aside: what comes next is a new answer (after a 304 the
    // cache took for itself).
    void ForgetHead();
    // The final header reported last, taken by the owner, which reads it from then on.
    ResponseHead TakeHead() { return std::move(head_); }

    // What the close of the connection means now; `reset` whether it ended by a reset.
    Ending Closed(bool reset) const;
    static const char* ClosedReason(bool reset);
    // The request to send again after Ending::SendAgain; the exchange begins anew on a new connection.
    std::string TakeRequestAgain();

    const std::string& Header() const { return heads_.Header(); } // of the last interim answer or final header
    int Status() const { return heads_.Status(); }
    const ResponseHead& Head() const { return head_; } // of the final header
    bool Reused() const { return reused_; }
    bool Answered() const { return answered_; } // a byte of an answer came
    bool HeadCame() const { return headCame_; }
    // The connection can carry the next request once this answer ended by its framing: it was
    // framed, not until the close, not a 101, the origin keeps it open, and nothing stray came
    // behind it (RFC 9112 section 9.3).
    bool KeepsAlive() const { return keepsAlive_; }
    // No answer is kept from going out whole: the held request is dropped.
    void Settled() { sentWhole_.clear(); }
    const BodyFramer& Body() const { return body_; }

private:
    void FeedBody(std::string bytes, Owner& owner);

    std::string method_;
    ResponseHeadReader heads_;
    ResponseHead head_;
    BodyFramer body_;
    std::string sentWhole_; // the request as sent on a kept connection, while it may go again
    bool reused_ = false;
    bool answered_ = false;
    bool headCame_ = false;
    bool inBody_ = false;
    bool decode_ = false;
    bool keepsAlive_ = false;
};

} // namespace vp

#include "engine/OriginExchange.h"

#include "http/Text.h"

namespace vp {

void OriginExchange::Begin(std::string method, bool reused)
{
    *this = OriginExchange();
    method_ = std::move(method);
    reused_ = reused;
}

void OriginExchange::Sent(const std::string& request, bool mayGoAgain)
{
    if (reused_ && mayGoAgain)
        sentWhole_ = request;
}

void OriginExchange::BeginBody(const Framing& framing, bool decode)
{
    body_ = BodyFramer(framing.kind, framing.length);
    decode_ = decode;
    inBody_ = true;
}

void OriginExchange::ForgetHead()
{
    heads_.Reset();
    head_ = ResponseHead();
    headCame_ = false;
    inBody_ = false;
}

void OriginExchange::Feed(std::string bytes, Owner& owner)
{
    if (inBody_) {
        FeedBody(std::move(bytes), owner);
        return;
    }
    // The header blocks in these bytes are taken one after the other: an interim answer costs
    // neither a call level nor a copy of what follows it, however many come in one read.
    using Result = ResponseHeadReader::Result;
    std::size_t at = 0;
    std::size_t taken = 0;
    Result result;
    while ((result = heads_.Take(std::string_view(bytes).substr(at), taken)) == Result::Interim) {
        at += taken;
        owner.OriginInterim();
    }
    at += taken;
    switch (result) {
    case Result::NeedMore:
        return;
    case Result::TooLarge:
        // Nothing a client could be given came (RFC 9110 section 15.6.3).
        owner.OriginFault("the response header was over " + ToDecimal(ResponseHeadReader::MaxHeaderBytes / 1024) +
                          " KiB");
        return;
    case Result::TooManyInterim:
        // An origin that never comes to its answer is left; no final response has begun.
        owner.OriginFault("more than " + ToDecimal(ResponseHeadReader::MaxInterim) +
                          " interim responses came before a final one");
        return;
    case Result::Interim:
    case Result::Final:
        break;
    }
    bytes.erase(0, at);
    // The one reading of the response header.
    head_ = ParseResponseHead(heads_.Header(), method_);
    headCame_ = true;
    sentWhole_.clear(); // an answer came: the request never goes again
    const int status = heads_.Status();
    // Nothing comes behind a 304's header (RFC 9110 section 15.4.5): a byte that does puts the
    // connection out of step.
    keepsAlive_ = head_.framing.ok && head_.framing.kind != BodyKind::UntilClose && status != 101 &&
                  !(status == 304 && !bytes.empty()) && !head_.closes;
    owner.OriginHead(std::move(bytes));
}

void OriginExchange::FeedBody(std::string bytes, Owner& owner)
{
    std::string payload;
    const std::size_t n = body_.Consume(bytes, decode_ ? &payload : nullptr);
    if (body_.Failed()) {
        owner.OriginBodyBroken();
        return;
    }
    const bool done = body_.Done();
    if (done && n < bytes.size()) {
        keepsAlive_ = false; // bytes behind the answer: the connection is out of step
        bytes.resize(n);
    }
    owner.OriginBody(std::move(bytes), std::move(payload), done);
}

OriginExchange::Ending OriginExchange::Closed(bool reset) const
{
    if (!headCame_)
        return reused_ && !answered_ && !sentWhole_.empty() ? Ending::SendAgain : Ending::NoHeader;
    // A body that runs until the close is whole only when the origin closed in order.
    return body_.Done() || (body_.Kind() == BodyKind::UntilClose && !reset) ? Ending::Whole : Ending::Cut;
}

const char* OriginExchange::ClosedReason(bool reset)
{
    return reset ? "the connection was reset before a response header came"
                 : "the connection was closed before a response header came";
}

std::string OriginExchange::TakeRequestAgain()
{
    std::string request = std::move(sentWhole_);
    Begin(std::move(method_), false);
    return request;
}

} // namespace vp

// The cache's steps in the request and response paths: the consultation when the origin
// connection comes up, the conditional GET that validates a copy, answering from the cache chunk by chunk, and
// storing a relayed response. All of it is inert while CacheEnabled is off.
#include "cache/ByteRange.h"
#include "cache/CacheKeyOf.h"
#include "cache/Freshness.h"
#include "cache/Invalidation.h"
#include "engine/Connection.h"
#include "engine/ProxyEngine.h"
#include "engine/filters/HeaderFilters.h"
#include "http/HeaderBlock.h"
#include "http/RequestTarget.h"
#include "http/Text.h"
#include "platform/System.h"
#include "status/StatusResponse.h"

#include <algorithm>

namespace vp {

using platform::Socket;

bool ProxyEngine::ClearCache()
{
    return Cache() && Cache()->Clear_Cache();
}

StoreOutcome ProxyEngine::StoreResource(const std::string& typed)
{
    if (!Cache() || !HasSlot(1))
        return StoreOutcome{false, {}, "not stored: no request has been relayed yet"};
    return Cache()->Store_Resource(typed, RequestHeaders(1), ResponseHeaders(1), slot(1).msg.tx.clientResponseHeader,
                                   Now());
}

int ProxyEngine::OpenCacheFileCount() const
{
    return Cache() ? Cache()->OpenCacheFileCount() : 0;
}

int ProxyEngine::BusyFileCount() const
{
    return Cache() ? Cache()->LowestFreeFileNumber() - 1 : 0;
}

void ProxyEngine::WatchdogTick()
{
    if (!Cache())
        return;
    if (OpenCacheFileCount() > 0)
        ++stallCounter_;
    const std::vector<int> dropped = Cache()->Cache_Files_Watchdog(Now(), StallSeconds);
    for (int i : dropped)
        if (i >= 1 && HasSlot(i))
            slot(i).msg.storing = false;
    if (!dropped.empty() || BusyFileCount() == 0)
        stallCounter_ = 0;
}

namespace {

// A body in memory up to this size goes out in one send with its header.
constexpr std::int64_t SmallHotAnswer = 32 * 1024;
// A larger one goes in parts of what the kernel takes at once, at least this much each.
constexpr std::int64_t MinHotPart = 16 * 1024;

// The request with its conditional fields replaced by the copy's validators (RFC 9111 4.3.1):
// If-None-Match with the stored ETag, If-Modified-Since with the stored Last-Modified as the
// origin wrote it.
std::string ConditionalRequest(const std::string& request, const StoredResponse& stored)
{
    const std::size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos)
        return request;
    // The copy is validated whole: a Range of the client's is answered from it afterwards, so
    // a changed resource comes back whole rather than as a part of another version.
    HeaderFilterList filters;
    for (const char* name :
         {"If-None-Match", "If-Modified-Since", "If-Match", "If-Unmodified-Since", "If-Range", "Range"})
        filters.push_back(RemoveField(name));
    if (!stored.Header.ETag.empty())
        filters.push_back(AppendField("If-None-Match", stored.Header.ETag));
    if (stored.Header.Last_Modified_Exist && stored.Header.Last_Modified != ZeroDate)
        if (const auto lastModified = stored.Fields.Value("Last-Modified"))
            filters.push_back(AppendField("If-Modified-Since", std::string(*lastModified)));
    return Rewrite(std::string_view(request).substr(0, end + 2), filters) + request.substr(end + 2);
}

} // namespace

// Step of the origin connection coming up, for a request the parser accepted, with the
// cache on. Ends in sending the request, answering from the cache, or a conditional GET
// whose answer decides.
void ProxyEngine::ConsultCache(int i)
{
    Connection& s = slot(i);
    RequestHeaderRecord& record = RequestHeaders(i);
    s.msg.cacheConsulted = true;
    if (record.Method != "GET") {
        if (record.Method == "HEAD") {
            context_.counters.HeadRequestCount++;
            view_.CountersChanged(context_.counters);
        }
        s.msg.tx.cacheDecision = "forwarded: only GET requests are answered from the cache";
        ForwardHeldRequest(i);
        return;
    }
    const std::string& key = CacheKeyOf(record);
    if (const auto range = s.msg.recordFields.Value("Range");
        range && Byte_Range_Of(*range, 0).kind == ByteRange::Kind::Forward) {
        s.msg.tx.cacheDecision =
            "forwarded: several ranges, or a range unit other than bytes, are the origin's to answer";
        ForwardHeldRequest(i);
        return;
    }
    if (Cache_Key_Bare_Query(key)) {
        s.msg.tx.cacheDecision = "not served: a query right behind the last \"/\" is never taken from the cache";
        ForwardHeldRequest(i);
        return;
    }
    if (!Cache()->Resource_Exist_Into_Cache(record, s.msg.cacheRow, s.msg.recordHeader)) {
        if (record.CC_Only_if_Cached) {
            s.msg.tx.cacheDecision = "not served: only-if-cached and not in the cache";
            AnswerOnlyIfCached(i);
            return;
        }
        s.msg.tx.cacheDecision = "not in the cache";
        ForwardHeldRequest(i);
        return;
    }
    context_.counters.CacheFoundCount++;
    view_.CountersChanged(context_.counters);
    view_.ShowResource("Proxy->UA : " + key);
    const std::shared_ptr<const StoredResponse> kept = Cache()->Cache_Stored_Response(s.msg.cacheRow);
    const StoredResponse& stored = *kept;
    const CacheVerdict verdict = Cache_Decide(record, stored, Now(), settings_.HeadEnabled);
    s.msg.tx.cacheDecision = verdict.Reason;
    switch (verdict.action) {
    case CacheVerdict::Action::Serve:
        ServeFromCache(i, "TCP_HIT", stored);
        return;
    case CacheVerdict::Action::Unavailable:
        AnswerOnlyIfCached(i);
        return;
    case CacheVerdict::Action::Forward:
        if (verdict.DropCopy)
            Cache()->Cache_Resource_Delete(s.msg.cacheRow);
        ForwardHeldRequest(i);
        return;
    case CacheVerdict::Action::Validate:
        break;
    }
    // The conditional GET goes where the request would go, on the connection it would use;
    // its answer is the origin's word on the copy (ValidationAnswered).
    s.msg.validating = true;
    s.msg.unconditionalRequest = s.msg.heldRequest;
    s.msg.heldRequest = ConditionalRequest(s.msg.heldRequest, stored);
    s.msg.tx.originRequestHeader = s.msg.heldRequest.substr(0, s.msg.heldRequest.find("\r\n\r\n") + 2);
    view_.ShowResource("Proxy->OR : GET " + key + " (conditional)");
    ForwardHeldRequest(i);
}

void ProxyEngine::AnswerOnlyIfCached(int i)
{
    ResetSocket(sckClient(i));
    constexpr std::string_view reason = "Error Object not in cache.";
    AnswerAndClose(i, Explained(i, StatusAnswer("HTTP/1.0 504 Gateway Timeout", reason, ServerName(), Now()),
                                ErrorCase::NotInCache, reason, slot(i).msg.tx.clientRequestHeader));
}

// A request the cache may answer is judged before any origin connection is made: a copy
// that needs no validation is served without one.
void ProxyEngine::LookUpCache(int i)
{
    Connection& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    s.msg.heldRequest = rq.SendBuffer.GetString();
    s.msg.recordValid =
        Request_Header_Parse(RequestHeaders(i), s.msg.recordFields, context_.CacheRootPathLength, &requestDiagnostics_);
    if (!s.msg.recordValid) {
        s.msg.cacheConsulted = true; // the parser did not take it: sent uncounted and without the cache
        s.msg.tx.cacheDecision = s.msg.method == "GET" ? "forwarded: the cache could not read the request header"
                                                       : "forwarded: only GET requests are answered from the cache";
        ForwardHeldRequest(i);
        return;
    }
    context_.counters.RequestCount++;
    view_.CountersChanged(context_.counters);
    ConsultCache(i);
}

// The origin's answer to the conditional GET. A 304 validates the copy: it is updated and
// answers the client. Anything else is the origin's answer to the client's request and is
// relayed as it comes (false); a full answer supersedes the copy.
bool ProxyEngine::ValidationAnswered(int i, int status, const std::string& header)
{
    Connection& s = slot(i);
    s.msg.validating = false;
    if (status != 304) {
        s.msg.tx.result = "TCP_REFRESH_MODIFIED";
        s.msg.tx.cacheDecision += "; the origin answered with status " + ToDecimal(status);
        if (status >= 200 && status < 500) // an error of the origin says nothing of the copy
            Cache()->Cache_Resource_Delete(s.msg.cacheRow);
        return false;
    }
    s.msg.tx.originResponseHeader = header;
    ResponseBuffers(i).NextMessage();
    s.msg.origin.ForgetHead();
    ReleaseOrigin(i);          // nothing follows a 304 on this connection that the client needs
    s.msg.requestSent = false; // no request of the client's is out now
    RequestBuffers(i).SendBuffer.Clear();
    std::string why;
    if (!Cache()->Cache_Resource_Refresh(s.msg.cacheRow, header, s.msg.requestSentAt, Now(), &why,
                                         s.msg.recordHeader)) {
        // Not about this copy after all: the client's own request goes to the origin.
        s.msg.tx.cacheDecision += "; " + why + ", so the request was forwarded";
        Cache()->Cache_Resource_Delete(s.msg.cacheRow);
        s.msg.heldRequest = std::move(s.msg.unconditionalRequest);
        s.msg.tx.originRequestHeader = s.msg.heldRequest.substr(0, s.msg.heldRequest.find("\r\n\r\n") + 2);
        ForwardHeldRequest(i);
        return true;
    }
    s.msg.tx.cacheDecision += "; the origin answered 304 Not Modified";
    ServeFromCache(i, "TCP_REFRESH_UNMODIFIED", Stored_Response_Of(s.msg.cacheRow));
    return true;
}

// Answers from the copy, fresh or just validated: "304 Not Modified" when the client's own
// conditional request holds for it, the stored answer otherwise.
// `stored` is the copy's header as read from s.msg.cacheRow, read once for all the steps of an answer.
void ProxyEngine::ServeFromCache(int i, const char* result, const StoredResponse& stored)
{
    Connection& s = slot(i);
    const RequestHeaderRecord& record = RequestHeaders(i);
    std::string header;
    CacheBodyReader body;
    if (Client_Not_Modified(record, stored)) {
        header = Cache_Not_Modified_Create(s.msg.cacheRow, Now()) + "\r\n";
        Cache()->Cache_Resource_Used(s.msg.cacheRow, Now()); // an answer from the copy all the same
        s.msg.tx.status = 304;
        s.msg.tx.cacheDecision += "; the client's conditional request holds: 304 Not Modified";
    } else {
        CachedAnswer answer = Cache()->Cache_Answer_Open(s.msg.cacheRow, stored, Now());
        if (answer.outcome != CachedAnswer::Outcome::Ready) {
            s.msg.tx.cacheDecision += "; " + answer.Reason;
            if (s.msg.heldRequest.empty())
                s.msg.heldRequest = std::move(s.msg.unconditionalRequest);
            ForwardHeldRequest(i);
            return;
        }
        header = std::move(answer.Header);
        body = std::move(answer.Body);
        s.msg.tx.status = LeadingNumber(StartLine(header).substr(9));
        AnswerRange(i, header, body, stored);
    }
    // RFC 9112 section 9.6: an answer after which the connection closes says so, in place of
    // the keep-alive the copy's answer is written with.
    if (s.msg.ClosesAfterOwnAnswer())
        header =
            Rewrite(std::string_view(header).substr(0, header.size() - 2), {SetField("Connection", "close")}) + "\r\n";
    // Answer from the cache: the header now, the body a chunk at a time as the socket takes it.
    // The client's own origin connection, when one waits, waits on for its next request.
    if (s.session.ownOrigin.empty())
        ResetSocket(sckClient(i));
    RequestBuffers(i).SendBuffer.Clear();
    s.msg.heldRequest.clear();
    s.msg.serving = true;
    s.msg.responseStarted = true;
    s.msg.cachedBody = std::move(body);
    s.msg.tx.result = result;
    if (s.msg.tx.result == "TCP_HIT") { // a validated copy keeps the origin that was asked
        s.msg.tx.hierarchy = "HIER_NONE";
        s.msg.tx.peer = "-";
    }
    s.msg.tx.contentType = s.msg.cacheRow.Content_Type.empty() ? "-" : s.msg.cacheRow.Content_Type;
    s.msg.tx.clientResponseHeader = header;
    const std::string shown = header.substr(0, header.size() >= 2 ? header.size() - 2 : 0);
    SendResponseHeader(i, shown);
    Socket& ua = sckServer(i);
    CBuffer& rs = ResponseBuffers(i);
    if (!rs.SendBuffer.Empty() || ua.State() != platform::sckConnected) {
        rs.SendBuffer.Append(header);
        s.tmrServer->Kick();
        return;
    }
    // Nothing waits before it: the header goes at once, and the body file right behind it in
    // the same pass (the kernel holds the header back for it), as the response timer and the
    // end of the header's send would do one pass later each. An answer without a body ends
    // when its header has gone out. A small body held in memory goes in the header's own send.
    s.msg.tx.bytesToClient += static_cast<std::int64_t>(header.size());
    if (s.msg.cachedBody.InMemory() && s.msg.cachedBody.Length() - s.msg.cachedBody.Position() <= SmallHotAnswer) {
        const std::string_view octets = s.msg.cachedBody.Take(SmallHotAnswer);
        s.msg.tx.bytesToClient += static_cast<std::int64_t>(octets.size());
        s.msg.cachedBodyHanded += static_cast<std::int64_t>(octets.size());
        header += octets;
        SendDataTo(ua, header);
        return;
    }
    SendDataTo(ua, header, !s.msg.cachedBody.AtEnd());
    if (!s.msg.cachedBody.AtEnd())
        ServeNextChunk(i);
}

// RFC 9110 section 14: a single byte range of a stored 200 is answered from the copy, "206
// Partial Content" with the part the file holds, or 416 when the copy has none of it.
void ProxyEngine::AnswerRange(int i, std::string& header, CacheBodyReader& body, const StoredResponse& stored)
{
    Connection& s = slot(i);
    const auto range = s.msg.recordFields.Value("Range");
    if (!range || s.msg.tx.status != 200)
        return;
    if (const auto ifRange = s.msg.recordFields.Value("If-Range")) {
        const ResponseHeaderRecord& h = stored.Header;
        if (!If_Range_Holds(*ifRange, h.ETag, h.Last_Modified_Exist ? std::optional(h.Last_Modified) : std::nullopt,
                            h.Date_Exist ? std::optional(h.Date) : std::nullopt)) {
            s.msg.tx.cacheDecision += "; If-Range does not hold for the copy: the whole of it";
            return; // section 13.1.5
        }
    }
    const std::int64_t length = body.Length();
    const ByteRange part = Byte_Range_Of(*range, length);
    const std::string contentRange = Content_Range_Of(part, length);
    if (part.kind == ByteRange::Kind::Satisfiable && body.Limit(part.First, part.Length())) {
        header =
            Rewrite(std::string_view(header).substr(0, header.size() - 2),
                    {SetStartLine("HTTP/1.1 206 Partial Content"), SetField("Content-Length", ToDecimal(part.Length())),
                     SetField("Content-Range", contentRange)}) +
            "\r\n";
        s.msg.tx.status = 206;
        s.msg.tx.cacheDecision += "; the range " + contentRange;
    } else if (part.kind == ByteRange::Kind::Unsatisfiable) {
        header = "HTTP/1.1 416 Range Not Satisfiable\r\nDate: " + HttpDate(Now()) +
                 "\r\nContent-Range: " + contentRange + "\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n";
        body.Close();
        s.msg.tx.status = 416;
        s.msg.tx.cacheDecision += "; the range is beyond the copy's " + ToDecimal(length) + " octets: 416";
    } else {
        s.msg.tx.cacheDecision += "; the Range field is not one to answer: the whole copy";
    }
}

// Sends the next chunk of a cached body once the previous one has gone out.
void ProxyEngine::ServeNextChunk(int i)
{
    Connection& s = slot(i);
    Socket& ua = sckServer(i);
    if (ua.SocketHandle() < 0) {
        CloseConnection(i);
        return;
    }
    if (s.msg.cachedBody.InMemory() && !s.msg.cachedBody.AtEnd()) {
        // A body held in memory goes as far as the kernel takes it at once, so that the socket's
        // queue holds no copy of it; the next part once that has gone out.
        const std::string_view part = s.msg.cachedBody.Take(std::max(ua.SendRoom(), MinHotPart));
        s.msg.tx.bytesToClient += static_cast<std::int64_t>(part.size());
        s.msg.cachedBodyHanded += static_cast<std::int64_t>(part.size());
        SendDataTo(ua, part);
        return;
    }
    if (!s.msg.cachedBody.AtEnd()) {
        // The kernel sends the body straight from the file, a chunk at a time as the socket
        // takes it; a file that ends early ends the connection.
        const std::int64_t offset = s.msg.cachedBody.Position();
        const std::int64_t left = s.msg.cachedBody.Length() - offset;
        s.msg.tx.bytesToClient += left;
        s.msg.cachedBodyHanded += left;
        SendFileTo(ua, s.msg.cachedBody.Release(), offset, left);
        return; // the rest when it has gone out
    }
    // The whole body has gone out.
    CountCachedChunksSent(i);
    s.msg.serving = false;
    s.msg.cachedBody.Close();
    context_.counters.CacheHitCount++;
    view_.CountersChanged(context_.counters);
    s.msg.responseDone = true;
    s.msg.closeAfterResponse = s.msg.ClosesAfterOwnAnswer();
    SendComplete(i);
}

// The client statistics count each chunk of a cached body once it has gone out to the client:
// the body is the last of what the socket holds, so what has left it is what is no longer held.
void ProxyEngine::CountCachedChunksSent(int i)
{
    Connection& s = slot(i);
    const Socket& ua = sckServer(i);
    const std::int64_t handed = s.msg.cachedBodyHanded;
    const std::int64_t gone = handed - std::min(handed, ua.BytesToWrite());
    const auto chunk = static_cast<std::int64_t>(CacheChunkSize);
    const std::int64_t chunks = gone == handed ? (handed + chunk - 1) / chunk : gone / chunk;
    for (; s.msg.cachedChunksCounted < chunks; ++s.msg.cachedChunksCounted)
        context_.ConnectionStats.RecordConnection(ua.RemoteHostIP(), ua.RemoteHost());
}

// The request goes to the origin after all: on the connection that is up, or on a new one.
void ProxyEngine::ForwardHeldRequest(int i)
{
    Connection& s = slot(i);
    std::string req = std::move(s.msg.heldRequest);
    s.msg.heldRequest.clear();
    if (s.session.ownOrigin.empty() && sckClient(i).State() == platform::sckConnected) {
        SendRequest(i, req);
        return;
    }
    CBuffer& rq = RequestBuffers(i);
    req += rq.SendBuffer.GetString();
    rq.SendBuffer.SetData(std::move(req));
    s.msg.requestSent = false;
    ConnectToServer(i);
}

void ProxyEngine::StoreResponseHeader(int i, const std::string& relayedHeader)
{
    Connection& s = slot(i);
    if (!settings_.CacheEnabled || !Cache() || !s.msg.recordValid || s.msg.method != "GET")
        return;
    const RequestHeaderRecord& record = RequestHeaders(i);
    view_.ShowResource("Origin->UA : " + CacheKeyOf(record));
    const StoreOutcome outcome = Cache()->Cache_Resource_Append(i, record, ResponseHeaders(i), relayedHeader, Now(),
                                                                s.msg.requestSentAt, s.msg.recordHeader);
    s.msg.storing = outcome.Stored;
    const std::string stored = outcome.Stored ? "stored in the cache" : outcome.Reason;
    if (s.msg.tx.cacheDecision.empty() || s.msg.tx.cacheDecision == "not in the cache")
        s.msg.tx.cacheDecision = stored;
    else if (s.msg.tx.result == "TCP_REFRESH_MODIFIED" || s.msg.tx.cacheDecision.rfind("forwarded: ", 0) == 0)
        s.msg.tx.cacheDecision += "; " + stored;
}

void ProxyEngine::StoreResponseBody(int i)
{
    Connection& s = slot(i);
    if (!s.msg.storing || s.msg.decoded.empty())
        return;
    if (!Cache()->Cache_Body_Write(i, s.msg.decoded, Now())) {
        s.msg.storing = false;
        Cache()->Cache_Body_Abandon(i);
        s.msg.tx.cacheDecision = Cache()->LastDropReason();
    }
    s.msg.decoded.clear();
}

void ProxyEngine::FinishStoring(int i, bool whole)
{
    Connection& s = slot(i);
    if (!s.msg.storing)
        return;
    s.msg.storing = false;
    if (!whole) {
        Cache()->Cache_Body_Abandon(i);
        s.msg.tx.cacheDecision = "not stored: the body did not arrive whole";
        return;
    }
    const StoreOutcome outcome = Cache()->Cache_Body_Finish(i);
    if (!outcome.Stored)
        s.msg.tx.cacheDecision = outcome.Reason;
}

// An answer to an unsafe request: the copies it makes stale go, whether or not the cache is on
// now, so that none of them is served once it is on again.
void ProxyEngine::InvalidateStoredCopies(int i, int status, const HeaderFields& origin)
{
    Connection& s = slot(i);
    if (Cache() && s.msg.method == "HEAD" && status == 200)
        StaleByHead(i, origin);
    if (!Cache() || !Invalidates(s.msg.method, status))
        return;
    const std::string target = SplitRequestLine(s.msg.recordFields.StartLine()).target;
    std::string removed;
    for (const std::string& key : Invalidated_Keys(target, origin))
        if (Cache()->Cache_Invalidate(key) > 0)
            removed += (removed.empty() ? "" : ", ") + key;
    if (!removed.empty())
        s.msg.tx.cacheDecision += (s.msg.tx.cacheDecision.empty() ? "" : "; ") + std::string("invalidated by the ") +
                                  s.msg.method + " answer " + ToDecimal(status) + ": " + removed;
}

// RFC 9111 section 4.3.5: a HEAD answer whose ETag, Last-Modified or Content-Length differs
// from the stored GET answer it stands for says that copy is stale. It is removed, so the next
// GET fetches the resource anew rather than serving the old body as fresh.
void ProxyEngine::StaleByHead(int i, const HeaderFields& origin)
{
    Connection& s = slot(i);
    CacheRow row;
    if (!s.msg.recordValid || !Cache()->Resource_Exist_Into_Cache(RequestHeaders(i), row, s.msg.recordHeader))
        return;
    const std::shared_ptr<const StoredResponse> copy = Cache()->Cache_Stored_Response(row);
    const auto differs = [&](const char* name) {
        const auto now = origin.Value(name);
        const auto stored = copy->Fields.Value(name);
        return now && stored && TrimBlanks(*now) != TrimBlanks(*stored);
    };
    const char* changed = differs("ETag")             ? "ETag"
                          : differs("Last-Modified")  ? "Last-Modified"
                          : differs("Content-Length") ? "Content-Length"
                                                      : nullptr;
    if (!changed || !Cache()->Cache_Resource_Delete(row))
        return;
    s.msg.tx.cacheDecision += (s.msg.tx.cacheDecision.empty() ? "" : "; ") + std::string("the HEAD answer's ") +
                              changed + " differs from the stored copy's: the copy is removed";
}

} // namespace vp

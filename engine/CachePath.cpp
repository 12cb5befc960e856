// The cache's steps in the request and response paths: the consultation when the origin
// connection comes up, the HEAD validation, answering from the cache chunk by chunk, and
// storing a relayed response. All of it is inert while CacheEnabled is off.
#include "cache/Freshness.h"
#include "cache/Invalidation.h"
#include "engine/ProxyEngine.h"
#include "engine/Slot.h"
#include "http/HeaderBlock.h"
#include "http/RequestTarget.h"
#include "http/Text.h"
#include "platform/System.h"
#include "status/StatusResponse.h"

namespace vp {

using platform::Socket;

bool ProxyEngine::ClearCache()
{
    return context_.cache && context_.cache->Clear_Cache();
}

StoreOutcome ProxyEngine::StoreResource(const std::string& typed)
{
    if (!context_.cache || SlotCount() < 2)
        return StoreOutcome{false, {}, "not stored: no request has been relayed yet"};
    return context_.cache->Store_Resource(typed, RequestHeaders(1), ResponseHeaders(1),
                                          slot(1).tx.clientResponseHeader, Now());
}

int ProxyEngine::CacheFileNumbers(int i) const
{
    return context_.cache ? context_.cache->CacheFileNumber(i) : 0;
}

int ProxyEngine::OpenCacheFileCount() const
{
    return context_.cache ? context_.cache->OpenCacheFileCount() : 0;
}

int ProxyEngine::BusyFileCount() const
{
    return context_.cache ? context_.cache->LowestFreeFileNumber() - 1 : 0;
}

void ProxyEngine::WatchdogTick()
{
    if (!context_.cache)
        return;
    if (OpenCacheFileCount() > 0)
        ++stallCounter_;
    const std::vector<int> dropped = context_.cache->Cache_Files_Watchdog(Now(), StallSeconds);
    for (int i : dropped)
        if (i >= 1 && i < SlotCount())
            slot(i).storing = false;
    if (!dropped.empty() || BusyFileCount() == 0)
        stallCounter_ = 0;
}

// Step of the origin connection coming up, for a request the parser accepted, with the
// cache on. Ends in sending the request, answering from the cache, or a HEAD validation
// whose answer (or its time limit) resumes it.
void ProxyEngine::ConsultCache(int i)
{
    Slot& s = slot(i);
    RequestHeaderRecord& record = RequestHeaders(i);
    s.cacheConsulted = true;
    if (record.Method != "GET") {
        if (record.Method == "HEAD") {
            context_.counters.HeadRequestCount++;
            view_.CountersChanged(context_.counters);
        }
        s.tx.cacheDecision = "forwarded: only GET requests are answered from the cache";
        ForwardHeldRequest(i);
        return;
    }
    const std::string& key = CacheKeyOf(record);
    if (Cache_Key_Bare_Query(key)) {
        s.tx.cacheDecision = "not served: a query right behind the last \"/\" is never taken from the cache";
        ForwardHeldRequest(i);
        return;
    }
    if (!context_.cache->Resource_Exist_Into_Cache(record, s.cacheRow)) {
        if (record.CC_Only_if_Cached) {
            s.tx.cacheDecision = "not served: only-if-cached and not in the cache";
            ResetSocket(sckClient(i));
            AnswerAndClose(i, StatusAnswer("HTTP/1.0 504 Gateway Timeout", "Error Object not in cache.", ServerName(),
                                           Now()));
            return;
        }
        s.tx.cacheDecision = "not in the cache";
        ForwardHeldRequest(i);
        return;
    }
    context_.counters.CacheFoundCount++;
    view_.CountersChanged(context_.counters);
    if (!settings_.HeadEnabled) {
        DecideFromCache(i, nullptr);
        return;
    }
    // Validate the copy with a HEAD request of our own: the time limit runs from now, also
    // while the origin connection is still being made.
    s.validating = true;
    s.validationDeadlineMs = platform::MonotonicMs() + ValidationTimeoutMs;
    s.tmrClient->KickAfter(static_cast<int>(ValidationTimeoutMs) + 1);
    if (sckClient(i).State() == platform::sckConnected)
        SendValidation(i);
    else
        ConnectToServer(i);
}

// The HEAD request of the validation, once the origin connection is up.
void ProxyEngine::SendValidation(int i)
{
    Slot& s = slot(i);
    RequestHeaderRecord& record = RequestHeaders(i);
    std::string head = Head_Request_Create(record);
    if (!settings_.UseProxy) {
        const AbsoluteUri uri = ParseAbsoluteUri("http://" + record.Url);
        const std::size_t eol = head.find("\r\n");
        head = "HEAD " + (uri.ok ? uri.path : std::string("/")) + " HTTP/1.1" + head.substr(eol);
    }
    s.headSent = true;
    SendDataTo(sckClient(i), head);
    view_.ShowResource("Proxy->OR : HEAD " + CacheKeyOf(record));
}

// A request the cache may answer is judged before any origin connection is made: a copy
// that needs no validation is served without one.
void ProxyEngine::StartCacheStep(int i)
{
    Slot& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    s.heldRequest = rq.SendBuffer.GetString();
    s.recordValid = Request_Header_Parse(RequestHeaders(i), s.recordHeader, context_.CacheRootPathLength,
                                         &requestDiagnostics_);
    if (!s.recordValid) {
        s.cacheConsulted = true; // the parser did not take it: sent uncounted and without the cache
        s.tx.cacheDecision = s.method == "GET" ? "forwarded: the cache could not read the request header"
                                               : "forwarded: only GET requests are answered from the cache";
        ForwardHeldRequest(i);
        return;
    }
    context_.counters.RequestCount++;
    view_.CountersChanged(context_.counters);
    ConsultCache(i);
}

// No answer to the HEAD validation: the copy counts as not validated, and the request goes to
// the origin on a connection of its own.
void ProxyEngine::GiveUpValidation(int i)
{
    Slot& s = slot(i);
    s.validating = false;
    s.headSent = false;
    s.responseHeads.Reset();
    ResetSocket(sckClient(i));
    ForwardHeldRequest(i);
}

// The origin's answer to the HEAD validation.
void ProxyEngine::HeadAnswered(int i, const std::string& header)
{
    Slot& s = slot(i);
    bool isHeader = false;
    std::int32_t headerLength = 0;
    s.validating = false;
    const bool parsed = Response_Header_Parse(ResponseHeaders(i), header + "\r\n", isHeader, headerLength,
                                              &responseDiagnostics_) &&
                        isHeader;
    RequestHeaders(i).Head_Probe_Answered = "HEAD";
    ResponseBuffers(i).NextMessage();
    s.responseHeads.Reset();
    // The request that follows gets an origin connection of its own.
    ResetSocket(sckClient(i));
    DecideFromCache(i, parsed ? &ResponseHeaders(i) : nullptr);
}

void ProxyEngine::DecideFromCache(int i, const ResponseHeaderRecord* headAnswer)
{
    Slot& s = slot(i);
    const RequestHeaderRecord& record = RequestHeaders(i);
    view_.ShowResource("Proxy->UA : " + CacheKeyOf(record));
    const CacheVerdict verdict = Cache_Decide(record, s.cacheRow, headAnswer, Now());
    s.tx.cacheDecision = verdict.Reason;
    if (verdict.action == CacheVerdict::Action::ForwardStale) {
        context_.cache->Cache_Resource_Delete(s.cacheRow);
        if (headAnswer)
            s.tx.result = "TCP_REFRESH_MODIFIED";
        ForwardHeldRequest(i);
        return;
    }
    if (verdict.action == CacheVerdict::Action::Forward) {
        ForwardHeldRequest(i);
        return;
    }
    CachedAnswer answer = context_.cache->Cache_Answer_Open(s.cacheRow, Now());
    if (answer.outcome != CachedAnswer::Outcome::Ready) {
        s.tx.cacheDecision += "; " + answer.Reason;
        ForwardHeldRequest(i);
        return;
    }
    // Answer from the cache: the header now, the body a chunk at a time as the socket takes it.
    ResetSocket(sckClient(i));
    RequestBuffers(i).SendBuffer.Clear();
    s.serving = true;
    s.responseStarted = true;
    s.cachedBody = std::move(answer.Body);
    s.tx.result = headAnswer ? "TCP_REFRESH_UNMODIFIED" : "TCP_HIT";
    s.tx.status = 200;
    s.tx.hierarchy = "HIER_NONE";
    s.tx.peer = "-";
    s.tx.contentType = s.cacheRow.Content_Type.empty() ? "-" : s.cacheRow.Content_Type;
    s.tx.clientResponseHeader = answer.Header;
    const std::string shown = answer.Header.substr(0, answer.Header.size() >= 2 ? answer.Header.size() - 2 : 0);
    SendResponseHeader(i, shown);
    ResponseBuffers(i).SendBuffer.Append(answer.Header);
    s.tmrServer->Kick();
}

// Sends the next chunk of a cached body once the previous one has gone out.
void ProxyEngine::ServeNextChunk(int i)
{
    Slot& s = slot(i);
    Socket& ua = sckServer(i);
    if (ua.SocketHandle() < 0) {
        CloseConnection(i);
        return;
    }
    if (!s.cachedBody.AtEnd()) {
        // The kernel sends the body straight from the file, a chunk at a time as the socket
        // takes it; a file that ends early ends the connection.
        const std::int64_t offset = s.cachedBody.Position();
        const std::int64_t left = s.cachedBody.Length() - offset;
        s.tx.bytesToClient += left;
        SendFileTo(ua, s.cachedBody.Release(), offset, left);
        const std::int64_t chunk = static_cast<std::int64_t>(CacheChunkSize);
        for (std::int64_t sent = 0; sent < left; sent += chunk)
            RecordConnection(context_.ConnectionStats, ua.RemoteHostIP(), ua.RemoteHost());
        return; // the rest when it has gone out
    }
    // The whole body has been handed to the socket.
    s.serving = false;
    s.cachedBody.Close();
    context_.counters.CacheHitCount++;
    view_.CountersChanged(context_.counters);
    s.responseDone = true;
    s.closeAfterResponse = s.clientWantsClose || !s.requestBody.Done();
    SendComplete(i);
}

// The request goes to the origin after all: on the connection that is up, or on a new one.
void ProxyEngine::ForwardHeldRequest(int i)
{
    Slot& s = slot(i);
    std::string req = std::move(s.heldRequest);
    s.heldRequest.clear();
    if (sckClient(i).State() == platform::sckConnected) {
        SendRequest(i, req);
        return;
    }
    CBuffer& rq = RequestBuffers(i);
    req += rq.SendBuffer.GetString();
    rq.SendBuffer.SetData(std::move(req));
    s.requestSent = false;
    ConnectToServer(i);
}

void ProxyEngine::StoreResponseHeader(int i, const std::string& relayedHeader)
{
    Slot& s = slot(i);
    if (!settings_.CacheEnabled || !context_.cache || !s.recordValid || s.method != "GET")
        return;
    const RequestHeaderRecord& record = RequestHeaders(i);
    view_.ShowResource("Origin->UA : " + CacheKeyOf(record));
    const StoreOutcome outcome =
        context_.cache->Cache_Resource_Append(i, record, ResponseHeaders(i), relayedHeader, Now());
    s.storing = outcome.Stored;
    if (s.tx.cacheDecision.empty() || s.tx.cacheDecision == "not in the cache")
        s.tx.cacheDecision = outcome.Stored ? "stored in the cache" : outcome.Reason;
}

void ProxyEngine::StoreResponseBody(int i)
{
    Slot& s = slot(i);
    if (!s.storing || s.decoded.empty())
        return;
    if (!context_.cache->Cache_Body_Write(i, s.decoded, Now())) {
        s.storing = false;
        context_.cache->Cache_Body_Abandon(i);
        s.tx.cacheDecision = context_.cache->LastDropReason();
    }
    s.decoded.clear();
}

void ProxyEngine::FinishStoring(int i, bool whole)
{
    Slot& s = slot(i);
    if (!s.storing)
        return;
    s.storing = false;
    if (!whole) {
        context_.cache->Cache_Body_Abandon(i);
        s.tx.cacheDecision = "not stored: the body did not arrive whole";
        return;
    }
    const StoreOutcome outcome = context_.cache->Cache_Body_Finish(i);
    if (!outcome.Stored)
        s.tx.cacheDecision = outcome.Reason;
}

// An answer to an unsafe request: the copies it makes stale go, whether or not the cache is on
// now, so that none of them is served once it is on again.
void ProxyEngine::InvalidateStoredCopies(int i, int status, const std::string& originHeader)
{
    Slot& s = slot(i);
    if (!context_.cache || !Invalidates(s.method, status))
        return;
    const std::string target = SplitRequestLine(StartLine(s.recordHeader)).target;
    std::string removed;
    for (const std::string& key : Invalidated_Keys(target, originHeader))
        if (context_.cache->Cache_Invalidate(key) > 0)
            removed += (removed.empty() ? "" : ", ") + key;
    if (!removed.empty())
        s.tx.cacheDecision += (s.tx.cacheDecision.empty() ? "" : "; ") + std::string("invalidated by the ") +
                              s.method + " answer " + ToDecimal(status) + ": " + removed;
}

} // namespace vp

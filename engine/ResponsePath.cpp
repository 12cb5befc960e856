// The response path: what the origin side sends on a slot, a final header's steps
// (ProcessResponseHeader: frame, rewrite, store, relay), the body queued for the user agent,
// and what happens once an answer is delivered.
#include "engine/Connection.h"
#include "engine/ProxyEngine.h"
#include "engine/filters/HeaderFilters.h"
#include "http/Credentials.h"
#include "http/HeaderBlock.h"
#include "http/Text.h"
#include "status/StatusResponse.h"

namespace vp {

using platform::Socket;

std::int64_t ProxyEngine::ResponseQueued(int i)
{
    return static_cast<std::int64_t>(ResponseBuffers(i).SendBuffer.Length()) + sckServer(i).BytesToWrite();
}

void ProxyEngine::OriginData(int i)
{
    Connection& s = slot(i);
    Socket& origin = sckClient(i);
    // The client's own connection has nothing to say while it waits (RFC 9112 section 9.3.1).
    if (!s.session.ownOrigin.empty()) {
        if (origin.BytesAvailable() > 0)
            CloseOrigin(i, "it sent bytes while idle");
        else if (origin.State() != platform::sckConnected)
            CloseOrigin(i, "the origin closed it");
        return;
    }
    const std::uint64_t serial = s.serial;
    while (origin.BytesAvailable() > 0) {
        // A slow user agent slows the read from its origin instead of filling memory.
        if (ResponseQueued(i) > QueueLimit)
            return;
        std::string text = origin.GetData();
        if (text.empty())
            break;
        s.msg.origin.NoteAnswered();
        FeedResponse(i, std::move(text));
        if (s.serial != serial || &origin != &sckClient(i) || origin.State() == platform::sckClosed)
            break;
    }
    // The origin closed while we held back its last bytes: now they are all taken.
    if (s.serial == serial && origin.State() == platform::sckClosed && s.msg.requestSent && !s.msg.responseDone &&
        origin.BytesAvailable() == 0 && sckServer(i).State() == platform::sckConnected)
        OriginEnded(i);
}

// What the origin exchange of a slot reports goes to the slot's steps.
class ProxyEngine::OriginReports final : public OriginExchange::Owner {
public:
    OriginReports(ProxyEngine& e, int i) : e_(e), i_(i) {}
    void OriginInterim() override { e_.RelayInterim(i_); }
    void OriginHead(std::string rest) override { e_.ProcessResponseHeader(i_, std::move(rest)); }
    void OriginFault(const std::string& reason) override
    {
        e_.ResetSocket(e_.sckClient(i_));
        e_.ResponseTimer(i_); // the interim answers relayed so far go out first
        e_.AnswerGatewayFailure(i_, GatewayFailure::BadGateway, reason);
    }
    void OriginBody(std::string body, std::string payload, bool done) override
    {
        e_.RelayResponseBody(i_, std::move(body), std::move(payload), done);
    }
    void OriginBodyBroken() override { e_.CloseConnection(i_); }

private:
    ProxyEngine& e_;
    const int i_;
};

void ProxyEngine::FeedResponse(int i, std::string text)
{
    Connection& s = slot(i);
    if (s.msg.tunnel || s.msg.stream) {
        ResponseBuffers(i).SendBuffer.Append(std::move(text));
        SendQueuedResponse(i);
        return;
    }
    if (s.msg.responseDone || (!s.msg.requestSent && !s.msg.validating))
        return; // nothing is expected from the origin now
    // The payload without its chunked coding, for an HTTP/1.0 user agent or the cache file.
    s.msg.origin.SetDecoding(s.msg.dechunk || s.msg.storing);
    OriginReports reports(*this, i);
    s.msg.origin.Feed(std::move(text), reports);
}

// An interim answer (100 Continue, 103 Early Hints): relayed, and the final response follows.
// Not to an HTTP/1.0 user agent, which knows none (RFC 9110 section 15.2).
void ProxyEngine::RelayInterim(int i)
{
    Connection& s = slot(i);
    if (BeforeHttp11(s.msg.version))
        return;
    const std::string h = Rewrite(s.msg.origin.Header(), InterimFilters(settings_));
    ResponseBuffers(i).SendBuffer.Append(h + "\r\n");
    SendResponseHeader(i, h);
    s.tmrServer->Kick();
}

// A whole response header has come: framed, rewritten for the user agent, stored as the cache
// decides, and relayed with the body behind it.
void ProxyEngine::ProcessResponseHeader(int i, std::string rest)
{
    Connection& s = slot(i);
    const IncomingResponse response = FrameResponse(i);
    if (s.msg.validating &&
        ValidationAnswered(i, response.status, Rewrite(response.head.fields, ResponseSettingsFilters(settings_))))
        return;
    if (!response.framing.ok || response.status < 0) {
        ResetSocket(sckClient(i));
        ResponseTimer(i); // the interim answers relayed so far go out first
        AnswerGatewayFailure(i, GatewayFailure::BadGateway, "the response header was not valid HTTP");
        return;
    }
    const HeaderFields relayed = RewriteResponse(i, response);
    const std::string h = relayed.Serialize();
    StoreResponse(i, response, relayed, h);
    RelayResponse(i, response, h, std::move(rest));
}

// Where the response ends, and whether the origin connection outlives it.
ProxyEngine::IncomingResponse ProxyEngine::FrameResponse(int i)
{
    Connection& s = slot(i);
    IncomingResponse response;
    response.header = s.msg.origin.Header();
    response.status = s.msg.origin.Status();
    // The one reading of the response header, which the exchange made.
    response.head = s.msg.origin.TakeHead();
    response.framing = response.head.framing;
    const int status = response.status;
    // A challenge of NTLM or Negotiate starts a handshake that authenticates this connection:
    // the rest of it must come on the same one, and for this client alone (RFC 4559 section 6).
    if (ChallengesConnection(status, response.head.fields))
        s.msg.originBound = true;
    return response;
}

// The header the user agent gets, by the response filters (engine/filters), and whether the
// client's connection goes on after it.
HeaderFields ProxyEngine::RewriteResponse(int i, const IncomingResponse& response)
{
    Connection& s = slot(i);
    const HeaderFields& origin = response.head.fields;
    const int status = response.status;
    const bool oldClient = BeforeHttp11(s.msg.version);
    const BodyFraming read{response.framing.kind, response.framing.length, TransferCodings(origin)};
    const BodyFraming sent = RelayedBody(read, oldClient);
    s.msg.dechunk = read.kind == BodyKind::Chunked && sent.kind != BodyKind::Chunked;
    if (sent.kind == BodyKind::UntilClose || origin.HasToken("Connection", "close") || s.msg.clientWantsClose ||
        !s.msg.requestBody.Done())
        s.msg.closeAfterResponse = true;
    const RelayedResponse relayed{status, response.head.version, oldClient, s.msg.closeAfterResponse, read};
    HeaderFields fields = origin;
    Apply(ResponseFilters(settings_, relayed), fields);
    return fields;
}

// The cache's part: the header records, a copy begun when the response may be stored, and the
// copies an answer to an unsafe request makes stale.
void ProxyEngine::StoreResponse(int i, const IncomingResponse& response, const HeaderFields& relayedFields,
                                const std::string& relayed)
{
    if (settings_.CacheEnabled) {
        bool isHeader = false;
        Response_Header_Parse(ResponseHeaders(i), relayedFields, isHeader, &responseDiagnostics_);
    }
    StoreResponseHeader(i, relayed);
    InvalidateStoredCopies(i, response.status, response.head.fields);
}

// The rewritten header goes to the user agent, then the body as it comes; after a 101 the
// connection is a stream both ways.
void ProxyEngine::RelayResponse(int i, const IncomingResponse& response, const std::string& relayed, std::string rest)
{
    Connection& s = slot(i);
    CBuffer& rs = ResponseBuffers(i);
    rs.SendBuffer.Append(relayed + "\r\n");
    rs.Connected = true;
    s.msg.responseStarted = true;
    s.msg.tx.status = response.status;
    s.msg.tx.originResponseHeader = response.header;
    s.msg.tx.clientResponseHeader = relayed;
    if (const auto type = response.head.fields.Value("Content-Type"))
        s.msg.tx.contentType = std::string(*type);
    SendResponseHeader(i, relayed);
    if (response.status == 101) {
        s.msg.stream = true;
        s.msg.closeAfterResponse = true;
        rs.SendBuffer.Append(std::move(rest));
        s.tmrServer->Kick();
        return;
    }
    s.msg.origin.BeginBody(response.framing, s.msg.dechunk || s.msg.storing);
    rs.DataSent += static_cast<std::int32_t>(std::min<std::size_t>(rest.size(), INT32_MAX));
    OriginReports reports(*this, i);
    s.msg.origin.Feed(std::move(rest), reports);
}

// A piece of the body as the exchange framed it: into the cache file, then to the user agent.
void ProxyEngine::RelayResponseBody(int i, std::string body, std::string payload, bool done)
{
    Connection& s = slot(i);
    CBuffer& rs = ResponseBuffers(i);
    if (s.msg.storing)
        s.msg.decoded = s.msg.dechunk ? payload : std::move(payload);
    StoreResponseBody(i);
    rs.SendBuffer.Append(s.msg.dechunk ? std::move(payload) : std::move(body));
    SendQueuedResponse(i);
    if (done)
        ResponseFinished(i);
}

void ProxyEngine::ResponseFinished(int i)
{
    Connection& s = slot(i);
    s.msg.responseDone = true;
    FinishStoring(i, true);
    ReleaseOrigin(i);
    RequestBuffers(i).SendBuffer.Clear();
    SendComplete(i);
}

// The origin connection once its answer has ended by its framing: kept for the next request to
// the same place when the request went out whole and the origin keeps the connection open,
// closed otherwise. Between two messages nothing of either request is left on it. A connection
// that belongs to its client (originBound) never goes to the pool, where any client could take
// it: it waits on the slot for this client's next request.
void ProxyEngine::ReleaseOrigin(int i)
{
    Connection& s = slot(i);
    Socket& origin = sckClient(i);
    s.msg.origin.Settled();
    const std::string destination = OriginPool::Destination(s.msg.destHost, s.msg.destPort);
    if (s.msg.origin.KeepsAlive() && !s.msg.tunnel && !s.msg.stream && s.msg.requestBody.Done() &&
        RequestBuffers(i).SendBuffer.Empty()) {
        if (!s.msg.originBound) {
            if (pool_.Put(destination, origin))
                return;
        } else if (origin.State() == platform::sckConnected && origin.BytesAvailable() == 0 &&
                   origin.BytesToWrite() == 0) {
            s.session.ownOrigin = destination;
            s.session.ownOriginSinceMs = platform::MonotonicMs();
            WriteLog("Keeping the connection to " + destination + " for client " + sckServer(i).RemoteHostIP() +
                     " alone");
            return;
        }
    }
    ResetSocket(origin);
}

// A kept connection that the origin closed or reset before any byte of an answer: it may have
// closed it as the request went out, without reading it. A request that is idempotent and went
// out whole is sent once more, on a new connection (RFC 9110 section 9.2.2, RFC 9112 section
// 9.3.1); any other gets the gateway's answer.
bool ProxyEngine::SendAgain(int i)
{
    Connection& s = slot(i);
    if (s.msg.responseStarted || s.msg.origin.Closed(sckClient(i).EndedByReset()) != OriginExchange::Ending::SendAgain)
        return false;
    WriteLog("The kept connection to server " + s.msg.destHost + ":" + ToDecimal(s.msg.destPort) +
             " ended before an answer: the request goes again on a new connection");
    ResetSocket(sckClient(i));
    RequestBuffers(i).SendBuffer.SetData(s.msg.origin.TakeRequestAgain());
    s.msg.originBound = false; // the new connection is bound only by what goes on it
    s.msg.newOriginOnly = true;
    s.msg.requestSent = false;
    ConnectToServer(i);
    return true;
}

void ProxyEngine::OriginClosed(int i)
{
    Connection& s = slot(i);
    if (!s.session.ownOrigin.empty()) {
        CloseOrigin(i, "the origin closed it");
        return;
    }
    if (!s.msg.requestActive || s.msg.responseDone)
        return;
    OriginData(i);
}

// The origin side has closed and everything it sent has been taken.
void ProxyEngine::OriginEnded(int i)
{
    Connection& s = slot(i);
    if (!s.msg.responseStarted && !s.msg.tunnel && !s.msg.stream) {
        if (SendAgain(i))
            return;
        AnswerGatewayFailure(i, GatewayFailure::BadGateway, OriginExchange::ClosedReason(sckClient(i).EndedByReset()));
        return;
    }
    s.msg.responseDone = true;
    s.msg.closeAfterResponse = true;
    s.msg.truncated = !s.msg.tunnel && !s.msg.stream &&
                      s.msg.origin.Closed(sckClient(i).EndedByReset()) == OriginExchange::Ending::Cut;
    FinishStoring(i, !s.msg.truncated);
    ResetSocket(sckClient(i));
    RequestBuffers(i).ClearBuffer(settings_.UseAuthentication);
    SendComplete(i);
}

void ProxyEngine::OriginFailed(int i, int error, const std::string& description)
{
    Connection& s = slot(i);
    if (!s.session.ownOrigin.empty()) {
        CloseOrigin(i, "it failed");
        return;
    }
    if (s.msg.refusal) {
        AnswerAndClose(i, StatusResponse(*s.msg.refusal, ServerName(), Now()));
        return;
    }
    if (s.msg.responseDone)
        return;
    if (!s.msg.responseStarted && !s.msg.stream && !(s.msg.tunnel && s.msg.requestSent)) {
        if (SendAgain(i))
            return;
        AnswerGatewayFailure(i, GatewayFailure::BadGateway, FailureReason(error, description));
        return;
    }
    CloseConnection(i);
}

// Queued response data goes to the user agent's socket at once: what its kernel does not
// take yet waits in the socket's queue, where the budget of held bytes counts it.
void ProxyEngine::SendQueuedResponse(int i)
{
    ResponseTimer(i);
}

void ProxyEngine::ResponseTimer(int i)
{
    if (i == 0)
        return;
    Socket& ua = sckServer(i);
    CBuffer& rs = ResponseBuffers(i);
    if (ua.State() != platform::sckConnected || rs.SendBuffer.Empty())
        return;
    Connection& s = slot(i);
    s.msg.tx.bytesToClient += static_cast<std::int64_t>(rs.SendBuffer.Length());
    // The header of an answer from the cache goes out with the start of its body file, which
    // is sent as soon as the header is out.
    SendDataTo(ua, rs.SendBuffer.GetString(), s.msg.serving && !s.msg.cachedBody.AtEnd());
    if (sckClient(i).BytesAvailable() > 0 && ResponseQueued(i) < QueueLimit)
        OriginData(i);
}

// Everything handed to the user agent's socket has gone out.
void ProxyEngine::SendComplete(int i)
{
    Connection& s = slot(i);
    if (s.msg.serving) {
        if (ResponseBuffers(i).SendBuffer.Empty() && sckServer(i).BytesToWrite() == 0)
            ServeNextChunk(i);
        return;
    }
    if (!s.msg.responseDone || !ResponseBuffers(i).SendBuffer.Empty() || sckServer(i).BytesToWrite() > 0)
        return;
    FinishTransaction(i, s.msg.truncated);
    if (s.msg.closeAfterResponse) {
        CloseConnection(i);
        return;
    }
    NextRequest(i);
}

void ProxyEngine::NextRequest(int i)
{
    Connection& s = slot(i);
    s.msg = Connection::Message();
    s.session.idleKeepAlive = true;
    s.session.deadlineMs = platform::MonotonicMs() + IdleTimeoutMs;
    CBuffer& rq = RequestBuffers(i);
    rq.NextMessage();
    rq.SendBuffer.Clear();
    ResponseBuffers(i).NextMessage();
    if (!s.session.pendingInput.empty() || sckServer(i).BytesAvailable() > 0)
        ClientData(i);
}

} // namespace vp

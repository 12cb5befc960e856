// The request path: what a user agent sends on a slot, collected into a header that then runs
// through the request's steps (ProcessRequestHeader: admit, route, rewrite, queue, the cache
// lookup, forward), the origin connection, and sending.
#include "engine/Connection.h"
#include "engine/ProxyEngine.h"
#include "engine/filters/HeaderFilters.h"
#include "http/Credentials.h"
#include "http/HeaderBlock.h"
#include "http/RequestSyntax.h"
#include "http/RequestTarget.h"
#include "http/Text.h"
#include "platform/System.h"
#include "status/StatusResponse.h"
#include "users/ClientAdmission.h"
#include "users/ProxyAuthorization.h"

#include <algorithm>

namespace vp {

using platform::Socket;

namespace {

bool ListsPort(std::string_view list, std::int32_t port)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = TrimBlanks(list.substr(0, comma));
        if (!item.empty() && LeadingNumber(item) == port)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string WithRequestLine(const std::string& block, const std::string& line)
{
    const std::size_t eol = block.find("\r\n");
    return line + (eol == std::string::npos ? std::string("\r\n") : block.substr(eol));
}

// RFC 9110 section 9.2.2: the safe methods, PUT and DELETE; methods are case-sensitive.
bool IsIdempotent(std::string_view method)
{
    for (std::string_view m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
        if (method == m)
            return true;
    return false;
}

// The hops a TRACE may still take (RFC 9110 section 7.6.2); nullopt without a valid
// Max-Forwards. A number too long to be meant counts as a large one.
std::optional<std::int64_t> MaxForwards(const HeaderFields& fields)
{
    const auto value = fields.Value("Max-Forwards");
    if (!value || value->empty() ||
        !std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (value->size() > 18)
        return std::int64_t{999999999999999999};
    std::int64_t n = 0;
    for (char c : *value)
        n = n * 10 + (c - '0');
    return n;
}

constexpr const char* TooLarge = "header too large: the request header is over 64 KiB";

// The first line of request bytes whose header may never have ended, cut short and without
// user information: what is logged and shown of them.
std::string FirstLineOf(std::string_view text)
{
    constexpr std::size_t shown = 256;
    return WithoutUserinfo(text.substr(0, std::min({text.find_first_of("\r\n"), text.size(), shown})));
}

} // namespace

std::int64_t ProxyEngine::RequestQueued(int i)
{
    return static_cast<std::int64_t>(RequestBuffers(i).SendBuffer.Length()) + sckClient(i).BytesToWrite();
}

void ProxyEngine::ClientData(int i)
{
    Connection& s = slot(i);
    Socket& ua = sckServer(i);
    if (ua.State() != platform::sckConnected)
        return;
    if (s.msg.tunnel || s.msg.stream) {
        if (RequestQueued(i) > QueueLimit)
            return; // resumed when the origin side has taken some
        std::string text = ua.GetData();
        if (text.empty())
            return;
        RequestBuffers(i).SendBuffer.Append(std::move(text));
        SendQueuedRequest(i);
        return;
    }
    if (s.msg.requestActive) {
        if (!s.msg.requestBody.Done()) {
            if (RequestQueued(i) > QueueLimit)
                return;
            std::string text = ua.GetData();
            if (text.empty())
                return;
            const std::size_t n = s.msg.requestBody.Consume(text);
            if (s.msg.requestBody.Failed()) {
                RefuseBrokenBody(i);
                return;
            }
            if (n == text.size()) {
                RequestBuffers(i).SendBuffer.Append(std::move(text));
            } else {
                RequestBuffers(i).SendBuffer.Append(std::string_view(text).substr(0, n));
                s.session.pendingInput.append(text, n);
            }
            if (s.msg.requestSent)
                SendQueuedRequest(i);
            return;
        }
        // A later request waits until the answer to this one has been relayed whole.
        if (static_cast<std::int64_t>(s.session.pendingInput.size()) < QueueLimit)
            s.session.pendingInput += ua.GetData();
        return;
    }
    std::string text = std::move(s.session.pendingInput);
    s.session.pendingInput.clear();
    text += ua.GetData();
    if (!text.empty())
        CollectRequest(i, std::move(text));
}

void ProxyEngine::CollectRequest(int i, std::string text)
{
    Connection& s = slot(i);
    if (!s.session.discardBody.Done()) {
        const std::size_t n = s.session.discardBody.Consume(text);
        if (s.session.discardBody.Failed()) {
            CloseConnection(i);
            return;
        }
        text.erase(0, n);
        if (text.empty())
            return;
    }
    if (s.session.idleKeepAlive) {
        s.session.idleKeepAlive = false;
        s.session.deadlineMs = platform::MonotonicMs() + HeaderTimeoutMs;
    }
    CBuffer& rq = RequestBuffers(i);
    switch (rq.Append(text)) {
    case RequestHeadReader::Result::NeedMore:
        return;
    case RequestHeadReader::Result::TooLarge:
        RefuseTooLargeHeader(i, rq.PendingHeader());
        return;
    case RequestHeadReader::Result::StrayLineBreak:
        NoteUnreadHeader(i, rq.PendingHeader());
        RefuseBadRequest(i, "a line does not end in CR LF");
        return;
    case RequestHeadReader::Result::Complete:
        break;
    }
    if (!rq.Connected)
        ProcessRequestHeader(i);
}

// The first line of a header too long or too broken to be read is all the request's record has.
void ProxyEngine::NoteUnreadHeader(int i, std::string_view collected)
{
    const std::string line = FirstLineOf(collected);
    BeginTransaction(i, HeaderFields(line + "\r\n"));
    const RequestLine parts = SplitRequestLine(line);
    slot(i).msg.tx.method = parts.ok ? parts.method : std::string();
    slot(i).msg.tx.url = parts.ok ? parts.target : line;
}

// A header over the limit (RFC 6585 section 5): answered from its first line alone, and closed.
void ProxyEngine::RefuseTooLargeHeader(int i, std::string_view collected)
{
    NoteUnreadHeader(i, collected);
    constexpr std::string_view reason = "Error Request header fields too large.";
    Refuse(i,
           Explained(i, StatusAnswer("HTTP/1.0 " + StatusText(431), reason, ServerName(), Now()),
                     ErrorCase::HeaderTooLarge, reason, collected),
           TooLarge);
}

// The one answer to a request the proxy cannot read or pass on (RFC 9110 section 15.5.1):
// 400, the problem in the log and in the request's record, and the connection closed.
void ProxyEngine::RefuseBadRequest(int i, const std::string& problem)
{
    Refuse(i,
           Explained(i, StatusAnswer("HTTP/1.0 " + StatusText(400), "Bad request.", ServerName(), Now()),
                     ErrorCase::BadRequest, "Bad request: " + problem + ".", slot(i).msg.tx.clientRequestHeader),
           "bad request: " + problem);
}

// A request body that breaks its chunked coding (RFC 9112 section 7.1): 400 while no answer
// has begun, and the origin never gets the rest of it.
void ProxyEngine::RefuseBrokenBody(int i)
{
    if (slot(i).msg.responseStarted) {
        CloseConnection(i);
        return;
    }
    ResetSocket(sckClient(i));
    RefuseBadRequest(i, "the chunked request body is malformed");
}

void ProxyEngine::NoteRefusal(int i, const std::string& reason)
{
    slot(i).msg.tx.cacheDecision = "refused: " + reason;
    WriteLog("Request from " + sckServer(i).RemoteHostIP() + " refused: " + reason);
}

std::string ProxyEngine::Explained(int i, std::string plain, ErrorCase kind, std::string_view reason,
                                   std::string_view header)
{
    if (!AcceptsHtml(header))
        return plain;
    ErrorFacts facts;
    facts.kind = kind;
    const std::string statusLine = plain.substr(0, plain.find("\r\n"));
    facts.statusLine = statusLine;
    facts.reason = reason;
    facts.url = slot(i).msg.tx.url;
    const std::string server = ServerName();
    facts.serverName = server;
    facts.now = Now();
    return ErrorPage(facts);
}

void ProxyEngine::Refuse(int i, const std::string& answer, const std::string& reason)
{
    NoteRefusal(i, reason);
    AnswerAndClose(i, answer);
}

void ProxyEngine::AnswerAndClose(int i, const std::string& answer)
{
    NoteAnswer(i, answer);
    SendAndClose(i, answer);
}

void ProxyEngine::SendAndClose(int i, const std::string& answer)
{
    CBuffer& rs = ResponseBuffers(i);
    rs.SendBuffer.SetData(answer);
    SendResponseHeader(i, answer);
    if (!rs.SendBuffer.Empty() && sckServer(i).State() == platform::sckConnected) {
        slot(i).msg.tx.bytesToClient += static_cast<std::int64_t>(rs.SendBuffer.Length());
        SendDataTo(sckServer(i), rs.SendBuffer.GetString());
    }
    FinishTransaction(i, false);
    CloseConnection(i);
}

// An answer of the proxy's own after which the connection goes on (407): the request's
// body, if any, is skipped, and the next request is taken once the answer is delivered.
void ProxyEngine::AnswerAndContinue(int i, const std::string& answer, std::string rest, const Framing& framing)
{
    Connection& s = slot(i);
    RequestBuffers(i).NextMessage();
    ResponseBuffers(i).SendBuffer.SetData(answer);
    SendResponseHeader(i, answer);
    NoteAnswer(i, answer);
    s.session.discardBody = BodyFramer(framing.kind, framing.length);
    const std::size_t n = s.session.discardBody.Consume(rest);
    s.session.pendingInput.insert(0, rest, n);
    s.msg.requestActive = true;
    s.msg.responseDone = true;
    s.msg.closeAfterResponse = s.session.discardBody.Failed();
    s.tmrServer->Kick();
}

// A whole request header has come: it runs through the steps below, each of which may answer
// it and end there.
void ProxyEngine::ProcessRequestHeader(int i)
{
    IncomingRequest request = TakeRequestHeader(i);
    if (!AdmitRequest(i, request) || !RouteRequest(i, request))
        return;
    const std::string forwarded = RewriteRequest(i, request);
    if (!QueueRequest(i, request, forwarded))
        return;
    if (settings_.CacheEnabled && Cache())
        LookUpCache(i);
    else
        ForwardRequest(i);
}

// The header leaves the buffer, the bytes behind it with it, and the request's record begins.
ProxyEngine::IncomingRequest ProxyEngine::TakeRequestHeader(int i)
{
    Connection& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    IncomingRequest request;
    // User information of an absolute URI is taken out before anything reads the request: it
    // is never forwarded, stored, logged or shown.
    const std::string_view received = StartLine(rq.Header.Data());
    const std::string firstLine = WithoutUserinfo(received);
    HeaderFields fields = std::move(rq.Fields); // the header as the buffer read it when it ended
    if (firstLine.size() == received.size()) {
        request.header = rq.Header.Data();
    } else {
        request.header = WithRequestLine(rq.Header.Data(), firstLine);
        fields.SetStartLine(WithoutUserinfo(fields.StartLine()));
    }
    request.rest = rq.Data.GetString();
    s.session.deadlineMs = 0;
    request.head = ParseRequestHead(std::move(fields));
    BeginTransaction(i, request.head.fields);
    request.line = request.head.line;
    request.framing = request.head.framing;
    const RequestLine& line = request.line;
    request.target = ParseRequestTarget(line.method, line.target, request.head.Host());
    const RequestTarget& target = request.target;
    s.msg.tx.method = line.method;
    s.msg.tx.url = !target.ok || target.form == TargetForm::Asterisk ? line.target
                   : target.form == TargetForm::Authority            ? target.Authority()
                                                                     : target.AbsoluteUri();
    return request;
}

// Whether the request may be served at all: the connection limit, the client's address, a
// header the proxy can read, and the proxy credentials. False when it has been answered.
bool ProxyEngine::AdmitRequest(int i, IncomingRequest& request)
{
    Connection& s = slot(i);
    const std::string peer = s.ua.RemoteHostIP();
    if (s.session.overLimit) {
        Refuse(i, StatusResponse(StatusKind::ConnectionLimit, ServerName(), Now()),
               "connection limit: MaximumConnection (" + ToDecimal(settings_.MaximumConnection) +
                   ") connections were open when it came");
        return false;
    }
    if (!settings_.UseAuthentication && !IsAdmittedClient(peer, settings_.AllowedClients) &&
        !platform::IsOwnAddress(peer)) {
        Refuse(i,
               Explained(i, StatusResponse(StatusKind::ClientNotAdmitted, ServerName(), Now()), ErrorCase::NotAdmitted,
                         "Access denied: your address (" + peer + ") is not in the networks this proxy admits.",
                         s.msg.tx.clientRequestHeader),
               "not admitted: " + peer + " is neither in a local or private network nor in AllowedClients");
        return false;
    }
    if (!request.head.problem.empty()) {
        RefuseBadRequest(i, request.head.problem);
        return false;
    }
    // Every request is checked on its own, not once per connection: a connection carries
    // requests of whoever writes on it.
    if (settings_.UseAuthentication) {
        const ProxyAuthorizationResult auth =
            AuthorizeProxyCredentials(peer, context_.LocalIP, request.head.proxyAuthorization, users_);
        if (!auth.Passed()) {
            const bool close = request.head.wantsClose;
            NoteRefusal(i, auth.reason);
            AnswerAndContinue(i, AuthenticationRequiredAnswer(ServerName(), Now(), close), std::move(request.rest),
                              request.framing);
            if (close)
                s.msg.closeAfterResponse = true;
            return false;
        }
        if (auth.outcome == ProxyAuthorizationResult::Outcome::Passed)
            context_.ConnectionStats.MarkAuthorized(peer);
        if (!auth.user.empty())
            s.msg.tx.user = auth.user;
    }
    return true;
}

// Where the request goes: answered by the proxy itself (OPTIONS, a TRACE at its last hop),
// refused (a target it cannot read, this machine's loopback for a client of another, the proxy
// itself, a tunnel to a port not allowed), a tunnel, or on to the origin or the upstream proxy
// (true, with the destination set).
bool ProxyEngine::RouteRequest(int i, IncomingRequest& request)
{
    Connection& s = slot(i);
    const RequestLine& line = request.line;
    const RequestTarget& target = request.target;
    if (line.method == "OPTIONS") {
        AnswerAndClose(i, StatusResponse(StatusKind::ObjectNotFound, ServerName(), Now()));
        return false;
    }
    if (!target.ok) {
        RefuseBadRequest(i, target.problem);
        return false;
    }
    request.maxForwards = line.method == "TRACE" ? MaxForwards(request.head.fields) : std::nullopt;
    if (request.maxForwards == 0) {
        // The proxy is the final recipient: it answers with the request it received, less its
        // credentials (RFC 9110 section 9.3.8).
        const std::string body = Rewrite(request.head.fields, {MaskSecrets()}) + "\r\n";
        AnswerAndClose(i, "HTTP/1.1 200 OK\r\nContent-Type: message/http\r\nContent-Length: " +
                              ToDecimal(static_cast<std::int64_t>(body.size())) + "\r\nConnection: close\r\n\r\n" +
                              body);
        return false;
    }

    const std::string peer = s.ua.RemoteHostIP();
    const std::string& host = target.host;
    const std::int32_t port = target.port;
    if (!IsLoopbackAddress(peer) && (IsLoopbackAddress(host) || IEquals(host, "localhost"))) {
        Refuse(i,
               Explained(i, StatusResponse(StatusKind::LoopbackDestination, ServerName(), Now()),
                         ErrorCase::LoopbackTarget,
                         "Access denied: the loopback addresses of the proxy's machine are served only to that "
                         "machine.",
                         s.msg.tx.clientRequestHeader),
               "loopback destination: " + host + " is this machine's loopback, asked for by " + peer);
        return false;
    }
    if (AddressesProxy(host, port) && AnswerStatusPage(i, request))
        return false;
    const bool upstream = settings_.UseProxy;
    s.msg.tx.hierarchy = upstream ? "FIRSTUP_PARENT" : "HIER_DIRECT";
    s.msg.tx.peer = upstream ? settings_.UpstreamProxy.Server : host;
    s.msg.destHost = upstream ? settings_.UpstreamProxy.Server : host;
    s.msg.destPort = upstream ? settings_.UpstreamProxy.Port : port;
    if (AddressesProxy(s.msg.destHost, s.msg.destPort)) {
        Refuse(i, StatusResponse(StatusKind::ObjectNotFound, ServerName(), Now()),
               "the request is addressed to the proxy itself");
        return false;
    }
    if (target.form == TargetForm::Authority) {
        if (!ListsPort(settings_.TunnelPorts, port)) {
            const std::string reason = "Error Access denied, tunnels to port " + ToDecimal(port) + " are not allowed.";
            Refuse(i,
                   Explained(i, StatusAnswer("HTTP/1.0 " + StatusText(403), reason, ServerName(), Now()),
                             ErrorCase::TunnelPort, reason, s.msg.tx.clientRequestHeader),
                   "port not allowed: tunnels to port " + ToDecimal(port) + " are not in TunnelPorts");
            return false;
        }
        StartTunnel(i, host, port, std::move(request.rest), request.head.proxyAuthorization);
        return false;
    }
    return true;
}

bool ProxyEngine::AddressesProxy(const std::string& host, std::int32_t port) const
{
    return port == settings_.ListeningPort &&
           (IEquals(host, "localhost") || IEquals(host, settings_.LocalHostName) || platform::IsOwnAddress(host));
}

// The header the origin side gets, by the request filters (engine/filters); the request's
// record gets the same header with the absolute URI.
std::string ProxyEngine::RewriteRequest(int i, IncomingRequest& request)
{
    const RequestLine& line = request.line;
    const RequestTarget& target = request.target;
    // The body goes on framed as it is read (FramedAs): a Content-Length beside chunked coding
    // is not forwarded, and the connection ends after the answer (RFC 9112 section 6.3, item 3).
    request.bothLengths =
        request.framing.kind == BodyKind::Chunked && request.head.fields.Find("Content-Length") != nullptr;
    const ForwardedRequest forwarded{
        line.version,
        line.method,
        target.path,
        target.AbsoluteUri(),
        target.Authority(),
        request.maxForwards,
        {request.framing.kind, request.framing.length, TransferCodings(request.head.fields)}};
    HeaderFields fields = request.head.fields;
    Apply(RequestFilters(settings_, forwarded), fields);
    const std::string h = fields.Serialize();
    Connection& s = slot(i);
    s.msg.boundCredentials = CarriesConnectionBoundCredentials(fields);
    s.msg.recordHeader = WithRequestLine(h, line.method + " " + target.AbsoluteUri() + " " + line.version) + "\r\n";
    fields.SetStartLine(StartLine(s.msg.recordHeader));
    s.msg.recordFields = std::move(fields);
    return h;
}

// The rewritten request becomes the one in flight: queued for the origin side with what came
// of its body; bytes behind the body wait for their turn. False when the body was refused.
bool ProxyEngine::QueueRequest(int i, IncomingRequest& request, const std::string& forwarded)
{
    Connection& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    // The client's own origin connection waits on for a request to its destination; whatever
    // else the origin side holds goes.
    if (s.session.ownOrigin.empty())
        ResetSocket(s.origin);
    else if (s.session.ownOrigin != OriginPool::Destination(s.msg.destHost, s.msg.destPort))
        CloseOrigin(i, "its client's next request goes elsewhere");
    rq.SendBuffer.SetData(forwarded + "\r\n");
    s.msg.requestBody = BodyFramer(request.framing.kind, request.framing.length);
    const std::string& rest = request.rest;
    const std::size_t n = s.msg.requestBody.Consume(rest);
    if (s.msg.requestBody.Failed()) {
        RefuseBrokenBody(i);
        return false;
    }
    rq.SendBuffer.Append(std::string_view(rest).substr(0, n));
    s.session.pendingInput.insert(0, rest, n);
    rq.DataSent += static_cast<std::int32_t>(n);
    rq.Connected = true;
    s.msg.requestActive = true;
    s.msg.requestSent = false;
    s.msg.method = request.line.method; // case-sensitive (RFC 9110 section 9.1): "get" is not GET
    s.msg.version = request.line.version;
    s.msg.clientWantsClose = request.bothLengths || request.head.wantsClose;
    ShowRequestHeader(i, forwarded);
    s.msg.tx.result = "TCP_MISS";
    s.msg.tx.originRequestHeader = forwarded;
    context_.ConnectionStats.RecordConnection(s.ua.RemoteHostIP(), s.ua.RemoteHost());
    return true;
}

// The queued request starts its connection now rather than a pass later.
void ProxyEngine::ForwardRequest(int i)
{
    RequestTimer(i);
}

void ProxyEngine::StartTunnel(int i, const std::string& host, std::int32_t port, std::string rest,
                              const std::optional<std::string>& proxyAuthorization)
{
    Connection& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    CloseOrigin(i, "its client opens a tunnel");
    s.msg.tunnel = true;
    s.msg.requestActive = true;
    s.msg.method = "CONNECT";
    s.msg.tx.result = "TCP_TUNNEL";
    const std::string target = AuthorityText(host, port, -1);
    std::string h = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (CredentialsGoUpstream(settings_) && proxyAuthorization)
        h += "Proxy-Authorization: " + *proxyAuthorization + "\r\n";
    // Towards an upstream proxy the CONNECT goes on and its answer comes back as tunnelled bytes.
    rq.SendBuffer.SetData(settings_.UseProxy ? h + "\r\n" + rest : rest);
    rq.Connected = true;
    ShowRequestHeader(i, h);
    view_.ShowResource("CONNECT " + target);
    context_.counters.RequestCount++;
    view_.CountersChanged(context_.counters);
    context_.ConnectionStats.RecordConnection(sckServer(i).RemoteHostIP(), sckServer(i).RemoteHost());
    ConnectToServer(i);
}

// Queued request data goes to the origin's socket at once, as far as its queue is not full
// (QueueLimit); the rest waits for the origin to take some.
void ProxyEngine::SendQueuedRequest(int i)
{
    RequestTimer(i);
}

void ProxyEngine::RequestTimer(int i)
{
    if (i == 0)
        return;
    Connection& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    if (rq.SendBuffer.Empty() && !(s.msg.tunnel && !s.msg.requestSent))
        return;
    Socket& origin = sckClient(i);
    const int state = origin.State();
    // The client's own connection, waiting, carries nothing yet: ConnectToServer takes it.
    if ((state != platform::sckConnecting && state != platform::sckConnected) || !s.session.ownOrigin.empty()) {
        if (!s.msg.requestSent && s.msg.requestActive)
            ConnectToServer(i);
        return;
    }
    if (state == platform::sckConnected && s.msg.requestSent && !rq.SendBuffer.Empty() &&
        origin.BytesToWrite() < QueueLimit)
        SendDataTo(origin, rq.SendBuffer.GetString());
}

void ProxyEngine::ConnectToServer(int i)
{
    Connection& s = slot(i);
    NoteActivity(i); // the wait for the origin starts
    if (!s.msg.tunnel && !s.msg.newOriginOnly && (TakeOwnOrigin(i) || TakeKeptOrigin(i)))
        return;
    if (!s.session.ownOrigin.empty())
        CloseOrigin(i, "its client's request goes on a new connection");
    s.msg.origin.Begin(s.msg.method, false);
    context_.status.OriginOpened();
    const std::uint64_t serial = s.serial;
    sckClient(i).Connect(s.msg.destHost, s.msg.destPort, [this, i, serial](const std::string& address) {
        Connection& sl = slot(i);
        if (sl.serial != serial)
            return false;
        StatusKind kind{};
        const std::string refused = AddressRefused(i, address, &kind);
        if (refused.empty())
            return true;
        sl.msg.refusal = kind;
        NoteRefusal(i, refused);
        return false;
    });
    WriteLog("Connecting to server " + s.msg.destHost + ":" + ToDecimal(s.msg.destPort));
}

// A name is only known for what it is once resolved: no loopback service for clients of other
// machines, and no loop back into the proxy itself. A kept connection passes the same test for
// every request it carries, whoever sends it.
std::string ProxyEngine::AddressRefused(int i, const std::string& address, StatusKind* kind)
{
    const Connection& s = slot(i);
    const std::string peer = sckServer(i).RemoteHostIP();
    if (!settings_.UseProxy && IsLoopbackAddress(address) && !IsLoopbackAddress(peer)) {
        if (kind)
            *kind = StatusKind::LoopbackDestination;
        return "loopback destination: " + s.msg.destHost + " is this machine's loopback (" + address +
               "), asked for by " + peer;
    }
    if (s.msg.destPort == settings_.ListeningPort && Listening() && platform::IsOwnAddress(address)) {
        if (kind)
            *kind = StatusKind::ObjectNotFound;
        return "the request is addressed to the proxy itself (" + address + ")";
    }
    return {};
}

// The request goes on the client's own connection when one waits on the slot for its
// destination: what authenticated that connection holds for this client's requests alone.
bool ProxyEngine::TakeOwnOrigin(int i)
{
    Connection& s = slot(i);
    if (s.session.ownOrigin.empty())
        return false;
    Socket& origin = sckClient(i);
    if (s.session.ownOrigin != OriginPool::Destination(s.msg.destHost, s.msg.destPort) ||
        origin.State() != platform::sckConnected || origin.BytesAvailable() > 0 ||
        !AddressRefused(i, origin.RemoteHostIP(), nullptr).empty()) {
        CloseOrigin(i, "it cannot carry its client's request");
        return false;
    }
    s.session.ownOrigin.clear();
    s.msg.origin.Begin(s.msg.method, true);
    s.msg.originBound = true;
    WriteLog("Reusing the connection to server " + s.msg.destHost + ":" + ToDecimal(s.msg.destPort) +
             " that belongs to this client");
    OriginConnected(i);
    return true;
}

void ProxyEngine::CloseOrigin(int i, const char* why)
{
    Connection& s = slot(i);
    if (!s.session.ownOrigin.empty())
        WriteLog("Closing the connection to " + s.session.ownOrigin + " that belongs to client " +
                 sckServer(i).RemoteHostIP() + ": " + why);
    s.session.ownOrigin.clear();
    ResetSocket(sckClient(i));
}

// The request goes on an idle connection kept from an earlier request to the same place, when
// there is one: no new connection, and it is sent at once.
bool ProxyEngine::TakeKeptOrigin(int i)
{
    Connection& s = slot(i);
    const bool taken =
        pool_.Take(OriginPool::Destination(s.msg.destHost, s.msg.destPort), sckClient(i),
                   [this, i](const std::string& address) { return AddressRefused(i, address, nullptr).empty(); });
    if (!taken)
        return false;
    s.msg.origin.Begin(s.msg.method, true);
    WriteLog("Reusing the connection to server " + s.msg.destHost + ":" + ToDecimal(s.msg.destPort));
    OriginConnected(i);
    return true;
}

void ProxyEngine::OriginConnected(int i)
{
    Connection& s = slot(i);
    Socket& origin = sckClient(i);
    if (origin.State() != platform::sckConnected || s.msg.requestSent)
        return;

    if (s.msg.tunnel) {
        s.msg.requestSent = true;
        if (!settings_.UseProxy) {
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            ResponseBuffers(i).SendBuffer.Append(established);
            SendResponseHeader(i, "HTTP/1.1 200 Connection established\r\n");
            s.msg.tx.status = 200;
            s.tmrServer->Kick();
        }
        s.tmrClient->Kick();
        return;
    }
    CBuffer& rq = RequestBuffers(i);
    if (rq.SendBuffer.Empty())
        return;
    std::string req = rq.SendBuffer.GetString();
    if (s.msg.cacheConsulted || s.msg.newOriginOnly) {
        // The cache has decided already, or the request goes again: this connection just carries it.
        SendRequest(i, req);
        return;
    }
    s.msg.recordValid =
        Request_Header_Parse(RequestHeaders(i), s.msg.recordFields, context_.CacheRootPathLength, &requestDiagnostics_);
    if (!s.msg.recordValid) {
        SendRequest(i, req);
        return;
    }
    // Without a cache the request is read and counted here, once its connection is up; with
    // one, the cache step did that before any connection was made (cacheConsulted).
    context_.counters.RequestCount++;
    view_.CountersChanged(context_.counters);
    SendRequest(i, req);
}

void ProxyEngine::SendRequest(int i, const std::string& req)
{
    Connection& s = slot(i);
    Socket& origin = sckClient(i);
    // On a kept connection the origin may have closed it just before: what went out whole is
    // held until the answer has come, so that it can be sent once more (SendAgain).
    s.msg.origin.Sent(req,
                      IsIdempotent(s.msg.method) && s.msg.requestBody.Done() && RequestBuffers(i).SendBuffer.Empty());
    SendDataTo(origin, req);
    // Credentials that authenticate the connection make it this client's (RFC 4559 section 6).
    if (s.msg.boundCredentials)
        s.msg.originBound = true;
    s.msg.requestSent = true;
    s.msg.requestSentAt = Now();
    s.msg.tx.peer = origin.RemoteHostIP();
    WriteLog("Connected to Server " + origin.RemoteHostIP() + ":" + ToDecimal(origin.RemotePort()));
    if (!RequestBuffers(i).SendBuffer.Empty())
        s.tmrClient->Kick();
}

void ProxyEngine::SendDataTo(Socket& socket, std::string_view vData, bool moreFollows)
{
    socket.SendData(vData, moreFollows);
    LogSend(socket, static_cast<std::int64_t>(vData.size()));
}

void ProxyEngine::SendFileTo(Socket& socket, int fd, std::int64_t offset, std::int64_t length)
{
    socket.SendFile(fd, offset, length);
    LogSend(socket, length);
}

void ProxyEngine::LogSend(const Socket& socket, std::int64_t size)
{
    WriteLog("Sending data to " + socket.RemoteHostIP() + ":" + ToDecimal(socket.RemotePort()) +
             " Size:" + ToDecimal(size));
}

void ProxyEngine::NoteAnswer(int i, const std::string& answer)
{
    Transaction& tx = slot(i).msg.tx;
    tx.status = StatusCodeOf(answer);
    tx.result = tx.status == 403 || tx.status == 407 ? "TCP_DENIED" : tx.result == "TCP_TUNNEL" ? tx.result : "NONE";
    tx.hierarchy = "HIER_NONE";
    tx.peer = "-";
    tx.clientResponseHeader = answer.substr(0, answer.find("\r\n\r\n") + 2);
    // The proxy's own pages are HTML; the status page's JSON and metrics say otherwise.
    const HeaderFields fields(tx.clientResponseHeader);
    const std::optional<std::string_view> type = fields.Value("Content-Type");
    tx.contentType = type ? std::string(*type) : "text/html";
}

void ProxyEngine::ShowRequestHeader(int i, const std::string& header)
{
    if (view_.ShowsHeaders())
        view_.ShowRequestHeader("Socket " + ToDecimal(i) + " :\r\n" + ShownHeader(header));
}

void ProxyEngine::SendResponseHeader(int i, const std::string& message)
{
    if (view_.ShowsHeaders())
        view_.SendResponseHeader("Socket " + ToDecimal(i) + " :\r\n" + ShownHeader(message));
}

} // namespace vp

// The request path: what a user agent sends on a slot, the admission checks, the
// rewriting of the header, the origin connection, and sending.
#include "engine/HeaderFilter.h"
#include "engine/ProxyEngine.h"
#include "engine/Slot.h"
#include "http/HeaderBlock.h"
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

// Whether the user agent wants its connection closed after this request's answer.
bool WantsClose(std::string_view header, std::string_view version)
{
    if (HeaderHasToken(header, "Connection", "close") || HeaderHasToken(header, "Proxy-Connection", "close"))
        return true;
    if (version == "HTTP/1.0")
        return !HeaderHasToken(header, "Connection", "keep-alive") &&
               !HeaderHasToken(header, "Proxy-Connection", "keep-alive");
    return false;
}

std::string WithRequestLine(const std::string& block, const std::string& line)
{
    const std::size_t eol = block.find("\r\n");
    return line + (eol == std::string::npos ? std::string("\r\n") : block.substr(eol));
}

} // namespace

std::int64_t ProxyEngine::RequestQueued(int i)
{
    return static_cast<std::int64_t>(RequestBuffers(i).SendBuffer.Length()) + sckClient(i).BytesToWrite();
}

void ProxyEngine::ClientData(int i)
{
    Slot& s = slot(i);
    Socket& ua = sckServer(i);
    if (ua.State() != platform::sckConnected)
        return;
    if (s.tunnel || s.stream) {
        if (RequestQueued(i) > QueueLimit)
            return; // resumed when the origin side has taken some
        std::string text = ua.GetData();
        if (text.empty())
            return;
        RequestBuffers(i).SendBuffer.Append(std::move(text));
        if (sckClient(i).BytesToWrite() == 0)
            RequestTimer(i); // at once while the other side takes it
        else
            s.tmrClient->Kick();
        return;
    }
    if (s.requestActive) {
        if (!s.requestBody.Done()) {
            if (RequestQueued(i) > QueueLimit)
                return;
            std::string text = ua.GetData();
            if (text.empty())
                return;
            const std::size_t n = s.requestBody.Consume(text);
            if (s.requestBody.Failed()) {
                CloseConnection(i);
                return;
            }
            RequestBuffers(i).SendBuffer.Append(std::string_view(text).substr(0, n));
            s.pendingInput.append(text, n);
            if (s.requestSent)
                s.tmrClient->Kick();
            return;
        }
        // A later request waits until the answer to this one has been relayed whole.
        if (static_cast<std::int64_t>(s.pendingInput.size()) < QueueLimit)
            s.pendingInput += ua.GetData();
        return;
    }
    std::string text = std::move(s.pendingInput);
    s.pendingInput.clear();
    text += ua.GetData();
    if (!text.empty())
        CollectRequest(i, std::move(text));
}

void ProxyEngine::CollectRequest(int i, std::string text)
{
    Slot& s = slot(i);
    if (!s.discardBody.Done()) {
        const std::size_t n = s.discardBody.Consume(text);
        if (s.discardBody.Failed()) {
            CloseConnection(i);
            return;
        }
        text.erase(0, n);
        if (text.empty())
            return;
    }
    if (s.idleKeepAlive) {
        s.idleKeepAlive = false;
        s.deadlineMs = platform::MonotonicMs() + HeaderTimeoutMs;
    }
    CBuffer& rq = RequestBuffers(i);
    rq.Append(text);
    if (!rq.HeaderReceived) {
        if (rq.PendingHeaderBytes() > CBuffer::MaxHeaderBytes)
            CloseConnection(i);
        return;
    }
    if (!rq.Connected)
        ProcessRequestHeader(i);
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
        slot(i).tx.bytesToClient += static_cast<std::int64_t>(rs.SendBuffer.Length());
        SendDataTo(sckServer(i), rs.SendBuffer.GetString());
    }
    FinishTransaction(i, false);
    CloseConnection(i);
}

// An answer of the proxy's own after which the connection goes on (407): the request's
// body, if any, is skipped, and the next request is taken once the answer is delivered.
void ProxyEngine::AnswerAndContinue(int i, const std::string& answer, std::string rest, const Framing& framing)
{
    Slot& s = slot(i);
    RequestBuffers(i).NextMessage();
    ResponseBuffers(i).SendBuffer.SetData(answer);
    SendResponseHeader(i, answer);
    NoteAnswer(i, answer);
    s.discardBody = BodyFramer(framing.kind, framing.length);
    const std::size_t n = s.discardBody.Consume(rest);
    s.pendingInput.insert(0, rest, n);
    s.requestActive = true;
    s.responseDone = true;
    s.closeAfterResponse = s.discardBody.Failed();
    s.tmrServer->Kick();
}

void ProxyEngine::ProcessRequestHeader(int i)
{
    Slot& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    CBuffer& rs = ResponseBuffers(i);
    Socket& ua = sckServer(i);
    const std::string header = rq.Header.Data();
    std::string rest = rq.Data.GetString();
    s.deadlineMs = 0;
    BeginTransaction(i, header);
    const RequestLine line = SplitRequestLine(StartLine(header));
    s.tx.method = line.method;
    s.tx.url = line.target;

    if (rs.Rejected) {
        AnswerAndClose(i, StatusResponse(StatusKind::ConnectionLimit, ServerName(), Now()));
        return;
    }
    const std::string peer = ua.RemoteHostIP();
    if (!settings_.UseAuthentication && !IsAdmittedClient(peer, settings_.AllowedClients) &&
        !platform::IsOwnAddress(peer)) {
        AnswerAndClose(i, StatusResponse(StatusKind::ConnectionLimit, ServerName(), Now()));
        return;
    }
    const Framing framing = RequestFraming(header);
    if (!rs.AuthorizeUser) {
        rs.AuthorizeUser = CheckProxyAuthorization(peer, context_.LocalIP, header, context_.UserList,
                                                   context_.ConnectionStats);
        if (!rs.AuthorizeUser) {
            AnswerAndContinue(i, StatusResponse(StatusKind::AuthenticationRequired, ServerName(), Now()),
                              std::move(rest), framing.ok ? framing : Framing{});
            if (!framing.ok)
                s.closeAfterResponse = true;
            return;
        }
    }
    if (header.compare(0, 7, "OPTIONS") == 0) {
        AnswerAndClose(i, StatusResponse(StatusKind::ObjectNotFound, ServerName(), Now()));
        return;
    }
    if (!framing.ok || !line.ok || HasBlankBeforeColon(header) || HasBareLineBreak(header)) {
        AnswerAndClose(i, StatusAnswer("HTTP/1.0 400 Bad Request", "Bad request.", ServerName(), Now()));
        return;
    }

    // Where the request goes: an absolute URI names its host; otherwise the Host line does.
    std::string host;
    std::int32_t port = 80;
    std::string originTarget = line.target;
    std::string absoluteTarget = line.target;
    const bool isConnect = line.method == "CONNECT";
    if (isConnect) {
        if (!SplitAuthority(line.target, host, port, 443)) {
            AnswerAndClose(i, StatusAnswer("HTTP/1.0 400 Bad Request", "Bad request.", ServerName(), Now()));
            return;
        }
    } else if (const AbsoluteUri uri = ParseAbsoluteUri(line.target); line.target.find("://") != std::string::npos) {
        if (!IEquals(uri.scheme, "http")) {
            AnswerAndClose(i, StatusResponse(StatusKind::ObjectNotFound, ServerName(), Now()));
            return;
        }
        if (!uri.ok) {
            AnswerAndClose(i, StatusAnswer("HTTP/1.0 400 Bad Request", "Bad request.", ServerName(), Now()));
            return;
        }
        host = uri.host;
        port = uri.port;
        originTarget = uri.path;
    } else {
        const auto hostLine = HeaderValue(header, "Host");
        if (!hostLine || !SplitAuthority(*hostLine, host, port, 80)) {
            AnswerAndClose(i, StatusAnswer("HTTP/1.0 400 Bad Request", "Bad request.", ServerName(), Now()));
            return;
        }
        absoluteTarget = "http://" + AuthorityText(host, port, 80) + line.target;
        s.tx.url = absoluteTarget;
    }
    if (!IsLoopbackAddress(peer) && (IsLoopbackAddress(host) || IEquals(host, "localhost"))) {
        AnswerAndClose(i, StatusResponse(StatusKind::ConnectionLimit, ServerName(), Now()));
        return;
    }
    const bool upstream = settings_.UseProxy;
    s.tx.hierarchy = upstream ? "FIRSTUP_PARENT" : "HIER_DIRECT";
    s.tx.peer = upstream ? settings_.UpstreamProxy.Server : host;
    if (const auto credentials = HeaderValue(header, "Proxy-Authorization"); credentials && settings_.UseAuthentication) {
        const std::string_view value = *credentials;
        if (IStartsWith(value, "Basic ") && CredentialsMatch(context_.UserList, value.substr(6)))
            s.tx.user = UserNameOf(value.substr(6));
    }
    s.destHost = upstream ? settings_.UpstreamProxy.Server : host;
    s.destPort = upstream ? settings_.UpstreamProxy.Port : port;
    const bool selfAddressed = s.destPort == settings_.ListeningPort &&
                               (IEquals(s.destHost, "localhost") || IEquals(s.destHost, settings_.LocalHostName) ||
                                platform::IsOwnAddress(s.destHost));
    if (selfAddressed) {
        AnswerAndClose(i, StatusResponse(StatusKind::ObjectNotFound, ServerName(), Now()));
        return;
    }
    if (isConnect) {
        if (!ListsPort(settings_.TunnelPorts, port)) {
            AnswerAndClose(i, StatusAnswer("HTTP/1.0 403 Forbidden",
                                           "Error Access denied, tunnels to port " + ToDecimal(port) +
                                               " are not allowed.",
                                           ServerName(), Now()));
            return;
        }
        StartTunnel(i, host, port, std::move(rest));
        return;
    }

    // Forward the request header.
    ResetSocket(sckClient(i));
    std::string h = FilterRequestHeader(header, settings_);
    h = WithRequestLine(h, line.method + " " + (upstream ? absoluteTarget : originTarget) + " " + line.version);
    if (line.target != originTarget || upstream)
        h = SetHeader(h, "Host", AuthorityText(host, port, 80));
    if (!upstream || settings_.UseAuthentication)
        h = RemoveHeader(h, "Proxy-Authorization");
    if (framing.kind == BodyKind::Chunked)
        h = RemoveHeader(h, "Content-Length"); // chunked coding decides where the body ends
    s.recordHeader = WithRequestLine(h, line.method + " " + absoluteTarget + " " + line.version) + "\r\n";
    rq.SendBuffer.SetData(h + "\r\n");
    s.requestBody = BodyFramer(framing.kind, framing.length);
    const std::size_t n = s.requestBody.Consume(rest);
    rq.SendBuffer.Append(std::string_view(rest).substr(0, n));
    s.pendingInput.insert(0, rest, n);
    rq.DataSent += static_cast<std::int32_t>(n);
    rq.Connected = true;
    s.requestActive = true;
    s.requestSent = false;
    s.method = UpperCase(line.method);
    s.clientWantsClose = WantsClose(header, line.version);
    ShowRequestHeader(i, h);
    s.tx.result = "TCP_MISS";
    s.tx.originRequestHeader = h;
    RecordConnection(context_.ConnectionStats, ua.RemoteHostIP(), ua.RemoteHost());
    if (settings_.CacheEnabled && context_.cache) {
        StartCacheStep(i);
        return;
    }
    RequestTimer(i); // the queued request starts its connection now rather than a pass later
}

void ProxyEngine::StartTunnel(int i, const std::string& host, std::int32_t port, std::string rest)
{
    Slot& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    ResetSocket(sckClient(i));
    s.tunnel = true;
    s.requestActive = true;
    s.method = "CONNECT";
    s.tx.result = "TCP_TUNNEL";
    const std::string target = AuthorityText(host, port, -1);
    std::string h = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (settings_.UseProxy && !settings_.UseAuthentication)
        if (const auto credentials = HeaderValue(rq.Header.Data(), "Proxy-Authorization"))
            h += "Proxy-Authorization: " + std::string(*credentials) + "\r\n";
    // Towards an upstream proxy the CONNECT goes on and its answer comes back as tunnelled bytes.
    rq.SendBuffer.SetData(settings_.UseProxy ? h + "\r\n" + rest : rest);
    rq.Connected = true;
    ShowRequestHeader(i, h);
    view_.ShowResource("CONNECT " + target);
    context_.counters.RequestCount++;
    view_.CountersChanged(context_.counters);
    RecordConnection(context_.ConnectionStats, sckServer(i).RemoteHostIP(), sckServer(i).RemoteHost());
    ConnectToServer(i);
}

void ProxyEngine::RequestTimer(int i)
{
    if (i == 0)
        return;
    Slot& s = slot(i);
    CBuffer& rq = RequestBuffers(i);
    if (s.validating) {
        const std::int64_t now = platform::MonotonicMs();
        if (now < s.validationDeadlineMs) {
            s.tmrClient->KickAfter(static_cast<int>(s.validationDeadlineMs - now) + 1);
            return;
        }
        GiveUpValidation(i); // no answer in time
        return;
    }
    if (rq.SendBuffer.Empty() && !(s.tunnel && !s.requestSent))
        return;
    Socket& origin = sckClient(i);
    const int state = origin.State();
    if (state != platform::sckConnecting && state != platform::sckConnected) {
        if (!s.requestSent && s.requestActive)
            ConnectToServer(i);
        return;
    }
    if (state == platform::sckConnected && s.requestSent && !rq.SendBuffer.Empty() &&
        origin.BytesToWrite() < QueueLimit)
        SendDataTo(origin, rq.SendBuffer.GetString());
}

void ProxyEngine::ConnectToServer(int i)
{
    Slot& s = slot(i);
    NoteActivity(i); // the wait for the origin starts
    // A name is only known for what it is once resolved: no loopback service for clients of
    // other machines, and no loop back into the proxy itself.
    const std::uint64_t serial = s.serial;
    sckClient(i).Connect(s.destHost, s.destPort, [this, i, serial](const std::string& address) {
        Slot& sl = slot(i);
        if (sl.serial != serial)
            return false;
        if (!settings_.UseProxy && IsLoopbackAddress(address) && !IsLoopbackAddress(sckServer(i).RemoteHostIP())) {
            sl.refusal = StatusKind::ConnectionLimit;
            return false;
        }
        if (sl.destPort == settings_.ListeningPort && Listening() && platform::IsOwnAddress(address)) {
            sl.refusal = StatusKind::ObjectNotFound;
            return false;
        }
        return true;
    });
    WriteLog("Connecting to server " + s.destHost + ":" + ToDecimal(s.destPort));
}

void ProxyEngine::OriginConnected(int i)
{
    Slot& s = slot(i);
    Socket& origin = sckClient(i);
    if (origin.State() != platform::sckConnected || s.requestSent)
        return;

    if (s.tunnel) {
        s.requestSent = true;
        if (!settings_.UseProxy) {
            const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
            ResponseBuffers(i).SendBuffer.Append(established);
            SendResponseHeader(i, "HTTP/1.1 200 Connection established\r\n");
            s.tx.status = 200;
            s.tmrServer->Kick();
        }
        s.tmrClient->Kick();
        return;
    }
    if (s.validating && !s.headSent) {
        SendValidation(i);
        return;
    }
    CBuffer& rq = RequestBuffers(i);
    if (rq.SendBuffer.Empty())
        return;
    std::string req = rq.SendBuffer.GetString();
    if (s.cacheConsulted) {
        SendRequest(i, req); // the cache has decided already: this connection just carries the request
        return;
    }
    s.recordValid = Request_Header_Parse(RequestHeaders(i), s.recordHeader, context_.CacheRootPathLength,
                                         &requestDiagnostics_);
    if (!s.recordValid) {
        SendRequest(i, req);
        return;
    }
    context_.counters.RequestCount++;
    view_.CountersChanged(context_.counters);
    if (!settings_.CacheEnabled || !context_.cache) {
        SendRequest(i, req);
        return;
    }
    s.heldRequest = std::move(req);
    ConsultCache(i);
}

void ProxyEngine::SendRequest(int i, const std::string& req)
{
    Slot& s = slot(i);
    Socket& origin = sckClient(i);
    SendDataTo(origin, req);
    s.requestSent = true;
    s.tx.peer = origin.RemoteHostIP();
    WriteLog("Connected to Server " + origin.RemoteHostIP() + ":" + ToDecimal(origin.RemotePort()));
    if (!RequestBuffers(i).SendBuffer.Empty())
        s.tmrClient->Kick();
}

void ProxyEngine::SendDataTo(Socket& socket, std::string_view vData)
{
    socket.SendData(vData);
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
    Transaction& tx = slot(i).tx;
    tx.status = StatusCodeOf(answer);
    tx.result = tx.status == 403 || tx.status == 407 ? "TCP_DENIED" : tx.result == "TCP_TUNNEL" ? tx.result : "NONE";
    tx.hierarchy = "HIER_NONE";
    tx.peer = "-";
    tx.contentType = "text/html";
    tx.clientResponseHeader = answer.substr(0, answer.find("\r\n\r\n") + 2);
}

void ProxyEngine::ShowRequestHeader(int i, const std::string& header)
{
    view_.ShowRequestHeader("Socket " + ToDecimal(i) + " :\r\n" + HideCredentials(header));
}

void ProxyEngine::SendResponseHeader(int i, const std::string& message)
{
    view_.SendResponseHeader("Socket " + ToDecimal(i) + " :\r\n" + message);
}

} // namespace vp

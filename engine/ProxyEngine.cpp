#include "engine/ProxyEngine.h"

#include "engine/Connection.h"
#include "engine/filters/HeaderFilters.h"
#include "http/Credentials.h"
#include "http/RequestTarget.h"
#include "http/Text.h"
#include "platform/System.h"
#include "status/StatusResponse.h"

#include <algorithm>
#include <atomic>

namespace vp {

using platform::Socket;

namespace {
// Connection serials grow over the whole process, so that of two loops the one whose
// connection on a slot came last can be told.
std::atomic<std::uint64_t> lastSerial{0};
} // namespace

// Socket events of the user-agent side (sckServer, element 0 the listener).
class ProxyEngine::ServerEvents : public platform::SocketEvents {
public:
    explicit ServerEvents(ProxyEngine& e) : e_(e) {}
    void OnConnectionRequest(Socket& listener, int requestId) override
    {
        if (listener.Index() == 0)
            e_.ConnectionRequest(listener, requestId);
    }
    void OnConnect(Socket&) override {}
    void OnDataArrival(Socket& s, std::int64_t bytes) override
    {
        const int i = s.Index();
        if (i < 1 || s.State() != platform::sckConnected)
            return;
        e_.WriteLog("Receive data from client " + s.RemoteHostIP() + ":" + ToDecimal(s.RemotePort()) +
                    " size: " + ToDecimal(bytes) + " bytes");
        e_.NoteActivity(i);
        e_.ClientData(i);
        // Pacing comes last because handling the data can change what is queued. Should the
        // connection have been closed meanwhile, the slot object is still there: CloseConnection
        // resets a slot but does not remove it.
        e_.PaceClient(i);
    }
    void OnSendProgress(Socket& s) override
    {
        const int i = s.Index();
        if (i < 1)
            return;
        // Bytes the client takes count as activity, so a slow download is not ended as idle while
        // it still moves.
        e_.NoteActivity(i);
        if (e_.slot(i).msg.serving)
            e_.CountCachedChunksSent(i);
        // More is taken from the origin only once less than half of QueueLimit waits for the
        // client, so the queue drains noticeably before it is filled again.
        if (e_.ResponseQueued(i) < QueueLimit / 2)
            e_.OriginData(i);
        e_.PaceOrigin(i);
    }
    void OnSendComplete(Socket& s) override
    {
        if (s.Index() >= 1)
            e_.SendComplete(s.Index());
    }
    void OnClose(Socket& s) override
    {
        if (s.Index() >= 1)
            e_.ClientClosed(s.Index());
    }
    void OnError(Socket& s, int, const std::string&) override
    {
        // The error's number and text are not used: a client that failed is treated like one that
        // left.
        if (s.Index() >= 1)
            e_.ClientClosed(s.Index());
    }

private:
    ProxyEngine& e_;
};

// Socket events of the origin side (sckClient).
class ProxyEngine::ClientEvents : public platform::SocketEvents {
public:
    explicit ClientEvents(ProxyEngine& e) : e_(e) {}
    void OnConnectionRequest(Socket&, int) override {}
    void OnConnect(Socket& s) override
    {
        if (s.Index() >= 1) {
            // The time limit counts anew from here, so the time spent connecting is not taken from
            // the wait for the response header.
            e_.NoteActivity(s.Index());
            e_.PaceOrigin(s.Index());
            e_.OriginConnected(s.Index());
        }
    }
    void OnDataArrival(Socket& s, std::int64_t bytes) override
    {
        const int i = s.Index();
        if (i < 1 || s.State() != platform::sckConnected)
            return;
        e_.WriteLog("Receive data from server " + s.RemoteHostIP() + ":" + ToDecimal(s.RemotePort()) +
                    " size: " + ToDecimal(bytes) + " bytes");
        e_.NoteActivity(i);
        e_.OriginData(i);
        e_.PaceOrigin(i);
    }
    void OnSendProgress(Socket& s) override
    {
        const int i = s.Index();
        if (i < 1)
            return;
        e_.NoteActivity(i);
        // The mirror of the client side: below half of QueueLimit the origin has room for more of
        // the request, so the slot's request timer is kicked and the client's data taken up again.
        if (s.BytesToWrite() < QueueLimit / 2) {
            e_.slot(i).tmrClient->Kick();
            e_.ClientData(i);
        }
        e_.PaceClient(i);
    }
    void OnSendComplete(Socket&) override {}
    void OnClose(Socket& s) override
    {
        if (s.Index() >= 1)
            e_.OriginClosed(s.Index());
    }
    void OnError(Socket& s, int number, const std::string& description) override
    {
        if (s.Index() >= 1)
            e_.OriginFailed(s.Index(), number, description);
    }

private:
    ProxyEngine& e_;
};

// Works on the context's own settings and user list and brings no cache.
ProxyEngine::ProxyEngine(ProxyContext& context, EngineView& view, std::unique_ptr<platform::SocketFactory> sockets)
    : ProxyEngine(context, view, context.settings, context.UserList, std::move(sockets), nullptr, false)
{
}

// Takes settings and users of its own. ownsCache_ is set even when `cache` is null, so the flag
// and the pointer have to be looked at separately.
ProxyEngine::ProxyEngine(ProxyContext& context, EngineView& view, Settings& settings, const UserList& users,
                         std::unique_ptr<platform::SocketFactory> sockets, std::unique_ptr<CacheStore> cache)
    : ProxyEngine(context, view, settings, users, std::move(sockets), std::move(cache), true)
{
}

ProxyEngine::ProxyEngine(ProxyContext& context, EngineView& view, Settings& settings, const UserList& users,
                         std::unique_ptr<platform::SocketFactory> sockets, std::unique_ptr<CacheStore> cache,
                         bool ownsCache)
    : context_(context), settings_(settings), users_(users), view_(view), ownsCache_(ownsCache),
      ownCache_(std::move(cache)), sockets_(std::move(sockets)), serverEvents_(std::make_unique<ServerEvents>(*this)),
      clientEvents_(std::make_unique<ClientEvents>(*this)), sckServer_(*sockets_, serverEvents_.get()),
      sckClient_(*sockets_, clientEvents_.get()),
      pool_(*sockets_, context.KeptOrigins, [this](const std::string& line) { view_.WriteLog(line); }),
      requestDiagnostics_(platform::CurrentDirectory() + "/UA_Request_Get_UNKNOWN.txt"),
      responseDiagnostics_(platform::CurrentDirectory() + "/OR_Response_Get_UNKNOWN.txt"),
      housekeeping_(1000, [this] { Housekeeping(); }), watchdog_(10000, [this] { WatchdogTick(); })
{
    watchdog_.Start();
    for (DiagnosticFile* file : {&requestDiagnostics_, &responseDiagnostics_})
        file->SetLogSink([this](const std::string& line) { view_.WriteLog(line); });
    sockets_->SetHeldBytesBudget(HeldBytesBudget);
    if (CacheStore* store = Cache()) {
        store->SetStatusSink([this](const std::string& text) { view_.ShowCacheStatus(text); });
        store->SetLogSink([this](const std::string& line) { view_.WriteLog(line); });
    }
    // Element 0 of every family exists from the start; its timers return at once.
    auto zero = std::make_unique<Connection>(sckServer_(0), sckClient_(0));
    zero->tmrServer = std::make_unique<platform::SlotTimer>([] {});
    zero->tmrClient = std::make_unique<platform::SlotTimer>([] {});
    slots_.push_back(std::move(zero));
}

ProxyEngine::~ProxyEngine()
{
    // The slots are closed while their sockets still exist, so that open transactions are finished
    // and claimed numbers go back to the shared table.
    for (int i = 0; i < SlotCount(); ++i)
        if (HasSlot(i))
            CloseConnection(i);
    sckServer_.RemoveAbove(0);
    sckClient_.RemoveAbove(0);
}

ProxyEngine::Connection& ProxyEngine::slot(int i)
{
    // at() throws for a number beyond the vector, but a number within it may still have no slot
    // behind it; callers that walk the numbers ask HasSlot first.
    return *slots_.at(static_cast<std::size_t>(i));
}

CBuffer& ProxyEngine::RequestBuffers(int i)
{
    return slot(i).request;
}

CBuffer& ProxyEngine::ResponseBuffers(int i)
{
    return slot(i).response;
}

RequestHeaderRecord& ProxyEngine::RequestHeaders(int i)
{
    return slot(i).requestRecord;
}

ResponseHeaderRecord& ProxyEngine::ResponseHeaders(int i)
{
    return slot(i).responseRecord;
}

std::uint64_t ProxyEngine::Serial(int i) const
{
    return slots_.at(static_cast<std::size_t>(i))->serial;
}

std::string ProxyEngine::ServerName() const
{
    return settings_.VeskProxyName;
}

DateTime ProxyEngine::Now() const
{
    return DateTime{platform::UtcNowSeconds()};
}

bool ProxyEngine::TimersEnabled(int i) const
{
    const Connection& s = *slots_.at(static_cast<std::size_t>(i));
    return s.tmrServer->Enabled() && s.tmrClient->Enabled();
}

bool ProxyEngine::OverConnectionLimit(int i) const
{
    return slots_.at(static_cast<std::size_t>(i))->session.overLimit;
}

bool ProxyEngine::Listening() const
{
    return sckServer_(0).State() == platform::sckListening;
}

int ProxyEngine::OpenConnections() const
{
    int n = 0;
    // Element 0 is the listener and not a connection. Numbers come from a table shared by the
    // loops, so this one may hold 1 and 4 and have nothing at 2 and 3.
    for (int i = 1; i < sckServer_.Count(); ++i)
        if (HasSlot(i) && sckServer_(i).State() != platform::sckClosed)
            ++n;
    return n;
}

bool ProxyEngine::StartProxy(std::int32_t port)
{
    if (announces_) {
        context_.status.SetStarted(platform::UtcNowMs());
        WriteLog("Initializing Proxy Server");
        ResetSocket(sckServer(0));
    } else {
        sckServer(0).Close();
        sckServer(0).SetLocalPort(0);
    }
    for (auto& s : slots_) {
        if (!s)
            continue;
        s->tmrServer->SetEnabled(true);
        s->tmrClient->SetEnabled(true);
    }
    Socket& listener = sckServer(0);
    listenError_.clear();
    if (port < 1 || port > 65535) {
        listenError_ = "port " + ToDecimal(port) + " is outside 1 to 65535";
    } else {
        listener.SetLocalPort(port);
        if (!listener.Listen())
            listenError_ = listener.LastError();
    }
    if (!listenError_.empty()) {
        WriteLog("Listening on port " + ToDecimal(port) + " failed: " + listenError_);
        return false;
    }
    pool_.limits.idleMs = std::int64_t{settings_.OriginIdleTimeout} * 1000;
    if (announces_)
        WriteLog("Listening on port " + ToDecimal(port));
    housekeeping_.Start();
    view_.EngineStateChanged(true);
    return true;
}

void ProxyEngine::StopProxy()
{
    if (announces_)
        WriteLog("Disconnecting all connection");
    // No housekeeping inside the yields below: a slot it gave back there would be gone
    // between the look at it and its close.
    housekeeping_.Stop();
    for (int i = 0; i < SlotCount(); ++i) {
        if (!HasSlot(i))
            continue;
        slot(i).tmrServer->SetEnabled(false);
        slot(i).tmrClient->SetEnabled(false);
        platform::Yield();
        CloseConnection(i);
    }
    pool_.Clear();
    GiveBackSlots();
    requestDiagnostics_.Flush();
    responseDiagnostics_.Flush();
    if (announces_)
        WriteLog("Proxy server stopped");
    view_.EngineStateChanged(false);
}

void ProxyEngine::ResetSocket(Socket& socket)
{
    WriteLog("Initialize Socket " + ToDecimal(socket.LocalPort()));
    socket.Close();
    socket.SetLocalPort(0);
}

void ProxyEngine::CloseConnection(int i)
{
    if (i != 0) {
        FinishStoring(i, false);
        if (slot(i).msg.txOpen)
            FinishTransaction(i, !slot(i).msg.tunnel);
    }
    ResetSocket(sckClient(i));
    if (i != 0)
        ResponseBuffers(i).ClearBuffer(settings_.UseAuthentication);
    ResetSocket(sckServer(i));
    if (i != 0) {
        RequestBuffers(i).ClearBuffer(settings_.UseAuthentication);
        if (slot(i).session.numbered) {
            context_.Slots.Release(i);
            if (i > KeptSlots)
                vacated_.push_back(i);
        }
        slot(i).ClearSession();
    }
}

Socket* ProxyEngine::TakeSlot(int number)
{
    // A closed listener means that the proxy is stopped. The caller still holds the claim on the
    // number and must release it.
    if (sckServer(0).State() == platform::sckClosed)
        return nullptr;
    if (!HasSlot(number))
        CreateSlot(number);
    Socket& s = sckServer(number);
    if (s.State() != platform::sckClosed) {
        // A number the table had free carries an open connection here: a close that bypassed
        // CloseConnection. That connection goes rather than two sharing the slot.
        WriteLog("Socket " + ToDecimal(number) + " was still open when its number was handed out again");
        // The number is already claimed for the new connection. Were the mark left set,
        // CloseConnection would release it, and it could be handed out a second time while in use.
        slot(number).session.numbered = false;
        CloseConnection(number);
    }
    ResponseBuffers(number).ClearBuffer(settings_.UseAuthentication);
    RequestBuffers(number).ClearBuffer(settings_.UseAuthentication);
    return &s;
}

Socket& ProxyEngine::CreateSlot(int n)
{
    // Both sockets are placed at the same index, which is how an event on either side finds its
    // slot.
    Socket& server = sckServer_.Place(n);
    Socket& client = sckClient_.Place(n);
    auto s = std::make_unique<Connection>(server, client);
    s->tmrServer = std::make_unique<platform::SlotTimer>([this, n] { ResponseTimer(n); });
    // A slot made while the proxy runs starts with its timers on, as slot 0 has them.
    s->tmrServer->SetEnabled(slot(0).tmrServer->Enabled());
    s->response.HeaderType = 1;
    s->response.ClearBuffer(settings_.UseAuthentication);
    s->tmrClient = std::make_unique<platform::SlotTimer>([this, n] { RequestTimer(n); });
    s->tmrClient->SetEnabled(slot(0).tmrClient->Enabled());
    s->request.HeaderType = 0;
    s->request.ClearBuffer(settings_.UseAuthentication);
    // Numbers need not arrive in order: creating 4 when only 0 exists grows the vector to five
    // entries and leaves 1 to 3 empty.
    if (slots_.size() <= static_cast<std::size_t>(n))
        slots_.resize(static_cast<std::size_t>(n) + 1);
    slots_[static_cast<std::size_t>(n)] = std::move(s);
    // A starting value only; PaceReads sets it again as data flows.
    server.SetReadBufferSize(QueueLimit);
    client.SetReadBufferSize(QueueLimit);
    client.SetBudgeted(true); // reading from origins waits while clients are behind
    return server;
}

// Each slot goes with everything it holds: its sockets, timers, buffers and header records.
// It runs from housekeeping and Stop only, never inside an event of a slot, whose handlers
// go on using their slot after they closed its connection.
void ProxyEngine::GiveBackSlots()
{
    for (const int n : vacated_) {
        if (!HasSlot(n) || slot(n).session.numbered || sckServer(n).State() != platform::sckClosed ||
            sckClient(n).State() != platform::sckClosed)
            continue; // given back already, or carrying a connection again
        slots_[static_cast<std::size_t>(n)].reset();
        sckServer_.Remove(n);
        sckClient_.Remove(n);
    }
    vacated_.clear();
}

void ProxyEngine::ConnectionRequest(Socket& listener, int requestId)
{
    // The number, and whether the connection is over the limit, come from the table of every loop.
    const SlotTable::Claim claim = context_.Slots.Acquire(settings_.MaximumConnection);
    Socket* s = TakeSlot(claim.number);
    if (!s) {
        context_.Slots.Release(claim.number);
        WriteLog("ReceivingSocket Is Nothing");
        return;
    }
    if (!s->Accept(listener, requestId)) {
        context_.Slots.Release(claim.number); // the offer was gone: nothing was accepted
        if (claim.number > KeptSlots)
            vacated_.push_back(claim.number);
        return;
    }
    s->SetReadBufferSize(QueueLimit);
    Connection& sl = slot(s->Index());
    sl.serial = lastSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    sl.ClearSession();
    sl.session.numbered = true;
    sl.session.overLimit = claim.overLimit;
    sl.session.deadlineMs = platform::MonotonicMs() + HeaderTimeoutMs;
    const std::string peer = s->RemoteHostIP() + ":" + ToDecimal(s->RemotePort());
    if (!claim.overLimit) {
        WriteLog("Accept connection request from client " + peer);
    } else {
        WriteLog("Maximum connection reached, Connection request from client " + peer + " rejected");
    }
}

void ProxyEngine::ClientClosed(int i)
{
    // The user agent went away: nothing it was sent or sending matters any more.
    CloseConnection(i);
}

void ProxyEngine::BeginTransaction(int i, const HeaderFields& header)
{
    Connection& s = slot(i);
    s.msg.tx = Transaction();
    // Records carry wall-clock time. The time limits use the monotonic clock instead, which does
    // not jump when the system time is set.
    s.msg.tx.startMs = platform::UtcNowMs();
    s.msg.tx.client = sckServer(i).RemoteHostIP();
    s.msg.tx.clientRequestHeader = ShownHeader(header);
    s.msg.txOpen = true;
}

void ProxyEngine::FinishTransaction(int i, bool aborted)
{
    Connection& s = slot(i);
    if (!s.msg.txOpen)
        return;
    s.msg.txOpen = false;
    s.msg.tx.endMs = platform::UtcNowMs();
    s.msg.tx.aborted = aborted;
    // What went to the origin side is a header of this proxy's making, written by the one
    // tokenizer's rules: its secrets go by the filter.
    s.msg.tx.originRequestHeader = Rewrite(s.msg.tx.originRequestHeader, {MaskSecrets()});
    if (accessLog_)
        accessLog_->Write(s.msg.tx);
    const Transaction& tx = s.msg.tx;
    context_.status.Record({tx.endMs, tx.endMs - tx.startMs, tx.client, tx.method, tx.url, tx.status, tx.ResultCode(),
                            tx.cacheDecision, tx.bytesToClient},
                           RefusalOf(tx.cacheDecision));
    PublishIdleOrigins();
    view_.RequestFinished(std::move(s.msg.tx));
    s.msg.tx = Transaction();
}

std::string ProxyEngine::FailureReason(int error, const std::string& description)
{
    switch (error) {
    case platform::ConnectionRefusedError:
        return "the connection was refused";
    case platform::HostNotFoundError:
        return "the host name does not resolve";
    case platform::SocketTimeoutError:
        return "the connection timed out";
    default:
        // Other errors keep the socket's own words: "reset by peer" gives "the connection failed
        // (reset by peer)".
        return "the connection failed (" + description + ")";
    }
}

void ProxyEngine::AnswerGatewayFailure(int i, GatewayFailure failure, const std::string& reason)
{
    Connection& s = slot(i);
    const std::string host = settings_.UseProxy
                                 ? "the upstream proxy " + AuthorityText(s.msg.destHost, s.msg.destPort, -1)
                                 : AuthorityText(s.msg.destHost, s.msg.destPort, s.msg.tunnel ? -1 : 80);
    WriteLog("No response from " + host + ": " + reason);
    ResetSocket(sckClient(i));
    const std::string answer =
        Explained(i, GatewayAnswer(failure, host, reason, ServerName(), Now()),
                  failure == GatewayFailure::Timeout ? ErrorCase::OriginTimeout : ErrorCase::OriginUnreached,
                  "No response from " + host + ": " + reason + ".", s.msg.tx.clientRequestHeader);
    // The record keeps where the request went (TCP_MISS or TCP_TUNNEL, the destination).
    Transaction& tx = s.msg.tx;
    tx.status = StatusCodeOf(answer);
    if (tx.result.empty())
        tx.result = "TCP_MISS";
    tx.contentType = "text/html";
    tx.clientResponseHeader = answer.substr(0, answer.find("\r\n\r\n") + 2);
    SendAndClose(i, answer);
}

void ProxyEngine::Housekeeping()
{
    // Slots of closed connections and buffers of finished answers come in all sizes: what they
    // leave free goes back, so that the resident memory follows the load instead of its
    // highest point.
    GiveBackSlots();
    platform::ReturnFreeMemory();
    requestDiagnostics_.Flush();
    responseDiagnostics_.Flush();
    const std::int64_t now = platform::MonotonicMs();
    for (int i = 1; i < SlotCount(); ++i) {
        if (!HasSlot(i))
            continue;
        Connection& s = slot(i);
        if (sckServer(i).State() == platform::sckClosed)
            continue;
        // The client's own origin connection waits no longer than one in the pool would.
        if (!s.session.ownOrigin.empty() && now - s.session.ownOriginSinceMs >= pool_.limits.idleMs)
            CloseOrigin(i, "idle too long");
        if (s.msg.requestActive)
            CheckTimeLimit(i, now);
        else if (s.session.deadlineMs != 0 && now >= s.session.deadlineMs)
            CloseConnection(i);
    }
}

// One direction of a connection may hold what the queue for its writer leaves of QueueLimit
// read and unread from its reader, and besides that what the writer's kernel buffer takes
// at once: a client that keeps up gets reads of ReadBufferSize, one that stalls holds little.
// What passes on at once is also what an origin may still be read for once the sockets hold
// HeldBytesBudget: clients that keep up are served while others are behind.
void ProxyEngine::PaceReads(Socket& reader, std::int64_t queued, const Socket& writer)
{
    // Bytes pass on at once only when nothing is queued ahead of them. With 100 octets queued,
    // `passing` is 0 and the reader may hold QueueLimit - 100; a queue longer than QueueLimit
    // makes the sum negative, and the clamp raises it to MinReadRoom.
    const std::int64_t passing = queued == 0 ? writer.SendRoom() : 0;
    reader.SetReadBufferSize(std::clamp(QueueLimit - queued + passing, MinReadRoom, ReadBufferSize));
    // Less room than MinReadRoom counts as none, so a nearly full client does not draw tiny reads
    // beyond the budget.
    reader.SetPastBudgetRoom(passing >= MinReadRoom ? std::min(passing, ReadBufferSize) : 0);
}

void ProxyEngine::PaceOrigin(int i)
{
    PaceReads(sckClient(i), ResponseQueued(i), sckServer(i));
}

void ProxyEngine::PaceClient(int i)
{
    PaceReads(sckServer(i), RequestQueued(i), sckClient(i));
}

void ProxyEngine::NoteActivity(int i)
{
    // One stamp serves both directions: bytes going either way put off the limit in
    // CheckTimeLimit.
    slot(i).msg.activityMs = platform::MonotonicMs();
}

ProxyEngine::Waiting ProxyEngine::WaitingFor(int i)
{
    const Connection& s = slot(i);
    // Tested first, because a tunnel that is up has neither a response header nor a body to wait
    // for.
    if (s.msg.stream || (s.msg.tunnel && s.msg.requestSent))
        return Waiting::TunnelBytes;
    if (s.msg.tunnel)
        return Waiting::ResponseHeader; // the tunnel's connection is still being made
    // An unfinished request body counts here as well: while the client still uploads, the origin
    // need not have answered yet, so BodyIdleTimeout applies and not OriginTimeout.
    if (s.msg.responseStarted || s.msg.responseDone || s.msg.serving || !s.msg.requestBody.Done())
        return Waiting::BodyBytes;
    return Waiting::ResponseHeader;
}

// Housekeeping's look at a slot with a request: a limit passed without a byte either way
// ends it, with 504 when the origin has not answered and nothing has gone to the client.
void ProxyEngine::CheckTimeLimit(int i, std::int64_t now)
{
    Connection& s = slot(i);
    const Waiting waiting = WaitingFor(i);
    const std::int32_t seconds = waiting == Waiting::ResponseHeader ? settings_.OriginTimeout
                                 : waiting == Waiting::BodyBytes    ? settings_.BodyIdleTimeout
                                                                    : settings_.TunnelIdleTimeout;
    // With a limit of 60 seconds, 59,999 ms of silence pass and 60,000 end the request.
    if (waiting == Waiting::Nothing || now - s.msg.activityMs < std::int64_t{seconds} * 1000)
        return;
    const std::string span = ToDecimal(seconds) + (seconds == 1 ? " second" : " seconds");
    // A 504 can be sent only while no octet of another answer has gone out or waits in the send
    // buffer; otherwise it would land in the middle of that answer. In every other case the
    // connection is just closed.
    if (waiting == Waiting::ResponseHeader && s.msg.tx.bytesToClient == 0 && ResponseBuffers(i).SendBuffer.Empty()) {
        AnswerGatewayFailure(i, GatewayFailure::Timeout,
                             (s.msg.tunnel ? "no connection within " : "no response header within ") + span);
        return;
    }
    WriteLog("Closing connection " + ToDecimal(i) + ": no byte either way for " + span);
    CloseConnection(i);
}

} // namespace vp

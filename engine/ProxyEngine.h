// The proxy engine: the listener, the table of numbered slots, each carrying the Connection of
// one user agent (engine/Connection.h: its sockets, timers, buffers and the message in flight),
// the counters, and the steps a request runs through to its origin (RequestPath.cpp, the cache's
// in CachePath.cpp) and its response back (ResponsePath.cpp). Everything runs on the one event
// loop; nothing here knows of a window.
#pragma once

#include "cache/CacheStore.h"
#include "config/Settings.h"
#include "engine/AccessLog.h"
#include "engine/CBuffer.h"
#include "engine/EngineView.h"
#include "engine/OriginPool.h"
#include "engine/SlotTable.h"
#include "http/DiagnosticFile.h"
#include "http/HeaderFields.h"
#include "http/MessageFraming.h"
#include "http/RequestHeader.h"
#include "http/ResponseHeader.h"
#include "platform/EventLoop.h"
#include "platform/Socket.h"
#include "status/ConnectionStats.h"
#include "status/ErrorPage.h"
#include "status/StatusFigures.h"
#include "users/UserList.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vp {

enum class GatewayFailure;
enum class StatusKind;
struct StatusSnapshot;

// Program-wide state the engine works with, created at start-up and owned by main().
struct ProxyContext {
    std::string AppFolder; // without a trailing "/"
    Settings settings;
    vp::UserList UserList;
    vp::ConnectionStats ConnectionStats; // written by every engine loop, read by the window
    Counters counters;
    std::string LocalIP;
    std::size_t CacheRootPathLength = 0;
    std::unique_ptr<CacheStore> cache; // open when the cache database was found at start-up
    // The numbers of the open user-agent connections of every engine loop.
    SlotTable Slots;
    // The idle origin connections that the pools of every engine loop keep together.
    KeptOriginCount KeptOrigins;
    // What the status page shows beyond the counters, and how many loops the engine runs.
    StatusFigures status;
    int EngineLoops = 1;
};

class ProxyEngine {
public:
    // Memory of one direction of a connection: queued for one side, with what was read and not
    // yet taken from the other, at most QueueLimit + 2 * MinReadRoom (256 KiB); reads of up to
    // ReadBufferSize while the writer's kernel buffer takes them at once.
    static constexpr std::int64_t QueueLimit = 224 * 1024; // queued for one side: then stop reading the other
    static constexpr std::int64_t MinReadRoom = 16 * 1024;
    static constexpr std::int64_t ReadBufferSize = 512 * 1024;
    // What the sockets of the process hold together, past which an origin is read only for what
    // its client takes at once.
    static constexpr std::int64_t HeldBytesBudget = 64ll << 20;

    // The engine makes its sockets (listener, clients, origins) with `sockets`, the sockets of
    // its event loop: over the kernel unless a test hands in others.
    ProxyEngine(ProxyContext& context, EngineView& view,
                std::unique_ptr<platform::SocketFactory> sockets = platform::MakeEpollSockets());
    // One loop of several: it reads `settings` and `users` (its own copies, which its owner
    // replaces between events) and works on `cache`, its own store of the shared cache index
    // (none: the loop caches nothing), never on the context's.
    ProxyEngine(ProxyContext& context, EngineView& view, Settings& settings, const UserList& users,
                std::unique_ptr<platform::SocketFactory> sockets, std::unique_ptr<CacheStore> cache);
    ~ProxyEngine();
    ProxyEngine(const ProxyEngine&) = delete;
    ProxyEngine& operator=(const ProxyEngine&) = delete;

    // Opens the listener on `port`; false (reported in the log) when listening fails.
    bool StartProxy(std::int32_t port);
    // Stops the slot timers and closes every slot and the listener.
    void StopProxy();
    bool Listening() const;
    // The reason the last StartProxy failed.
    const std::string& ListenError() const { return listenError_; }

    void CloseConnection(int i);
    // Where finished requests are written (none when null).
    void SetAccessLog(AccessLog* log) { accessLog_ = log; }
    // Whether this engine writes the lines of the proxy's start and stop (on by default). Of
    // several loops serving one port only the first does, so the log tells them once.
    void SetAnnouncesStartAndStop(bool announces) { announces_ = announces; }
    void WriteLog(const std::string& line) { view_.WriteLog(line); }

    // Slots: element 0 is the listener; 1 and up carry connections.
    int SlotCount() const { return sckServer_.Count(); }
    // Whether slot i exists here. A loop among several makes only the slots of the numbers it
    // was handed, so the numbers of the other loops' connections cost it nothing, and gives
    // back those it no longer needs (KeptSlots): a slot given back reads as never made.
    bool HasSlot(int i) const { return sckServer_.Has(i); }
    // A loop keeps the slots of numbers 1 to KeptSlots once made: lowest free first hands those
    // out again and again, and slot 1 holds what Store Resource stores. The slot of a higher
    // number is given back at the loop's next housekeeping after its connection closed, unless
    // the number came back to the loop first.
    static constexpr int KeptSlots = 16;
    platform::Socket& sckServer(int i) { return sckServer_(i); }
    platform::Socket& sckClient(int i) { return sckClient_(i); }
    CBuffer& RequestBuffers(int i);
    CBuffer& ResponseBuffers(int i);
    RequestHeaderRecord& RequestHeaders(int i);
    ResponseHeaderRecord& ResponseHeaders(int i);
    // The connection on slot i: each accepted one, on any loop, has a higher serial than those before.
    std::uint64_t Serial(int i) const;
    bool TimersEnabled(int i) const;
    // The connection on slot i came in with MaximumConnection connections open: its first
    // request header is answered with the connection-limit page.
    bool OverConnectionLimit(int i) const;
    // User-agent connections that are open now.
    int OpenConnections() const;

    // The cache's buttons and figures.
    bool ClearCache();
    StoreOutcome StoreResource(const std::string& typed);
    int OpenCacheFileCount() const;
    int BusyFileCount() const; // the lowest free file number - 1
    int StallCounter() const { return stallCounter_; }
    // The file watchdog: every 10 seconds a cache file without writes for StallSeconds is dropped.
    void WatchdogTick();
    std::int64_t StallSeconds = 60;

    // Time limits of a connection that does nothing (tests shorten them).
    std::int64_t HeaderTimeoutMs = 60000; // to complete a request header
    std::int64_t IdleTimeoutMs = 120000;  // kept alive with no request

    // The origin connections kept between requests: their bounds (the idle time comes from
    // OriginIdleTimeout at every start) and how many wait now.
    OriginPool::Limits& OriginPoolLimits() { return pool_.limits; }
    int IdleOriginConnections() const { return pool_.Idle(); }
    // The maker of the engine's sockets, with what they hold in memory and its budget.
    platform::SocketFactory& Sockets() { return *sockets_; }

private:
    ProxyEngine(ProxyContext& context, EngineView& view, Settings& settings, const UserList& users,
                std::unique_ptr<platform::SocketFactory> sockets, std::unique_ptr<CacheStore> cache, bool ownsCache);

    struct Connection;
    class ServerEvents;
    class ClientEvents;
    class OriginReports;

    Connection& slot(int i);

    // Slots and listener.
    void ResetSocket(platform::Socket& socket);
    // The slot of the number the slot table gives, made when the loop has none of that number
    // yet; null when the listener itself is closed.
    platform::Socket* TakeSlot(int number);
    platform::Socket& CreateSlot(int number);
    // Frees the slots of the numbers in vacated_ that no connection of this loop holds again.
    void GiveBackSlots();
    void ConnectionRequest(platform::Socket& listener, int requestId);
    void ClientClosed(int i);
    void OriginClosed(int i);
    void OriginFailed(int i, int error, const std::string& description);
    // The destination gave no response header: 502 or 504 with the reason, then the close.
    void AnswerGatewayFailure(int i, GatewayFailure failure, const std::string& reason);
    // A socket error of the origin side in words.
    static std::string FailureReason(int error, const std::string& description);
    void Housekeeping();
    // What a slot's current request waits for decides how long it may go without a byte.
    enum class Waiting { Nothing, ResponseHeader, BodyBytes, TunnelBytes };
    Waiting WaitingFor(int i);
    void CheckTimeLimit(int i, std::int64_t now);
    void NoteActivity(int i);
    // Sets how much the reading side of a direction may take (see QueueLimit).
    void PaceReads(platform::Socket& reader, std::int64_t queued, const platform::Socket& writer);
    void PaceOrigin(int i);
    void PaceClient(int i);

    // Request path. A whole request header runs through the steps in turn (ProcessRequestHeader).
    struct IncomingRequest;
    void ClientData(int i);
    void CollectRequest(int i, std::string text);
    void ProcessRequestHeader(int i);
    IncomingRequest TakeRequestHeader(int i);
    bool AdmitRequest(int i, IncomingRequest& request);
    bool RouteRequest(int i, IncomingRequest& request);
    // Whether `host` and `port` name the proxy itself.
    bool AddressesProxy(const std::string& host, std::int32_t port) const;
    // A self-request for the status page (StatusPage.h) of a client that may see it is answered
    // here (true); any other keeps the 404 of every self-request.
    bool AnswerStatusPage(int i, const IncomingRequest& request);
    StatusSnapshot TakeStatusSnapshot();
    // This loop's idle origin connections, added to the figures by the change since the last time.
    void PublishIdleOrigins();
    std::string RewriteRequest(int i, IncomingRequest& request);
    bool QueueRequest(int i, IncomingRequest& request, const std::string& forwarded);
    void ForwardRequest(int i);
    void StartTunnel(int i, const std::string& host, std::int32_t port, std::string rest,
                     const std::optional<std::string>& proxyAuthorization);
    void AnswerAndClose(int i, const std::string& answer);
    void SendAndClose(int i, const std::string& answer); // AnswerAndClose without noting the answer
    // Answers and closes; the reason goes to the log and to the request's record.
    void Refuse(int i, const std::string& answer, const std::string& reason);
    void RefuseBrokenBody(int i);
    void NoteRefusal(int i, const std::string& reason);
    void NoteUnreadHeader(int i, std::string_view collected);
    void RefuseTooLargeHeader(int i, std::string_view collected);
    // The one 400: the problem in words goes to the log and the request's record.
    void RefuseBadRequest(int i, const std::string& problem);
    // A browser that asked for HTML (its request's `header`) gets the page of ErrorPage in
    // place of the `plain` answer, with the same status line: the reason in words, the URL,
    // what to try. Any other client gets `plain`.
    std::string Explained(int i, std::string plain, ErrorCase kind, std::string_view reason, std::string_view header);
    void AnswerAndContinue(int i, const std::string& answer, std::string rest, const Framing& framing);
    void RequestTimer(int i);
    void SendQueuedRequest(int i);
    void ConnectToServer(int i);
    // Why the current request of slot i may not go to `address` (an empty text when it may);
    // `kind` gets the answer it is refused with.
    std::string AddressRefused(int i, const std::string& address, StatusKind* kind);
    bool TakeKeptOrigin(int i);
    bool TakeOwnOrigin(int i);
    // Closes the origin side of slot i; when it held the client's own waiting connection
    // (Session::ownOrigin), the log says so with `why`.
    void CloseOrigin(int i, const char* why);
    void OriginConnected(int i);
    void SendRequest(int i, const std::string& req);
    void SendDataTo(platform::Socket& socket, std::string_view vData, bool moreFollows = false);
    // The same for `length` octets of an open file from `offset` on; the socket takes the file.
    void SendFileTo(platform::Socket& socket, int fd, std::int64_t offset, std::int64_t length);
    void LogSend(const platform::Socket& socket, std::int64_t size);
    void NoteAnswer(int i, const std::string& answer);
    void ShowRequestHeader(int i, const std::string& header);
    void SendResponseHeader(int i, const std::string& message);
    std::int64_t RequestQueued(int i);

    // Response path.
    void OriginData(int i);
    void FeedResponse(int i, std::string text);
    void RelayInterim(int i);
    // A whole response header runs through the steps in turn (ProcessResponseHeader).
    struct IncomingResponse;
    void ProcessResponseHeader(int i, std::string rest);
    IncomingResponse FrameResponse(int i);
    HeaderFields RewriteResponse(int i, const IncomingResponse& response);
    void StoreResponse(int i, const IncomingResponse& response, const HeaderFields& relayedFields,
                       const std::string& relayed);
    void RelayResponse(int i, const IncomingResponse& response, const std::string& relayed, std::string rest);
    void RelayResponseBody(int i, std::string body, std::string payload, bool done);
    void ResponseFinished(int i);
    void ReleaseOrigin(int i);
    bool SendAgain(int i);
    void OriginEnded(int i);
    void ResponseTimer(int i);
    void SendQueuedResponse(int i);
    void SendComplete(int i);
    void NextRequest(int i);
    std::int64_t ResponseQueued(int i);

    // The cache's steps.
    void LookUpCache(int i);
    void ConsultCache(int i);
    void AnswerOnlyIfCached(int i);
    bool ValidationAnswered(int i, int status, const std::string& header);
    void ServeFromCache(int i, const char* result, const StoredResponse& stored);
    void ForwardHeldRequest(int i);
    void ServeNextChunk(int i);
    void CountCachedChunksSent(int i);
    void AnswerRange(int i, std::string& header, CacheBodyReader& body, const StoredResponse& stored);
    void StoreResponseHeader(int i, const std::string& relayedHeader);
    void StoreResponseBody(int i);
    void FinishStoring(int i, bool whole);
    void InvalidateStoredCopies(int i, int status, const HeaderFields& origin);
    void StaleByHead(int i, const HeaderFields& origin);

    // The record of the current request of a slot.
    void BeginTransaction(int i, const HeaderFields& header);
    void FinishTransaction(int i, bool aborted);

    std::string ServerName() const;
    DateTime Now() const;
    // The cache store this engine works on; null when there is no cache.
    CacheStore* Cache() const { return ownsCache_ ? ownCache_.get() : context_.cache.get(); }

    ProxyContext& context_;
    Settings& settings_;
    const UserList& users_;
    EngineView& view_;
    const bool ownsCache_;                             // a loop of several: its own store, never the context's
    std::unique_ptr<CacheStore> ownCache_;             // outlives every connection that writes to it
    std::unique_ptr<platform::SocketFactory> sockets_; // outlives every socket it made
    std::unique_ptr<ServerEvents> serverEvents_;
    std::unique_ptr<ClientEvents> clientEvents_;
    platform::SocketFamily sckServer_;
    platform::SocketFamily sckClient_;
    std::vector<std::unique_ptr<Connection>> slots_;
    std::vector<int> vacated_; // numbers above KeptSlots whose connections closed since GiveBackSlots
    std::string listenError_;
    OriginPool pool_;
    DiagnosticFile requestDiagnostics_;
    DiagnosticFile responseDiagnostics_;
    platform::IntervalTimer housekeeping_;
    AccessLog* accessLog_ = nullptr;
    platform::IntervalTimer watchdog_;
    int stallCounter_ = 0;
    bool announces_ = true;
    int publishedIdle_ = 0; // this loop's part of the idle origin connections of the figures
};

} // namespace vp

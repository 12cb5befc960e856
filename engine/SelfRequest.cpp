// The proxy's answers to requests addressed to itself: the status page for the clients that
// may see it, built from a snapshot of what the loops keep.
#include "engine/Connection.h"
#include "engine/ProxyEngine.h"
#include "platform/System.h"
#include "status/StatusPage.h"
#include "users/ClientAdmission.h"
#include "users/ProxyAuthorization.h"

namespace vp {

namespace {

// The cache is counted again at most this often, whatever asks for its figures.
constexpr std::int64_t CacheCountMs = 10000;

} // namespace

bool ProxyEngine::AnswerStatusPage(int i, const IncomingRequest& request)
{
    const StatusPath path = StatusPathOf(request.target.path);
    const std::string& method = request.line.method;
    if (path == StatusPath::Unknown || (method != "GET" && method != "HEAD"))
        return false;
    // This machine, and the clients StatusClients lists; with UseAuthentication on, the request
    // of a client of another machine has passed the check of its credentials already.
    const std::string peer = sckServer(i).RemoteHostIP();
    if (!IsThisMachine(peer, context_.LocalIP) && !ListsClient(peer, settings_.StatusClients))
        return false;
    context_.counters.RequestCount++;
    view_.CountersChanged(context_.counters);
    const std::string answer = StatusPageAnswer(path, method == "HEAD", TakeStatusSnapshot(), ServerName(), Now());
    slot(i).msg.tx.cacheDecision = "not stored: the proxy's own status answer";
    AnswerAndClose(i, answer);
    return true;
}

void ProxyEngine::PublishIdleOrigins()
{
    const int idle = pool_.Idle();
    if (idle != publishedIdle_)
        context_.status.AddIdleOrigins(idle - publishedIdle_);
    publishedIdle_ = idle;
}

StatusSnapshot ProxyEngine::TakeStatusSnapshot()
{
    StatusSnapshot s;
    s.nowMs = platform::UtcNowMs();
    s.version = platform::VersionText();
    s.hostName = settings_.LocalHostName;
    s.address = context_.LocalIP;
    s.port = settings_.ListeningPort;
    s.loops = context_.EngineLoops;
    const Counters counters = context_.counters;
    s.requests = counters.RequestCount;
    s.headRequests = counters.HeadRequestCount;
    s.cacheFound = counters.CacheFoundCount;
    s.cacheHits = counters.CacheHitCount;
    s.openConnections = context_.Slots.Held();
    s.maximumConnection = settings_.MaximumConnection;
    const std::int32_t clients = context_.ConnectionStats.Count();
    for (std::int32_t k = 1; k <= clients; ++k)
        if (std::optional<Cconnection> c = context_.ConnectionStats.Item(k))
            s.clients.push_back(std::move(*c));
    PublishIdleOrigins();
    context_.status.SampleConnections(s.nowMs, s.openConnections);
    s.figures = context_.status.Copy();
    CacheStore* cache = Cache();
    if (cache && (!s.figures.cache || s.nowMs - s.figures.cache->takenMs >= CacheCountMs)) {
        CacheSummary summary;
        summary.present = true;
        summary.takenMs = s.nowMs;
        summary.bytes = cache->StoredBytes();
        summary.limitBytes = cache->CacheSizeLimit();
        for (const CacheRow& row : cache->Cache_Rows()) {
            const std::int64_t stored = row.Date_Stored.seconds * 1000;
            ++summary.copies;
            summary.oldestMs = summary.oldestMs == 0 ? stored : std::min(summary.oldestMs, stored);
            summary.newestMs = std::max(summary.newestMs, stored);
        }
        context_.status.SetCache(summary);
        s.figures.cache = summary;
    }
    return s;
}

} // namespace vp

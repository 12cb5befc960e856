#include "engine/OriginPool.h"

#include "http/Text.h"

#include <algorithm>

namespace vp {

using platform::Socket;

namespace {

// A wait for the expiry timer: a moment past `ms`, within what the timer takes.
int TimerMs(std::int64_t ms)
{
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1 << 30) + 1);
}

} // namespace

// An idle connection has nothing to say: a byte, the origin's close or an error ends it at
// once (RFC 9112 section 9.3.1: a connection may be closed at any time, and the client
// notices an idle one closing).
class OriginPool::Events : public platform::SocketEvents {
public:
    explicit Events(OriginPool& pool) : pool_(pool) {}
    void OnConnectionRequest(Socket&, int) override {}
    void OnConnect(Socket&) override {}
    void OnDataArrival(Socket& s, std::int64_t) override { pool_.Drop(s.Index(), "it sent bytes while idle"); }
    void OnSendProgress(Socket&) override {}
    void OnSendComplete(Socket&) override {}
    void OnClose(Socket& s) override { pool_.Drop(s.Index(), "the origin closed it"); }
    void OnError(Socket& s, int, const std::string&) override { pool_.Drop(s.Index(), "it failed"); }

private:
    OriginPool& pool_;
};

OriginPool::OriginPool(platform::SocketFactory& sockets, KeptOriginCount& kept,
                       std::function<void(const std::string&)> log)
    : kept_(kept), log_(std::move(log)), events_(std::make_unique<Events>(*this)), sockets_(sockets, events_.get()),
      entries_(1), free_{0}, expiry_([this] { Expire(); })
{
}

OriginPool::~OriginPool()
{
    log_ = nullptr; // whoever listened may be gone
    Clear();
}

std::string OriginPool::Destination(const std::string& host, std::int32_t port)
{
    std::string name;
    name.reserve(host.size() + 6);
    for (char c : host)
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return name + ":" + ToDecimal(port);
}

int OriginPool::FreeSocket()
{
    if (!free_.empty()) {
        const int index = free_.back();
        free_.pop_back();
        return index;
    }
    sockets_.Add();
    entries_.emplace_back();
    return sockets_.Count() - 1;
}

int OriginPool::LeastRecentlyKept() const
{
    int oldest = -1;
    for (std::size_t k = 0; k < entries_.size(); ++k)
        if (!entries_[k].destination.empty() &&
            (oldest < 0 || entries_[k].order < entries_[static_cast<std::size_t>(oldest)].order))
            oldest = static_cast<int>(k);
    return oldest;
}

bool OriginPool::Put(const std::string& destination, Socket& origin)
{
    if (limits.total < 1 || limits.perDestination < 1)
        return false;
    // A place among what every loop keeps: this pool's least recently kept give theirs up for
    // it; without one of its own to give, it keeps nothing more.
    while (!kept_.TryTake(limits.total)) {
        if (idle_ == 0)
            return false;
        Drop(LeastRecentlyKept(), "more idle origin connections than kept");
    }
    const int index = FreeSocket();
    if (!origin.MoveConnectionTo(sockets_(index))) {
        free_.push_back(index);
        kept_.Give();
        return false;
    }
    Entry& e = entries_[static_cast<std::size_t>(index)];
    e.destination = destination;
    e.sinceMs = platform::MonotonicMs();
    e.order = ++lastOrder_;
    std::vector<int>& kept = byDestination_[destination];
    kept.push_back(index);
    ++idle_;
    // Beyond perDestination a connection goes once it has waited beyondLimitMs unused: a burst
    // of answers that end together leaves many idle for a moment, and the requests that follow
    // want them back.
    const auto now = platform::MonotonicMs();
    const auto over = byDestination_.find(destination);
    if (over != byDestination_.end() && static_cast<int>(over->second.size()) > limits.perDestination)
        expiry_.KickAfter(
            TimerMs(entries_[static_cast<std::size_t>(over->second.front())].sinceMs + limits.beyondLimitMs - now));
    expiry_.KickAfter(TimerMs(limits.idleMs));
    return true;
}

bool OriginPool::Take(const std::string& destination, Socket& origin,
                      const std::function<bool(const std::string& address)>& allowed)
{
    const auto found = byDestination_.find(destination);
    if (found == byDestination_.end())
        return false;
    std::vector<int>& kept = found->second;
    for (auto k = kept.size(); k-- > 0;) {
        const int index = kept[k];
        Socket& s = sockets_(index);
        if (allowed && !allowed(s.RemoteHostIP()))
            continue;
        if (!s.MoveConnectionTo(origin))
            continue;
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(k));
        if (kept.empty())
            byDestination_.erase(found);
        entries_[static_cast<std::size_t>(index)] = Entry();
        free_.push_back(index);
        --idle_;
        kept_.Give();
        return true;
    }
    return false;
}

int OriginPool::Idle(const std::string& destination) const
{
    const auto found = byDestination_.find(destination);
    return found == byDestination_.end() ? 0 : static_cast<int>(found->second.size());
}

void OriginPool::Drop(int index, const char* why)
{
    if (index < 0 || index >= sockets_.Count())
        return;
    Entry& e = entries_[static_cast<std::size_t>(index)];
    if (e.destination.empty())
        return;
    if (log_)
        log_("Closing the idle connection to " + e.destination + ": " + why);
    const auto found = byDestination_.find(e.destination);
    if (found != byDestination_.end()) {
        std::erase(found->second, index);
        if (found->second.empty())
            byDestination_.erase(found);
    }
    sockets_(index).Close();
    e = Entry();
    free_.push_back(index);
    --idle_;
    kept_.Give();
}

void OriginPool::Expire()
{
    const std::int64_t now = platform::MonotonicMs();
    std::int64_t next = -1; // when the next one is due
    auto due = [&](std::int64_t at) { next = next < 0 ? at : std::min(next, at); };
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        const Entry& e = entries_[k];
        if (e.destination.empty())
            continue;
        if (now - e.sinceMs >= limits.idleMs)
            Drop(static_cast<int>(k), "idle too long");
        else
            due(e.sinceMs + limits.idleMs);
    }
    // The least recently kept go first; a destination keeps at least one, so none is erased here.
    for (auto& [destination, kept] : byDestination_)
        while (static_cast<int>(kept.size()) > std::max(limits.perDestination, 1)) {
            const std::int64_t since = entries_[static_cast<std::size_t>(kept.front())].sinceMs;
            if (now - since < limits.beyondLimitMs) {
                due(since + limits.beyondLimitMs);
                break;
            }
            Drop(kept.front(), "more idle connections to its destination than kept");
        }
    if (next >= 0)
        expiry_.KickAfter(TimerMs(next - now));
}

void OriginPool::Clear()
{
    for (int k = 0; k < sockets_.Count(); ++k)
        Drop(k, "the proxy stops");
}

} // namespace vp

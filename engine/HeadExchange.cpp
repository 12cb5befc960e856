#include "engine/HeadExchange.h"

#include "http/Text.h"

#include <utility>

namespace vp {

namespace {

HeadOutcome Failure(std::string error)
{
    HeadOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

} // namespace

HeadExchange::HeadExchange()
    : sockets_(platform::MakeEpollSockets()), socket_(sockets_->Make(0, this)), deadline_([this] { TimeUp(); })
{
}

HeadExchange::~HeadExchange()
{
    // A deferred report may still be queued: with the token gone it returns before it touches this
    // object.
    alive_.reset();
    socket_->Close();
}

void HeadExchange::Start(const std::string& host, int port, std::string peerName, std::string request,
                         std::int64_t timeoutMs, Done done)
{
    Cancel();
    alive_ = std::make_shared<int>(0);
    peerName_ = std::move(peerName);
    request_ = std::move(request);
    exchange_.Begin("HEAD", false);
    start_.clear();
    received_ = false;
    connected_ = false;
    finished_ = false;
    timeoutMs_ = timeoutMs;
    startedMs_ = platform::MonotonicMs();
    done_ = std::move(done);
    deadline_.SetEnabled(true);
    deadline_.KickAfter(static_cast<int>(timeoutMs));
    socket_->Connect(host, port);
}

void HeadExchange::Cancel()
{
    alive_.reset();
    done_ = nullptr;
    deadline_.SetEnabled(false);
    socket_->Close();
}

void HeadExchange::OnConnect(platform::Socket& socket)
{
    if (!Listening())
        return;
    connected_ = true;
    socket.SendData(request_);
}

void HeadExchange::OnDataArrival(platform::Socket& socket, std::int64_t)
{
    if (!Listening())
        return;
    std::string bytes = socket.GetData();
    received_ = received_ || !bytes.empty();
    if (start_.size() < 5)
        start_ += bytes.substr(0, 5 - start_.size());
    if (start_.size() == 5 && start_ != "HTTP/") {
        Finish(Failure(peerName_ + " answered with something other than HTTP"));
        return;
    }
    exchange_.Feed(std::move(bytes), *this);
}

void HeadExchange::OriginHead(std::string)
{
    HeadOutcome outcome;
    outcome.answered = true;
    outcome.header = exchange_.Header() + "\r\n";
    outcome.statusLine = outcome.header.substr(0, outcome.header.find("\r\n"));
    outcome.fields = exchange_.TakeHead().fields;
    Finish(std::move(outcome));
}

void HeadExchange::OriginFault(const std::string& reason)
{
    Finish(Failure("the answer of " + peerName_ + " could not be read: " + reason));
}

void HeadExchange::OnClose(platform::Socket&)
{
    if (!Listening())
        return;
    Finish(Failure(!received_ ? peerName_ + " closed the connection without answering"
                              : peerName_ + " closed the connection in the middle of its answer"));
}

void HeadExchange::OnError(platform::Socket&, int number, const std::string& description)
{
    if (!Listening())
        return;
    std::string why = description.empty() ? "error " + ToDecimal(number) : description;
    // "Connection refused" reads "...: connection refused"; a word in capitals stays.
    if (why.size() > 1 && why[0] >= 'A' && why[0] <= 'Z' && why[1] >= 'a' && why[1] <= 'z')
        why[0] = static_cast<char>(why[0] - 'A' + 'a');
    Finish(Failure((connected_ ? "the connection to " : "cannot connect to ") + peerName_ + ": " + why));
}

void HeadExchange::TimeUp()
{
    if (!Listening())
        return;
    // 5000 reads "5 s", 1500 reads "1500 ms".
    const std::string limit =
        timeoutMs_ % 1000 == 0 ? ToDecimal(timeoutMs_ / 1000) + " s" : ToDecimal(timeoutMs_) + " ms";
    Finish(Failure((connected_ ? "no answer from " : "no connection to ") + peerName_ + " within " + limit));
}

void HeadExchange::Finish(HeadOutcome outcome)
{
    outcome.elapsedMs = platform::MonotonicMs() - startedMs_;
    // done_ stays set until the report is made, so Running is still true here; this flag alone
    // makes Listening false.
    finished_ = true;
    deadline_.SetEnabled(false);
    socket_->Close();
    // Reported from a later pass: the socket's handler that got here has returned by then.
    // It runs while this exchange lives and was neither cancelled nor started anew.
    platform::Defer([this, weak = std::weak_ptr<int>(alive_), outcome = std::move(outcome)] {
        if (weak.expired())
            return;
        // Everything is put in order before the call, because the callback may delete this object
        // or start it anew. After the call no member is touched, and the outcome lives in the
        // closure.
        Done done = std::move(done_);
        done_ = nullptr;
        alive_.reset();
        if (done)
            done(outcome);
    });
}

} // namespace vp

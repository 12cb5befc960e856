/*
 * Runs watchers' deferred calls once the events being handled are done, on the dispatcher's epoll
 * set or one of its own. Batch notifications keep the nesting depth in dispatching_; when it
 * returns to zero the queue runs, and outside a batch a posted call runs it instead.
 */
#include "platform/Poller.h"

#include "platform/LoopDispatcher.h"

#include <QSocketNotifier>
#include <algorithm>

namespace vp::platform {

Poller::Poller()
{
    if (LoopDispatcher* loop = LoopDispatcher::OfCurrentThread()) {
        set_ = &loop->Set();
    } else {
        own_ = std::make_unique<EpollSet>();
        set_ = own_.get();
        notifier_ = new QSocketNotifier(own_->Descriptor(), QSocketNotifier::Read);
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { own_->Wait(0); });
    }
    set_->AddListener(this);
}

Poller::~Poller()
{
    set_->RemoveListener(this);
    // Deleted before own_, whose descriptor it watches; null when the dispatcher's set is used.
    delete notifier_;
}

void Poller::Defer(Watcher* watcher)
{
    deferred_.push_back(watcher);
    if (dispatching_ == 0)
        PostDeferred();
}

void Poller::PostDeferred()
{
    if (deferPosted_)
        return;
    deferPosted_ = true;
    QMetaObject::invokeMethod(
        &context_,
        [this] {
            deferPosted_ = false;
            RunDeferred();
        },
        Qt::QueuedConnection);
}

void Poller::Cancel(Watcher* watcher)
{
    std::erase(deferred_, watcher);
    // Nulled, not erased: RunDeferred may be walking running_ by index, and erasing would make it
    // skip a watcher.
    std::replace(running_.begin(), running_.end(), watcher, static_cast<Watcher*>(nullptr));
}

void Poller::BatchEnded()
{
    if (dispatching_ == 0)
        return; // came while the batch was handled
    if (--dispatching_ == 0)
        RunDeferred();
}

void Poller::RunDeferred()
{
    if (!running_.empty())
        return; // called from inside one of the calls: they go on where they are
    // What these calls defer in turn runs in the next round.
    for (int round = 0; round < 4 && !deferred_.empty(); ++round) {
        running_.swap(deferred_);
        for (std::size_t k = 0; k < running_.size(); ++k)
            if (Watcher* w = running_[k])
                w->Deferred();
        running_.clear();
    }
    // After four rounds the rest is posted, so watchers that keep deferring cannot hold up the
    // loop.
    if (!deferred_.empty())
        PostDeferred();
}

} // namespace vp::platform

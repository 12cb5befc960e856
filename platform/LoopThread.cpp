#include "platform/LoopThread.h"

#include "platform/LoopDispatcher.h"
#include "platform/Mailbox.h"

#include <QThread>
#include <future>

namespace vp::platform {

CallBox::CallBox() : box_(std::make_unique<Mailbox>()) {}

CallBox::~CallBox() = default;

void CallBox::Post(std::function<void()> call)
{
    box_->Post(std::move(call));
}

class LoopThread::Thread : public QThread {
public:
    Thread(std::function<void()> setUp, std::function<void()> tearDown)
        : setUp_(std::move(setUp)), tearDown_(std::move(tearDown))
    {
    }

    // Set on the thread before `ready` is answered; gone once the loop has ended.
    Mailbox* box = nullptr;
    std::promise<void> ready;
    // Answered once tearDown has run: what the thread did is seen by the thread that waits
    // for it, also by a sanitizer that does not see inside Qt's own wait.
    std::promise<void> done;

protected:
    void run() override
    {
        {
            Mailbox mailbox;
            if (setUp_)
                setUp_();
            box = &mailbox;
            ready.set_value();
            exec();
            if (tearDown_)
                tearDown_();
            box = nullptr;
        }
        done.set_value();
    }

private:
    std::function<void()> setUp_;
    std::function<void()> tearDown_;
};

LoopThread::LoopThread(std::function<void()> setUp, std::function<void()> tearDown)
    : thread_(std::make_unique<Thread>(std::move(setUp), std::move(tearDown)))
{
    std::future<void> started = thread_->ready.get_future();
    // Its sockets, Qt's notifiers and timers wait in one epoll_wait.
    thread_->setEventDispatcher(new LoopDispatcher);
    thread_->start();
    started.wait();
}

LoopThread::~LoopThread()
{
    Stop();
}

void LoopThread::Post(std::function<void()> call)
{
    thread_->box->Post(std::move(call));
}

void LoopThread::Stop()
{
    if (thread_->isFinished() || !thread_->isRunning())
        return;
    // Every call posted before runs first. The loop is then told to end by QThread::quit, which
    // wakes it under the thread's own lock: a call that ended the loop would let the thread
    // finish, and delete its event dispatcher, before Qt's post of that call has woken it.
    Thread* thread = thread_.get();
    std::future<void> ended = thread->done.get_future();
    std::promise<void> drained;
    std::future<void> before = drained.get_future();
    Post([&drained] { drained.set_value(); });
    before.wait();
    thread->quit();
    ended.wait();
    thread_->wait();
}

} // namespace vp::platform

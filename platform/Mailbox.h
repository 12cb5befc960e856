// Calls handed from any thread to the event loop of the thread a mailbox lives on. Qt queues
// them under its own locks, which ThreadSanitizer cannot see in a Qt built without it; each
// call also tells it the order Qt gives, so what the posting thread wrote before Post is seen
// by the call without a report, and a race that Qt does not order is still reported.
#pragma once

#include <QObject>
#include <functional>

namespace vp::platform {

class Mailbox : public QObject {
public:
    explicit Mailbox(QObject* parent = nullptr);

    // Runs `call` later on the mailbox's thread, after every call posted before it by the same
    // thread. Any thread may post while the mailbox exists; a call still waiting when the
    // mailbox is destroyed never runs, and what it holds is freed.
    void Post(std::function<void()> call);

protected:
    bool event(QEvent* e) override;
};

} // namespace vp::platform

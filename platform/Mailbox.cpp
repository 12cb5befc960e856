#include "platform/Mailbox.h"

#include "platform/ThreadSanitizer.h"

#include <QCoreApplication>
#include <QEvent>

#ifdef VP_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace vp::platform {
namespace {

// What a call's event is handed over under: the posting thread releases it once the call is
// in it, and the mailbox's thread acquires it before it runs or frees the call. Without a
// sanitizer both are nothing.
void HandOver([[maybe_unused]] void* event)
{
#ifdef VP_THREAD_SANITIZER
    __tsan_release(event);
#endif
}
void TakeOver([[maybe_unused]] void* event)
{
#ifdef VP_THREAD_SANITIZER
    __tsan_acquire(event);
#endif
}

QEvent::Type CallType()
{
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

struct CallEvent : QEvent {
    explicit CallEvent(std::function<void()> c) : QEvent(CallType()), call(std::move(c)) {}
    // Qt deletes the event after the call ran, or unrun with the mailbox.
    ~CallEvent() override { TakeOver(this); }
    std::function<void()> call;
};

} // namespace

Mailbox::Mailbox(QObject* parent) : QObject(parent) {}

void Mailbox::Post(std::function<void()> call)
{
    auto* e = new CallEvent(std::move(call));
    HandOver(e);
    QCoreApplication::postEvent(this, e); // Qt owns the event from here
}

bool Mailbox::event(QEvent* e)
{
    // Taken over before anything of it is read, its type too: the poster wrote all of it.
    TakeOver(e);
    if (e->type() != CallType())
        return QObject::event(e);
    auto& call = static_cast<CallEvent*>(e)->call;
    if (call)
        call();
    return true;
}

} // namespace vp::platform

#include "ui/DialogFlags.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QTimer>

namespace vp {

void WaitWhile(const bool& flag)
{
    // A dialog may stay open as long as the operator likes: no deadline, but each pass
    // blocks until the next event arrives instead of spinning. The timer bounds each
    // blocking wait, so a flag changed outside an event is still seen soon.
    QTimer wake;
    wake.start(50);
    while (flag) {
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        if (!dispatcher)
            return;
        dispatcher->processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

} // namespace vp

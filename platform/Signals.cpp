/*
 * Carries signals out of handler context through a pipe: the handler writes the signal number as
 * one byte, and a notifier on the read end calls the matching callback from the event loop.
 */
#include "platform/Signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace vp::platform {

namespace {

int signalPipe[2] = {-1, -1};

void OnSignal(int number)
{
    const char c = static_cast<char>(number);
    // write is async-signal-safe; running the callbacks here would not be.
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &c, 1);
}

} // namespace

void WatchSignals(std::function<void()> onQuit, std::function<void()> onHangup)
{
    if (signalPipe[0] < 0) {
        // Non-blocking, so that the handler never stalls on a full pipe and the read loop ends
        // once the pipe is empty.
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
    }
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onQuit, onHangup] {
        char c = 0;
        while (::read(signalPipe[0], &c, 1) == 1) {
            if (c == SIGHUP) {
                if (onHangup)
                    onHangup();
            } else if (onQuit) {
                onQuit();
            }
        }
    });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // Writing to a connection the peer closed then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace vp::platform

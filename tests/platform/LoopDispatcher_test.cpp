// The event dispatcher of the engine loops, on threads of their own: Qt's timers, socket
// notifiers, posted events, deferred deletes and name lookups on it, the loop's sockets in its
// epoll set, and a quit from another thread that wakes it.
#include "platform/EventLoop.h"
#include "platform/LoopDispatcher.h"
#include "platform/Mailbox.h"
#include "platform/NameLookup.h"
#include "platform/Poller.h"
#include "platform/Socket.h"
#include "tests/support/SocketRecorder.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vp::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, so a timer firing at 9.7 ms is not rounded up to 10. The
// steady clock is unaffected by changes of the system time.
double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A thread whose event loop runs on a LoopDispatcher (or on Qt's own, for comparison). Calls
// go to it through a Mailbox and come back under a mutex, hand-overs that ThreadSanitizer sees.
class TestLoop {
public:
    explicit TestLoop(bool loopDispatcher = true, int spinMicroseconds = LoopDispatcher::DefaultSpinMicroseconds)
    {
        if (loopDispatcher)
            thread_.setEventDispatcher(new LoopDispatcher(nullptr, spinMicroseconds));
        thread_.start();
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return thread_.box != nullptr; });
    }
    // As LoopThread::Stop does: a call that quit the loop could let the thread finish, and
    // delete its dispatcher, while Qt's post of that call is still waking it. Every call posted
    // before runs first, then QThread::quit wakes the loop under the thread's own lock.
    ~TestLoop()
    {
        Run([] {});
        thread_.quit();
        thread_.wait();
        std::lock_guard<std::mutex> lock(mutex_); // the thread's last words are seen from here
    }
    // Runs `fn` on the loop's thread and waits until it returned.
    void Run(const std::function<void()>& fn)
    {
        bool done = false;
        thread_.box->Post([&] {
            fn();
            std::lock_guard<std::mutex> lock(mutex_);
            done = true;
            changed_.notify_all();
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return done; });
    }
    // Runs `fn` on the loop's thread every few milliseconds until it returns true, at most
    // `timeoutMs`; whether it did.
    bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto start = Clock::now();
        for (;;) {
            bool ok = false;
            Run([&] { ok = done(); });
            if (ok)
                return true;
            if (MsSince(start) > timeoutMs)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    QThread& Thread() { return thread_; }

private:
    // The mailbox is a local of run(), so it is built and destroyed on the loop's thread. Its
    // address is published and withdrawn under the mutex that the constructor waits on.
    struct Runner : QThread {
        explicit Runner(TestLoop& l) : loop(l) {}
        TestLoop& loop;
        Mailbox* box = nullptr;
        void run() override
        {
            Mailbox mailbox;
            {
                std::lock_guard<std::mutex> lock(loop.mutex_);
                box = &mailbox;
                loop.changed_.notify_all();
            }
            exec();
            std::lock_guard<std::mutex> lock(loop.mutex_);
            box = nullptr;
        }
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    // Declared last, so that the mutex and the condition variable exist before the thread object
    // that uses them and outlive it.
    Runner thread_{*this};
};

TEST(LoopDispatcher, TimersFireInTheOrderTheyAreDueNeverEarlyAndRepeatingOnesAtTheirInterval)
{
    TestLoop loop;
    struct Fired {
        std::string name;
        double atMs;
    };
    std::vector<Fired> fired;
    int repeats = 0;
    int remaining = -2;
    std::unique_ptr<QTimer> repeating, stopped, later, slow;
    const auto start = Clock::now();
    loop.Run([&] {
        for (const auto& [name, ms] : std::vector<std::pair<std::string, int>>{{"150", 150}, {"0", 0}, {"60", 60}})
            QTimer::singleShot(ms, Qt::PreciseTimer, QAbstractEventDispatcher::instance(),
                               [&fired, start, name = name] {
                                   fired.push_back({name, MsSince(start)});
                               });
        repeating = std::make_unique<QTimer>();
        repeating->setInterval(5);
        QObject::connect(repeating.get(), &QTimer::timeout, repeating.get(), [&] { ++repeats; });
        repeating->start();
        stopped = std::make_unique<QTimer>();
        stopped->setSingleShot(true);
        QObject::connect(stopped.get(), &QTimer::timeout, stopped.get(), [&] {
            fired.push_back({"stopped", MsSince(start)});
        });
        stopped->start(15);
        stopped->stop();
        slow = std::make_unique<QTimer>();
        slow->start(10000);
    });
    ASSERT_TRUE(loop.RunUntil([&] { return fired.size() >= 3; }));
    loop.Run([&] {
        remaining = slow->remainingTime();
        repeating->stop();
    });
    const int repeatsThen = repeats;
    const double elapsed = MsSince(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    loop.Run([&] {
        repeating.reset();
        stopped.reset();
        slow.reset();
    });

    ASSERT_EQ(fired.size(), 3u);
    // Due 60 ms apart: a loaded machine that holds the loop's thread back for 10 ms (seen under
    // AddressSanitizer) finds two of them due at once, and the order they then fire in is not
    // the order they were due.
    EXPECT_EQ(fired[0].name, "0");
    EXPECT_EQ(fired[1].name, "60");
    EXPECT_EQ(fired[2].name, "150");
    EXPECT_GE(fired[1].atMs, 60.0);
    EXPECT_GE(fired[2].atMs, 150.0);
    // About one tick per 5 ms; a loaded machine may give fewer, never more.
    EXPECT_GE(repeatsThen, 2);
    EXPECT_LE(repeatsThen, static_cast<int>(elapsed / 5) + 1);
    EXPECT_EQ(repeats, repeatsThen) << "a stopped timer fired";
    EXPECT_GT(remaining, 9000);
    EXPECT_LE(remaining, 10000);
}

TEST(LoopDispatcher, ATimerKilledByAnotherDueInTheSamePassNeverFiresAndNoneIsReenteredByANestedLoop)
{
    TestLoop loop;
    int victimFired = 0;
    int nestedEntries = 0;
    int ticks = 0;
    bool inside = false;
    std::unique_ptr<QTimer> killer, victim, reentrant;
    loop.Run([&] {
        killer = std::make_unique<QTimer>();
        victim = std::make_unique<QTimer>();
        killer->setSingleShot(true);
        victim->setSingleShot(true);
        // Stopping the victim must also take back an expiry that the current pass has already
        // found due.
        QObject::connect(killer.get(), &QTimer::timeout, killer.get(), [&] { victim->stop(); });
        QObject::connect(victim.get(), &QTimer::timeout, victim.get(), [&] { ++victimFired; });
        // Both due by the time the loop looks: whichever it takes first, the victim must not
        // fire once the killer ran; the killer is started first and so is due first.
        killer->start(5);
        victim->start(5);
        // A repeating zero timer whose handler runs nested passes of the loop.
        reentrant = std::make_unique<QTimer>();
        reentrant->setInterval(0);
        // The flag is set while the handler runs, so an entry that finds it set came from a nested
        // pass. The timer is always due, which gives each Yield a chance to enter it again.
        QObject::connect(reentrant.get(), &QTimer::timeout, reentrant.get(), [&] {
            if (inside)
                ++nestedEntries;
            inside = true;
            ++ticks;
            for (int k = 0; k < 3; ++k)
                Yield(); // the test's own calls may run in here too: they only look
            inside = false;
            if (ticks >= 20)
                reentrant->stop(); // last, so that nothing of the handler runs once it shows
        });
        reentrant->start();
    });
    ASSERT_TRUE(loop.RunUntil([&] { return !reentrant->isActive() && !killer->isActive(); }));
    EXPECT_GE(ticks, 20);
    // Leaves the victim time to fire after all before it is destroyed.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.Run([&] {
        reentrant.reset();
        killer.reset();
        victim.reset();
    });
    EXPECT_EQ(victimFired, 0);
    EXPECT_EQ(nestedEntries, 0);
}

TEST(LoopDispatcher, SlotTimersTickOnTheNextPassOnceKickedAndAfterTheirDelay)
{
    TestLoop loop;
    std::vector<double> ticks;
    std::unique_ptr<SlotTimer> timer;
    // Captured by reference and set anew before each kick, so every tick is measured from its own
    // kick.
    Clock::time_point start;
    loop.Run([&] {
        timer = std::make_unique<SlotTimer>([&] { ticks.push_back(MsSince(start)); });
        start = Clock::now();
        timer->Kick();
        timer->Kick(); // several kicks, one tick
    });
    // Asks for exactly one: if both kicks ticked before the first look, the count would pass 1 and
    // the wait would run out.
    ASSERT_TRUE(loop.RunUntil([&] { return ticks.size() == 1; }));
    loop.Run([&] {
        start = Clock::now();
        timer->KickAfter(20);
    });
    ASSERT_TRUE(loop.RunUntil([&] { return ticks.size() == 2; }));
    // Long enough for a stray third tick to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    loop.Run([&] { timer.reset(); });
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_GE(ticks[1], 20.0);
}

TEST(LoopDispatcher, CallsPostedFromOtherThreadsWakeALoopWithNothingElseToDoAndAQuitEndsIt)
{
    auto loop = std::make_unique<TestLoop>();
    std::unique_ptr<Mailbox> mailbox;
    loop->Run([&] { mailbox = std::make_unique<Mailbox>(); });
    // The loop now waits with no timer at all: only the posts can wake it.
    std::atomic<int> ran{0};
    // Folded with && in each call, so one call on the wrong thread leaves it false for good.
    std::atomic<bool> onLoop{true};
    QThread* const home = &loop->Thread();
    std::vector<double> wakeMs;
    for (int k = 0; k < 5; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto posted = Clock::now();
        mailbox->Post([&] {
            ++ran;
            onLoop = onLoop && QThread::currentThread() == home;
        });
        // Gives up after 2 s, so a lost wake-up shows as a failed count or time and not as a test
        // that hangs.
        while (ran.load() == k && MsSince(posted) < 2000)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        wakeMs.push_back(MsSince(posted));
    }
    EXPECT_EQ(ran.load(), 5);
    EXPECT_TRUE(onLoop.load());
    for (double ms : wakeMs)
        EXPECT_LT(ms, 500.0);

    // Three threads post at the same time; with the five calls from before, 3 * 1000 + 5 = 3005
    // must have run, so a single lost post is noticed.
    std::thread posters[3];
    for (auto& p : posters)
        p = std::thread([&] {
            for (int k = 0; k < 1000; ++k)
                mailbox->Post([&] { ++ran; });
        });
    for (auto& p : posters)
        p.join();
    EXPECT_TRUE(loop->RunUntil([&] { return ran.load() == 3005; }));

    // Destroyed on the thread it was made on, and while that loop still runs.
    loop->Run([&] { mailbox.reset(); });
    const auto quitting = Clock::now();
    loop.reset(); // quit() from this thread while the loop waits, then wait()
    EXPECT_LT(MsSince(quitting), 1000.0);
}

TEST(LoopDispatcher, DeferredDeletesAndQueuedCallsOfTheLoopsOwnThreadRun)
{
    TestLoop loop;
    QPointer<QObject> doomed;
    bool queuedRan = false;
    loop.Run([&] {
        // Only deleteLater() removes this object, and the QPointer turns null when it is
        // destroyed, so the loop must have handled the deferred delete.
        doomed = new QObject;
        doomed->deleteLater();
        // The receiver lives on this same thread, where an automatic connection would call
        // directly; asking for a queued one sends the call through the posted events.
        QMetaObject::invokeMethod(
            QAbstractEventDispatcher::instance(), [&] { queuedRan = true; }, Qt::QueuedConnection);
    });
    EXPECT_TRUE(loop.RunUntil([&] { return doomed.isNull(); }));
    EXPECT_TRUE(queuedRan);
}

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    // Skips ends marked -1. A test that closes an end itself must mark it so, or the number would
    // be closed a second time, perhaps after something else had received it.
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
};

TEST(LoopDispatcher, SocketNotifiersReportReadingWritingAndTheHangUpOnlyWhileEnabled)
{
    TestLoop loop;
    SocketPair pair;
    std::unique_ptr<QSocketNotifier> reader, writer;
    int reads = 0;
    int writes = 0;
    qintptr readFd = -1;
    std::string got;
    loop.Run([&] {
        reader = std::make_unique<QSocketNotifier>(pair.fd[0], QSocketNotifier::Read);
        QObject::connect(reader.get(), &QSocketNotifier::activated, reader.get(), [&](QSocketDescriptor fd) {
            ++reads;
            readFd = fd;
            char buf[64];
            // The bytes must be taken here: the notifier fires as long as data waits, so leaving
            // them would activate it again on each pass.
            const ssize_t n = ::read(pair.fd[0], buf, sizeof buf);
            if (n > 0)
                got.append(buf, static_cast<std::size_t>(n));
            // End of file keeps a socket readable for good. Switching the notifier off ends the
            // repeated activations and is also the sign that the test waits for.
            if (n == 0)
                reader->setEnabled(false); // the peer hung up
        });
        // A socket with room in its buffer is writable all the time, so the handler disables its
        // own notifier and the count must stay at 1.
        writer = std::make_unique<QSocketNotifier>(pair.fd[0], QSocketNotifier::Write);
        QObject::connect(writer.get(), &QSocketNotifier::activated, writer.get(), [&] {
            ++writes;
            writer->setEnabled(false);
        });
    });
    ASSERT_EQ(::write(pair.fd[1], "ping", 4), 4);
    ASSERT_TRUE(loop.RunUntil([&] { return got == "ping" && writes == 1; }));
    EXPECT_EQ(readFd, pair.fd[0]);

    // Disabled, it hears nothing; enabled again, it hears what came meanwhile.
    loop.Run([&] { reader->setEnabled(false); });
    ASSERT_EQ(::write(pair.fd[1], "pong", 4), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int readsWhileOff = 0;
    loop.Run([&] {
        readsWhileOff = reads;
        reader->setEnabled(true);
    });
    // Only "ping" has been heard. The count was copied on the loop before the notifier was enabled
    // again, so "pong" cannot have slipped in.
    EXPECT_EQ(readsWhileOff, 1);
    ASSERT_TRUE(loop.RunUntil([&] { return got == "pingpong"; }));

    ::close(pair.fd[1]);
    // Keeps the destructor from closing this number again.
    pair.fd[1] = -1;
    EXPECT_TRUE(loop.RunUntil([&] { return !reader->isEnabled(); }));
    EXPECT_EQ(writes, 1);
    // Both notifiers watch a descriptor that the pair closes when it is destroyed, so they go
    // first, and on the loop's own thread.
    loop.Run([&] {
        reader.reset();
        writer.reset();
    });
}

TEST(LoopDispatcher, ANotifierDeletedByAnotherOfTheSameDescriptorInTheSameEventIsNotActivated)
{
    TestLoop loop;
    SocketPair pair;
    // Plain pointers, because the handlers delete the notifiers themselves; nothing remains to be
    // freed after a run that went well.
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
    int writerActivations = 0;
    bool readerRan = false;
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1); // readable and writable at once
    loop.Run([&] {
        reader = new QSocketNotifier(pair.fd[0], QSocketNotifier::Read);
        writer = new QSocketNotifier(pair.fd[0], QSocketNotifier::Write);
        QObject::connect(writer, &QSocketNotifier::activated, writer, [&] { ++writerActivations; });
        // The count of 0 also depends on reading being reported before writing: were the writer
        // activated first, it would have counted before this handler could delete it.
        QObject::connect(reader, &QSocketNotifier::activated, reader, [&] {
            readerRan = true;
            delete writer;
            writer = nullptr;
            delete reader; // itself, inside its own activation, as Qt allows
            reader = nullptr;
        });
    });
    ASSERT_TRUE(loop.RunUntil([&] { return readerRan; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // An empty call as a last round trip: the loop has been through another pass, and its writes
    // are visible here.
    loop.Run([] {});
    EXPECT_EQ(writerActivations, 0);
}

// What the loop's pollers are told.
struct PipeWatcher final : Poller::Watcher {
    int fd;
    int ready = 0;
    int deferred = 0;
    Poller* poller = nullptr;
    explicit PipeWatcher(int f) : fd(f) {}
    // Reads until the non-blocking socket is empty, so the same byte is not reported twice, and
    // then asks the poller for a Deferred call. One byte should thus add one to each counter.
    void Ready(std::uint32_t) override
    {
        char buf[16];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ++ready;
        poller->Defer(this);
    }
    void Deferred() override { ++deferred; }
};

TEST(LoopDispatcher, ThePollerOfATestLoopWaitsInTheDispatchersOwnSet)
{
    // -1 selects Qt's own dispatcher, for which the spin value is not used; 0 and the default run
    // the LoopDispatcher.
    for (const int spin : {-1, 0, LoopDispatcher::DefaultSpinMicroseconds}) {
        const bool loopDispatcher = spin >= 0;
        SCOPED_TRACE(loopDispatcher ? "LoopDispatcher spinning " + std::to_string(spin) + " us" : "Qt's dispatcher");
        TestLoop loop(loopDispatcher, spin);
        SocketPair pair;
        std::unique_ptr<Poller> poller;
        std::unique_ptr<PipeWatcher> watcher;
        // Starts as the opposite of what is expected, so the check fails if the answer was never
        // fetched.
        bool shares = !loopDispatcher;
        loop.Run([&] {
            poller = std::make_unique<Poller>();
            shares = poller->SharesDispatcherSet();
            watcher = std::make_unique<PipeWatcher>(pair.fd[0]);
            watcher->poller = poller.get();
            poller->Add(pair.fd[0], EPOLLIN, watcher.get());
        });
        EXPECT_EQ(shares, loopDispatcher);
        // Waiting for each byte's deferred call before writing the next keeps events from merging,
        // so both counters must equal the round.
        for (int k = 1; k <= 3; ++k) {
            ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
            ASSERT_TRUE(loop.RunUntil([&] { return watcher->deferred == k; }));
            EXPECT_EQ(watcher->ready, k);
        }
        // The poller was given a bare pointer to the watcher, so the descriptor is removed before
        // the watcher goes, and the poller itself goes last.
        loop.Run([&] {
            poller->Remove(pair.fd[0]);
            watcher.reset();
            poller.reset();
        });
    }
}

// The parameter is the dispatcher's spin time in microseconds.
class LoopDispatcherSpin : public ::testing::TestWithParam<int> {};

TEST_P(LoopDispatcherSpin, TheKernelsSocketsAndNameLookupsWorkOnALoopThread)
{
    TestLoop loop(true, GetParam());
    std::unique_ptr<SocketFactory> factory;
    // Declared before the socket families, which hold pointers to them.
    test::Recorder serverEvents, clientEvents;
    std::unique_ptr<SocketFamily> server, client;
    std::unique_ptr<NameLookup> lookup;
    std::string resolved;
    bool answered = false;
    loop.Run([&] {
        factory = MakeEpollSockets();
        server = std::make_unique<SocketFamily>(*factory, &serverEvents);
        client = std::make_unique<SocketFamily>(*factory, &clientEvents);
        server->Add();
        serverEvents.family = server.get();
        // The accepted connection goes to member 1, so member 0 can go on listening.
        serverEvents.acceptInto = 1;
        (*server)(0).SetLocalAddress("127.0.0.1");
        (*server)(0).SetLocalPort(0);
        // Port 0 lets the kernel choose a free port, so the client can ask for the number only
        // once listening has begun.
        ASSERT_TRUE((*server)(0).Listen());
        (*client)(0).Connect("127.0.0.1", (*server)(0).LocalPort());
        lookup = std::make_unique<NameLookup>(QStringLiteral("localhost"), nullptr, [&](const QHostInfo& info) {
            answered = true;
            if (!info.addresses().isEmpty())
                resolved = info.addresses().first().toString().toStdString();
        });
    });
    // Both ends must be ready: the client may learn of its connection before the server has
    // accepted it.
    ASSERT_TRUE(
        loop.RunUntil([&] { return clientEvents.Count("connect") == 1 && (*server)(1).State() == sckConnected; }));
    loop.Run([&] { (*client)(0).SendData("request"); });
    ASSERT_TRUE(loop.RunUntil([&] { return serverEvents.received == "request"; }));
    loop.Run([&] { (*server)(1).SendData("answer"); });
    ASSERT_TRUE(loop.RunUntil([&] { return clientEvents.received == "answer"; }));
    // The lookup depends on the machine's resolver and gets 10 s where the default is 5.
    EXPECT_TRUE(loop.RunUntil([&] { return answered; }, 10000));
    EXPECT_FALSE(resolved.empty());
    // Torn down in reverse order on the loop's thread; the factory goes last because both families
    // were built on a reference to it.
    loop.Run([&] {
        lookup.reset();
        client.reset();
        server.reset();
        factory.reset();
    });
}

// Runs the whole exchange twice, once with no spin and once with the default.
INSTANTIATE_TEST_SUITE_P(SleepingAtOnceOrAfterASpin, LoopDispatcherSpin,
                         ::testing::Values(0, LoopDispatcher::DefaultSpinMicroseconds));

} // namespace
} // namespace vp::platform

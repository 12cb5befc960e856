// Calls posted to a mailbox from other threads: where and in which order they run, what they
// see of their poster's writes, and what becomes of those still waiting when it goes. Built
// with ThreadSanitizer (scripts/tsan.sh) the first test also shows that the hand-over is one
// it sees: a poster's writes read by its calls are not reported.
#include "platform/Mailbox.h"
#include "tests/support/Loopback.h"

#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vp::platform {
namespace {

using test::RunUntil;

TEST(Mailbox, CallsFromOtherThreadsRunOnItsThreadInTheirPostersOrderSeeingWhatThePosterWrote)
{
    constexpr int Posters = 3;
    constexpr int Calls = 2000;
    Mailbox mailbox;
    struct Received {
        int poster;
        int sequence;
        std::string payload;
        bool onMailboxThread;
    };
    std::vector<Received> received; // touched on this thread alone, by the calls
    QThread* const home = QThread::currentThread();

    std::vector<std::thread> posters;
    for (int p = 0; p < Posters; ++p) {
        posters.emplace_back([&mailbox, &received, home, p] {
            for (int i = 0; i < Calls; ++i) {
                // Written here, on the heap, and read only by the call.
                auto payload = std::make_unique<std::string>(std::to_string(p) + ":" + std::to_string(i) +
                                                             std::string(40, static_cast<char>('a' + i % 26)));
                mailbox.Post([&received, home, p, i, text = std::shared_ptr<std::string>(std::move(payload))] {
                    received.push_back({p, i, *text, QThread::currentThread() == home});
                });
            }
        });
    }
    const bool all = RunUntil([&] { return received.size() == std::size_t{Posters * Calls}; }, 30000);
    for (std::thread& t : posters)
        t.join();
    ASSERT_TRUE(all) << received.size() << " of " << Posters * Calls << " calls ran";

    std::vector<int> next(Posters, 0);
    for (const Received& r : received) {
        ASSERT_TRUE(r.onMailboxThread);
        ASSERT_EQ(r.sequence, next[r.poster]) << "poster " << r.poster << " out of order";
        ++next[r.poster];
        EXPECT_EQ(r.payload, std::to_string(r.poster) + ":" + std::to_string(r.sequence) +
                                 std::string(40, static_cast<char>('a' + r.sequence % 26)));
    }
}

TEST(Mailbox, CallsStillWaitingWhenItGoesNeverRunAndAreFreed)
{
    auto mailbox = std::make_unique<Mailbox>();
    auto held = std::make_shared<int>(0);
    int ran = 0;
    std::thread poster([&] {
        for (int i = 0; i < 10; ++i)
            mailbox->Post([&ran, held] { ++ran; });
    });
    poster.join();
    EXPECT_EQ(held.use_count(), 11);
    mailbox.reset(); // before the event loop ran any of them
    EXPECT_EQ(held.use_count(), 1);
    test::RunFor(50);
    EXPECT_EQ(ran, 0);
}

} // namespace
} // namespace vp::platform

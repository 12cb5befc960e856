#include "cache/IndexChanges.h"

#include <functional>
#include <gtest/gtest.h>

namespace vp {
namespace {

// A stamp tells whether what was read of a resource is still what the index holds (good and
// current) and, apart from that, whether its body files are (bodies good and current): a 304's
// renewal of a copy's header moves the first and leaves the second.
TEST(IndexChanges, ARenewalMovesTheResourceButNotItsBodies)
{
    struct Case {
        const char* change;
        std::function<void(IndexChanges&)> begin, end;
        bool current, bodiesCurrent;
    };
    const Case cases[] = {
        {"none", [](IndexChanges&) {}, [](IndexChanges&) {}, true, true},
        {"a renewal", [](IndexChanges& c) { c.Begin("h/a", false); }, [](IndexChanges& c) { c.End("h/a", false); },
         false, true},
        {"a store", [](IndexChanges& c) { c.Begin("h/a"); }, [](IndexChanges& c) { c.End("h/a"); }, false, false},
        {"a clear", [](IndexChanges& c) { c.BeginAll(); }, [](IndexChanges& c) { c.EndAll(); }, false, false},
        {"another resource's store", [](IndexChanges& c) { c.Begin("h/other-resource"); },
         [](IndexChanges& c) { c.End("h/other-resource"); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        IndexChanges changes;
        const IndexChanges::Stamp before = changes.Of("h/a");
        ASSERT_TRUE(before.good && before.bodiesGood);
        c.begin(changes);
        const IndexChanges::Stamp during = changes.Of("h/a");
        c.end(changes);
        EXPECT_EQ(changes.Current("h/a", before), c.current);
        EXPECT_EQ(changes.BodiesCurrent("h/a", before), c.bodiesCurrent);
        // Taken while the change was under way: good only for what it does not touch.
        EXPECT_EQ(during.good, c.current);
        EXPECT_EQ(during.bodiesGood, c.bodiesCurrent);
    }
}

} // namespace
} // namespace vp

/*
 * Checks the in-memory store of recently used copies, which holds the index rows of a resource
 * together with their parsed headers and, up to a separate limit, their open body files. Rows go
 * in for a whole resource at once and leave the same way, whether by eviction, by Forget or
 * through the name of one variant's file. The tests build their rows with one helper, so that a
 * lookup can be compared field by field with what was kept.
 */
#include "CacheTestSupport.h"
#include "cache/RecentCopies.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace vp {
namespace {

// The vary values are part of the file name, so two variants of one resource have different files:
// "h/a" with "v" is named "av".
CacheRow RowOf(const std::string& resource, const std::string& varyValues = {})
{
    CacheRow row;
    row.Resource = resource;
    row.RW_Path = "/c/h/";
    row.RW_Name = resource.substr(resource.find('/') + 1) + varyValues;
    row.Vary_Values = varyValues;
    row.Response_Header = "HTTP/1.1 200 OK\r\nETag: \"" + resource + "\"\r\n";
    row.Date_Stored = test::T0;
    row.Complete = true;
    return row;
}

TEST(RecentCopies, KeepsAtMostItsBoundAndLetsTheLeastRecentlyUsedGoFirst)
{
    RecentCopies recent;
    for (std::size_t n = 0; n < MaxRecentCopies; ++n)
        recent.Keep("h/" + std::to_string(n), {RowOf("h/" + std::to_string(n))});
    EXPECT_EQ(recent.Copies(), MaxRecentCopies);
    ASSERT_NE(recent.Find("h/0"), nullptr); // now the most recently used
    // The bound counts copies, not resources. With the store full, these two rows push out two
    // single-copy resources, h/1 and h/2, since the Find above moved h/0 out of the way.
    recent.Keep("h/new", {RowOf("h/new", "a"), RowOf("h/new", "b")});
    EXPECT_EQ(recent.Copies(), MaxRecentCopies);
    EXPECT_NE(recent.Find("h/0"), nullptr);
    EXPECT_EQ(recent.Find("h/1"), nullptr);
    EXPECT_EQ(recent.Find("h/2"), nullptr);
    EXPECT_NE(recent.Find("h/3"), nullptr);
    const auto* copies = recent.Find("h/new");
    ASSERT_NE(copies, nullptr);
    ASSERT_EQ(copies->size(), 2u);
    EXPECT_EQ((*copies)[0]->Row.Vary_Values, "a") << "in the order the index gave them";
    EXPECT_EQ((*copies)[1]->Stored->Header.ETag, "\"h/new\"");

    // A resource of too many variants, or of none, is not kept at all.
    std::vector<CacheRow> many;
    // The <= gives one row more than MaxRecentVariants.
    for (std::size_t n = 0; n <= MaxRecentVariants; ++n)
        many.push_back(RowOf("h/many", std::to_string(n)));
    recent.Keep("h/many", many);
    EXPECT_EQ(recent.Find("h/many"), nullptr);
    recent.Keep("h/0", {});
    EXPECT_EQ(recent.Find("h/0"), nullptr) << "keeping nothing forgets what was kept";
    // Only h/new holds two copies, so there is one copy more than there are resources.
    EXPECT_EQ(recent.Copies(), recent.Resources() + 1);
}

TEST(RecentCopies, ACopyIsFoundOnlyForTheSameRowAndForgottenByItsFile)
{
    RecentCopies recent;
    const CacheRow row = RowOf("h/a");
    recent.Keep("h/a", {row, RowOf("h/a", "v")});
    recent.Keep("h/b", {RowOf("h/b")});
    ASSERT_NE(recent.CopyOf(row), nullptr);
    // Each change alters a single field of the kept row, and any one of them is enough for CopyOf
    // to find nothing.
    for (auto change : std::initializer_list<void (*)(CacheRow&)>{
             [](CacheRow& r) { r.Date_Stored.seconds += 1; }, [](CacheRow& r) { r.Request_Time.seconds += 1; },
             [](CacheRow& r) { r.Response_Header += "Age: 1\r\n"; }, [](CacheRow& r) { r.RW_Name += "x"; },
             [](CacheRow& r) { r.Content_Length += 1; }, [](CacheRow& r) { r.Vary_Values = "w"; }}) {
        CacheRow other = row;
        change(other);
        EXPECT_EQ(recent.CopyOf(other), nullptr) << other.FullPath();
    }
    // Use order and last use are not part of that comparison: the unchanged `row` still finds the
    // copy after both were updated.
    recent.Used("h/a", row.FullPath(), test::At(9), 77);
    EXPECT_EQ(recent.CopyOf(row)->Row.Use_Order, 77);
    EXPECT_EQ(recent.CopyOf(row)->Row.Last_Used, test::At(9));

    recent.ForgetFile(RowOf("h/a", "v").FullPath());
    EXPECT_EQ(recent.Find("h/a"), nullptr) << "the whole resource is read again";
    EXPECT_NE(recent.Find("h/b"), nullptr);
    recent.Forget("h/b");
    EXPECT_EQ(recent.Resources(), 0u);
    EXPECT_EQ(recent.Copies(), 0u);
}

TEST(RecentCopies, KeepsBodyFilesOpenOnlyUpToTheirLimit)
{
    RecentCopies recent;
    recent.SetBodyFileLimit(2);
    recent.Keep("h/a", {RowOf("h/a"), RowOf("h/a", "v")});
    recent.Keep("h/b", {RowOf("h/b")});
    auto open = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
    // This copies the list of pointers, so the copies outlive Forget and Clear below and their
    // Body can still be looked at.
    const auto a = *recent.Find("h/a");
    const auto b = *recent.Find("h/b");
    EXPECT_TRUE(recent.KeepBody(*a[0], open()));
    EXPECT_TRUE(recent.KeepBody(*a[0], open())) << "a copy's new file takes the place of its old one";
    EXPECT_TRUE(recent.KeepBody(*a[1], open()));
    // Two files are open, those of a[0] and a[1], as the replacement for a[0] did not count twice.
    // A third copy's file is therefore refused.
    EXPECT_FALSE(recent.KeepBody(*b[0], open()));
    EXPECT_FALSE(b[0]->Body.IsOpen());
    EXPECT_EQ(recent.BodyFiles(), 2u);

    recent.DropBody(*a[1]);
    EXPECT_FALSE(a[1]->Body.IsOpen());
    // Dropping a[1]'s file freed a place, so the file refused before is now accepted.
    EXPECT_TRUE(recent.KeepBody(*b[0], open()));
    recent.Forget("h/a");
    EXPECT_FALSE(a[0]->Body.IsOpen()) << "a forgotten copy closes its file, also while still referred to";
    EXPECT_EQ(recent.BodyFiles(), 1u);
    recent.Clear();
    EXPECT_FALSE(b[0]->Body.IsOpen());
    EXPECT_EQ(recent.BodyFiles(), 0u);
}

} // namespace
} // namespace vp

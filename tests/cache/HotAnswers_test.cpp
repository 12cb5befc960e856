// The cache store's answers from the bodies it keeps in memory (HotBodies): which bodies are
// kept, that an answer from memory is the stored octets and reads no file, and that a copy
// that changed is never answered from what memory held of it. A test that must tell where an
// answer came from overwrites the body file in place behind the store's back: the octets from
// memory are the ones stored, those from the file the overwritten ones.
#include "CacheHits.h"
#include "CacheTestSupport.h"
#include "cache/CacheStore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vp {
namespace {

using test::At;
using test::GetRequest;
using test::OkHeader;
using test::OkResponse;
using test::T0;

std::string Pattern(std::size_t size, char salt = 0)
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + i / 251 + static_cast<std::size_t>(salt)) & 0xff);
    return out;
}

std::string Flipped(std::string octets)
{
    for (char& c : octets)
        c = static_cast<char>(~static_cast<unsigned char>(c));
    return octets;
}

// Overwrites the body file in place, the same file and length, with its octets turned over.
void Tamper(const std::string& path)
{
    const std::string turned = Flipped(test::ReadFile(path));
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, turned.data(), turned.size(), 0), static_cast<ssize_t>(turned.size()));
    ::close(fd);
}

class HotAnswers : public test::OneStoreTest {
protected:
    void SetUp() override
    {
        settings.CacheMemoryMiB = 32;
        OneStoreTest::SetUp();
    }
    // Stores `body` for `url` in pieces of at most `piece` octets; chunked: without a Content-Length.
    bool Store(const std::string& url, const std::string& body, std::size_t piece = 65536, bool chunked = false,
               DateTime now = T0)
    {
        const auto length = static_cast<std::int32_t>(body.size());
        ResponseHeaderRecord response = OkResponse(chunked ? 0 : length);
        const std::string header =
            chunked ? "HTTP/1.1 200 OK\r\nCache-Control: max-age=600\r\nTransfer-Encoding: chunked\r\n"
                    : OkHeader(length);
        if (!store->Cache_Resource_Append(1, GetRequest(url), response, header, now).Stored)
            return false;
        for (std::size_t at = 0; at < body.size(); at += piece)
            if (!store->Cache_Body_Write(1, std::string_view(body).substr(at, piece), now))
                return false;
        return store->Cache_Body_Finish(1).Stored;
    }
    CacheRow Row(const std::string& url)
    {
        CacheRow row;
        EXPECT_TRUE(store->Resource_Exist_Into_Cache(GetRequest(url), row)) << url;
        return row;
    }
    // The answer for `row`: whether its body came in memory, and its octets.
    std::pair<bool, std::string> Answer(const CacheRow& row, DateTime now = At(1))
    {
        CachedAnswer answer = store->Cache_Answer_Open(row, now);
        if (answer.outcome != CachedAnswer::Outcome::Ready)
            return {false, "(" + answer.Reason + ")"};
        const bool inMemory = answer.Body.InMemory();
        return {inMemory, test::SentOctets(answer.Body)};
    }
};

TEST_F(HotAnswers, ABodyUpTo256KiBIsAnsweredFromMemoryAsStoredAndALargerOneFromItsFile)
{
    struct Case {
        const char* url;
        std::size_t size;
        std::size_t piece;
        bool chunked;
        bool inMemory;
    } cases[] = {
        {"h/small", 5000, 1000, false, true},
        {"h/chunked", 70000, 4096, true, true}, // no length told: gathered as it comes
        {"h/max", MaxHotBodySize, 65536, false, true},
        {"h/over", MaxHotBodySize + 1, 65536, false, false},
        {"h/over-chunked", MaxHotBodySize + 1, 65536, true, false},
        {"h/empty", 0, 1, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        const std::string body = Pattern(k.size, static_cast<char>(k.size));
        ASSERT_TRUE(Store(k.url, body, k.piece, k.chunked));
        const CacheRow row = Row(k.url);
        Tamper(row.FullPath());
        for (int n = 0; n < 2; ++n) {
            const auto [inMemory, octets] = Answer(row);
            EXPECT_EQ(inMemory, k.inMemory);
            EXPECT_TRUE(octets == (k.inMemory ? body : Flipped(body))) << "answer " << n;
        }
    }
    EXPECT_LE(store->HotBodyBytes(), 4 * (MaxHotBodySize + 1024));
    EXPECT_GE(store->HotBodyBytes(), 5000 + 70000 + MaxHotBodySize);
}

TEST_F(HotAnswers, ACopyFirstReadFromItsFileIsAnsweredFromMemoryFromThenOn)
{
    const std::string body = Pattern(30000);
    ASSERT_TRUE(Store("h/a", body));
    Reopen(); // memory starts empty; the copy is on disk
    const CacheRow row = Row("h/a");
    Tamper(row.FullPath());
    EXPECT_TRUE(Answer(row).second == Flipped(body)) << "the first answer reads the file";
    Tamper(row.FullPath()); // the file as stored again
    EXPECT_TRUE(Answer(row).second == Flipped(body)) << "the next ones do not read it";
    EXPECT_EQ(store->HotBodyBytes(), static_cast<std::int64_t>(body.size() + row.Resource.size()) + HotEntryOverhead);

    // Off: nothing is kept, every answer reads the file.
    settings.CacheMemoryMiB = 0;
    Reopen();
    for (int n = 0; n < 2; ++n)
        EXPECT_TRUE(Answer(row) == std::make_pair(false, body));
    EXPECT_EQ(store->HotBodyBytes(), 0);
}

// Replaced, renewed, removed, invalidated, evicted from the disk, cleared: a body in memory is
// only ever answered for the very copy it was stored with.
TEST_F(HotAnswers, ACopyThatChangedIsNeverAnsweredFromWhatMemoryHeld)
{
    ASSERT_TRUE(Store("h/a", Pattern(20000, 1)));
    const CacheRow first = Row("h/a");
    ASSERT_TRUE(Answer(first).first);
    // Stored anew in the same second with a body of the same length: only the octets differ.
    const std::string second = Pattern(20000, 2);
    ASSERT_TRUE(Store("h/a", second));
    const auto stale = Answer(first);
    EXPECT_TRUE(stale.second == "(forwarded: the copy changed while it was opened)")
        << "the old row names neither the new body nor the old one any more: " << stale.second.substr(0, 60);
    const CacheRow now = Row("h/a");
    EXPECT_NE(now.Body_Serial, first.Body_Serial);
    EXPECT_TRUE(Answer(now) == std::make_pair(true, second));

    // A 304 renews the header and keeps the body: still answered from memory.
    CacheRow renewed = now;
    ASSERT_TRUE(store->Cache_Resource_Refresh(renewed, "HTTP/1.1 304 Not Modified\r\nCache-Control: max-age=900\r\n",
                                              At(5), At(6)));
    EXPECT_EQ(renewed.Body_Serial, now.Body_Serial);
    Tamper(renewed.FullPath());
    EXPECT_TRUE(Answer(Row("h/a"), At(7)) == std::make_pair(true, second));
    Tamper(renewed.FullPath());

    ASSERT_TRUE(store->Cache_Resource_Delete(Row("h/a")));
    EXPECT_EQ(store->HotBodyBytes(), 0);
    EXPECT_FALSE(Answer(renewed).first);

    ASSERT_TRUE(Store("h/b", Pattern(1000, 3)));
    const CacheRow b = Row("h/b");
    EXPECT_EQ(store->Cache_Invalidate("h/b"), 1);
    EXPECT_EQ(store->HotBodyBytes(), 0);
    EXPECT_FALSE(Answer(b).first);

    ASSERT_TRUE(Store("h/c", Pattern(1000, 4)));
    ASSERT_TRUE(store->Clear_Cache());
    EXPECT_EQ(store->HotBodyBytes(), 0);
}

TEST_F(HotAnswers, ACopyRemovedToStayWithinCacheSizeMiBLeavesMemoryToo)
{
    settings.CacheSizeMiB = 1;
    Reopen();
    for (const char* url : {"h/0", "h/1", "h/2", "h/3", "h/4"}) // 5 x 250,000 octets: the first one goes
        ASSERT_TRUE(Store(url, Pattern(250000, url[2])));
    CacheRow gone;
    EXPECT_FALSE(store->Resource_Exist_Into_Cache(GetRequest("h/0"), gone));
    EXPECT_EQ(store->HotBodyBytes(), 4 * (250000 + 3 + HotEntryOverhead));
}

TEST_F(HotAnswers, EveryStoreOfTheIndexAnswersFromTheOneBudget)
{
    Settings otherSettings = settings;
    std::unique_ptr<CacheStore> other = store->OpenSibling(otherSettings);
    ASSERT_NE(other, nullptr);
    const std::string body = Pattern(40000);
    ASSERT_TRUE(Store("h/a", body));
    CacheRow row;
    ASSERT_TRUE(other->Resource_Exist_Into_Cache(GetRequest("h/a"), row));
    Tamper(row.FullPath());
    CachedAnswer answer = other->Cache_Answer_Open(row, At(1));
    ASSERT_EQ(answer.outcome, CachedAnswer::Outcome::Ready);
    EXPECT_TRUE(answer.Body.InMemory());
    EXPECT_TRUE(test::SentOctets(answer.Body) == body) << "what the first store gathered";
    EXPECT_EQ(other->HotBodyBytes(), store->HotBodyBytes());
    other.reset();
}

} // namespace
} // namespace vp

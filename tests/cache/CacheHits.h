// Hits and stores as the engine makes them, on any CacheStore: for the store's own tests and
// for those of several stores sharing one index.
#pragma once

#include "CacheTestSupport.h"
#include "cache/CacheStore.h"
#include "cache/Freshness.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace vp::test {

// A store opened on the cache database of `folder`, with plenty of room on its disk.
inline std::unique_ptr<CacheStore> OpenedStore(Settings& settings, const std::string& folder)
{
    CacheStoreHooks hooks;
    hooks.FreeSpace = [](const std::string&) { return std::optional<std::uint64_t>(8ull << 30); };
    auto store = std::make_unique<CacheStore>(settings, folder, hooks);
    EXPECT_TRUE(store->Open()) << store->StatusText();
    return store;
}

// A test of one store on a cache database of its own; Reopen as after a restart.
class OneStoreTest : public ::testing::Test {
protected:
    TempFolder app;
    Settings settings;
    std::unique_ptr<CacheStore> store;

    void SetUp() override
    {
        MakeCacheDatabase(app.Path());
        Reopen();
    }
    void Reopen()
    {
        store.reset();
        store = OpenedStore(settings, app.Path());
        ASSERT_TRUE(store->IsOpen());
    }
};

// The request header block of a GET for http://h/a with extra lines.
inline std::string RequestFor(const std::string& lines)
{
    return "GET http://h/a HTTP/1.1\r\nHost: h\r\n" + lines;
}

// A hit as the engine makes it: the row found, its stored header, the answer opened and its
// body read whole. "(none)" on a miss; otherwise the body, or how the answer ended.
struct Hit {
    std::string body;
    std::string header;
};
inline Hit ServedHit(CacheStore& store, const std::string& url, DateTime now, const std::string& requestLines = {})
{
    CacheRow row;
    if (!store.Resource_Exist_Into_Cache(GetRequest(url), row, requestLines.empty() ? "" : RequestFor(requestLines)))
        return {"(none)", {}};
    const std::shared_ptr<const StoredResponse> stored = store.Cache_Stored_Response(row);
    EXPECT_EQ(stored->Header.ETag, Stored_Response_Of(row).Header.ETag);
    CachedAnswer answer = store.Cache_Answer_Open(row, *stored, now);
    if (answer.outcome == CachedAnswer::Outcome::Missing)
        return {"(missing)", {}};
    if (answer.outcome == CachedAnswer::Outcome::Inconsistent)
        return {"(inconsistent)", {}};
    // Read as the engine sends it: from the reader's position, not the descriptor's offset.
    if (answer.Body.InMemory())
        return {std::string(answer.Body.Take(answer.Body.Length())), answer.Header};
    const std::int64_t from = answer.Body.Position();
    std::string body(static_cast<std::size_t>(answer.Body.Length() - from), '\0');
    const platform::UniqueFd fd(answer.Body.Release());
    EXPECT_EQ(::pread(fd.Get(), body.data(), body.size(), from), static_cast<ssize_t>(body.size()));
    return {body, answer.Header};
}

// Stores `body` for `url` on `slot` as the response path would: header (with extra lines),
// body, end.
inline StoreOutcome StoreBody(CacheStore& store, const std::string& url, const std::string& body, int slot = 1,
                              DateTime now = T0, const std::string& extraLines = {})
{
    const auto length = static_cast<std::int32_t>(body.size());
    StoreOutcome outcome =
        store.Cache_Resource_Append(slot, GetRequest(url), OkResponse(length), OkHeader(length, extraLines), now);
    if (!outcome.Stored)
        return outcome;
    if (!store.Cache_Body_Write(slot, body, now))
        return {false, {}, store.LastDropReason()};
    return store.Cache_Body_Finish(slot);
}

// A 304 with extra lines validated `row` (a copy of it is refreshed) at At(3), its request
// sent at At(2).
inline bool RefreshedBy304(CacheStore& store, CacheRow row, const std::string& lines)
{
    return store.Cache_Resource_Refresh(row, "HTTP/1.1 304 Not Modified\r\n" + lines, At(2), At(3));
}

} // namespace vp::test

// Helpers for the cache tests: a cache database made in a temporary application folder
// (TempFolder.h) from the repository's schema, and header records as the parsers would fill them.
#pragma once

#include "cache/CacheAnswer.h"
#include "http/HttpDate.h"
#include "http/RequestHeader.h"
#include "http/ResponseHeader.h"
#include "platform/Database.h"
#include "tests/support/TempFolder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace vp::test {

namespace fs = std::filesystem;

// What the sender of a cached answer gets from `body`: the octets from its position to its
// length, read from the descriptor it hands over (fewer when the file is shorter now), or
// those it holds in memory.
inline std::string SentOctets(CacheBodyReader& body)
{
    if (body.InMemory())
        return std::string(body.Take(body.Length()));
    const std::int64_t first = body.Position();
    std::string out(static_cast<std::size_t>(body.Length() - first), '\0');
    const int fd = body.Release();
    std::size_t got = 0;
    while (fd >= 0 && got < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(first + got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (fd >= 0)
        ::close(fd);
    out.resize(got);
    return out;
}

inline std::string SourcePath(const std::string& relative)
{
    return std::string(VP_SOURCE_DIR) + "/" + relative;
}

// The empty cache database, as the build delivers it, in `folder`.
inline void MakeCacheDatabase(const std::string& folder, std::string schema = ReadFile(SourcePath("cache/schema.sql")))
{
    ASSERT_EQ(platform::CreateDatabaseFile(folder + "/veskProxyS.mdb", schema), platform::DbOk);
}

// A GET for http://<url> as the request parser records it.
inline RequestHeaderRecord GetRequest(const std::string& url)
{
    RequestHeaderRecord request;
    request.Method = "GET";
    request.Url = url;
    request.CacheKey = url;
    request.Host = url.substr(0, url.find('/'));
    return request;
}

// A 200 response with a Content-Length and max-age=600 (something to reuse it by), as the
// response parser records it.
inline ResponseHeaderRecord OkResponse(std::int32_t contentLength)
{
    ResponseHeaderRecord response;
    response.Version = "HTTP/1.1";
    response.Status_Code = "200";
    response.Reason = "OK";
    response.Content_Length = contentLength;
    response.Content_Type = "text/plain";
    response.CC_Max_Age = 600;
    response.Cache_Control_Exist = true;
    return response;
}

// The header block relayed for OkResponse, plus extra lines (each ending in CR LF).
inline std::string OkHeader(std::int32_t contentLength, const std::string& extra = {})
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=600\r\nContent-Length: " +
           std::to_string(contentLength) + "\r\n" + extra;
}

inline const DateTime T0 = MakeDateTime(2006, 3, 5, 14, 7, 9); // "SUN, 05 MAR 2006 14:07:09 GMT"

inline DateTime At(std::int64_t secondsAfterT0)
{
    return DateTime{T0.seconds + secondsAfterT0};
}

} // namespace vp::test

#include "CacheTestSupport.h"
#include "cache/CacheAnswer.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

using test::At;
using test::T0;

// The header stored for a 404 that a cached answer repeats.
const std::string StoredHeader = "HTTP/1.1 404 Not Found\r\n"
                                 "Date: Sun, 05 Mar 2006 14:07:09 GMT\r\n"
                                 "Server: Apache\r\n"
                                 "Content-Type: text/css\r\n"
                                 "Content-Length: 500\r\n"
                                 "ETag: W/\"abc\"\r\n"
                                 "Last-Modified: Sat, 04 Mar 2006 10:00:00 GMT\r\n"
                                 "Access-Control-Allow-Origin: *\r\n"
                                 "Set-Cookie: id=1; path=/\r\n"
                                 "set-cookie2: id=2\r\n"
                                 "X-Custom: first\r\n"
                                 "\tcontinued\r\n"
                                 "Connection: keep-alive, X-Hop\r\n"
                                 "X-Hop: 1\r\n"
                                 "Keep-Alive: timeout=5\r\n"
                                 "Proxy-Connection: keep-alive\r\n"
                                 "Proxy-Authenticate: Basic\r\n"
                                 "Transfer-Encoding: chunked\r\n"
                                 "TE: trailers\r\n"
                                 "Trailer: X-Sum\r\n"
                                 "Upgrade: h2c\r\n"
                                 "Cache-Control: public,  max-age=600\r\n"
                                 "Expires: Mon, 06 Mar 2006 00:00:00 GMT\r\n"
                                 "Pragma: public\r\n"
                                 "Age: 5\r\n"
                                 "Content-Disposition: attachment; filename=\"a b.css\"\r\n"
                                 "Vary: Accept-Encoding\r\n";

// Left out are the cookies, the fields for one connection only, and X-Hop, which is dropped
// because the stored Connection field names it. Content-Length, Age and Connection are written
// anew at the end. The rest keeps its order and exact text, including the double space in
// Cache-Control and the continued line of X-Custom.
TEST(CacheHeader, TheStoredStatusAndFieldsAsTheOriginSentThemWithAge)
{
    CacheRow row;
    row.Date_Stored = At(0);
    // The same moment as Date_Stored, so the exchange with the origin took no time that could add
    // to the age.
    row.Request_Time = At(0);
    row.Response_Header = StoredHeader;
    // Age: the origin's 5 plus 30 s in the cache.
    EXPECT_EQ(Cache_Header_Create(row, 500, At(30)), "HTTP/1.1 404 Not Found\r\n"
                                                     "Date: Sun, 05 Mar 2006 14:07:09 GMT\r\n"
                                                     "Server: Apache\r\n"
                                                     "Content-Type: text/css\r\n"
                                                     "ETag: W/\"abc\"\r\n"
                                                     "Last-Modified: Sat, 04 Mar 2006 10:00:00 GMT\r\n"
                                                     "Access-Control-Allow-Origin: *\r\n"
                                                     "X-Custom: first\r\n"
                                                     "\tcontinued\r\n"
                                                     "Cache-Control: public,  max-age=600\r\n"
                                                     "Expires: Mon, 06 Mar 2006 00:00:00 GMT\r\n"
                                                     "Pragma: public\r\n"
                                                     "Content-Disposition: attachment; filename=\"a b.css\"\r\n"
                                                     "Vary: Accept-Encoding\r\n"
                                                     "Content-Length: 500\r\n"
                                                     "Age: 35\r\n"
                                                     "Connection: keep-alive\r\n");
}

// The missing Date is filled in from Date_Stored, directly after the status line. The stored
// HTTP/1.0 becomes HTTP/1.1, and the length of 7 comes from the argument.
TEST(CacheHeader, ACopyWithoutDateGetsTheTimeItArrivedInTheHttpForm)
{
    CacheRow row;
    row.Date_Stored = At(0);
    row.Response_Header = "HTTP/1.0 200 OK\r\nETag: \"e\"\r\n";
    // The clock stands 5 seconds before the time of storing, as after a clock change; the age must
    // stop at 0 and not become -5.
    EXPECT_EQ(Cache_Header_Create(row, 7, At(-5)), "HTTP/1.1 200 OK\r\n"
                                                   "Date: Sun, 05 Mar 2006 14:07:09 GMT\r\n"
                                                   "ETag: \"e\"\r\n"
                                                   "Content-Length: 7\r\n"
                                                   "Age: 0\r\n"
                                                   "Connection: keep-alive\r\n");
}

TEST(CacheHeader, NotModifiedCarriesTheCachingFieldsAndNoBody)
{
    CacheRow row;
    row.Date_Stored = At(0);
    // Appended here because StoredHeader has no Content-Location, one of the fields a 304 repeats.
    row.Response_Header = StoredHeader + "Content-Location: /a.css\r\n";
    EXPECT_EQ(Cache_Not_Modified_Create(row, At(10)), "HTTP/1.1 304 Not Modified\r\n"
                                                      "Date: Sun, 05 Mar 2006 14:07:09 GMT\r\n"
                                                      "ETag: W/\"abc\"\r\n"
                                                      "Last-Modified: Sat, 04 Mar 2006 10:00:00 GMT\r\n"
                                                      "Cache-Control: public,  max-age=600\r\n"
                                                      "Expires: Mon, 06 Mar 2006 00:00:00 GMT\r\n"
                                                      "Vary: Accept-Encoding\r\n"
                                                      "Content-Location: /a.css\r\n"
                                                      "Age: 15\r\n"
                                                      "Connection: keep-alive\r\n");
}

TEST(CacheHeader, A304UpdatesTheStoredFieldsInTheirPlace)
{
    const std::string stored = "HTTP/1.1 200 OK\r\n"
                               "Date: Sun, 05 Mar 2006 14:07:09 GMT\r\n"
                               "Cache-Control: max-age=2\r\n"
                               "Content-Type: text/plain\r\n"
                               "Content-Length: 11\r\n"
                               "ETag: \"v1\"\r\n"
                               "X-Old: a\r\n"
                               "X-Old: b\r\n"
                               "Age: 3\r\n";
    const std::string notModified = "HTTP/1.1 304 Not Modified\r\n"
                                    "Date: Sun, 05 Mar 2006 14:09:00 GMT\r\n"
                                    "Cache-Control: max-age=60\r\n"
                                    "Content-Length: 0\r\n"
                                    "Content-Encoding: gzip\r\n"
                                    "Content-Range: bytes 0-3/11\r\n"
                                    "Transfer-Encoding: chunked\r\n"
                                    "Keep-Alive: timeout=5\r\n"
                                    "Connection: close, X-Hop\r\n"
                                    "X-Hop: 1\r\n"
                                    "Set-Cookie: s=2\r\n"
                                    "X-Old: c\r\n"
                                    "X-New: d\r\n"
                                    "Vary: X-Lang\r\n";
    EXPECT_EQ(Cache_Header_Merge(stored, notModified), "HTTP/1.1 200 OK\r\n"
                                                       "Date: Sun, 05 Mar 2006 14:09:00 GMT\r\n"
                                                       "Cache-Control: max-age=60\r\n"
                                                       "Content-Type: text/plain\r\n"
                                                       "Content-Length: 11\r\n"
                                                       "ETag: \"v1\"\r\n"
                                                       "X-Old: c\r\n"
                                                       "X-New: d\r\n"
                                                       "Vary: X-Lang\r\n");
}

// The status line is not part of the result, and an empty header gives an empty text.
TEST(CacheHeader, StoredFieldsDropLinesThatAreNotFields)
{
    // A continuation after a left-out field goes with it; lines without a proper name are dropped.
    EXPECT_EQ(Cache_Stored_Fields("HTTP/1.1 200 OK\r\n"
                                  "Set-Cookie: a=1;\r\n"
                                  " path=/\r\n"
                                  "no colon here\r\n"
                                  "Bad Name: x\r\n"
                                  "X-Ok: 1\r\n"),
              "X-Ok: 1\r\n");
    EXPECT_EQ(Cache_Stored_Fields(""), "");
}

// The header of a page the proxy makes itself: the length is the one passed in, and no-store keeps
// caches from holding the page.
TEST(CacheHeader, StatusHeader)
{
    EXPECT_EQ(Status_Header_Create(200, 1234, T0), "HTTP/1.1 200 OK\r\n"
                                                   "Date: Sun, 05 Mar 2006 14:07:09 GMT\r\n"
                                                   "Server: VeskProxyS\r\n"
                                                   "Content-Length: 1234\r\n"
                                                   "Content-Type: text/html\r\n"
                                                   "Cache-control: no-store\r\n"
                                                   "Connection: Close\r\n");
}

// The sizes include exactly 64 KiB and one octet more, where a reader that works in blocks of that
// size could lose or repeat the last piece, as well as a single octet and an empty file.
TEST(CacheBodyReader, HandsOverTheWholeFileAsOpened)
{
    test::TempFolder temp;
    for (const std::size_t size :
         {std::size_t{100000}, std::size_t{65536}, std::size_t{65537}, std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(size);
        std::string body(size, '\0');
        // The pattern repeats every 251 octets, and 65536 is not a multiple of 251. The second 64
        // KiB therefore starts with 187 and not 0 like the first, so a block sent twice or out of
        // place makes the comparison fail.
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * 7919) % 251);
        const std::string path = temp.Path() + "/body";
        test::WriteFile(path, body);

        CacheBodyReader reader;
        ASSERT_TRUE(reader.Open(path));
        EXPECT_EQ(reader.Length(), static_cast<std::int64_t>(size));
        // An empty file is at its end as soon as it is opened; the others are not.
        EXPECT_EQ(reader.AtEnd(), size == 0);
        // Compared inside EXPECT_TRUE, so a failure does not print up to 100000 octets of binary
        // data.
        EXPECT_TRUE(test::SentOctets(reader) == body);
        EXPECT_TRUE(reader.AtEnd());
        // Once the last octet has been handed over, the file is no longer held open.
        EXPECT_FALSE(reader.IsOpen());
    }
}

// The length is fixed at opening because a sender may already have announced it. After the cut to
// 70000 the reader still says 100000 but delivers only what is there.
TEST(CacheBodyReader, AFileCutAfterOpeningKeepsItsLengthAndHandsOverLess)
{
    test::TempFolder temp;
    const std::string path = temp.Path() + "/body";
    test::WriteFile(path, std::string(100000, 'x'));
    CacheBodyReader reader;
    ASSERT_TRUE(reader.Open(path));
    std::filesystem::resize_file(path, 70000);
    EXPECT_EQ(reader.Length(), 100000); // the sender finds the file short and ends the connection
    EXPECT_EQ(test::SentOctets(reader).size(), 70000u);
    EXPECT_FALSE(reader.Open(temp.Path() + "/missing"));
}

// Limit takes a start and a count. A refused call leaves the reader usable, since the valid one
// after it succeeds on the same open file.
TEST(CacheBodyReader, ALimitHandsOutThatRangeOnly)
{
    test::TempFolder temp;
    const std::string path = temp.Path() + "/body";
    test::WriteFile(path, "0123456789");
    CacheBodyReader reader;
    ASSERT_TRUE(reader.Open(path));
    // 5 + 6 = 11 lies beyond the 10 octets of the file.
    EXPECT_FALSE(reader.Limit(5, 6)) << "past the end of the file";
    EXPECT_FALSE(reader.Limit(-1, 2));
    ASSERT_TRUE(reader.Limit(3, 4));
    EXPECT_EQ(reader.Position(), 3);
    // Length is now the end position, 3 + 4 = 7, not the count of 4; what remains to send is
    // Length less Position.
    EXPECT_EQ(reader.Length(), 7);
    EXPECT_EQ(test::SentOctets(reader), "3456");
    EXPECT_TRUE(reader.AtEnd());
}

} // namespace
} // namespace vp

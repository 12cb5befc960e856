/*
 * Tests the text buffers that collect HTTP messages: a growing string, a header that is searched
 * by field name, and a buffer that splits arriving bytes into header and body. Bytes given to
 * Append gather until the empty line completes the header; after that they go to the body, and
 * once Connected is set to the send queue. The CBuffer tests call ClearBuffer before the first
 * Append, and its argument decides whether the user counts as authorised without further ado.
 */
#include "engine/CBuffer.h"

#include <gtest/gtest.h>

namespace vp {

TEST(CStringBuffer, ReserveGrowsInStepsAndAlwaysExceedsTheAppendedText)
{
    CStringBuffer b;
    b.Append("abc");
    EXPECT_EQ(b.Reserve(), CStringBuffer::ReserveStep - 3);
    // A text exactly as long as the free reserve adds a further step first.
    const std::string exact(b.Reserve(), 'x');
    b.Append(exact);
    // The text is now 3 + (ReserveStep - 3) = ReserveStep characters long, and a full step is free
    // behind it instead of nothing.
    EXPECT_EQ(b.Reserve(), CStringBuffer::ReserveStep);
    // A text longer than reserve + step is kept whole.
    const std::string big(3 * CStringBuffer::ReserveStep + 7, 'y');
    b.Append(big);
    EXPECT_EQ(b.Length(), 3 + exact.size() + big.size());
    EXPECT_EQ(b.Data().substr(0, 3), "abc");
    EXPECT_EQ(b.Data().back(), 'y');
}

TEST(CStringBuffer, GetStringHandsOutTheTextAndKeepsTheReserve)
{
    CStringBuffer b;
    EXPECT_EQ(b.GetString(), "");
    b.Append("hello");
    const std::size_t reserve = b.Reserve();
    EXPECT_EQ(b.GetString(), "hello");
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(b.Reserve(), reserve);
    b.Append("again");
    EXPECT_EQ(b.Data(), "again");
    b.SetData("set");
    EXPECT_EQ(b.Reserve(), 0u);
    b.Clear();
    EXPECT_TRUE(b.Empty());
}

TEST(CHttpHeader, LooksUpWholeFieldNamesOnly)
{
    CHttpHeader h;
    h.ParseHeader("HTTP/1.1 200 OK\r\nX-Content-Length: 99\r\nContent-Length:  42 \r\n");
    // X-Content-Length ends in the wanted name but is another field, so 42 is found and not 99;
    // the blanks around the value are cut off.
    EXPECT_EQ(h.GetHeader("content-length"), "42");
    EXPECT_EQ(h.Length(), 42);
    EXPECT_EQ(h.GetHeader("Length"), "");
    EXPECT_EQ(h.GetHeader(""), h.Header);
    h.ParseHeader("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(h.GetHeader("Content-Length"), "");
    EXPECT_EQ(h.Length(), 0);
}

TEST(IsHeaderStart, KnowsTheSixWords)
{
    struct {
        const char* text;
        bool start;
    } cases[] = {{"GET / HTTP/1.1", true}, {"get x", true},
                 {"POST x", true},         {"HEAD x", true},
                 {"PROPFIND x", true},     {"OPTIONS x", true},
                 {"HTTP x", true},         {"HTTP/1.1 200 OK", false},
                 {"PUT x", false},         {"CONNECT h:443 HTTP/1.1", false},
                 {"GET", false},           {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsHeaderStart(c.text), c.start);
    }
}

TEST(CBuffer, HeaderCompletesAcrossPiecesEvenInsideTheEmptyLine)
{
    const std::string message = "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\nBODY";
    // Every split leaves two pieces that are not empty, among them the cuts between the CR and LF
    // of the empty line and those inside BODY.
    for (std::size_t split = 1; split < message.size(); ++split) {
        SCOPED_TRACE(split);
        CBuffer b;
        b.ClearBuffer(false);
        b.Append(message.substr(0, split));
        b.Append(message.substr(split));
        ASSERT_TRUE(b.HeaderReceived);
        // The header keeps the line end of its last field, while the empty line itself is dropped.
        EXPECT_EQ(b.Header.Data(), "GET http://h/ HTTP/1.1\r\nHost: h\r\n");
        EXPECT_EQ(b.Data.Data(), "BODY");
    }
}

TEST(CBuffer, StatesCollectThenHoldThenQueue)
{
    CBuffer b;
    b.HeaderType = 1;
    b.ClearBuffer(false);
    b.Append("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab");
    ASSERT_TRUE(b.HeaderReceived);
    EXPECT_EQ(b.ResponseHeader.Length(), 3);
    b.Append("c");
    EXPECT_EQ(b.Data.Data(), "abc");
    b.Connected = true;
    b.Append("more");
    EXPECT_EQ(b.SendBuffer.Data(), "more");
}

TEST(CBuffer, AMessageStartDropsAnUnfinishedHeader)
{
    CBuffer b;
    b.ClearBuffer(false);
    b.Append("GET http://old/ HTTP/1.1\r\nHost: old\r\n");
    // The old header has no empty line yet; because this piece starts with a request word, it
    // replaces the old text instead of extending it.
    b.Append("GET http://new/ HTTP/1.1\r\nHost: new\r\n\r\n");
    ASSERT_TRUE(b.HeaderReceived);
    EXPECT_EQ(b.Header.Data(), "GET http://new/ HTTP/1.1\r\nHost: new\r\n");
}

TEST(CBuffer, BareLineFeedsNeverCompleteAHeader)
{
    CBuffer b;
    b.ClearBuffer(false);
    b.Append("GET / HTTP/1.1\nHost: h\n\n");
    EXPECT_FALSE(b.HeaderReceived);
    EXPECT_GT(b.PendingHeaderBytes(), 0u);
}

TEST(CBuffer, ServerAndPortComeFromTheHostLine)
{
    struct {
        const char* header;
        const char* server;
        int port;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: example:8080\r\n", "example", 8080},
        {"GET / HTTP/1.1\r\nHost: example\r\n", "example", 80},
        {"GET / HTTP/1.1\r\nhost: [::1]:81\r\n", "::1", 81},
        {"GET / HTTP/1.1\r\nX-Forwarded-Host: evil\r\nHost: good\r\n", "good", 80},
        // Without a Host line the whole header is taken: the start up to its first colon.
        {"GET http://h/ HTTP/1.1\r\nAccept: x\r\n", "GET http", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        CBuffer b;
        b.ClearBuffer(false);
        // The CR LF added here makes the empty line that completes the header.
        b.Append(std::string(c.header) + "\r\n");
        // A Host line without a port gives 80, and the brackets of an IPv6 address are not part of
        // the server name.
        EXPECT_EQ(b.Server(), c.server);
        EXPECT_EQ(b.Port(), c.port);
    }
}

TEST(CBuffer, ClearBufferAuthorisesOnlyWithoutAuthentication)
{
    CBuffer b;
    b.ClearBuffer(false);
    EXPECT_TRUE(b.AuthorizeUser);
    // Set by hand to show that the next ClearBuffer resets it; passing true also takes the
    // authorisation back.
    b.Rejected = true;
    b.ClearBuffer(true);
    EXPECT_FALSE(b.AuthorizeUser);
    EXPECT_FALSE(b.Rejected);
}

} // namespace vp

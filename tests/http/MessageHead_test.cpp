/*
 * Checks what is read from request and response heads whose bytes arrive in pieces. A table row
 * holds a head as text, and test::Grind gets that text together with a feeding function,
 * FeedRequest or FeedResponse. The feeding function joins the pieces, finds the end of the head,
 * parses it and copies the outcome into a plain struct, which the test compares with the row.
 * Malformed request lines are expected to give a problem text. Response heads instead have folds
 * and blanks before a colon rewritten, with framing.ok false where the body length is in doubt.
 */
#include "http/MessageHead.h"
#include "http/RequestSyntax.h"
#include "tests/http/Grind.h"

#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vp {
namespace {

// What a request head says, as far as the steps after it read it.
struct RequestSeen {
    bool strayEarly = false; // a stray line break was seen while the header still arrived
    bool ended = false;      // the empty line came
    // Empty for a well-formed head, but also when the empty line never came, so it means something
    // only together with ended.
    std::string problem;
    BodyKind kind = BodyKind::None;
    std::int64_t length = 0;
    bool framingOk = true;
    bool wantsClose = false;
    bool upgrade = false;
    // nullopt stands for an absent field and an empty string for a field with nothing behind its
    // colon; the empty_values row relies on the difference.
    std::optional<std::string> proxyAuthorization;
    std::optional<std::string> host;
    // Defaulted, so a member added to the struct joins the comparison by itself, while the stream
    // operator below has to be extended by hand.
    friend bool operator==(const RequestSeen&, const RequestSeen&) = default;
};

// Absent credentials print as "-", which keeps them apart from an empty value, printed as nothing.
std::ostream& operator<<(std::ostream& os, const RequestSeen& s)
{
    return os << "{stray " << s.strayEarly << ", ended " << s.ended << ", problem \"" << s.problem << "\", kind "
              << static_cast<int>(s.kind) << ", length " << s.length << ", close " << s.wantsClose << ", upgrade "
              << s.upgrade << ", credentials " << s.proxyAuthorization.value_or("-") << "}";
}

// Collects request bytes as the engine does: each new piece is looked at for a stray line
// break at once, and the head is read once the empty line has come.
RequestSeen FeedRequest(const std::vector<std::string_view>& pieces)
{
    RequestSeen s;
    std::string collected;
    for (std::string_view piece : pieces) {
        // Steps back one byte, because a CR that ended the previous piece can be judged only with
        // the byte behind it. With "Host: h" and its CR collected, 8 bytes, from is 7 and the CR
        // is looked at again when the LF arrives. The empty check keeps the unsigned size from
        // wrapping at zero.
        const std::size_t from = collected.empty() ? 0 : collected.size() - 1;
        collected += piece;
        // The flag sticks once set. The scan also runs over bytes behind the empty line, so a
        // test's body must hold no line break of its own.
        s.strayEarly = s.strayEarly || HasStrayLineBreak(collected, from);
    }
    const std::size_t end = collected.find("\r\n\r\n");
    if (end == std::string::npos)
        return s;
    s.ended = true;
    // end is the CR that closes the last header line, so end + 2 keeps that line's CR LF and drops
    // the empty line and the body. If the last line is "A: b" and starts at 0, end is 4 and 6
    // bytes are passed.
    const RequestHead head = ParseRequestHead(std::string_view(collected).substr(0, end + 2));
    s.problem = head.problem;
    s.kind = head.framing.kind;
    s.length = head.framing.length;
    s.framingOk = head.framing.ok;
    s.wantsClose = head.wantsClose;
    s.upgrade = head.upgrade;
    s.proxyAuthorization = head.proxyAuthorization;
    // Copied into an owned string, since collected and head both end with this function.
    if (const auto host = head.Host())
        s.host = std::string(*host);
    return s;
}

TEST(RequestHead, LineFormsAcrossEverySplit)
{
    const std::string get = "GET http://h/ HTTP/1.1\r\n";
    const struct {
        const char* name;
        std::string lines;   // behind the request line, up to the empty line
        std::string problem; // what it begins with; empty: well-formed
        bool wantsClose;
        // Expected of refused heads too: the folded_credentials and bare_lf rows want "Basic dTpw"
        // besides their problem text.
        std::optional<std::string> proxyAuthorization;
    } cases[] = {
        {"plain", "Host: h\r\n", "", false, std::nullopt},
        {"names_in_any_case", "hOST: h\r\nPROXY-authorization: Basic dTpw\r\nconnection: CLOSE\r\n", "", true,
         "Basic dTpw"},
        {"first_of_repeated_credentials", "Proxy-Authorization: Basic YTpi\r\nProxy-Authorization: Basic Yzpk\r\n", "",
         false, "Basic YTpi"},
        {"empty_values", "Host: h\r\nX-Empty:\r\nProxy-Authorization:\r\n", "", false, ""},
        {"connection_list", "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n", "", false, std::nullopt},
        {"proxy_connection_close", "Proxy-Connection: close\r\n", "", true, std::nullopt},
        {"folded_credentials", "Proxy-Authorization: Basic\r\n dTpw\r\n", "a header line is folded", false,
         "Basic dTpw"},
        {"fold_behind_the_request_line", " Host: h\r\n", "a header line is folded", false, std::nullopt},
        {"blank_before_colon", "Host : h\r\n", "a header field name holds", false, std::nullopt},
        {"bare_lf", "Host: h\nProxy-Authorization: Basic dTpw\r\n", "a line does not end in CR LF", false,
         "Basic dTpw"},
        {"bare_cr", "Host: h\rX: 1\r\n", "a line does not end in CR LF", false, std::nullopt},
        {"cr_before_crlf", "Host: h\r\r\n", "a line does not end in CR LF", false, std::nullopt},
        {"no_colon", "Host h\r\n", "a header line has no colon", false, std::nullopt},
        {"two_hosts", "Host: h\r\nHOST: h\r\n", "more than one Host line", false, std::nullopt},
        {"equal_lengths", "Content-Length: 5\r\ncontent-length: 5\r\n", "", false, std::nullopt},
        {"chunked", "Transfer-Encoding: chunked\r\n", "", false, std::nullopt},
        {"two_lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "conflicting Content-Length", false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The CR LF added here forms the empty line, and "body" stands behind it to show that
        // later bytes stay out of the head.
        const std::string text = get + c.lines + "\r\nbody";
        const RequestSeen s = test::Grind(text, FeedRequest);
        // Without the empty line the other members keep their defaults, and a row such as "plain"
        // would then pass without a parse.
        ASSERT_TRUE(s.ended);
        // rfind with position 0 can match only at the start, so this is a prefix test and a row
        // may give just the beginning of a longer message.
        EXPECT_EQ(s.problem.rfind(c.problem, 0), 0u) << s.problem;
        // An empty prefix matches every text, so it takes this line to show that a well-formed row
        // gave no problem.
        EXPECT_EQ(c.problem.empty(), s.problem.empty()) << s.problem;
        // What is refused while it arrives is what the head refuses once whole: one set of rules.
        EXPECT_EQ(s.strayEarly, s.problem == "a line does not end in CR LF");
        EXPECT_EQ(s.wantsClose, c.wantsClose);
        EXPECT_EQ(s.proxyAuthorization, c.proxyAuthorization);
    }

    // The table does not compare kind or upgrade, so these two heads, each fed as a single piece,
    // cover them.
    const RequestSeen chunked = FeedRequest({"POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"});
    EXPECT_EQ(chunked.kind, BodyKind::Chunked);
    const RequestSeen upgrade = FeedRequest({"GET http://h/ HTTP/1.1\r\nConnection: Upgrade\r\n\r\n"});
    EXPECT_TRUE(upgrade.upgrade);
}

TEST(RequestHead, HttpVersionsAndTheConnection)
{
    // HTTP/1.1 stays open unless close is listed, HTTP/1.0 closes unless keep-alive is given. In
    // the last row close in one field outweighs keep-alive in the other.
    const struct {
        std::string block;
        bool wantsClose;
    } cases[] = {
        {"GET http://h/ HTTP/1.1\r\n", false},
        {"GET http://h/ HTTP/1.1\r\nConnection: x-other, close\r\n", true},
        {"GET http://h/ HTTP/1.0\r\n", true},
        {"GET http://h/ HTTP/1.0\r\nConnection: Keep-Alive\r\n", false},
        {"GET http://h/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n", false},
        {"GET http://h/ HTTP/1.0\r\nConnection: keep-alive\r\nProxy-Connection: close\r\n", true},
    };
    for (const auto& c : cases) {
        // The block goes in without the empty line, the same form FeedRequest cuts out of its
        // bytes.
        const RequestHead head = ParseRequestHead(c.block);
        EXPECT_EQ(head.wantsClose, c.wantsClose) << c.block;
        EXPECT_TRUE(head.line.ok);
        EXPECT_EQ(head.line.method, "GET");
    }
}

// What a response head says once the reader of an origin's bytes has found its end.
struct ResponseSeen {
    int interim = 0;
    // Stays -1 both when no final head was found and when its status is unreadable; relayed tells
    // the two apart, being empty only in the first case among these rows.
    int status = -1;
    std::string version;
    bool framingOk = false;
    BodyKind kind = BodyKind::None;
    std::int64_t length = 0;
    bool closes = false;
    // Includes the status line but not the empty line, so a row can compare it with its header
    // text directly.
    std::string relayed; // the fields written again
    friend bool operator==(const ResponseSeen&, const ResponseSeen&) = default;
};

std::ostream& operator<<(std::ostream& os, const ResponseSeen& s)
{
    return os << "{interim " << s.interim << ", status " << s.status << ", ok " << s.framingOk << ", kind "
              << static_cast<int>(s.kind) << ", length " << s.length << ", closes " << s.closes << ", relayed \""
              << s.relayed << "\"}";
}

// The request's method is needed because it decides the body: a 200 with Content-Length 9 has one
// for GET, but is expected as kind None and length 0 for HEAD.
ResponseSeen FeedResponse(const std::vector<std::string_view>& pieces, std::string_view method)
{
    using Result = ResponseHeadReader::Result;
    ResponseHeadReader reader;
    ResponseSeen s;
    for (std::string_view piece : pieces) {
        while (!piece.empty()) {
            std::size_t taken = 0;
            const Result r = reader.Take(piece, taken);
            // Dropped before the result is looked at, so that after an interim head the loop goes
            // on with the bytes behind it.
            piece.remove_prefix(taken);
            // The final head may follow in the same piece, as in interim_first when it is fed
            // whole, so the inner loop continues instead of fetching the next piece.
            if (r == Result::Interim) {
                ++s.interim;
                continue;
            }
            // Neither kind of head is complete yet; the next piece has to bring more.
            if (r != Result::Final)
                break;
            const ResponseHead head = ParseResponseHead(reader.Header(), method);
            s.status = head.status;
            s.version = head.version;
            s.framingOk = head.framing.ok;
            s.kind = head.framing.kind;
            s.length = head.framing.length;
            s.closes = head.closes;
            s.relayed = head.fields.Serialize();
            // Stops at the first final head and leaves the rest of the piece, which is body,
            // unread.
            return s;
        }
    }
    return s;
}

TEST(ResponseHead, LineFormsAcrossEverySplit)
{
    const struct {
        const char* name;
        std::string header; // up to and without the empty line
        std::string method;
        // A fold and its leading blank become one space: "a", " b", "c" behind a tab give "a b c".
        // Rewriting does not rescue a length: "3" folded with "4" is relayed as "3 4" with framing
        // refused, and a fold that swallows a Content-Length line is refused as well. A blank
        // before the colon is harmless for Server but refused for Content-Length.
        ResponseSeen seen; // relayed "=" for the header as it came
    } cases[] = {
        {"length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n",
         "GET",
         {0, 200, "HTTP/1.1", true, BodyKind::Length, 3, false, "="}},
        {"interim_first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 3\r\n",
         "GET",
         {1, 200, "HTTP/1.1", true, BodyKind::Length, 3, false, "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n"}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
         "GET",
         {0, 200, "HTTP/1.1", true, BodyKind::Chunked, 0, false, "="}},
        {"gzip_until_close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n",
         "GET",
         {0, 200, "HTTP/1.1", true, BodyKind::UntilClose, 0, false, "="}},
        {"head_has_no_body",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n",
         "HEAD",
         {0, 200, "HTTP/1.1", true, BodyKind::None, 0, false, "="}},
        {"not_modified",
         "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n",
         "GET",
         {0, 304, "HTTP/1.1", true, BodyKind::None, 0, false, "="}},
        {"close",
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n",
         "GET",
         {0, 200, "HTTP/1.1", true, BodyKind::Length, 0, true, "="}},
        {"http10",
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n",
         "GET",
         {0, 200, "HTTP/1.0", true, BodyKind::Length, 0, true, "="}},
        {"http10_keep_alive",
         "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\nContent-Length: 0\r\n",
         "GET",
         {0, 200, "HTTP/1.0", true, BodyKind::Length, 0, false, "="}},
        // RFC 9112 sections 5.1 and 5.2: a proxy relays neither folds nor blanks before a colon.
        {"folds_undone",
         "HTTP/1.1 200 OK\r\nX-Long: a\r\n b\r\n\tc\r\nContent-Length: 0\r\n",
         "GET",
         {0, 200, "HTTP/1.1", true, BodyKind::Length, 0, false,
          "HTTP/1.1 200 OK\r\nX-Long: a b c\r\nContent-Length: 0\r\n"}},
        {"blank_before_colon_removed",
         "HTTP/1.1 200 OK\r\nServer \t: s\r\nContent-Length: 0\r\n",
         "GET",
         {0, 200, "HTTP/1.1", true, BodyKind::Length, 0, false,
          "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 0\r\n"}},
        {"folded_length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n 4\r\n",
         "GET",
         {0, 200, "HTTP/1.1", false, BodyKind::None, 0, false, "HTTP/1.1 200 OK\r\nContent-Length: 3 4\r\n"}},
        {"fold_hides_a_length",
         "HTTP/1.1 200 OK\r\nX: a\r\n Content-Length: 3\r\n",
         "GET",
         {0, 200, "HTTP/1.1", false, BodyKind::None, 0, false, "HTTP/1.1 200 OK\r\nX: a Content-Length: 3\r\n"}},
        {"blank_before_length",
         "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n",
         "GET",
         {0, 200, "HTTP/1.1", false, BodyKind::None, 0, false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"}},
        {"length_behind_bare_lf",
         "HTTP/1.1 200 OK\r\nX: a\nContent-Length: 3\r\n",
         "GET",
         {0, 200, "HTTP/1.1", false, BodyKind::None, 0, false, "="}},
        {"unreadable_status", "HTTP/1.1 abc\r\n", "GET", {0, -1, "", false, BodyKind::None, 0, false, "="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = c.header + "\r\nbody";
        // Grind's callback takes only the pieces, so the lambda adds the row's method.
        const ResponseSeen s = test::Grind(
            input, [&](const std::vector<std::string_view>& pieces) { return FeedResponse(pieces, c.method); });
        // The rows are const, so "=" is replaced in a copy.
        ResponseSeen expected = c.seen;
        if (expected.relayed == "=")
            expected.relayed = c.header;
        // Compares the whole struct, so a row with refused framing also requires kind None and
        // length 0.
        EXPECT_EQ(s, expected);
    }
}

} // namespace
} // namespace vp

/*
 * Checks how message bytes are cut up. The framing functions decide from a header block, and for
 * answers also from the request's method, whether a body has a length, is chunked, runs until the
 * close or is absent; BodyFramer then consumes such a body, and two head readers find where a
 * header ends. Small drivers hand the pieces of a connection to a new object and return a
 * comparable record of what it did. test::Grind runs a driver over the whole input, over each
 * split in two and over single bytes, so a result that depends on how the bytes arrived fails.
 */
#include "http/MessageFraming.h"
#include "tests/http/Grind.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vp {
namespace {

// One row for both framing tables. When ok is false, kind and length are not compared; such rows
// carry None and 0 as filler.
struct FramingCase {
    const char* name;
    // Ends with the last field line; the empty line that closes a header is not part of it.
    std::string block;
    bool ok;
    BodyKind kind;
    // Compared for each accepted row, so kinds other than Length must report 0.
    std::int64_t length;
};

// Ties the error text to the result: an accepted block must leave it empty and a refused one must
// set it. The wording itself is not fixed here.
void ExpectFraming(const Framing& f, const FramingCase& c)
{
    EXPECT_EQ(f.ok, c.ok) << f.error;
    if (c.ok) {
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.length, c.length);
        EXPECT_TRUE(f.error.empty());
    } else {
        EXPECT_FALSE(f.error.empty());
    }
}

// The Host line in front gives a leading folded line a field to continue. With "
// Transfer-Encoding: chunked" the coding is then part of Host by the folding rule but a field of
// its own to a laxer reader, and the table expects a refusal.
std::string Req(std::string_view lines)
{
    return "POST http://h/ HTTP/1.1\r\nHost: h\r\n" + std::string(lines);
}

// A request without a length or coding has no body, as it cannot run until the close. Equal
// lengths, repeated or listed, count as one; 5 and 6 together are refused, and so is
// 99999999999999999999, which is past the 64-bit range. Chunked overrides a length, but must come
// once, come last and have nothing but identity before it. A bare CR or LF is refused where it
// touches a framing field, since recipients could disagree on whether that field exists; between
// X-Foo and X-Bar it passes.
TEST(RequestFraming, Table)
{
    // clang-format off
    const FramingCase cases[] = {
        {"no_fields",              Req(""),                                                     true,  BodyKind::None,    0},
        {"length",                 Req("Content-Length: 10\r\n"),                               true,  BodyKind::Length,  10},
        {"length_zero",            Req("content-length: 0\r\n"),                                true,  BodyKind::Length,  0},
        {"leading_zeros",          Req("Content-Length: 007\r\n"),                              true,  BodyKind::Length,  7},
        {"equal_repeats",          Req("Content-Length: 5\r\nCONTENT-LENGTH:5\r\n"),            true,  BodyKind::Length,  5},
        {"equal_list",             Req("Content-Length: 5, 5\r\n"),                             true,  BodyKind::Length,  5},
        {"differing_lines",        Req("Content-Length: 5\r\nContent-Length: 6\r\n"),           false, BodyKind::None,    0},
        {"differing_list",         Req("Content-Length: 5, 6\r\n"),                             false, BodyKind::None,    0},
        {"not_a_number",           Req("Content-Length: abc\r\n"),                              false, BodyKind::None,    0},
        {"negative",               Req("Content-Length: -1\r\n"),                               false, BodyKind::None,    0},
        {"plus_sign",              Req("Content-Length: +5\r\n"),                               false, BodyKind::None,    0},
        {"two_numbers_one_element",Req("Content-Length: 5 5\r\n"),                              false, BodyKind::None,    0},
        {"empty_length",           Req("Content-Length: \r\n"),                                 false, BodyKind::None,    0},
        {"empty_list_element",     Req("Content-Length: 5,\r\n"),                               false, BodyKind::None,    0},
        {"too_large",              Req("Content-Length: 99999999999999999999\r\n"),             false, BodyKind::None,    0},
        {"chunked",                Req("Transfer-Encoding: chunked\r\n"),                       true,  BodyKind::Chunked, 0},
        {"chunked_any_case",       Req("transfer-encoding: Chunked\r\n"),                       true,  BodyKind::Chunked, 0},
        {"chunked_wins",           Req("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),  true,  BodyKind::Chunked, 0},
        {"identity_then_chunked",  Req("Transfer-Encoding: identity, chunked\r\n"),             true,  BodyKind::Chunked, 0},
        {"codings_over_lines",     Req("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n"), true, BodyKind::Chunked, 0},
        {"empty_list_elements",    Req("Transfer-Encoding: , chunked\r\n"),                     true,  BodyKind::Chunked, 0},
        {"gzip_chunked",           Req("Transfer-Encoding: gzip, chunked\r\n"),                 false, BodyKind::None,    0},
        {"chunked_gzip",           Req("Transfer-Encoding: chunked, gzip\r\n"),                 false, BodyKind::None,    0},
        {"identity_only",          Req("Transfer-Encoding: identity\r\n"),                      false, BodyKind::None,    0},
        {"chunked_twice",          Req("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), false, BodyKind::None, 0},
        {"empty_coding",           Req("Transfer-Encoding: \r\n"),                              false, BodyKind::None,    0},
        {"space_before_colon",     Req("Content-Length : 5\r\n"),                               false, BodyKind::None,    0},
        {"te_space_before_colon",  Req("Transfer-Encoding : chunked\r\n"),                      false, BodyKind::None,    0},
        {"folded_length",          Req("Content-Length: 5\r\n 6\r\n"),                          false, BodyKind::None,    0},
        {"folded_line_is_framing", Req(" Transfer-Encoding: chunked\r\n"),                      false, BodyKind::None,    0},
        {"other_fold_is_fine",     Req("X-Long: a\r\n b\r\nContent-Length: 3\r\n"),             true,  BodyKind::Length,  3},
        {"bare_lf_hides_length",   Req("X-Foo: a\nContent-Length: 5\r\n"),                      false, BodyKind::None,    0},
        {"bare_lf_hides_coding",   Req("X-Foo: a\n  transfer-encoding: chunked\r\n"),           false, BodyKind::None,    0},
        {"bare_lf_in_request_line","POST http://h/ HTTP/1.1\nContent-Length: 5\r\nHost: h\r\n",false, BodyKind::None,    0},
        {"bare_cr_hides_length",   Req("X-Foo: a\rContent-Length: 5\r\n"),                      false, BodyKind::None,    0},
        {"bare_lf_harmless",       Req("X-Foo: a\nX-Bar: b\r\nContent-Length: 2\r\n"),          true,  BodyKind::Length,  2},
        {"longer_names_ignored",   Req("X-Content-Length: 5\r\nContent-Lengthy: 6\r\n"),        true,  BodyKind::None,    0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectFraming(RequestFraming(c.block), c);
    }
}

std::string Resp(std::string_view status, std::string_view lines)
{
    return std::string(status) + "\r\nServer: s\r\n" + std::string(lines);
}

// An answer has a fallback that a request lacks: without a length, or with a last coding other
// than chunked, its body runs until the close. So gzip alone is accepted here though refused for a
// request, and a Content-Length beside it is ignored. The rows for 100, 101, 103, 204 and 304 have
// no body whatever their fields say, which is why a 304 with the lengths 5 and 6 passes.
TEST(ResponseFraming, Table)
{
    // clang-format off
    const struct {
        // The method of the request being answered, because the same 200 has a body for GET and
        // none for HEAD, and for CONNECT it opens a tunnel. A refused CONNECT, the 407 row, has an
        // ordinary body again.
        std::string_view method;
        FramingCase c;
    } cases[] = {
        {"GET",     {"until_close",          Resp("HTTP/1.1 200 OK", ""),                                  true,  BodyKind::UntilClose, 0}},
        {"GET",     {"http10_until_close",   Resp("HTTP/1.0 200 OK", ""),                                  true,  BodyKind::UntilClose, 0}},
        {"GET",     {"length",               Resp("HTTP/1.1 200 OK", "Content-Length: 42\r\n"),            true,  BodyKind::Length,     42}},
        {"GET",     {"chunked",              Resp("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n"),    true,  BodyKind::Chunked,    0}},
        {"GET",     {"chunked_wins",         Resp("HTTP/1.1 200 OK", "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n"), true, BodyKind::Chunked, 0}},
        {"GET",     {"identity_until_close", Resp("HTTP/1.1 200 OK", "Transfer-Encoding: identity\r\n"),   true,  BodyKind::UntilClose, 0}},
        {"GET",     {"identity_wins",        Resp("HTTP/1.1 200 OK", "Transfer-Encoding: identity\r\nContent-Length: 5\r\n"), true, BodyKind::UntilClose, 0}},
        {"GET",     {"gzip_until_close",     Resp("HTTP/1.1 200 OK", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), true, BodyKind::UntilClose, 0}},
        {"GET",     {"gzip_then_chunked",    Resp("HTTP/1.1 200 OK", "Transfer-Encoding: gzip, chunked\r\n"), true,  BodyKind::Chunked,    0}},
        {"GET",     {"chunked_then_gzip",    Resp("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), true, BodyKind::UntilClose, 0}},
        {"GET",     {"chunked_twice",        Resp("HTTP/1.1 200 OK", "Transfer-Encoding: chunked, gzip, chunked\r\n"), false, BodyKind::None, 0}},
        {"GET",     {"empty_coding",         Resp("HTTP/1.1 200 OK", "Transfer-Encoding: ,\r\n"),           false, BodyKind::None,       0}},
        {"GET",     {"conflicting_lengths",  Resp("HTTP/1.1 200 OK", "Content-Length: 1\r\nContent-Length: 2\r\n"), false, BodyKind::None, 0}},
        {"GET",     {"bare_lf_smuggling",    Resp("HTTP/1.1 200 OK", "X: y\nContent-Length: 0\r\n"),       false, BodyKind::None,       0}},
        {"HEAD",    {"head",                 Resp("HTTP/1.1 200 OK", "Content-Length: 42\r\n"),            true,  BodyKind::None,       0}},
        {"head",    {"head_any_case",        Resp("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n"),    true,  BodyKind::None,       0}},
        {"GET",     {"continue",             Resp("HTTP/1.1 100 Continue", ""),                            true,  BodyKind::None,       0}},
        {"GET",     {"switching",            Resp("HTTP/1.1 101 Switching Protocols", ""),                 true,  BodyKind::None,       0}},
        {"GET",     {"early_hints",          Resp("HTTP/1.1 103 Early Hints", "Content-Length: 5\r\n"),    true,  BodyKind::None,       0}},
        {"GET",     {"no_content",           Resp("HTTP/1.1 204 No Content", "Content-Length: 5\r\n"),     true,  BodyKind::None,       0}},
        {"GET",     {"not_modified",         Resp("HTTP/1.1 304 Not Modified", "Content-Length: 5, 6\r\n"),true,  BodyKind::None,       0}},
        {"GET",     {"reset_content_framed", Resp("HTTP/1.1 205 Reset Content", "Content-Length: 0\r\n"),  true,  BodyKind::Length,     0}},
        {"CONNECT", {"connect_tunnel",       Resp("HTTP/1.1 200 Connection established", ""),              true,  BodyKind::None,       0}},
        {"CONNECT", {"connect_refused",      Resp("HTTP/1.1 407 Proxy Authentication Required", "Content-Length: 5\r\n"), true, BodyKind::Length, 5}},
        {"GET",     {"unreadable_status",    Resp("HTTP/1.1 OK", ""),                                      false, BodyKind::None,       0}},
    };
    // clang-format on
    for (const auto& row : cases) {
        SCOPED_TRACE(row.c.name);
        ExpectFraming(ResponseFraming(row.c.block, row.method), row.c);
    }
}

TEST(TransferCodings, EveryLineInOrder)
{
    EXPECT_EQ(TransferCodings(Resp("HTTP/1.1 200 OK", "Content-Length: 5\r\n")), std::vector<std::string>{});
    // Shows the steps on one input: "GZip;q=1" loses its parameter and its capitals, the empty
    // element between the commas is skipped, and the coding of the second line follows those of
    // the first.
    EXPECT_EQ(TransferCodings(Resp("HTTP/1.1 200 OK", "Transfer-Encoding: GZip;q=1 , ,chunked\r\nX: y\r\n"
                                                      "transfer-encoding: identity\r\n")),
              (std::vector<std::string>{"gzip", "chunked", "identity"}));
    EXPECT_EQ(TransferCodings(Resp("HTTP/1.1 200 OK", "X-Transfer-Encoding: chunked\r\n")), std::vector<std::string>{});
}

TEST(BeforeHttp11, OnlyOlderVersions)
{
    for (std::string_view v : {"HTTP/1.0", "HTTP/0.9"})
        EXPECT_TRUE(BeforeHttp11(v)) << v;
    for (std::string_view v : {"HTTP/1.1", "HTTP/1.2", "HTTP/2.0", ""})
        EXPECT_FALSE(BeforeHttp11(v)) << v;
}

TEST(StatusCodeOf, ReadsThreeDigits)
{
    // A code of -1 stands for a start line that cannot be read. The number must be three digits
    // followed by a blank or the end of the line: 404 without a reason passes, while 20, 2000 and
    // 20x do not, so 2000 is not cut to 200. HTTP must be in capitals.
    const struct {
        std::string_view block;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: s\r\n", 200},
        {"HTTP/1.0 404\r\n", 404},
        {"HTTP/1.1 599 Whatever", 599},
        {"HTTP/1.1 20 OK\r\n", -1},
        {"HTTP/1.1 2000 OK\r\n", -1},
        {"HTTP/1.1 20x OK\r\n", -1},
        {"ICY 200 OK\r\n", -1},
        {"http/1.1 200 OK\r\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.block);
        EXPECT_EQ(StatusCodeOf(c.block), c.code);
    }
}

// What one body framer made of a connection's bytes.
struct Seen {
    std::size_t consumed = 0;
    std::string decoded;
    // Neither done nor failed means that the input stopped within the body, or that just the close
    // can end it.
    bool done = false;
    bool failed = false;
    std::int64_t payload = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Lets gtest print a readable record when two differ. It must stand in the namespace of Seen to be
// found there.
std::ostream& operator<<(std::ostream& os, const Seen& s)
{
    return os << "{consumed " << s.consumed << ", decoded \"" << s.decoded << "\", done " << s.done << ", failed "
              << s.failed << ", payload " << s.payload << "}";
}

// Feeds the pieces as a connection would: once a piece is not taken whole, the body has
// ended (or failed) and what is left belongs to what follows.
Seen Feed(BodyKind kind, std::int64_t length, const std::vector<std::string_view>& pieces)
{
    // A new framer for each call, as the grind calls this once per split and no state may carry
    // over.
    BodyFramer framer(kind, length);
    Seen s;
    bool ended = false;
    for (std::string_view piece : pieces) {
        // The same string goes in with each piece and the framer adds to it, so it ends up as the
        // payload of the whole input.
        const std::size_t n = framer.Consume(piece, &s.decoded);
        EXPECT_LE(n, piece.size());
        // The loop does not stop at the end of the body: later pieces are still offered, and the
        // framer must turn them down by returning 0.
        EXPECT_TRUE(!ended || n == 0) << "took bytes after the body ended";
        s.consumed += n;
        // An empty piece, as the splits at offset 0 and at the end give, has n equal to its size
        // and so does not count as the end. When a body ends exactly with a piece, the flag is set
        // one piece later, once the next one is left untouched.
        ended = ended || n < piece.size();
    }
    s.done = framer.Done();
    s.failed = framer.Failed();
    s.payload = framer.PayloadBytes();
    return s;
}

// The same result for the whole input, for it split in two at every offset, and for it
// fed one byte at a time.
Seen Grind(BodyKind kind, std::int64_t length, std::string_view input)
{
    // Qualified, since this overload hides the template of the same name. An input of n bytes is
    // fed n + 3 times: once whole, split at the offsets 0 to n, and once byte by byte, which makes
    // 18 times for a body of 15 bytes.
    return test::Grind(input, [&](const std::vector<std::string_view>& pieces) { return Feed(kind, length, pieces); });
}

struct BodyCase {
    const char* name;
    std::string input;
    std::size_t consumed; // of input; the rest belongs to the next message
    std::string decoded;
    bool done;
    bool failed;
};

void ExpectBody(BodyKind kind, std::int64_t length, const BodyCase& c)
{
    SCOPED_TRACE(c.name);
    // The splits have been compared with the whole input by now. What comes back is the record of
    // the whole input, so checking the row once is enough.
    const Seen s = Grind(kind, length, c.input);
    EXPECT_EQ(s.consumed, c.consumed);
    EXPECT_EQ(s.decoded, c.decoded);
    EXPECT_EQ(s.done, c.done);
    EXPECT_EQ(s.failed, c.failed);
    // The framer keeps its own payload count, which must agree with the decoded text also when the
    // body failed half way.
    EXPECT_EQ(s.payload, static_cast<std::int64_t>(c.decoded.size()));
}

// Put behind a complete body to show that the framer leaves the next message alone: consumed must
// stop at the body's own size.
const std::string nextRequest = "GET http://h/next HTTP/1.1\r\n\r\n";

// A failing row's consumed count ends before the byte at fault: "5" and a bare LF give 1, "5" with
// two CRs gives 2. A size may be at most 2^40, which is a 1 and ten zeros in hex. The excess shows
// at the digit that causes it: 10000000001 stops after ten digits, and so does the row of F, as
// ten of them are 2^40 - 1 and still fit while an eleventh does not.
TEST(BodyFramer, ChunkedAcrossEverySplit)
{
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    const std::string simple = "5\r\nhello\r\n0\r\n\r\n";
    // A is 10 and 1a is 26, the length of the alphabet, so hex digits of both letter cases are
    // read.
    const std::string hex = "A\r\n0123456789\r\n1a\r\n" + alphabet + "\r\n0\r\n\r\n";
    // An extension is skipped, with blanks around its semicolon and with a semicolon inside
    // quotes; the size before it is what counts. The last chunk may carry one as well.
    const std::string extensions = "5;name=value\r\nhello\r\n6 ; a=\"q;x\" ;b\r\n world\r\n0;last\r\n\r\n";
    // Trailer lines are consumed with the body but add nothing to decoded. The body is done at the
    // empty line behind them, not at the zero size.
    const std::string trailers = "5\r\nhello\r\n0\r\nExpires: never\r\nX-Checksum: 1\r\n\r\n";
    const std::string zeros = "0005\r\nhello\r\n000\r\n\r\n";
    // clang-format off
    const BodyCase cases[] = {
        {"simple",               simple + nextRequest,                simple.size(),     "hello",                 true,  false},
        {"hex_digits",           hex + nextRequest,                   hex.size(),        "0123456789" + alphabet, true,  false},
        {"extensions",           extensions + nextRequest,            extensions.size(), "hello world",           true,  false},
        {"trailers",             trailers + nextRequest,              trailers.size(),   "hello",                 true,  false},
        {"leading_zeros",        zeros + nextRequest,                 zeros.size(),      "hello",                 true,  false},
        {"empty_body",           "0\r\n\r\n" + nextRequest,           5,                 "",                      true,  false},
        {"crlf_inside_data",     "4\r\n\r\n\r\n\r\n0\r\n\r\n", 14,                "\r\n\r\n",              true,  false},
        {"incomplete_data",      "5\r\nhel",                   6,                 "hel",                   false, false},
        {"incomplete_trailer",   "0\r\nX: y\r\n",              9,                 "",                      false, false},
        {"size_of_two_pow_40",   "10000000000\r\n",            13,                "",                      false, false},
        {"bare_lf_size_line",    "5\nhello\r\n0\r\n\r\n",      1,                 "",                      false, true},
        {"bare_lf_after_data",   "5\r\nhello\n0\r\n\r\n",      8,                 "hello",                 false, true},
        {"data_too_long",        "5\r\nhelloX\r\n0\r\n\r\n",   8,                 "hello",                 false, true},
        {"cr_without_lf",        "5\r\rhello",                 2,                 "",                      false, true},
        {"no_size",              "\r\nhello",                  0,                 "",                      false, true},
        {"extension_without_size", ";x\r\n",                   0,                 "",                      false, true},
        {"junk_after_size",      "5x\r\nhello\r\n",            1,                 "",                      false, true},
        {"negative_size",        "-5\r\n",                     0,                 "",                      false, true},
        {"size_over_two_pow_40", "10000000001\r\n",            10,                "",                      false, true},
        {"size_overflow",        "FFFFFFFFFFFFFFFFFFFF\r\n",   10,                "",                      false, true},
        {"control_in_extension", "5;a\x01\r\nhello",           3,                 "",                      false, true},
        {"bare_lf_in_trailer",   "0\r\nX: y\n\r\n",            7,                 "",                      false, true},
        {"bare_lf_final_line",   "0\r\n\n",                    3,                 "",                      false, true},
        {"cr_then_junk_final",   "0\r\n\rX",                   4,                 "",                      false, true},
    };
    // clang-format on
    for (const auto& c : cases)
        ExpectBody(BodyKind::Chunked, 0, c);
}

TEST(BodyFramer, LengthNoneAndUntilClose)
{
    ExpectBody(BodyKind::Length, 10, {"exact_then_next", "0123456789" + nextRequest, 10, "0123456789", true, false});
    // The input stops after 5 of 10 bytes: not done, but no failure either, since the rest may
    // still come.
    ExpectBody(BodyKind::Length, 10, {"short", "01234", 5, "01234", false, false});
    // Done without taking a byte; a framer that waited for one would take it from the next
    // request.
    ExpectBody(BodyKind::Length, 0, {"zero_length", nextRequest, 0, "", true, false});
    ExpectBody(BodyKind::None, 0, {"none", nextRequest, 0, "", true, false});
    // A chunked-looking body without chunked framing is just bytes until the close.
    const std::string chunkedLooking = "5\r\nhello\r\n0\r\n\r\n";
    // The 15 bytes are payload, size lines included, and done stays false because the framer has
    // no way to see the close.
    ExpectBody(BodyKind::UntilClose, 0, {"until_close", chunkedLooking, 15, chunkedLooking, false, false});

    BodyFramer none;
    EXPECT_TRUE(none.Done());
    EXPECT_EQ(none.Consume("abc"), 0u);
    EXPECT_EQ(none.Kind(), BodyKind::None);
}

TEST(BodyFramer, WorksWithoutADecodedBuffer)
{
    BodyFramer framer(BodyKind::Chunked, 0);
    const std::string body = "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    EXPECT_EQ(framer.Consume(body), body.size());
    EXPECT_TRUE(framer.Done());
    // 3 + 2: the size lines and line ends among the 20 bytes are not counted, and the count is
    // kept although no buffer was passed.
    EXPECT_EQ(framer.PayloadBytes(), 5);
    EXPECT_EQ(framer.Consume("more"), 0u); // nothing after the end
}

TEST(BodyFramer, LongChunkLinesAndTrailersFail)
{
    // Bounded, so a peer cannot keep a connection busy with one endless line.
    const std::string longExtension = "5;" + std::string(20000, 'a') + "\r\nhello\r\n0\r\n\r\n";
    const std::string longTrailer = "0\r\nX: " + std::string(70000, 'a') + "\r\n\r\n";
    for (const std::string* input : {&longExtension, &longTrailer}) {
        // Fed whole here and byte by byte below, without the grind: splitting inputs this long at
        // each offset would mean tens of thousands of passes over them.
        const Seen whole = Feed(BodyKind::Chunked, 0, {*input});
        EXPECT_TRUE(whole.failed);
        std::vector<std::string_view> bytes;
        for (std::size_t i = 0; i < input->size(); ++i)
            bytes.push_back(std::string_view(*input).substr(i, 1));
        // The records are equal in consumed too, so the limit strikes at the same byte however the
        // input arrives.
        EXPECT_EQ(Feed(BodyKind::Chunked, 0, bytes), whole);
    }
    // A moderate trailer section passes.
    const std::string trailers = "0\r\nX: " + std::string(1000, 'a') + "\r\n\r\n";
    EXPECT_TRUE(Feed(BodyKind::Chunked, 0, {trailers}).done);
}

// What a head reader made of a connection's bytes: every header it gave, with its result,
// and where it stopped.
struct Heads {
    std::vector<std::pair<ResponseHeadReader::Result, std::string>> seen;
    std::size_t consumed = 0; // up to the end of the final header, or every byte
    friend bool operator==(const Heads&, const Heads&) = default;
};

std::ostream& operator<<(std::ostream& os, const Heads& h)
{
    os << "{consumed " << h.consumed;
    for (const auto& [result, header] : h.seen)
        os << ", " << static_cast<int>(result) << ":\"" << header.substr(0, 40) << "\"";
    return os << "}";
}

// Feeds the pieces as the engine does: each piece until a header ends, then the rest of it.
Heads FeedHeads(const std::vector<std::string_view>& pieces)
{
    using Result = ResponseHeadReader::Result;
    ResponseHeadReader reader;
    Heads h;
    for (std::string_view piece : pieces) {
        // One piece can hold several headers, so its rest is offered again until the reader needs
        // more or the headers are over.
        while (true) {
            std::size_t taken = 0;
            const Result r = reader.Take(piece, taken);
            EXPECT_LE(taken, piece.size());
            h.consumed += taken;
            piece.remove_prefix(taken);
            if (r == Result::NeedMore) {
                // A reader that wants more must have taken the piece whole: the piece is not
                // offered again, so bytes left in it would be lost.
                EXPECT_TRUE(piece.empty());
                break;
            }
            // The header is copied at once, since the same reader goes on to the next one. A fault
            // is recorded with an empty text.
            h.seen.emplace_back(r, r == Result::Interim || r == Result::Final ? reader.Header() : "");
            // A final header or a fault ends the run, and pieces not yet offered are dropped;
            // consumed therefore stops at the same byte for each split.
            if (r != Result::Interim)
                return h;
        }
    }
    return h;
}

Heads GrindHeads(std::string_view input)
{
    return test::Grind(input, FeedHeads);
}

TEST(ResponseHeadReader, InterimAnswersThenTheFinalHeaderAcrossEverySplit)
{
    using Result = ResponseHeadReader::Result;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n";
    const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    // The body ends in an empty line of its own, so a reader that went on past the final header
    // would report the body as one more.
    const Heads h = GrindHeads(interim + final + "body\r\n\r\n");
    // The headers come without their closing empty line while consumed includes it, so the sizes
    // of the raw texts add up to the expected end.
    const Heads expected{{{Result::Interim, "HTTP/1.1 100 Continue\r\n"},
                          {Result::Interim, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n"},
                          {Result::Final, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"}},
                         interim.size() + final.size()};
    EXPECT_EQ(h, expected);

    // 101 ends the headers: what follows is the new protocol's.
    EXPECT_EQ(GrindHeads("HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 100 x\r\n\r\n"),
              (Heads{{{Result::Final, "HTTP/1.1 101 Switching Protocols\r\n"}}, 36}));
    // An unreadable start line is a final header for the engine to refuse.
    EXPECT_EQ(GrindHeads("\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"), (Heads{{{Result::Final, "\r\n"}}, 4}));
    // The empty line still lacks its LF, so no header may be reported yet, though the reader has
    // taken all 24 bytes.
    const std::string unended = "HTTP/1.1 100 Continue\r\n\r";
    EXPECT_EQ(GrindHeads(unended), (Heads{{}, unended.size()}));
}

TEST(ResponseHeadReader, AHundredInterimAnswersAndNoMore)
{
    using Result = ResponseHeadReader::Result;
    const std::string one = "HTTP/1.1 100 \r\n\r\n";
    std::string hundred;
    for (int k = 0; k < ResponseHeadReader::MaxInterim; ++k)
        hundred += one;
    const std::string final = "HTTP/1.1 204 No Content\r\n\r\n";
    // The joined text is a temporary that lives until the end of this statement. That is long
    // enough, as Heads keeps strings of its own.
    Heads h = FeedHeads({hundred + final});
    // A hundred interim answers and the final one: the limit itself is still allowed, and the
    // 101st interim answer below is the first to fail.
    ASSERT_EQ(h.seen.size(), 101u);
    EXPECT_EQ(h.seen.back().first, Result::Final);
    EXPECT_EQ(h.consumed, hundred.size() + final.size());

    // 40,000 in one piece: the reader stops at the first one too many, in one pass.
    std::string flood;
    for (int k = 0; k < 40000; ++k)
        flood += one;
    ResponseHeadReader reader;
    std::string_view rest = flood;
    int interim = 0;
    std::size_t taken = 0;
    Result r;
    // Each turn moves the view past one answer of 17 bytes and copies nothing, so the flood is
    // walked once. taken is declared outside the loop so that the value of the failing call can be
    // checked behind it.
    while ((r = reader.Take(rest, taken)) == Result::Interim) {
        rest.remove_prefix(taken);
        ++interim;
    }
    EXPECT_EQ(r, Result::TooManyInterim);
    EXPECT_EQ(interim, ResponseHeadReader::MaxInterim);
    EXPECT_EQ(reader.InterimCount(), ResponseHeadReader::MaxInterim);
    EXPECT_EQ(taken, 0u);
    // A header that would be accepted by a new reader gets the same fault, and its bytes are left
    // alone.
    EXPECT_EQ(reader.Take(final, taken), Result::TooManyInterim) << "a fault stays";
    EXPECT_EQ(taken, 0u);

    // Reset starts the next request's count.
    reader.Reset();
    EXPECT_EQ(reader.Take(final, taken), Result::Final);
    EXPECT_EQ(reader.Status(), 204);
}

TEST(ResponseHeadReader, AHeaderBlockOver64KiBIsAFault)
{
    using Result = ResponseHeadReader::Result;
    // These 20 bytes and the 4 of the closing line ends are subtracted from the limit to size the
    // filler, so fits comes out exactly MaxHeaderBytes long.
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    // The block with its empty line at the limit passes; one byte more does not, whole, in
    // pieces, or before it has ended.
    const std::string fits =
        start + std::string(ResponseHeadReader::MaxHeaderBytes - start.size() - 4, 'a') + "\r\n\r\n";
    const std::string over = start + "a" + fits.substr(start.size());
    // Has no empty line at all: its first 60000 bytes still ask for more, and the rest must fail
    // without waiting for an end.
    const std::string unended = start + std::string(70000, 'a');
    const struct {
        // Views into the strings above, which outlive the table. A piece of 40000 bytes is under
        // the limit by itself, so the excess shows just when the reader counts across pieces.
        std::vector<std::string_view> pieces;
        Result result;
    } cases[] = {
        {{fits}, Result::Final},
        {{std::string_view(fits).substr(0, 40000), std::string_view(fits).substr(40000)}, Result::Final},
        {{over}, Result::TooLarge},
        {{std::string_view(over).substr(0, 40000), std::string_view(over).substr(40000)}, Result::TooLarge},
        {{std::string_view(unended).substr(0, 60000)}, Result::NeedMore},
        {{std::string_view(unended).substr(0, 60000), std::string_view(unended).substr(60000)}, Result::TooLarge},
    };
    for (const auto& c : cases) {
        ResponseHeadReader reader;
        Result r = Result::NeedMore;
        for (std::string_view piece : c.pieces) {
            std::size_t taken = 0;
            r = reader.Take(piece, taken);
        }
        EXPECT_EQ(r, c.result);
    }
}

// What a request head reader made of a connection's bytes: every header it gave with its fields
// as read, then where it stopped: more needed (with the bytes it holds) or a fault.
struct RequestHeads {
    std::vector<std::string> headers;
    std::vector<std::string> fields; // of each header: "name=value" joined by "|"
    // The result of the last Take. It does not end up as Complete, because the driver calls Take
    // again after each complete header.
    RequestHeadReader::Result last = RequestHeadReader::Result::NeedMore;
    std::string pending;      // after NeedMore, the bytes held; after a fault, their first line
    std::size_t consumed = 0; // up to the end of the last complete header
    friend bool operator==(const RequestHeads&, const RequestHeads&) = default;
};

std::ostream& operator<<(std::ostream& os, const RequestHeads& h)
{
    os << "{consumed " << h.consumed << ", last " << static_cast<int>(h.last) << ", pending \"" << h.pending << "\"";
    for (std::size_t k = 0; k < h.headers.size(); ++k)
        os << ", \"" << h.headers[k] << "\" [" << h.fields[k] << "]";
    return os << "}";
}

// Feeds the pieces as a connection does: a complete header, then the bytes behind it go on to
// the next one, as for pipelined requests.
RequestHeads FeedRequestHeads(const std::vector<std::string_view>& pieces)
{
    using Result = RequestHeadReader::Result;
    // Kept across pieces and headers: after a complete header the next Take starts a new one,
    // without a Reset between them.
    RequestHeadReader reader;
    RequestHeads h;
    std::size_t taken = 0;
    std::size_t total = 0; // every byte taken
    for (std::string_view piece : pieces) {
        while (true) {
            h.last = reader.Take(piece, taken);
            EXPECT_LE(taken, piece.size());
            total += taken;
            if (h.last == Result::NeedMore) {
                EXPECT_EQ(taken, piece.size());
                break;
            }
            if (h.last != Result::Complete) {
                EXPECT_EQ(taken, 0u) << "a fault took bytes";
                const std::string_view pending = reader.Pending();
                // Just the first line is recorded, because how many bytes the reader holds when it
                // meets the fault can depend on the split, and the records must be equal.
                h.pending = pending.substr(0, pending.find_first_of("\r\n"));
                // Offers a request that a new reader would accept. It comes after the copy of the
                // pending bytes, as the call may change what the reader holds.
                EXPECT_EQ(reader.Take("GET / HTTP/1.1\r\n\r\n", taken), h.last) << "a fault stays";
                return h;
            }
            // Set at complete headers and nowhere else. total also counts the start of an
            // unfinished header, and how much of that was taken before a fault depends on the
            // split.
            h.consumed = total;
            piece.remove_prefix(taken);
            h.headers.push_back(reader.Header());
            std::string fields;
            for (const HeaderField& f : reader.Fields().Fields())
                fields += (fields.empty() ? "" : "|") + f.name + "=" + f.value;
            h.fields.push_back(fields);
            EXPECT_EQ(reader.Fields().StartLine(), reader.Header().substr(0, reader.Header().find("\r\n")));
            // The reader holds nothing back: bytes behind the empty line stay in piece and are
            // offered on the next turn.
            EXPECT_TRUE(reader.Pending().empty());
        }
    }
    h.pending = reader.Pending();
    return h;
}

TEST(RequestHeadReader, EveryRequestReadsTheSameAtEverySplit)
{
    using Result = RequestHeadReader::Result;
    // 48 bytes with its empty line, so the pipelined pair below must end at 96 and leave "GET
    // /third" pending.
    const std::string get = "GET http://h/ HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n";
    const std::string post = "POST http://h/form HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n";
    // The fold joins "more" to "1" with one blank, and the blank before the colon of X-B is cut,
    // while Header gives the lines as they came.
    const std::string folded = "GET /x HTTP/1.0\r\nHost: h:81\r\nX-A:  1 \r\n\tmore\r\nX-B :2\r\n\r\n";
    const struct {
        const char* name;
        std::string input;
        RequestHeads expected;
    } cases[] = {
        {"one_get",
         get,
         {{"GET http://h/ HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n"},
          {"Host=h|Accept=*/*"},
          Result::NeedMore,
          "",
          get.size()}},
        // The body is not the reader's: it stops at the empty line, and what follows would start
        // the next header.
        {"body_behind",
         post + "body",
         {{post.substr(0, post.size() - 2)}, {"Host=h|Content-Length=4"}, Result::NeedMore, "body", post.size()}},
        {"pipelined_pair",
         get + get + "GET /third",
         {{get.substr(0, get.size() - 2), get.substr(0, get.size() - 2)},
          {"Host=h|Accept=*/*", "Host=h|Accept=*/*"},
          Result::NeedMore,
          "GET /third",
          2 * get.size()}},
        // Folded and spaced fields are read by the tokenizer's rules (the request's own check
        // refuses them later); the reader only finds where the header ends.
        {"folded_and_spaced",
         folded,
         {{folded.substr(0, folded.size() - 2)}, {"Host=h:81|X-A=1 more|X-B=2"}, Result::NeedMore, "", folded.size()}},
        {"cr_at_the_end_may_get_its_lf",
         "GET / HTTP/1.1\r\nHost: h\r\n\r",
         {{}, {}, Result::NeedMore, "GET / HTTP/1.1\r\nHost: h\r\n\r", 0}},
        // A line break other than CR LF is a fault wherever the bytes were split, also when the
        // empty line came in the same piece.
        {"bare_lf_lines", "GET / HTTP/1.1\nHost: h\n\n", {{}, {}, Result::StrayLineBreak, "GET / HTTP/1.1", 0}},
        {"bare_cr_inside_a_value",
         "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
         {{}, {}, Result::StrayLineBreak, "GET / HTTP/1.1", 0}},
        {"lf_before_the_empty_line",
         "GET / HTTP/1.1\r\nHost: h\n\r\n",
         {{}, {}, Result::StrayLineBreak, "GET / HTTP/1.1", 0}},
        {"fault_in_the_second_request",
         get + "GET /b HTTP/1.1\r\nX: 1\n\r\n\r\n",
         {{get.substr(0, get.size() - 2)},
          {"Host=h|Accept=*/*"},
          Result::StrayLineBreak,
          "GET /b HTTP/1.1",
          get.size()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::Grind(c.input, FeedRequestHeads), c.expected);
    }
}

TEST(RequestHeadReader, AHeaderBlockOver64KiBIsAFault)
{
    using Result = RequestHeadReader::Result;
    const std::string start = "GET http://h/ HTTP/1.1\r\nX: ";
    // The block with its empty line at the limit passes; one byte more does not, whole, in
    // pieces, or before it has ended.
    const std::string fits =
        start + std::string(RequestHeadReader::MaxHeaderBytes - start.size() - 4, 'a') + "\r\n\r\n";
    const std::string over = start + "a" + fits.substr(start.size());
    const std::string unended = start + std::string(70000, 'a');
    // Views, so that substr in the rows yields views as well. On the strings it would make
    // temporaries that are gone before the loop reads the pieces.
    const std::string_view f = fits, o = over, u = unended;
    // The third row holds back the very last byte: the LF that completes a block of exactly the
    // allowed size must still be accepted when it comes alone.
    const struct {
        std::vector<std::string_view> pieces;
        Result result;
    } cases[] = {
        {{f}, Result::Complete},
        {{f.substr(0, 40000), f.substr(40000)}, Result::Complete},
        {{f.substr(0, f.size() - 1), f.substr(f.size() - 1)}, Result::Complete},
        {{o}, Result::TooLarge},
        {{o.substr(0, 40000), o.substr(40000)}, Result::TooLarge},
        {{u.substr(0, 60000)}, Result::NeedMore},
        {{u.substr(0, 60000), u.substr(60000)}, Result::TooLarge},
    };
    for (const auto& c : cases) {
        RequestHeadReader reader;
        Result r = Result::NeedMore;
        std::size_t fed = 0;
        for (std::string_view piece : c.pieces) {
            std::size_t taken = 0;
            r = reader.Take(piece, taken);
            fed += piece.size();
        }
        EXPECT_EQ(r, c.result) << c.pieces.size() << " pieces of " << fed;
        if (r == Result::TooLarge) { // the first line of what was collected is all the record gets
            // fed counts the bytes offered, not those taken, so the piece that broke the limit
            // must be held as well.
            EXPECT_EQ(reader.Pending().size(), fed);
        }
        if (r == Result::Complete) {
            // Header leaves out the closing empty line, so its 2 bytes are added back before
            // comparing with the limit.
            EXPECT_EQ(reader.Header().size() + 2, RequestHeadReader::MaxHeaderBytes);
        }
    }
    // Reset starts a new header after a fault.
    RequestHeadReader reader;
    std::size_t taken = 0;
    ASSERT_EQ(reader.Take(over, taken), Result::TooLarge);
    reader.Reset();
    EXPECT_EQ(reader.Take("GET / HTTP/1.1\r\n\r\n", taken), Result::Complete);
    EXPECT_EQ(reader.Header(), "GET / HTTP/1.1\r\n");
}

} // namespace
} // namespace vp

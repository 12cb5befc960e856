/*
 * Checks how the Vary header of a cached response decides which later requests it may serve.
 * Response headers are first parsed into field names and an Any flag; names plus a request then
 * give one text with a line per name, and such a stored text is at last compared with new
 * requests. That text is the link between the steps: Vary_Values_Of makes it, Vary_Names_In gets
 * the names back from it and Vary_Matches judges a request by it, so its layout has to agree in
 * all three.
 */
#include "cache/Vary.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

// Leaves out the blank line that ends a header; each line passed in must bring its own CR LF.
std::string Request(const std::string& lines)
{
    return "GET http://h/ HTTP/1.1\r\nHost: h\r\n" + lines;
}

TEST(Vary, TheFieldsAResponseVariesOn)
{
    // Names come out in lower case and once each, in order of first appearance, also across
    // several Vary lines. Any is set by `*` and by an item that is no field name, and names found
    // before it are kept: `Accept, Bad Name` gives Any and {accept}. An empty item, as after
    // `User-Agent ,`, is skipped.
    struct Case {
        const char* header;
        bool any;
        std::vector<std::string> names;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", false, {}},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Language\r\n", false, {"accept-language"}},
        {"HTTP/1.1 200 OK\r\nVary: accept-encoding, Accept-Language,ACCEPT-ENCODING\r\n",
         false,
         {"accept-encoding", "accept-language"}},
        {"HTTP/1.1 200 OK\r\nVary: Cookie\r\nvary: User-Agent , \r\n", false, {"cookie", "user-agent"}},
        {"HTTP/1.1 200 OK\r\nVary: *\r\n", true, {}},
        {"HTTP/1.1 200 OK\r\nVary: Accept, *\r\n", true, {"accept"}},
        {"HTTP/1.1 200 OK\r\nVary:\r\n", false, {}},
        {"HTTP/1.1 200 OK\r\nVary: Accept, Bad Name\r\n", true, {"accept"}},
        {"HTTP/1.1 200 OK\r\nVary: Accept-Language:\r\n", true, {}},
        {"HTTP/1.1 200 OK\r\nX-Vary: Cookie\r\n", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const VaryFields fields = Vary_Fields_Of(c.header);
        EXPECT_EQ(fields.Any, c.any);
        EXPECT_EQ(fields.Names, c.names);
    }
}

TEST(Vary, TheRequestsValuesAreKeptTrimmedAndJoined)
{
    // The request has no Cookie line, so cookie is kept as a bare name; a colon after the name
    // would mean the field was there.
    const std::vector<std::string> names = {"accept-language", "accept", "cookie"};
    EXPECT_EQ(Vary_Values_Of(names, Request("Accept-Language:  de \r\nAccept: text/html\r\nAccept: */*\r\n")),
              "accept-language: de\naccept: text/html, */*\ncookie");
    EXPECT_EQ(Vary_Values_Of({}, Request("Accept: */*\r\n")), "");
    EXPECT_EQ(Vary_Names_In("accept-language: de\naccept: text/html, */*\ncookie"), names);
    EXPECT_TRUE(Vary_Names_In("").empty());
}

TEST(Vary, AStoredVariantServesOnlyRequestsWithTheSameValues)
{
    // A bare name in `stored` matches only a request without that field, so even an empty
    // Accept-Language line is refused.
    struct Case {
        const char* name;
        const char* stored;
        std::string request;
        bool matches;
    } cases[] = {
        {"no vary", "", Request("Accept-Language: fr\r\n"), true},
        {"same", "accept-language: de", Request("Accept-Language: de\r\n"), true},
        {"name in other case", "accept-language: de", Request("ACCEPT-LANGUAGE: de\r\n"), true},
        {"blanks trimmed", "accept-language: de", Request("Accept-Language: \tde  \r\n"), true},
        {"other value", "accept-language: de", Request("Accept-Language: fr\r\n"), false},
        {"value in other case", "accept-language: de", Request("Accept-Language: DE\r\n"), false},
        {"absent now", "accept-language: de", Request(""), false},
        {"absent both times", "accept-language", Request("Accept: */*\r\n"), true},
        {"present now", "accept-language", Request("Accept-Language: de\r\n"), false},
        {"empty is not absent", "accept-language", Request("Accept-Language:\r\n"), false},
        {"repeated lines joined", "accept: a, b", Request("Accept: a\r\nAccept: b\r\n"), true},
        {"joined as one line", "accept: a, b", Request("Accept: a, b\r\n"), true},
        {"an empty line adds nothing", "accept: a", Request("Accept: a\r\nAccept:\r\n"), true},
        {"order of lines counts", "accept: a, b", Request("Accept: b\r\nAccept: a\r\n"), false},
        {"every field", "accept-language: de\ncookie: s=1", Request("Accept-Language: de\r\nCookie: s=1\r\n"), true},
        {"one field differs", "accept-language: de\ncookie: s=1", Request("Accept-Language: de\r\nCookie: s=2\r\n"),
         false},
        {"not a prefix", "accept: a", Request("Accept-Charset: a\r\n"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Vary_Matches(c.stored, c.request), c.matches) << c.name;
}

} // namespace
} // namespace vp

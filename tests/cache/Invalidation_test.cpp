/*
 * Checks the three steps by which a response to one request makes stored copies of resources
 * invalid. Method and status first decide whether anything is invalidated. A reference from the
 * response header is then resolved against the request's URL into a cache key, or into "" when it
 * names another host or scheme. Finally the target's own key and those of the header's references
 * are gathered into one list.
 */
#include "cache/Invalidation.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

// Statuses 200 to 399 count, with 399 and 400 marking the upper edge. Method names match in any
// case, and an unknown one such as FOO is treated as unsafe.
TEST(Invalidation, UnsafeMethodsWithANonErrorStatusInvalidate)
{
    struct Case {
        const char* method;
        int status;
        bool invalidates;
    } cases[] = {
        {"POST", 200, true},     {"PUT", 201, true},   {"DELETE", 204, true},   {"PATCH", 200, true},
        {"PROPFIND", 207, true}, {"FOO", 302, true},   {"post", 303, true},     {"POST", 399, true},
        {"POST", 100, false},    {"POST", 400, false}, {"DELETE", 404, false},  {"PUT", 500, false},
        {"GET", 200, false},     {"HEAD", 200, false}, {"OPTIONS", 200, false}, {"TRACE", 200, false},
        {"get", 200, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Invalidates(c.method, c.status), c.invalidates) << c.method << " " << c.status;
}

TEST(Invalidation, ReferencesResolveAgainstTheTargetOnItsOwnHostOnly)
{
    struct Case {
        const char* reference;
        const char* key; // "" when nothing is invalidated
    } cases[] = {
        {"http://h:81/other", "h:81/other"},
        {"HTTP://H:81/other", "H:81/other"},
        {"http://h/port-80", "h/port-80"},
        {"http://other.example/x", ""},
        {"https://h:81/secure", ""},
        {"mailto:someone@h", ""},
        {"//h:81/net-path", "h:81/net-path"},
        {"//other/net-path", ""},
        {"//[h]:81/bracketed", ""},
        {"/absolute?q=1", "h:81/absolute?q=1"},
        {"sibling", "h:81/dir/sibling"},
        {"./sibling", "h:81/dir/sibling"},
        {"../up", "h:81/up"},
        {"../../../above-the-root", "h:81/above-the-root"},
        {"sub/", "h:81/dir/sub/"},
        {"?other=query", "h:81/dir/page?other=query"},
        {"/a/b/../c/./d#fragment", "h:81/a/c/d"},
        {"  /trimmed  ", "h:81/trimmed"},
        {"", ""},
        {"#only-a-fragment", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Cache_Key_Of_Reference("http://h:81/dir/page?q=0", c.reference), c.key) << c.reference;
}

// Location comes before Content-Location in the list, and a key already present, the target's
// included, is not added again.
TEST(Invalidation, TheKeysAreTheTargetsThenLocationAndContentLocationOnce)
{
    const std::string header = "HTTP/1.1 201 Created\r\nLocation: /items/7\r\nContent-Location: /items/7\r\n";
    EXPECT_EQ(Invalidated_Keys("http://h/items", header), (std::vector<std::string>{"h/items", "h/items/7"}));
    EXPECT_EQ(Invalidated_Keys("http://h/items",
                               "HTTP/1.1 200 OK\r\nContent-Location: http://elsewhere/items\r\nLocation: /items\r\n"),
              (std::vector<std::string>{"h/items"}));
    EXPECT_EQ(Invalidated_Keys("http://h/form",
                               "HTTP/1.1 303 See Other\r\nLocation: done\r\nContent-Location: /form/copy\r\n"),
              (std::vector<std::string>{"h/form", "h/done", "h/form/copy"}));
}

} // namespace
} // namespace vp

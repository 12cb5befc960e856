/*
 * Follows a proxy request from its header block to the decision whether it may pass. HeaderValue
 * finds the field, the Basic credentials in it are decoded and compared with the Base64 entries of
 * a UserList, and the peer's address can make credentials unnecessary. CheckProxyAuthorization
 * gives a plain yes or no, AuthorizeProxyRequest also the reason. The last tests take the helpers
 * on their own: finding a field, splitting an entry and looking up a user by name.
 */
#include "users/Base64.h"
#include "users/ProxyAuthorization.h"
#include "users/UserFile.h"

#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

// Each line passed in must bring its own CRLF; the one added at the end is the blank line that
// closes the header block.
std::string Request(const std::string& lines)
{
    return "GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n" + lines + "\r\n";
}

class ProxyAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // bob has a colon inside his password and carol has no colon at all, the two entries where
        // splitting name from password could go wrong.
        for (const char* entry : {"alice:secret", "bob:pa:ss", "carol", "dave:pw"})
            AddUserEntry(users, Base64Encode(entry));
    }

    bool Check(const std::string& header, const std::string& peer = "192.168.1.20")
    {
        return CheckProxyAuthorization(peer, "192.168.1.2", header, users);
    }
    // Asks the same question as Check() but returns the reason, which tells a pass by address from
    // a pass by credentials.
    ProxyAuthorizationResult::Outcome OutcomeOf(const std::string& header, const std::string& peer)
    {
        return AuthorizeProxyRequest(peer, "192.168.1.2", header, users).outcome;
    }

    UserList users;
};

TEST_F(ProxyAuthorizationTest, CredentialsFromTheProxyAuthorizationLine)
{
    const std::string alice = Base64Encode("alice:secret");
    struct Case {
        std::string lines;
        bool passes;
    };
    // carol shows that the two sides are treated differently: her stored entry without a colon
    // counts as a name with no password, so "carol:" matches, while credentials without a colon
    // are refused outright.
    const Case cases[] = {
        {"Proxy-Authorization: Basic " + alice + "\r\n", true},
        {"proxy-authorization: basic " + alice + "\r\n", true},
        {"PROXY-AUTHORIZATION: bAsIc " + alice + "\r\n", true},
        {"Proxy-Authorization:Basic " + alice + "\r\n", true}, // blanks around the value do not count
        {"Proxy-Authorization: Basic " + alice + " \r\n", true},
        {"Proxy-Authorization: Basic  " + alice + "\r\n", true},  // one or more spaces (RFC 9110 section 11.4)
        {"Proxy-Authorization: Basic\t" + alice + "\r\n", false}, // spaces only
        {"Proxy-Authorization: BasicX " + alice + "\r\n", false}, // the scheme is a whole token
        {"Proxy-Authorization: Basic" + alice + "\r\n", false},
        {"Proxy-Authorization: Digest " + alice + "\r\n", false},
        {"Proxy-Authorization: Basic\r\n", false},
        {"Proxy-Authorization: Basic " + Base64Encode("alice:Secret") + "\r\n", false},
        {"Proxy-Authorization: Basic " + Base64Encode("alice:secret ") + "\r\n", false},
        {"Proxy-Authorization: Basic " + Base64Encode("bob:pa:ss") + "\r\n", true},
        {"Proxy-Authorization: Basic " + Base64Encode("bob:pa") + "\r\n", false},
        {"Proxy-Authorization: Basic " + Base64Encode("carol") + "\r\n", false}, // no colon (RFC 7617)
        {"Proxy-Authorization: Basic " + Base64Encode("carol:") + "\r\n", true},
        {"Proxy-Authorization: Basic " + Base64Encode("Dave:pw") + "\r\n", false}, // names compare exactly
        {"Authorization: Basic " + alice + "\r\n", false},
        {"X-Proxy-Authorization: Basic " + alice + "\r\n", false},
        {"X-Note: Proxy-Authorization: Basic " + alice + "\r\n", false}, // whole field names only
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(Check(Request(c.lines)), c.passes);
    }
    // A name in the request line is no header line.
    EXPECT_FALSE(Check("GET /Proxy-Authorization: Basic " + alice + " HTTP/1.1\r\nHost: a\r\n\r\n"));
}

TEST_F(ProxyAuthorizationTest, MalformedCredentialsNeverMatch)
{
    // Entries that decode to nothing must not meet credentials that decode to nothing.
    AddUserEntry(users, Base64Encode(":"));
    // Stored as it stands, without encoding: three characters are no whole Base64 group, so this
    // entry does not decode. The credentials "QUJ" below are the very same text and still must not
    // match, so comparing the raw texts would be wrong.
    AddUserEntry(users, "QUJ");
    for (const char* credentials : {"Q", "QUJDRA=", "=QUJ", "!QUJ", "\xEAQUJ", "QUJ\xFF", "QUJ"}) {
        SCOPED_TRACE(credentials);
        EXPECT_FALSE(CredentialsMatch(users, credentials));
        EXPECT_FALSE(Check(Request(std::string("Proxy-Authorization: Basic ") + credentials + "\r\n")));
    }
    // Well-formed credentials do meet the ":" entry, which shows that the refusals above come from
    // the malformed texts and not from a lack of an entry to match.
    EXPECT_TRUE(CredentialsMatch(users, Base64Encode(":")));
}

TEST_F(ProxyAuthorizationTest, ThisMachinePassesWithoutCredentialsAndIsNoPassByCredentials)
{
    using Outcome = ProxyAuthorizationResult::Outcome;
    // These credentials are valid, so the outcome below shows that the address is judged first: a
    // request from this machine is OwnMachine even when it could have passed by its credentials.
    const std::string dave = Request("Proxy-Authorization: Basic " + Base64Encode("dave:pw") + "\r\n");
    for (const char* peer : {"127.0.0.1", "::ffff:127.0.0.1", "::1", "192.168.1.2", "::ffff:192.168.1.2"}) {
        SCOPED_TRACE(peer);
        EXPECT_TRUE(Check(Request(""), peer));
        // The engine marks the statistics of a pass by credentials only, so never this machine's.
        EXPECT_EQ(OutcomeOf(dave, peer), Outcome::OwnMachine);
    }
    EXPECT_FALSE(Check(Request(""), "127.0.0.2"));
    EXPECT_FALSE(CheckProxyAuthorization("10.0.0.9", "", Request(""), users));
}

TEST_F(ProxyAuthorizationTest, CredentialsPassFromAnyOtherAddressAndAreToldAsSuch)
{
    using Outcome = ProxyAuthorizationResult::Outcome;
    const std::string header = Request("Proxy-Authorization: Basic " + Base64Encode("dave:pw") + "\r\n");
    EXPECT_FALSE(Check(Request(""), "192.168.1.20"));
    // A request without credentials is reported as Missing, not just as refused.
    EXPECT_EQ(OutcomeOf(Request(""), "192.168.1.20"), Outcome::Missing);
    for (const char* peer : {"::ffff:192.168.1.20", "192.168.1.20", "10.9.9.9"}) {
        SCOPED_TRACE(peer);
        EXPECT_TRUE(Check(header, peer));
        EXPECT_EQ(OutcomeOf(header, peer), Outcome::Passed);
    }
}

TEST(ProxyAuthorization, HeaderValueFindsWholeFieldNames)
{
    // Via-Note stands before via, so a search that matched only the start of a name would return
    // the wrong line. Of the two Via lines the first counts, and the blanks around its value are
    // dropped.
    const std::string block = "GET / HTTP/1.1\r\n"
                              "Via-Note: via\r\n"
                              "via:  1.1 first \r\n"
                              "Via: 1.1 second\r\n"
                              "Empty:\r\n"
                              "\r\n";
    EXPECT_EQ(login::HeaderValue(block, "Via"), "1.1 first");
    EXPECT_EQ(login::HeaderValue(block, "VIA-NOTE"), "via");
    EXPECT_EQ(login::HeaderValue(block, "Empty"), "");
    // The end of a longer field name is no match either, although "Via-Note:" contains "Note:".
    EXPECT_EQ(login::HeaderValue(block, "Note"), "");
    EXPECT_EQ(login::HeaderValue(block, "GET / HTTP/1.1"), "");
    EXPECT_EQ(login::HeaderValue("", "Via"), "");
}

TEST(ProxyAuthorization, EntriesAreTakenApartAtTheFirstColon)
{
    struct Case {
        const char* decoded;
        const char* name;
        const char* password;
    };
    // Only the first colon separates, so "bob:pa:ss" gives the password "pa:ss"; without a colon
    // the whole text is the name.
    const Case cases[] = {
        {"alice:secret", "alice", "secret"},
        {"bob:pa:ss", "bob", "pa:ss"},
        {"carol", "carol", ""},
        {":pw", "", "pw"},
        {"eve:", "eve", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decoded);
        const std::string entry = Base64Encode(c.decoded);
        EXPECT_EQ(UserNameOf(entry), c.name);
        EXPECT_EQ(PasswordOf(entry), c.password);
    }
}

TEST(ProxyAuthorization, FindUserIgnoresLetterCase)
{
    UserList users;
    AddUserEntry(users, "QUJ"); // does not decode: never found, not even as an empty name
    for (const char* entry : {"alice:secret", "dave:pw", "Dave:other"})
        AddUserEntry(users, Base64Encode(entry));
    // Positions count from 1 and include the entry that does not decode, so alice is 2. That
    // leaves 0 free to mean not found.
    EXPECT_EQ(FindUser(users, "alice"), 2);
    EXPECT_EQ(FindUser(users, "DAVE"), 3);
    // "Dave:other" at 4 has the exact spelling, but the first match regardless of case wins, which
    // is "dave:pw" at 3. Checking credentials is stricter and compares names exactly.
    EXPECT_EQ(FindUser(users, "Dave"), 3);
    EXPECT_EQ(FindUser(users, "nobody"), 0);
    EXPECT_EQ(FindUser(users, ""), 0);
    EXPECT_EQ(FindUser(UserList{}, "alice"), 0);
}

} // namespace
} // namespace vp

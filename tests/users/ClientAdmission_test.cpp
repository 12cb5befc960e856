/*
 * Checks which client addresses may use the proxy and which destinations count as loopback. Tables
 * of address texts go through IsAdmittedClient, first with the built-in networks alone and then
 * with a list of extra ranges, and through IsLoopbackAddress. The calls share no state, so cases
 * can be added in any order.
 */
#include "users/ClientAdmission.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

// Shared by the tables below; in LoopbackDestinations, admitted holds the expected answer of
// IsLoopbackAddress.
struct Case {
    const char* address;
    bool admitted;
};

TEST(ClientAdmission, LocalAndPrivateNetworksOnlyByDefault)
{
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"192.168.5.5", true},
        {"192.169.0.1", false},
        {"169.254.1.1", true},
        {"169.255.0.1", false},
        {"8.8.8.8", false},
        {"198.18.0.5", false},
        {"100.64.0.1", false},
        {"::1", true},
        {"::2", false},
        {"fe80::1", true},
        {"fe80::1%eth0", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe00::1", false},
        {"2001:db8::1", false},
        {"::ffff:10.1.2.3", true},
        {"::FFFF:127.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"[::1]", true},
        {"", false},
        {"garbage", false},
        {"10.0.0.256", false},
        {"10.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsAdmittedClient(c.address, ""), c.admitted);
    }
}

TEST(ClientAdmission, AllowedClientsAddAddressesAndRanges)
{
    const char* allowed = " 198.18.0.0/15 , 203.0.113.7,bogus, 2001:db8::/32 ,1.2.3.4/33, 5.6.7.8/, "
                          "::ffff:100.64.0.0/106, 9.9.9.9/x, , 2001:db8:ffff::1/129";
    const Case cases[] = {
        {"198.18.0.1", true},   {"198.19.255.255", true}, {"198.20.0.1", false},   {"::ffff:198.18.0.1", true},
        {"203.0.113.7", true},  {"203.0.113.8", false},   {"2001:db8:1::5", true}, {"2001:db9::1", false},
        {"1.2.3.4", false},     {"5.6.7.8", false},       {"100.64.0.1", true},    {"100.127.255.255", true},
        {"100.128.0.1", false}, {"9.9.9.9", false},       {"8.8.8.8", false},      {"10.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsAdmittedClient(c.address, allowed), c.admitted);
    }
    // A range of one family never admits the other.
    EXPECT_TRUE(IsAdmittedClient("8.8.8.8", "0.0.0.0/0"));
    EXPECT_FALSE(IsAdmittedClient("2001:4860::8888", "0.0.0.0/0"));
    EXPECT_TRUE(IsAdmittedClient("2001:4860::8888", "::/0"));
    EXPECT_FALSE(IsAdmittedClient("8.8.8.8", "::/0"));
    // Host bits in a range are ignored.
    EXPECT_TRUE(IsAdmittedClient("192.0.2.100", "192.0.2.77/25"));
    EXPECT_FALSE(IsAdmittedClient("192.0.2.200", "192.0.2.77/25"));
    EXPECT_TRUE(IsAdmittedClient("192.0.2.200", "192.0.2.130/25"));
}

TEST(ClientAdmission, LoopbackDestinations)
{
    // Short and plain-number forms count here: 2130706433 is 127 * 16777216 + 1, that is
    // 127.0.0.1. Host names are not resolved, so "localhost" is false.
    const Case cases[] = {
        {"127.0.0.1", true},    {"127.9.9.9", true}, {"127.1", true},
        {"2130706433", true},   {"::1", true},       {"[::1]", true},
        {"0.0.0.0", true},      {"::", true},        {"::ffff:127.0.0.1", true},
        {"10.0.0.1", false},    {"::2", false},      {"localhost", false},
        {"example.com", false}, {"", false},         {"128.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(IsLoopbackAddress(c.address), c.admitted);
    }
}

} // namespace
} // namespace vp

#include "users/ClientAdmission.h"

#include "http/Text.h"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <string>

namespace vp {

namespace {

// An address as 16 bytes; an IPv4 address (also one given IPv4-mapped) keeps its four
// bytes at the front and is marked so.
struct Address {
    std::array<std::uint8_t, 16> bytes{};
    bool v4 = false;
};

struct Range {
    Address base;
    int prefix = 0; // bits that must match
};

// "[::1]" and "fe80::1%eth0" are read as ::1 and fe80::1.
std::string Bare(std::string_view text)
{
    text = TrimBlanks(text);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // The brackets are already gone here, so "[fe80::1%eth0]" works too. A zone is cut only behind
    // a colon; an IPv4 text with "%" stays whole and fails to parse.
    if (const std::size_t zone = text.find('%'); zone != std::string_view::npos && text.find(':') < zone)
        text = text.substr(0, zone);
    return std::string(text);
}

Address FromV4(const in_addr& a)
{
    Address out;
    out.v4 = true;
    // s_addr is in network byte order, so bytes[0] is the first number of the dotted form on every
    // machine.
    std::memcpy(out.bytes.data(), &a.s_addr, 4);
    return out;
}

std::optional<Address> ParseAddress(std::string_view text, bool lenientV4 = false)
{
    const std::string bare = Bare(text);
    if (bare.empty())
        return std::nullopt;
    in_addr v4{};
    if (bare.find(':') == std::string::npos) {
        const bool ok = lenientV4 ? ::inet_aton(bare.c_str(), &v4) != 0 : ::inet_pton(AF_INET, bare.c_str(), &v4) == 1;
        if (!ok)
            return std::nullopt;
        return FromV4(v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
        return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4.s_addr, &v6.s6_addr[12], 4);
        return FromV4(v4);
    }
    Address out;
    std::memcpy(out.bytes.data(), v6.s6_addr, 16);
    return out;
}

bool InRange(const Address& a, const Range& r)
{
    // The families must agree, or the front bytes of an IPv6 address could match an IPv4 range by
    // chance.
    if (a.v4 != r.base.v4)
        return false;
    int bits = r.prefix;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        // For /20 the first two bytes are compared whole and the third with mask 0xF0. A prefix of
        // 0 skips the loop and matches the whole family.
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((a.bytes[i] & mask) != (r.base.bytes[i] & mask))
            return false;
    }
    return true;
}

// "10.1.0.0/16", "2001:db8::/32", "192.0.2.7" (a single address); nullopt when unreadable.
std::optional<Range> ParseRange(std::string_view entry)
{
    entry = TrimBlanks(entry);
    const std::size_t slash = entry.find('/');
    const std::optional<Address> base = ParseAddress(entry.substr(0, slash));
    if (!base)
        return std::nullopt;
    const int width = base->v4 ? 32 : 128;
    int prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = TrimBlanks(entry.substr(slash + 1));
        // Three digits at most keep the sum below 1000, so it cannot overflow before the range
        // checks.
        if (digits.empty() || digits.size() > 3)
            return std::nullopt;
        prefix = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            prefix = prefix * 10 + (c - '0');
        }
        // A range written over IPv4-mapped addresses counts its prefix over the IPv6 bits.
        const bool mapped = base->v4 && entry.substr(0, slash).find(':') != std::string_view::npos;
        if (mapped) {
            if (prefix < 96 || prefix > 128)
                return std::nullopt;
            prefix -= 96;
        }
        if (prefix > width)
            return std::nullopt;
    }
    return Range{*base, prefix};
}

bool InListedRange(const Address& a, std::string_view list)
{
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        // An unreadable entry is passed over, and the entries behind it still count.
        if (const std::optional<Range> r = ParseRange(list.substr(0, comma)); r && InRange(a, *r))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool IsLocalNetwork(const Address& a)
{
    if (a.v4) {
        const std::uint8_t b0 = a.bytes[0], b1 = a.bytes[1];
        // The mask covers 172.16 to 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
        return b0 == 127 || b0 == 10 || (b0 == 172 && (b1 & 0xF0) == 16) || (b0 == 192 && b1 == 168) ||
               (b0 == 169 && b1 == 254);
    }
    static constexpr std::array<std::uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == loopback6 || (a.bytes[0] & 0xFE) == 0xFC || // ::1, fc00::/7
           (a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80);   // fe80::/10
}

} // namespace

bool IsAdmittedClient(std::string_view address, std::string_view allowedClients)
{
    const std::optional<Address> a = ParseAddress(address);
    if (!a)
        return false;
    return IsLocalNetwork(*a) || InListedRange(*a, allowedClients);
}

bool ListsClient(std::string_view address, std::string_view list)
{
    const std::optional<Address> a = ParseAddress(address);
    return a && InListedRange(*a, list);
}

bool IsLoopbackAddress(std::string_view address)
{
    const std::optional<Address> a = ParseAddress(address, true);
    if (!a)
        return false;
    if (a->v4)
        return a->bytes[0] == 127 || a->bytes == Address{}.bytes;
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    return a->bytes == loopback6 || a->bytes == Address{}.bytes;
}

} // namespace vp

// Basic proxy authentication against the user list, and the small routines that take an
// encoded entry (Base64 of "name:password") apart.
#pragma once

#include "users/UserList.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vp {

namespace login {

// The value of the header line named `name` (a whole field name at the start of a line
// after the first, letter case ignored), blanks around it trimmed; empty when there is none.
// Kept apart from vp::HeaderValue, which gives the same lookup as an optional view.
std::string HeaderValue(std::string_view headerBlock, std::string_view name);

} // namespace login

// What the check of one request's credentials found.
struct ProxyAuthorizationResult {
    enum class Outcome {
        OwnMachine, // a client of this machine: passes without credentials
        Passed,     // credentials of a user of the list
        Missing,    // no Proxy-Authorization line
        Wrong       // a line whose credentials are not those of any user
    };
    Outcome outcome = Outcome::Missing;
    std::string user;   // the user whose credentials matched; empty when none did
    std::string reason; // why the request was refused, in words; never the credentials themselves

    bool Passed() const { return outcome == Outcome::OwnMachine || outcome == Outcome::Passed; }
};

// A client of this machine: 127.0.0.1, ::1 or `localIp`, an IPv4-mapped peer compared in
// dotted form.
bool IsThisMachine(const std::string& peerIp, const std::string& localIp);

// Checks one request (every request of a connection is checked on its own). It passes when it
// comes from this machine (127.0.0.1, ::1 or `localIp`, an IPv4-mapped peer compared in dotted
// form), or when its first Proxy-Authorization line holds Basic credentials (see
// BasicCredentials) matching an entry of the list. The statistics are the caller's: it marks a
// client that passed by credentials (MarkAuthorized).
ProxyAuthorizationResult AuthorizeProxyRequest(const std::string& peerIp, const std::string& localIp,
                                               std::string_view headerBlock, const UserList& userList);

// The same with the first Proxy-Authorization value of a request already read (nullopt when it
// has none).
ProxyAuthorizationResult AuthorizeProxyCredentials(const std::string& peerIp, const std::string& localIp,
                                                   std::optional<std::string_view> proxyAuthorization,
                                                   const UserList& userList);

// AuthorizeProxyRequest(...).Passed().
bool CheckProxyAuthorization(const std::string& peerIp, const std::string& localIp, std::string_view headerBlock,
                             const UserList& userList);

// The credentials of a Proxy-Authorization value: the scheme token "Basic" in any letter case,
// one or more spaces, then the token68 behind them (RFC 7617 section 2, RFC 9110 section 11.4);
// empty when the value is not of that form.
std::string_view BasicCredentials(std::string_view value);

// True when the credentials decode to "name:password" (RFC 7617 section 2: the colon is part
// of the credentials) and some entry has exactly that user name and password. Texts that do
// not decode (Base64Decodable false) match nothing, neither as credentials nor as entries.
bool CredentialsMatch(const UserList& userList, std::string_view credentials);

// The decoded entry before, respectively after, its first ":"; without a colon the whole
// text is the user name and the password is empty.
std::string UserNameOf(std::string_view encodedEntry);
std::string PasswordOf(std::string_view encodedEntry);

// The 1-based position of the first entry whose user name equals `userName` without regard
// to letter case; 0 when there is none.
std::int32_t FindUser(const UserList& userList, std::string_view userName);

} // namespace vp

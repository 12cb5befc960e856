// Basic proxy authentication against the user list, and the small routines that take an
// encoded entry (Base64 of "name:password") apart.
#pragma once

#include "status/ConnectionStats.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

namespace login {

// The value of the header line named `name` (a whole field name at the start of a line
// after the first, letter case ignored), blanks around it trimmed; empty when there is none.
// Kept apart from vp::HeaderValue, which gives the same lookup as an optional view.
std::string HeaderValue(std::string_view headerBlock, std::string_view name);

} // namespace login

// True when the request may pass: it comes from this machine (127.0.0.1, ::1 or `localIp`,
// an IPv4-mapped peer compared in dotted form), or its Proxy-Authorization line is "Basic",
// one separating character and credentials matching an entry of the list. A pass sets
// Authorized on the client's statistics record when it has one; no record is created.
bool CheckProxyAuthorization(const std::string& peerIp, const std::string& localIp, std::string_view headerBlock,
                             const KeyedCollection& userList, KeyedCollection& stats);

// True when some entry has exactly the user name and password of the credentials. Texts
// that do not decode (Base64Decodable false) match nothing, neither as credentials nor as entries.
bool CredentialsMatch(const KeyedCollection& userList, std::string_view credentials);

// The decoded entry before, respectively after, its first ":"; without a colon the whole
// text is the user name and the password is empty.
std::string UserNameOf(std::string_view encodedEntry);
std::string PasswordOf(std::string_view encodedEntry);

// The 1-based position of the first entry whose user name equals `userName` without regard
// to letter case; 0 when there is none.
std::int32_t FindUser(const KeyedCollection& userList, std::string_view userName);

} // namespace vp

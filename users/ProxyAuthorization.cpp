#include "users/ProxyAuthorization.h"

#include "http/HeaderBlock.h"
#include "http/Text.h"
#include "platform/Socket.h"
#include "users/Base64.h"

#include <algorithm>
#include <optional>

namespace vp {

namespace login {

std::string HeaderValue(std::string_view headerBlock, std::string_view name)
{
    // The vp:: prefix is needed: without it the name would find this function itself.
    return std::string(vp::HeaderValue(headerBlock, name).value_or(std::string_view()));
}

} // namespace login

bool IsThisMachine(const std::string& peerIp, const std::string& localIp)
{
    const std::string peer = platform::ClientAddressText(peerIp);
    const std::string local = platform::ClientAddressText(localIp);
    return peer == "127.0.0.1" || peer == "::1" || (!local.empty() && peer == local);
}

ProxyAuthorizationResult AuthorizeProxyRequest(const std::string& peerIp, const std::string& localIp,
                                               std::string_view headerBlock, const UserList& userList)
{
    return AuthorizeProxyCredentials(peerIp, localIp, vp::HeaderValue(headerBlock, "Proxy-Authorization"), userList);
}

ProxyAuthorizationResult AuthorizeProxyCredentials(const std::string& peerIp, const std::string& localIp,
                                                   std::optional<std::string_view> value, const UserList& userList)
{
    using Outcome = ProxyAuthorizationResult::Outcome;
    ProxyAuthorizationResult r;
    const bool own = IsThisMachine(peerIp, localIp);
    const std::string_view credentials = value ? BasicCredentials(*value) : std::string_view();
    const bool matched = !credentials.empty() && CredentialsMatch(userList, credentials);
    if (matched)
        r.user = UserNameOf(credentials);
    if (own) {
        r.outcome = Outcome::OwnMachine;
        return r;
    }
    if (matched) {
        r.outcome = Outcome::Passed;
        return r;
    }
    if (!value) {
        r.outcome = Outcome::Missing;
        r.reason = "credentials missing: the request has no Proxy-Authorization line";
        return r;
    }
    r.outcome = Outcome::Wrong;
    if (credentials.empty())
        r.reason = "credentials wrong: not \"Basic\", one or more spaces and the encoded credentials";
    else if (!Base64Decodable(credentials) || Base64Decode(credentials).find(':') == std::string::npos)
        r.reason = "credentials wrong: they do not decode to a user name, a colon and a password";
    else
        r.reason = "credentials wrong: no user has this name and password";
    return r;
}

bool CheckProxyAuthorization(const std::string& peerIp, const std::string& localIp, std::string_view headerBlock,
                             const UserList& userList)
{
    return AuthorizeProxyRequest(peerIp, localIp, headerBlock, userList).Passed();
}

std::string_view BasicCredentials(std::string_view value)
{
    // credentials = auth-scheme [ 1*SP ( token68 / #auth-param ) ]; the scheme is case-insensitive.
    if (value.size() < 7 || !IEquals(value.substr(0, 5), "Basic") || value[5] != ' ')
        return {};
    std::string_view rest = value.substr(5);
    // When nothing but spaces follows the scheme, find_first_not_of gives npos; min turns that
    // into the full length and the result is empty.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    return rest;
}

bool CredentialsMatch(const UserList& userList, std::string_view credentials)
{
    if (!Base64Decodable(credentials))
        return false;
    const std::string decoded = Base64Decode(credentials);
    // The first colon divides, so a password may hold colons itself: "ann:a:b" is the user "ann"
    // with the password "a:b".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return false; // user-pass = user-id ":" password (RFC 7617 section 2)
    const std::string name = decoded.substr(0, colon);
    const std::string password = decoded.substr(colon + 1);
    // Base64Decode gives an empty text for an unreadable key, which would look like an empty name
    // and password and match "Og==", the encoding of ":". The Base64Decodable test rules that out.
    // Letter case counts here, unlike in FindUser.
    for (const UserEntry& entry : userList)
        if (Base64Decodable(entry.Key) && UserNameOf(entry.Key) == name && PasswordOf(entry.Key) == password)
            return true;
    return false;
}

std::string UserNameOf(std::string_view encodedEntry)
{
    const std::string decoded = Base64Decode(encodedEntry);
    // Without a colon find gives npos, and substr then returns the whole text.
    return decoded.substr(0, decoded.find(':'));
}

std::string PasswordOf(std::string_view encodedEntry)
{
    const std::string decoded = Base64Decode(encodedEntry);
    const std::size_t colon = decoded.find(':');
    return colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
}

std::int32_t FindUser(const UserList& userList, std::string_view userName)
{
    const std::string wanted = UpperCase(userName);
    // Positions start at 1, which leaves 0 free to mean "not found". Unreadable keys are skipped,
    // or they would count as users with an empty name.
    for (std::int32_t i = 1; i <= userList.Count(); ++i) {
        const std::string& key = userList.Item(i)->Key;
        if (Base64Decodable(key) && UpperCase(UserNameOf(key)) == wanted)
            return i;
    }
    return 0;
}

} // namespace vp

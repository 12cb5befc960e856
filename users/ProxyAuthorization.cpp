#include "users/ProxyAuthorization.h"

#include "http/HeaderBlock.h"
#include "http/Text.h"
#include "users/Base64.h"

namespace vp {

namespace login {

std::string HeaderValue(std::string_view headerBlock, std::string_view name)
{
    return std::string(vp::HeaderValue(headerBlock, name).value_or(std::string_view()));
}

} // namespace login

namespace {

bool IsOwnMachine(const std::string& peer, const std::string& localIp)
{
    return peer == "127.0.0.1" || peer == "::1" || (!localIp.empty() && peer == localIp);
}

} // namespace

bool CheckProxyAuthorization(const std::string& peerIp, const std::string& localIp, std::string_view headerBlock,
                             const KeyedCollection& userList, KeyedCollection& stats)
{
    const std::string peer = ClientAddressText(peerIp);
    if (IsOwnMachine(peer, ClientAddressText(localIp)))
        return true;
    const std::string value = login::HeaderValue(headerBlock, "Proxy-Authorization");
    if (UpperCase(std::string_view(value).substr(0, 5)) != "BASIC")
        return false;
    // The scheme word and exactly one separating character are skipped.
    const std::string_view credentials = value.size() > 6 ? std::string_view(value).substr(6) : std::string_view();
    if (!CredentialsMatch(userList, credentials))
        return false;
    if (Cconnection* record = stats.Item(peer))
        record->Authorized = true;
    return true;
}

bool CredentialsMatch(const KeyedCollection& userList, std::string_view credentials)
{
    if (!Base64Decodable(credentials))
        return false;
    const std::string name = UserNameOf(credentials);
    const std::string password = PasswordOf(credentials);
    for (const Cconnection& entry : userList)
        if (Base64Decodable(entry.Key) && UserNameOf(entry.Key) == name && PasswordOf(entry.Key) == password)
            return true;
    return false;
}

std::string UserNameOf(std::string_view encodedEntry)
{
    const std::string decoded = Base64Decode(encodedEntry);
    return decoded.substr(0, decoded.find(':'));
}

std::string PasswordOf(std::string_view encodedEntry)
{
    const std::string decoded = Base64Decode(encodedEntry);
    const std::size_t colon = decoded.find(':');
    return colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
}

std::int32_t FindUser(const KeyedCollection& userList, std::string_view userName)
{
    const std::string wanted = UpperCase(userName);
    for (std::int32_t i = 1; i <= userList.Count(); ++i) {
        const std::string& key = userList.Item(i)->Key;
        if (Base64Decodable(key) && UpperCase(UserNameOf(key)) == wanted)
            return i;
    }
    return 0;
}

} // namespace vp

#include "http/KnownFields.h"

#include "http/Text.h"

#include <algorithm>
#include <array>

namespace vp {

namespace {

struct KnownField {
    std::string_view name;
    FieldFlags flags;
};

constexpr std::array<KnownField, 10> Known{{
    {"Connection", FieldHopByHop},
    {"Keep-Alive", FieldHopByHop},
    {"Proxy-Connection", FieldHopByHop}, // and FieldProxy by its name
    {"TE", FieldHopByHop},
    {"Upgrade", FieldHopByHop},
    {"Content-Length", FieldFraming},
    {"Transfer-Encoding", FieldFraming},
    {"Trailer", FieldTransfer},
    {"Set-Cookie", FieldClientState},
    {"Set-Cookie2", FieldClientState},
}};

// Names alone decide, never values: a fragment anywhere in the name makes it a secret.
constexpr std::array<std::string_view, 10> SecretFragments{"AUTH",   "TOKEN",   "KEY",  "COOKIE", "PASS",
                                                           "SECRET", "SESSION", "CSRF", "XSRF",   "SIGNATURE"};

// Whether a fragment stands anywhere in the name, letter case ignored: the name is upper-cased
// once, so that each fragment is one plain search (every field of every message is judged).
bool HoldsSecretFragment(std::string_view name)
{
    std::array<char, 128> upper;
    if (name.size() > upper.size()) {
        for (std::string_view fragment : SecretFragments)
            if (IFind(name, fragment) != std::string_view::npos)
                return true;
        return false;
    }
    for (std::size_t k = 0; k < name.size(); ++k)
        upper[k] = AsciiUpper(name[k]);
    const std::string_view upperName(upper.data(), name.size());
    for (std::string_view fragment : SecretFragments)
        if (upperName.find(fragment) != std::string_view::npos)
            return true;
    return false;
}

} // namespace

FieldFlags FlagsOfField(std::string_view name)
{
    FieldFlags flags = 0;
    for (const KnownField& known : Known)
        if (IEquals(known.name, name))
            flags |= known.flags;
    if (IStartsWith(name, "Proxy-"))
        flags |= FieldProxy;
    if (HoldsSecretFragment(name))
        flags |= FieldSecret;
    return flags;
}

std::vector<std::string_view> ConnectionOptions(const std::vector<std::string_view>& connectionValues)
{
    std::vector<std::string_view> options;
    for (std::string_view value : connectionValues)
        for (std::string_view token : ListElements(value))
            if (!FieldHas(token, FieldFraming) && !IEquals(token, "Host"))
                options.push_back(token);
    return options;
}

bool StaysOnHop(std::string_view name, const std::vector<std::string_view>& options)
{
    return FieldHas(name, FieldHopByHop) ||
           std::any_of(options.begin(), options.end(), [&](std::string_view option) { return IEquals(option, name); });
}

} // namespace vp

#include "http/KnownFields.h"

#include "http/Text.h"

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

} // namespace

FieldFlags FlagsOfField(std::string_view name)
{
    FieldFlags flags = 0;
    for (const KnownField& known : Known)
        if (IEquals(known.name, name))
            flags |= known.flags;
    if (IStartsWith(name, "Proxy-"))
        flags |= FieldProxy;
    for (std::string_view fragment : SecretFragments)
        if (IFind(name, fragment) != std::string_view::npos) {
            flags |= FieldSecret;
            break;
        }
    return flags;
}

} // namespace vp

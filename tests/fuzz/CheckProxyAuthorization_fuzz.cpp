// CheckProxyAuthorization on arbitrary header blocks, peers and user lists.
//
// Checked against a lookup of our own: a request from this machine always passes; from
// elsewhere it passes exactly when its first Proxy-Authorization field (a whole field name at the
// start of a line, by the line rules of every header reader) says Basic, one or more spaces, and credentials that
// decode to a name, a colon and a password matching a user entry; only such a pass by credentials is told as one (the
// engine marks the client's statistics record by it). Credentials made from the input and added to the list pass, and
// the same name with another password does not.
#include "FuzzSupport.h"
#include "platform/Socket.h"
#include "users/Base64.h"
#include "users/ProxyAuthorization.h"
#include "users/UserFile.h"

#include <optional>
#include <utility>
#include <vector>

namespace {

using vp::fuzz::Printable;
using vp::fuzz::Random;

bool SameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

std::string_view Trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

// The value of the first field after the start line whose name, up to its colon and without
// blanks before it, is `name`. Lines end at CR LF, at a bare LF and at a bare CR; a line that
// starts with a blank continues a field; the empty line (not one a bare CR made) ends them.
std::optional<std::string_view> FirstValue(std::string_view block, std::string_view name)
{
    std::vector<std::pair<std::string_view, bool>> lines; // text, whether it ended with a bare CR
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t eol = pos;
        while (eol < block.size() && block[eol] != '\r' && block[eol] != '\n')
            ++eol;
        const bool crlf = eol + 1 < block.size() && block[eol] == '\r' && block[eol + 1] == '\n';
        lines.emplace_back(block.substr(pos, eol - pos), eol < block.size() && block[eol] == '\r' && !crlf);
        pos = eol + (crlf ? 2 : 1);
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i].first;
        if (line.empty() && !lines[i - 1].second)
            return std::nullopt;
        if (line.empty() || line.front() == ' ' || line.front() == '\t')
            continue;
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && SameLetters(Trimmed(line.substr(0, colon)), name))
            return Trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> NameAndPassword(std::string_view encoded)
{
    const std::string decoded = vp::Base64Decode(encoded);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    return std::make_pair(decoded.substr(0, colon), decoded.substr(colon + 1));
}

// An entry of the list without a colon is the name alone, with an empty password.
std::pair<std::string, std::string> EntryOf(std::string_view encoded)
{
    const std::string decoded = vp::Base64Decode(encoded);
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos)
        return {decoded, ""};
    return {decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool Expected(std::string_view block, const vp::UserList& users)
{
    const std::optional<std::string_view> value = FirstValue(block, "Proxy-Authorization");
    if (!value || value->size() < 7 || !SameLetters(value->substr(0, 5), "BASIC") || (*value)[5] != ' ')
        return false;
    std::string_view credentials = value->substr(5);
    while (!credentials.empty() && credentials.front() == ' ')
        credentials.remove_prefix(1);
    if (!vp::Base64Decodable(credentials))
        return false;
    const auto wanted = NameAndPassword(credentials);
    if (!wanted)
        return false;
    for (const vp::UserEntry& entry : users)
        if (vp::Base64Decodable(entry.Key) && EntryOf(entry.Key) == *wanted)
            return true;
    return false;
}

bool Check(const std::string& peer, const std::string& local, std::string_view block, const vp::UserList& users)
{
    const std::string address = vp::platform::ClientAddressText(peer);
    const bool passed = vp::CheckProxyAuthorization(peer, local, block, users);
    const vp::ProxyAuthorizationResult result = vp::AuthorizeProxyRequest(peer, local, block, users);
    const bool own = address == "127.0.0.1" || address == "::1" ||
                     (!local.empty() && address == vp::platform::ClientAddressText(local));
    const bool expected = own || Expected(block, users);
    VP_FUZZ_CHECK(passed == expected, "peer " + Printable(peer) + " local " + Printable(local) + ": " +
                                          (passed ? "passed" : "refused") + " " + Printable(block));
    VP_FUZZ_CHECK(result.Passed() == passed, "the result does not follow the check");
    // What the engine marks as Authorized: a pass by credentials, never one of this machine.
    if (!own)
        VP_FUZZ_CHECK((result.outcome == vp::ProxyAuthorizationResult::Outcome::Passed) == passed,
                      "a pass by credentials is not told as one");
    return passed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = vp::fuzz::AsText(data, size);
    Random random(input);

    vp::UserList users;
    for (const char* entry : {"u:p", "admin:secret", "nocolon", ":", "a:b:c"})
        vp::AddUserEntry(users, vp::Base64Encode(entry));
    vp::AddUserEntry(users, "not base64!");
    vp::AddUserEntry(users, "");

    const std::string firstLine(input.substr(0, input.find("\r\n")));
    const std::string peers[] = {"127.0.0.1",           "::1",      "::ffff:127.0.0.1", "192.168.1.20",
                                 "::ffff:192.168.1.20", "10.0.0.7", "fe80::1",          firstLine};
    const std::string locals[] = {"", "192.168.1.20", "::ffff:10.0.0.7", firstLine};
    const std::string& peer = peers[random.Below(std::size(peers))];
    const std::string& local = locals[random.Below(std::size(locals))];
    Check(peer, local, input, users);

    // Credentials made from the input: they pass once listed, another password does not.
    const std::size_t cut = random.Below(input.size() + 1);
    const std::string name(input.substr(0, cut));
    std::string password(input.substr(cut));
    if (name.find(':') != std::string::npos)
        return 0; // the name ends at the first colon
    vp::UserList one;
    vp::AddUserEntry(one, vp::Base64Encode(name + ":" + password));
    const std::string scheme = random.Below(2) == 0 ? "Basic " : "bAsIc   ";
    const std::string block = "GET http://h/ HTTP/1.1\r\nProxy-Authorization: " + scheme +
                              vp::Base64Encode(name + ":" + password) + "\r\nHost: h\r\n";
    VP_FUZZ_CHECK(Check("192.168.1.20", "", block, one), "listed credentials refused: " + Printable(block));
    const std::string wrong = "GET http://h/ HTTP/1.1\r\nProxy-Authorization: Basic " +
                              vp::Base64Encode(name + ":" + password + "x") + "\r\n";
    VP_FUZZ_CHECK(!Check("192.168.1.20", "", wrong, one), "a wrong password passed: " + Printable(wrong));
    return 0;
}

#include "http/Credentials.h"

#include "http/KnownFields.h"
#include "http/Text.h"

#include <algorithm>
#include <vector>

namespace vp {

bool IsCredentialField(std::string_view name)
{
    return FieldHas(name, FieldSecret);
}

namespace {

constexpr std::string_view Hidden = "<hidden>";

// A field is judged by its name; a line without one by all of its text, which may be a name to
// a reader that splits lines otherwise.
bool Hides(const HeaderField& field)
{
    return IsCredentialField(field.name.empty() ? std::string_view(field.written) : std::string_view(field.name));
}

bool EndsInBareCR(const HeaderField& field)
{
    return field.written.ends_with('\r');
}

} // namespace

void HideSecretFields(HeaderFields& fields)
{
    std::size_t dropped = 0;
    bool behindHidden = false; // the line before ended in a bare CR and went with a hidden field
    std::vector<bool> drop(fields.Fields().size());
    for (std::size_t k = 0; k < drop.size(); ++k) {
        const HeaderField& field = fields.Fields()[k];
        const bool hides = !behindHidden && Hides(field);
        drop[k] = behindHidden;
        dropped += behindHidden ? 1 : 0;
        behindHidden = (behindHidden || hides) && EndsInBareCR(field);
        if (hides)
            fields.SetValue(k, Hidden);
    }
    if (dropped == 0)
        return;
    std::size_t k = 0;
    fields.KeepOnly([&](const HeaderField&) { return !drop[k++]; });
}

std::string ShownHeader(std::string_view text)
{
    return ShownHeader(HeaderFields(text));
}

std::string ShownHeader(HeaderFields fields)
{
    HideSecretFields(fields);
    std::string out = fields.Serialize();
    std::string_view tail = fields.Tail();
    while (!tail.empty()) {
        // The empty lines stay as they are; the lines behind them are read as fields.
        const std::size_t blank = tail.find_first_not_of("\r\n");
        out += tail.substr(0, blank);
        if (blank == std::string_view::npos)
            break;
        fields = HeaderFields::FieldLines(tail.substr(blank));
        HideSecretFields(fields);
        out += fields.Serialize();
        tail = fields.Tail();
    }
    return out;
}

std::string HideSecretLine(std::string_view line)
{
    std::string out;
    ForEachHeaderLine(line, [&](const HeaderLineToken& piece) {
        const std::size_t colon = piece.text.find(':');
        const std::string_view name = piece.text.substr(0, colon);
        if (IsCredentialField(name)) {
            if (colon != std::string_view::npos)
                out.append(name).append(": ");
            out += Hidden;
            return false;
        }
        out.append(piece.text).append(piece.ending);
        return true;
    });
    return out;
}

namespace {

// A character of a token (RFC 9110 section 5.6.2).
bool IsTokenChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The token at the start of `text` (empty when it starts with no token character).
std::string_view LeadingToken(std::string_view text)
{
    std::size_t n = 0;
    while (n < text.size() && IsTokenChar(text[n]))
        ++n;
    return text.substr(0, n);
}

} // namespace

bool IsConnectionBoundScheme(std::string_view scheme)
{
    return IEquals(scheme, "NTLM") || IEquals(scheme, "Negotiate");
}

std::vector<std::string_view> ChallengeSchemes(std::string_view value)
{
    std::vector<std::string_view> schemes;
    auto take = [&schemes](std::string_view element) {
        element = TrimBlanks(element);
        const std::string_view token = LeadingToken(element);
        if (token.empty())
            return;
        // A scheme stands alone or has blanks behind it; "realm=x" (or "realm = x") is a
        // parameter of the challenge before, and "Negotiate abc==" a scheme with its token68.
        if (token.size() == element.size()) {
            schemes.push_back(token);
            return;
        }
        const std::string_view behind = TrimBlanks(element.substr(token.size()));
        const char next = element[token.size()];
        if ((next == ' ' || next == '\t') && behind.front() != '=')
            schemes.push_back(token);
    };
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t k = 0; k < value.size(); ++k) {
        const char c = value[k];
        if (quoted && c == '\\')
            ++k; // a quoted-pair: the next character is taken as it is
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted) {
            take(value.substr(start, k - start));
            start = k + 1;
        }
    }
    take(value.substr(std::min(start, value.size())));
    return schemes;
}

bool CarriesConnectionBoundCredentials(const HeaderFields& fields)
{
    // credentials = auth-scheme [ 1*SP ( token68 / #auth-param ) ] (RFC 9110 section 11.4)
    for (std::string_view name : {"Authorization", "Proxy-Authorization"})
        for (std::string_view value : fields.Values(name))
            if (IsConnectionBoundScheme(LeadingToken(TrimBlanks(value))))
                return true;
    return false;
}

bool ChallengesConnection(int status, const HeaderFields& fields)
{
    const std::string_view name = status == 401 ? "WWW-Authenticate" : status == 407 ? "Proxy-Authenticate" : "";
    if (name.empty())
        return false;
    for (std::string_view value : fields.Values(name))
        for (std::string_view scheme : ChallengeSchemes(value))
            if (IsConnectionBoundScheme(scheme))
                return true;
    return false;
}

} // namespace vp

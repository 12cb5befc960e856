#include "http/Credentials.h"

#include "http/KnownFields.h"
#include "http/Text.h"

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

} // namespace vp

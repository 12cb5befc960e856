#include "http/Credentials.h"

#include "http/HeaderFields.h"
#include "http/KnownFields.h"
#include "http/Text.h"

#include <optional>

namespace vp {

bool IsCredentialField(std::string_view name)
{
    return FieldHas(name, FieldSecret);
}

namespace {

// One piece of a line as it is shown: "name: <hidden>" (or "<hidden>" without a colon) when
// its name is that of a credential field; nullopt when it shows as it is.
std::optional<std::string> HiddenPiece(std::string_view text)
{
    const std::size_t colon = text.find(':');
    if (!IsCredentialField(text.substr(0, colon)))
        return std::nullopt;
    return colon == std::string_view::npos ? std::string("<hidden>")
                                           : std::string(text.substr(0, colon)) + ": <hidden>";
}

} // namespace

std::string HideCredentialLine(std::string_view line, bool* hidden)
{
    std::string out;
    bool hid = false;
    ForEachHeaderLine(line, [&](const HeaderLineToken& piece) {
        if (const auto shown = HiddenPiece(piece.text)) {
            out += *shown;
            hid = true;
            return false;
        }
        out.append(piece.text).append(piece.ending);
        return true;
    });
    if (hidden)
        *hidden = hid;
    return out;
}

std::string HideCredentials(std::string_view block)
{
    std::string out;
    out.reserve(block.size());
    bool hiding = false;   // the field being read has its value hidden
    bool dropping = false; // the rest of a line broken by bare CRs goes with a hidden piece
    bool skipping = false; // so does the rest of a folded line of a hidden field
    ForEachHeaderLine(block, [&](const HeaderLineToken& line) {
        const bool lineEnds = line.ending != "\r"; // a bare CR breaks a line in pieces
        if (dropping || skipping) {
            if (lineEnds) {
                if (dropping)
                    out += line.ending;
                dropping = skipping = false;
            }
            return true;
        }
        if (line.first) {
            out.append(line.text).append(line.ending);
            return true;
        }
        // RFC 9112 section 5.2: a line that starts with a space or a tab continues the field before
        // it, and goes with it. It is judged as a line of its own too, for a reader that does not
        // join them.
        if (line.folded && hiding) {
            skipping = !lineEnds;
            return true;
        }
        if (const auto shown = HiddenPiece(line.text)) {
            out += *shown;
            hiding = true;
            if (lineEnds)
                out += line.ending;
            else
                dropping = true;
            return true;
        }
        hiding = false;
        out.append(line.text).append(line.ending);
        return true;
    });
    return out;
}

} // namespace vp

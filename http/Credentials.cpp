#include "http/Credentials.h"

#include "http/KnownFields.h"
#include "http/Text.h"

#include <algorithm>

namespace vp {

bool IsCredentialField(std::string_view name)
{
    return FieldHas(name, FieldSecret);
}

std::string HideCredentialLine(std::string_view line, bool* hidden)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = line.find_first_of("\r\n", start);
        const std::string_view piece = line.substr(start, cut == std::string_view::npos ? cut : cut - start);
        const std::size_t colon = piece.find(':');
        if (IsCredentialField(piece.substr(0, colon))) {
            if (colon == std::string_view::npos)
                out += "<hidden>";
            else
                out.append(piece.substr(0, colon)).append(": <hidden>");
            if (hidden)
                *hidden = true;
            return out;
        }
        if (cut == std::string_view::npos) {
            out += piece;
            if (hidden)
                *hidden = false;
            return out;
        }
        out += line.substr(start, cut + 1 - start);
        start = cut + 1;
    }
}

std::string HideCredentials(std::string_view block)
{
    std::string out;
    out.reserve(block.size());
    bool first = true;
    bool hiding = false; // the field being read has its value hidden
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t eol = block.find('\n', pos);
        eol = eol == std::string_view::npos ? block.size() : eol + 1;
        std::string_view line = block.substr(pos, eol - pos);
        pos = eol;
        std::size_t body = line.size();
        if (body > 0 && line[body - 1] == '\n')
            --body;
        if (body > 0 && line[body - 1] == '\r')
            --body;
        const std::string_view ending = line.substr(body);
        line = line.substr(0, body);
        if (first) {
            // The request or status line up to a bare CR in it; what follows one is judged as a line.
            first = false;
            const std::size_t cut = std::min(line.find('\r'), line.size());
            out.append(line.substr(0, cut));
            if (cut < line.size())
                out.append("\r").append(HideCredentialLine(line.substr(cut + 1), &hiding));
            out.append(ending);
            continue;
        }
        // RFC 9112 section 5.2: a line that starts with a space or a tab continues the field before it.
        // It is judged as a line of its own too, for a reader that does not join them.
        const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (folded && hiding)
            continue;
        out.append(HideCredentialLine(line, &hiding)).append(ending);
    }
    return out;
}

} // namespace vp

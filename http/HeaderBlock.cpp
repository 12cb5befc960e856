#include "http/HeaderBlock.h"

#include "http/HeaderFields.h"
#include "http/Text.h"

namespace vp {

namespace {

// Calls take(name, value) for the first line of every field of the block, by the line rules of
// HeaderFields, up to the empty line; a line without a colon has an empty name and a folded line
// is left out with the field it continues. `take` returns false to stop.
template <typename Take> void ForEachFieldLine(std::string_view block, Take&& take)
{
    bool afterBareCR = false;
    ForEachHeaderLine(block, [&](const HeaderLineToken& line) {
        const bool bareCR = line.ending == "\r";
        if (line.first || line.folded) {
            afterBareCR = bareCR;
            return true;
        }
        if (line.text.empty() && !afterBareCR)
            return false; // the empty line ends the fields
        afterBareCR = bareCR;
        const std::size_t colon = line.text.find(':');
        if (colon == std::string_view::npos)
            return take(std::string_view(), std::string_view());
        return take(TrimBlanks(line.text.substr(0, colon)), TrimBlanks(line.text.substr(colon + 1)));
    });
}

} // namespace

std::string_view StartLine(std::string_view block)
{
    // As HeaderFields reads lines: the start line ends at CR LF, a bare LF or a bare CR.
    return block.substr(0, block.find_first_of("\r\n"));
}

std::optional<std::string_view> HeaderValue(std::string_view block, std::string_view name)
{
    std::optional<std::string_view> found;
    ForEachFieldLine(block, [&](std::string_view fieldName, std::string_view value) {
        if (!fieldName.empty() && IEquals(fieldName, name))
            found = value;
        return !found;
    });
    return found;
}

std::vector<std::string_view> HeaderValues(std::string_view block, std::string_view name)
{
    std::vector<std::string_view> values;
    ForEachFieldLine(block, [&](std::string_view fieldName, std::string_view value) {
        if (!fieldName.empty() && IEquals(fieldName, name))
            values.push_back(value);
        return true;
    });
    return values;
}

bool HasBareLineBreak(std::string_view block)
{
    bool bare = false;
    ForEachHeaderLine(block, [&](const HeaderLineToken& line) {
        bare = line.ending == "\r" || line.ending == "\n";
        return !bare;
    });
    return bare;
}

bool HeaderHasToken(std::string_view block, std::string_view name, std::string_view token)
{
    for (std::string_view value : HeaderValues(block, name))
        for (std::string_view element : ListElements(value))
            if (IEquals(TrimBlanks(element.substr(0, element.find(';'))), token))
                return true;
    return false;
}

} // namespace vp

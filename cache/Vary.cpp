#include "cache/Vary.h"

#include "http/HeaderBlock.h"
#include "http/Text.h"

#include <algorithm>

namespace vp {

namespace {

// The request's line for one field: "name: value", or the name alone when it lacked the field.
std::string ValueLine(const std::string& name, std::string_view requestHeader)
{
    const std::vector<std::string_view> values = HeaderValues(requestHeader, name);
    if (values.empty())
        return name;
    // Repeated lines are one list (RFC 9110 section 5.3); an empty line adds nothing to it.
    std::string line = name + ": ";
    bool first = true;
    for (std::string_view value : values) {
        value = TrimBlanks(value);
        if (value.empty())
            continue;
        line += first ? "" : ", ";
        line += value;
        first = false;
    }
    return line;
}

// Calls take(line) for each line of a Vary_Values text.
template <typename Take> void ForEachLine(std::string_view varyValues, Take&& take)
{
    while (!varyValues.empty()) {
        const std::size_t end = std::min(varyValues.find('\n'), varyValues.size());
        take(varyValues.substr(0, end));
        varyValues.remove_prefix(std::min(end + 1, varyValues.size()));
    }
}

std::string_view NameOfLine(std::string_view line)
{
    return line.substr(0, line.find(':'));
}

} // namespace

VaryFields Vary_Fields_Of(std::string_view responseHeader)
{
    VaryFields fields;
    for (std::string_view value : HeaderValues(responseHeader, "Vary")) {
        for (std::string_view element : ListElements(value)) {
            // RFC 9110 section 12.5.5: "*" or field names; a name that is not a token cannot be
            // matched either.
            if (element == "*" || !IsToken(element)) {
                fields.Any = true;
                continue;
            }
            std::string name = LowerCase(element);
            if (std::find(fields.Names.begin(), fields.Names.end(), name) == fields.Names.end())
                fields.Names.push_back(std::move(name));
        }
    }
    return fields;
}

std::string Vary_Values_Of(const std::vector<std::string>& names, std::string_view requestHeader)
{
    std::string values;
    for (const std::string& name : names) {
        if (!values.empty())
            values += '\n';
        values += ValueLine(name, requestHeader);
    }
    return values;
}

std::vector<std::string> Vary_Names_In(std::string_view varyValues)
{
    std::vector<std::string> names;
    ForEachLine(varyValues, [&](std::string_view line) { names.emplace_back(NameOfLine(line)); });
    return names;
}

std::string Vary_Request_Fields(std::string_view varyValues)
{
    std::string lines;
    ForEachLine(varyValues, [&](std::string_view line) {
        if (line.find(':') != std::string_view::npos) {
            lines += line;
            lines += "\r\n";
        }
    });
    return lines;
}

bool Vary_Matches(std::string_view varyValues, std::string_view requestHeader)
{
    bool matches = true;
    ForEachLine(varyValues, [&](std::string_view line) {
        if (matches)
            matches = ValueLine(std::string(NameOfLine(line)), requestHeader) == line;
    });
    return matches;
}

} // namespace vp

#include "http/HeaderBlock.h"

#include "http/Text.h"

namespace vp {

std::string_view StartLine(std::string_view block)
{
    return block.substr(0, block.find(CRLF));
}

std::vector<HeaderLine> HeaderLines(std::string_view block)
{
    std::vector<HeaderLine> lines;
    std::size_t pos = block.find(CRLF);
    if (pos == std::string_view::npos)
        return lines;
    pos += 2;
    while (pos < block.size()) {
        std::size_t eol = block.find(CRLF, pos);
        const std::size_t next = eol == std::string_view::npos ? block.size() : eol + 2;
        if (eol == std::string_view::npos)
            eol = block.size();
        std::string_view text = block.substr(pos, eol - pos);
        HeaderLine line;
        line.begin = pos;
        line.end = next;
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            line.name = text.substr(0, colon);
            line.value = TrimBlanks(text.substr(colon + 1));
        }
        lines.push_back(line);
        pos = next;
    }
    return lines;
}

std::optional<std::string_view> HeaderValue(std::string_view block, std::string_view name)
{
    for (const HeaderLine& line : HeaderLines(block))
        if (IEquals(line.name, name))
            return line.value;
    return std::nullopt;
}

std::vector<std::string_view> HeaderValues(std::string_view block, std::string_view name)
{
    std::vector<std::string_view> values;
    for (const HeaderLine& line : HeaderLines(block))
        if (IEquals(line.name, name))
            values.push_back(line.value);
    return values;
}

bool HasBareLineBreak(std::string_view block)
{
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (block[i] == '\r' && (i + 1 >= block.size() || block[i + 1] != '\n'))
            return true;
        if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r'))
            return true;
    }
    return false;
}

bool HeaderHasToken(std::string_view block, std::string_view name, std::string_view token)
{
    for (std::string_view value : HeaderValues(block, name)) {
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            std::string_view element = TrimBlanks(value.substr(0, comma));
            if (IEquals(element.substr(0, element.find(';')), token))
                return true;
            if (comma == std::string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

} // namespace vp

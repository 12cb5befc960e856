#include "config/IniFile.h"

#include "http/Text.h"
#include "platform/Files.h"

namespace vp {

namespace {

enum class LineKind { Blank, Comment, Section, Entry, Other };

struct IniLine {
    std::size_t begin = 0;      // first character of the line
    std::size_t contentEnd = 0; // its line end (CR LF or LF), or the end of the text
    std::size_t end = 0;        // just past the line end
    LineKind kind = LineKind::Blank;
    std::string_view name;      // section or key name, blanks trimmed
    std::size_t valueBegin = 0; // Entry: first character of the value after the blanks that follow "="
};

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

IniLine ClassifyLine(std::string_view text, std::size_t begin, std::size_t contentEnd, std::size_t end)
{
    IniLine line;
    line.begin = begin;
    line.contentEnd = contentEnd;
    line.end = end;
    std::size_t i = begin;
    if (i == 0 && text.substr(0, Utf8Bom.size()) == Utf8Bom)
        i = Utf8Bom.size();
    while (i < contentEnd && IsBlank(text[i]))
        ++i;
    if (i == contentEnd) {
        line.kind = LineKind::Blank;
        return line;
    }
    if (text[i] == ';') {
        line.kind = LineKind::Comment;
        return line;
    }
    if (text[i] == '[') {
        const std::string_view inside = text.substr(i + 1, contentEnd - i - 1);
        line.kind = LineKind::Section;
        line.name = TrimBlanks(inside.substr(0, inside.find(']')));
        return line;
    }
    const std::size_t equals = text.substr(0, contentEnd).find('=', i);
    if (equals == std::string_view::npos) {
        line.kind = LineKind::Other;
        return line;
    }
    line.name = TrimBlanks(text.substr(i, equals - i));
    if (line.name.empty()) {
        line.kind = LineKind::Other;
        return line;
    }
    line.kind = LineKind::Entry;
    std::size_t v = equals + 1;
    while (v < contentEnd && IsBlank(text[v]))
        ++v;
    line.valueBegin = v;
    return line;
}

std::vector<IniLine> SplitLines(std::string_view text)
{
    std::vector<IniLine> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        std::size_t contentEnd = lf == std::string_view::npos ? text.size() : lf;
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        // A lone CR that ends the text ends its last line, as it would once an LF follows it.
        if (contentEnd > pos && text[contentEnd - 1] == '\r')
            --contentEnd;
        lines.push_back(ClassifyLine(text, pos, contentEnd, end));
        pos = end;
    }
    return lines;
}

// The line end new lines get: that of the text's first line, CR LF when it has none.
std::string_view LineEndOf(std::string_view text)
{
    const std::size_t lf = text.find('\n');
    if (lf != std::string_view::npos && (lf == 0 || text[lf - 1] != '\r'))
        return "\n";
    return CRLF;
}

std::string ValueOf(std::string_view text, const IniLine& line)
{
    std::string_view value = TrimBlanks(text.substr(line.valueBegin, line.contentEnd - line.valueBegin));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value.substr(0, MaxIniValueLength));
}

bool HasLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool StorableSection(std::string_view section)
{
    return !section.empty() && !HasLineBreak(section) && section.find(']') == std::string_view::npos &&
           TrimBlanks(section) == section;
}

bool StorableKey(std::string_view key)
{
    return !key.empty() && !HasLineBreak(key) && key.find('=') == std::string_view::npos && key.front() != '[' &&
           key.front() != ';' && TrimBlanks(key) == key;
}

// What must follow `before` for a new line to start behind it: nothing after an LF, the LF
// that completes a lone CR, otherwise the line end of the file.
std::string_view LineEndNeeded(std::string_view before, std::string_view eol)
{
    if (before.empty() || before.back() == '\n')
        return {};
    return before.back() == '\r' ? std::string_view("\n") : eol;
}

// Writes one entry into the text in place.
void PutEntry(std::string& text, std::string_view section, std::string_view key, std::string_view value)
{
    const std::vector<IniLine> lines = SplitLines(text);
    const std::string_view eol = LineEndOf(text);
    bool inMatch = false;
    bool pastFirst = false;               // the first section of that name has ended
    const IniLine* insertAfter = nullptr; // last line with content of the first section of that name
    for (const IniLine& line : lines) {
        if (line.kind == LineKind::Section) {
            if (insertAfter)
                pastFirst = true;
            inMatch = IEquals(line.name, section);
            if (inMatch && !insertAfter)
                insertAfter = &line;
            continue;
        }
        if (!inMatch)
            continue;
        if (line.kind == LineKind::Entry && IEquals(line.name, key)) {
            text.replace(line.valueBegin, line.contentEnd - line.valueBegin, value);
            return;
        }
        // Later sections of the same name are searched for the key but do not take new ones.
        if (!pastFirst && (line.kind == LineKind::Entry || line.kind == LineKind::Other))
            insertAfter = &line;
    }
    const std::string entry = std::string(key) + "=" + std::string(value) + std::string(eol);
    if (insertAfter) {
        // The last line of the text may have no line end yet.
        const std::string insert =
            std::string(LineEndNeeded(std::string_view(text).substr(0, insertAfter->end), eol)) + entry;
        text.insert(insertAfter->end, insert);
        return;
    }
    text += LineEndNeeded(text, eol);
    text += "[" + std::string(section) + "]" + std::string(eol) + entry;
}

} // namespace

std::optional<std::string> IniValueIn(std::string_view content, std::string_view section, std::string_view key)
{
    bool inSection = false;
    for (const IniLine& line : SplitLines(content)) {
        if (line.kind == LineKind::Section)
            inSection = IEquals(line.name, section);
        else if (inSection && line.kind == LineKind::Entry && IEquals(line.name, key))
            return ValueOf(content, line);
    }
    return std::nullopt;
}

std::optional<std::string> WithIniValues(std::string_view content, std::string_view section, const IniEntries& entries)
{
    if (!StorableSection(section))
        return std::nullopt;
    for (const auto& [key, value] : entries)
        if (!StorableKey(key) || HasLineBreak(value))
            return std::nullopt;
    std::string text(content);
    for (const auto& [key, value] : entries)
        PutEntry(text, section, key, value);
    return text;
}

std::optional<std::string> FindIniValue(std::string_view section, std::string_view key, const std::string& file)
{
    const std::optional<std::string> content = platform::ReadWholeFile(file);
    if (!content)
        return std::nullopt;
    return IniValueIn(*content, section, key);
}

std::string ReadIniValue(std::string_view section, std::string_view key, const std::string& file)
{
    return FindIniValue(section, key, file).value_or(std::string());
}

int WriteIniValue(std::string_view section, std::string_view key, std::string_view value, const std::string& file)
{
    return WriteIniValues(section, {{std::string(key), std::string(value)}}, file) ? 1 : 0;
}

bool WriteIniValues(std::string_view section, const IniEntries& entries, const std::string& file)
{
    bool missing = false;
    std::optional<std::string> content = platform::ReadWholeFile(file, &missing);
    if (!content && !missing)
        return false;
    const std::optional<std::string> updated = WithIniValues(content.value_or(std::string()), section, entries);
    if (!updated)
        return false;
    // Owner-only, whatever it was: the settings may hold UserFileKey and the upstream proxy.
    return platform::ReplaceFileAtomically(file, *updated, platform::OwnerOnlyFile);
}

} // namespace vp

// The INI reader and writer on arbitrary file contents.
//
// The input is the content of an INI file. Entries to write are drawn from it: section and key
// names it holds (or the settings' own), values cut from its bytes.
//
// Checked: after WithIniValues every written key reads back (IniValueIn) as its value trimmed,
// unquoted and cut to 254 characters, the last write of a key winning; keys not written read as
// before; a single write changes the file only inside one line or by inserting new lines; a
// value read is never longer than 254 characters; names that cannot be stored are refused.
#include "FuzzSupport.h"
#include "config/IniFile.h"

#include <cctype>
#include <vector>

namespace {

using vp::IniEntries;
using vp::fuzz::Printable;
using vp::fuzz::Random;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view v)
{
    while (!v.empty() && IsBlank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && IsBlank(v.back()))
        v.remove_suffix(1);
    return v;
}

bool SameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// What reading a written value gives back.
std::string ReadBack(std::string_view value)
{
    std::string_view v = Trim(value);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return std::string(v.substr(0, vp::MaxIniValueLength));
}

// The lines of the text split at LF, each without its line end.
std::vector<std::string_view> Lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos)
            lf = text.size();
        std::string_view line = text.substr(pos, lf - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        pos = lf + 1;
    }
    return lines;
}

bool Storable(std::string_view key)
{
    return !key.empty() && key.find_first_of("\r\n=") == std::string_view::npos && key.front() != '[' &&
           key.front() != ';' && Trim(key) == key;
}

std::string NoLineBreaks(std::string_view text)
{
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view content = vp::fuzz::AsText(data, size);
    Random random(content);

    // Names the content holds, and the settings' own.
    std::vector<std::string> sections = {"Configuration"};
    std::vector<std::string> keys = {"ListeningPort", "MaximumConnection", "UserAgent"};
    for (std::string_view line : Lines(content)) {
        const std::string_view t = Trim(line);
        if (!t.empty() && t.front() == '[') {
            const std::string_view inside = t.substr(1);
            sections.emplace_back(Trim(inside.substr(0, inside.find(']'))));
        } else if (const std::size_t eq = t.find('='); eq != std::string_view::npos) {
            keys.emplace_back(Trim(t.substr(0, eq)));
        }
    }
    const std::string section = sections[random.Below(sections.size())];
    IniEntries entries;
    const std::size_t count = 1 + random.Below(4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = random.Below(content.size() + 1);
        const std::string value = NoLineBreaks(content.substr(from, random.Below(300)));
        entries.emplace_back(keys[random.Below(keys.size())], value);
    }

    const std::optional<std::string> written = vp::WithIniValues(content, section, entries);
    bool storable = !section.empty() && section.find_first_of("\r\n]") == std::string::npos && Trim(section) == section;
    for (const auto& [key, value] : entries)
        storable = storable && Storable(key);
    VP_FUZZ_CHECK(written.has_value() == storable, "storable names " + std::string(storable ? "refused" : "accepted") +
                                                       ": [" + Printable(section) + "]");
    if (!written)
        return 0;

    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& key = entries[i].first;
        bool later = false;
        for (std::size_t j = i + 1; j < entries.size(); ++j)
            later = later || SameLetters(entries[j].first, key);
        if (later)
            continue; // a later write of the same key wins
        const std::optional<std::string> read = vp::IniValueIn(*written, section, key);
        VP_FUZZ_CHECK(read == ReadBack(entries[i].second),
                      "[" + Printable(section) + "] " + Printable(key) + " wrote " + Printable(entries[i].second) +
                          " read " + (read ? Printable(*read) : std::string("nothing")) + " in " + Printable(*written));
    }

    // Keys not written read as they did, in every section the content names.
    for (const std::string& s : sections) {
        for (const std::string& k : keys) {
            bool touched = false;
            for (const auto& entry : entries)
                touched = touched || (SameLetters(s, section) && SameLetters(entry.first, k));
            if (touched)
                continue;
            const std::optional<std::string> before = vp::IniValueIn(content, s, k);
            VP_FUZZ_CHECK(!before || before->size() <= vp::MaxIniValueLength, "a value read is too long");
            VP_FUZZ_CHECK(vp::IniValueIn(*written, s, k) == before,
                          "writing [" + Printable(section) + "] changed [" + Printable(s) + "] " + Printable(k));
        }
    }

    // One write: the bytes of the file that changed lie inside a single line, or new lines were inserted.
    const std::optional<std::string> once = vp::WithIniValues(content, section, {entries.front()});
    VP_FUZZ_CHECK(once.has_value(), "a single storable entry refused");
    std::size_t prefix = 0;
    while (prefix < content.size() && prefix < once->size() && content[prefix] == (*once)[prefix])
        ++prefix;
    std::size_t suffix = 0;
    while (suffix < content.size() - prefix && suffix < once->size() - prefix &&
           content[content.size() - 1 - suffix] == (*once)[once->size() - 1 - suffix])
        ++suffix;
    const std::string_view replaced = content.substr(prefix, content.size() - prefix - suffix);
    VP_FUZZ_CHECK(replaced.find('\n') == std::string_view::npos,
                  "a single write changed more than one line: " + Printable(replaced));
    return 0;
}

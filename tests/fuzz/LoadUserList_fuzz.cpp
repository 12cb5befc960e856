// LoadUserList on arbitrary file contents, through a temporary file.
//
// Checked: entries are the unscrambled non-empty lines (ended at CR LF or a lone CR), each once,
// in the order they first appear; the content written for the list loads back to the same list;
// a missing file gives an empty list and no error.
#include "FuzzSupport.h"
#include "users/Scramble.h"
#include "users/UserFile.h"

#include <set>
#include <vector>

namespace {

using vp::fuzz::Printable;

std::vector<std::string> Keys(const vp::UserList& list)
{
    std::vector<std::string> keys;
    for (const vp::UserEntry& entry : list)
        keys.push_back(entry.Key);
    return keys;
}

// The entries a file of this content holds, by the rules of the user file.
std::vector<std::string> ExpectedEntries(std::string_view content, std::string_view keyText)
{
    std::vector<std::string> entries;
    std::set<std::string> seen;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t cr = content.find('\r', pos);
        if (cr == std::string_view::npos)
            cr = content.size();
        const std::string_view line = content.substr(pos, cr - pos);
        if (!line.empty()) {
            std::string entry = vp::ScrambleText(line, keyText);
            if (seen.insert(entry).second)
                entries.push_back(std::move(entry));
        }
        pos = cr + 1;
        if (pos < content.size() && content[pos] == '\n')
            ++pos;
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view content = vp::fuzz::AsText(data, size);
    vp::fuzz::Random random(content);
    static const std::filesystem::path file = vp::fuzz::TempFolder() / "UserList.txt";
    const std::string keyTexts[] = {vp::BuiltInUserFileKey(), "", "k", std::string(content.substr(0, 7))};
    const std::string& keyText = keyTexts[random.Below(std::size(keyTexts))];

    vp::fuzz::WriteFile(file, content);
    vp::UserList list;
    vp::AddUserEntry(list, "left over from before");
    const std::string error = vp::LoadUserList(list, file.string(), keyText);
    VP_FUZZ_CHECK(error.empty(), "a readable file gave an error: " + error);
    const std::vector<std::string> keys = Keys(list);
    VP_FUZZ_CHECK(keys == ExpectedEntries(content, keyText),
                  "the entries differ from the lines of " + Printable(content));
    for (const vp::UserEntry& entry : list)
        VP_FUZZ_CHECK(list.Item(entry.Key) == &entry, "an entry is not found under its own key");

    // What the list is written as loads back to the same list.
    const std::string saved = vp::UserFileContent(list, keyText);
    VP_FUZZ_CHECK(saved.size() >= 2 && saved.compare(saved.size() - 2, 2, "\r\n") == 0,
                  "the content does not end in CR LF");
    vp::fuzz::WriteFile(file, saved);
    vp::UserList again;
    VP_FUZZ_CHECK(vp::LoadUserList(again, file.string(), keyText).empty(), "the written content gave an error");
    VP_FUZZ_CHECK(Keys(again) == keys, "the written content loads as another list: " + Printable(saved));

    std::error_code ec;
    std::filesystem::remove(file, ec);
    vp::UserList none;
    vp::AddUserEntry(none, "x");
    VP_FUZZ_CHECK(vp::LoadUserList(none, file.string(), keyText).empty() && none.Empty(),
                  "a missing file is not an empty list");
    return 0;
}

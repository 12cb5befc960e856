/*
 * Keeps the user list in a file of scrambled lines. Loading empties the list, splits the file into
 * lines and adds each unscrambled one through AddUserEntry, which drops duplicates; saving runs
 * the other way. Both must use the same key text, since the scrambling is undone by applying it
 * again.
 */
#include "users/UserFile.h"

#include "platform/Files.h"
#include "users/Scramble.h"

namespace vp {

void NewUserList(UserList& list)
{
    list = UserList{};
}

bool AddUserEntry(UserList& list, const std::string& encodedEntry)
{
    if (list.Contains(encodedEntry))
        return false;
    UserEntry entry;
    entry.Key = encodedEntry;
    return list.Add(encodedEntry, std::move(entry));
}

std::string LoadUserList(UserList& list, const std::string& path, std::string_view keyText)
{
    // The list is emptied before reading, so a failed load leaves no old users behind.
    NewUserList(list);
    bool missing = false;
    std::string error;
    const std::optional<std::string> content = platform::ReadWholeFile(path, &missing, &error);
    if (!content)
        return missing ? std::string() : "User list not loaded: " + error;

    const std::string_view text = *content;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t cr = text.find('\r', pos);
        if (cr == std::string_view::npos)
            cr = text.size();
        const std::string_view line = text.substr(pos, cr - pos); // a lone LF stays part of the line
        if (!line.empty())
            AddUserEntry(list, ScrambleText(line, keyText));
        // At the end of the text cr equals its size, so pos goes one past it; the bounds test
        // below must therefore come before text[pos].
        pos = cr + 1;
        if (pos < text.size() && text[pos] == '\n')
            ++pos;
    }
    return std::string();
}

std::string UserFileContent(const UserList& list, std::string_view keyText)
{
    std::string content;
    for (const UserEntry& entry : list)
        if (!entry.Key.empty()) // it would be an empty line, which reads back as nothing
            content.append(ScrambleText(entry.Key, keyText)).append("\r\n");
    // An empty list thus gives two bytes, and one entry of 8 characters gives 8 + 2 + 2 = 12.
    content.append("\r\n");
    return content;
}

std::string SaveUserList(const UserList& list, const std::string& path, std::string_view keyText)
{
    // A key text that turns an entry into a line break would split it across two lines.
    for (const UserEntry& entry : list)
        if (ScrambleText(entry.Key, keyText).find_first_of("\r\n") != std::string::npos)
            return "User list not saved: the user file key cannot store every entry on one line";
    std::string error;
    if (!platform::ReplaceFileAtomically(path, UserFileContent(list, keyText), platform::OwnerOnlyFile, &error))
        return "User list not saved: " + error;
    return std::string();
}

} // namespace vp

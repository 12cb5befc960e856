// The user list and its file UserList.txt: one scrambled encoded entry per line, each
// ended by CR LF, then one more CR LF.
#pragma once

#include "users/UserList.h"

#include <string>
#include <string_view>

namespace vp {

// Replaces the list with a new, empty one.
void NewUserList(UserList& list);

// Appends an entry whose Key is the encoded text (Base64 of "name:password"); a key that
// is already listed is ignored. True when it was added.
bool AddUserEntry(UserList& list, const std::string& encodedEntry);

// Builds the list from the file, unscrambling each line with `keyText`. Lines end at CR LF
// or a lone CR; empty lines are skipped, repeated ones give one entry. A missing file gives
// an empty list and no error; one that cannot be read gives an empty list and the returned
// error text (empty on success).
std::string LoadUserList(UserList& list, const std::string& path, std::string_view keyText);

// The bytes SaveUserList writes for the list.
std::string UserFileContent(const UserList& list, std::string_view keyText);

// Writes the file from the list, an empty list as a lone CR LF, owner-only (0600) and
// replaced atomically. Returns an error text (empty on success); the list is untouched.
std::string SaveUserList(const UserList& list, const std::string& path, std::string_view keyText);

} // namespace vp

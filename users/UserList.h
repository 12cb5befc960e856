// The proxy's users, as the authentication check and the user windows read them: an ordered
// list of entries, each stored under its encoded form, reachable by 1-based position and by
// that key, compared exactly.
#pragma once

#include "platform/KeyedRecords.h"

#include <string>

namespace vp {

struct UserEntry {
    std::string Key; // the encoded entry: Base64 of the user name, ":" and the password
};

using UserList = platform::KeyedRecords<UserEntry>;

} // namespace vp

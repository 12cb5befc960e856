// Writes a user file for the real-client tests the way the user window saves it: one entry,
// the Base64 of "name:password", scrambled with the key text, owner-only.
//
//   rc_userfile FILE NAME PASSWORD [KEY_TEXT]
//       KEY_TEXT is the setting UserFileKey; absent or empty: the built-in key text.
#include "users/Base64.h"
#include "users/Scramble.h"
#include "users/UserFile.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: rc_userfile FILE NAME PASSWORD [KEY_TEXT]\n");
        return 2;
    }
    const std::string path = argv[1], name = argv[2], password = argv[3];
    const std::string key =
        argc == 5 && argv[4][0] != '\0' ? std::string(argv[4]) : std::string(vp::BuiltInUserFileKey());
    vp::UserList list;
    if (!vp::AddUserEntry(list, vp::Base64Encode(name + ":" + password))) {
        std::fprintf(stderr, "rc_userfile: the entry was not added\n");
        return 1;
    }
    const std::string error = vp::SaveUserList(list, path, key);
    if (!error.empty()) {
        std::fprintf(stderr, "rc_userfile: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// vp_make_db SCHEMA.sql DATABASE: makes the empty cache database from its schema. A database
// that exists already is left as it is, so a delivery step never overwrites an operator's cache.
#include "platform/Database.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: vp_make_db SCHEMA.sql DATABASE\n";
        return 2;
    }
    const std::string schemaPath = argv[1];
    const std::string databasePath = argv[2];
    struct stat st {};
    if (::lstat(databasePath.c_str(), &st) == 0)
        return 0;
    std::ifstream schema(schemaPath, std::ios::binary);
    if (!schema) {
        std::cerr << "vp_make_db: cannot read " << schemaPath << "\n";
        return 1;
    }
    std::ostringstream text;
    text << schema.rdbuf();
    const int rc = vp::platform::CreateDatabaseFile(databasePath, text.str());
    if (rc != vp::platform::DbOk) {
        std::cerr << "vp_make_db: cannot make " << databasePath << ": " << vp::platform::DbCodeText(rc) << "\n";
        return 1;
    }
    return 0;
}

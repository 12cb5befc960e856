#include "app/Restart.h"

#include "platform/System.h"

namespace vp {

std::vector<std::string> RestartArguments(int argc, const char* const* argv, const std::string& appFolder)
{
    std::vector<std::string> arguments;
    bool namesFolder = false;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--app-dir" || a.rfind("--app-dir=", 0) == 0)
            namesFolder = true;
        arguments.push_back(a);
    }
    if (!namesFolder && !appFolder.empty()) {
        arguments.push_back("--app-dir");
        arguments.push_back(appFolder);
    }
    return arguments;
}

bool RestartProgram(platform::FolderLock& lock, const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory, std::string* error)
{
    lock.Release();
    if (program.empty()) {
        *error = "the program's own file cannot be found";
        return false;
    }
    if (!platform::StartDetached(program, arguments, workingDirectory)) {
        *error = program + " cannot be started";
        return false;
    }
    return true;
}

} // namespace vp

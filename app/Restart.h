// "Restart now": the program starts anew on the same application folder and this copy ends.
// The new copy must find the folder's lock free, so the lock goes before it is started.
#pragma once

#include "platform/AppFolder.h"

#include <string>
#include <vector>

namespace vp {

// The arguments of the new copy: those this one was given (without the program name), and
// `--app-dir FOLDER` when they name no folder, so that the new copy opens the same one
// whatever its start-up would choose.
std::vector<std::string> RestartArguments(int argc, const char* const* argv, const std::string& appFolder);

// Lets go of `lock` and starts `program` with `arguments` in `workingDirectory`, detached.
// False (and the reason in `error`) when it could not be started.
bool RestartProgram(platform::FolderLock& lock, const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& workingDirectory, std::string* error);

} // namespace vp

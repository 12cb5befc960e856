// The start-up steps that fill the program-wide state before the engine runs, shared by
// the window and by headless mode.
#pragma once

#include "engine/ProxyEngine.h"

#include <memory>
#include <string>
#include <vector>

namespace vp {

std::string SettingsPath(const ProxyContext& context); // application folder + "/VKR.INI"
std::string UserListPath(const ProxyContext& context); // application folder + "/UserList.txt"

// LocalIP, the user list, the settings (with LocalHostName when VKR.INI is missing).
// Returns the lines to log about what could not be read.
std::vector<std::string> LoadProgramState(ProxyContext& context);

// The access log file the settings ask for: "access.log" in the application folder unless
// AccessLog names another (relative names are taken in the application folder); empty: off.
std::string AccessLogPath(const ProxyContext& context);

// The access log the settings ask for (standard output when `toStdout`), or none; a file that
// cannot be opened is reported to the view.
std::unique_ptr<AccessLog> OpenAccessLog(const ProxyContext& context, bool toStdout, EngineView& view);

// "veskProxyS  -  (Ver. 6.0.16)"
std::string WindowCaption();

} // namespace vp

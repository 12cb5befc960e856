// Loading, defaults and saving of the settings in VKR.INI, section "Configuration".
#pragma once

#include "config/Settings.h"

#include <string>

namespace vp {

inline constexpr const char* SettingsSection = "Configuration";
inline constexpr std::int64_t DefaultMaxObjectSize = 268435456; // 256 MiB
inline constexpr std::int64_t DefaultCacheSizeMiB = 2048;       // 2 GiB
inline constexpr std::int64_t DefaultCacheMemoryMiB = 32;
inline constexpr std::int32_t DefaultOriginTimeout = 60; // seconds
inline constexpr std::int32_t DefaultBodyIdleTimeout = 120;
inline constexpr std::int32_t DefaultTunnelIdleTimeout = 600;
inline constexpr std::int32_t DefaultOriginIdleTimeout = 30;
inline constexpr std::int32_t MaxEngineThreads = 64;

// The engine loops when EngineThreads is absent or empty: one per core the process may run on,
// at most 8, at least 1.
std::int32_t DefaultEngineThreads();

// "Vesk Proxy Servers/6.0": the default own name, from the program's major and minor version.
std::string DefaultVeskProxyName();

// The defaults of a missing or empty settings file. UseProxy, LocalHostName and the
// upstream proxy are left as they are.
void SetDefaultSettings(Settings& settings);

// Fills the settings from the file. A missing file first sets LocalHostName to
// `localHostNameWhenMissing`; a missing, empty or unreadable file gets the defaults, while
// a file with content leaves the keys it lacks at their current values. Then the fourteen
// keys, and the optional keys that only an operator writes.
void LoadSettings(Settings& settings, const std::string& iniPath, const std::string& localHostNameWhenMissing);

// Writes the fourteen keys, in load order, replacing the file atomically; false on failure.
// The optional keys already in the file stay as they are.
bool SaveSettings(const Settings& settings, const std::string& iniPath);

} // namespace vp

/*
 * Moves the proxy's settings between a Settings object and the INI file. Loading takes the file's
 * text once, puts defaults in place when that text is empty, then looks up key after key in it
 * through small readers that differ in how they treat an empty value. Keys that only an operator
 * writes are read last, with fallbacks of their own. Saving turns the remaining settings back into
 * text and hands them over as one batch, so the key names there must match those used for loading.
 */
#include "config/Configuration.h"

#include "config/IniFile.h"
#include "http/Text.h"
#include "platform/Files.h"

#include <algorithm>
#include <optional>
#include <sched.h>
#include <sys/stat.h>
#include <thread>

namespace vp {

namespace {

// An empty value, which is also how LoadSettings passes an absent key, keeps the number already in
// the setting.
void ReadNumber(const std::string& value, std::int32_t& setting)
{
    if (!value.empty())
        setting = LeadingNumber(value);
}

// Empty text keeps the earlier value, so a line such as "ProxyServer=" does not clear a server
// name already set.
void ReadText(const std::string& value, std::string& setting)
{
    if (!value.empty())
        setting = value;
}

// An optional number of seconds: absent or empty gives `fallback`, anything else at least 1.
std::int32_t Seconds(const std::string& value, std::int32_t fallback)
{
    // The lower bound applies only to a given value: "0" becomes 1 second, while an empty one
    // takes the fallback unchanged.
    return value.empty() ? fallback : std::max<std::int32_t>(1, LeadingNumber(value));
}

// Unlike ReadNumber it assigns even for empty text, so the flag's earlier value does not survive
// the call.
void ReadFlag(const std::string& value, bool& setting)
{
    setting = LeadingNumber(value) != 0;
}

// Either form reads back through ReadFlag, which takes a number other than 0 as true.
std::string FlagText(bool flag)
{
    return flag ? "-1" : "0";
}

} // namespace

std::string DefaultVeskProxyName()
{
    return "Vesk Proxy Servers/" + ToDecimal(VP_VERSION_MAJOR) + "." + ToDecimal(VP_VERSION_MINOR);
}

std::int32_t DefaultEngineThreads()
{
    // The cores this process may run on (taskset, cgroup cpusets), which may be fewer than
    // the machine has.
    int cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call fails when the kernel's CPU mask is larger than cpu_set_t; cores then stays 0 and
    // the next step asks the standard library.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cores = CPU_COUNT(&set);
    if (cores <= 0)
        cores = static_cast<int>(std::thread::hardware_concurrency());
    // hardware_concurrency may return 0 when it cannot tell, which the lower bound turns into 1;
    // 16 cores give 8.
    return std::clamp(cores, 1, 8);
}

void SetDefaultSettings(Settings& settings)
{
    settings.MaximumConnection = 10000;
    settings.ListeningPort = 8080;
    settings.UserAgent = "Vesk Proxy Server UA";
    settings.VeskProxyName = DefaultVeskProxyName();
    settings.ForceReload = false;
    settings.DisableCookie = false;
    settings.HideServer = false;
    settings.HideProxy = false;
    settings.HideUserAgent = false;
    settings.UseAuthentication = false;
}

void LoadSettings(Settings& settings, const std::string& iniPath, const std::string& localHostNameWhenMissing)
{
    struct stat info {};
    // Any failure of stat counts as a missing file, not just an absent name.
    const bool exists = ::stat(iniPath.c_str(), &info) == 0;
    if (!exists)
        settings.LocalHostName = localHostNameWhenMissing;

    // Read once; a file that exists but cannot be read is treated like an empty one, so the
    // proxy still starts on its usual port rather than on whatever 0 would give.
    const std::optional<std::string> content = exists ? platform::ReadWholeFile(iniPath) : std::nullopt;
    const std::string text = content.value_or(std::string());
    // Must come before the keys are read: with empty text ReadNumber and ReadText change nothing,
    // so the values set here remain. LocalHostName set above is not touched by it.
    if (text.empty())
        SetDefaultSettings(settings);

    // Keeps an absent key (nullopt) apart from an empty one; `value` below merges the two.
    auto find = [&](std::string_view key) { return IniValueIn(text, SettingsSection, key); };
    auto value = [&](std::string_view key) { return find(key).value_or(std::string()); };

    ReadNumber(value("MaximumConnection"), settings.MaximumConnection);
    ReadNumber(value("ListeningPort"), settings.ListeningPort);
    ReadText(value("LocalHostName"), settings.LocalHostName);
    ReadText(value("UserAgent"), settings.UserAgent);
    ReadText(value("VeskProxyName"), settings.VeskProxyName);
    ReadFlag(value("ForceReload"), settings.ForceReload);
    ReadFlag(value("DisableCookie"), settings.DisableCookie);
    ReadFlag(value("HideServer"), settings.HideServer);
    ReadFlag(value("HideProxy"), settings.HideProxy);
    ReadFlag(value("HideUserAgent"), settings.HideUserAgent);
    ReadFlag(value("UseProxy"), settings.UseProxy);
    ReadText(value("ProxyServer"), settings.UpstreamProxy.Server);
    ReadNumber(value("ProxyPort"), settings.UpstreamProxy.Port);
    ReadFlag(value("UseAuthentication"), settings.UseAuthentication);

    // Optional keys: absent means their defaults.
    settings.UserFileKey = value("UserFileKey");
    settings.AllowedClients = value("AllowedClients");
    settings.StatusClients = value("StatusClients");
    // Uses find, so only an absent key gives port 443; "TunnelPorts=" stays an empty list.
    settings.TunnelPorts = find("TunnelPorts").value_or("443");
    const std::optional<std::string> accessLog = find("AccessLog");
    // Records whether the key was there, since AccessLog itself is empty both for an absent key
    // and for an empty one.
    settings.AccessLogSet = accessLog.has_value();
    settings.AccessLog = accessLog.value_or(std::string());
    auto size = [&](std::string_view key, std::int64_t absent) {
        const std::string given = value(key);
        // Zero is kept as a given size and negative numbers are raised to it; only an empty or
        // absent value takes the default.
        return given.empty() ? absent : std::max<std::int64_t>(0, LeadingNumber(given));
    };
    settings.MaxObjectSize = size("MaxObjectSize", DefaultMaxObjectSize);
    settings.CacheSizeMiB = size("CacheSizeMiB", DefaultCacheSizeMiB);
    settings.CacheMemoryMiB = size("CacheMemoryMiB", DefaultCacheMemoryMiB);
    settings.OriginTimeout = Seconds(value("OriginTimeout"), DefaultOriginTimeout);
    settings.BodyIdleTimeout = Seconds(value("BodyIdleTimeout"), DefaultBodyIdleTimeout);
    settings.TunnelIdleTimeout = Seconds(value("TunnelIdleTimeout"), DefaultTunnelIdleTimeout);
    settings.OriginIdleTimeout = Seconds(value("OriginIdleTimeout"), DefaultOriginIdleTimeout);
    const std::string loops = value("EngineThreads");
    // A given number may exceed the default's cap of 8: "20" gives 20, "100" gives 64 and "0"
    // gives 1.
    settings.EngineThreads =
        loops.empty() ? DefaultEngineThreads() : std::clamp<std::int32_t>(LeadingNumber(loops), 1, MaxEngineThreads);
}

bool SaveSettings(const Settings& settings, const std::string& iniPath)
{
    const IniEntries entries = {
        {"MaximumConnection", ToDecimal(settings.MaximumConnection)},
        {"ListeningPort", ToDecimal(settings.ListeningPort)},
        {"LocalHostName", settings.LocalHostName},
        {"UserAgent", settings.UserAgent},
        {"VeskProxyName", settings.VeskProxyName},
        {"ForceReload", FlagText(settings.ForceReload)},
        {"DisableCookie", FlagText(settings.DisableCookie)},
        {"HideServer", FlagText(settings.HideServer)},
        {"HideProxy", FlagText(settings.HideProxy)},
        {"HideUserAgent", FlagText(settings.HideUserAgent)},
        {"UseProxy", FlagText(settings.UseProxy)},
        {"ProxyServer", settings.UpstreamProxy.Server},
        {"ProxyPort", ToDecimal(settings.UpstreamProxy.Port)},
        {"UseAuthentication", FlagText(settings.UseAuthentication)},
    };
    // One call for the whole batch means one replacement of the file. A line break in any value
    // makes WriteIniValues refuse them all, leaving the file as it was.
    return WriteIniValues(SettingsSection, entries, iniPath);
}

} // namespace vp

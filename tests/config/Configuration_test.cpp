/*
 * Checks how settings are loaded from an INI file, which values stand in when a file, a key or a
 * value is missing, and what a save writes back. Most tests hand a piece of INI text to the
 * fixture, which writes it to a temporary folder, loads it over a Settings value and returns the
 * result for comparison. A missing file, an empty file and a file with content are three different
 * starting points, and so are an absent key and a key with an empty value. The save tests compare
 * the file's text and load it again.
 */
#include "config/Configuration.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <limits>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace vp {
namespace {

using test::ReadFile;
using test::TempFolder;
using test::WriteFile;

// Any failure of stat counts as absent, not only a missing file.
bool Exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

class ConfigurationTest : public ::testing::Test {
protected:
    // Loads a VKR.INI holding `content` into fresh settings.
    Settings LoadFrom(const std::string& content, Settings start = {})
    {
        WriteFile(ini, content);
        // The settings were taken by value, so a caller can load twice from the same start. The
        // last argument is the host name that a load may fall back on.
        LoadSettings(start, ini, "machine");
        return start;
    }

    // Must stay above ini: members are initialised in the order of declaration, and ini asks dir
    // for its path.
    TempFolder dir;
    std::string ini = dir.File("VKR.INI");
};

// The values shared by an empty and a missing file. LocalHostName is left to the callers, because
// it differs between the two.
void ExpectDefaults(const Settings& s)
{
    EXPECT_EQ(s.MaximumConnection, 10000);
    EXPECT_EQ(s.ListeningPort, 8080);
    EXPECT_EQ(s.UserAgent, "Vesk Proxy Server UA");
    EXPECT_EQ(s.VeskProxyName, "Vesk Proxy Servers/6.0");
    EXPECT_FALSE(s.ForceReload || s.DisableCookie || s.HideServer || s.HideProxy || s.HideUserAgent || s.UseProxy ||
                 s.UseAuthentication);
    EXPECT_EQ(s.UpstreamProxy.Server, "");
    EXPECT_EQ(s.UpstreamProxy.Port, 0);
    EXPECT_EQ(s.TunnelPorts, "443");
    // 256 * 1024 * 1024, that is 256 MiB.
    EXPECT_EQ(s.MaxObjectSize, 268435456);
    // Tells an absent AccessLog key from one that is present but empty, which the text alone could
    // not.
    EXPECT_FALSE(s.AccessLogSet);
}

TEST_F(ConfigurationTest, EmptyFileGivesTheDefaultsWithoutAHostName)
{
    const Settings s = LoadFrom("");
    ExpectDefaults(s);
    EXPECT_EQ(s.LocalHostName, "");
}

// Only here does the host name passed in reach the settings. Loading must not create the file
// either.
TEST_F(ConfigurationTest, MissingFileGivesTheDefaultsAndTheHostNameAndStaysMissing)
{
    Settings s;
    LoadSettings(s, ini, "machine");
    ExpectDefaults(s);
    EXPECT_EQ(s.LocalHostName, "machine");
    EXPECT_FALSE(Exists(ini));
}

// One key is enough to turn the general defaults off: the port becomes 0 and the texts empty. The
// optional keys tested further down still get defaults of their own.
TEST_F(ConfigurationTest, FileWithContentGetsNoDefaults)
{
    const Settings s = LoadFrom("[Configuration]\r\nMaximumConnection=50\r\n");
    EXPECT_EQ(s.MaximumConnection, 50);
    EXPECT_EQ(s.ListeningPort, 0);
    EXPECT_EQ(s.UserAgent, "");
    EXPECT_EQ(s.VeskProxyName, "");
    EXPECT_EQ(s.LocalHostName, "");
}

// A half goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, while 2.51 is past the half
// and gives 3. Text without a leading number reads as 0, and values beyond 32 bits stop at the
// nearest limit.
TEST_F(ConfigurationTest, NumbersAreLeadingNumbersRoundedHalfToEvenAndClamped)
{
    struct Case {
        const char* text;
        std::int32_t value;
    };
    const Case cases[] = {
        {"8080abc", 8080},
        {"abc", 0},
        {"2.5", 2},
        {"3.5", 4},
        {"  -12", -12},
        {"2.51", 3},
        {"99999999999", std::numeric_limits<std::int32_t>::max()},
        {"-99999999999", std::numeric_limits<std::int32_t>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LoadFrom(std::string("[Configuration]\r\nListeningPort=") + c.text + "\r\n").ListeningPort, c.value);
    }
}

// The flag follows the rounded number: 0.6 rounds to 1 and is true, 0.5 rounds to the even 0 and
// is false. The word True has no leading number, so it reads as 0.
TEST_F(ConfigurationTest, FlagsAreTrueForNumbersThatDoNotRoundToZero)
{
    struct Case {
        const char* text;
        bool value;
    };
    const Case cases[] = {{"-1", true}, {"1", true}, {"1.5", true},  {"0.6", true},  {"True", false},
                          {"0", false}, {"", false}, {"0.5", false}, {"-0.4", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Settings s = LoadFrom(std::string("[Configuration]\r\nUseProxy=") + c.text + "\r\n");
        EXPECT_EQ(s.UseProxy, c.value);
    }
}

TEST_F(ConfigurationTest, EmptyEntriesKeepWhatTheSettingsHeld)
{
    Settings start;
    start.UpstreamProxy = {"upstream.example", 3128};
    start.UserAgent = "kept";
    start.ListeningPort = 81;
    const Settings s =
        LoadFrom("[Configuration]\r\nProxyServer=\r\nProxyPort=\r\nUserAgent=\r\nListeningPort=\r\n", start);
    EXPECT_EQ(s.UpstreamProxy.Server, "upstream.example");
    EXPECT_EQ(s.UpstreamProxy.Port, 3128);
    EXPECT_EQ(s.UserAgent, "kept");
    EXPECT_EQ(s.ListeningPort, 81);

    // The same start again, now with values that replace it; 8081.5 lies halfway and goes to the
    // even 8082.
    const Settings replaced = LoadFrom("[Configuration]\r\nProxyServer=other\r\nProxyPort=8081.5\r\n", start);
    EXPECT_EQ(replaced.UpstreamProxy.Server, "other");
    EXPECT_EQ(replaced.UpstreamProxy.Port, 8082);
}

TEST_F(ConfigurationTest, OptionalKeysAreReadWithTheirOwnDefaults)
{
    const Settings absent = LoadFrom("[Configuration]\r\nMaximumConnection=5\r\n");
    EXPECT_EQ(absent.TunnelPorts, "443");
    EXPECT_FALSE(absent.AccessLogSet);
    EXPECT_EQ(absent.MaxObjectSize, 268435456);
    EXPECT_EQ(absent.CacheSizeMiB, 2048);
    EXPECT_EQ(absent.CacheMemoryMiB, 32);
    EXPECT_EQ(absent.UserFileKey, "");
    EXPECT_EQ(absent.AllowedClients, "");

    // Present but empty: the two texts become empty, so TunnelPorts loses its 443, while the three
    // numbers fall back to their defaults.
    const Settings empty = LoadFrom(
        "[Configuration]\r\nTunnelPorts=\r\nAccessLog=\r\nMaxObjectSize=\r\nCacheSizeMiB=\r\nCacheMemoryMiB=\r\n");
    EXPECT_EQ(empty.TunnelPorts, "");
    EXPECT_TRUE(empty.AccessLogSet);
    EXPECT_EQ(empty.AccessLog, "");
    EXPECT_EQ(empty.MaxObjectSize, 268435456);
    EXPECT_EQ(empty.CacheSizeMiB, 2048);
    EXPECT_EQ(empty.CacheMemoryMiB, 32);

    const Settings set = LoadFrom("[Configuration]\r\nTunnelPorts=443, 8443\r\nAccessLog=/var/log/vp.log\r\n"
                                  "UserFileKey=MyOwnKey\r\nAllowedClients=198.18.0.0/15\r\nMaxObjectSize=1000\r\n"
                                  "CacheSizeMiB=1\r\nCacheMemoryMiB=0\r\n");
    EXPECT_EQ(set.TunnelPorts, "443, 8443");
    EXPECT_EQ(set.AccessLog, "/var/log/vp.log");
    EXPECT_EQ(set.UserFileKey, "MyOwnKey");
    EXPECT_EQ(set.AllowedClients, "198.18.0.0/15");
    EXPECT_EQ(set.MaxObjectSize, 1000);
    EXPECT_EQ(set.CacheSizeMiB, 1);
    EXPECT_EQ(set.CacheMemoryMiB, 0) << "0 keeps no body in memory";

    // Out of range values are clamped, not replaced by the default: negative ones to 0, too large
    // ones to the 32-bit maximum.
    EXPECT_EQ(LoadFrom("[Configuration]\r\nMaxObjectSize=-5\r\n").MaxObjectSize, 0);
    EXPECT_EQ(LoadFrom("[Configuration]\r\nMaxObjectSize=99999999999\r\n").MaxObjectSize, 2147483647);
    EXPECT_EQ(LoadFrom("[Configuration]\r\nCacheSizeMiB=-1\r\n").CacheSizeMiB, 0);
    EXPECT_EQ(LoadFrom("[Configuration]\r\nCacheMemoryMiB=-1\r\n").CacheMemoryMiB, 0);
    EXPECT_EQ(LoadFrom("[Configuration]\r\nCacheMemoryMiB=128\r\n").CacheMemoryMiB, 128);
}

// An absent or empty key gives the default, but text that is no number reads as 0 and is then
// raised to 1. So "x" ends as 1 second, not as the default.
TEST_F(ConfigurationTest, TimeLimitsAreWholeSecondsOfAtLeastOne)
{
    struct Case {
        const char* value; // of each of the four keys; nullptr: absent
        std::int32_t origin, body, tunnel, originIdle;
    };
    const Case cases[] = {
        {nullptr, 60, 120, 600, 30}, {"", 60, 120, 600, 30}, {"5", 5, 5, 5, 5}, {"2.4", 2, 2, 2, 2},
        {"0", 1, 1, 1, 1},           {"-30", 1, 1, 1, 1},    {"x", 1, 1, 1, 1}, {"86400", 86400, 86400, 86400, 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        const std::string v = c.value ? c.value : "";
        // The absent case still writes another key, so that the file has content and does not
        // count as empty.
        const Settings s = LoadFrom(c.value ? "[Configuration]\r\nOriginTimeout=" + v + "\r\nBodyIdleTimeout=" + v +
                                                  "\r\nTunnelIdleTimeout=" + v + "\r\nOriginIdleTimeout=" + v + "\r\n"
                                            : std::string("[Configuration]\r\nMaximumConnection=5\r\n"));
        EXPECT_EQ(s.OriginTimeout, c.origin);
        EXPECT_EQ(s.BodyIdleTimeout, c.body);
        EXPECT_EQ(s.TunnelIdleTimeout, c.tunnel);
        EXPECT_EQ(s.OriginIdleTimeout, c.originIdle);
    }
    // Each limit is read by itself: setting one leaves the other three at their defaults.
    const Settings mixed = LoadFrom("[Configuration]\r\nBodyIdleTimeout=7\r\n");
    EXPECT_EQ(mixed.OriginTimeout, 60);
    EXPECT_EQ(mixed.BodyIdleTimeout, 7);
    EXPECT_EQ(mixed.TunnelIdleTimeout, 600);
    EXPECT_EQ(mixed.OriginIdleTimeout, 30);
}

// The limit of eight binds only the default: a configured 64 is kept, and 100000 comes down to
// MaxEngineThreads. The expected default is asked of the machine that runs the test.
TEST_F(ConfigurationTest, EngineThreadsIsAtLeastOneAndDefaultsToTheCoresUpToEight)
{
    const std::int32_t cores = DefaultEngineThreads();
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, 8);
    struct Case {
        const char* value; // nullptr: absent
        std::int32_t loops;
    };
    const Case cases[] = {
        {nullptr, cores}, {"", cores}, {"1", 1}, {"4", 4},   {"2.6", 3},
        {"0", 1},         {"-3", 1},   {"x", 1}, {"64", 64}, {"100000", MaxEngineThreads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "absent");
        const Settings s = LoadFrom(c.value ? "[Configuration]\r\nEngineThreads=" + std::string(c.value) + "\r\n"
                                            : std::string("[Configuration]\r\nMaximumConnection=5\r\n"));
        EXPECT_EQ(s.EngineThreads, c.loops);
    }
}

TEST(EngineThreadsDefault, CountsTheCoresTheProcessMayRunOnNotTheMachines)
{
    // Affinity is per thread on Linux: pin a thread of the test's own to one core.
    std::int32_t pinned = 0;
    std::thread([&pinned] {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
        int first = 0;
        // The core must come from the set already allowed, since pinning to one outside it, such
        // as core 0 in a restricted container, would fail.
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        // Has to run on this pinned thread. A failed ASSERT above leaves only the lambda, and
        // pinned then stays 0, so the check after the join fails as well.
        pinned = DefaultEngineThreads();
    }).join();
    EXPECT_EQ(pinned, 1);
}

TEST_F(ConfigurationTest, SaveWritesTheFourteenKeysInLoadOrder)
{
    Settings s;
    SetDefaultSettings(s);
    s.LocalHostName = "host";
    s.ForceReload = true;
    s.HideProxy = true;
    s.UseProxy = true;
    s.UpstreamProxy = {"up", 3128};
    s.UseAuthentication = true;
    // This and the next two lines set values that are not among the fourteen keys; the exact
    // comparison below would show them if they were written.
    s.TunnelPorts = "not written";
    s.OriginTimeout = s.BodyIdleTimeout = s.TunnelIdleTimeout = s.OriginIdleTimeout = 7;
    s.EngineThreads = 3;
    ASSERT_TRUE(SaveSettings(s, ini));
    // Flags are written as -1 and 0, and -1 loads as true again because it does not round to zero.
    EXPECT_EQ(ReadFile(ini), "[Configuration]\r\n"
                             "MaximumConnection=10000\r\n"
                             "ListeningPort=8080\r\n"
                             "LocalHostName=host\r\n"
                             "UserAgent=Vesk Proxy Server UA\r\n"
                             "VeskProxyName=Vesk Proxy Servers/6.0\r\n"
                             "ForceReload=-1\r\n"
                             "DisableCookie=0\r\n"
                             "HideServer=0\r\n"
                             "HideProxy=-1\r\n"
                             "HideUserAgent=0\r\n"
                             "UseProxy=-1\r\n"
                             "ProxyServer=up\r\n"
                             "ProxyPort=3128\r\n"
                             "UseAuthentication=-1\r\n");

    Settings back;
    LoadSettings(back, ini, "unused");
    EXPECT_EQ(back.LocalHostName, "host");
    EXPECT_TRUE(back.ForceReload && back.HideProxy && back.UseProxy && back.UseAuthentication);
    EXPECT_FALSE(back.DisableCookie || back.HideServer || back.HideUserAgent);
    EXPECT_EQ(back.UpstreamProxy.Server, "up");
    EXPECT_EQ(back.UpstreamProxy.Port, 3128);
    // The changed value was not saved, so the load gives the key's own default.
    EXPECT_EQ(back.TunnelPorts, "443");
}

TEST_F(ConfigurationTest, SaveKeepsTheOperatorsOwnKeysAndReportsFailure)
{
    WriteFile(ini, "[Configuration]\r\nUserFileKey=Mine\r\nListeningPort=1\r\n; note\r\n");
    Settings s;
    SetDefaultSettings(s);
    ASSERT_TRUE(SaveSettings(s, ini));
    const std::string text = ReadFile(ini);
    // Searching backwards from position 0 makes this a test of how the text starts. ListeningPort
    // is changed where it stood, and the keys the file lacked follow it, above the note.
    EXPECT_EQ(text.rfind("[Configuration]\r\nUserFileKey=Mine\r\nListeningPort=8080\r\nMaximumConnection=10000\r\n", 0),
              0u);
    EXPECT_NE(text.find("; note\r\n"), std::string::npos);

    EXPECT_FALSE(SaveSettings(s, dir.File("missing/VKR.INI")));
    // A line break inside a value would split the entry in two, so the save is refused and the
    // file must keep its former text.
    s.UserAgent = "two\r\nlines";
    EXPECT_FALSE(SaveSettings(s, ini));
    EXPECT_EQ(ReadFile(ini), text);
}

} // namespace
} // namespace vp

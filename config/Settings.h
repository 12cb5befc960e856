// The proxy's settings: what VKR.INI holds, plus the two switches that are never stored
// and the optional keys that only an operator writes into the file by hand.
#pragma once

#include <cstdint>
#include <string>

namespace vp {

// The upstream proxy.
struct CProxy {
    std::string Server;
    std::int32_t Port = 0;
};

struct Settings {
    std::int32_t MaximumConnection = 0;
    std::int32_t ListeningPort = 0;
    std::string LocalHostName;
    std::string UserAgent;
    std::string VeskProxyName;
    bool ForceReload = false;
    bool DisableCookie = false;
    bool HideServer = false;
    bool HideProxy = false;
    bool HideUserAgent = false;
    bool UseProxy = false;
    CProxy UpstreamProxy;
    bool UseAuthentication = false;

    // Never stored: set at start-up when the cache database opens, and by the dialog.
    bool CacheEnabled = false;
    bool HeadEnabled = false;

    // Optional keys of section "Configuration", read at start-up, never written by SaveSettings.
    std::string UserFileKey;                // scramble key of the user file; empty: built-in
    std::string AllowedClients;             // extra admitted clients: addresses or CIDR ranges
    std::string StatusClients;              // clients besides this machine that may see the status page
    std::string TunnelPorts = "443";        // ports CONNECT may reach; empty: none
    bool AccessLogSet = false;              // AccessLog key present
    std::string AccessLog;                  // access log file; empty with AccessLogSet: off
    std::int64_t MaxObjectSize = 268435456; // largest body the cache stores
    std::int64_t CacheSizeMiB = 2048;       // the bodies of all cached copies together, in MiB
    // The bodies of small copies kept in memory beside their files, in MiB; 0: none. Loading the
    // file without the key gives 32; settings made in code keep none.
    std::int64_t CacheMemoryMiB = 0;
    // Time limits in seconds, each at least 1.
    std::int32_t OriginTimeout = 60;      // for the response header once the request has gone out
    std::int32_t BodyIdleTimeout = 120;   // without a byte either way in the middle of a body
    std::int32_t TunnelIdleTimeout = 600; // without a byte either way in a tunnel
    std::int32_t OriginIdleTimeout = 30;  // an origin connection kept for the next request, unused
    // Event loops of the engine, each on a thread of its own, 1 to MaxEngineThreads. Loading the
    // file without the key gives one per core up to 8; settings made in code keep the one loop.
    std::int32_t EngineThreads = 1;
};

} // namespace vp

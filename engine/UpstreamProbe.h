// The "Test" of the upstream proxy fields in the configuration dialog: a HEAD request for a
// URL sent through the upstream proxy, answered with its status line or what went wrong.
#pragma once

#include "engine/HeadExchange.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vp {

// The HEAD request for `url` sent to a proxy: the absolute URI in the request line, its
// Host, and "Connection: close". `url` may leave out "http://". Empty, with `error` set,
// when the text is not an http URL.
std::string Upstream_Probe_Request(const std::string& url, std::string* error);

struct UpstreamProbeResult {
    bool answered = false;
    std::string statusLine; // the upstream proxy's status line, when it answered
    std::string text;       // what to show: the status line with its time, or the error in words
};

// The "Test" of the upstream proxy fields: a HEAD request for a URL through the proxy at
// server:port, with a time limit.
class UpstreamProbe {
public:
    static constexpr std::int64_t DefaultTimeoutMs = 10000;
    using Done = std::function<void(const UpstreamProbeResult&)>;

    // Starts the probe; a request that cannot be made (no server, a port outside 1 to
    // 65535, not an http URL) is reported at once, in `done`, without connecting.
    void Start(const std::string& server, std::int32_t port, const std::string& url, Done done,
               std::int64_t timeoutMs = DefaultTimeoutMs);
    bool Running() const { return exchange_.Running(); }
    void Cancel() { exchange_.Cancel(); }

private:
    HeadExchange exchange_;
};

} // namespace vp

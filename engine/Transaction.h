// What happened to one request: filled by the engine while the request is answered,
// handed to the access log and to the view when it is done.
#pragma once

#include <cstdint>
#include <string>

namespace vp {

struct Transaction {
    std::int64_t startMs = 0; // UTC, when the request header was complete
    std::int64_t endMs = 0;
    std::string client; // address of the user agent
    std::string method;
    std::string url;        // absolute URI, or host:port for CONNECT
    std::string user = "-"; // the proxy user whose credentials passed
    std::string result =
        "NONE"; // TCP_MISS, TCP_HIT, TCP_REFRESH_UNMODIFIED, TCP_REFRESH_MODIFIED, TCP_DENIED, TCP_TUNNEL, NONE
    int status = 0;
    std::int64_t bytesToClient = 0;
    std::string hierarchy = "HIER_NONE"; // HIER_DIRECT, FIRSTUP_PARENT or HIER_NONE
    std::string peer = "-";              // address of the origin or upstream proxy
    std::string contentType = "-";
    bool aborted = false; // either side went away before the answer was delivered

    // The four header blocks and the cache's decision, for the window.
    std::string clientRequestHeader;
    std::string originRequestHeader;
    std::string originResponseHeader;
    std::string clientResponseHeader;
    std::string cacheDecision;

    std::string ResultCode() const { return aborted ? result + "_ABORTED" : result; }
};

// One line in the native access-log layout of forward proxies.
std::string AccessLogLine(const Transaction& t);

} // namespace vp

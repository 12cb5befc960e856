// The status page the proxy answers for itself under /veskproxy/: the page (HTML with inline
// SVG charts and a few lines of script that refresh it from the JSON), the same figures as
// JSON, and the metrics in the Prometheus text format 0.0.4. Each is built from a snapshot
// taken before, with no lock held, and is read-only: nothing here changes what it shows.
#pragma once

#include "http/HttpDate.h"
#include "status/ConnectionStats.h"
#include "status/StatusFigures.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

struct StatusSnapshot {
    std::int64_t nowMs = 0;
    std::string version;
    std::string hostName; // the machine's name and address, as the window shows them
    std::string address;
    std::int32_t port = 0;
    int loops = 1;
    // The window's counters.
    std::int64_t requests = 0;
    std::int64_t headRequests = 0;
    std::int64_t cacheFound = 0;
    std::int64_t cacheHits = 0;
    int openConnections = 0;
    int maximumConnection = 0;
    std::vector<Cconnection> clients; // the statistics grid, in its order
    FigureCopy figures;
};

// The paths under /veskproxy/, and where the rest of /veskproxy/ (and every other path) goes.
inline constexpr std::string_view StatusRoot = "/veskproxy/";
enum class StatusPath { Page, Json, Metrics, Unknown };
// The path of a request target (its query left off) under StatusRoot; Unknown otherwise.
StatusPath StatusPathOf(std::string_view path);

// Escapes: a JSON string with its quotes, and a label value of the text format without its
// quotes (backslash, double quote and line feed escaped).
std::string JsonString(std::string_view text);
std::string LabelValue(std::string_view text);

// The bodies. `nonce` is the page's one-time value allowing its inline script and style.
std::string StatusHtml(const StatusSnapshot& s, std::string_view nonce);
std::string StatusJson(const StatusSnapshot& s);
std::string StatusMetrics(const StatusSnapshot& s);

// A fresh nonce: 128 random bits in hexadecimal.
std::string NewNonce();

// The whole answer for `path` (Page, Json or Metrics): 200 with its content type, no-store,
// nosniff, a Content-Security-Policy that allows the page's own inline script and style
// only, and "Connection: close"; for HEAD the header alone.
std::string StatusPageAnswer(StatusPath path, bool head, const StatusSnapshot& s, std::string_view serverName,
                             DateTime now);

} // namespace vp

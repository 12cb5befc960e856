// What a line of the engine's log is about, so that the window can colour and hide lines and
// the console can leave the per-socket chatter out. Read from the line's own words.
#pragma once

#include <string_view>

namespace vp {

enum class LogKind {
    Chatter,   // a socket opened, data sent or received, a connection made, kept or reused
    Info,      // anything else worth reading
    StartStop, // the proxy started or stopped listening, the application folder, the loops
    Refusal,   // a request or a connection refused
    Failure,   // something did not work: a listen, an origin, a time limit, a file
};

LogKind KindOfLogLine(std::string_view line);

} // namespace vp

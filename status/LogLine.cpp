/*
 * Sorts a log line into one LogKind by comparing its opening words or searching for phrases inside
 * it. The groups are tried in a fixed order and the first match wins, so that order is part of the
 * result.
 */
#include "status/LogLine.h"

#include <array>

namespace vp {

namespace {

bool StartsWith(std::string_view text, std::string_view start)
{
    // substr stops at the end of the text, so a line shorter than the wanted start compares
    // unequal.
    return text.substr(0, start.size()) == start;
}

bool Holds(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

} // namespace

LogKind KindOfLogLine(std::string_view line)
{
    static constexpr std::array<std::string_view, 12> chatter = {
        "Initialize Socket ",
        "Sending data to ",
        "Receive data from ",
        "Accept connection request ",
        "Connecting to server ",
        "Connected to Server ",
        "Reusing the connection to ",
        "Keeping the connection ",
        "The kept connection to server ",
        "Closing the connection to ",
        "Disconnecting all connection",
        "ReceivingSocket Is Nothing",
    };
    for (std::string_view start : chatter)
        if (StartsWith(line, start))
            return LogKind::Chatter;
    if (Holds(line, " refused: ") || StartsWith(line, "Maximum connection reached"))
        return LogKind::Refusal;
    if (Holds(line, " failed") || Holds(line, "cannot") || Holds(line, "could not") ||
        StartsWith(line, "No response") || Holds(line, ": no byte either way") || Holds(line, " not written") ||
        Holds(line, "was still open"))
        return LogKind::Failure;
    // Tested after the failures, so "Listening on port 8080 failed" is a Failure while "Listening
    // on port 8080" is StartStop.
    static constexpr std::array<std::string_view, 5> startStop = {
        "Initializing Proxy Server", "Listening on port ", "Proxy server stopped", "Engine loop ", "Application folder",
    };
    for (std::string_view start : startStop)
        if (StartsWith(line, start))
            return LogKind::StartStop;
    return LogKind::Info;
}

} // namespace vp

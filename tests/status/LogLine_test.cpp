// The kinds of the engine's log lines: what the Log tab colours and hides and the console
// leaves out.
#include "status/LogLine.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

// Runs a table of sample lines through KindOfLogLine and compares the kind it gives with the one
// expected, printing the line on a mismatch. The lines are plain text, so a message reworded in
// the engine has to be reworded here as well.
TEST(LogLine, EachLineIsReadAsWhatItIsAbout)
{
    struct Case {
        const char* line;
        LogKind kind;
    };
    // Neither the opening words nor a single later word settles the kind. "Listening on port 8080"
    // is a start, but with "failed: address in use" behind it a failure. "connection refused"
    // after "No response from" stays a failure, while "refused" after "Request from" is a refusal.
    // A line that fits no kind falls to Info.
    const Case cases[] = {
        {"Initialize Socket 0", LogKind::Chatter},
        {"Initialize Socket 8080", LogKind::Chatter},
        {"Sending data to 93.184.216.34:80 for client 127.0.0.1", LogKind::Chatter},
        {"Receive data from client 127.0.0.1:5000 (312 bytes)", LogKind::Chatter},
        {"Accept connection request from client 127.0.0.1:5000", LogKind::Chatter},
        {"Connecting to server example.org:80", LogKind::Chatter},
        {"Connected to Server 93.184.216.34:80", LogKind::Chatter},
        {"Reusing the connection to server example.org:80", LogKind::Chatter},
        {"Disconnecting all connection", LogKind::Chatter},
        {"Request from 10.0.0.9 refused: credentials missing", LogKind::Refusal},
        {"Maximum connection reached, Connection request from client 1.2.3.4:5 rejected", LogKind::Refusal},
        {"Listening on port 8080 failed: address in use", LogKind::Failure},
        {"No response from example.org: connection refused", LogKind::Failure},
        {"Closing connection 3: no byte either way for 120 s", LogKind::Failure},
        {"Access log not written: permission denied", LogKind::Failure},
        {"Engine loop 2 cannot open the cache database and caches nothing", LogKind::Failure},
        {"Listening on port 8080", LogKind::StartStop},
        {"Initializing Proxy Server", LogKind::StartStop},
        {"Proxy server stopped", LogKind::StartStop},
        {"Application folder: /srv/vp (--app-dir)", LogKind::StartStop},
        {"The cache index veskProxyS.mdb was missing: made it empty", LogKind::Info},
        {"a line of its own", LogKind::Info},
        // A word of a kind later in the line does not make it that kind.
        {"Info about Initialize Socket 0", LogKind::Info},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KindOfLogLine(c.line), c.kind) << c.line;
}

} // namespace
} // namespace vp

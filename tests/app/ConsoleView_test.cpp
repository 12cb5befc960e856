// Headless mode's log on standard error: the lines a reader needs, and the per-socket chatter
// only with --verbose.
#include "app/ConsoleView.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace vp {
namespace {

std::string Written(bool verbose, const std::vector<std::string>& lines)
{
    std::FILE* out = std::tmpfile();
    EXPECT_NE(out, nullptr);
    {
        ConsoleView view(verbose, out);
        for (const std::string& line : lines)
            view.WriteLog(line);
    }
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;)
        text.append(buffer, n);
    std::fclose(out);
    return text;
}

TEST(ConsoleViewTest, WritesTheChatterOnlyWhenVerbose)
{
    const std::vector<std::string> lines = {
        "Initializing Proxy Server",
        "Initialize Socket 0",
        "Listening on port 8080",
        "Accept connection request from client 127.0.0.1:4000",
        "Connecting to server example.org:80",
        "Sending data to 93.184.216.34:80 Size:120",
        "Request from 203.0.113.9 refused: not admitted",
        "No response from example.org: connection refused",
        "Proxy server stopped",
    };
    const std::string quiet = Written(false, lines);
    const std::string verbose = Written(true, lines);
    for (const char* needed : {"Z Initializing Proxy Server\n", "Z Listening on port 8080\n",
                               "Z Request from 203.0.113.9 refused: not admitted\n",
                               "Z No response from example.org: connection refused\n", "Z Proxy server stopped\n"}) {
        EXPECT_NE(quiet.find(needed), std::string::npos) << needed;
        EXPECT_NE(verbose.find(needed), std::string::npos) << needed;
    }
    for (const char* chatter :
         {"Initialize Socket 0", "Accept connection request", "Connecting to server", "Sending data to"}) {
        EXPECT_EQ(quiet.find(chatter), std::string::npos) << chatter;
        EXPECT_NE(verbose.find(chatter), std::string::npos) << chatter;
    }
    // One line each, every one with its time stamp.
    EXPECT_EQ(std::count(quiet.begin(), quiet.end(), '\n'), 5);
    EXPECT_EQ(std::count(verbose.begin(), verbose.end(), '\n'), 9);
}

} // namespace
} // namespace vp

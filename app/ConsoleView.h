// Headless mode's view of the engine: log lines on standard error with a UTC time stamp. The
// per-socket chatter (sockets opened, data sent and received) only when `verbose`: a journal
// gets the lines a reader needs, one per start, stop, refusal or problem.
#pragma once

#include "engine/EngineView.h"
#include "platform/EventLoop.h"

#include <cstdio>
#include <string>

namespace vp {

class ConsoleView : public QuietView {
public:
    explicit ConsoleView(bool verbose = false, std::FILE* out = stderr);
    ~ConsoleView() override;
    void WriteLog(const std::string& line) override;
    bool ShowsHeaders() const override { return false; }
    bool KeepsRequests() const override { return false; }
    void Flush();

private:
    bool verbose_;
    std::FILE* out_;
    std::string pending_;
    std::string stamp_; // "2026-12-22T04:50:00." of stampSecond_
    std::int64_t stampSecond_ = -1;
    platform::IntervalTimer flush_;
};

} // namespace vp

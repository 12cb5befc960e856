// Headless mode's view of the engine: log lines on standard error with a UTC time stamp.
#pragma once

#include "engine/EngineView.h"
#include "platform/EventLoop.h"

#include <cstdio>
#include <string>

namespace vp {

class ConsoleView : public QuietView {
public:
    ConsoleView();
    ~ConsoleView() override;
    void WriteLog(const std::string& line) override;
    bool ShowsHeaders() const override { return false; }
    bool KeepsRequests() const override { return false; }
    void Flush();

private:
    std::string pending_;
    std::string stamp_; // "2026-12-22T04:50:00." of stampSecond_
    std::int64_t stampSecond_ = -1;
    platform::IntervalTimer flush_;
};

} // namespace vp

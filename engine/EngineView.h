// What the engine shows: the one narrow interface between the engine and whatever
// displays it (the main window, the console in headless mode, a recorder in tests).
#pragma once

#include "engine/Transaction.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace vp {

// One of the counters: every engine loop adds to it at once, while the window reads and
// clears it. Nothing else is ordered by it, so the adds need not order anything either.
// A copy takes its value at that moment.
class Count {
public:
    Count(std::int32_t value = 0) : value_(value) {}
    Count(const Count& other) : value_(other.Value()) {}
    Count& operator=(const Count& other)
    {
        value_.store(other.Value(), std::memory_order_relaxed);
        return *this;
    }
    Count& operator++()
    {
        value_.fetch_add(1, std::memory_order_relaxed);
        return *this;
    }
    void operator++(int) { ++*this; }
    operator std::int32_t() const { return Value(); }
    std::int32_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int32_t> value_;
};

struct Counters {
    Count RequestCount;
    Count HeadRequestCount;
    Count CacheFoundCount;
    Count CacheHitCount;
};

class EngineView {
public:
    virtual ~EngineView() = default;
    // One line of the engine's log.
    virtual void WriteLog(const std::string& line) = 0;
    // A forwarded request header, and a relayed response header or self-generated answer,
    // each preceded by "Socket " + slot + " :" + CR LF (the Request and Response Header boxes).
    virtual void ShowRequestHeader(const std::string& text) = 0;
    virtual void SendResponseHeader(const std::string& text) = 0;
    // False for a view that shows neither: the engine then spares itself their text.
    virtual bool ShowsHeaders() const { return true; }
    // The resource line.
    virtual void ShowResource(const std::string& text) = 0;
    // The cache's status line.
    virtual void ShowCacheStatus(const std::string& text) = 0;
    // The request and cache counters changed.
    virtual void CountersChanged(const Counters& counters) = 0;
    // The engine started (listening) or stopped.
    virtual void EngineStateChanged(bool started) = 0;
    // A request has been answered (or given up); the view may keep the record.
    virtual void RequestFinished(Transaction&&) {}
    // False for a view that keeps no record: engine loops on other threads then send none.
    virtual bool KeepsRequests() const { return true; }
};

// A view that shows nothing; derive from it to show only some things.
class QuietView : public EngineView {
public:
    void WriteLog(const std::string&) override {}
    void ShowRequestHeader(const std::string&) override {}
    void SendResponseHeader(const std::string&) override {}
    void ShowResource(const std::string&) override {}
    void ShowCacheStatus(const std::string&) override {}
    void CountersChanged(const Counters&) override {}
    void EngineStateChanged(bool) override {}
};

// A text box that empties itself before it grows past 16,384 characters.
class HeaderBox {
public:
    static constexpr std::size_t Limit = 16384;
    void Append(const std::string& text)
    {
        if (text_.size() > Limit)
            text_.clear();
        text_ += text;
        text_ += "\r\n";
    }
    void Clear() { text_.clear(); }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

} // namespace vp

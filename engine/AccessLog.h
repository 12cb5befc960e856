// The access log: one line per finished request, written in batches off the hot path.
// Every engine loop writes to the one log, and the main thread flushes and reopens it; each
// call holds one lock, so lines are never mixed and every batch goes out whole, in order.
#pragma once

#include "engine/Transaction.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"

#include <mutex>
#include <string>

namespace vp {

class AccessLog {
public:
    // `path` empty: standard output.
    explicit AccessLog(std::string path);
    ~AccessLog();
    AccessLog(const AccessLog&) = delete;
    AccessLog& operator=(const AccessLog&) = delete;

    void Write(const Transaction& t);
    // Writes what is queued now.
    void Flush();
    // Closes and opens the file again (after logrotate moved it).
    void Reopen();
    const std::string& Path() const { return path_; }
    // Why the file could not be opened; empty when it is open.
    std::string Error() const;

private:
    void Open();              // with lock_ held
    void WritePending();      // with lock_ held
    mutable std::mutex lock_; // over the file, what is queued and the error
    const std::string path_;
    platform::UniqueFd file_; // not open for standard output
    std::string pending_;
    std::string error_;
    platform::IntervalTimer flush_;
};

} // namespace vp

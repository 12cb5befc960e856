// The access log: one line per finished request, written in batches off the hot path.
#pragma once

#include "engine/Transaction.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"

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
    const std::string& Error() const { return error_; }

private:
    void Open();
    std::string path_;
    platform::UniqueFd file_; // not open for standard output
    std::string pending_;
    std::string error_;
    platform::IntervalTimer flush_;
};

} // namespace vp

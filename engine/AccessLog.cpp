/*
 * Turns each finished transaction into one line of space-separated columns and queues it in
 * memory; the queue goes to the log file, or to standard output when the path is empty. A periodic
 * timer, a queue grown past its limit, a reopening and the destructor write it out. Write, Flush,
 * Reopen and Error take the lock themselves, so none of them may call another.
 */
#include "engine/AccessLog.h"

#include "platform/System.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vp {

namespace {

// Fields are separated by spaces: a space (or a control byte) inside one would shift
// every column after it.
std::string Field(const std::string& text)
{
    if (text.empty())
        return "-";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char from 0x80 up would compare below the space and be escaped.
    for (unsigned char c : text) {
        if (c <= ' ' || c == 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

std::string AccessLogLine(const Transaction& t)
{
    char head[96];
    // A clock set back during the request gives 0, not a negative time.
    const std::int64_t elapsed = t.endMs > t.startMs ? t.endMs - t.startMs : 0;
    std::snprintf(head, sizeof head, "%lld.%03lld %6lld ", static_cast<long long>(t.startMs / 1000),
                  static_cast<long long>(t.startMs % 1000), static_cast<long long>(elapsed));
    std::string line = head;
    line += Field(t.client) + " " + Field(t.ResultCode()) + "/" + (t.status < 100 ? "000" : std::to_string(t.status));
    line += " " + std::to_string(t.bytesToClient) + " " + Field(t.method) + " " + Field(t.url) + " " + Field(t.user) +
            " " + Field(t.hierarchy) + "/" + Field(t.peer) + " " + Field(t.contentType);
    return line;
}

AccessLog::AccessLog(std::string path) : path_(std::move(path)), flush_(500, [this] { Flush(); })
{
    // No lock is taken here: the timer that calls Flush starts only afterwards.
    Open();
    flush_.Start();
}

AccessLog::~AccessLog()
{
    Flush();
}

void AccessLog::Open()
{
    error_.clear();
    if (path_.empty())
        return;
    file_ = platform::OpenToWrite(path_, O_WRONLY | O_APPEND, platform::Create::IfMissing,
                                  platform::OwnerOnlyFile); // also the file made anew after a rotation
    if (!file_.IsOpen())
        error_ = path_ + ": " + platform::ErrorText(errno);
}

std::string AccessLog::Error() const
{
    const std::lock_guard hold(lock_);
    return error_;
}

void AccessLog::Reopen()
{
    const std::lock_guard hold(lock_);
    // Lines queued so far still go to the old file, before it is closed.
    WritePending();
    file_.Reset();
    Open();
}

void AccessLog::Write(const Transaction& t)
{
    std::string line = AccessLogLine(t); // made before the lock, which guards only the queue
    line += '\n';
    const std::lock_guard hold(lock_);
    pending_ += line;
    // Checked after adding, so the queue can pass 262,144 bytes before the calling thread writes
    // it.
    if (pending_.size() > 256 * 1024)
        WritePending();
}

void AccessLog::Flush()
{
    const std::lock_guard hold(lock_);
    WritePending();
}

void AccessLog::WritePending()
{
    if (pending_.empty())
        return;
    if (path_.empty()) {
        std::fflush(stdout); // after what was printed there before
        platform::WriteAll(STDOUT_FILENO, pending_);
    } else if (file_.IsOpen()) {
        platform::WriteAll(file_.Get(), pending_);
    }
    // Emptied also when the file is not open, so the queue cannot grow without end.
    pending_.clear();
}

} // namespace vp

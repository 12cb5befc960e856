#include "app/ConsoleView.h"

#include "platform/System.h"
#include "status/LogLine.h"

#include <ctime>

namespace vp {

ConsoleView::ConsoleView(bool verbose, std::FILE* out) : verbose_(verbose), out_(out), flush_(100, [this] { Flush(); })
{
    flush_.Start();
}

ConsoleView::~ConsoleView()
{
    Flush();
}

void ConsoleView::WriteLog(const std::string& line)
{
    if (!verbose_ && KindOfLogLine(line) == LogKind::Chatter)
        return;
    const std::int64_t ms = platform::UtcNowMs();
    const std::int64_t second = ms / 1000;
    if (second != stampSecond_) {
        // The date and time change once a second: only the milliseconds are written per line.
        const std::time_t t = static_cast<std::time_t>(second);
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char text[80];
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        stamp_ = text;
        stampSecond_ = second;
    }
    const int milli = static_cast<int>(ms % 1000);
    pending_ += stamp_;
    pending_ += static_cast<char>('0' + milli / 100);
    pending_ += static_cast<char>('0' + milli / 10 % 10);
    pending_ += static_cast<char>('0' + milli % 10);
    pending_ += "Z ";
    pending_ += line;
    pending_ += '\n';
    if (pending_.size() > 64 * 1024)
        Flush();
}

void ConsoleView::Flush()
{
    if (pending_.empty())
        return;
    std::fwrite(pending_.data(), 1, pending_.size(), out_);
    std::fflush(out_);
    pending_.clear();
}

} // namespace vp

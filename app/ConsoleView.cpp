#include "app/ConsoleView.h"

#include "platform/System.h"

#include <ctime>

namespace vp {

ConsoleView::ConsoleView() : flush_(100, [this] { Flush(); })
{
    flush_.Start();
}

ConsoleView::~ConsoleView()
{
    Flush();
}

void ConsoleView::WriteLog(const std::string& line)
{
    const std::int64_t ms = platform::UtcNowMs();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm {};
    ::gmtime_r(&seconds, &tm);
    char stamp[40];
    const auto n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 static_cast<int>(ms % 1000));
    pending_.append(stamp, static_cast<std::size_t>(n));
    pending_ += line;
    pending_ += '\n';
    if (pending_.size() > 64 * 1024)
        Flush();
}

void ConsoleView::Flush()
{
    if (pending_.empty())
        return;
    std::fwrite(pending_.data(), 1, pending_.size(), stderr);
    std::fflush(stderr);
    pending_.clear();
}

} // namespace vp

#include "http/DiagnosticFile.h"

#include "http/Credentials.h"
#include "http/Text.h"
#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp {

namespace {

constexpr std::size_t FlushBytes = 16 * 1024;

// Control bytes become \xHH, so no value can start a line of its own in the file; so does the
// backslash, so that an entry reads back as exactly the bytes it came from.
void AppendEscaped(std::string& out, std::string_view text)
{
    constexpr std::string_view hex = "0123456789ABCDEF";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '\\') {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        } else {
            out += c;
        }
    }
}

std::string Entry(std::string_view line)
{
    std::string out;
    AppendEscaped(out, HideCredentialLine(line));
    out += CRLF;
    return out;
}

// Never through a symbolic link, never blocking on a FIFO planted in the file's place.
platform::UniqueFd OpenForAppend(const std::string& path)
{
    return platform::OpenToWrite(path, O_WRONLY | O_APPEND | O_NONBLOCK, platform::Create::IfMissing);
}

} // namespace

DiagnosticFile::DiagnosticFile(std::string path, std::uint64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes)
{
}

DiagnosticFile::~DiagnosticFile()
{
    Flush();
}

void DiagnosticFile::Flush()
{
    if (fd_.IsOpen() && !pending_.empty())
        platform::WriteAll(fd_.Get(), pending_);
    pending_.clear();
}

void DiagnosticFile::Refuse(const std::string& why)
{
    refused_ = true;
    if (logSink_)
        logSink_("Diagnostic file " + path_ + " is left alone: " + why + "; nothing is written to it");
}

bool DiagnosticFile::Open()
{
    if (refused_)
        return false;
    platform::UniqueFd fd = OpenForAppend(path_);
    if (!fd.IsOpen()) {
        // Something the process may not or will not write stands there (a link, a folder, a
        // FIFO, a file of another user); a missing folder is just a failure, tried again later.
        const int error = errno;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0)
            Refuse(S_ISLNK(st.st_mode) ? std::string("it is a symbolic link")
                                       : std::string("it cannot be opened: ") + std::strerror(error));
        return false;
    }
    // Checked on what was opened, so that nothing can be swapped in between.
    struct stat st {};
    std::string why;
    if (::fstat(fd.Get(), &st) != 0)
        why = std::string("it cannot be examined: ") + std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_uid != ::geteuid())
        why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    else if (st.st_nlink != 1)
        why = "it has other names (hard links)"; // appending would change a file elsewhere
    if (!why.empty()) {
        fd.Reset();
        Refuse(why);
        return false;
    }
    // A file left behind by an older build may be readable by others.
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd.Get(), platform::OwnerOnlyFile);
    fd_ = std::move(fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void DiagnosticFile::AppendHeaderLine(std::string_view line)
{
    if (path_.empty() || refused_)
        return;
    const std::string entry = Entry(line);
    if (!fd_.IsOpen() && !Open())
        return;
    if (size_ > 0 && size_ + entry.size() > maxBytes_) {
        // One rotated copy: the previous one is replaced.
        Flush();
        fd_.Reset();
        if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0 || !Open())
            return;
    }
    pending_ += entry;
    size_ += entry.size();
    if (pending_.size() >= FlushBytes)
        Flush();
}

} // namespace vp

#include "http/DiagnosticFile.h"

#include "http/Text.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vp {

namespace {

constexpr std::size_t FlushBytes = 16 * 1024;

// Field names whose values may carry a secret.
constexpr std::array<std::string_view, 4> secretWords{"AUTH", "TOKEN", "KEY", "COOKIE"};

bool LooksSecret(std::string_view name)
{
    const std::string upper = UpperCase(TrimBlanks(name));
    for (std::string_view word : secretWords)
        if (upper.find(word) != std::string::npos)
            return true;
    return false;
}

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

// A bare CR or LF inside the line ends a line for some recipients, so each piece between them
// is judged by its own name: from the first piece that looks secret on, the rest is hidden.
std::string Entry(std::string_view line)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t cut = line.find_first_of("\r\n", start);
        const std::string_view piece = line.substr(start, cut == std::string_view::npos ? cut : cut - start);
        const std::size_t colon = piece.find(':');
        if (LooksSecret(piece.substr(0, colon))) {
            if (colon == std::string_view::npos) {
                out += "<hidden>";
            } else {
                AppendEscaped(out, piece.substr(0, colon));
                out += ": <hidden>";
            }
            break;
        }
        if (cut == std::string_view::npos) {
            AppendEscaped(out, piece);
            break;
        }
        AppendEscaped(out, line.substr(start, cut + 1 - start));
        start = cut + 1;
    }
    out += CRLF;
    return out;
}

// Never through a symbolic link, never blocking on a FIFO planted in the file's place.
int OpenForAppend(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

DiagnosticFile::DiagnosticFile(std::string path, std::uint64_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes)
{
}

DiagnosticFile::~DiagnosticFile()
{
    Flush();
    if (fd_ >= 0)
        ::close(fd_);
}

void DiagnosticFile::Flush()
{
    if (fd_ >= 0 && !pending_.empty())
        WriteAll(fd_, pending_);
    pending_.clear();
}

bool DiagnosticFile::Open()
{
    const int fd = OpenForAppend(path_);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // A file left behind by an older build may be readable by others.
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void DiagnosticFile::AppendHeaderLine(std::string_view line)
{
    if (path_.empty())
        return;
    const std::string entry = Entry(line);
    if (fd_ < 0 && !Open())
        return;
    if (size_ > 0 && size_ + entry.size() > maxBytes_) {
        // One rotated copy: the previous one is replaced.
        Flush();
        ::close(fd_);
        fd_ = -1;
        if (::rename(path_.c_str(), (path_ + ".1").c_str()) != 0 || !Open())
            return;
    }
    pending_ += entry;
    size_ += entry.size();
    if (pending_.size() >= FlushBytes)
        Flush();
}

} // namespace vp

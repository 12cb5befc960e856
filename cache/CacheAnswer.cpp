#include "cache/CacheAnswer.h"

#include "http/HeaderBlock.h"
#include "http/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vp {

namespace {

// Fields a cached answer writes itself, and fields that belong to one connection or one client.
constexpr std::array<std::string_view, 16> LeftOutFields = {
    "Date",       "Server",     "Content-Length", "Content-Type", "Expires", "Cache-Control",     "Pragma",
    "Age",        "Connection", "Keep-Alive",     "TE",           "Trailer", "Transfer-Encoding", "Upgrade",
    "Set-Cookie", "Set-Cookie2"};

bool LeftOut(std::string_view name, const std::vector<std::string_view>& connectionTokens)
{
    if (IStartsWith(name, "Proxy-"))
        return true;
    for (std::string_view field : LeftOutFields)
        if (IEquals(name, field))
            return true;
    // Fields named by the Connection field are hop-by-hop too.
    return std::any_of(connectionTokens.begin(), connectionTokens.end(),
                       [&](std::string_view token) { return IEquals(name, token); });
}

std::vector<std::string_view> ConnectionTokens(std::string_view header)
{
    std::vector<std::string_view> tokens;
    for (std::string_view value : HeaderValues(header, "Connection")) {
        while (true) {
            const std::size_t comma = value.find(',');
            const std::string_view token = TrimBlanks(value.substr(0, comma));
            if (!token.empty())
                tokens.push_back(token);
            if (comma == std::string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
    }
    return tokens;
}

} // namespace

std::string Cache_Stored_Fields(std::string_view storedHeader)
{
    const std::vector<std::string_view> tokens = ConnectionTokens(storedHeader);
    std::string out;
    bool copyingPrevious = false;
    for (const HeaderLine& line : HeaderLines(storedHeader)) {
        std::string_view text = storedHeader.substr(line.begin, line.end - line.begin);
        if (text.size() >= 2 && text.substr(text.size() - 2) == CRLF)
            text.remove_suffix(2);
        if (text.empty())
            break; // the empty line ends the header
        if (text.find_first_of("\r\n") != std::string_view::npos) {
            copyingPrevious = false; // a stray CR or LF inside a line: never passed on
            continue;
        }
        if (text.front() == ' ' || text.front() == '\t') {
            // A folded continuation belongs to the field before it.
            if (copyingPrevious) {
                out += text;
                out += CRLF;
            }
            continue;
        }
        const std::string_view name = line.name;
        copyingPrevious =
            !name.empty() && name.find_first_of(" \t") == std::string_view::npos && !LeftOut(name, tokens);
        if (copyingPrevious) {
            out += text;
            out += CRLF;
        }
    }
    return out;
}

std::string Cache_Header_Create(std::int16_t code, std::int32_t length, const CacheRow& row, DateTime now)
{
    std::string h;
    h += "HTTP/1.1 " + ToDecimal(code) + " OK\r\n";
    h += "Date: " + Gmt_Date_Format(row.Date_Created) + "\r\n";
    h += "Server: VeskProxyS\r\n";
    h += "Content-Length: " + ToDecimal(length) + "\r\n";
    h += "Content-Type: " + row.Content_Type + "\r\n";
    if (row.Expires_Exist)
        h += "Expires: " + Gmt_Date_Format(row.Expires) + "\r\n";
    h += "Cache-control: no-cache\r\n";
    h += "Pragma: no-cache\r\n";
    h += Cache_Stored_Fields(row.Response_Header);
    h += "Age: " + ToDecimal(std::max<std::int64_t>(0, AgeSeconds(row.Date_Stored, now))) + "\r\n";
    h += "Connection: keep-alive\r\n";
    return h;
}

std::string Status_Header_Create(std::int16_t code, std::int32_t length, DateTime now)
{
    std::string h;
    h += "HTTP/1.1 " + ToDecimal(code) + " OK\r\n";
    h += "Date: " + Gmt_Date_Format(now) + "\r\n";
    h += "Server: VeskProxyS\r\n";
    h += "Content-Length: " + ToDecimal(length) + "\r\n";
    h += "Content-Type: text/html\r\n";
    h += "Cache-control: no-store\r\n";
    h += "Connection: Close\r\n";
    return h;
}

CacheBodyReader& CacheBodyReader::operator=(CacheBodyReader&& other) noexcept
{
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        length_ = other.length_;
        position_ = other.position_;
        other.fd_ = -1;
        other.length_ = other.position_ = 0;
    }
    return *this;
}

bool CacheBodyReader::Open(const std::string& path)
{
    Close();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0)
        return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        Close();
        return false;
    }
    length_ = static_cast<std::int64_t>(st.st_size);
    return true;
}

void CacheBodyReader::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    length_ = 0;
    position_ = 0;
}

bool CacheBodyReader::Next(std::string& chunk)
{
    chunk.clear();
    if (fd_ < 0 || AtEnd())
        return false;
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length_ - position_, CacheChunkSize));
    chunk.resize(want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(fd_, chunk.data() + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    chunk.resize(got);
    position_ += static_cast<std::int64_t>(got);
    return got == want && got > 0;
}

int CacheBodyReader::Release()
{
    const int fd = fd_;
    fd_ = -1;
    position_ = length_;
    return fd;
}

} // namespace vp

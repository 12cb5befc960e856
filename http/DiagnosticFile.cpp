#include "http/DiagnosticFile.h"

#include "http/Credentials.h"
#include "http/Text.h"
#include "platform/Files.h"
#include "platform/System.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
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
    AppendEscaped(out, HideSecretLine(line));
    out += CRLF;
    return out;
}

// Never through a symbolic link, never blocking on a FIFO planted in the file's place.
platform::UniqueFd OpenForAppend(const std::string& path)
{
    return platform::OpenToWrite(path, O_WRONLY | O_APPEND | O_NONBLOCK, platform::Create::IfMissing);
}

} // namespace

struct DiagnosticFile::SharedFile {
    // Opens the file when it is not open, with `lock` held; false when it cannot be written. A
    // refusal is kept for every object on the file, and its reason is set into *refusal once.
    bool Open(const std::string& path, std::string* refusal);
    // Writes whole entries (each ending in CR LF), rotating before an entry that would take the
    // file past `maxBytes`, with `lock` held.
    void Append(const std::string& path, std::uint64_t maxBytes, std::string_view entries, std::string* refusal);

    std::mutex lock;
    platform::UniqueFd fd;
    bool refused = false;
    std::uint64_t size = 0; // of the file as written
};

bool DiagnosticFile::SharedFile::Open(const std::string& path, std::string* refusal)
{
    if (refused)
        return false;
    if (fd.IsOpen())
        return true;
    auto refuse = [&](std::string why) {
        refused = true;
        *refusal = "Diagnostic file " + path + " is left alone: " + why + "; nothing is written to it";
        return false;
    };
    platform::UniqueFd opened = OpenForAppend(path);
    if (!opened.IsOpen()) {
        // Something the process may not or will not write stands there (a link, a folder, a
        // FIFO, a file of another user); a missing folder is just a failure, tried again later.
        const int error = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            return refuse(S_ISLNK(st.st_mode) ? std::string("it is a symbolic link")
                                              : std::string("it cannot be opened: ") + platform::ErrorText(error));
        return false;
    }
    // Checked on what was opened, so that nothing can be swapped in between.
    struct stat st {};
    if (::fstat(opened.Get(), &st) != 0)
        return refuse(std::string("it cannot be examined: ") + platform::ErrorText(errno));
    if (!S_ISREG(st.st_mode))
        return refuse("it is not a regular file");
    if (st.st_uid != ::geteuid())
        return refuse("it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    if (st.st_nlink != 1)
        return refuse("it has other names (hard links)"); // appending would change a file elsewhere
    // A file left behind by an older build may be readable by others.
    if ((st.st_mode & 077) != 0)
        ::fchmod(opened.Get(), platform::OwnerOnlyFile);
    fd = std::move(opened);
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

void DiagnosticFile::SharedFile::Append(const std::string& path, std::uint64_t maxBytes, std::string_view entries,
                                        std::string* refusal)
{
    std::size_t from = 0; // of the entries not yet written
    std::size_t at = 0;
    while (at < entries.size()) {
        // Escaping leaves no CR LF inside an entry: the next one ends it.
        const std::size_t end = entries.find(CRLF, at);
        const std::size_t next = end == std::string_view::npos ? entries.size() : end + CRLF.size();
        const std::uint64_t held = at - from;
        if (size + held > 0 && size + held + (next - at) > maxBytes) {
            // One rotated copy: the previous one is replaced.
            platform::WriteAll(fd.Get(), entries.substr(from, at - from));
            fd.Reset();
            size = 0;
            if (::rename(path.c_str(), (path + ".1").c_str()) != 0 || !Open(path, refusal))
                return;
            from = at;
        }
        at = next;
    }
    if (from < entries.size())
        platform::WriteAll(fd.Get(), entries.substr(from));
    size += entries.size() - from;
}

std::shared_ptr<DiagnosticFile::SharedFile> DiagnosticFile::FileAt(const std::string& path)
{
    // The files of the process by path, each kept while an object holds it.
    static std::mutex lock;
    static std::map<std::string, std::weak_ptr<SharedFile>, std::less<>> files;
    const std::lock_guard hold(lock);
    std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<SharedFile>& known = files[path];
    std::shared_ptr<SharedFile> file = known.lock();
    if (!file) {
        file = std::make_shared<SharedFile>();
        known = file;
    }
    return file;
}

DiagnosticFile::DiagnosticFile(std::string path, std::uint64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes), file_(path_.empty() ? nullptr : FileAt(path_))
{
}

DiagnosticFile::~DiagnosticFile()
{
    Flush();
}

void DiagnosticFile::Log(const std::string& line) const
{
    if (!line.empty() && logSink_)
        logSink_(line);
}

bool DiagnosticFile::Refused() const
{
    if (!file_)
        return false;
    const std::lock_guard hold(file_->lock);
    return file_->refused;
}

void DiagnosticFile::Flush()
{
    if (pending_.empty())
        return;
    std::string refusal;
    {
        const std::lock_guard hold(file_->lock);
        if (file_->Open(path_, &refusal))
            file_->Append(path_, maxBytes_, pending_, &refusal);
    }
    pending_.clear();
    Log(refusal);
}

void DiagnosticFile::AppendHeaderLine(std::string_view line)
{
    if (!file_)
        return;
    // Opened at the first line, so that a file that must be left alone is told at once.
    std::string refusal;
    std::unique_lock hold(file_->lock);
    const bool open = file_->Open(path_, &refusal);
    hold.unlock();
    if (!open) {
        pending_.clear();
        Log(refusal);
        return;
    }
    pending_ += Entry(line);
    if (pending_.size() >= FlushBytes)
        Flush();
}

} // namespace vp

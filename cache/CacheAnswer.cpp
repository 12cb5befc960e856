/*
 * Builds the header text of answers given from the cache and hands out the stored body that goes
 * with it. The header of a cached answer is made in two steps: a start that depends on the row
 * alone, then Content-Length, Age and Connection, which differ from answer to answer. Stored and
 * 304 field lines both pass through FieldsOf, so a flawed field is dropped in one place. The
 * headers come back without their final empty line, which the caller adds before any body.
 * CacheBodyReader holds either a descriptor or shared memory, and taking over a new source closes
 * the one before.
 */
#include "cache/CacheAnswer.h"

#include "cache/Freshness.h"
#include "http/HeaderBlock.h"
#include "http/HeaderFields.h"
#include "http/KnownFields.h"
#include "http/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vp {

namespace {

// Fields that belong to one connection, one transfer or one client; Age a cached answer writes itself.
constexpr FieldFlags LeftOutFlags = FieldHopByHop | FieldFraming | FieldTransfer | FieldProxy | FieldClientState;

// What a 304 may not change in a stored copy (RFC 9111 3.2): the stored body is decoded and
// whole, so its length, coding and framing are the copy's, and a range is never what it holds.
constexpr std::array<std::string_view, 4> KeptOnUpdate = {"Content-Length", "Content-Encoding", "Transfer-Encoding",
                                                          "Content-Range"};

// The fields a 304 carries (RFC 9110 15.4.5).
constexpr std::array<std::string_view, 7> NotModifiedFields = {"Date",    "ETag", "Last-Modified",   "Cache-Control",
                                                               "Expires", "Vary", "Content-Location"};

template <std::size_t N> bool Listed(std::string_view name, const std::array<std::string_view, N>& names)
{
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return IEquals(n, name); });
}

// The connection options of a stored or 304 header block (ConnectionOptions).
std::vector<std::string_view> ConnectionTokens(std::string_view header)
{
    return ConnectionOptions(HeaderValues(header, "Connection"));
}

// A field a stored answer never keeps: one that stays on its hop (StaysOnHop), one of the flags
// above, or Age.
bool HopByHop(std::string_view name, const std::vector<std::string_view>& connectionTokens)
{
    // Cache_Header_Merge asks about Age before it calls this, because there the Age of the 304 has
    // to be kept.
    return FieldHas(name, LeftOutFlags) || IEquals(name, "Age") || StaysOnHop(name, connectionTokens);
}

// One field of a header block: its name and its line with any folded continuation lines,
// each ending in CR LF.
struct Field {
    // Owned strings, since the HeaderFields they are read from lives only as long as the call to
    // FieldsOf.
    std::string name;
    std::string text;
};

// The fields of a block after its first line, up to the empty line. Fields next to a stray CR
// or LF, or without a proper name, are never passed on (nor their continuations).
std::vector<Field> FieldsOf(std::string_view block)
{
    std::vector<Field> fields;
    const HeaderFields read(block);
    for (const HeaderField& field : read.Fields()) {
        if ((field.flaws & (FlawBareCR | FlawBareLF | FlawBlankBeforeColon | FlawNoColon)) != 0 || field.name.empty() ||
            field.name.find_first_of(" \t") != std::string::npos)
            continue;
        std::string text = field.written;
        // Without its CR LF a line would run into the next field appended to the header.
        if (!text.ends_with(CRLF))
            text += CRLF;
        fields.push_back({field.name, std::move(text)});
    }
    return fields;
}

// "HTTP/1.1 " + the stored status and reason.
std::string StatusLineOf(const StoredResponse& stored)
{
    if (stored.Status == 0)
        return "HTTP/1.1 200 OK\r\n";
    return "HTTP/1.1 " + ToDecimal(stored.Status) + (stored.Reason.empty() ? "" : " " + stored.Reason) + "\r\n";
}

std::string DateIfMissing(const StoredResponse& stored)
{
    // A Date the origin sent is among the stored fields already; writing one here as well would
    // give the answer two.
    return stored.Header.Date_Exist ? std::string() : "Date: " + HttpDate(stored.Response_Time) + "\r\n";
}

std::string AgeLine(const StoredResponse& stored, DateTime now)
{
    return "Age: " + ToDecimal(Current_Age(stored, now)) + "\r\n";
}

} // namespace

std::string Cache_Stored_Fields(std::string_view storedHeader)
{
    const std::vector<std::string_view> tokens = ConnectionTokens(storedHeader);
    std::string out;
    for (const Field& field : FieldsOf(storedHeader))
        if (!HopByHop(field.name, tokens))
            out += field.text;
    return out;
}

std::string Cache_Header_Create(const CacheRow& row, std::int64_t length, DateTime now)
{
    return Cache_Header_Create(row, Stored_Response_Of(row), length, now);
}

std::string Cache_Header_Create(const CacheRow& row, const StoredResponse& stored, std::int64_t length, DateTime now)
{
    return Cache_Header_Finish(Cache_Header_Start(row, stored), stored, length, now);
}

std::string Cache_Header_Start(const CacheRow& row, const StoredResponse& stored)
{
    // Only the row's header and `stored` go into this text, so a start that is kept must be built
    // again when either changes.
    std::string h = StatusLineOf(stored);
    h += DateIfMissing(stored);
    h += Cache_Stored_Fields(row.Response_Header);
    return h;
}

std::string Cache_Header_Finish(std::string_view start, const StoredResponse& stored, std::int64_t length, DateTime now)
{
    std::string h;
    // The three lines need at most 87 octets with 19-digit numbers: 37 for Content-Length, 26 for
    // Age and 24 for Connection.
    h.reserve(start.size() + 96);
    h += start;
    h += "Content-Length: " + ToDecimal(length) + "\r\n";
    h += AgeLine(stored, now);
    h += "Connection: keep-alive\r\n";
    return h;
}

std::string Cache_Not_Modified_Create(const CacheRow& row, DateTime now)
{
    const StoredResponse stored = Stored_Response_Of(row);
    std::string h = "HTTP/1.1 304 Not Modified\r\n";
    h += DateIfMissing(stored);
    // A list of wanted fields, not of unwanted ones: Content-Type and the like stay out. Date is
    // on the list, so it comes either from here or from DateIfMissing.
    for (const Field& field : FieldsOf(row.Response_Header))
        if (Listed(field.name, NotModifiedFields))
            h += field.text;
    h += AgeLine(stored, now);
    h += "Connection: keep-alive\r\n";
    return h;
}

std::string Cache_Header_Merge(std::string_view storedHeader, std::string_view notModifiedHeader)
{
    // The Connection field of the 304 decides which of its own fields are left out, not the stored
    // one.
    const std::vector<std::string_view> tokens = ConnectionTokens(notModifiedHeader);
    std::vector<Field> updates;
    for (Field& field : FieldsOf(notModifiedHeader))
        if (IEquals(field.name, "Age") || (!HopByHop(field.name, tokens) && !Listed(field.name, KeptOnUpdate)))
            updates.push_back(std::move(field));
    auto updated = [&](std::string_view name) {
        return std::any_of(updates.begin(), updates.end(), [&](const Field& f) { return IEquals(f.name, name); });
    };
    // The stored status line stays; the copy is still a 200, say, although a 304 renewed it.
    std::string out(StartLine(storedHeader));
    out += CRLF;
    std::vector<std::string_view> written;
    // Writes all the 304's lines of one name at once and only the first time. If two Cache-Control
    // lines are stored and the 304 has one, the first stored line gives way to it and the second
    // adds nothing.
    auto write = [&](std::string_view name) {
        if (std::any_of(written.begin(), written.end(), [&](std::string_view w) { return IEquals(w, name); }))
            return;
        written.push_back(name);
        for (const Field& f : updates)
            if (IEquals(f.name, name))
                out += f.text;
    };
    const std::vector<Field> stored = FieldsOf(storedHeader); // `written` holds views of its names
    for (const Field& field : stored) {
        if (updated(field.name))
            write(field.name); // the 304's lines, in the place of the first stored one
        else if (!IEquals(field.name, "Age"))
            out += field.text;
    }
    // Names placed in the loop above are skipped by `write`, so this appends just those the stored
    // header did not have.
    for (const Field& f : updates)
        write(f.name);
    return out;
}

std::string Status_Header_Create(std::int16_t code, std::int32_t length, DateTime now)
{
    // The page is made at `now` and not read from a row, so it has a fresh Date and no Age;
    // no-store keeps it out of caches.
    std::string h;
    h += "HTTP/1.1 " + ToDecimal(code) + " OK\r\n";
    h += "Date: " + HttpDate(now) + "\r\n";
    h += "Server: VeskProxyS\r\n";
    h += "Content-Length: " + ToDecimal(length) + "\r\n";
    h += "Content-Type: text/html\r\n";
    h += "Cache-control: no-store\r\n";
    h += "Connection: Close\r\n";
    return h;
}

CacheBodyReader& CacheBodyReader::operator=(CacheBodyReader&& other) noexcept
{
    // Assigning a reader to itself would otherwise close its own file before the move.
    if (this != &other) {
        Close();
        fd_ = std::move(other.fd_);
        memory_ = std::move(other.memory_);
        length_ = other.length_;
        position_ = other.position_;
        // The emptied reader then counts as being at its end.
        other.length_ = other.position_ = 0;
    }
    return *this;
}

bool CacheBodyReader::Open(const std::string& path)
{
    return Adopt(platform::OpenToRead(path, platform::Links::Refuse).Release());
}

bool CacheBodyReader::Adopt(int fd, std::int64_t length)
{
    Close();
    fd_.Reset(fd);
    // The length is taken as given, without fstat. One that is too large makes ReadWhole come up
    // short and return nullopt.
    length_ = fd_.IsOpen() ? length : 0;
    return fd_.IsOpen();
}

bool CacheBodyReader::SameLinkedFile(int fd) const
{
    // An inode number is unique only within its device, so both are compared. A file that was
    // removed while open still answers fstat, but with a link count of 0.
    struct stat mine {};
    struct stat theirs {};
    return fd_.IsOpen() && fd >= 0 && ::fstat(fd_.Get(), &mine) == 0 && ::fstat(fd, &theirs) == 0 &&
           mine.st_nlink > 0 && mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

bool CacheBodyReader::Adopt(int fd)
{
    Close();
    fd_.Reset(fd);
    if (!fd_.IsOpen())
        return false;
    struct stat st {};
    // Only for a regular file is st_size the number of octets to send. The descriptor belongs to
    // the reader from Reset on, so the caller must not close it after a false.
    if (::fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Close();
        return false;
    }
    length_ = static_cast<std::int64_t>(st.st_size);
    return true;
}

bool CacheBodyReader::Adopt(std::shared_ptr<const std::string> body)
{
    Close();
    memory_ = std::move(body);
    // An empty string is a valid body of length 0, open and at its end at once; only a null
    // pointer gives false.
    length_ = memory_ ? static_cast<std::int64_t>(memory_->size()) : 0;
    return memory_ != nullptr;
}

void CacheBodyReader::Close()
{
    fd_.Reset();
    memory_.reset();
    length_ = 0;
    position_ = 0;
}

bool CacheBodyReader::Limit(std::int64_t first, std::int64_t count)
{
    if (!IsOpen() || first < 0 || count < 0 || first + count > length_)
        return false;
    // Length() becomes an end offset, not a count: octets 200 to 299 of 1000 are Limit(200, 100),
    // which leaves position 200 and length 300.
    position_ = first;
    length_ = first + count;
    return true;
}

int CacheBodyReader::Release()
{
    // The caller must read Position() before this call, as afterwards it equals Length(). This
    // also holds for a body in memory, although -1 is returned for it.
    position_ = length_;
    return fd_.Release();
}

std::optional<std::string> CacheBodyReader::ReadWhole() const
{
    if (!fd_.IsOpen())
        return std::nullopt;
    std::string out(static_cast<std::size_t>(length_), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::pread(fd_.Get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 means the file ends before length_; returning `out` then would pass off
        // its zero filling as content.
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return out;
}

std::string_view CacheBodyReader::Take(std::int64_t most)
{
    if (!memory_ || AtEnd() || most <= 0)
        return {};
    // With 150000 octets and `most` at 65536, three calls give 65536, 65536 and 18928 octets, and
    // the next gives none.
    const std::int64_t count = std::min(most, length_ - position_);
    const std::string_view part =
        std::string_view(*memory_).substr(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
    position_ += count;
    return part;
}

} // namespace vp

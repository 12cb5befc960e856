// Answering from the cache: the header of a cached answer, the header of the fixed page,
// and a reader that hands out a body file in chunks so that memory stays bounded for any
// file size. Sending belongs to the engine, which passes on each chunk once the client's
// socket has taken the previous one.
#pragma once

#include "cache/CacheRow.h"
#include "cache/Freshness.h"
#include "http/HttpDate.h"
#include "platform/Files.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vp {

inline constexpr std::size_t CacheChunkSize = 65536; // octets per read and send, at most

// The header of a cached answer, without its final empty line: the stored status (in this
// proxy's HTTP/1.1, RFC 9110 6.2), every stored field as the origin sent it but hop-by-hop
// fields, the fields its Connection names, Set-Cookie, Content-Length and Age, then
// Content-Length (the body file's), Age (the current age in whole seconds) and Connection.
// A copy whose origin sent no Date gets one: the time it arrived (RFC 9110 6.6.1).
std::string Cache_Header_Create(const CacheRow& row, std::int64_t length, DateTime now);
// The same with the row's header as Stored_Response_Of reads it.
std::string Cache_Header_Create(const CacheRow& row, const StoredResponse& stored, std::int64_t length, DateTime now);
// Cache_Header_Create in two steps: what stays the same for every answer from the row (the
// status line, a Date the origin did not send, the stored fields), which can be kept with
// it; then each answer's own Content-Length, Age and Connection after that start.
std::string Cache_Header_Start(const CacheRow& row, const StoredResponse& stored);
std::string Cache_Header_Finish(std::string_view start, const StoredResponse& stored, std::int64_t length,
                                DateTime now);

// "304 Not Modified" for a client whose conditional request the copy satisfies: the stored
// Date, ETag, Last-Modified, Cache-Control, Expires, Vary and Content-Location (RFC 9110
// 15.4.5), then Age and Connection. No body follows.
std::string Cache_Not_Modified_Create(const CacheRow& row, DateTime now);

// The header of the fixed page, without its final empty line.
std::string Status_Header_Create(std::int16_t code, std::int32_t length, DateTime now);

// The stored header lines a cached answer carries beside its own: each line as stored,
// ending in CR LF, in the order stored.
std::string Cache_Stored_Fields(std::string_view storedHeader);

// The stored header updated by a 304 answer (RFC 9111 3.2, 4.3.4): each field the 304
// carries replaces the stored lines of its name, in their place; new ones go last. Not
// taken: hop-by-hop fields, those the 304's Connection names, Content-Length,
// Content-Encoding, Transfer-Encoding, Content-Range and Set-Cookie, which describe another
// message or another client. The stored Age goes (the age now counts from the 304).
std::string Cache_Header_Merge(std::string_view storedHeader, std::string_view notModifiedHeader);

// A body file opened for an answer: the part of it to send (Position() to Length()), and the
// descriptor handed over to the sender (Release). The length is that of the file as opened;
// the file may be removed from its folder meanwhile. Or the same body held in memory (a hot
// copy, HotBodies), handed out as octets (Rest) instead of a descriptor.
class CacheBodyReader {
public:
    CacheBodyReader() = default;
    ~CacheBodyReader() { Close(); }
    CacheBodyReader(CacheBodyReader&& other) noexcept { *this = std::move(other); }
    CacheBodyReader& operator=(CacheBodyReader&& other) noexcept;
    CacheBodyReader(const CacheBodyReader&) = delete;
    CacheBodyReader& operator=(const CacheBodyReader&) = delete;

    bool Open(const std::string& path);
    // Takes over an open descriptor (closed here when it is not a regular file).
    bool Adopt(int fd);
    // Takes over the descriptor of a regular file whose length the caller has just read.
    bool Adopt(int fd, std::int64_t length);
    // Hands out a body held in memory; it stays alive while the reader holds it.
    bool Adopt(std::shared_ptr<const std::string> body);
    void Close();
    bool IsOpen() const { return fd_.IsOpen() || memory_ != nullptr; }
    bool InMemory() const { return memory_ != nullptr; }

    // The open file is the one `fd` is open on, and still has a name.
    bool SameLinkedFile(int fd) const;

    std::int64_t Length() const { return length_; }
    std::int64_t Position() const { return position_; }
    bool AtEnd() const { return position_ >= length_; }

    // Hands the open file over to the caller, which sends the rest itself; the reader is
    // then at its end. -1 when no file is open (also for a body in memory).
    int Release();
    // The open file's octets up to Length() (before any Limit), read without moving the offset
    // the descriptor shares with its copies; nullopt when fewer are there or the read fails.
    std::optional<std::string> ReadWhole() const;
    // Of a body in memory: the next octets from Position() on, at most `most`, which stay valid
    // until the reader is closed or adopts another body; the position moves past them. Empty
    // for a file.
    std::string_view Take(std::int64_t most);
    // From now on only the `count` octets from `first` on are handed out (a byte range of the
    // file): Position() is first, Length() first + count. False when they are not all in it.
    bool Limit(std::int64_t first, std::int64_t count);

private:
    // Never read at the file's own offset (the body is sent from Position() on): another
    // descriptor of the same open file (a recent copy keeps one) may be read meanwhile.
    platform::UniqueFd fd_;
    std::shared_ptr<const std::string> memory_;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
};

// The start of an answer from the cache for a row found by Resource_Exist_Into_Cache.
struct CachedAnswer {
    enum class Outcome {
        Missing,      // no body file: forward the request; the row stays
        Inconsistent, // the body file does not match its row: row and file are gone, forward
        Ready,        // send Header, then every chunk of Body
    };
    Outcome outcome = Outcome::Missing;
    std::string Header; // Cache_Header_Create(...) followed by the empty line
    CacheBodyReader Body;
    std::string Reason;
};

} // namespace vp

// Answering from the cache: the header of a cached answer, the header of the fixed page,
// and a reader that hands out a body file in chunks so that memory stays bounded for any
// file size. Sending belongs to the engine, which passes on each chunk once the client's
// socket has taken the previous one.
#pragma once

#include "cache/CacheRow.h"
#include "http/HttpDate.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

inline constexpr std::size_t CacheChunkSize = 65536; // octets per read and send, at most

// The header of a cached answer, without its final empty line: status line, Date (the
// origin's, as stored), Server, Content-Length, Content-Type, Expires (when stored),
// Cache-control and Pragma, then every other field the origin sent except hop-by-hop
// fields and Set-Cookie, then Age (seconds since the copy was stored), then Connection.
std::string Cache_Header_Create(std::int16_t code, std::int32_t length, const CacheRow& row, DateTime now);

// The header of the fixed page, without its final empty line.
std::string Status_Header_Create(std::int16_t code, std::int32_t length, DateTime now);

// The stored header lines a cached answer carries beside its own: each line as stored,
// ending in CR LF, in the order stored.
std::string Cache_Stored_Fields(std::string_view storedHeader);

// Reads a body file in chunks of at most CacheChunkSize octets. The length is that of the
// file as opened; the file may be removed from its folder meanwhile.
class CacheBodyReader {
public:
    CacheBodyReader() = default;
    ~CacheBodyReader() { Close(); }
    CacheBodyReader(CacheBodyReader&& other) noexcept { *this = std::move(other); }
    CacheBodyReader& operator=(CacheBodyReader&& other) noexcept;
    CacheBodyReader(const CacheBodyReader&) = delete;
    CacheBodyReader& operator=(const CacheBodyReader&) = delete;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    std::int64_t Length() const { return length_; }
    std::int64_t Position() const { return position_; }
    bool AtEnd() const { return position_ >= length_; }

    // The next chunk into `chunk`; false at the end of the file or when reading fails
    // (the file then ended early: the answer cannot be completed).
    bool Next(std::string& chunk);
    // Hands the open file over to the caller, which sends the rest itself; the reader is
    // then at its end. -1 when no file is open.
    int Release();

private:
    int fd_ = -1; // read with plain reads: a cached answer is sent a chunk at a time anyway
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

// Range requests answered from a stored copy (RFC 9110 section 14): a single byte range gets
// "206 Partial Content" with the part of the copy it names, an unsatisfiable one gets 416;
// several ranges and other units are left to the origin. Pure: texts and numbers only.
#pragma once

#include "http/HttpDate.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vp {

struct ByteRange {
    enum class Kind {
        Satisfiable,   // answer 206 with octets First to Last (both included)
        Unsatisfiable, // answer 416 with "Content-Range: bytes */length"
        Ignore,        // the field is not a valid range request: answer the whole copy (section 14.2)
        Forward,       // several ranges, or a unit other than bytes: the origin answers it
    };
    Kind kind = Kind::Ignore;
    std::int64_t First = 0;
    std::int64_t Last = -1;
    std::int64_t Length() const { return Last - First + 1; }
};

// Reads a Range value ("bytes=0-99", "bytes=500-", "bytes=-200") against a copy of `length`
// octets (sections 14.1.1 and 14.1.2).
ByteRange Byte_Range_Of(std::string_view rangeValue, std::int64_t length);

// The Content-Range value of an answer (section 14.4): "bytes 0-99/1000" for a satisfiable
// range, "bytes */1000" otherwise.
std::string Content_Range_Of(const ByteRange& range, std::int64_t length);

// Section 13.1.5: whether an If-Range value lets the range apply to the stored copy. An entity
// tag must match the stored ETag by the strong comparison; a date must equal the stored
// Last-Modified, which is strong only when the stored Date is at least one second later.
bool If_Range_Holds(std::string_view ifRange, std::string_view storedETag, std::optional<DateTime> lastModified,
                    std::optional<DateTime> date);

} // namespace vp

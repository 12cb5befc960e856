// Date-time values of the header records and the cache index: whole seconds since
// 1970-01-01 00:00:00 UTC (negative before it). No time zones anywhere: a parsed
// "GMT" text is taken as it stands.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

struct DateTime {
    std::int64_t seconds = 0; // since the Unix epoch, UTC
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

inline constexpr DateTime UnsetDate{978307200};  // 2001-01-01 00:00:00, "no such header"
inline constexpr DateTime ZeroDate{-2209161600}; // 1899-12-30 00:00:00, "could not be read"

DateTime MakeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// "Sun, 06 Nov 1994 08:49:37 GMT" or "Sunday, 06-Nov-94 08:49:37 GMT" (two-digit years:
// 70-99 are 19xx, 00-69 are 20xx); ZeroDate when the text cannot be read.
DateTime Gmt_Date_Parse(std::string_view text);

// "SUN, 06 NOV 1994 08:49:37 GMT": 29 characters, names in upper case.
std::string Gmt_Date_Format(DateTime value);

// "Sun, 06 Nov 1994 08:49:37 GMT": the usual IMF-fixdate, for the Date of generated answers.
std::string HttpDate(DateTime value);

// "1994-11-06T08:49:37Z", the form the cache index stores; and back (ZeroDate when unreadable).
std::string IsoDate(DateTime value);
DateTime ParseIsoDate(std::string_view text);

// Whole seconds from `from` to `to` (negative when `to` is earlier).
std::int64_t AgeSeconds(DateTime from, DateTime to);

} // namespace vp

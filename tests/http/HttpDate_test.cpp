/*
 * Checks the conversions between a DateTime, which counts seconds from 1970-01-01 00:00:00 GMT,
 * and its text forms in HTTP, cookie and ISO style. A table of texts drives Gmt_Date_Parse with
 * one test per row, and a day-by-day walk through two centuries sends dates through the formatters
 * and back through the parsers. The remaining tests pin single instants, exact output and
 * refusals. The parsers report refused text by returning ZeroDate, so the tests of bad input
 * compare with that value instead of an error flag.
 */
#include "http/HttpDate.h"

#include <array>
#include <gtest/gtest.h>
#include <string>

namespace vp {
namespace {

// Epoch seconds below were computed independently (calendar.timegm).
constexpr std::int64_t nov1994 = 784111777; // 1994-11-06 08:49:37

// One row of the parser table. The name becomes the suffix of a generated test name, so it must be
// unique in the table and hold only letters, digits and underscores, or GoogleTest rejects it.
struct ParseCase {
    const char* name;
    std::string_view text;
    // ZeroDate.seconds marks text that must be refused. The count needs 64 bits because a row such
    // as 2069-01-01, at 3124224000, lies beyond 2147483647, the largest signed 32-bit value.
    std::int64_t expected;
};

class GmtDateParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(GmtDateParse, ReadsTheTwoFormsAndNothingElse)
{
    const ParseCase& c = GetParam();
    EXPECT_EQ(Gmt_Date_Parse(c.text).seconds, c.expected) << c.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Forms, GmtDateParse,
    ::testing::Values(
        ParseCase{"rfc1123",              "Sun, 06 Nov 1994 08:49:37 GMT",       nov1994},
        ParseCase{"rfc850",               "Sunday, 06-Nov-94 08:49:37 GMT",      nov1994},
        ParseCase{"cookie_form",          "Sun, 06-Nov-1994 08:49:37 GMT",       nov1994},
        ParseCase{"upper_case_names",     "SUN, 06 NOV 1994 08:49:37 GMT",       nov1994},
        ParseCase{"weekday_not_checked",  "Xyz, 06 Nov 1994 08:49:37 GMT",       nov1994},
        ParseCase{"single_digit_day",     "Sun, 6 Nov 1994 08:49:37 GMT",        nov1994},
        ParseCase{"text_after_gmt",       "Sun, 06 Nov 1994 08:49:37 GMT; x=1",  nov1994},
        ParseCase{"year_70_is_1970",      "Thu, 01-Jan-70 00:00:00 GMT",         0},
        ParseCase{"year_69_is_2069",      "Tue, 01-Jan-69 00:00:00 GMT",         3124224000},
        ParseCase{"year_00_is_2000",      "Wed, 01-Mar-00 00:00:00 GMT",         951868800},
        ParseCase{"leap_day_2000",        "Tue, 29 Feb 2000 12:00:00 GMT",       951825600},
        ParseCase{"past_int32",           "Tue, 19 Jan 2038 03:14:08 GMT",       2147483648},
        ParseCase{"no_comma_asctime",     "Sun Nov  6 08:49:37 1994",            ZeroDate.seconds},
        ParseCase{"utc_not_gmt",          "Sun, 06 Nov 1994 08:49:37 UTC",       ZeroDate.seconds},
        ParseCase{"lower_case_gmt",       "Thu, 01 Jan 1970 00:00:00 gmt",       ZeroDate.seconds},
        ParseCase{"empty",                "",                                    ZeroDate.seconds},
        ParseCase{"no_seconds",           "Sun, 06 Nov 1994 08:49 GMT",          ZeroDate.seconds},
        ParseCase{"offset_inside",        "Sun, 06 Nov 1994 08:49:37 +0000 GMT", ZeroDate.seconds},
        ParseCase{"mixed_separators",     "Sun, 06-Nov 1994 08:49:37 GMT",       ZeroDate.seconds},
        ParseCase{"three_digit_year",     "Sun, 06 Nov 994 08:49:37 GMT",        ZeroDate.seconds},
        ParseCase{"unknown_month",        "Sun, 06 Nox 1994 08:49:37 GMT",       ZeroDate.seconds},
        ParseCase{"feb_29_1900",          "Thu, 29 Feb 1900 00:00:00 GMT",       ZeroDate.seconds},
        ParseCase{"feb_30",               "Sun, 30 Feb 2020 00:00:00 GMT",       ZeroDate.seconds},
        ParseCase{"day_zero",             "Sun, 00 Nov 1994 08:49:37 GMT",       ZeroDate.seconds},
        ParseCase{"hour_24",              "Sun, 06 Nov 1994 24:00:00 GMT",       ZeroDate.seconds},
        ParseCase{"minute_60",            "Sun, 06 Nov 1994 08:60:00 GMT",       ZeroDate.seconds},
        ParseCase{"two_spaces",           "Sun, 06  Nov 1994 08:49:37 GMT",      ZeroDate.seconds}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST(MakeDateTime, MatchesKnownInstants)
{
    EXPECT_EQ(MakeDateTime(1970, 1, 1).seconds, 0);
    // Instants before 1970 are negative, so the last second of 1969 is -1, an ordinary value and
    // not an error mark.
    EXPECT_EQ(MakeDateTime(1969, 12, 31, 23, 59, 59).seconds, -1);
    EXPECT_EQ(MakeDateTime(1994, 11, 6, 8, 49, 37).seconds, nov1994);
    EXPECT_EQ(MakeDateTime(1600, 2, 29).seconds, -11670998400);
    EXPECT_EQ(MakeDateTime(9999, 12, 31, 23, 59, 59).seconds, 253402300799);
    // Omitted time arguments mean midnight. Both named constants are real calendar instants, so
    // the value alone cannot tell them from a date that happens to fall there.
    EXPECT_EQ(MakeDateTime(2001, 1, 1), UnsetDate);
    EXPECT_EQ(MakeDateTime(1899, 12, 30), ZeroDate);
    // A month past December carries into the next year.
    EXPECT_EQ(MakeDateTime(1994, 13, 1), MakeDateTime(1995, 1, 1));
    // The carry also works downwards: month 0 is the December of the year before.
    EXPECT_EQ(MakeDateTime(1994, 0, 1), MakeDateTime(1993, 12, 1));
}

// Walks the calendar one day at a time with its own month lengths and weekday counter and
// checks the date arithmetic and the formatted weekday against it.
TEST(MakeDateTime, AgreesWithADayByDayCalendar)
{
    constexpr std::array<int, 12> monthLength{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    constexpr std::array<std::string_view, 7> weekdays{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    int year = 1899, month = 12, day = 30;
    int weekday = 6; // 1899-12-30 was a Saturday
    std::int64_t expected = ZeroDate.seconds;
    // The walk covers 1899-12-30 to 2100-12-31, so it passes 1900 and 2100, which have no 29
    // February, and 2000, which has one.
    while (year < 2101) {
        // The time 13:05:07 adds 47107 seconds to the midnight count. It also keeps the first day
        // apart from ZeroDate: at midnight a refused parse and a correct one would give the same
        // value there.
        const DateTime value = MakeDateTime(year, month, day, 13, 5, 7);
        // ASSERT ends the walk at the first day that disagrees, since one slip in the arithmetic
        // would otherwise be reported again for the tens of thousands of days after it.
        ASSERT_EQ(value.seconds, expected + 13 * 3600 + 5 * 60 + 7) << year << "-" << month << "-" << day;
        const std::string text = Gmt_Date_Format(value);
        ASSERT_EQ(text.substr(0, 3), weekdays[static_cast<std::size_t>(weekday)]) << text;
        ASSERT_EQ(Gmt_Date_Parse(text), value) << text;
        ASSERT_EQ(Gmt_Date_Parse(HttpDate(value)), value) << HttpDate(value);
        ASSERT_EQ(ParseIsoDate(IsoDate(value)), value) << IsoDate(value);

        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        // Months count from 1 and the array from 0. February 2000 gets 29 days because 400 divides
        // the year, while February 1900 keeps the 28 of the table.
        const int length = month == 2 && leap ? 29 : monthLength[static_cast<std::size_t>(month - 1)];
        if (++day > length) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
        weekday = (weekday + 1) % 7;
        // Every day has 86400 seconds here, because the count knows neither leap seconds nor
        // daylight saving time.
        expected += 86400;
    }
}

TEST(GmtDateFormat, WritesTwentyNineUpperCaseCharacters)
{
    const struct {
        DateTime value;
        std::string_view gmt;
        std::string_view http;
        std::string_view iso;
    } cases[] = {
        {MakeDateTime(2006, 3, 5, 14, 7, 9), "SUN, 05 MAR 2006 14:07:09 GMT", "Sun, 05 Mar 2006 14:07:09 GMT",
         "2006-03-05T14:07:09Z"},
        {UnsetDate, "MON, 01 JAN 2001 00:00:00 GMT", "Mon, 01 Jan 2001 00:00:00 GMT", "2001-01-01T00:00:00Z"},
        {ZeroDate, "SAT, 30 DEC 1899 00:00:00 GMT", "Sat, 30 Dec 1899 00:00:00 GMT", "1899-12-30T00:00:00Z"},
        {DateTime{-1}, "WED, 31 DEC 1969 23:59:59 GMT", "Wed, 31 Dec 1969 23:59:59 GMT", "1969-12-31T23:59:59Z"},
        {DateTime{nov1994}, "SUN, 06 NOV 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gmt);
        EXPECT_EQ(Gmt_Date_Format(c.value), c.gmt);
        // The width stays fixed because day, hour, minute and second are padded to two digits, as
        // in 05 MAR and 14:07:09.
        EXPECT_EQ(Gmt_Date_Format(c.value).size(), 29u);
        EXPECT_EQ(HttpDate(c.value), c.http);
        EXPECT_EQ(IsoDate(c.value), c.iso);
    }
}

TEST(ParseIsoDate, RefusesWhatIsNotADate)
{
    EXPECT_EQ(ParseIsoDate("1994-11-06T08:49:37Z").seconds, nov1994);
    // A space may stand for the T and the closing Z may be absent, but a date without a time is
    // refused below.
    EXPECT_EQ(ParseIsoDate("1994-11-06 08:49:37").seconds, nov1994);
    for (std::string_view bad :
         {"", "1994-11-06", "1994-11-06T08:49:37Zx", "1994-13-01T00:00:00Z", "1994-02-30T00:00:00Z",
          "94-11-06T08:49:37Z", "1994-11-06T25:00:00Z", "1994/11/06T08:49:37Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseIsoDate(bad), ZeroDate);
    }
}

TEST(AgeSeconds, IsSignedDistance)
{
    // The result is the second argument minus the first, so swapping them changes only the sign.
    EXPECT_EQ(AgeSeconds(UnsetDate, DateTime{UnsetDate.seconds + 90}), 90);
    EXPECT_EQ(AgeSeconds(DateTime{UnsetDate.seconds + 90}, UnsetDate), -90);
    // ZeroDate lies at -2209161600 seconds, so a valid date that parses to 0 stays distinct from a
    // refusal.
    EXPECT_LT(ZeroDate, Gmt_Date_Parse("Thu, 01 Jan 1970 00:00:00 GMT"));
}

} // namespace
} // namespace vp

/*
 * Turns calendar dates into whole seconds and back, and reads and writes the date texts built on
 * them. When parsing, a Reader walks the text once, the parts are checked against their ranges,
 * and MakeDateTime, which refuses nothing itself, joins them. Formatting goes the other way: Split
 * cuts the seconds into date, time and weekday, and FormatWith or IsoDate pads the parts into
 * text. Nothing is kept between calls, and unreadable text comes back as ZeroDate.
 */
#include "http/HttpDate.h"

#include <array>

namespace vp {

namespace {

constexpr std::int64_t secondsPerDay = 86400;

// Reader::Month compares with these exactly, so text must be upper-cased before it is read.
constexpr std::array<std::string_view, 12> monthsUpper{"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 12> monthsMixed{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Sunday comes first because Split numbers the weekdays from 0 = Sunday.
constexpr std::array<std::string_view, 7> weekdaysUpper{"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
constexpr std::array<std::string_view, 7> weekdaysMixed{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Days since 1970-01-01 of a proleptic Gregorian date; the year is counted from March
// so that the leap day is the last day of its year.
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // January and February belong to the year before. For 1970-01-01 this gives y = 1969, era 4,
    // yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted by 399 to land in the era
    // below: -1 gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);                // [0, 399]
    // Counted from March, five months in a row hold 153 days, and the rounded division yields each
    // month's first day: March 0, April 155 / 5 = 31, May 308 / 5 = 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1; // [0, 365]
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month; // 1-12
    unsigned day;   // 1-31
};

// The inverse of DaysFromCivil, with the same March-based year and the same offset; the two must
// change together.
constexpr Civil CivilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);                   // [0, 146096]
    // Leap days are taken out before dividing by 365, or the last day of a leap year would slip
    // into the next one: day 1460 gives (1460 - 1) / 365 = 3, where 1460 / 365 would give 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // [0, 365]
    const unsigned mp = (5 * doy + 2) / 153;                                    // [0, 11]
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

// These tie the arithmetic to the constants in the header: if either side changes, the build
// stops.
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(2001, 1, 1) * secondsPerDay == UnsetDate.seconds);
static_assert(DaysFromCivil(1899, 12, 30) * secondsPerDay == ZeroDate.seconds);

constexpr bool IsLeapYear(std::int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month indexes the table, so it must already be 1-12; both parsers make sure of that before
// they call.
constexpr unsigned DaysInMonth(std::int64_t y, unsigned m)
{
    constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Rounds down where plain division rounds toward zero, which matters for times before 1970 and
// months before January.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

struct Fields {
    Civil date;
    unsigned hour, minute, second;
    unsigned weekday; // 0 = Sunday
};

Fields Split(DateTime value)
{
    // One second before the epoch shows why this rounds down: days is -1 and secs is 86399, so the
    // result is 23:59:59 on Wednesday, 31 December 1969.
    const std::int64_t days = FloorDiv(value.seconds, secondsPerDay);
    const auto secs = static_cast<unsigned>(value.seconds - days * secondsPerDay);
    // 1970-01-01 was a Thursday.
    const auto weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);
    return {CivilFromDays(days), secs / 3600, secs / 60 % 60, secs % 60, weekday};
}

// Pads with zeros to at least `width` digits and never cuts: 7 in width 2 gives "07". A minus sign
// is written in front and not counted in the width.
void AppendDigits(std::string& out, std::int64_t n, int width)
{
    if (n < 0) {
        out += '-';
        n = -n;
    }
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + n % 10));
        n /= 10;
    } while (n > 0);
    if (static_cast<int>(digits.size()) < width)
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    out += digits;
}

std::string FormatWith(DateTime value, const std::array<std::string_view, 7>& weekdays,
                       const std::array<std::string_view, 12>& months)
{
    const Fields f = Split(value);
    std::string out;
    out.reserve(29);
    out += weekdays[f.weekday];
    out += ", ";
    AppendDigits(out, f.date.day, 2);
    out += ' ';
    out += months[f.date.month - 1];
    out += ' ';
    AppendDigits(out, f.date.year, 4);
    out += ' ';
    AppendDigits(out, f.hour, 2);
    out += ':';
    AppendDigits(out, f.minute, 2);
    out += ':';
    AppendDigits(out, f.second, 2);
    out += " GMT";
    return out;
}

// A cursor over the middle of a date text.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool AtEnd() const { return pos_ == text_.size(); }

    bool Take(char c)
    {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Between minDigits and maxDigits decimal digits; returns how many were read (0: none).
    int Number(int minDigits, int maxDigits, unsigned& value)
    {
        int count = 0;
        value = 0;
        while (count < maxDigits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + static_cast<unsigned>(text_[pos_] - '0');
            ++pos_;
            ++count;
        }
        // A longer run of digits fails as a whole: "123" with at most two digits gives 0, not 12.
        // The cursor has already moved by then, so callers drop the text instead of trying another
        // reading.
        if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            return 0; // more digits than allowed
        return count >= minDigits ? count : 0;
    }

    // One of the upper-case month abbreviations; 1-12, 0 when none.
    unsigned Month()
    {
        // The cursor never passes the end of the text, so this subtraction cannot wrap around.
        if (text_.size() - pos_ < 3)
            return 0;
        const std::string_view word = text_.substr(pos_, 3);
        for (std::size_t i = 0; i < monthsUpper.size(); ++i) {
            if (word == monthsUpper[i]) {
                pos_ += 3;
                return static_cast<unsigned>(i + 1);
            }
        }
        return 0;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// "06 NOV 1994 08:49:37" or "06-NOV-94 08:49:37", already upper-cased. Days may have one
// digit, years two or four; the time needs all three fields. False when it is not a date.
bool ReadMiddle(std::string_view middle, DateTime& out)
{
    Reader r(middle);
    unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!r.Number(1, 2, day))
        return false;
    // The separator found behind the day must also stand behind the month, so "06-NOV 94" is
    // refused.
    char sep = ' ';
    if (r.Take('-'))
        sep = '-';
    else if (!r.Take(' '))
        return false;
    const unsigned month = r.Month();
    if (month == 0 || !r.Take(sep))
        return false;
    // The number of digits, not the value, picks the century rule: "94" becomes 1994, while "0094"
    // stays year 94 and three digits are refused.
    const int yearDigits = r.Number(2, 4, year);
    if (yearDigits == 2)
        year += year >= 70 ? 1900 : 2000;
    else if (yearDigits != 4)
        return false;
    if (!r.Take(' ') || !r.Number(1, 2, hour) || !r.Take(':') || !r.Number(1, 2, minute) || !r.Take(':') ||
        !r.Number(1, 2, second) || !r.AtEnd())
        return false;
    // The day can be checked only once the year is known: 29 February passes for 2000 but not for
    // 2100. A leap second written as 60 is refused.
    if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return false;
    out = MakeDateTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                       static_cast<int>(minute), static_cast<int>(second));
    return true;
}

} // namespace

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second)
{
    // Months outside 1-12 carry into the year, so callers may step by months.
    std::int64_t y = year;
    // Month 0 gives m = -1, which floors to one year back and m = 11, December; month 14 gives
    // February of the next year.
    std::int64_t m = month - 1;
    y += FloorDiv(m, 12);
    m -= FloorDiv(m, 12) * 12;
    // The day is simply added to the first of the month, so day 0 is the last day of the month
    // before and a day past the end runs into the next month.
    const std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (day - 1);
    return DateTime{days * secondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second};
}

DateTime Gmt_Date_Parse(std::string_view text)
{
    // The weekday in front of the comma is not compared with the date. " GMT" must be in upper
    // case, and whatever follows it is ignored.
    const std::size_t comma = text.find(", ");
    if (comma == std::string_view::npos)
        return ZeroDate;
    const std::size_t gmt = text.find(" GMT", comma + 2);
    if (gmt == std::string_view::npos)
        return ZeroDate;
    std::string middle(text.substr(comma + 2, gmt - comma - 2));
    for (char& c : middle)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    DateTime value;
    return ReadMiddle(middle, value) ? value : ZeroDate;
}

std::string Gmt_Date_Format(DateTime value)
{
    return FormatWith(value, weekdaysUpper, monthsUpper);
}

std::string HttpDate(DateTime value)
{
    return FormatWith(value, weekdaysMixed, monthsMixed);
}

// With fixed widths and the largest unit first, the texts of years 0 to 9999 sort in order of
// time.
std::string IsoDate(DateTime value)
{
    const Fields f = Split(value);
    std::string out;
    out.reserve(20);
    AppendDigits(out, f.date.year, 4);
    out += '-';
    AppendDigits(out, f.date.month, 2);
    out += '-';
    AppendDigits(out, f.date.day, 2);
    out += 'T';
    AppendDigits(out, f.hour, 2);
    out += ':';
    AppendDigits(out, f.minute, 2);
    out += ':';
    AppendDigits(out, f.second, 2);
    out += 'Z';
    return out;
}

DateTime ParseIsoDate(std::string_view text)
{
    // "YYYY-MM-DDTHH:MM:SSZ"; a space for the T and a missing Z are taken too.
    Reader r(text);
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (r.Number(4, 4, year) != 4 || !r.Take('-') || r.Number(2, 2, month) != 2 || !r.Take('-') ||
        r.Number(2, 2, day) != 2 || !(r.Take('T') || r.Take(' ')) || r.Number(2, 2, hour) != 2 || !r.Take(':') ||
        r.Number(2, 2, minute) != 2 || !r.Take(':') || r.Number(2, 2, second) != 2)
        return ZeroDate;
    r.Take('Z');
    // The month is tested before DaysInMonth uses it as an index, so the order of these conditions
    // matters.
    if (!r.AtEnd() || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return ZeroDate;
    return MakeDateTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour),
                        static_cast<int>(minute), static_cast<int>(second));
}

// UnsetDate and ZeroDate are plain numbers here: a difference with one of them looks like any
// other age.
std::int64_t AgeSeconds(DateTime from, DateTime to)
{
    return to.seconds - from.seconds;
}

} // namespace vp

// Reading a header block: the request or status line and the header lines, each ending
// in CR LF, without the empty line. A name matches only as a whole field name at the
// start of a line after the first one, letter case ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

struct HeaderLine {
    std::size_t begin = 0; // offset of the line in the block
    std::size_t end = 0;   // offset just past its CR LF (or the end of the block)
    std::string_view name;
    std::string_view value; // blanks trimmed
};

// The header lines after the first line, in order. A line without a colon has an empty name.
std::vector<HeaderLine> HeaderLines(std::string_view block);

// The first line of the block, without its CR LF.
std::string_view StartLine(std::string_view block);

// The value of the first line named `name`, blanks trimmed; nullopt when there is none.
std::optional<std::string_view> HeaderValue(std::string_view block, std::string_view name);

// The values of every line named `name`, in order.
std::vector<std::string_view> HeaderValues(std::string_view block, std::string_view name);

// True when the block holds a CR or an LF that is not part of a CR LF: a receiver that takes
// a bare LF as a line end would see lines that no lookup of ours saw.
bool HasBareLineBreak(std::string_view block);

// True when any line named `name` lists `token` among its comma-separated elements.
bool HeaderHasToken(std::string_view block, std::string_view name, std::string_view token);

} // namespace vp

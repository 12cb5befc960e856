// Looking up fields of a header block without keeping them: the request or status line and the
// header lines, without the empty line. The lookups read lines by the rules of HeaderFields (a
// line ends at CR LF, a bare LF or a bare CR; a folded line goes with the field before it, of
// which the first line's value is given; the empty line ends the fields); a name matches only
// as a whole field name, blanks before the colon and letter case ignored. A message read once
// keeps a HeaderFields instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

// The first line of the block, up to its CR LF.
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

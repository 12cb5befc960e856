// The rules a request header meets before anything reads it: line ends, the request line,
// field names and the framing fields (RFC 9112 sections 2, 3, 5 and 6).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vp {

struct RequestHead;

// What is wrong with a complete request header block (the request line and the header lines,
// each ending in CR LF, without the empty line), in words; empty when nothing is. Checked: every
// line ends in CR LF; the request line is a token method, a target and HTTP/1.x, separated by
// single spaces; every header line is a token name, a colon and a value without NUL, and none
// is folded; at most one Host line; Connection names neither a framing field nor Host; no
// Transfer-Encoding in HTTP/1.0; the framing is readable.
// The target itself is read by ParseRequestTarget.
std::string RequestHeaderProblem(std::string_view headerBlock);
// The same for a header already read.
std::string RequestHeaderProblem(const RequestHead& head);

// True when the bytes of a header still arriving hold, at or after `from`, a line break other
// than CR LF: an LF without its CR, or a CR followed by anything but LF. A CR at the very end
// may still get its LF. Such a header would never end for us, and would end elsewhere for
// another reader.
bool HasStrayLineBreak(std::string_view collected, std::size_t from);

} // namespace vp

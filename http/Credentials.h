// Header fields whose values may carry a credential, and header text with those values
// hidden: one table serves the diagnostic files and every window that shows headers.
#pragma once

#include <string>
#include <string_view>

namespace vp {

// True for a field of the FieldSecret flag of http/KnownFields: its name holds one of the
// fragments AUTH, TOKEN, KEY, COOKIE, PASS, SECRET, SESSION, CSRF, XSRF or SIGNATURE anywhere,
// letter case ignored. Names alone decide, never values.
bool IsCredentialField(std::string_view name);

// One header line with its credential hidden. A CR or LF inside the line ends a line for some
// readers, so the line is taken in pieces at each of them, and each piece is judged by its own
// name (the text before its colon, or all of it without one): from the first piece that names
// a credential field on, the rest is written as "name: <hidden>" (as "<hidden>" without a
// colon) and nothing more. `hidden`, when given, tells whether that happened.
std::string HideCredentialLine(std::string_view line, bool* hidden = nullptr);

// A header block (request or status line, header lines, each ending in CR LF or a bare LF)
// with every line's credential hidden as HideCredentialLine hides it; the lines folded onto a
// hidden field (starting with a space or a tab) are left out with its value. The first line
// is kept up to a bare CR in it.
std::string HideCredentials(std::string_view block);

} // namespace vp

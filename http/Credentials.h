// Header fields whose values may carry a credential, and the one way they are hidden: the header
// filters, the diagnostic files and every window that shows headers all hide them by it.
#pragma once

#include "http/HeaderFields.h"

#include <string>
#include <string_view>
#include <vector>

namespace vp {

// True for a field of the FieldSecret flag of http/KnownFields: its name holds one of the
// fragments AUTH, TOKEN, KEY, COOKIE, PASS, SECRET, SESSION, CSRF, XSRF or SIGNATURE anywhere,
// letter case ignored. Names alone decide, never values.
bool IsCredentialField(std::string_view name);

// Every field whose name is that of a credential field shows "<hidden>" for its value, and a
// line without a name that holds such a name reads "<hidden>" as a whole. A line that ends in a
// bare CR goes on into the next one for a reader that ends lines only at CR LF, so the lines
// behind a hidden one up to the next line end go with it. The start line is kept as it is.
void HideSecretFields(HeaderFields& fields);

// A header as the files and windows show it: its fields with their secrets hidden as above,
// written again (folds joined, blanks before a colon gone). The lines behind its empty line are
// read and hidden as fields too: whoever reads the text on may take them for some.
std::string ShownHeader(HeaderFields fields);
// The same for header text, read by the rules of HeaderFields.
std::string ShownHeader(std::string_view text);

// One field line of a diagnostic file, read as the text of one field: cut at each CR or LF (a
// line end to some reader), each piece is judged by its name as HideSecretFields judges a field,
// and from the first piece that names a credential field on, the rest is written as
// "name: <hidden>" (as "<hidden>" without a colon) and nothing more.
std::string HideSecretLine(std::string_view line);

// Schemes whose handshake authenticates the connection it runs on rather than each request:
// NTLM and Negotiate (RFC 4559 section 6). Letter case ignored, as for every scheme (RFC 9110
// section 11.1).
bool IsConnectionBoundScheme(std::string_view scheme);
// The schemes a challenge field (WWW-Authenticate, Proxy-Authenticate) offers, in order
// (RFC 9110 section 11.6.1: a list of challenges, each a scheme with a token68 or auth-params
// behind it). A comma inside a quoted string separates nothing; an element that is a parameter
// (a token followed by "=") belongs to the challenge before it.
std::vector<std::string_view> ChallengeSchemes(std::string_view value);
// Whether a request's fields, as they go out, carry Authorization or Proxy-Authorization
// credentials of a connection-bound scheme.
bool CarriesConnectionBoundCredentials(const HeaderFields& fields);
// Whether a response asks for credentials of a connection-bound scheme: a 401 whose
// WWW-Authenticate or a 407 whose Proxy-Authenticate offers one.
bool ChallengesConnection(int status, const HeaderFields& fields);

} // namespace vp

// Which stored variant answers a request (RFC 9111 section 4.1): a response with Vary is
// stored with the values the request had for each field it names, and serves only requests
// with the same values. Pure: it looks at header texts only.
//
// The values are kept as one text (the index's Vary_Values): a line per named field, in the
// order Vary names them, "name: value" with the name lower-cased and the value as the request
// had it (each line trimmed, repeated lines joined with ", "), or the name alone when the
// request lacked the field; lines are joined by "\n". A response without Vary keeps "".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vp {

struct VaryFields {
    bool Any = false;               // "Vary: *" (or a name that is no token): never served
    std::vector<std::string> Names; // the named fields, lower-cased, each once, in order
};

// The fields every Vary line of a response header block names.
VaryFields Vary_Fields_Of(std::string_view responseHeader);

// What the request header block had for each of `names` (see above).
std::string Vary_Values_Of(const std::vector<std::string>& names, std::string_view requestHeader);

// The field names a Vary_Values text holds, in order.
std::vector<std::string> Vary_Names_In(std::string_view varyValues);

// The header lines ("name: value" and CR LF) of a request like the one a variant was stored
// for: the fields it had, in order.
std::string Vary_Request_Fields(std::string_view varyValues);

// True when a copy stored with `varyValues` may answer a request with `requestHeader`: every
// field has the value it had, and a field that was absent is absent again.
bool Vary_Matches(std::string_view varyValues, std::string_view requestHeader);

} // namespace vp

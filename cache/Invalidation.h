// Which stored copies an answer to an unsafe request removes (RFC 9111 section 4.4): the
// copies of its target URI, and of the URIs in its Location and Content-Location fields when
// they name the same host. Pure: it looks at texts and fields only.
#pragma once

#include "http/HeaderFields.h"

#include <string>
#include <string_view>
#include <vector>

namespace vp {

// True when an answer with `status` to a request with `method` invalidates: a non-error final
// status (2xx, 3xx) to any method but the safe ones, GET, HEAD, OPTIONS and TRACE (RFC 9110
// section 9.2.1); methods whose safety is unknown count as unsafe.
bool Invalidates(std::string_view method, int status);

// The cache key (the URI without its scheme, as the cache index writes it) of a reference
// found in an answer to a request for `absoluteTarget` ("http://host[:port]/path"), resolved
// against that target (RFC 3986 section 5.2); empty when the reference is empty, names
// another scheme than http or another host than the target's.
std::string Cache_Key_Of_Reference(std::string_view absoluteTarget, std::string_view reference);

// The keys an invalidating answer removes: the target's first, then those of Location and
// Content-Location in `responseHeader` that name the target's host, each once.
std::vector<std::string> Invalidated_Keys(std::string_view absoluteTarget, std::string_view responseHeader);
// The same for the fields of a response header read already.
std::vector<std::string> Invalidated_Keys(std::string_view absoluteTarget, const HeaderFields& response);

} // namespace vp

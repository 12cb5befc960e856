// The Vary match on arbitrary response and request header lines: the input up to its first
// NUL byte is the response's lines, the rest the request's.
//
// Checked: the values kept for a request always match that request again, they name the
// fields Vary named in order, and the request fields rebuilt from them match as well.
#include "FuzzSupport.h"
#include "cache/Vary.h"
#include "http/HeaderBlock.h"

namespace {

using vp::fuzz::Printable;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = vp::fuzz::AsText(data, size);
    const std::size_t nul = text.find('\0');
    const std::string response = "HTTP/1.1 200 OK\r\n" + std::string(text.substr(0, nul));
    const std::string request =
        "GET http://h/ HTTP/1.1\r\n" + std::string(nul == std::string_view::npos ? "" : text.substr(nul + 1));
    if (vp::HasBareLineBreak(request))
        return 0; // such a request is refused before it reaches the cache
    const vp::VaryFields fields = vp::Vary_Fields_Of(response);
    const std::string values = vp::Vary_Values_Of(fields.Names, request);
    VP_FUZZ_CHECK(vp::Vary_Matches(values, request),
                  "the request does not match its own values: " + Printable(values) + " for " + Printable(request));
    VP_FUZZ_CHECK(vp::Vary_Names_In(values) == fields.Names, "other names kept: " + Printable(values));
    const std::string rebuilt = "GET http://h/ HTTP/1.1\r\n" + vp::Vary_Request_Fields(values);
    VP_FUZZ_CHECK(vp::Vary_Matches(values, rebuilt),
                  "the rebuilt request does not match: " + Printable(rebuilt) + " for " + Printable(values));
    return 0;
}

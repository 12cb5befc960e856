// ParseRequestTarget on arbitrary targets and Host lines. The input is "METHOD TARGET", then
// optionally an LF and the Host line's value.
//
// Checked: a refusal says why; an accepted origin-form target begins with "/" and is the path;
// nothing else without a scheme is accepted; an accepted host and path hold only what they
// may, and the absolute URI built from them (what is forwarded and logged) reads back as the
// same host, port and path, without user information; the cache key that the request record
// derives from that URI names the same host, port and path, so what is stored under a key is
// always what was fetched from the destination.
#include "FuzzSupport.h"
#include "http/RequestHeader.h"
#include "http/RequestTarget.h"
#include "http/Text.h"

#include <optional>

namespace {

using vp::RequestTarget;
using vp::TargetForm;
using vp::fuzz::Printable;

bool Same(const RequestTarget& a, const RequestTarget& b)
{
    return a.ok && b.ok && a.host == b.host && a.port == b.port && a.path == b.path;
}

void CheckAccepted(std::string_view method, std::string_view target, const RequestTarget& t)
{
    const std::string what = Printable(method) + " " + Printable(target);
    VP_FUZZ_CHECK(t.problem.empty(), "accepted with a problem: " + what);
    if (t.form == TargetForm::Asterisk) {
        VP_FUZZ_CHECK(target == "*" && method == "OPTIONS", "asterisk form for " + what);
        return;
    }
    VP_FUZZ_CHECK(!t.host.empty() && t.port >= 1 && t.port <= 65535, "no host or port: " + what);
    for (char c : t.host)
        VP_FUZZ_CHECK(c != '@' && c != '/' && c != '?' && c != '#' && c != '[' && c != ']' &&
                          static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
                      "a host that could be read otherwise: " + Printable(t.host));
    if (t.form == TargetForm::Authority) {
        VP_FUZZ_CHECK(method == "CONNECT", "authority form for " + what);
        RequestTarget again = vp::ParseRequestTarget("CONNECT", t.Authority(), std::nullopt);
        VP_FUZZ_CHECK(again.ok && again.host == t.host && again.port == t.port,
                      "the CONNECT authority does not read back: " + what);
        return;
    }
    VP_FUZZ_CHECK(!t.path.empty() && t.path.front() == '/', "a path not beginning with /: " + what);
    for (char c : t.path)
        VP_FUZZ_CHECK(c != '#' && static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F,
                      "a path byte that may not be there: " + Printable(t.path));
    if (t.form == TargetForm::Origin)
        VP_FUZZ_CHECK(t.path == target, "the origin form's path is not its target: " + what);
    else
        VP_FUZZ_CHECK(vp::IStartsWith(target, "http://"), "an absolute form without http://: " + what);
    VP_FUZZ_CHECK(t.Authority().find('@') == std::string::npos, "user information kept: " + what);

    // What is forwarded and logged reads back as the same target.
    const std::string uri = t.AbsoluteUri();
    const RequestTarget forwarded = vp::ParseRequestTarget("GET", uri, std::nullopt);
    VP_FUZZ_CHECK(Same(forwarded, t) && forwarded.form == TargetForm::Absolute && !forwarded.hadUserinfo,
                  "the absolute URI " + Printable(uri) + " reads back otherwise for " + what);
    if (t.form == TargetForm::Absolute) {
        const RequestTarget shown = vp::ParseRequestTarget("GET", vp::WithoutUserinfo(target), std::nullopt);
        VP_FUZZ_CHECK(Same(shown, t) && !shown.hadUserinfo, "the target without user information differs: " + what);
    }

    // The cache key of the request record, and the URI the cache sends its validation to.
    vp::RequestHeaderRecord record;
    if (vp::Request_Header_Parse(record, "GET " + uri + " HTTP/1.1\r\n\r\n", 0, nullptr)) {
        VP_FUZZ_CHECK(record.Url == t.Authority() + t.path, "the cache key " + Printable(record.Url) + " for " + what);
        const vp::AbsoluteUri validated = vp::ParseAbsoluteUri("http://" + record.Url);
        VP_FUZZ_CHECK(validated.ok && validated.host == t.host && validated.port == t.port && validated.path == t.path,
                      "the validation goes elsewhere than " + what);
    } else {
        VP_FUZZ_CHECK(record.CacheKey.size() > 255, "the record refused " + Printable(uri));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = vp::fuzz::AsText(data, size);
    const std::size_t space = input.find(' ');
    if (space == std::string_view::npos)
        return 0;
    const std::string_view method = input.substr(0, space);
    std::string_view target = input.substr(space + 1);
    std::optional<std::string_view> host;
    if (const std::size_t lf = target.find('\n'); lf != std::string_view::npos) {
        host = target.substr(lf + 1);
        target = target.substr(0, lf);
    }
    const RequestTarget t = vp::ParseRequestTarget(method, target, host);
    if (t.ok)
        CheckAccepted(method, target, t);
    else
        VP_FUZZ_CHECK(!t.problem.empty(), "refused without a reason: " + Printable(input));
    // Without a scheme, only a target beginning with "/" names a destination (or CONNECT's, OPTIONS *).
    if (!target.empty() && target.front() != '/' && method != "CONNECT" && target != "*" &&
        target.find(':') == std::string_view::npos)
        VP_FUZZ_CHECK(!t.ok, "a target without a scheme or a leading / accepted: " + Printable(input));
    return 0;
}

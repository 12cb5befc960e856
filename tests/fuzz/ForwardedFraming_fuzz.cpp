// The forwarding rewrites of a request or a response head, with what follows it, as the engine
// applies them: the first byte picks the side, the request method a response answers, an
// HTTP/1.0 client and the settings; the rest is a header block up to its empty line and the
// bytes behind it.
//
// Checked: a request whose Connection names Content-Length, Transfer-Encoding or Host is refused;
// the bytes forwarded behind a rewritten head are exactly the body its framing says, read by
// the next hop from the forwarded head, so nothing of them starts another message and nothing
// of the body is left for one.
#include "FuzzSupport.h"
#include "tests/engine/filters/ForwardedFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const auto flags = data[0];
    const std::string_view text = vp::fuzz::AsText(data + 1, size - 1);
    const std::size_t end = text.find("\r\n\r\n");
    const std::string_view block = text.substr(0, end == std::string_view::npos ? text.size() : end + 2);
    const std::string_view bytes = end == std::string_view::npos ? std::string_view() : text.substr(end + 4);
    vp::Settings settings;
    settings.UseProxy = (flags & 2) != 0;
    settings.HideProxy = (flags & 4) != 0;
    settings.ForceReload = (flags & 8) != 0;
    std::string fault;
    if ((flags & 1) == 0) {
        fault = vp::test::RequestFramingFault(block, bytes, settings);
    } else {
        static constexpr const char* methods[] = {"GET", "HEAD", "POST", "CONNECT"};
        fault = vp::test::ResponseFramingFault(block, methods[(flags >> 4) & 3], bytes, (flags & 64) != 0, settings);
    }
    VP_FUZZ_CHECK(fault.empty(), fault + "\n  from " + vp::fuzz::Printable(text));
    return 0;
}

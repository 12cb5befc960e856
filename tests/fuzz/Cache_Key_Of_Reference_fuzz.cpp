// Cache_Key_Of_Reference on arbitrary Location and Content-Location values, resolved against a
// fixed target.
//
// Checked: a key names the target's host and nothing else, its path has no dot segments left,
// and the keys an answer invalidates begin with the target's own.
#include "FuzzSupport.h"
#include "cache/Invalidation.h"
#include "http/Text.h"

namespace {

using vp::fuzz::Printable;

constexpr std::string_view Target = "http://h:81/dir/page?q=0";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view reference = vp::fuzz::AsText(data, size);
    const std::string key = vp::Cache_Key_Of_Reference(Target, reference);
    if (!key.empty()) {
        const std::size_t slash = key.find('/');
        VP_FUZZ_CHECK(slash != std::string::npos, "a key without a path: " + Printable(key));
        const std::string_view authority = std::string_view(key).substr(0, slash);
        const std::string_view host = authority.substr(0, authority.rfind(':'));
        VP_FUZZ_CHECK(vp::IEquals(host, "h") || vp::IEquals(authority, "h"),
                      "another host: " + Printable(key) + " from " + Printable(reference));
        const std::string path = "/" + key.substr(slash + 1, key.find('?') - slash - 1) + "/";
        VP_FUZZ_CHECK(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos,
                      "dot segments left in " + Printable(key) + " from " + Printable(reference));
    }
    const std::string header = "HTTP/1.1 201 Created\r\nLocation: " + std::string(reference) + "\r\n";
    const std::vector<std::string> keys = vp::Invalidated_Keys(Target, header);
    VP_FUZZ_CHECK(!keys.empty() && keys.front() == "h:81/dir/page?q=0", "the target's key comes first");
    return 0;
}

// Request_Header_Parse on arbitrary request text.
//
// Checked: an accepted request has a known method (compared case-sensitively), a URL that is
// the authority and path ParseRequestTarget reads from its absolute http target, and the cache
// key derived from it within the path length; nothing behind the empty line changes the
// record; credentials never reach the diagnostic file of unknown lines.
#include "HeaderFuzzSupport.h"
#include "http/DiagnosticFile.h"
#include "http/RequestTarget.h"

namespace {

using vp::RequestHeaderRecord;
using vp::fuzz::Printable;

constexpr std::size_t maxCachePathLength = 255;

RequestHeaderRecord Previous()
{
    RequestHeaderRecord r;
    r.Method = "POST";
    r.Url = "old.example/x";
    r.CacheKey = "old.example/x";
    r.Host = "old.example";
    r.CC_Max_Age = 5;
    r.Head_Probe = "HEAD";
    r.Authorization_Exist = true;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = vp::fuzz::AsText(data, size);
    vp::fuzz::Random random(text);
    const std::size_t rootLength = random.Below(4) == 0 ? random.Below(300) : 20;
    static const std::filesystem::path diagnostics = vp::fuzz::TempFolder() / "UA_Request_Get_UNKNOWN.txt";
    vp::DiagnosticFile unknown(diagnostics.string(), 4096);

    RequestHeaderRecord record = Previous();
    const bool ok = vp::Request_Header_Parse(record, text, rootLength, &unknown);
    vp::fuzz::CheckDiagnostics(diagnostics);

    if (ok) {
        const std::string_view line = text.substr(0, text.find("\r\n"));
        VP_FUZZ_CHECK(record.Method == "GET" || record.Method == "POST" || record.Method == "HEAD" ||
                          record.Method == "PROPFIND" || record.Method == "OPTION",
                      "unknown method accepted: " + record.Method);
        VP_FUZZ_CHECK(line.substr(0, record.Method.size() + 1) == record.Method + " ",
                      "the method is not the request line's first word");
        const vp::RequestLine parts = vp::SplitRequestLine(line);
        const vp::RequestTarget target = vp::ParseRequestTarget(parts.method, parts.target, std::nullopt);
        VP_FUZZ_CHECK(parts.ok && target.ok && target.form == vp::TargetForm::Absolute &&
                          record.Url == target.Authority() + target.path,
                      "the URL " + Printable(record.Url) + " is not what the target names: " + Printable(line));
        VP_FUZZ_CHECK(record.Url.find(' ') == std::string::npos, "a space inside the URL");
        std::string key = record.Url;
        if (!key.empty() && key.back() == '/')
            key.pop_back();
        if (key.find('/') == std::string::npos)
            key += "/index.htm";
        VP_FUZZ_CHECK(record.CacheKey == key,
                      "cache key " + Printable(record.CacheKey) + " for URL " + Printable(record.Url));
        VP_FUZZ_CHECK(record.CacheKey.size() + rootLength <= maxCachePathLength, "cache key too long for the path");
        VP_FUZZ_CHECK(record.Head_Probe.empty() && record.Head_Probe_Answered.empty(),
                      "the validation marks of the previous request survived");
    }

    // What follows the empty line is a body: it never changes what the header says.
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos) {
        const std::string_view header = text.substr(0, end + 4);
        RequestHeaderRecord alone = Previous();
        const bool okAlone = vp::Request_Header_Parse(alone, header, rootLength, nullptr);
        VP_FUZZ_CHECK(okAlone == ok && vp::fuzz::SameRecord(alone, record),
                      "the bytes behind the empty line changed the parse: " + Printable(text));
    }
    return 0;
}

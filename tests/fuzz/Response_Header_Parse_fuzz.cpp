// Response_Header_Parse on arbitrary response text.
//
// Checked: the three outcomes keep their promises (body data leaves the record alone, an
// unfinished header is refused without touching it, a parsed header is measured to its empty
// line); at most ten Set-Cookie entries are used; the bytes behind the header never change the
// record; credentials never reach the diagnostic file of unknown lines.
#include "HeaderFuzzSupport.h"
#include "http/DiagnosticFile.h"

namespace {

using vp::ResponseHeaderRecord;
using vp::fuzz::Printable;

ResponseHeaderRecord Previous()
{
    ResponseHeaderRecord r;
    r.Version = "HTTP/1.0";
    r.Status_Code = "999";
    r.Reason = "Old";
    r.Server = "old";
    r.Set_Cookie_Count = 2;
    r.CC_Private = true;
    r.Vary = "Old";
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = vp::fuzz::AsText(data, size);
    static const std::filesystem::path diagnostics = vp::fuzz::TempFolder() / "OR_Response_Get_UNKNOWN.txt";
    vp::DiagnosticFile unknown(diagnostics.string(), 4096);

    ResponseHeaderRecord record = Previous();
    bool isHeader = true;
    std::int32_t headerLength = -7;
    const bool ok = vp::Response_Header_Parse(record, text, isHeader, headerLength, &unknown);
    vp::fuzz::CheckDiagnostics(diagnostics);

    const std::size_t end = text.find("\r\n\r\n");
    if (text.substr(0, 5) != "HTTP/") {
        VP_FUZZ_CHECK(ok && !isHeader && headerLength == static_cast<std::int32_t>(text.size()),
                      "body data was not taken as body data");
        VP_FUZZ_CHECK(vp::fuzz::SameRecord(record, Previous()), "body data touched the record");
        return 0;
    }
    if (end == std::string_view::npos) {
        VP_FUZZ_CHECK(!ok && !isHeader, "an unfinished header was accepted");
        VP_FUZZ_CHECK(vp::fuzz::SameRecord(record, Previous()), "an unfinished header touched the record");
        return 0;
    }
    VP_FUZZ_CHECK(headerLength == static_cast<std::int32_t>(end + 4),
                  "header length " + std::to_string(headerLength) + " for an empty line at " + std::to_string(end));
    if (!isHeader) {
        VP_FUZZ_CHECK(!ok, "a header without status line was accepted");
        VP_FUZZ_CHECK(vp::fuzz::SameRecord(record, Previous()), "a refused status line touched the record");
        return 0;
    }
    VP_FUZZ_CHECK(record.Set_Cookie_Count >= 0 && record.Set_Cookie_Count <= 10,
                  "Set-Cookie count " + std::to_string(record.Set_Cookie_Count));
    const std::string_view statusLine = text.substr(0, text.find("\r\n"));
    VP_FUZZ_CHECK(statusLine.substr(0, record.Version.size()) == record.Version &&
                      statusLine.substr(record.Version.size(), 1) == " ",
                  "the version is not the status line's first word: " + Printable(statusLine));
    VP_FUZZ_CHECK(record.Version.find(' ') == std::string::npos && record.Status_Code.find(' ') == std::string::npos,
                  "a space inside version or status code");

    // The header alone, and the header with other bytes behind it, parse alike.
    ResponseHeaderRecord alone = Previous();
    bool isHeaderAlone = false;
    std::int32_t lengthAlone = 0;
    const bool okAlone = vp::Response_Header_Parse(alone, text.substr(0, end + 4), isHeaderAlone, lengthAlone, nullptr);
    VP_FUZZ_CHECK(okAlone == ok && isHeaderAlone && lengthAlone == headerLength && vp::fuzz::SameRecord(alone, record),
                  "the bytes behind the header changed the parse: " + Printable(text));
    return 0;
}

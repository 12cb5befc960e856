// HeaderFields and the credential hiding on arbitrary header text: both read lines by the one
// tokenizer, so what one of them takes for a field the other does too.
//
// Checked: a block written again by Serialize reads back to the same named fields, with no fold
// and no blank before a colon left; a block without flaws and without an empty line is written
// back byte for byte; no value holds a line break; every piece of the text as shown (cut at any
// CR or LF) whose name is a credential field shows "<hidden>" for its value, and showing that
// text again changes nothing; the cache's header records filled from the fields, as read and
// after rewrites, are those filled from the text they are written as.
#include "HeaderFuzzSupport.h"
#include "http/Credentials.h"
#include "http/HeaderFields.h"

#include <utility>
#include <vector>

namespace {

using vp::fuzz::Printable;

std::vector<std::pair<std::string, std::string>> Named(const vp::HeaderFields& fields)
{
    std::vector<std::pair<std::string, std::string>> named;
    for (const vp::HeaderField& f : fields.Fields())
        if (!f.name.empty())
            named.emplace_back(f.name, f.value);
    return named;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = vp::fuzz::AsText(data, size);
    const vp::HeaderFields fields(text);
    for (const vp::HeaderField& f : fields.Fields())
        VP_FUZZ_CHECK(f.value.find_first_of("\r\n") == std::string::npos &&
                          f.name.find_first_of("\r\n:") == std::string::npos,
                      "a line break inside a field: " + Printable(f.name + ": " + f.value));

    const std::string written = fields.Serialize();
    const vp::HeaderFields again(written);
    VP_FUZZ_CHECK(Named(again) == Named(fields),
                  "written again, the fields read otherwise: " + Printable(text) + " written as " + Printable(written));
    VP_FUZZ_CHECK(!again.Has(vp::FlawObsFold | vp::FlawBlankBeforeColon),
                  "a fold or a blank before a colon was written: " + Printable(written));
    VP_FUZZ_CHECK(again.StartLine() == fields.StartLine(), "the start line changed: " + Printable(written));
    if (fields.Flaws() == 0 && fields.Tail().empty())
        VP_FUZZ_CHECK(written == text, "a block without flaws was not written back as it came: " + Printable(text));

    vp::HeaderFields edited = fields;
    edited.Set("Cache-Control", "max-age=5");
    edited.Remove("Cookie");
    edited.Append("Set-Cookie", "  a=1; expires=Sun, 06 Nov 1994 08:49:37 GMT");
    const vp::HeaderFields* const both[] = {&fields, &edited};
    for (const vp::HeaderFields* f : both) {
        const std::string block = f->Serialize();
        if (!block.ends_with("\r\n") || f->StartLineEnding() != "\r\n")
            continue; // the engine reads records only of complete headers
        vp::RequestHeaderRecord fromFields, fromText;
        const bool requestOk = vp::Request_Header_Parse(fromFields, *f, 0, nullptr);
        VP_FUZZ_CHECK(requestOk == vp::Request_Header_Parse(fromText, block + "\r\n", 0, nullptr) &&
                          vp::fuzz::SameRecord(fromFields, fromText),
                      "the request record of the fields is not that of their text: " + Printable(block));
        vp::ResponseHeaderRecord responseFromFields, responseFromText;
        bool isHeader = false, isHeaderText = false;
        std::int32_t length = 0;
        const bool responseOk = vp::Response_Header_Parse(responseFromFields, *f, isHeader, nullptr);
        const bool responseOkText =
            vp::Response_Header_Parse(responseFromText, block + "\r\n", isHeaderText, length, nullptr);
        if (isHeaderText)
            VP_FUZZ_CHECK(responseOk == responseOkText && isHeader &&
                              vp::fuzz::SameRecord(responseFromFields, responseFromText),
                          "the response record of the fields is not that of their text: " + Printable(block));
    }

    const std::string hidden = vp::ShownHeader(text);
    // The window shows again what the engine has shown: a second pass changes nothing.
    VP_FUZZ_CHECK(vp::ShownHeader(hidden) == hidden,
                  "shown twice, a header reads otherwise: " + Printable(hidden) + " of " + Printable(text));
    bool first = true;
    vp::ForEachHeaderLine(hidden, [&](const vp::HeaderLineToken& line) {
        const bool wasFirst = std::exchange(first, false);
        if (wasFirst)
            return true; // the start line is shown as it is
        const std::size_t colon = line.text.find(':');
        if (vp::IsCredentialField(line.text.substr(0, colon)))
            VP_FUZZ_CHECK(colon == std::string_view::npos ? line.text == "<hidden>"
                                                          : line.text.substr(colon) == ": <hidden>",
                          "a credential is shown: " + Printable(line.text) + " of " + Printable(text));
        return true;
    });
    return 0;
}

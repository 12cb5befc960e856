// HeaderFields and the credential hiding on arbitrary header text: both read lines by the one
// tokenizer, so what one of them takes for a field the other does too.
//
// Checked: a block written again by Serialize reads back to the same named fields, with no fold
// and no blank before a colon left; a block without flaws and without an empty line is written
// back byte for byte; no value holds a line break; every piece of the hidden text (cut at any CR
// or LF) whose name is a credential field shows "<hidden>" for its value.
#include "FuzzSupport.h"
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

    const std::string hidden = vp::HideCredentials(text);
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

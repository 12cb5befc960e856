#include "http/HeaderFields.h"

#include "http/Text.h"

#include <algorithm>

namespace vp {

namespace {

// CR LF gives no flaw, and neither does a last line that simply stops.
HeaderFlaws EndingFlaw(std::string_view ending)
{
    if (ending == "\r")
        return FlawBareCR;
    if (ending == "\n")
        return FlawBareLF;
    return 0;
}

// Without these bytes a value cannot start a line of its own: "a\r\nB: c" becomes "aB: c". Names
// do not pass through here, so callers of Set and Append must give a proper field name.
std::string CleanValue(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n' && c != '\0')
            out += c;
    return out;
}

// Lines without a name must not match a lookup or removal of an empty name.
bool IsNamed(const HeaderField& field, std::string_view name)
{
    return !field.name.empty() && IEquals(field.name, name);
}

} // namespace

HeaderFields::HeaderFields(std::string_view block)
{
    HeaderFlaws before = 0; // the flaw of the line end in front of the line being read
    // Position in `block`, advanced by text and ending together, so that `written` and the tail
    // can be cut out byte for byte.
    std::size_t offset = 0;
    ForEachHeaderLine(block, [&](const HeaderLineToken& line) {
        const std::size_t lineStart = offset;
        offset += line.text.size() + line.ending.size();
        const HeaderFlaws after = EndingFlaw(line.ending);
        flaws_ |= after;
        if (line.first) {
            startLine_ = std::string(line.text);
            startEnding_ = std::string(line.ending);
            before = after;
            return true;
        }
        // The empty line ends the fields, unless a bare CR made it: "a\r\r\n" is one line
        // with a bare CR in it to a reader that takes only CR LF as a line end.
        if (line.text.empty() && before != FlawBareCR) {
            // The tail starts with the empty line's own line end: "\r\nbody" for a block that ends
            // in "A: 1\r\n\r\nbody".
            tail_ = std::string(block.substr(lineStart));
            return false;
        }
        const std::string_view written = block.substr(lineStart, line.text.size() + line.ending.size());
        if (line.folded && !fields_.empty()) {
            // RFC 9112 section 5.2: obs-fold continues the field value before it.
            HeaderField& field = fields_.back();
            const std::string_view more = TrimBlanks(line.text);
            // Parts are joined by one space, so "A: x" and "   y" give "x y"; a fold of blanks
            // alone changes only the flaws and the written bytes.
            if (!more.empty())
                field.value += field.value.empty() ? std::string(more) : " " + std::string(more);
            field.written += written;
            field.flaws |= FlawObsFold | before | after;
            if (more.find('\0') != std::string_view::npos)
                field.flaws |= FlawNulInValue;
            flaws_ |= field.flaws;
            before = after;
            return true;
        }
        if (line.text.empty()) { // behind a bare CR: no field, its line end kept where it was
            (fields_.empty() ? startEnding_ : fields_.back().written) += written;
            before = after;
            return true;
        }
        HeaderField field;
        field.written = std::string(written);
        // A bad line end marks the fields on both sides of it: in "A: 1\nB: 2\r\n" the bare LF is
        // a flaw of A and of B.
        field.flaws = before | after;
        const std::size_t colon = line.text.find(':');
        if (line.folded) {
            // A fold with no field before it (right behind the start line) names no field.
            field.flaws |= FlawObsFold;
            // The text is not split at a colon, so "  Host: x" right behind the start line is not
            // found as Host.
            field.value = std::string(TrimBlanks(line.text));
        } else if (colon == std::string_view::npos) {
            field.flaws |= FlawNoColon;
            field.value = std::string(TrimBlanks(line.text));
        } else {
            const std::string_view name = line.text.substr(0, colon);
            const std::size_t nameEnd = name.find_last_not_of(" \t");
            // A name of nothing but blanks, or none before the colon, comes out empty, and the
            // line then counts as one without a name.
            const std::string_view trimmed = name.substr(0, nameEnd == std::string_view::npos ? 0 : nameEnd + 1);
            if (trimmed.size() != name.size())
                field.flaws |= FlawBlankBeforeColon;
            field.name = std::string(trimmed);
            if (!IsToken(trimmed))
                field.flaws |= FlawBadName;
            field.value = std::string(TrimBlanks(line.text.substr(colon + 1)));
            if (field.value.find('\0') != std::string::npos)
                field.flaws |= FlawNulInValue;
        }
        flaws_ |= field.flaws;
        fields_.push_back(std::move(field));
        before = after;
        return true;
    });
}

// The joined text is a temporary, which works because the constructor copies what it keeps. The
// made-up line end is cleared again so that Serialize does not write it.
HeaderFields HeaderFields::FieldLines(std::string_view lines)
{
    // An empty start line in front reads them as the fields of a block.
    HeaderFields fields(std::string(CRLF).append(lines));
    fields.startEnding_.clear();
    fields.hasStartLine_ = false;
    return fields;
}

// The pointer, like the views from Value and Values, refers into the stored fields and is good
// only until the next edit.
const HeaderField* HeaderFields::Find(std::string_view name) const
{
    for (const HeaderField& field : fields_)
        if (IsNamed(field, name))
            return &field;
    return nullptr;
}

std::optional<std::string_view> HeaderFields::Value(std::string_view name) const
{
    if (const HeaderField* field = Find(name))
        return field->value;
    return std::nullopt;
}

std::vector<std::string_view> HeaderFields::Values(std::string_view name) const
{
    std::vector<std::string_view> values;
    for (const HeaderField& field : fields_)
        if (IsNamed(field, name))
            values.push_back(field.value);
    return values;
}

std::size_t HeaderFields::Count(std::string_view name) const
{
    return static_cast<std::size_t>(
        std::count_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return IsNamed(f, name); }));
}

bool HeaderFields::HasToken(std::string_view name, std::string_view token) const
{
    for (const HeaderField& field : fields_) {
        if (!IsNamed(field, name))
            continue;
        // Parameters are cut off before comparing, so "trailers;q=0.5" matches "trailers".
        for (std::string_view element : ListElements(field.value))
            if (IEquals(TrimBlanks(element.substr(0, element.find(';'))), token))
                return true;
    }
    return false;
}

// The line end read with the old start line stays.
void HeaderFields::SetStartLine(std::string_view line)
{
    startLine_ = CleanValue(line);
}

void HeaderFields::Set(std::string_view name, std::string_view value)
{
    HeaderField set;
    set.name = std::string(name);
    set.value = CleanValue(value);
    const auto first =
        std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return IsNamed(f, name); });
    if (first == fields_.end()) {
        fields_.insert(fields_.begin(), std::move(set));
        return;
    }
    *first = std::move(set);
    // Nothing in front of the first match is erased, so the kept field does not move and its
    // address still identifies it during the pass.
    std::erase_if(fields_, [&, kept = &*first](const HeaderField& f) { return &f != kept && IsNamed(f, name); });
}

void HeaderFields::Append(std::string_view name, std::string_view value)
{
    HeaderField field;
    field.name = std::string(name);
    field.value = CleanValue(value);
    fields_.push_back(std::move(field));
}

// Keeps the field's place and flaws; an index past the end throws std::out_of_range.
void HeaderFields::SetValue(std::size_t index, std::string_view value)
{
    HeaderField& field = fields_.at(index);
    field.value = CleanValue(value);
    const bool writtenAnew = (field.flaws & (FlawObsFold | FlawBlankBeforeColon)) != 0;
    // With `written` empty, Serialize builds the line from name and value. A line without a name
    // goes on below instead, since Serialize takes such lines from `written` alone.
    if (field.written.empty() || (writtenAnew && !field.name.empty())) {
        field.written.clear();
        return;
    }
    const std::string_view written = field.written;
    // CR LF is tested first because it also ends in LF. A bare LF and a missing line end stay,
    // while a bare CR becomes CR LF: "A: 1\r" set to "2" reads "A: 2\r\n".
    const std::string_view ending = written.ends_with(CRLF)   ? CRLF
                                    : written.ends_with('\n') ? std::string_view("\n")
                                    : written.ends_with('\r') ? CRLF
                                                              : std::string_view();
    field.written = (field.name.empty() ? field.value : field.name + ": " + field.value).append(ending);
}

std::size_t HeaderFields::Remove(std::string_view name)
{
    return std::erase_if(fields_, [&](const HeaderField& f) { return IsNamed(f, name); });
}

namespace {

// A bare CR or LF at the end of `out` becomes CR LF: what is written behind it then starts a
// line for a recipient that ends lines only at CR LF too (RFC 9112 section 2.2 lets no sender
// write a bare CR), so a field the proxy writes, or one that moved behind the line when another
// was removed, is never read as part of the line before it.
void EndLineWithCrLf(std::string& out)
{
    if (out.empty())
        return;
    if (out.back() == '\r')
        out += '\n';
    else if (out.back() == '\n' && (out.size() < 2 || out[out.size() - 2] != '\r'))
        out.insert(out.size() - 1, 1, '\r');
}

} // namespace

std::string HeaderFields::Serialize() const
{
    std::string out;
    if (hasStartLine_) {
        out = startLine_;
        out += startEnding_.empty() && !fields_.empty() ? std::string(CRLF) : startEnding_;
    }
    for (const HeaderField& field : fields_) {
        if (!out.empty() && out.back() != '\n' && out.back() != '\r')
            out += CRLF; // a last line without its line end, written before another
        if (field.name.empty()) {
            // RFC 9112 section 2.2: a line that starts with a blank and continues no field is
            // left out; other lines without a name go as they came.
            if ((field.flaws & FlawObsFold) == 0)
                out += field.written;
            continue;
        }
        const bool rewrite = field.written.empty() || (field.flaws & (FlawObsFold | FlawBlankBeforeColon)) != 0;
        if (!rewrite) {
            if ((field.flaws & (FlawBareCR | FlawBareLF)) == 0)
                EndLineWithCrLf(out); // it was a line of its own behind CR LF: it stays one
            out += field.written;
            continue;
        }
        EndLineWithCrLf(out); // a line written here is a line of its own to every recipient
        out += field.name;
        out += ": ";
        out += field.value;
        out += CRLF;
    }
    return out;
}

} // namespace vp

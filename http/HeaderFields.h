// The fields of one header block, read by one set of line rules. A header block is a start line
// (request or status line) and the field lines, without the empty line that ends them; a block
// that still holds the empty line has it and what follows kept apart as its tail.
//
// Line rules (RFC 9112 sections 2.2, 5.1 and 5.2), the same for every reader of a header:
// - a line ends at CR LF, at a bare LF and at a bare CR: each is a line end to some recipient,
//   so each is one to us, and the block says it met a bare one;
// - a line that starts with a space or a tab (obs-fold) continues the field before it: its
//   value joins that field's after one space;
// - blanks between a field name and its colon are no part of the name;
// - a line without a colon, or with a name that is not a token, is kept as written and marked.
// Nothing is refused here: the flaws met are reported, and each caller decides what they mean
// (a request with any of them is answered 400; a response is relayed with its folds undone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

// What the tokenizer met in a block, as a set of bits.
enum HeaderFlaw : std::uint8_t {
    FlawObsFold = 1 << 0,          // a line continues the one before it
    FlawBlankBeforeColon = 1 << 1, // "Name : value"
    FlawBareCR = 1 << 2,           // a CR not followed by LF
    FlawBareLF = 1 << 3,           // an LF without its CR
    FlawNoColon = 1 << 4,          // a field line without a colon
    FlawBadName = 1 << 5,          // a field name that is empty or not a token
    FlawNulInValue = 1 << 6,       // a NUL inside a field value (RFC 9110 section 5.5)
};
using HeaderFlaws = std::uint8_t;

// One line as the tokenizer cuts it.
struct HeaderLineToken {
    std::string_view text;   // without its line end
    std::string_view ending; // "\r\n", "\n", "\r", or empty for the last bytes of the block
    bool first = false;      // the start line
    bool folded = false;     // not the start line, and it starts with a space or a tab
};

// Calls take(const HeaderLineToken&) for every line of `block` by the rules above, the start
// line and the lines behind an empty line too; `take` returns false to stop.
template <typename Take> void ForEachHeaderLine(std::string_view block, Take&& take)
{
    std::size_t pos = 0;
    bool first = true;
    while (pos < block.size()) {
        std::size_t end = block.find_first_of("\r\n", pos);
        HeaderLineToken line;
        if (end == std::string_view::npos) {
            line.text = block.substr(pos);
            pos = block.size();
        } else {
            line.text = block.substr(pos, end - pos);
            const std::size_t endingSize =
                block[end] == '\r' && end + 1 < block.size() && block[end + 1] == '\n' ? 2 : 1;
            line.ending = block.substr(end, endingSize);
            pos = end + endingSize;
        }
        line.first = first;
        line.folded = !first && !line.text.empty() && (line.text.front() == ' ' || line.text.front() == '\t');
        first = false;
        if (!take(line))
            return;
    }
}

struct HeaderField {
    std::string name;    // as written, without blanks before the colon; empty without a colon
    std::string value;   // blanks trimmed; folded lines joined to it with one space each
    std::string written; // the field's lines as received, line ends and folded lines included;
                         // empty for a field set here
    HeaderFlaws flaws = 0;
};

class HeaderFields {
public:
    HeaderFields() = default;
    // Reads `block` up to its empty line (or its end).
    explicit HeaderFields(std::string_view block);
    // Reads field lines that have no start line in front of them (what follows an empty line, a
    // list of fields kept apart), by the same rules; Serialize writes no start line for them.
    static HeaderFields FieldLines(std::string_view lines);

    std::string_view StartLine() const { return startLine_; } // without its line end
    std::string_view StartLineEnding() const { return startEnding_; }
    // The start line becomes `line` (CR, LF and NUL dropped); its line end stays.
    void SetStartLine(std::string_view line);
    HeaderFlaws Flaws() const { return flaws_; }
    bool Has(HeaderFlaws flaw) const { return (flaws_ & flaw) != 0; }
    // The empty line that ended the fields and everything behind it; empty without one.
    std::string_view Tail() const { return tail_; }

    const std::vector<HeaderField>& Fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

    // The first field named `name`, letter case ignored; null when there is none.
    const HeaderField* Find(std::string_view name) const;
    std::optional<std::string_view> Value(std::string_view name) const;
    std::vector<std::string_view> Values(std::string_view name) const;
    std::size_t Count(std::string_view name) const;
    // True when a field named `name` lists `token` among its comma-separated elements (an
    // element's parameters behind ";" ignored), letter case ignored.
    bool HasToken(std::string_view name, std::string_view token) const;

    // The first field named `name` takes `value` (and the name as passed), the later ones go;
    // without one, the field is added right behind the start line. CR, LF and NUL of the value
    // are dropped, so a value never makes a line of its own.
    void Set(std::string_view name, std::string_view value);
    // Adds a field behind the others.
    void Append(std::string_view name, std::string_view value);
    // The field at `index` of Fields() keeps its name, place and line end and takes `value` (CR,
    // LF and NUL dropped); a line without a name becomes `value` alone. A bare CR that ended the
    // line becomes CR LF, so nothing behind it reads as part of the new value; a folded field and
    // one with blanks before its colon are written anew, as Serialize writes them.
    void SetValue(std::size_t index, std::string_view value);
    // Removes every field named `name`; how many went.
    std::size_t Remove(std::string_view name);
    // Removes every field for which keep(const HeaderField&) is false.
    template <typename Keep> void KeepOnly(Keep&& keep)
    {
        std::erase_if(fields_, [&](const HeaderField& f) { return !keep(f); });
    }

    // The block again: the start line with its line end as received, then each field as
    // received, except that a folded field or one with blanks before its colon is written as
    // "name: value" (RFC 9112 sections 5.1 and 5.2: a proxy removes both before forwarding) and
    // a field set here as "name: value". Without the tail.
    std::string Serialize() const;

private:
    std::string startLine_;
    std::string startEnding_;
    bool hasStartLine_ = true;
    std::string tail_;
    std::vector<HeaderField> fields_;
    HeaderFlaws flaws_ = 0;
};

} // namespace vp

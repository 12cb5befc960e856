/*
 * Feeds literal header blocks to HeaderFields and checks what the tokenizer reads, which flaws it
 * records, what lookups find and what an edit leaves when the block is written out again. The
 * checks are mostly tables whose loops build a new object per row, so no row depends on another.
 * The last two tests cover field names alone: the flags a name carries, and which fields stay on
 * their hop given the options of the Connection lines.
 */
#include "http/HeaderFields.h"
#include "http/KnownFields.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace vp {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the fields into plain pairs, in block order and with repeats, so that one comparison
// catches a lost, extra or reordered field.
Pairs PairsOf(const HeaderFields& fields)
{
    Pairs pairs;
    for (const HeaderField& f : fields.Fields())
        pairs.emplace_back(f.name, f.value);
    return pairs;
}

// Each line form through the one tokenizer: the fields read, the flaws met, and the block
// written again.
TEST(HeaderFields, LineFormsTable)
{
    // The blocks are std::string and not const char* because one holds a NUL, which needs an
    // explicit length: 3 bytes for X CR LF, 6 for the field line and 2 for its CR LF make the 11
    // given there.
    const struct {
        const char* name;
        std::string block;
        // An empty name stands for a line without a usable one: no colon, nothing before the
        // colon, or a folded line with no field before it. The text is still kept as the value.
        Pairs fields;
        HeaderFlaws flaws;
        std::string serialized; // "=" for the block unchanged
    } cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n", {{"Host", "h"}, {"Accept", "*/*"}}, 0, "="},
        {"names_kept_as_written",
         "X\r\nhOsT: h\r\nCONTENT-type:text/html\r\n",
         {{"hOsT", "h"}, {"CONTENT-type", "text/html"}},
         0,
         "="},
        {"blanks_trimmed", "X\r\nA: \t v w \t\r\n", {{"A", "v w"}}, 0, "="},
        {"empty_values", "X\r\nA:\r\nB:   \r\n", {{"A", ""}, {"B", ""}}, 0, "="},
        {"repeated", "X\r\nA: 1\r\nB: b\r\na: 2\r\n", {{"A", "1"}, {"B", "b"}, {"a", "2"}}, 0, "="},
        {"obs_fold",
         "X\r\nA: 1\r\n 2\r\n\t3\r\nB: b\r\n",
         {{"A", "1 2 3"}, {"B", "b"}},
         FlawObsFold,
         "X\r\nA: 1 2 3\r\nB: b\r\n"},
        {"fold_onto_empty_value", "X\r\nA:\r\n  v\r\n", {{"A", "v"}}, FlawObsFold, "X\r\nA: v\r\n"},
        {"fold_with_nothing_before",
         "X\r\n Transfer-Encoding: chunked\r\nA: 1\r\n",
         {{"", "Transfer-Encoding: chunked"}, {"A", "1"}},
         FlawObsFold,
         "X\r\nA: 1\r\n"},
        {"blank_before_colon", "X\r\nName \t: v\r\n", {{"Name", "v"}}, FlawBlankBeforeColon, "X\r\nName: v\r\n"},
        {"bare_lf", "X\nA: 1\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}, FlawBareLF, "="},
        {"bare_cr", "X\r\nA: 1\rB: 2\r\n", {{"A", "1"}, {"B", "2"}}, FlawBareCR, "="},
        {"bare_cr_in_start_line", "HTTP/1.1 200 OK\rSet-Cookie: s\r\n", {{"Set-Cookie", "s"}}, FlawBareCR, "="},
        {"cr_before_crlf_is_no_empty_line", "X\r\nA: 1\r\r\nB: 2\r\n", {{"A", "1"}, {"B", "2"}}, FlawBareCR, "="},
        {"no_colon", "X\r\nno colon here\r\n", {{"", "no colon here"}}, FlawNoColon, "="},
        {"empty_name", "X\r\n: v\r\n", {{"", "v"}}, FlawBadName, "="},
        {"name_not_a_token", "X\r\nA B: c\r\n", {{"A B", "c"}}, FlawBadName, "="},
        {"nul_in_value", std::string("X\r\nA: a\0b\r\n", 11), {{"A", std::string("a\0b", 3)}}, FlawNulInValue, "="},
        {"last_line_unended", "X\r\nA: 1", {{"A", "1"}}, 0, "="},
        {"empty_line_ends_fields", "X\r\nA: 1\r\n\r\nB: 2\r\n", {{"A", "1"}}, 0, "X\r\nA: 1\r\n"},
        {"empty_bare_lf_line_ends_fields", "X\nA: 1\n\nB: 2\n", {{"A", "1"}}, FlawBareLF, "X\nA: 1\n"},
        {"start_line_only", "GET / HTTP/1.1\r\n", {}, 0, "="},
        {"nothing", "", {}, 0, "="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HeaderFields fields(c.block);
        EXPECT_EQ(PairsOf(fields), c.fields);
        EXPECT_EQ(fields.Flaws(), c.flaws);
        // The block comes back byte for byte unless a fold or a blank before the colon was
        // repaired, or an empty line ended the fields. In that last case the empty line and what
        // follows it are left out.
        EXPECT_EQ(fields.Serialize(), std::string(c.serialized) == "=" ? c.block : c.serialized);
    }
}

TEST(HeaderFields, StartLineAndTail)
{
    // Tail starts with the empty line's own CR LF, not behind it, so start line, field lines and
    // Tail follow each other without a gap.
    const HeaderFields fields("GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\nbody");
    EXPECT_EQ(fields.StartLine(), "GET http://h/ HTTP/1.1");
    EXPECT_EQ(fields.Tail(), "\r\nbody");
    EXPECT_EQ(HeaderFields("HTTP/1.1 200 OK\nA: 1").StartLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(HeaderFields("HTTP/1.1 200 OK\r\n").Tail(), "");
}

// A flaw is also kept on the field it touches, so a caller can tell which field a bare line
// end or a fold was next to.
TEST(HeaderFields, FlawsStayWithTheFieldsTheyTouch)
{
    // The one bare LF stands between A and Content-Length and marks both. B has CR LF on both
    // sides and stays unmarked. The fold marks just C, the field it continues, and not D behind
    // it.
    const HeaderFields fields("X\r\nA: 1\nContent-Length: 5\r\nB: 2\r\nC: 3\r\n 4\r\nD: 5\r\n");
    ASSERT_EQ(fields.Fields().size(), 5u);
    EXPECT_EQ(fields.Fields()[0].flaws, FlawBareLF); // its own line end
    EXPECT_EQ(fields.Fields()[1].flaws, FlawBareLF); // the line end in front of it
    EXPECT_EQ(fields.Fields()[2].flaws, 0);
    EXPECT_EQ(fields.Fields()[3].flaws, FlawObsFold);
    EXPECT_EQ(fields.Fields()[3].written, "C: 3\r\n 4\r\n"); // with its folded line
    EXPECT_EQ(fields.Fields()[4].flaws, 0);
    EXPECT_EQ(fields.Flaws(), FlawBareLF | FlawObsFold);
}

TEST(HeaderFields, LookupsIgnoreLetterCase)
{
    const HeaderFields fields("X\r\nConnection: keep-alive, Upgrade\r\nconnection: X-Trace;q=1\r\n"
                              "Accept: a\r\nACCEPT: b\r\nEmpty:\r\nName : v\r\n");
    // Compares addresses: Find points at the first match in the object's own list, not at a copy.
    EXPECT_EQ(fields.Find("CONNECTION"), &fields.Fields()[0]);
    EXPECT_EQ(fields.Value("accept"), "a");
    EXPECT_EQ(fields.Values("Accept"), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(fields.Count("accept"), 2u);
    // A field that is present without a value gives an empty string, a missing one nullopt, so a
    // caller can tell the two apart.
    EXPECT_EQ(fields.Value("empty"), "");
    EXPECT_EQ(fields.Value("Name"), "v");
    EXPECT_EQ(fields.Value("Missing"), std::nullopt);
    EXPECT_EQ(fields.Find("Missing"), nullptr);
    EXPECT_EQ(fields.Find(""), nullptr); // lines without a name are never found

    // A token is one whole list element, sought on each line of that name and without its
    // parameters: X-Trace;q=1 counts as x-trace, b is found on the second Accept line, and keep
    // does not match keep-alive.
    const struct {
        std::string_view name, token;
        bool has;
    } tokens[] = {
        {"Connection", "upgrade", true}, {"connection", "KEEP-ALIVE", true}, {"Connection", "x-trace", true},
        {"Connection", "close", false},  {"Connection", "keep", false},      {"Accept", "b", true},
        {"Missing", "a", false},
    };
    for (const auto& t : tokens)
        EXPECT_EQ(fields.HasToken(t.name, t.token), t.has) << t.name << " " << t.token;
}

TEST(HeaderFields, EditsTable)
{
    using Edit = void (*)(HeaderFields&);
    // Set puts the new line where the first match stood, or right behind the start line when there
    // is none, while Append goes to the end. Set writes the name as the caller spelt it: setting a
    // over an old A leaves "a: 3".
    const struct {
        const char* name;
        std::string block;
        // A plain function pointer, so the lambdas capture nothing and check the count from Remove
        // themselves. It counts fields, not lines: a cookie with a folded second line is one.
        Edit edit;
        std::string result;
    } cases[] = {
        {"set_replaces_the_first_and_drops_the_rest", "X\r\nA: 1\r\nB: b\r\na: 2\r\n",
         [](HeaderFields& f) { f.Set("A", "new"); }, "X\r\nA: new\r\nB: b\r\n"},
        {"set_adds_behind_the_start_line", "X\r\nB: b\r\n", [](HeaderFields& f) { f.Set("A", "1"); },
         "X\r\nA: 1\r\nB: b\r\n"},
        {"set_on_a_start_line_alone", "X", [](HeaderFields& f) { f.Set("A", "1"); }, "X\r\nA: 1\r\n"},
        {"set_drops_line_breaks_of_the_value", "X\r\n",
         [](HeaderFields& f) { f.Set("A", std::string_view("1\r\nB: 2\0", 9)); }, "X\r\nA: 1B: 2\r\n"},
        {"set_takes_a_folded_field_along", "X\r\nA: 1\r\n 2\r\nB: b\r\n", [](HeaderFields& f) { f.Set("a", "3"); },
         "X\r\na: 3\r\nB: b\r\n"},
        {"remove_every_one_in_any_case", "X\r\nCookie: 1\r\nB: b\r\ncookie: 2\r\n 3\r\n",
         [](HeaderFields& f) { EXPECT_EQ(f.Remove("COOKIE"), 2u); }, "X\r\nB: b\r\n"},
        {"remove_none", "X\r\nB: b\r\n", [](HeaderFields& f) { EXPECT_EQ(f.Remove("A"), 0u); }, "X\r\nB: b\r\n"},
        {"append_behind_an_unended_line", "X\r\nB: b", [](HeaderFields& f) { f.Append("Via", "1.1 p"); },
         "X\r\nB: b\r\nVia: 1.1 p\r\n"},
        {"keep_only", "X\r\nA: 1\r\nB: 2\r\nC: 3\r\n",
         [](HeaderFields& f) { f.KeepOnly([](const HeaderField& h) { return h.name != "B"; }); },
         "X\r\nA: 1\r\nC: 3\r\n"},
        {"other_lines_stay_as_written", "X\nA:1\rB:  2 \r\n", [](HeaderFields& f) { f.Append("C", "3"); },
         "X\nA:1\rB:  2 \r\nC: 3\r\n"},
        // A line that comes to stand behind a bare CR or LF, set here or left there by a removal,
        // gets a CR LF before it: no recipient reads it as part of the line before.
        {"set_behind_a_bare_cr", "X\rA: 1\r\n", [](HeaderFields& f) { f.Set("B", "2"); }, "X\r\nB: 2\r\nA: 1\r\n"},
        {"set_behind_a_bare_lf", "X\nA: 1\n", [](HeaderFields& f) { f.Set("A", "2"); }, "X\r\nA: 2\r\n"},
        {"removal_leaves_a_field_behind_a_bare_lf", "X\r\nA: 1\nB: 2\r\nC: 3\r\n",
         [](HeaderFields& f) { f.Remove("B"); }, "X\r\nA: 1\r\nC: 3\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeaderFields fields(c.block);
        c.edit(fields);
        EXPECT_EQ(fields.Serialize(), c.result);
    }
}

// The flags are bits compared as a whole, so one too many fails like one too few. Letter case is
// ignored, but Connections and Content-Lengthy get 0 although a flagged name is their beginning.
TEST(KnownFields, FlagsOfNames)
{
    const struct {
        std::string_view name;
        FieldFlags flags;
    } cases[] = {
        {"Connection", FieldHopByHop},
        {"keep-alive", FieldHopByHop},
        {"TE", FieldHopByHop},
        {"Upgrade", FieldHopByHop},
        {"Proxy-Connection", FieldHopByHop | FieldProxy},
        {"Proxy-Authorization", FieldProxy | FieldSecret},
        {"proxy-authenticate", FieldProxy | FieldSecret},
        {"Content-Length", FieldFraming},
        {"TRANSFER-ENCODING", FieldFraming},
        {"Trailer", FieldTransfer},
        {"Set-Cookie", FieldClientState | FieldSecret},
        {"Set-Cookie2", FieldClientState | FieldSecret},
        {"Cookie", FieldSecret},
        {"Authorization", FieldSecret},
        {"X-Api-Key", FieldSecret},
        {"Host", 0},
        {"Connections", 0},
        {"Content-Lengthy", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FlagsOfField(c.name), c.flags) << c.name;
}

TEST(KnownFields, ConnectionOptionsAndTheFieldsThatStayOnTheirHop)
{
    const struct {
        std::vector<std::string_view> connection; // the values of the Connection lines
        std::vector<std::string_view> options;
    } cases[] = {
        {{}, {}},
        {{"close"}, {"close"}},
        {{"keep-alive, X-Hop", " ,x-other , "}, {"keep-alive", "X-Hop", "x-other"}},
        // Framing fields and Host are no connection options, in any case and place.
        {{"Content-Length, X-A", "host,TRANSFER-ENCODING"}, {"X-A"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectionOptions(c.connection), c.options);

    // Gives close and X-Hop, as Content-Length is dropped. The options are views, so the text
    // behind them must outlive them, as this literal does.
    const std::vector<std::string_view> options = ConnectionOptions({"close, X-Hop, Content-Length"});
    // A field stays if it is hop-by-hop by itself or named by an option. Content-Length does not,
    // although the Connection line above names it: otherwise a peer could have the framing of a
    // message removed. X-Hop-Not shows that an option must match the whole name.
    const struct {
        std::string_view name;
        bool stays;
    } names[] = {
        {"Connection", true}, {"keep-alive", true},      {"Proxy-Connection", true},
        {"TE", true},         {"Upgrade", true},         {"x-hop", true},
        {"X-Hop-Not", false}, {"Content-Length", false}, {"Transfer-Encoding", false},
        {"Trailer", false},   {"Host", false},           {"Accept", false},
    };
    for (const auto& n : names)
        EXPECT_EQ(StaysOnHop(n.name, options), n.stays) << n.name;
}

} // namespace
} // namespace vp

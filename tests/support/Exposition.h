// A strict reader of the Prometheus text exposition format 0.0.4, for the tests: it refuses
// what a scraper could misread, not only what it could not read at all.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vp::test {

// Reads metrics text line by line into families of samples and gives up at the first broken rule.
// ParseExposition keeps one current family: a HELP, a TYPE or a sample opens it, and a line for
// another family closes it for good. FamilyOf can send a suffixed sample to its base only if the
// TYPE was read before, so type lines must precede samples. Histogram buckets are checked once all
// lines are in. Callers look at error first, then ask Value for single samples.
struct ExpositionSample {
    std::string name;
    std::map<std::string, std::string> labels; // values unescaped
    double value = 0;
};

struct ExpositionFamily {
    std::string type; // counter, gauge, histogram, summary or untyped
    std::string help;
    std::vector<ExpositionSample> samples;
};

// After a failure the families read so far are still there, so an empty error is the only sign
// that the whole text was taken.
struct Exposition {
    std::map<std::string, ExpositionFamily> families;
    std::string error; // empty when the text is well-formed

    // The value of the sample of `name` whose labels are exactly `labels`; NaN when none.
    double Value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const
    {
        // Goes through the families because a sample's name may differ from its family's: x_count
        // lies under the histogram x. A sample whose own value is NaN gives the same result as a
        // missing one.
        for (const auto& [family, f] : families)
            for (const ExpositionSample& s : f.samples)
                if (s.name == name && s.labels == labels)
                    return s.value;
        return std::nan("");
    }
};

namespace exposition_detail {

inline bool IsNameStart(char c, bool colon)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}

inline bool IsName(std::string_view s, bool colon)
{
    if (s.empty() || !IsNameStart(s[0], colon))
        return false;
    for (char c : s)
        if (!IsNameStart(c, colon) && !(c >= '0' && c <= '9'))
            return false;
    return true;
}

inline bool ReadValue(std::string_view text, double& value)
{
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        value = text == "NaN" ? std::nan("") : (text[0] == '-' ? -INFINITY : INFINITY);
        return true;
    }
    const std::string s(text);
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    // The whole text must be used up, so 12abc is refused at the a. The letters x and p rule out
    // hexadecimal numbers such as 0x1p3, which strtod would read as 8.
    return !s.empty() && end == s.c_str() + s.size() && s.find_first_of("xXpP") == std::string::npos;
}

// The family a sample name belongs to: a histogram's _bucket, _sum and _count go to their base.
inline std::string FamilyOf(const std::string& name, const std::map<std::string, ExpositionFamily>& families)
{
    for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
        // The strict comparison leaves at least one character for the base, so a metric named just
        // _sum is its own family.
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string base = name.substr(0, name.size() - suffix.size());
            const auto f = families.find(base);
            // Only a base already declared as histogram or summary takes the sample; a counter
            // jobs_count without such a jobs stays under its own name.
            if (f != families.end() && (f->second.type == "histogram" || f->second.type == "summary"))
                return base;
        }
    }
    return name;
}

} // namespace exposition_detail

inline Exposition ParseExposition(std::string_view text)
{
    using namespace exposition_detail;
    Exposition out;
    auto fail = [&out](std::string why, std::string_view line) {
        out.error = why + ": \"" + std::string(line) + "\"";
        return out;
    };
    // With no line feed at all, rfind gives npos and npos + 1 wraps to 0, so the whole text is
    // quoted. Past this check the find in the loop always succeeds, since text stays empty or ends
    // with a line feed.
    if (!text.empty() && text.back() != '\n')
        return fail("the last line has no line feed", text.substr(text.rfind('\n') + 1));
    std::set<std::string> helped, typed, closed, seen;
    std::string current; // the family whose samples come now
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(lf + 1);
        if (line.empty())
            return fail("an empty line", line);
        if (line[0] == '#') {
            const bool help = line.substr(0, 7) == "# HELP ";
            const bool type = line.substr(0, 7) == "# TYPE ";
            if (!help && !type)
                continue; // a comment
            const std::string_view rest = line.substr(7);
            const std::size_t space = rest.find(' ');
            const std::string name(rest.substr(0, space));
            if (!IsName(name, true) || space == std::string_view::npos)
                return fail("a family line without a name and text", line);
            const std::string_view what = rest.substr(space + 1);
            // HELP a, HELP b, TYPE a fails at the third line, because the second one put a into
            // closed.
            if (closed.count(name) || (current != name && (helped.count(name) || typed.count(name))))
                return fail("a family named again after its samples", line);
            ExpositionFamily& f = out.families[name];
            if (help) {
                if (!helped.insert(name).second)
                    return fail("a second HELP", line);
                f.help = std::string(what);
            } else {
                // FamilyOf and the checks on samples use the type while reading, so a type that
                // came later would leave earlier samples unchecked.
                if (!typed.insert(name).second || !f.samples.empty())
                    return fail("a second TYPE, or one after the samples", line);
                if (what != "counter" && what != "gauge" && what != "histogram" && what != "summary" &&
                    what != "untyped")
                    return fail("an unknown type", line);
                f.type = std::string(what);
            }
            if (current != name && !current.empty())
                closed.insert(current);
            current = name;
            continue;
        }
        ExpositionSample s;
        std::size_t k = 0;
        while (k < line.size() && line[k] != '{' && line[k] != ' ')
            ++k;
        s.name = std::string(line.substr(0, k));
        if (!IsName(s.name, true))
            return fail("a bad metric name", line);
        // The map sorts the labels, so x{a="1",b="2"} and x{b="2",a="1"} both give x{a=1,b=2, and
        // count as the same sample.
        std::string signature = s.name + "{";
        if (k < line.size() && line[k] == '{') {
            ++k;
            while (k < line.size() && line[k] != '}') {
                std::size_t eq = line.find('=', k);
                if (eq == std::string_view::npos)
                    return fail("a label without a value", line);
                const std::string label(line.substr(k, eq - k));
                if (!IsName(label, false) || label.substr(0, 2) == "__")
                    return fail("a bad label name", line);
                if (eq + 1 >= line.size() || line[eq + 1] != '"')
                    return fail("a label value without quotes", line);
                std::string value;
                std::size_t j = eq + 2;
                // Walks the characters instead of searching for the next quote, because an escaped
                // quote belongs to the value, as do braces, commas and blanks.
                for (; j < line.size() && line[j] != '"'; ++j) {
                    if (line[j] == '\\') {
                        if (++j >= line.size())
                            return fail("an escape at the end", line);
                        if (line[j] == 'n')
                            value += '\n';
                        else if (line[j] == '\\' || line[j] == '"')
                            value += line[j];
                        else
                            return fail("an unknown escape in a label value", line);
                    } else {
                        value += line[j];
                    }
                }
                if (j >= line.size())
                    return fail("an unterminated label value", line);
                if (!s.labels.emplace(label, value).second)
                    return fail("a label named twice", line);
                // j stands on the closing quote. The closing brace may follow a comma at once, so
                // {a="1",} is accepted, while {a="1"b="2"} is refused.
                k = j + 1;
                if (k < line.size() && line[k] == ',')
                    ++k;
                else if (k >= line.size() || line[k] != '}')
                    return fail("labels not separated by commas", line);
            }
            if (k >= line.size())
                return fail("an unterminated label set", line);
            ++k;
        }
        for (const auto& [name, value] : s.labels)
            signature += name + "=" + value + ",";
        if (k >= line.size() || line[k] != ' ')
            return fail("no blank before the value", line);
        std::string_view rest = line.substr(k + 1);
        const std::size_t space = rest.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view stamp = rest.substr(space + 1);
            if (stamp.empty() || stamp.find_first_not_of("-0123456789") != std::string_view::npos)
                return fail("a bad timestamp", line);
            rest = rest.substr(0, space);
        }
        if (!ReadValue(rest, s.value))
            return fail("a bad value", line);
        const std::string family = FamilyOf(s.name, out.families);
        // A sample may only join the current family or start one not met before. Of the lines a 1,
        // b 1, a{x="1"} 2 the third is refused, because b closed a.
        if (closed.count(family) || (family != current && out.families.count(family)))
            return fail("the samples of a family are not together", line);
        if (!seen.insert(signature).second)
            return fail("the same sample twice", line);
        const std::string type = out.families[family].type;
        // Written as a negated >= so that NaN, for which >= is false, is refused as well.
        if ((type == "counter" || s.name.find("_bucket") != std::string::npos) && !(s.value >= 0))
            return fail("a negative or unknown count", line);
        if (type == "histogram" && s.name == family + "_bucket" && !s.labels.count("le"))
            return fail("a bucket without le", line);
        if (type == "histogram" && s.name == family)
            return fail("a histogram sample without suffix", line);
        if (family != current && !current.empty())
            closed.insert(current);
        current = family;
        out.families[family].samples.push_back(std::move(s));
    }
    // Histograms: buckets by growing bounds with growing counts, ending at +Inf equal to _count.
    for (const auto& [name, f] : out.families) {
        if (f.type != "histogram")
            continue;
        // -1 stands for not seen. A histogram with a TYPE line and no samples therefore fails the
        // last check, as does one without _count or without a +Inf bucket.
        double lastBound = -INFINITY, lastCount = 0, count = -1, infCount = -1;
        for (const ExpositionSample& s : f.samples) {
            if (s.name == name + "_count")
                count = s.value;
            if (s.name != name + "_bucket")
                continue;
            double bound = 0;
            // The at call finds le because buckets without it were refused while reading. Counts
            // are cumulative, so equal neighbours pass and a fall does not: bounds 0.1, 0.5, +Inf
            // with counts 2, 2, 7 and a _count of 7 are accepted.
            if (!ReadValue(s.labels.at("le"), bound) || bound <= lastBound || s.value < lastCount)
                return fail("buckets out of order", name);
            lastBound = bound;
            lastCount = s.value;
            if (std::isinf(bound))
                infCount = s.value;
        }
        if (infCount < 0 || infCount != count)
            return fail("no +Inf bucket equal to the count", name);
    }
    return out;
}

} // namespace vp::test

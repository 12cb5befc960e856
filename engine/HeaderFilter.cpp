/*
 * Edits header blocks as plain text, each function returning a new string. FieldRanges finds the
 * lines of one name, and SetHeader and RemoveHeader copy what lies between those ranges. The other
 * functions are built from these pieces: the two filters apply the switches of the settings one
 * after another, while RemoveConnectionFields and AddVia prepare a block for the next hop.
 */
#include "engine/HeaderFilter.h"

#include "http/HeaderBlock.h"
#include "http/Text.h"

#include <vector>

namespace vp {

namespace {

std::string FieldLine(std::string_view name, std::string_view value)
{
    // A value of "a", CR LF, "X: b" comes out as "aX: b", still on one line.
    std::string line(name);
    line += ": ";
    for (char c : value)
        if (c != '\r' && c != '\n' && c != '\0')
            line += c;
    line += CRLF;
    return line;
}

// The lines of `name`, each with the folded continuation lines that belong to it, as
// [begin, end) ranges of the block.
struct Range {
    std::size_t begin, end;
};

std::vector<Range> FieldRanges(std::string_view block, std::string_view name)
{
    std::vector<Range> ranges;
    bool inField = false;
    for (const HeaderLine& line : HeaderLines(block)) {
        // A line that begins at the very end of the block has no first character to read.
        const char first = line.begin < block.size() ? block[line.begin] : '\0';
        if (inField && (first == ' ' || first == '\t') && line.begin < line.end) {
            ranges.back().end = line.end; // an obsolete line folding continues the field
            continue;
        }
        inField = IEquals(line.name, name);
        if (inField)
            ranges.push_back({line.begin, line.end});
    }
    return ranges;
}

} // namespace

std::string SetHeader(std::string_view block, std::string_view name, std::string_view value)
{
    const std::size_t firstEnd = block.find(CRLF);
    if (firstEnd == std::string_view::npos)
        return std::string(block);
    std::string out;
    out.reserve(block.size() + name.size() + value.size() + 4);
    // The offset up to which the block has been dealt with. With matches at [20, 35) and [50, 70),
    // octets 0 to 20 are copied, the new line is written, 35 to 50 are copied, and the rest
    // follows from 70.
    std::size_t copied = 0;
    bool written = false;
    for (const Range& r : FieldRanges(block, name)) {
        out.append(block.substr(copied, r.begin - copied));
        if (!written)
            out += FieldLine(name, value);
        written = true;
        copied = r.end;
    }
    if (!written) {
        out.append(block.substr(0, firstEnd + 2));
        out += FieldLine(name, value);
        copied = firstEnd + 2;
    }
    out.append(block.substr(copied));
    return out;
}

std::string RemoveHeader(std::string_view block, std::string_view name)
{
    std::string out;
    out.reserve(block.size());
    std::size_t copied = 0;
    for (const Range& r : FieldRanges(block, name)) {
        out.append(block.substr(copied, r.begin - copied));
        copied = r.end;
    }
    out.append(block.substr(copied));
    return out;
}

std::string RemoveConnectionFields(std::string_view block, bool keepUpgrade)
{
    // The names are gathered before anything is removed, since the Connection lines that list them
    // go too. "Connection: close, X-Trace" adds "close" and "X-Trace"; a name without a line of
    // its own changes nothing.
    std::vector<std::string> names;
    for (std::string_view value : HeaderValues(block, "Connection"))
        for (std::string_view token : ListElements(value))
            if (!(keepUpgrade && IEquals(token, "Upgrade")))
                names.emplace_back(token);
    for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Upgrade"})
        if (!(keepUpgrade && IEquals(name, "Upgrade")))
            names.emplace_back(name);
    std::string out(block);
    for (const std::string& name : names)
        out = RemoveHeader(out, name);
    // The loop has removed every Connection line, so SetHeader puts the new one right behind the
    // first line.
    return keepUpgrade ? SetHeader(out, "Connection", "upgrade") : out;
}

std::string AddVia(std::string_view block, std::string_view receivedVersion)
{
    std::string out(block);
    // Without this the Via line would run on from an unfinished last line.
    if (!out.empty() && !out.ends_with(CRLF))
        out += CRLF;
    std::string_view version = receivedVersion;
    if (version.starts_with("HTTP/"))
        version.remove_prefix(5);
    return out + FieldLine("Via", std::string(version) + " veskproxy");
}

std::string FilterRequestHeader(std::string_view block, const Settings& settings)
{
    std::string out(block);
    if (settings.ForceReload) {
        out = SetHeader(out, "Pragma", "no-cache");
        out = SetHeader(out, "Cache-Control", "no-cache");
    }
    if (settings.DisableCookie)
        out = RemoveHeader(out, "Cookie");
    if (settings.HideUserAgent)
        out = SetHeader(out, "User-Agent", settings.UserAgent.empty() ? "Vesk Proxy Server UA" : settings.UserAgent);
    return out;
}

std::string FilterResponseHeader(std::string_view block, const Settings& settings)
{
    std::string out(block);
    if (settings.HideServer)
        out = SetHeader(out, "Server", settings.VeskProxyName.empty() ? "Vesk Proxy Servers" : settings.VeskProxyName);
    if (settings.HideProxy) {
        // A host name replaces the members of all earlier hops by a single line.
        if (!settings.LocalHostName.empty())
            out = SetHeader(out, "Via", settings.LocalHostName);
        else
            out = RemoveHeader(out, "Via");
    }
    if (settings.DisableCookie)
        out = RemoveHeader(out, "Set-Cookie");
    return out;
}

} // namespace vp

/*
 * Works out whether an answer makes stored copies obsolete and builds the cache keys of those
 * copies. Invalidated_Keys takes the target's key from its text, then passes Location and
 * Content-Location through Cache_Key_Of_Reference, which makes an absolute URI of each, parses it
 * again, checks scheme and host, and resolves the dot segments of its path. An empty string means
 * that a reference yields no key. Invalidated_Keys looks at neither method nor status, so
 * Invalidates has to be asked separately.
 */
#include "cache/Invalidation.h"

#include "http/HeaderFields.h"
#include "http/RequestTarget.h"
#include "http/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace vp {

namespace {

// RFC 3986 section 5.2.4, on a path that begins with "/".
std::string RemoveDotSegments(std::string_view path)
{
    // Views into `path`, joined again at the end: "/a/b/../c" keeps a, drops b at "..", adds c and
    // gives "/a/c". A trailing "/" leaves an empty last segment, so "/a/" comes out unchanged.
    std::vector<std::string_view> kept;
    bool endsInFolder = false;
    std::size_t pos = 1;
    while (pos <= path.size()) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string_view segment = path.substr(pos, slash - pos);
        const bool last = slash == path.size();
        endsInFolder = false;
        if (segment == "..") {
            // A ".." with nothing left to remove is ignored, so "/../a" becomes "/a".
            if (!kept.empty())
                kept.pop_back();
            endsInFolder = true;
        } else if (segment == ".") {
            endsInFolder = true;
        } else {
            kept.push_back(segment);
        }
        if (last)
            break;
        pos = slash + 1;
    }
    std::string out;
    for (std::string_view segment : kept) {
        out += '/';
        out += segment;
    }
    // A final "." or ".." names a folder and keeps its slash: "/a/b/.." gives "/a/", not "/a". An
    // empty result becomes "/".
    if (endsInFolder || out.empty())
        out += '/';
    return out;
}

// "scheme:" at the start of a reference (RFC 3986 section 3.1).
bool HasScheme(std::string_view reference)
{
    const std::size_t colon = reference.find(':');
    // Without these checks a colon further on would pass for a scheme: in "a/b:c" the "/" before
    // it rules that out.
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(reference[0])))
        return false;
    return std::all_of(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// Path and query of a reference, its dot segments resolved.
std::string Normalized(std::string_view pathAndQuery)
{
    // The query is split off first because dots in it are plain data: "/a/../b?x=/../y" becomes
    // "/b?x=/../y".
    const std::size_t query = pathAndQuery.find('?');
    return RemoveDotSegments(pathAndQuery.substr(0, query)) +
           std::string(query == std::string_view::npos ? std::string_view() : pathAndQuery.substr(query));
}

} // namespace

bool Invalidates(std::string_view method, int status)
{
    // RFC 9111 section 4.4: only a non-error status code invalidates.
    if (status < 200 || status >= 400)
        return false;
    constexpr std::array<std::string_view, 4> Safe = {"GET", "HEAD", "OPTIONS", "TRACE"};
    return std::none_of(Safe.begin(), Safe.end(), [&](std::string_view safe) { return IEquals(method, safe); });
}

std::string Cache_Key_Of_Reference(std::string_view absoluteTarget, std::string_view reference)
{
    // The fragment is no part of a key; a reference that is only "#top" becomes empty here and
    // yields none.
    reference = TrimBlanks(reference.substr(0, reference.find('#')));
    const AbsoluteUri base = ParseAbsoluteUri(absoluteTarget);
    if (reference.empty() || !base.ok)
        return {};
    std::string resolved; // an absolute URI
    if (HasScheme(reference)) {
        resolved = std::string(reference);
    } else if (reference.substr(0, 2) == "//") {
        resolved = base.scheme + ":" + std::string(reference);
    } else {
        std::string path;
        if (reference.front() == '/') {
            path = std::string(reference);
        } else {
            // Merged with the target's path up to its last "/" (RFC 3986 section 5.2.3).
            const std::string_view basePath = std::string_view(base.path).substr(0, base.path.find('?'));
            // For the target path "/a/b?x=1", "?y" gives "/a/b?y" and "c" gives "/a/c"; the
            // target's own query is dropped in both cases.
            path = reference.front() == '?'
                       ? std::string(basePath) + std::string(reference)
                       : std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(reference);
        }
        resolved = base.scheme + "://" + base.authority + path;
    }
    // Relative references are parsed again too, so every form passes the same checks below.
    const AbsoluteUri uri = ParseAbsoluteUri(resolved);
    // RFC 9111 section 4.4: never a URI of another host than the target's.
    if (!uri.ok || !IEquals(uri.scheme, "http") || !IEquals(uri.host, base.host))
        return {};
    // Brackets hold IPv6 addresses only (RFC 3986 section 3.2.2): "[h]" is not the host h.
    if (uri.authority.empty() || (uri.authority.front() == '[') != (uri.host.find(':') != std::string::npos))
        return {};
    // The key takes the reference's own authority, while only the hosts were compared: a reference
    // to another port of the same host is accepted and keeps that port in its key.
    return uri.authority + Normalized(uri.path);
}

std::vector<std::string> Invalidated_Keys(std::string_view absoluteTarget, std::string_view responseHeader)
{
    return Invalidated_Keys(absoluteTarget, HeaderFields(responseHeader));
}

std::vector<std::string> Invalidated_Keys(std::string_view absoluteTarget, const HeaderFields& response)
{
    std::vector<std::string> keys;
    const std::size_t sep = absoluteTarget.find("://");
    if (sep == std::string_view::npos)
        return keys;
    keys.emplace_back(absoluteTarget.substr(sep + 3));
    for (std::string_view field : {"Location", "Content-Location"}) {
        const std::optional<std::string_view> value = response.Value(field);
        if (!value)
            continue;
        std::string key = Cache_Key_Of_Reference(absoluteTarget, *value);
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(std::move(key));
    }
    return keys;
}

} // namespace vp

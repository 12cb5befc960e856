// The copies answered lately, kept in memory beside the cache index so that a hit reads no
// row: for each resource, its complete rows as the index returned them (newest first), each
// with its stored header parsed, the start of its cached answer once built, and its body
// file once opened. The store forgets a resource here whenever any of its rows changes, so
// what is kept is always what the index would return; the next lookup reads the rows anew.
// Bounded: past MaxRecentCopies rows the least recently used resources go, and body files are
// kept open only up to a limit of their own, so that they never take the descriptors the
// connections need.
#pragma once

#include "cache/CacheRow.h"
#include "cache/Freshness.h"
#include "platform/Files.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace vp {

inline constexpr std::size_t MaxRecentCopies = 1024; // rows kept, at most
inline constexpr std::size_t MaxRecentVariants = 64; // a resource with more rows is not kept

struct RecentCopy {
    CacheRow Row;
    std::shared_ptr<const StoredResponse> Stored; // Row's header as Stored_Response_Of reads it
    std::string HeaderStart;                      // Cache_Header_Start of the row, once an answer needed it
    platform::UniqueFd Body;                      // the row's body file, open once an answer used it (KeepBody)
};

class RecentCopies {
public:
    // The rows kept for the resource, newest first; nullptr when it is not kept. The resource
    // becomes the most recently used.
    const std::vector<std::shared_ptr<RecentCopy>>* Find(const std::string& resource);
    // Keeps the complete rows the index holds for the resource (newest first); a resource
    // with more than MaxRecentVariants rows, or none, is not kept.
    void Keep(const std::string& resource, std::vector<CacheRow> rows);
    // The kept copy of this very row (same variant, file, header and times), or nullptr.
    std::shared_ptr<RecentCopy> CopyOf(const CacheRow& row);

    // An answer used the row of the body file `path`: its copy takes the values of use the
    // index is given for it.
    void Used(const std::string& resource, const std::string& path, DateTime lastUsed, std::int64_t order);

    // The copy keeps `fd` (a descriptor of its body file) open, while fewer than the limit of
    // body files are; false (`fd` closed) otherwise.
    bool KeepBody(RecentCopy& copy, int fd);
    // The copy's body file is no longer the row's: it is closed.
    void DropBody(RecentCopy& copy);
    void SetBodyFileLimit(std::size_t limit) { bodyLimit_ = limit; }
    std::size_t BodyFiles() const { return bodies_; }

    // A change of the resource's rows: it is read from the index again next time.
    void Forget(const std::string& resource);
    // A change of the rows naming this body file (whichever resource they belong to).
    void ForgetFile(const std::string& path);
    void Clear();

    std::size_t Resources() const { return resources_.size(); }
    std::size_t Copies() const { return copies_; }

private:
    struct Resource {
        std::vector<std::shared_ptr<RecentCopy>> Copies;
        std::list<std::string>::iterator Recent;
    };
    void Erase(std::unordered_map<std::string, Resource>::iterator it);

    std::unordered_map<std::string, Resource> resources_;
    std::list<std::string> recent_; // resources, the most recently used first
    std::size_t copies_ = 0;
    std::size_t bodies_ = 0; // copies holding their body file open
    std::size_t bodyLimit_ = MaxRecentCopies;
};

} // namespace vp

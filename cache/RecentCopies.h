// The copies answered lately, kept in memory beside the cache index so that a hit reads no
// row: for each resource, its complete rows as the index returned them (newest first), each
// with its stored header parsed, the start of its cached answer once built, and its body
// file once opened. Each resource is kept with the stamp of the index's changes taken before
// its rows were read: once a change of it is counted (by this store or another one on the
// same index) it is no longer found, so what is kept is always what the index would return;
// the next lookup reads the rows anew. Bounded: past MaxRecentCopies rows the least recently
// used resources go, and body files are kept open only up to a limit of their own, shared by
// every store of the index, so that they never take the descriptors the connections need.
#pragma once

#include "cache/CacheRow.h"
#include "cache/Freshness.h"
#include "cache/IndexChanges.h"
#include "platform/Files.h"

#include <atomic>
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
    IndexChanges::Stamp ReadFrom;                 // the index's changes before the row was read
};

// The same copy: variant, body file and the serial of its body, header and times (not the
// values of its use).
bool SameCopy(const CacheRow& a, const CacheRow& b);

// The body files that the recent copies of every store of one index may keep open.
struct BodyFileBudget {
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> limit{MaxRecentCopies};
};

class RecentCopies {
public:
    // Alone, with changes and a budget of its own (until Share).
    RecentCopies();
    ~RecentCopies() { Clear(); } // gives the body files back to the budget
    RecentCopies(const RecentCopies&) = delete;
    RecentCopies& operator=(const RecentCopies&) = delete;
    // Forgets everything and from now on judges what it keeps by `changes` and keeps body files
    // within `budget`, both shared with the other stores of the index.
    void Share(std::shared_ptr<const IndexChanges> changes, std::shared_ptr<BodyFileBudget> budget);

    // The rows kept for the resource, newest first; nullptr when it is not kept or a change of
    // it was counted since. The resource becomes the most recently used.
    const std::vector<std::shared_ptr<RecentCopy>>* Find(const std::string& resource);
    // Keeps the complete rows the index holds for the resource (newest first), read after
    // `readFrom` was taken; a resource with more than MaxRecentVariants rows, or none, or read
    // under a stamp that is no good, is not kept. Without a stamp: rows known to be current now.
    void Keep(const std::string& resource, std::vector<CacheRow> rows, IndexChanges::Stamp readFrom);
    void Keep(const std::string& resource, std::vector<CacheRow> rows);
    // The kept copy of this very row (SameCopy), or nullptr; none once a change of it was counted.
    std::shared_ptr<RecentCopy> CopyOf(const CacheRow& row);
    // No change of the copy's resource was counted since its row was read.
    bool Current(const RecentCopy& copy) const { return changes_->Current(copy.Row.Resource, copy.ReadFrom); }

    // An answer used the row of the body file `path`: its copy takes the values of use the
    // index is given for it.
    void Used(const std::string& resource, const std::string& path, DateTime lastUsed, std::int64_t order);

    // The copy keeps `fd` (a descriptor of its body file) open, while fewer than the limit of
    // body files are open (by the recent copies of every store sharing the budget); false
    // (`fd` closed) otherwise.
    bool KeepBody(RecentCopy& copy, int fd);
    // The copy's body file is no longer the row's: it is closed.
    void DropBody(RecentCopy& copy);
    void SetBodyFileLimit(std::size_t limit) { budget_->limit = limit; }
    std::size_t BodyFiles() const { return bodies_; } // of these copies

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
    std::shared_ptr<const IndexChanges> changes_;
    std::shared_ptr<BodyFileBudget> budget_;
};

} // namespace vp

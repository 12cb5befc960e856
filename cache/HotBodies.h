// The bodies of small copies kept in memory, so that a hit on one is answered without opening
// its file: each body under the identity of the copy it belongs to (its resource, its variant
// and the serial its row got when that body was stored), the least recently used going first
// once their bytes would pass the budget. The body files stay the stored truth: a body here is
// a copy of a complete body file's octets, taken as it was written or when it was first read,
// and the store forgets what it holds of a resource whenever it changes the resource's bodies.
//
// One tier serves every store of an index, each on a loop of its own: its lock is held only to
// find, link or unlink an entry, never across I/O or a copy of a body, and a body that leaves
// is freed after the lock is let go. A body handed out is shared: one that a connection still
// sends stays alive after its entry went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vp {

inline constexpr std::int64_t MaxHotBodySize = 256 * 1024; // larger bodies are sent from their files
inline constexpr std::int64_t HotEntryOverhead = 160;      // what an entry costs beside its body and names

class HotBodies {
public:
    using Body = std::shared_ptr<const std::string>;

    // Nothing is kept while the budget is 0.
    explicit HotBodies(std::int64_t budget = 0, std::int64_t maxBody = MaxHotBodySize);
    HotBodies(const HotBodies&) = delete;
    HotBodies& operator=(const HotBodies&) = delete;

    // A smaller budget lets the least recently used bodies go at once.
    void SetBudget(std::int64_t bytes);
    std::int64_t Budget() const;
    // A body of `length` octets would be kept (so it is worth collecting).
    bool Takes(std::int64_t length) const;

    // The body of exactly this copy, which becomes the most recently used; null when not held.
    Body Find(const std::string& resource, const std::string& varyValues, std::uint64_t serial);
    // Keeps `body` as the copy's. A variant holds one body: one of a lower serial makes way, one
    // of a higher serial stays and this one is not kept (it was replaced meanwhile). False when
    // not kept: too big, no budget, or the older one.
    bool Keep(const std::string& resource, const std::string& varyValues, std::uint64_t serial, Body body);

    // Every body of the resource (each variant) goes.
    void Forget(const std::string& resource);
    void Clear();

    std::int64_t Bytes() const; // what the entries cost, bodies and overhead; never above the budget
    std::size_t Count() const;

private:
    struct Entry {
        std::string resource;
        std::string varyValues;
        std::uint64_t serial = 0;
        Body body;
        std::int64_t cost = 0;
    };
    using Recent = std::list<Entry>; // the most recently used first
    static std::int64_t CostOf(const std::string& resource, const std::string& varyValues, const Body& body);
    // Unlinks the entry; its body goes to `gone`, to be freed after the lock.
    void Unlink(Recent::iterator it, Recent& gone);
    void Trim(std::int64_t room, Recent& gone); // least recently used out until `room` more fits
    Recent::iterator Locate(const std::string& resource, const std::string& varyValues);

    mutable std::mutex lock_;
    std::int64_t budget_;
    const std::int64_t maxBody_;
    std::int64_t bytes_ = 0;
    Recent recent_;
    std::unordered_multimap<std::string, Recent::iterator> byResource_;
};

} // namespace vp

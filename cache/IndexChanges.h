// Counts of the changes made to one cache index by the stores that share it, so that what a
// store keeps in memory (RecentCopies) can tell, with a few atomic loads, whether it is still
// what the index holds. A resource's changes count in one of a fixed number of slots (several
// resources may share a slot: a change of one then only makes the others be read again), and
// a change that may touch any resource (Clear Cache) counts for all of them.
//
// A store counts a change before it touches a row or a body file and again once the change is
// committed. So a reader that takes a stamp, then reads rows or opens a body file, and finds
// the stamp still current afterwards, read them before the change began or after it ended,
// never in between.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vp {

class IndexChanges {
public:
    struct Stamp {
        std::uint64_t resource = 0;
        std::uint64_t all = 0;
    };

    Stamp Of(const std::string& resource) const noexcept { return {counts_[SlotOf(resource)].load(), all_.load()}; }
    // No change of the resource (nor of all of them) was counted since `stamp` was taken.
    bool Current(const std::string& resource, const Stamp& stamp) const noexcept
    {
        return counts_[SlotOf(resource)].load() == stamp.resource && all_.load() == stamp.all;
    }
    void Changed(const std::string& resource) noexcept { counts_[SlotOf(resource)].fetch_add(1); }
    void ChangedAll() noexcept { all_.fetch_add(1); }

private:
    static constexpr std::size_t Slots = 4096;
    static std::size_t SlotOf(const std::string& resource) noexcept
    {
        return std::hash<std::string>{}(resource) % Slots;
    }

    std::array<std::atomic<std::uint64_t>, Slots> counts_{};
    std::atomic<std::uint64_t> all_{0};
};

} // namespace vp

// Counts of the changes made to one cache index by the stores that share it, so that what a
// store keeps in memory (RecentCopies) can tell, with a few atomic loads, whether it is still
// what the index holds. A resource's changes count in one of a fixed number of slots (several
// resources may share a slot: a change of one then only makes the others be read again), and
// a change that may touch any resource (Clear Cache) counts for all of them.
//
// A change is counted when it begins, before it touches a row or a body file, and again when it
// ends, once committed; in between it is under way. A stamp taken while a change of the
// resource is under way is no good: rows read then may be the old ones while the body file is
// already the new one. So a reader that takes a good stamp, then reads rows or opens a body
// file, and finds the stamp still current afterwards, did all of it before the change began
// or after it ended, never in between.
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
        bool good = false; // taken while no change of the resource was under way
        // The same for the changes that touch the resource's body files (every change but the
        // renewal of a copy's header by a 304, which leaves its body file as it is).
        std::uint64_t bodies = 0;
        bool bodiesGood = false;
    };

    Stamp Of(const std::string& resource) const noexcept
    {
        const Slot& slot = slots_[SlotOf(resource)];
        const Slot& bodies = bodySlots_[SlotOf(resource)];
        Stamp stamp{slot.count.load(), all_.count.load(), false, bodies.count.load(), false};
        const bool noneForAll = all_.underWay.load() == 0;
        stamp.good = slot.underWay.load() == 0 && noneForAll;
        stamp.bodiesGood = bodies.underWay.load() == 0 && noneForAll;
        return stamp;
    }
    // A good stamp, and no change of the resource (nor of all of them) began since it was taken.
    bool Current(const std::string& resource, const Stamp& stamp) const noexcept
    {
        return stamp.good && slots_[SlotOf(resource)].count.load() == stamp.resource && all_.count.load() == stamp.all;
    }
    // A stamp whose bodies were good, and no change of the resource's body files (nor of all of
    // them) began since it was taken.
    bool BodiesCurrent(const std::string& resource, const Stamp& stamp) const noexcept
    {
        return stamp.bodiesGood && bodySlots_[SlotOf(resource)].count.load() == stamp.bodies &&
               all_.count.load() == stamp.all;
    }
    // Every Begin is followed by one End of the same resource; `bodies` says whether the change
    // may touch its body files.
    void Begin(const std::string& resource, bool bodies = true) noexcept
    {
        slots_[SlotOf(resource)].Begin();
        if (bodies)
            bodySlots_[SlotOf(resource)].Begin();
    }
    void End(const std::string& resource, bool bodies = true) noexcept
    {
        if (bodies)
            bodySlots_[SlotOf(resource)].End();
        slots_[SlotOf(resource)].End();
    }
    void BeginAll() noexcept { all_.Begin(); }
    void EndAll() noexcept { all_.End(); }

private:
    // Under way first, then counted; counted again, then no longer under way: a reader that
    // loads the count and then finds nothing under way saw the count of a change that ended,
    // or one whose end it will see.
    struct Slot {
        std::atomic<std::uint64_t> count{0};
        std::atomic<std::uint32_t> underWay{0};
        void Begin() noexcept
        {
            underWay.fetch_add(1);
            count.fetch_add(1);
        }
        void End() noexcept
        {
            count.fetch_add(1);
            underWay.fetch_sub(1);
        }
    };
    static constexpr std::size_t Slots = 4096;
    static std::size_t SlotOf(const std::string& resource) noexcept
    {
        return std::hash<std::string>{}(resource) % Slots;
    }

    std::array<Slot, Slots> slots_{};
    std::array<Slot, Slots> bodySlots_{};
    Slot all_;
};

} // namespace vp

/*
 * Hands out the lowest free connection number and takes numbers back, with lock_ held through each
 * call so that the flags, the count and the search start stay in step.
 */
#include "engine/SlotTable.h"

namespace vp {

SlotTable::Claim SlotTable::Acquire(std::int32_t limit)
{
    const std::lock_guard guard(lock_);
    Claim claim;
    claim.overLimit = count_ >= limit;
    int n = lowestFree_;
    while (n < static_cast<int>(held_.size()) && held_[static_cast<std::size_t>(n)])
        ++n;
    if (n >= static_cast<int>(held_.size()))
        held_.resize(static_cast<std::size_t>(n) + 1, false);
    held_[static_cast<std::size_t>(n)] = true;
    ++count_;
    lowestFree_ = n + 1;
    claim.number = n;
    return claim;
}

void SlotTable::Release(int number)
{
    const std::lock_guard guard(lock_);
    if (number < 1 || number >= static_cast<int>(held_.size()) || !held_[static_cast<std::size_t>(number)])
        return;
    held_[static_cast<std::size_t>(number)] = false;
    --count_;
    // With 1 to 3 held, releasing 2 lowers the search start from 4 to 2; the next Acquire takes 2,
    // and the one after skips 3 and takes 4.
    if (number < lowestFree_)
        lowestFree_ = number;
}

int SlotTable::Held() const
{
    const std::lock_guard guard(lock_);
    return count_;
}

} // namespace vp

/*
 * Two structures describe the same entries under one mutex: a list in order of use that owns them,
 * and a multimap from resource to list iterators. Keep makes room through Trim and links the new
 * entry into both, and Find moves a hit to the front. Entries leave through Unlink, or all at once
 * in Clear, so bytes_ stays the sum of the linked costs. Locate, Unlink and Trim need the caller
 * to hold the lock.
 */
#include "cache/HotBodies.h"

#include <algorithm>

namespace vp {

HotBodies::HotBodies(std::int64_t budget, std::int64_t maxBody)
    : budget_(std::max<std::int64_t>(0, budget)), maxBody_(maxBody)
{
}

std::int64_t HotBodies::CostOf(const std::string& resource, const std::string& varyValues, const Body& body)
{
    return static_cast<std::int64_t>(body->size() + resource.size() + varyValues.size()) + HotEntryOverhead;
}

void HotBodies::SetBudget(std::int64_t bytes)
{
    // Declared before the lock guard and so destroyed after it: the evicted bodies are freed with
    // the mutex already released.
    Recent gone;
    const std::lock_guard<std::mutex> hold(lock_);
    budget_ = std::max<std::int64_t>(0, bytes);
    Trim(0, gone);
}

std::int64_t HotBodies::Budget() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return budget_;
}

bool HotBodies::Takes(std::int64_t length) const
{
    if (length < 0 || length > maxBody_)
        return false;
    const std::lock_guard<std::mutex> hold(lock_);
    // The names are not known here, so Keep can still refuse: with a budget of 1000, 840 octets
    // pass, but 20 octets of names raise the cost to 1020.
    return length + HotEntryOverhead <= budget_;
}

HotBodies::Recent::iterator HotBodies::Locate(const std::string& resource, const std::string& varyValues)
{
    const auto [first, last] = byResource_.equal_range(resource);
    for (auto it = first; it != last; ++it)
        if (it->second->varyValues == varyValues)
            return it->second;
    return recent_.end();
}

HotBodies::Body HotBodies::Find(const std::string& resource, const std::string& varyValues, std::uint64_t serial)
{
    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = Locate(resource, varyValues);
    if (it == recent_.end() || it->serial != serial)
        return nullptr;
    // splice relinks the node without copying it, so the iterator in byResource_ stays valid.
    recent_.splice(recent_.begin(), recent_, it);
    return it->body;
}

bool HotBodies::Keep(const std::string& resource, const std::string& varyValues, std::uint64_t serial, Body body)
{
    if (!body || static_cast<std::int64_t>(body->size()) > maxBody_)
        return false;
    const std::int64_t cost = CostOf(resource, varyValues, body);
    Recent gone; // freed after the lock, last
    Entry entry{resource, varyValues, serial, std::move(body), cost};
    const std::lock_guard<std::mutex> hold(lock_);
    // Tested before anything is evicted; otherwise a body that cannot fit would empty the list
    // first.
    if (cost > budget_)
        return false;
    if (const auto held = Locate(resource, varyValues); held != recent_.end()) {
        if (held->serial > serial)
            return false; // a newer body of the variant is held already
        Unlink(held, gone);
    }
    Trim(cost, gone);
    recent_.push_front(std::move(entry));
    byResource_.emplace(recent_.front().resource, recent_.begin());
    bytes_ += cost;
    return true;
}

void HotBodies::Forget(const std::string& resource)
{
    Recent gone;
    const std::lock_guard<std::mutex> hold(lock_);
    const auto [first, last] = byResource_.equal_range(resource);
    // Collected first, because Unlink erases from byResource_ and would invalidate the iterator
    // being walked.
    std::vector<Recent::iterator> entries;
    for (auto it = first; it != last; ++it)
        entries.push_back(it->second);
    for (const Recent::iterator& it : entries)
        Unlink(it, gone);
}

void HotBodies::Clear()
{
    Recent gone;
    const std::lock_guard<std::mutex> hold(lock_);
    byResource_.clear();
    gone.swap(recent_);
    bytes_ = 0;
}

std::int64_t HotBodies::Bytes() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
}

std::size_t HotBodies::Count() const
{
    const std::lock_guard<std::mutex> hold(lock_);
    return recent_.size();
}

void HotBodies::Unlink(Recent::iterator it, Recent& gone)
{
    const auto [first, last] = byResource_.equal_range(it->resource);
    for (auto at = first; at != last; ++at) {
        // Variants share the resource key, so the list iterator picks out the right one.
        if (at->second == it) {
            byResource_.erase(at);
            break;
        }
    }
    bytes_ -= it->cost;
    gone.splice(gone.end(), recent_, it);
}

void HotBodies::Trim(std::int64_t room, Recent& gone)
{
    // With a budget of 1000, 900 held and room 300, entries go from the back until at most 700
    // remain.
    while (!recent_.empty() && bytes_ + room > budget_)
        Unlink(std::prev(recent_.end()), gone);
}

} // namespace vp

/*
 * Holds the rows of recently used resources with their response headers already parsed, and for
 * some copies an open body file. The rows of a resource enter together under one stamp and leave
 * together through Erase, which keeps the map, the order list and the counts in step. Find and
 * CopyOf check that stamp against the change counters and erase the resource once it is no longer
 * current. The class takes no lock of its own.
 */
#include "cache/RecentCopies.h"

#include <algorithm>

namespace vp {

// Last_Used and Use_Order are left out: Used updates them in the kept row, and a row read earlier
// still has to match.
bool SameCopy(const CacheRow& a, const CacheRow& b)
{
    return a.Resource == b.Resource && a.Vary_Values == b.Vary_Values && a.RW_Path == b.RW_Path &&
           a.RW_Name == b.RW_Name && a.Date_Stored == b.Date_Stored && a.Request_Time == b.Request_Time &&
           a.Content_Length == b.Content_Length && a.Body_Serial == b.Body_Serial &&
           a.Response_Header == b.Response_Header;
}

RecentCopies::RecentCopies()
    : changes_(std::make_shared<const IndexChanges>()), budget_(std::make_shared<BodyFileBudget>())
{
}

void RecentCopies::Share(std::shared_ptr<const IndexChanges> changes, std::shared_ptr<BodyFileBudget> budget)
{
    // Comes before the swap: open bodies must be given back to the budget they were counted in,
    // and the old stamps mean nothing to other counters.
    Clear();
    changes_ = std::move(changes);
    budget_ = std::move(budget);
}

const std::vector<std::shared_ptr<RecentCopy>>* RecentCopies::Find(const std::string& resource)
{
    const auto it = resources_.find(resource);
    if (it == resources_.end())
        return nullptr;
    // Every copy of a resource carries the stamp it was kept with.
    if (!Current(*it->second.Copies.front())) {
        Erase(it);
        return nullptr;
    }
    recent_.splice(recent_.begin(), recent_, it->second.Recent);
    return &it->second.Copies;
}

void RecentCopies::Keep(const std::string& resource, std::vector<CacheRow> rows)
{
    Keep(resource, std::move(rows), changes_->Of(resource));
}

void RecentCopies::Keep(const std::string& resource, std::vector<CacheRow> rows, IndexChanges::Stamp readFrom)
{
    // Runs even when the new rows are then refused, so older rows do not outlive this call.
    Forget(resource);
    if (rows.empty() || rows.size() > MaxRecentVariants || !readFrom.good)
        return;
    while (!resources_.empty() && copies_ + rows.size() > MaxRecentCopies)
        Erase(resources_.find(recent_.back()));
    Resource kept;
    kept.Copies.reserve(rows.size());
    for (CacheRow& row : rows) {
        auto copy = std::make_shared<RecentCopy>();
        // Parsed here because the next line moves the row away.
        copy->Stored = std::make_shared<const StoredResponse>(Stored_Response_Of(row));
        copy->Row = std::move(row);
        copy->ReadFrom = readFrom;
        kept.Copies.push_back(std::move(copy));
    }
    copies_ += kept.Copies.size();
    recent_.push_front(resource);
    kept.Recent = recent_.begin();
    resources_.emplace(resource, std::move(kept));
}

std::shared_ptr<RecentCopy> RecentCopies::CopyOf(const CacheRow& row)
{
    const auto it = resources_.find(row.Resource);
    if (it == resources_.end())
        return nullptr;
    if (!Current(*it->second.Copies.front())) {
        Erase(it);
        return nullptr;
    }
    for (const std::shared_ptr<RecentCopy>& copy : it->second.Copies)
        if (SameCopy(copy->Row, row))
            return copy;
    return nullptr;
}

void RecentCopies::Used(const std::string& resource, const std::string& path, DateTime lastUsed, std::int64_t order)
{
    const auto it = resources_.find(resource);
    if (it == resources_.end())
        return;
    for (const std::shared_ptr<RecentCopy>& copy : it->second.Copies) {
        if (copy->Row.FullPath() == path) {
            copy->Row.Last_Used = lastUsed;
            copy->Row.Use_Order = order;
        }
    }
}

void RecentCopies::Forget(const std::string& resource)
{
    const auto it = resources_.find(resource);
    if (it != resources_.end())
        Erase(it);
}

void RecentCopies::ForgetFile(const std::string& path)
{
    for (auto it = resources_.begin(); it != resources_.end();) {
        const auto& copies = it->second.Copies;
        const bool names = std::any_of(copies.begin(), copies.end(), [&](const std::shared_ptr<RecentCopy>& copy) {
            return copy->Row.FullPath() == path;
        });
        auto next = std::next(it);
        if (names)
            Erase(it);
        it = next;
    }
}

// A false return leaves the copy with no body at all, as the earlier one is dropped first.
bool RecentCopies::KeepBody(RecentCopy& copy, int fd)
{
    DropBody(copy);
    platform::UniqueFd kept(fd);
    if (!kept.IsOpen())
        return false;
    // fetch_add returns the count before this one: with a limit of 2 and 2 open, the place is
    // handed back; with 1 open, it is taken. Adding before testing keeps two stores from both
    // taking the last place.
    if (budget_->open.fetch_add(1) >= budget_->limit.load()) {
        budget_->open.fetch_sub(1);
        return false;
    }
    copy.Body = std::move(kept);
    ++bodies_;
    return true;
}

void RecentCopies::DropBody(RecentCopy& copy)
{
    if (copy.Body.IsOpen()) {
        copy.Body.Reset();
        --bodies_;
        budget_->open.fetch_sub(1);
    }
}

void RecentCopies::Clear()
{
    while (!resources_.empty())
        Erase(resources_.begin());
}

void RecentCopies::Erase(std::unordered_map<std::string, Resource>::iterator it)
{
    // Done here and not left to the destructor: a caller may still hold the shared copy, and only
    // DropBody lowers bodies_ and the budget's count.
    for (const std::shared_ptr<RecentCopy>& copy : it->second.Copies)
        DropBody(*copy);
    copies_ -= it->second.Copies.size();
    // Must come before the map erase, which destroys the list iterator used here.
    recent_.erase(it->second.Recent);
    resources_.erase(it);
}

} // namespace vp

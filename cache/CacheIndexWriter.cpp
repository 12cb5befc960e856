#include "cache/CacheIndexWriter.h"

#include "cache/SharedIndex.h"

#include <chrono>
#include <vector>

namespace vp {

using platform::DbOk;

namespace {

std::string VariantKey(const std::string& resource, const std::string& varyValues)
{
    return resource + '\0' + varyValues;
}

} // namespace

bool CacheIndexWriter::Start(const std::string& databasePath)
{
    if (Running())
        return true;
    if (index_.Connect(databasePath) != DbOk || !index_.Prepare()) {
        index_.Close();
        return false;
    }
    index_.SetBusyTimeout(0); // another process's lock: the batch waits for the next turn
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stop_ = false;
        running_ = true;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

void CacheIndexWriter::Stop()
{
    if (!Running())
        return;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    index_.Close();
    // What could not be written (stalled, or the index locked to the end) is void now.
    const std::lock_guard<std::mutex> lock(lock_);
    running_ = false;
    for (auto& [key, renewal] : renewals_)
        for (; renewal.begun > 0; --renewal.begun)
            shared_.changes.End(renewal.row.Resource, false);
    done_ = handedOver_;
    renewals_.clear();
    written_.notify_all();
}

bool CacheIndexWriter::Renew(const CacheRow& row, const IndexChanges::Stamp& readFrom, bool timesOnly)
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // Under lock_, as Cancel: a store that begins to change the copy's body files after
        // this check finds the renewal waiting and voids it.
        if (!shared_.changes.BodiesCurrent(row.Resource, readFrom))
            return false;
        shared_.changes.Begin(row.Resource, false);
        Renewal& renewal = renewals_[VariantKey(row.Resource, row.Vary_Values)];
        const bool fresh = renewal.begun == 0;
        renewal.row = row;
        renewal.timesOnly = (fresh || renewal.timesOnly) && timesOnly;
        ++renewal.begun;
        ++handedOver_;
    }
    wake_.notify_one();
    return true;
}

std::optional<CacheRow> CacheIndexWriter::Pending(const std::string& resource, const std::string& varyValues) const
{
    const std::string key = VariantKey(resource, varyValues);
    const std::lock_guard<std::mutex> lock(lock_);
    for (const auto* waiting : {&renewals_, &inFlight_})
        if (const auto it = waiting->find(key); it != waiting->end())
            return it->second.row;
    return std::nullopt;
}

void CacheIndexWriter::Cancel(const std::string* resource)
{
    const std::lock_guard<std::mutex> lock(lock_);
    for (auto it = renewals_.begin(); it != renewals_.end();) {
        if (resource && it->second.row.Resource != *resource) {
            ++it;
            continue;
        }
        for (; it->second.begun > 0; --it->second.begun, ++done_)
            shared_.changes.End(it->second.row.Resource, false);
        it = renewals_.erase(it);
    }
    written_.notify_all();
}

void CacheIndexWriter::UsesWaiting()
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        usesWaiting_ = true;
    }
    wake_.notify_one();
}

void CacheIndexWriter::Flush()
{
    std::unique_lock<std::mutex> lock(lock_);
    const std::uint64_t target = handedOver_;
    written_.wait(lock, [&] { return !running_ || stalled_ || stop_ || (done_ >= target && !usesWaiting_); });
}

std::size_t CacheIndexWriter::Waiting() const
{
    std::size_t uses = 0;
    {
        const std::lock_guard<SharedLock> lock(shared_.usesLock);
        uses = shared_.pendingUses.size();
    }
    const std::lock_guard<std::mutex> lock(lock_);
    return renewals_.size() + inFlight_.size() + uses;
}

void CacheIndexWriter::Stall(bool stalled)
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stalled_ = stalled;
    }
    wake_.notify_all();
    written_.notify_all();
}

bool CacheIndexWriter::ShouldWrite() const
{
    return !stalled_ && (!renewals_.empty() || usesWaiting_);
}

void CacheIndexWriter::Run()
{
    std::unique_lock<std::mutex> lock(lock_);
    while (true) {
        wake_.wait(lock, [&] { return stop_ || ShouldWrite(); });
        if (stop_ && !ShouldWrite())
            return;
        // Changes that come within the next moments go into the same batch.
        wake_.wait_for(lock, std::chrono::milliseconds(stop_ ? 0 : BatchMilliseconds), [&] { return stop_; });
        lock.unlock();
        const bool wrote = WriteBatch();
        lock.lock();
        written_.notify_all();
        if (!wrote && !stop_) // the index is locked by another process: try again a moment later
            wake_.wait_for(lock, std::chrono::milliseconds(BatchMilliseconds), [&] { return stop_; });
        if (!wrote && stop_)
            return;
    }
}

bool CacheIndexWriter::WriteBatch()
{
    // The writer lock first: a store's change of a copy then never meets a renewal being written.
    const std::lock_guard<SharedLock> writing(shared_.writer);
    std::map<std::string, std::pair<DateTime, std::int64_t>> uses;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        while (!renewals_.empty() && inFlight_.size() < MaxBatchChanges)
            inFlight_.insert(renewals_.extract(renewals_.begin()));
        const std::lock_guard<SharedLock> usesLock(shared_.usesLock);
        while (!shared_.pendingUses.empty() && inFlight_.size() + uses.size() < MaxBatchChanges)
            uses.insert(shared_.pendingUses.extract(shared_.pendingUses.begin()));
        usesWaiting_ = !shared_.pendingUses.empty();
    }
    platform::Transaction transaction(index_.Db());
    bool ok = transaction.Active();
    for (const auto& [key, renewal] : inFlight_)
        ok = ok && index_.Renew(renewal.row, renewal.timesOnly) == DbOk;
    for (const auto& [path, use] : uses)
        ok = ok && index_.MarkUsed(path, use.first, use.second) == DbOk;
    ok = ok && transaction.Commit() == DbOk;
    if (ok)
        ++transactions_;
    const std::lock_guard<std::mutex> lock(lock_);
    if (!ok) {
        // Nothing of the batch was written: it waits for the next one, behind what came since.
        for (auto& [key, renewal] : inFlight_) {
            auto [it, inserted] = renewals_.try_emplace(key, std::move(renewal));
            if (!inserted) {
                it->second.begun += renewal.begun;
                it->second.timesOnly = it->second.timesOnly && renewal.timesOnly;
            }
        }
        inFlight_.clear();
        const std::lock_guard<SharedLock> usesLock(shared_.usesLock);
        for (auto& use : uses)
            shared_.pendingUses.insert(std::move(use)); // a newer use of the same copy stays
        usesWaiting_ = !shared_.pendingUses.empty();
        return false;
    }
    for (auto& [key, renewal] : inFlight_)
        for (; renewal.begun > 0; --renewal.begun, ++done_)
            shared_.changes.End(renewal.row.Resource, false);
    inFlight_.clear();
    return true;
}

} // namespace vp

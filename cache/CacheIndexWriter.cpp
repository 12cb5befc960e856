/*
 * Collects finished bodies, renewed rows and last uses from other threads and writes them to the
 * index in batches, each batch one transaction on a thread and connection of its own. Callers
 * change the waiting maps under lock_ and signal wake_; Run sleeps on it, then has WriteBatch move
 * the bodies to their paths and commit. handedOver_ and done_ count completions and renewals in
 * and out, which is how Flush knows when to return. Locks are nested in one order: shared_.writer,
 * then lock_, then shared_.usesLock. Start comes first, and Stop ends the thread before it clears
 * what remains.
 */
#include "cache/CacheIndexWriter.h"

#include "cache/CachePaths.h"
#include "cache/SharedIndex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace vp {

using platform::DbOk;

namespace {

std::string VariantKey(const std::string& resource, const std::string& varyValues)
{
    // The NUL between the parts keeps different pairs apart: "ab" with "c" and "a" with "bc" would
    // otherwise both give "abc".
    return resource + '\0' + varyValues;
}

// The serial makes a new body of a variant another key, so body 8 is never taken for body 7 of the
// same resource and Vary values.
std::string BodyKey(const std::string& resource, const std::string& varyValues, std::int64_t serial)
{
    return VariantKey(resource, varyValues) + '\0' + std::to_string(serial);
}

} // namespace

bool CacheIndexWriter::Start(const std::string& databasePath, const std::string& cacheRoot)
{
    if (Running())
        return true;
    if (index_.Connect(databasePath) != DbOk || !index_.Prepare()) {
        index_.Close();
        return false;
    }
    cacheRoot_ = cacheRoot;
    // The baseline for WriteBatch, which adds to the shared total only what this connection's
    // count has grown by since.
    settledBytes_ = index_.ConnectionStoredBytes().value_or(0);
    index_.SetBusyTimeout(0); // another process's lock: the batch waits for the next turn
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stop_ = false;
        running_ = true;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
}

// Run goes on writing after stop_ is set, until nothing waits or a batch fails; a stalled writer
// writes nothing more.
void CacheIndexWriter::Stop()
{
    if (!Running())
        return;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without lock_, which Run needs to see stop_ and finish.
    thread_.join();
    index_.Close();
    // What could not be written (stalled, or the index locked to the end) is void now.
    const std::lock_guard<std::mutex> lock(lock_);
    running_ = false;
    // Each renewal merged into an entry made its own Begin, so End is called begun times, not once
    // per entry.
    for (auto& [key, renewal] : renewals_)
        for (; renewal.begun > 0; --renewal.begun)
            shared_.changes.End(renewal.row.Resource, false);
    // A written completion is passed over because its batch already took its length off
    // pendingBytes_.
    for (const auto& [key, completion] : completions_)
        if (completion.written)
            continue;
        else if (!completion.renamed) // a renamed one is left to the next start, with its row
            Void(completion);
        else
            pendingBytes_ -= completion.length;
    completions_.clear();
    done_ = handedOver_;
    renewals_.clear();
    written_.notify_all();
}

void CacheIndexWriter::Complete(Completion completion)
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        pendingBytes_ += completion.length;
        // The key is made first, as the next statement moves the strings it is built from.
        const std::string key = BodyKey(completion.resource, completion.varyValues, completion.serial);
        completions_.insert_or_assign(key, std::move(completion));
        ++handedOver_;
    }
    wake_.notify_one();
}

// Also answers for a body already written, until the next batch drops its entry. Nothing is
// returned for a body not held here.
std::optional<std::int64_t> CacheIndexWriter::Completed(const std::string& resource, const std::string& varyValues,
                                                        std::int64_t serial) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    const auto it = completions_.find(BodyKey(resource, varyValues, serial));
    if (it == completions_.end())
        return std::nullopt;
    return it->second.length;
}

// The body lies in `file` until MoveIntoPlace has renamed it and at `path` from then on, even if
// the commit has yet to succeed. Empty when the body is not held here.
std::string CacheIndexWriter::FileOf(const std::string& resource, const std::string& varyValues,
                                     std::int64_t serial) const
{
    const std::lock_guard<std::mutex> lock(lock_);
    const auto it = completions_.find(BodyKey(resource, varyValues, serial));
    return it == completions_.end() ? std::string() : it->second.renamed ? it->second.path : it->second.file;
}

void CacheIndexWriter::Void(const Completion& completion)
{
    if (!completion.renamed)
        Cache_File_Remove(completion.file, cacheRoot_);
    pendingBytes_ -= completion.length;
}

// Takes a completion back before it is written, and counts it as done so that Flush does not wait
// for it. A written one also leaves the map but gives nothing, its bytes and count being settled
// by its batch.
std::optional<CacheIndexWriter::Completion> CacheIndexWriter::Take(const std::string& resource,
                                                                   const std::string& varyValues, std::int64_t serial)
{
    const std::lock_guard<std::mutex> lock(lock_);
    auto node = completions_.extract(BodyKey(resource, varyValues, serial));
    if (!node || node.mapped().written)
        return std::nullopt;
    pendingBytes_ -= node.mapped().length;
    ++done_;
    written_.notify_all();
    return std::move(node.mapped());
}

std::vector<CacheIndexWriter::Completion> CacheIndexWriter::TakeAll()
{
    std::vector<Completion> taken;
    const std::lock_guard<std::mutex> lock(lock_);
    for (auto it = completions_.begin(); it != completions_.end();) {
        if (it->second.written) {
            ++it;
            continue;
        }
        pendingBytes_ -= it->second.length;
        ++done_;
        taken.push_back(std::move(it->second));
        it = completions_.erase(it);
    }
    written_.notify_all();
    return taken;
}

// Queues a renewal, or returns false and queues nothing when the resource's body files have
// changed since `readFrom`.
bool CacheIndexWriter::Renew(const CacheRow& row, const IndexChanges::Stamp& readFrom, bool timesOnly)
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // Under lock_, as Cancel: a store that begins to change the copy's body files after
        // this check finds the renewal waiting and voids it.
        if (!shared_.changes.BodiesCurrent(row.Resource, readFrom))
            return false;
        // Matched by one End when the batch is committed, or in Cancel or Stop.
        shared_.changes.Begin(row.Resource, false);
        Renewal& renewal = renewals_[VariantKey(row.Resource, row.Vary_Values)];
        const bool fresh = renewal.begun == 0;
        renewal.row = row;
        // Merged renewals stay timesOnly only if every one of them was: a full renewal followed by
        // a timesOnly one gives false, so the values of the first are still written.
        renewal.timesOnly = (fresh || renewal.timesOnly) && timesOnly;
        ++renewal.begun;
        ++handedOver_;
    }
    wake_.notify_one();
    return true;
}

// renewals_ is searched first because a renewal there came after the one of the same variant in
// inFlight_.
std::optional<CacheRow> CacheIndexWriter::Pending(const std::string& resource, const std::string& varyValues) const
{
    const std::string key = VariantKey(resource, varyValues);
    const std::lock_guard<std::mutex> lock(lock_);
    for (const auto* waiting : {&renewals_, &inFlight_})
        if (const auto it = waiting->find(key); it != waiting->end())
            return it->second.row;
    return std::nullopt;
}

// Drops the waiting renewals of one resource, or of all when `resource` is null. Those in
// inFlight_ are not touched.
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
        // Uses are not counted in handedOver_, so this flag is what tells both Run and Flush about
        // them.
        usesWaiting_ = true;
    }
    wake_.notify_one();
}

void CacheIndexWriter::Flush()
{
    std::unique_lock<std::mutex> lock(lock_);
    // Fixed on entry: with handedOver_ at 12 and done_ at 9, the wait is for done_ to reach 12,
    // whatever is handed over later. A stop or a stall ends the wait too, so returning does not
    // prove that the changes were written.
    const std::uint64_t target = handedOver_;
    written_.wait(lock, [&] { return !running_ || stalled_ || stop_ || (done_ >= target && !usesWaiting_); });
}

std::size_t CacheIndexWriter::Waiting() const
{
    std::size_t uses = 0;
    {
        // Released before lock_ is taken: WriteBatch takes usesLock while holding lock_, and
        // nesting them the other way round here could deadlock.
        const std::lock_guard<SharedLock> lock(shared_.usesLock);
        uses = shared_.pendingUses.size();
    }
    const std::lock_guard<std::mutex> lock(lock_);
    return renewals_.size() + inFlight_.size() + WaitingCompletions() + uses;
}

void CacheIndexWriter::Stall(bool stalled)
{
    {
        const std::lock_guard<std::mutex> lock(lock_);
        stalled_ = stalled;
    }
    // Both are signalled: Run may have work again after a stall, and a waiting Flush must return
    // when one begins.
    wake_.notify_all();
    written_.notify_all();
}

bool CacheIndexWriter::ShouldWrite() const
{
    return !stalled_ && (!renewals_.empty() || WaitingCompletions() != 0 || usesWaiting_);
}

// Written entries stay in the map until the next batch; if they counted, ShouldWrite would remain
// true and Run would never sleep. Called with lock_ held.
std::size_t CacheIndexWriter::WaitingCompletions() const
{
    return static_cast<std::size_t>(std::count_if(completions_.begin(), completions_.end(),
                                                  [](const auto& entry) { return !entry.second.written; }));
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
        // WriteBatch takes lock_ itself, and callers can hand over changes during the slow file
        // and database work.
        lock.unlock();
        const bool wrote = WriteBatch();
        lock.lock();
        written_.notify_all();
        // The failed changes wait again, so ShouldWrite is true at once and without this pause the
        // loop would spin.
        if (!wrote && !stop_) // the index is locked by another process: try again a moment later
            wake_.wait_for(lock, std::chrono::milliseconds(BatchMilliseconds), [&] { return stop_; });
        if (!wrote && stop_)
            return;
    }
}

bool CacheIndexWriter::WriteBatch()
{
    // The writer lock first: a store's change of a copy then never meets a batch being written.
    const std::lock_guard<SharedLock> writing(shared_.writer);
    std::map<std::string, std::pair<DateTime, std::int64_t>> uses;
    std::vector<Completion> completions;
    {
        const std::lock_guard<std::mutex> lock(lock_);
        // Those written by the batch before: every reader has the index as they left it now.
        std::erase_if(completions_, [](const auto& entry) { return entry.second.written; });
        // Copied, not taken out, so that Completed and FileOf still find these bodies while they
        // are written. Completions fill the batch first, then renewals, then uses: were the limit
        // 100, 60 completions would leave room for 40 others.
        for (auto it = completions_.begin(); it != completions_.end() && completions.size() < MaxBatchChanges; ++it)
            completions.push_back(it->second);
        // Moved to inFlight_, where Pending still sees them until the commit.
        while (!renewals_.empty() && completions.size() + inFlight_.size() < MaxBatchChanges)
            inFlight_.insert(renewals_.extract(renewals_.begin()));
        const std::lock_guard<SharedLock> usesLock(shared_.usesLock);
        while (!shared_.pendingUses.empty() && completions.size() + inFlight_.size() + uses.size() < MaxBatchChanges)
            uses.insert(shared_.pendingUses.extract(shared_.pendingUses.begin()));
        usesWaiting_ = !shared_.pendingUses.empty();
    }
    // Before the transaction, so that no row is marked complete while its body is not yet at its
    // path. Rows deleted in there are not part of the transaction either.
    MoveIntoPlace(completions);
    platform::Transaction transaction(index_.Db());
    bool ok = transaction.Active();
    for (const Completion& completion : completions)
        ok = ok && (!completion.renamed || index_.MarkComplete(completion.resource, completion.varyValues,
                                                               completion.serial, completion.length) == DbOk);
    for (const auto& [key, renewal] : inFlight_)
        ok = ok && index_.Renew(renewal.row, renewal.timesOnly) == DbOk;
    for (const auto& [path, use] : uses)
        ok = ok && index_.MarkUsed(path, use.first, use.second) == DbOk;
    ok = ok && transaction.Commit() == DbOk;
    if (ok) {
        ++transactions_;
        if (const std::optional<std::int64_t> total = index_.ConnectionStoredBytes()) {
            // Only the growth is added: with 500 settled and a total of 800, the shared count
            // rises by 300.
            shared_.storedBytes += *total - settledBytes_;
            settledBytes_ = *total;
        }
    }
    const std::lock_guard<std::mutex> lock(lock_);
    if (!ok) {
        // Nothing of the batch was written: it waits for the next one, behind what came since.
        for (auto& [key, renewal] : inFlight_) {
            // try_emplace leaves `renewal` unmoved when the key exists, so its fields can still be
            // read below. The newer row then stays and the Begin counts add up, 2 and 1 giving 3.
            auto [it, inserted] = renewals_.try_emplace(key, std::move(renewal));
            if (!inserted) {
                it->second.begun += renewal.begun;
                it->second.timesOnly = it->second.timesOnly && renewal.timesOnly;
            }
        }
        // Completions need no putting back: their entries never left completions_, and `renamed`
        // there spares them a second move.
        inFlight_.clear();
        const std::lock_guard<SharedLock> usesLock(shared_.usesLock);
        for (auto& use : uses)
            shared_.pendingUses.insert(std::move(use)); // a newer use of the same copy stays
        usesWaiting_ = !shared_.pendingUses.empty();
        return false;
    }
    for (const Completion& completion : completions) {
        pendingBytes_ -= completion.length; // counted in the stored bytes now
        // The entry is kept for readers who looked at the index before this commit. The lookup
        // counts on the key still being there, since operator[] would otherwise make an empty
        // entry.
        completions_[BodyKey(completion.resource, completion.varyValues, completion.serial)].written = true;
        ++done_;
    }
    for (auto& [key, renewal] : inFlight_)
        for (; renewal.begun > 0; --renewal.begun, ++done_)
            shared_.changes.End(renewal.row.Resource, false);
    inFlight_.clear();
    return true;
}

// Runs with shared_.writer held but not lock_, which it takes briefly for each change of the map.
// On return `completions` holds only bodies that are at their paths.
void CacheIndexWriter::MoveIntoPlace(std::vector<Completion>& completions)
{
    for (Completion& completion : completions) {
        if (completion.renamed)
            continue; // an earlier batch did, and its commit failed
        CacheRow row;
        // The row must still wait for this very body. If body 7 was handed over but the row now
        // names serial 8, the file of 7 is removed and the row is left alone.
        const bool ours = index_.Variant(completion.resource, completion.varyValues, row) && !row.Complete &&
                          row.Body_Serial == completion.serial && row.FullPath() == completion.path;
        if (ours && ::rename(completion.file.c_str(), completion.path.c_str()) == 0) {
            completion.renamed = true;
            const std::lock_guard<std::mutex> lock(lock_);
            // Set in the map as well as in the copy, because a later batch and FileOf read it
            // there.
            completions_[BodyKey(completion.resource, completion.varyValues, completion.serial)].renamed = true;
            continue;
        }
        // Not its row any more (replaced, removed, cleared), or the file could not be moved:
        // the row of a body never in place is not kept either.
        if (ours)
            index_.DeleteIncomplete(completion.resource, completion.varyValues);
        Void(completion);
        const std::lock_guard<std::mutex> lock(lock_);
        completions_.erase(BodyKey(completion.resource, completion.varyValues, completion.serial));
        ++done_;
    }
    std::erase_if(completions, [](const Completion& completion) { return !completion.renamed; });
}

} // namespace vp

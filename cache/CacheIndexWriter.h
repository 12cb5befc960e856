// The index writer: one thread per cache index that writes, off the request path, the changes
// the stores leave to it — the completions of stored copies, the renewals of copies by 304
// answers and the uses of copies — in batches: one transaction per batch, a batch at least
// every BatchMilliseconds while changes wait, at most MaxBatchChanges changes in one. A store
// hands a change over and goes on; until it is written, what the index holds for the copy is
// what the writer holds (Pending, Completed), so a lookup sees it at once. Renewals of one copy
// that wait together are written once.
//
// A copy's body is written under its incoming name (IncomingPath) beside the incomplete row of
// its serial. Once it is whole the store hands its completion over; in the writer's batch the
// file is renamed to the copy's name, and only then is the row marked complete, in the batch's
// transaction. Whatever moment the process ends at, a complete row names a whole body; an
// incomplete one is dropped with both its files at the next start. A row that is no longer the
// incomplete one of that serial (replaced, removed, the cache cleared) voids the completion and
// its file goes.
//
// A renewal is counted as a change of its resource's header (IndexChanges) from the moment it
// is handed over to the commit that writes it, so that a copy read meanwhile is never kept as
// current. A change of the resource's body files (a store, a removal) cancels the renewals
// that wait, under the index's writer lock, which the writer holds over each batch: a renewal
// is never written over a newer copy.
#pragma once

#include "cache/CacheIndex.h"
#include "cache/CacheRow.h"
#include "cache/IndexChanges.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vp {

inline constexpr int BatchMilliseconds = 10;           // changes wait no longer than this for their batch
inline constexpr std::size_t MaxBatchChanges = 256;    // changes in one transaction, at most
inline constexpr std::size_t MaxWaitingChanges = 4096; // above this, copies are not stored ("cache busy")

struct SharedIndex;

class CacheIndexWriter {
public:
    explicit CacheIndexWriter(SharedIndex& shared) : shared_(shared) {}
    ~CacheIndexWriter() { Stop(); }
    CacheIndexWriter(const CacheIndexWriter&) = delete;
    CacheIndexWriter& operator=(const CacheIndexWriter&) = delete;

    // Opens the writer's own connection and starts its thread; false when the connection fails.
    // Files are removed only below `cacheRoot`.
    bool Start(const std::string& databasePath, const std::string& cacheRoot);
    // Writes what waits (unless stalled) and ends the thread.
    void Stop();
    bool Running() const { return running_.load(); }

    // A 304 renewed a copy: `row` is the copy now. `readFrom` was taken before the copy was
    // read; a change of its body files counted since makes the renewal void (false). Only its
    // times and header changed when `timesOnly` (nothing the cache answers with but Date).
    bool Renew(const CacheRow& row, const IndexChanges::Stamp& readFrom, bool timesOnly);
    // The renewed row of a variant while it waits to be written.
    std::optional<CacheRow> Pending(const std::string& resource, const std::string& varyValues) const;
    // A change of the resource's body files is under way (under the writer lock): its waiting
    // renewals are void; nullptr resource: of every resource.
    void Cancel(const std::string* resource);

    // The body of this serial, whole in `file`, is the copy at `path` from now on, of `length`
    // octets, which count as stored (PendingBytes) until it is written or void.
    struct Completion {
        std::string resource;
        std::string varyValues;
        std::int64_t serial = 0;
        std::int64_t length = 0;
        std::string file;
        std::string path;
        bool renamed = false; // in place, its row not yet committed
        bool written = false; // committed; kept till the next batch for readers of the index before it
    };
    void Complete(Completion completion);
    // The length of the copy of that serial when its completion waits to be written.
    std::optional<std::int64_t> Completed(const std::string& resource, const std::string& varyValues,
                                          std::int64_t serial) const;
    // Where the body of that waiting completion is now ("" when none waits).
    std::string FileOf(const std::string& resource, const std::string& varyValues, std::int64_t serial) const;
    // The waiting completion of that serial, taken over by a store that holds the writer lock
    // and writes it itself.
    std::optional<Completion> Take(const std::string& resource, const std::string& varyValues, std::int64_t serial);
    std::vector<Completion> TakeAll(); // every waiting one, likewise
    // The octets of the copies whose completions wait.
    std::int64_t PendingBytes() const { return pendingBytes_.load(); }

    // Uses of copies wait (SharedIndex::pendingUses): they go with the next batch.
    void UsesWaiting();
    // Returns once everything handed over before the call is written (at once while stalled
    // or not running).
    void Flush();
    // Changes handed over and not written yet.
    std::size_t Waiting() const;
    std::size_t WaitingLimit() const { return waitingLimit_.load(); }

    // Test hooks: the transactions committed so far; a writer that writes nothing while stalled;
    // the bound of Waiting above which copies are not stored.
    std::uint64_t Transactions() const { return transactions_.load(); }
    void Stall(bool stalled);
    void SetWaitingLimit(std::size_t limit) { waitingLimit_ = limit; }

private:
    struct Renewal {
        CacheRow row;
        bool timesOnly = true;
        int begun = 0; // IndexChanges::Begin counted for it, each ended once it is written or void
    };
    void Run();
    // Writes one batch under the writer lock; false when the index could not be written now.
    bool WriteBatch();
    // Renames the bodies of the completions taken for a batch into place, voiding those whose
    // row is no longer theirs (under the writer lock).
    void MoveIntoPlace(std::vector<Completion>& completions);
    void Void(const Completion& completion); // its file goes, its room is given back
    bool ShouldWrite() const;                // under lock_
    std::size_t WaitingCompletions() const;  // under lock_

    SharedIndex& shared_;
    CacheIndex index_;
    std::string cacheRoot_;
    std::int64_t settledBytes_ = 0; // of the writer connection's count of stored bytes
    std::thread thread_;

    mutable std::mutex lock_; // over what follows
    std::condition_variable wake_;
    std::condition_variable written_;
    std::map<std::string, Renewal> renewals_;       // by Resource NUL Vary_Values
    std::map<std::string, Renewal> inFlight_;       // being written now
    std::map<std::string, Completion> completions_; // by Resource NUL Vary_Values NUL serial, till written or void
    bool usesWaiting_ = false;
    bool stop_ = false;
    bool stalled_ = false;
    std::uint64_t handedOver_ = 0; // changes handed over, counted
    std::uint64_t done_ = 0;       // of those, written or void

    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> transactions_{0};
    std::atomic<std::int64_t> pendingBytes_{0};
    std::atomic<std::size_t> waitingLimit_{MaxWaitingChanges};
};

} // namespace vp

// What the stores of one cache index share: made by the first store's Open, handed to every
// store that OpenSibling opens beside it. Each store has its own SQLite connection and runs on
// one thread; this is the little that must be one thing for all of them to act as one cache.
#pragma once

#include "cache/BodyFiles.h"
#include "cache/CacheIndexWriter.h"
#include "cache/HotBodies.h"
#include "cache/IndexChanges.h"
#include "cache/RecentCopies.h"
#include "cache/SharedLock.h"
#include "http/HttpDate.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>

namespace vp {

struct SharedIndex {
    // Held over every write of a store to the index, so that our own connections never meet
    // each other's locks (they wait here, briefly, instead); a lock held by another process is
    // still met at once and skipped.
    SharedLock writer;
    // Without a write-ahead log (another process kept the journal when the first store opened)
    // a writer's commit waits for every reader: reads take `writer` too.
    bool serialReads = false;

    IndexChanges changes;
    // The small bodies kept in memory, one budget (CacheMemoryMiB) for every store.
    HotBodies hotBodies;
    std::shared_ptr<BodyFileBudget> bodyFiles = std::make_shared<BodyFileBudget>();
    // The body files being written by every store, their numbers and the room they take.
    std::shared_ptr<BodyFilesShared> bodies = std::make_shared<BodyFilesShared>();
    // When an index that another process held locked was last logged (seconds; NeverLogged: not yet).
    static constexpr std::int64_t NeverLogged = INT64_MIN;
    std::atomic<std::int64_t> lockLogged{NeverLogged};

    std::atomic<std::int64_t> lastUse{0};     // the highest Use_Order handed out
    std::atomic<std::int64_t> storedBytes{0}; // the bodies of the complete copies

    // Uses of copies not yet written to the index (body file: Last_Used, Use_Order), by all stores.
    SharedLock usesLock;
    std::map<std::string, std::pair<DateTime, std::int64_t>> pendingUses;

    // How often a store took one of the locks above or that of the body files being written.
    std::uint64_t LocksTaken() const { return writer.Taken() + usesLock.Taken() + bodies->lock.Taken(); }

    // The resources that may have rows: those read at start-up and every one stored since. A
    // resource not in it has none, and its lookup needs no read of the index.
    mutable std::shared_mutex keysLock;
    std::unordered_set<std::string> keys;
    bool MayHold(const std::string& resource) const
    {
        const std::shared_lock<std::shared_mutex> lock(keysLock);
        return keys.count(resource) != 0;
    }

    // Last: it writes to what is above until it stops.
    std::unique_ptr<CacheIndexWriter> indexWriter;
};

} // namespace vp

// The cache: its index table `Cache` in the SQLite file "veskProxyS.mdb" of the application
// folder, the body files below "Cache/", and the rules for what is stored.
//
// A response is stored only when HTTP allows it (Storing_Refusal: a final status cacheable by
// default or with explicit freshness, not no-store nor private, credentials only with
// public, s-maxage or must-revalidate, and something to reuse it by: explicit freshness or a
// validator) and the cache can give it back as it came: an answer to a GET, without
// Set-Cookie, not "Vary: *", without a content coding, within MaxObjectSize, and while the
// disk keeps 512 MiB free. A response with Vary is one variant of its resource, kept with the
// request's values of the fields it names and served only for the same values; each variant
// has a row and a body file of its own, and a resource keeps at most MaxVariants of them (the
// least recently used make room for a new one). Of two answers for one variant the newer is
// kept, also when it comes while the older one is still arriving. The bodies together stay within CacheSizeMiB: the
// least recently used copies make room for a new one. A body is written under an incoming
// name of its own (IncomingPath) and renamed to the copy's name once whole; only then is its
// row servable (Complete). A body that ends early is dropped with its row.
// Nothing here reads the clock: every call that needs the time takes `now`.
//
// Several stores may share one index, each used on one thread of its own (an engine loop) with
// its own SQLite connection: the first one opened with Open, the others with OpenSibling. They
// act as one cache: what one stores the others serve once it is complete, what one changes or
// removes none of them serves from what it kept, and their writes take turns. Once the index
// writer runs (StartWriter), the completions of stored copies, the renewals of copies by 304
// answers and the uses of copies are written by it (CacheIndexWriter), in batches off the
// request path; every store sees them at once.
#pragma once

#include "cache/BodyFiles.h"
#include "cache/CacheAnswer.h"
#include "cache/CacheIndex.h"
#include "cache/CacheIndexWriter.h"
#include "cache/CachePaths.h"
#include "cache/CacheRow.h"
#include "cache/HotBodies.h"
#include "cache/RecentCopies.h"
#include "config/Settings.h"
#include "http/HttpDate.h"
#include "http/RequestHeader.h"
#include "http/ResponseHeader.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vp {

inline constexpr std::uint64_t MinFreeCacheDisk = 512ull * 1024 * 1024;  // below this nothing is stored
inline constexpr std::int64_t MaxObjectSizeCeiling = 2147483647;         // MaxObjectSize is never above it
inline constexpr std::int64_t MaxCacheSizeMiB = std::int64_t{1} << 30;   // CacheSizeMiB is never above it
inline constexpr std::int64_t MaxCacheMemoryMiB = std::int64_t{1} << 20; // CacheMemoryMiB is never above it
inline constexpr std::size_t MaxPendingUses = 256;                       // uses kept before they are written
inline constexpr int MaxVariants = 16;                                   // stored variants of one resource, at most
inline constexpr std::string_view CacheDatabaseName = "veskProxyS.mdb";
inline constexpr std::string_view CacheCleanScriptName = "Cache_Clean.bat";

struct SharedIndex;
class SharedLock;

struct StoreOutcome {
    bool Stored = false;
    std::string LocalPath; // the body file, when stored
    std::string Reason;    // why not, in words ("not stored: Cache-Control private"); empty when stored
};

// What the store needs from its surroundings; empty members take the real thing.
struct CacheStoreHooks {
    // Starts the cleaning script detached; default: /bin/sh script root, in the root.
    std::function<bool(const std::string& script, const std::string& cacheRoot)> StartCleanScript;
    // Free octets on the disk holding the cache root; default: the file system's figure.
    std::function<std::optional<std::uint64_t>(const std::string& cacheRoot)> FreeSpace;
};

class CacheStore {
public:
    CacheStore(Settings& settings, std::string appDir, CacheStoreHooks hooks = {});
    ~CacheStore();
    CacheStore(const CacheStore&) = delete;
    CacheStore& operator=(const CacheStore&) = delete;

    // Start-up: opens the database when its file exists (it is never created), sets the
    // cache root, switches CacheEnabled and HeadEnabled on, and drops every row that is not
    // complete with its body file. False: the proxy runs without a cache.
    bool Open();
    // Another store on the same database file and cache root, with its own connection and its
    // own recent copies, sharing this one's index (SharedIndex). Called on the thread that will
    // use it, while this store is open; it reads `settings` (its thread's) and never switches
    // them. Null when the database cannot be opened. Every sibling is closed before the store
    // it was opened beside closes or opens again.
    std::unique_ptr<CacheStore> OpenSibling(Settings& settings) const;
    // Shut-down: drops the bodies still being written, closes the database.
    void Close();
    bool IsOpen() const { return index_.IsOpen(); }

    const std::string& AppDir() const { return appDir_; }
    const std::string& DatabasePath() const { return databasePath_; }
    const std::string& CacheRootPath() const { return cacheRootPath_; } // absolute, ends in "/"
    std::size_t CacheRootPathLength() const { return cacheRootPath_.size(); }

    // The complete row whose Resource is the request's key. False on a miss, also while the
    // resource is still being stored.
    // Of several variants (a response with Vary), the newest whose fields the request header
    // block (`requestHeader`, as forwarded) matches.
    bool Resource_Exist_Into_Cache(const RequestHeaderRecord& request, CacheRow& DBCache_Resource,
                                   std::string_view requestHeader = {});
    // The row's header as Stored_Response_Of reads it: the one read with a recent copy of the
    // row, or read now.
    std::shared_ptr<const StoredResponse> Cache_Stored_Response(const CacheRow& row);
    // The complete row of one variant of a resource.
    bool Cache_Variant_Of(const std::string& Resource, const std::string& varyValues, CacheRow& row);

    // Offers a response header just relayed on slot `Index` (relayedHeader: the header block
    // as the client got it) for storing under the request's key. When stored, the body file
    // is open for the slot and the row waits for its body: Cache_Body_Write, then
    // Cache_Body_Finish or Cache_Body_Abandon. A complete copy of the same variant is
    // replaced, and one still being stored (by any store) is superseded: its body is stored
    // no further, its row and file go.
    // `now` is when the response arrived, requestTime when its request was sent (now when
    // not given).
    StoreOutcome Cache_Resource_Append(int Index, const RequestHeaderRecord& request,
                                       const ResponseHeaderRecord& response, std::string_view relayedHeader,
                                       DateTime now, std::optional<DateTime> requestTime = std::nullopt,
                                       std::string_view requestHeader = {});

    // A 304 answer (its header block, as relayed would be) validated the copy: its stored
    // header takes the 304's fields (Cache_Header_Merge) and its age counts from now. A 304
    // that names other Vary fields than the copy's makes the copy the variant of the
    // validating request (`requestHeader`, as forwarded). False, with the reason, when the
    // 304 names other validators than the copy's, says "Vary: *", or the copy changed
    // meanwhile; the copy is then as it was. On success the row passed in is the updated one.
    bool Cache_Resource_Refresh(CacheRow& DBCache_Resource, std::string_view notModifiedHeader, DateTime requestTime,
                                DateTime now, std::string* reason = nullptr, std::string_view requestHeader = {});

    // Every complete row, ordered by Resource (read-only; for the window's cache table).
    std::vector<CacheRow> Cache_Rows();

    // Removes a row found by Resource_Exist_Into_Cache and its body file (a regular file
    // inside the cache root only). A copy being stored anew is left alone.
    bool Cache_Resource_Delete(const CacheRow& DBCache_Resource);

    // An unsafe request changed the resource of `key`: every stored copy of it goes, and
    // so does a copy of it still being stored. The number of copies removed.
    int Cache_Invalidate(const std::string& key);

    // The "Store Resource" command: the typed text (with or without "http://") must be the
    // key of slot 1's request; it is then offered like a relayed response of that slot.
    StoreOutcome Store_Resource(std::string_view typed, const RequestHeaderRecord& slot1Request,
                                const ResponseHeaderRecord& slot1Response, std::string_view slot1Header, DateTime now);

    // The "Clear Cache" command: drops the bodies being written, starts the cleaning
    // script (when it is there) on the cache root, and deletes every row.
    bool Clear_Cache();

    // ---- body files being written, one per slot ----
    // Appends decoded body octets (a chunked body is passed without its framing). False when
    // the slot has no body being stored, or the copy was dropped now (too big, write failed).
    bool Cache_Body_Write(int Index, std::string_view body, DateTime now);
    // The response ended whole: checks the length, flushes and closes the file and marks the
    // row complete. Not Stored (with the reason) when the copy had to be dropped.
    StoreOutcome Cache_Body_Finish(int Index);
    // The response did not arrive whole (either side went away, a new response began, the
    // watchdog gave up): closes the file, drops row and file.
    void Cache_Body_Abandon(int Index);
    // Abandons every body that has had no write for `stallSeconds`; returns their slots.
    std::vector<int> Cache_Files_Watchdog(DateTime now, std::int64_t stallSeconds);

    int CacheFileNumber(int Index) const; // the slot's open body file, 0 when none
    int OpenCacheFileCount() const;       // counted from this store's open body files
    int LowestFreeFileNumber() const;     // the number the next body file gets, in any store of the index
    std::optional<DateTime> LastCacheWrite(int Index) const;
    const std::string& LastDropReason() const { return lastDropReason_; }
    // Starts the index writer of every store of the index (once, for the first store's index;
    // the engine does): from then on the completions of stores, the renewals and the uses of
    // copies are written by it, off the loops. Without it each store writes its own.
    bool StartWriter();
    // The index writer of every store of the index, while it runs (null: changes are written by
    // the store that makes them); and how many times this store read the rows of a resource.
    CacheIndexWriter* Writer() const;
    std::uint64_t IndexLookups() const { return index_.Lookups(); }

    // Answering from the cache: opens the row's body file and checks it against the row.
    // A file whose length differs from a non-zero Content_Length is inconsistent: row and
    // file are dropped and the request goes to the origin. A copy opened for an answer counts
    // as used now.
    CachedAnswer Cache_Answer_Open(const CacheRow& DBCache_Resource, DateTime now);
    // The same with the row's header as Stored_Response_Of reads it, read once by the caller.
    CachedAnswer Cache_Answer_Open(const CacheRow& DBCache_Resource, const StoredResponse& stored, DateTime now);
    // The copy was answered from the cache now: it becomes the most recently used. The index
    // learns of uses in batches (before copies are removed to make room, when the rows are
    // listed, at close).
    void Cache_Resource_Used(const CacheRow& DBCache_Resource, DateTime now);

    // ---- the size limit ----
    // The bytes of all body files may not pass CacheSizeMiB: a copy that would pass it first
    // removes the least recently used complete copies; one that cannot fit is not stored.
    std::int64_t CacheSizeLimit() const; // in octets
    // Of every store of the index.
    std::int64_t StoredBytes();            // the bodies of the complete copies (with those the writer completes)
    std::int64_t BytesBeingStored() const; // the bodies being written, at least their Content-Length
    // What the small bodies kept in memory take, of every store (within CacheMemoryMiB, read
    // at Open: a body of at most MaxHotBodySize is kept once stored or first answered, and
    // answered from memory from then on until it leaves, least recently used first).
    std::int64_t HotBodyBytes() const;

    // How often the stores of this index took a lock they share (for the tests and figures).
    std::uint64_t SharedLocksTaken() const;

    // The status texts of the cache (what the main window's status label shows): each
    // replaces the one before; the sink, when set, is told of each.
    std::string Cache_Status_Show(std::string text);
    const std::string& StatusText() const { return statusText_; }
    void SetStatusSink(std::function<void(const std::string&)> sink) { statusSink_ = std::move(sink); }
    // Lines for the proxy's log: an index that another process holds locked, at most once a
    // minute while it lasts.
    void SetLogSink(std::function<void(const std::string&)> sink) { logSink_ = std::move(sink); }

private:
    // Holds the index's writer lock from the first of nested scopes to the end of the last;
    // the changes counted in it are counted again at its end, once committed.
    class Writing {
    public:
        explicit Writing(CacheStore& store);
        ~Writing();
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;

    private:
        CacheStore& store_;
    };
    // The body of a copy being stored, gathered as it is written for the memory tier.
    struct HotGathering {
        std::int64_t Serial = 0;
        std::string Octets;
    };
    HotBodies& Hot() const;
    // The answer from the copy's body in memory; not Ready when memory does not hold it.
    CachedAnswer HotAnswer(const CacheRow& row, const StoredResponse& stored, const std::shared_ptr<RecentCopy>& copy,
                           DateTime now);
    // The start of the answer of a copy whose body is `length` octets.
    std::string AnswerHeader(const CacheRow& row, const StoredResponse& stored, const std::shared_ptr<RecentCopy>& copy,
                             std::int64_t length, DateTime now);
    // A change of the resource's rows or body files is about to happen (inside Writing).
    void Changing(const std::string& resource);
    // Only the header and times of a copy of the resource are about to change (a 304's renewal).
    void Renewing(const std::string& resource);
    void ChangingAll();
    // The writer lock for a read, when reads must take it (SharedIndex::serialReads).
    std::unique_lock<SharedLock> Reading();
    void SettleStoredBytes();
    bool Connect(std::shared_ptr<SharedIndex> shared); // the statements, recent copies and body files
    // Removes least recently used copies (never the one at `keep`) until `needed` more fits.
    bool MakeRoom(std::int64_t needed, const std::string& keep);
    void FlushUses();
    void DropIncompleteRows();
    std::optional<std::string> Refusal(const RequestHeaderRecord& request, const ResponseHeaderRecord& response,
                                       std::string_view relayedHeader) const;
    std::int64_t ObjectSizeLimit() const;
    std::optional<std::uint64_t> FreeDiskBytes() const;
    std::optional<std::string> NameTheVariant(const std::string& key, const std::vector<std::string>& varyNames,
                                              const std::string& varyValues, CacheNames& names,
                                              std::optional<CacheRow>& previous);
    std::optional<std::string> MakeRoomForVariant(std::vector<CacheRow>& variants);
    std::optional<std::string> MakePlace(const CacheNames& names, const std::optional<CacheRow>& previous,
                                         std::int64_t expected);
    std::optional<std::string> InsertRow(const CacheRow& row, DateTime now);
    bool StillStored(const CacheRow& row); // the index holds this very copy
    CacheRow WithRenewal(const CacheRow& row) const;
    bool Completed(CacheRow& row) const; // complete, or made so by a completion that waits
    bool CompleteHere(const CacheIndexWriter::Completion& completion);
    int OpenBodyFile(const CacheRow& row) const;
    // The body file open in `body` is, with nothing of the resource changing now, the body of
    // the index's row of the copy, and that row has the copy's length and validators.
    bool BodyStillTheCopys(const CacheRow& row, const StoredResponse& stored, const CacheBodyReader& body);
    std::string FileNamedBy(const std::string& path); // the Resource of the row naming it, or ""
    bool AnyRowOf(const std::string& key);            // complete or not, of any store
    void DeleteRowsOfFile(const std::string& path);
    void Drop(int Index, std::string reason);
    std::string LockedReason(std::string reason, DateTime now);

    Settings& settings_;
    CacheStoreHooks hooks_;
    std::string appDir_;
    std::string databasePath_;
    std::string cacheRootPath_;
    CacheIndex index_;
    BodyFiles bodies_;
    std::shared_ptr<SharedIndex> shared_;
    int writeDepth_ = 0;
    std::unique_lock<SharedLock> writeLock_;
    std::vector<std::string> changing_; // resources changed inside Writing
    std::vector<std::string> renewing_; // resources whose copies' headers were renewed inside Writing
    bool changingAll_ = false;
    std::int64_t settledBytes_ = 0;         // of this connection's count of stored bytes, added to the shared one
    std::map<int, BodyWrite> writes_;       // by slot
    std::map<int, HotGathering> gathering_; // of the bodies of writes_ small enough for memory
    bool ownsWriter_ = false;               // this store started the index writer (the first one, by Open)
    RecentCopies recent_;                   // forgets a resource at every change of its rows
    std::string statusText_;
    std::string lastDropReason_;
    std::function<void(const std::string&)> statusSink_;
    std::function<void(const std::string&)> logSink_;
};

} // namespace vp

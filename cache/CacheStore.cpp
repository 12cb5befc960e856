#include "cache/CacheStore.h"

#include "cache/CacheKeyOf.h"
#include "cache/Freshness.h"
#include "cache/SharedIndex.h"
#include "cache/Vary.h"
#include "http/HeaderBlock.h"
#include "http/MessageFraming.h"
#include "http/Text.h"
#include "platform/System.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>

namespace vp {

namespace fs = std::filesystem;
using platform::DbOk;

namespace {

// The comma-separated elements of every value of a field, blanks trimmed, empty ones left out.
std::vector<std::string> Elements(std::string_view recordValue, std::string_view header, std::string_view name)
{
    std::vector<std::string_view> values = HeaderValues(header, name);
    values.push_back(recordValue);
    std::vector<std::string> elements;
    for (std::string_view value : values) {
        while (true) {
            const std::size_t comma = value.find(',');
            const std::string_view element = TrimBlanks(value.substr(0, comma));
            if (!element.empty() && std::find(elements.begin(), elements.end(), element) == elements.end())
                elements.emplace_back(element);
            if (comma == std::string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
    }
    return elements;
}

// The fields the response varies on, from its header block and its record alike.
VaryFields VaryOf(const ResponseHeaderRecord& response, std::string_view relayedHeader)
{
    if (response.Vary.empty())
        return Vary_Fields_Of(relayedHeader);
    return Vary_Fields_Of(std::string(relayedHeader) + "Vary: " + response.Vary + "\r\n");
}

constexpr const char* NewerAnswerStored = "not stored: a newer answer for it came meanwhile and is stored instead";
// A header block without its Date field: what a 304 that only brings a new Date leaves as it was.
std::string WithoutDate(std::string_view header)
{
    std::string out;
    while (!header.empty()) {
        const std::size_t end = header.find('\n');
        const std::string_view line = header.substr(0, end == std::string_view::npos ? header.size() : end + 1);
        if (!IStartsWith(line, "Date:"))
            out += line;
        header.remove_prefix(line.size());
    }
    return out;
}

std::string ErrnoText(int error)
{
    return platform::ErrorText(error);
}

} // namespace

CacheStore::CacheStore(Settings& settings, std::string appDir, CacheStoreHooks hooks)
    : settings_(settings), hooks_(std::move(hooks))
{
    std::error_code ec;
    fs::path dir = fs::absolute(fs::path(appDir), ec);
    if (ec)
        dir = fs::path(appDir);
    appDir_ = dir.lexically_normal().string();
    while (appDir_.size() > 1 && appDir_.back() == '/')
        appDir_.pop_back();
    databasePath_ = appDir_ + "/" + std::string(CacheDatabaseName);
}

CacheStore::~CacheStore()
{
    Close();
}

bool CacheStore::Open()
{
    Close();
    auto shared = std::make_shared<SharedIndex>();
    // Body files kept open by recent copies take at most a sixteenth of the descriptors.
    const std::int64_t descriptors = platform::OpenFileLimit();
    shared->bodyFiles->limit = descriptors < 0 ? 0 : static_cast<std::size_t>(descriptors / 16);
    std::error_code ec;
    if (!fs::is_regular_file(databasePath_, ec))
        return false; // no database file: the proxy runs without a cache
    const int rc = index_.Connect(databasePath_);
    if (rc != DbOk) {
        Cache_Status_Show("Cache database " + databasePath_ + ": " + platform::DbCodeText(rc));
        return false;
    }
    index_.SetUp();
    shared->serialReads = index_.SerialReadsNeeded();
    if (!Connect(shared)) {
        Cache_Status_Show("Cache database " + databasePath_ + ": table Cache is missing or lacks columns (" +
                          index_.ErrorMessage() + ")");
        Close();
        return false;
    }
    if (const auto lastUse = index_.LastUseAndStoredBytes()) {
        shared->lastUse = std::max<std::int64_t>(0, lastUse->first);
        shared->storedBytes = lastUse->second;
    }
    cacheRootPath_ = appDir_ + "/Cache/";
    bodies_.SetRoot(cacheRootPath_);
    shared->hotBodies.SetBudget(std::clamp<std::int64_t>(settings_.CacheMemoryMiB, 0, MaxCacheMemoryMiB) * 1024 * 1024);
    DropIncompleteRows();
    for (std::string& resource : index_.Resources())
        shared->keys.insert(std::move(resource));
    // The index writer, once started (StartWriter), writes what the stores hand over to it.
    shared->indexWriter = std::make_unique<CacheIndexWriter>(*shared);
    // From here on the index is used on the event loop, which must never wait for a lock
    // another process holds: a locked lookup is a miss, a locked store is skipped.
    index_.SetBusyTimeout(0);
    settings_.CacheEnabled = true;
    settings_.HeadEnabled = true;
    return true;
}

std::unique_ptr<CacheStore> CacheStore::OpenSibling(Settings& settings) const
{
    if (!shared_)
        return nullptr;
    auto sibling = std::make_unique<CacheStore>(settings, appDir_, hooks_);
    {
        // Opening reads the schema: under the rollback journal, not while another store commits.
        std::unique_lock<SharedLock> reading;
        if (shared_->serialReads)
            reading = std::unique_lock<SharedLock>(shared_->writer);
        if (sibling->index_.Connect(databasePath_) != DbOk || !sibling->Connect(shared_))
            return nullptr;
    }
    sibling->cacheRootPath_ = cacheRootPath_;
    sibling->bodies_.SetRoot(cacheRootPath_);
    sibling->index_.SetBusyTimeout(0); // as the first store: another process's lock is met at once
    return sibling;
}

bool CacheStore::Connect(std::shared_ptr<SharedIndex> shared)
{
    if (!index_.Prepare())
        return false;
    recent_.Share(std::shared_ptr<const IndexChanges>(shared, &shared->changes), shared->bodyFiles);
    bodies_.Share(shared->bodies); // nothing is open here: Close dropped every body
    shared_ = std::move(shared);
    settledBytes_ = 0;
    return true;
}

CacheStore::Writing::Writing(CacheStore& store) : store_(store)
{
    if (store_.writeDepth_++ == 0 && store_.shared_)
        store_.writeLock_ = std::unique_lock<SharedLock>(store_.shared_->writer);
}

CacheStore::Writing::~Writing()
{
    if (--store_.writeDepth_ != 0)
        return;
    if (store_.shared_) {
        store_.SettleStoredBytes();
        // Committed now: what was read while the changes were under way is not current either.
        for (const std::string& resource : store_.changing_)
            store_.shared_->changes.End(resource);
        for (const std::string& resource : store_.renewing_)
            store_.shared_->changes.End(resource, false);
        if (store_.changingAll_)
            store_.shared_->changes.EndAll();
    }
    store_.changing_.clear();
    store_.renewing_.clear();
    store_.changingAll_ = false;
    if (store_.writeLock_.owns_lock())
        store_.writeLock_.unlock();
}

void CacheStore::Changing(const std::string& resource)
{
    recent_.Forget(resource);
    if (!shared_)
        return;
    shared_->hotBodies.Forget(resource);
    changing_.push_back(resource); // first: End follows even when Begin is the last thing done
    shared_->changes.Begin(resource);
    if (shared_->indexWriter)
        shared_->indexWriter->Cancel(&resource); // its waiting renewals are about the copy as it was
}

void CacheStore::Renewing(const std::string& resource)
{
    recent_.Forget(resource);
    if (!shared_)
        return;
    renewing_.push_back(resource);
    shared_->changes.Begin(resource, false);
}
void CacheStore::ChangingAll()
{
    recent_.Clear();
    if (!shared_ || changingAll_)
        return;
    shared_->hotBodies.Clear();
    changingAll_ = true;
    shared_->changes.BeginAll();
    if (shared_->indexWriter)
        shared_->indexWriter->Cancel(nullptr);
}

bool CacheStore::StartWriter()
{
    if (!IsOpen() || !shared_ || !shared_->indexWriter)
        return false;
    if (shared_->indexWriter->Running())
        return true;
    ownsWriter_ = shared_->indexWriter->Start(databasePath_, cacheRootPath_);
    return ownsWriter_;
}

CacheIndexWriter* CacheStore::Writer() const
{
    return shared_ && shared_->indexWriter && shared_->indexWriter->Running() ? shared_->indexWriter.get() : nullptr;
}

std::unique_lock<SharedLock> CacheStore::Reading()
{
    if (!shared_ || !shared_->serialReads || writeDepth_ > 0)
        return {};
    return std::unique_lock<SharedLock>(shared_->writer);
}

void CacheStore::SettleStoredBytes()
{
    if (!shared_)
        return;
    const std::optional<std::int64_t> total = index_.ConnectionStoredBytes();
    if (!total)
        return;
    shared_->storedBytes += *total - settledBytes_;
    settledBytes_ = *total;
}

void CacheStore::Close()
{
    if (index_.IsOpen()) {
        while (!writes_.empty())
            Drop(writes_.begin()->first, "not stored: the cache was closed before the body ended");
        if (ownsWriter_ && shared_->indexWriter)
            shared_->indexWriter->Stop(); // writes what waits
        FlushUses();
    }
    ownsWriter_ = false;
    recent_.Clear();
    index_.Close();
    shared_.reset();
    settledBytes_ = 0;
}

void CacheStore::DropIncompleteRows()
{
    // Rows left incomplete by an earlier run never got their whole body: drop them with their files.
    platform::Transaction transaction(index_.Db());
    for (const std::string& file : index_.IncompleteFiles())
        bodies_.Remove(file);
    if (index_.DeleteIncompleteRows() == DbOk)
        transaction.Commit();
}

// ---- rows ---------------------------------------------------------------------------------

std::string CacheStore::FileNamedBy(const std::string& path)
{
    const std::unique_lock<SharedLock> reading = Reading();
    return index_.ResourceOfFile(path);
}

void CacheStore::DeleteRowsOfFile(const std::string& path)
{
    if (path.rfind('/') == std::string::npos)
        return;
    const Writing writing(*this);
    for (const std::string& resource : index_.ResourcesOfFile(path))
        Changing(resource);
    recent_.ForgetFile(path);
    index_.DeleteCompleteOfFile(path);
}

bool CacheStore::Resource_Exist_Into_Cache(const RequestHeaderRecord& request, CacheRow& DBCache_Resource,
                                           std::string_view requestHeader)
{
    if (!IsOpen())
        return false;
    // RFC 9111 section 4.1: the variant whose fields the request matches; of several, the
    // most recent (the rows come newest first).
    auto matches = [&](const CacheRow& row) { return Vary_Matches(row.Vary_Values, requestHeader); };
    const std::string& key = CacheKeyOf(request);
    if (!shared_->MayHold(key))
        return false; // never stored: no row to read
    if (const auto* copies = recent_.Find(key)) {
        for (const std::shared_ptr<RecentCopy>& copy : *copies) {
            if (matches(copy->Row)) {
                DBCache_Resource = copy->Row;
                return true;
            }
        }
        return false;
    }
    // Not kept: the complete rows from the index, kept for the next lookup when they were all
    // read (not when a lock ended the reading, nor past the match when they are too many).
    // The stamp before the rows: a change of them from here on makes what is kept out of date.
    const IndexChanges::Stamp readFrom = shared_->changes.Of(key);
    std::vector<CacheRow> rows;
    std::optional<std::size_t> match;
    bool ended = false;
    {
        const std::unique_lock<SharedLock> reading = Reading();
        index_.RowsOf(
            key,
            [&](const CacheRow& row) {
                CacheRow copy = row;
                if (Completed(copy)) {
                    if (!match && matches(copy))
                        match = rows.size();
                    rows.push_back(readFrom.good ? std::move(copy) : WithRenewal(copy));
                }
                return !match || rows.size() <= MaxRecentVariants;
            },
            &ended);
    }
    if (match)
        DBCache_Resource = rows[*match];
    if (ended)
        recent_.Keep(key, std::move(rows), readFrom);
    return match.has_value();
}

// A complete row, or the row of a copy whose completion waits to be written, made complete.
bool CacheStore::Completed(CacheRow& row) const
{
    if (row.Complete)
        return true;
    CacheIndexWriter* writer = Writer();
    const std::optional<std::int64_t> length =
        writer ? writer->Completed(row.Resource, row.Vary_Values, row.Body_Serial) : std::nullopt;
    if (!length)
        return false;
    row.Complete = true;
    row.Content_Length = static_cast<std::int32_t>(*length);
    return true;
}

// The row as a renewal waiting to be written made it.
CacheRow CacheStore::WithRenewal(const CacheRow& row) const
{
    CacheIndexWriter* writer = Writer();
    std::optional<CacheRow> renewed = writer ? writer->Pending(row.Resource, row.Vary_Values) : std::nullopt;
    return renewed && renewed->FullPath() == row.FullPath() ? std::move(*renewed) : row;
}

// Asked after the row's body file was opened: no change of its body files is under way now,
// and the index holds the row still (as a renewal may have made it), so the file opened is its own.
bool CacheStore::StillStored(const CacheRow& row)
{
    if (!shared_->changes.Of(row.Resource).bodiesGood)
        return false;
    CacheRow current;
    return Cache_Variant_Of(row.Resource, row.Vary_Values, current) && SameCopy(current, row);
}

bool CacheStore::BodyStillTheCopys(const CacheRow& row, const StoredResponse& stored, const CacheBodyReader& body)
{
    // What most often moves a copy's row while it is opened is a 304 taken by another loop:
    // it renews the header and the times and leaves the body file as it is, so the copy may
    // still be answered with what this store read of it. Only a strong ETag tells that the
    // file now at the copy's name holds the same octets even if it was stored anew meanwhile
    // (RFC 9110 8.8.1); a removal shows as another file at the name, or none.
    const std::string& tag = stored.Header.ETag;
    if (tag.empty() || tag.rfind("W/", 0) == 0)
        return false;
    // Renewals of the copy may go on meanwhile: only a change of its body files is waited out.
    const IndexChanges::Stamp stamp = shared_->changes.Of(row.Resource);
    if (!stamp.bodiesGood)
        return false;
    CacheRow current;
    if (!Cache_Variant_Of(row.Resource, row.Vary_Values, current) || current.FullPath() != row.FullPath() ||
        current.Content_Length != row.Content_Length)
        return false;
    if (Stored_Response_Of(current).Header.ETag != tag)
        return false;
    const platform::UniqueFd named(Cache_File_Open(current.FullPath(), cacheRootPath_));
    return body.SameLinkedFile(named.Get()) && shared_->changes.BodiesCurrent(row.Resource, stamp);
}

std::shared_ptr<const StoredResponse> CacheStore::Cache_Stored_Response(const CacheRow& row)
{
    if (const std::shared_ptr<RecentCopy> copy = recent_.CopyOf(row))
        return copy->Stored;
    return std::make_shared<const StoredResponse>(Stored_Response_Of(row));
}

bool CacheStore::Cache_Variant_Of(const std::string& Resource, const std::string& varyValues, CacheRow& row)
{
    if (!IsOpen())
        return false;
    const bool renewing = !shared_->changes.Of(Resource).good;
    const std::unique_lock<SharedLock> reading = Reading();
    if (!index_.Variant(Resource, varyValues, row) || !Completed(row))
        return false;
    if (renewing)
        row = WithRenewal(row);
    return true;
}

std::vector<CacheRow> CacheStore::Cache_Rows()
{
    if (!IsOpen())
        return {};
    if (CacheIndexWriter* writer = Writer())
        writer->Flush();
    FlushUses();
    const std::unique_lock<SharedLock> reading = Reading();
    return index_.CompleteRows();
}

bool CacheStore::Cache_Resource_Delete(const CacheRow& DBCache_Resource)
{
    if (!IsOpen())
        return false;
    const Writing writing(*this);
    Changing(DBCache_Resource.Resource);
    bool ok = index_.DeleteComplete(DBCache_Resource.Resource, DBCache_Resource.Vary_Values) == DbOk;
    // A copy whose completion waits: its row goes, and with it the completion.
    if (CacheIndexWriter* writer = Writer();
        ok && index_.Changes() == 0 && writer &&
        writer->Completed(DBCache_Resource.Resource, DBCache_Resource.Vary_Values, DBCache_Resource.Body_Serial))
        ok = index_.DeleteIncomplete(DBCache_Resource.Resource, DBCache_Resource.Vary_Values) == DbOk;
    // The file goes unless a body is being written to it or a row names it still (a copy of
    // the same variant that another store stored meanwhile, in the same place).
    const std::string path = DBCache_Resource.FullPath();
    if (!bodies_.BeingWritten(path) && FileNamedBy(path).empty())
        bodies_.Remove(path);
    return ok;
}

int CacheStore::Cache_Invalidate(const std::string& key)
{
    if (!IsOpen())
        return 0;
    // Without a row of the key (complete or being stored by any store) and a body of it being
    // written here, there is nothing to invalidate: nothing shared is touched.
    const bool storing =
        std::any_of(writes_.begin(), writes_.end(), [&](const auto& entry) { return entry.second.Resource() == key; });
    if (!storing && !AnyRowOf(key))
        return 0;
    const Writing writing(*this);
    Changing(key);
    std::vector<CacheRow> copies;
    index_.RowsOf(key, [&](const CacheRow& row) {
        if (row.Complete)
            copies.push_back(row);
        return true;
    });
    for (const CacheRow& copy : copies)
        Cache_Resource_Delete(copy);
    std::vector<int> slots;
    for (const auto& [slot, write] : writes_)
        if (write.Resource() == key)
            slots.push_back(slot);
    for (int slot : slots)
        Drop(slot, "not stored: a request that changes the resource came meanwhile");
    // Copies other stores are storing lose their rows: their bodies end without one.
    const std::int64_t others = index_.DeleteIncompleteOf(key) == DbOk ? index_.Changes() : 0;
    return static_cast<int>(copies.size() + slots.size() + static_cast<std::size_t>(others));
}

// ---- size -------------------------------------------------------------------------------

std::int64_t CacheStore::CacheSizeLimit() const
{
    return std::clamp<std::int64_t>(settings_.CacheSizeMiB, 0, MaxCacheSizeMiB) * 1024 * 1024;
}

std::int64_t CacheStore::StoredBytes()
{
    if (!IsOpen())
        return 0;
    SettleStoredBytes();
    const CacheIndexWriter* writer = Writer();
    return shared_->storedBytes + (writer ? writer->PendingBytes() : 0);
}

std::int64_t CacheStore::BytesBeingStored() const
{
    return shared_ ? bodies_.BytesBeingStored() : 0;
}

std::int64_t CacheStore::HotBodyBytes() const
{
    return shared_ ? shared_->hotBodies.Bytes() : 0;
}

HotBodies& CacheStore::Hot() const
{
    return shared_->hotBodies;
}

bool CacheStore::MakeRoom(std::int64_t needed, const std::string& keep)
{
    const Writing writing(*this); // every store's bytes hold still meanwhile
    EvictionSource source;
    source.storedBytes = [this] { return StoredBytes(); };
    source.leastUsed = [this] {
        // The copies the writer has yet to complete are in the order of use too.
        if (CacheIndexWriter* writer = Writer())
            for (const CacheIndexWriter::Completion& waiting : writer->TakeAll())
                CompleteHere(waiting);
        FlushUses();
        return index_.LeastUsed();
    };
    source.removeRows = [this](const std::string& path) { DeleteRowsOfFile(path); };
    const Eviction eviction = bodies_.MakeRoom(needed, CacheSizeLimit(), keep, source);
    if (eviction.room && eviction.copies > 0)
        Cache_Status_Show("Cache size : " + ToDecimal(eviction.copies) + " least recently used copies (" +
                          ToDecimal(eviction.bytes) + " octets) removed to stay within CacheSizeMiB " +
                          ToDecimal(settings_.CacheSizeMiB));
    return eviction.room;
}

void CacheStore::Cache_Resource_Used(const CacheRow& DBCache_Resource, DateTime now)
{
    if (!IsOpen())
        return;
    // Kept here and written in batches: a write per answer would cost a cache hit as much
    // as the answer itself. One order for every store's uses: a later use has a higher one.
    std::int64_t order = 0;
    std::size_t pending = 0;
    {
        const std::lock_guard<SharedLock> lock(shared_->usesLock);
        order = ++shared_->lastUse;
        shared_->pendingUses[DBCache_Resource.FullPath()] = {now, order};
        pending = shared_->pendingUses.size();
    }
    recent_.Used(DBCache_Resource.Resource, DBCache_Resource.FullPath(), now, order);
    if (CacheIndexWriter* writer = Writer())
        writer->UsesWaiting();
    else if (pending >= MaxPendingUses)
        FlushUses();
}

// A completion taken over from the writer, written by this store (inside Writing): the body
// moved into place, then its row complete. False when its row is no longer the body's.
bool CacheStore::CompleteHere(const CacheIndexWriter::Completion& completion)
{
    Changing(completion.resource);
    CacheRow row;
    const bool ours = index_.Variant(completion.resource, completion.varyValues, row) && !row.Complete &&
                      row.Body_Serial == completion.serial && row.FullPath() == completion.path;
    const bool moved = ours && (completion.renamed || ::rename(completion.file.c_str(), completion.path.c_str()) == 0);
    if (moved &&
        index_.MarkComplete(completion.resource, completion.varyValues, completion.serial, completion.length) == DbOk &&
        index_.Changes() == 1)
        return true;
    if (!completion.renamed && !moved)
        bodies_.Remove(completion.file);
    return false;
}

// Writes the uses of every store.
void CacheStore::FlushUses()
{
    if (!IsOpen() || !shared_)
        return;
    {
        const std::lock_guard<SharedLock> lock(shared_->usesLock);
        if (shared_->pendingUses.empty())
            return;
    }
    const Writing writing(*this);
    std::map<std::string, std::pair<DateTime, std::int64_t>> uses;
    {
        const std::lock_guard<SharedLock> lock(shared_->usesLock);
        uses.swap(shared_->pendingUses);
    }
    platform::Transaction transaction(index_.Db());
    for (const auto& [path, use] : uses)
        index_.MarkUsed(path, use.first, use.second);
    transaction.Commit();
}

// ---- storing ------------------------------------------------------------------------------

std::int64_t CacheStore::ObjectSizeLimit() const
{
    return std::clamp<std::int64_t>(settings_.MaxObjectSize, 0, MaxObjectSizeCeiling);
}

std::optional<std::string> CacheStore::Refusal(const RequestHeaderRecord& request, const ResponseHeaderRecord& response,
                                               std::string_view relayedHeader) const
{
    if (request.Method != "GET")
        return "not stored: response to a " + (request.Method.empty() ? std::string("non-GET") : request.Method) +
               " request";
    if (std::optional<std::string> why = Storing_Refusal(request, response))
        return why;
    if (HeaderHasToken(relayedHeader, "Cache-Control", "no-store"))
        return "not stored: Cache-Control no-store";
    if (HeaderHasToken(relayedHeader, "Cache-Control", "private"))
        return "not stored: Cache-Control private";
    if (response.Set_Cookie_Count > 0 || HeaderValue(relayedHeader, "Set-Cookie") ||
        HeaderValue(relayedHeader, "Set-Cookie2"))
        return "not stored: it sets a cookie (Set-Cookie)";
    if (VaryOf(response, relayedHeader).Any)
        return "not stored: Vary: * (no later request can be shown to match it)";
    for (const std::string& element : Elements(response.Content_Encoding, relayedHeader, "Content-Encoding"))
        if (!IEquals(element, "identity"))
            return "not stored: Content-Encoding " + element;
    // RFC 9112 sections 6.1 and 7: only the chunked coding is taken off on the way; a body still
    // under another transfer coding is not the content the cached answer would say it is.
    for (const std::string& coding : TransferCodings(relayedHeader))
        if (coding != "chunked" && coding != "identity")
            return "not stored: Transfer-Encoding " + coding;
    const std::string& key = CacheKeyOf(request);
    if (key.empty())
        return "not stored: the request has no URL";
    if (Cache_Key_Bare_Query(key))
        return "not stored: a query right behind the last \"/\" is never answered from the cache";
    const std::int64_t limit = ObjectSizeLimit();
    if (response.Content_Length > limit)
        return "not stored: " + ToDecimal(response.Content_Length) + " octets exceed MaxObjectSize " + ToDecimal(limit);
    if (key.size() + cacheRootPath_.size() > MaxCachePathLength)
        return "not stored: the URL is too long for the cache folder";
    return std::nullopt;
}

StoreOutcome CacheStore::Cache_Resource_Append(int Index, const RequestHeaderRecord& request,
                                               const ResponseHeaderRecord& response, std::string_view relayedHeader,
                                               DateTime now, std::optional<DateTime> requestTime,
                                               std::string_view requestHeader)
{
    StoreOutcome out;
    auto refuse = [&out](std::string reason) {
        out.Reason = std::move(reason);
        return out;
    };
    if (!IsOpen())
        return refuse("not stored: the cache database is not open");
    // A new response on the slot: whatever body the slot was still storing did not end whole.
    if (writes_.count(Index) != 0)
        Drop(Index, "not stored: a new response began on the connection before the body ended");
    // Decided from the response alone, before anything the stores share is touched.
    if (std::optional<std::string> why = Refusal(request, response, relayedHeader))
        return refuse(std::move(*why));
    // The index writer falls behind: the response is relayed without being stored meanwhile.
    if (CacheIndexWriter* writer = Writer(); writer && writer->Waiting() > writer->WaitingLimit())
        return refuse("not stored: cache busy");
    const Writing writing(*this);
    Changing(CacheKeyOf(request)); // whatever happens below may change its rows

    const std::string& key = CacheKeyOf(request);
    const std::vector<std::string> varyNames = VaryOf(response, relayedHeader).Names;
    const std::string varyValues = Vary_Values_Of(varyNames, requestHeader);
    std::string why;
    std::optional<CacheNames> names = Cache_Names_Derive(key, cacheRootPath_, &why);
    if (!names)
        return refuse("not stored: " + why);
    // RFC 9111 section 4: the newest response is the one to reuse. A body of the same variant
    // still arriving, on any connection, is of an older one: it is stored no further, and its
    // row and file go now, before this copy takes their place.
    if (const std::optional<std::string> older = bodies_.Supersede(key, varyValues)) {
        CacheRow row;
        if (index_.Variant(key, varyValues, row) && !row.Complete)
            bodies_.Remove(IncomingPath(*older, row.Body_Serial));
        index_.DeleteIncomplete(key, varyValues);
    }
    std::optional<CacheRow> previous; // the copy this one replaces
    if (std::optional<std::string> no = NameTheVariant(key, varyNames, varyValues, *names, previous))
        return refuse(std::move(*no));
    const std::int64_t expected =
        HeaderValue(relayedHeader, "Transfer-Encoding") ? 0 : std::max(0, response.Content_Length);
    if (std::optional<std::string> no = MakePlace(*names, previous, expected))
        return refuse(std::move(*no));

    const std::string path = names->FullPath();
    const std::int64_t serial = ++shared_->lastUse; // one order for every store: never the serial of another body
    int error = 0;
    std::optional<BodyWrite> write = bodies_.Create(path, serial, key, varyValues, expected, now, &error);
    if (!write)
        return refuse("not stored: cannot create " + path + ": " + ErrnoText(error));
    Cache_Status_Show("Cache_Resource_Append ... " + key);

    CacheRow row = Cache_Row_Insertion(key, *names, now);
    Cache_Row_Update(row, response);
    row.Request_Time = requestTime && *requestTime <= now ? *requestTime : now;
    row.Response_Header = std::string(relayedHeader);
    row.Vary_Values = varyValues;
    row.Complete = false;
    row.Last_Used = now;
    row.Use_Order = serial;
    row.Body_Serial = serial;
    {
        const std::unique_lock<std::shared_mutex> lock(shared_->keysLock);
        shared_->keys.insert(key);
    }
    if (std::optional<std::string> no = InsertRow(row, now))
        return refuse(std::move(*no)); // `write` abandons the file as it goes

    writes_[Index] = std::move(*write);
    if (Hot().Takes(expected)) {
        HotGathering& gathering = gathering_[Index];
        gathering.Serial = row.Body_Serial;
        gathering.Octets.reserve(static_cast<std::size_t>(expected));
    }
    Cache_Status_Show("Cache_Resource_Append ... " + ToDecimal(static_cast<std::int64_t>(names->FolderText.size())) +
                      "/" + ToDecimal(static_cast<std::int64_t>(names->RO_Name.size())));
    out.Stored = true;
    out.LocalPath = path;
    return out;
}

// The name of the body file of the variant (in `names`) and the stored copy it replaces;
// the reason when it cannot be stored.
std::optional<std::string> CacheStore::NameTheVariant(const std::string& key, const std::vector<std::string>& varyNames,
                                                      const std::string& varyValues, CacheNames& names,
                                                      std::optional<CacheRow>& previous)
{
    // The variants stored for the key: the one this copy replaces, and the others it joins.
    std::vector<CacheRow> variants;
    index_.RowsOf(key, [&](const CacheRow& row) {
        variants.push_back(row);
        Completed(variants.back()); // whole but not yet written: as good as complete
        return true;
    });
    // Variants selected by other fields than this answer names: the origin changed how it
    // chooses, so they are not to be trusted any more.
    std::erase_if(variants, [&](const CacheRow& other) {
        if (!other.Complete || Vary_Names_In(other.Vary_Values) == varyNames)
            return false;
        Cache_Resource_Delete(other);
        return true;
    });
    const auto found = std::find_if(variants.begin(), variants.end(),
                                    [&](const CacheRow& row) { return row.Vary_Values == varyValues; });
    if (found != variants.end())
        previous = *found;
    else if (std::optional<std::string> full = MakeRoomForVariant(variants))
        return full;
    // Each variant has a body file of its own: the first one the plain name, the others that
    // name with "%V" and the lowest number no other variant's file has, which escaping never
    // writes, so names stay one-to-one.
    if (previous && previous->RW_Path == names.RW_Path) {
        names.RW_Name = previous->RW_Name;
    } else if (!varyValues.empty()) {
        std::set<std::string> taken;
        for (const CacheRow& row : variants)
            if (row.RW_Path == names.RW_Path)
                taken.insert(row.RW_Name);
        const std::string plain = names.RW_Name;
        for (int n = 1;; ++n) {
            if (n > MaxVariants)
                return "not stored: " + ToDecimal(MaxVariants) + " variants of it are being stored";
            names.RW_Name = plain + "%V" + ToDecimal(n);
            if (taken.count(names.RW_Name) == 0 && !bodies_.BeingWritten(names.FullPath()))
                break;
        }
    }
    const std::string path = names.FullPath();
    if (path.size() > MaxCachePathLength)
        return "not stored: its file path is too long";
    if (const std::string other = FileNamedBy(path); !other.empty() && other != key)
        return "not stored: its file name is taken by " + other;
    return std::nullopt;
}

// A resource keeps at most MaxVariants variants, so that a client that changes a field Vary
// names at every request costs a row and a file for each only up to that bound: before a new
// one is stored, the least recently used complete ones go until it fits. Variants still being
// stored are never removed; when they alone fill the bound, the new one is not stored.
std::optional<std::string> CacheStore::MakeRoomForVariant(std::vector<CacheRow>& variants)
{
    if (variants.size() < static_cast<std::size_t>(MaxVariants))
        return std::nullopt;
    // The order of use the index will have: a use not yet written is newer than the row's.
    auto lastUse = [this](const CacheRow& row) {
        const std::lock_guard<SharedLock> lock(shared_->usesLock);
        const auto pending = shared_->pendingUses.find(row.FullPath());
        return pending == shared_->pendingUses.end() ? row.Use_Order : std::max(row.Use_Order, pending->second.second);
    };
    std::vector<std::pair<std::int64_t, std::size_t>> complete; // order of use, index in `variants`
    for (std::size_t k = 0; k < variants.size(); ++k)
        if (variants[k].Complete)
            complete.emplace_back(lastUse(variants[k]), k);
    std::sort(complete.begin(), complete.end());
    const std::size_t excess = variants.size() - static_cast<std::size_t>(MaxVariants) + 1;
    if (complete.size() < excess)
        return "not stored: " + ToDecimal(MaxVariants) + " variants of it are being stored";
    std::vector<bool> removed(variants.size(), false);
    for (std::size_t k = 0; k < excess; ++k) {
        Cache_Resource_Delete(variants[complete[k].second]);
        removed[complete[k].second] = true;
    }
    std::vector<CacheRow> kept;
    for (std::size_t k = 0; k < variants.size(); ++k)
        if (!removed[k])
            kept.push_back(std::move(variants[k]));
    variants = std::move(kept);
    return std::nullopt;
}

std::optional<std::uint64_t> CacheStore::FreeDiskBytes() const
{
    if (hooks_.FreeSpace)
        return hooks_.FreeSpace(cacheRootPath_);
    std::error_code ec;
    const fs::space_info space = fs::space(fs::is_directory(cacheRootPath_, ec) ? cacheRootPath_ : appDir_, ec);
    if (ec)
        return std::nullopt;
    return space.available;
}

// The folders of the body file made, the copy it replaces gone, room for `expected` octets
// made and nothing left at the file's path; the reason when not.
std::optional<std::string> CacheStore::MakePlace(const CacheNames& names, const std::optional<CacheRow>& previous,
                                                 std::int64_t expected)
{
    const std::optional<std::uint64_t> freeBytes = FreeDiskBytes();
    if (!freeBytes || *freeBytes < MinFreeCacheDisk)
        return "not stored: less than 512 MiB free on the disk of the cache";
    std::vector<std::string> removed;
    std::string why;
    const bool made = bodies_.MakeFolders(names, &removed, &why);
    for (const std::string& file : removed)
        DeleteRowsOfFile(file); // their copies were in the way of a folder
    if (!made) {
        Cache_Status_Show("Cache_Resource_Append : CreateLocal_Path Error... ");
        return "not stored: " + why;
    }
    // The copy this one replaces, wherever its file was; its row takes the new values later.
    std::string replaced;
    std::int64_t replacedBytes = 0;
    if (previous) {
        bodies_.Remove(previous->FullPath());
        replaced = previous->FullPath();
        replacedBytes = previous->Complete ? std::max(0, previous->Content_Length) : 0;
    }
    if (!MakeRoom(expected - replacedBytes, replaced))
        return "not stored: " + ToDecimal(expected) + " octets do not fit into CacheSizeMiB " +
               ToDecimal(settings_.CacheSizeMiB) + " beside the bodies being stored";
    // A file that no row names and no slot writes counts as absent.
    if (std::string inTheWay = bodies_.ClearPlace(names.FullPath()); !inTheWay.empty())
        return "not stored: " + inTheWay;
    return std::nullopt;
}

// The row of a copy being stored, in place of any of the same variant; the reason when not.
std::optional<std::string> CacheStore::InsertRow(const CacheRow& row, DateTime now)
{
    {
        const std::lock_guard<SharedLock> lock(shared_->usesLock);
        shared_->pendingUses.erase(row.FullPath()); // a use of the copy this one replaces
    }
    int rc = index_.Insert(row);
    std::string message = rc == DbOk ? std::string() : index_.ErrorMessage();
    if (platform::IsDuplicateKey(rc)) {
        // A row of this key is there already (a copy being replaced, or one whose file went
        // away): it takes the new values, as if it had just been inserted.
        rc = index_.Update(row);
        message = rc == DbOk ? std::string() : index_.ErrorMessage();
        if (rc == DbOk && index_.Changes() != 1) {
            rc = platform::DbDone;
            message = "the row to update was not found";
        }
    }
    if (rc == DbOk)
        return std::nullopt;
    Cache_Status_Show("Cache_Resource_Append Error : " + ToDecimal(rc) + " - " + message);
    if (platform::IsBusy(rc))
        return LockedReason("not stored: the cache index is locked by another process", now);
    return "not stored: the cache index refused the row (" + message + ")";
}

StoreOutcome CacheStore::Store_Resource(std::string_view typed, const RequestHeaderRecord& slot1Request,
                                        const ResponseHeaderRecord& slot1Response, std::string_view slot1Header,
                                        DateTime now)
{
    std::string_view text = TrimBlanks(typed);
    if (IStartsWith(text, "http://"))
        text.remove_prefix(7);
    if (text.empty() || text != CacheKeyOf(slot1Request)) {
        StoreOutcome out;
        out.Reason = "not stored: \"" + std::string(text) + "\" is not the request of slot 1";
        return out;
    }
    return Cache_Resource_Append(1, slot1Request, slot1Response, slot1Header, now);
}

bool CacheStore::Clear_Cache()
{
    if (!IsOpen())
        return false;
    const Writing writing(*this);
    ChangingAll();
    while (!writes_.empty())
        Drop(writes_.begin()->first, "not stored: the cache was cleared");
    std::error_code ec;
    fs::create_directories(cacheRootPath_, ec);
    const std::string script = appDir_ + "/" + std::string(CacheCleanScriptName);
    bool started = false;
    if (fs::is_regular_file(script, ec)) {
        started = hooks_.StartCleanScript
                      ? hooks_.StartCleanScript(script, cacheRootPath_)
                      : platform::StartDetached("/bin/sh", {script, cacheRootPath_}, cacheRootPath_);
    }
    // Bodies other stores are writing lose their rows too: they end without one.
    {
        const std::unique_lock<std::shared_mutex> lock(shared_->keysLock);
        shared_->keys.clear();
    }
    if (index_.DeleteAll() != DbOk) {
        Cache_Status_Show("Clear Cache : " + index_.ErrorMessage());
        return false;
    }
    Cache_Status_Show(started ? "Clear Cache : index emptied, Cache_Clean.bat empties the cache folder"
                              : "Clear Cache : index emptied, Cache_Clean.bat did not run");
    return true;
}

// ---- body files ---------------------------------------------------------------------------

void CacheStore::Drop(int Index, std::string reason)
{
    const auto it = writes_.find(Index);
    if (it == writes_.end())
        return;
    const Writing writing(*this);
    BodyWrite write = std::move(it->second);
    writes_.erase(it);
    gathering_.erase(Index);
    Changing(write.Resource());
    // A superseded body's row went with it (Cache_Resource_Append); the row of its variant now
    // is the newer copy's.
    if (index_.IsOpen() && !write.Superseded())
        index_.DeleteIncomplete(write.Resource(), write.VaryValues());
    write.Abandon();
    lastDropReason_ = std::move(reason);
}

bool CacheStore::Cache_Body_Write(int Index, std::string_view body, DateTime now)
{
    const auto it = writes_.find(Index);
    if (it == writes_.end())
        return false;
    BodyWrite& write = it->second;
    if (write.Superseded()) {
        Drop(Index, NewerAnswerStored);
        return false;
    }
    if (body.empty())
        return true;
    if (write.Expected() > 0) // never more than the response said it carries
        body = body.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, write.Expected() - write.Written())));
    const std::int64_t limit = ObjectSizeLimit();
    const std::int64_t written = write.Written() + static_cast<std::int64_t>(body.size());
    if (written > limit) {
        Drop(Index, "not stored: the body passed MaxObjectSize " + ToDecimal(limit));
        return false;
    }
    // A body of unknown length takes its room as it comes, reserved under the lock that made it.
    if (written > write.Reserved()) {
        const Writing writing(*this);
        if (!MakeRoom(written - write.Reserved(), write.Path())) {
            Drop(Index, "not stored: the body passed CacheSizeMiB " + ToDecimal(settings_.CacheSizeMiB));
            return false;
        }
        write.Reserve(written);
    }
    if (!write.Append(body, now)) {
        Drop(Index, write.Superseded() ? NewerAnswerStored : "not stored: writing the body file failed");
        return false;
    }
    if (const auto gathering = gathering_.find(Index); gathering != gathering_.end()) {
        if (write.Written() > MaxHotBodySize)
            gathering_.erase(gathering); // too big for memory: sent from its file
        else
            gathering->second.Octets += body;
    }
    return true;
}

StoreOutcome CacheStore::Cache_Body_Finish(int Index)
{
    StoreOutcome out;
    const auto it = writes_.find(Index);
    if (it == writes_.end()) {
        out.Reason = "not stored: no body was being stored on this connection";
        return out;
    }
    auto drop = [&](std::string reason) {
        out.Reason = reason;
        Drop(Index, std::move(reason));
        return out;
    };
    BodyWrite& write = it->second;
    if (write.Superseded())
        return drop(NewerAnswerStored);
    if (write.Expected() > 0 && write.Written() != write.Expected())
        return drop("not stored: the body ended after " + ToDecimal(write.Written()) + " of " +
                    ToDecimal(write.Expected()) + " octets");
    if (const std::string failed = write.Close(); !failed.empty()) // a newer body may have taken its place
        return drop(write.Superseded() ? std::string(NewerAnswerStored) : "not stored: " + failed);
    // The octets just written whole are the body of the copy of this serial.
    auto gathered = gathering_.extract(Index);
    auto keepHot = [&] {
        if (gathered)
            Hot().Keep(write.Resource(), write.VaryValues(), static_cast<std::uint64_t>(gathered.mapped().Serial),
                       std::make_shared<const std::string>(std::move(gathered.mapped().Octets)));
    };
    if (CacheIndexWriter* writer = Writer()) {
        // The writer moves the body into place and completes its row; from here on every store
        // answers the copy as complete (Completed), and what they kept of the resource before
        // is out of date.
        if (write.Superseded())
            return drop(NewerAnswerStored);
        out.Stored = true;
        out.LocalPath = write.Path();
        keepHot();
        const std::string resource = write.Resource();
        writer->Complete(
            {resource, write.VaryValues(), write.Serial(), write.Written(), write.FilePath(), write.Path()});
        write.Keep();
        writes_.erase(it);
        recent_.Forget(resource);
        shared_->changes.Begin(resource);
        shared_->changes.End(resource);
        return out;
    }
    const Writing writing(*this);
    if (write.Superseded()) // meanwhile: the row of the variant is the newer copy's
        return drop(NewerAnswerStored);
    Changing(write.Resource());
    if (!write.MoveIntoPlace())
        return drop("not stored: the body file could not be renamed into place: " + ErrnoText(errno));
    const int rc = index_.MarkComplete(write.Resource(), write.VaryValues(), write.Serial(), write.Written());
    if (platform::IsBusy(rc))
        return drop(LockedReason("not stored: the cache index was locked by another process when the body ended",
                                 write.LastWrite()));
    if (rc != DbOk || index_.Changes() != 1)
        return drop("not stored: its row went away while the body arrived");
    out.Stored = true;
    out.LocalPath = write.Path();
    keepHot();
    write.Keep();
    writes_.erase(it);
    return out;
}

void CacheStore::Cache_Body_Abandon(int Index)
{
    Drop(Index, "not stored: the body did not arrive whole");
}

std::vector<int> CacheStore::Cache_Files_Watchdog(DateTime now, std::int64_t stallSeconds)
{
    std::vector<int> stalled;
    for (const auto& [slot, write] : writes_)
        if (write.StalledFor(now, stallSeconds))
            stalled.push_back(slot);
    for (int slot : stalled)
        Drop(slot, "not stored: no data for " + ToDecimal(stallSeconds) + " s");
    return stalled;
}

int CacheStore::CacheFileNumber(int Index) const
{
    const auto it = writes_.find(Index);
    return it == writes_.end() ? 0 : it->second.FileNumber();
}

int CacheStore::OpenCacheFileCount() const
{
    return bodies_.OpenCount();
}

int CacheStore::LowestFreeFileNumber() const
{
    return bodies_.LowestFreeFileNumber();
}

std::optional<DateTime> CacheStore::LastCacheWrite(int Index) const
{
    const auto it = writes_.find(Index);
    if (it == writes_.end())
        return std::nullopt;
    return it->second.LastWrite();
}

// ---- answering ----------------------------------------------------------------------------

CachedAnswer CacheStore::Cache_Answer_Open(const CacheRow& DBCache_Resource, DateTime now)
{
    return Cache_Answer_Open(DBCache_Resource, Stored_Response_Of(DBCache_Resource), now);
}

// A body in memory is the copy's when it was kept under the row's serial; the row is still the
// index's as for a file.
CachedAnswer CacheStore::HotAnswer(const CacheRow& row, const StoredResponse& stored,
                                   const std::shared_ptr<RecentCopy>& copy, DateTime now)
{
    CachedAnswer answer;
    HotBodies::Body body = Hot().Find(row.Resource, row.Vary_Values, static_cast<std::uint64_t>(row.Body_Serial));
    if (!body || (row.Content_Length != 0 && row.Content_Length != static_cast<std::int64_t>(body->size())) ||
        !(copy ? recent_.Current(*copy) : StillStored(row)))
        return answer;
    Cache_Resource_Used(row, now);
    answer.Header = AnswerHeader(row, stored, copy, static_cast<std::int64_t>(body->size()), now);
    answer.Body.Adopt(std::move(body));
    answer.outcome = CachedAnswer::Outcome::Ready;
    answer.Reason = "served from the cache (from memory)";
    return answer;
}

std::string CacheStore::AnswerHeader(const CacheRow& row, const StoredResponse& stored,
                                     const std::shared_ptr<RecentCopy>& copy, std::int64_t length, DateTime now)
{
    if (!copy)
        return Cache_Header_Create(row, stored, length, now) + "\r\n";
    if (copy->HeaderStart.empty())
        copy->HeaderStart = Cache_Header_Start(copy->Row, *copy->Stored);
    return Cache_Header_Finish(copy->HeaderStart, *copy->Stored, length, now) + "\r\n";
}

CachedAnswer CacheStore::Cache_Answer_Open(const CacheRow& DBCache_Resource, const StoredResponse& stored, DateTime now)
{
    const std::shared_ptr<RecentCopy> copy = recent_.CopyOf(DBCache_Resource);
    if (CachedAnswer hot = HotAnswer(DBCache_Resource, stored, copy, now); hot.outcome == CachedAnswer::Outcome::Ready)
        return hot;
    CachedAnswer answer;
    // A recent copy keeps its body file open: while the file is still in its folder (a file
    // removed or replaced there has no link left), the answer reads a descriptor of it.
    bool opened = false;
    if (copy && copy->Body.IsOpen()) {
        struct stat st {};
        if (::fstat(copy->Body.Get(), &st) == 0 && st.st_nlink > 0 && S_ISREG(st.st_mode))
            opened = answer.Body.Adopt(::fcntl(copy->Body.Get(), F_DUPFD_CLOEXEC, 0), st.st_size);
        else
            recent_.DropBody(*copy);
    }
    if (!opened) {
        const int fd = OpenBodyFile(DBCache_Resource);
        if (fd < 0 && errno == ENOENT) {
            answer.outcome = CachedAnswer::Outcome::Missing;
            answer.Reason = "forwarded: the cached body file is missing";
            return answer;
        }
        opened = answer.Body.Adopt(fd);
        if (opened && copy)
            recent_.KeepBody(*copy, ::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
    // Another store may have begun to change the copy since its row was read here: the file
    // just opened may be one it is replacing or removing. Such a copy is neither answered nor
    // judged (IndexChanges).
    if (!(copy ? recent_.Current(*copy) : StillStored(DBCache_Resource)) &&
        !BodyStillTheCopys(DBCache_Resource, stored, answer.Body)) {
        answer.Body.Close();
        answer.outcome = CachedAnswer::Outcome::Missing;
        answer.Reason = "forwarded: the copy changed while it was opened";
        return answer;
    }
    const std::int64_t length = opened ? answer.Body.Length() : 0;
    const std::int32_t expected = DBCache_Resource.Content_Length;
    if (!opened || length > MaxObjectSizeCeiling || (expected != 0 && expected != length)) {
        answer.Body.Close();
        Cache_Resource_Delete(DBCache_Resource);
        answer.outcome = CachedAnswer::Outcome::Inconsistent;
        answer.Reason = "forwarded: the cached body (" + ToDecimal(length) + " octets) does not match its row (" +
                        ToDecimal(expected) + "); the copy was dropped";
        return answer;
    }
    Cache_Resource_Used(DBCache_Resource, now);
    answer.outcome = CachedAnswer::Outcome::Ready;
    answer.Header = AnswerHeader(DBCache_Resource, stored, copy, length, now);
    answer.Reason = "served from the cache";
    // First read of a small copy: its octets stay in memory for the next answers, this one too.
    if (Hot().Takes(length)) {
        if (std::optional<std::string> octets = answer.Body.ReadWhole()) {
            auto body = std::make_shared<const std::string>(std::move(*octets));
            Hot().Keep(DBCache_Resource.Resource, DBCache_Resource.Vary_Values,
                       static_cast<std::uint64_t>(DBCache_Resource.Body_Serial), body);
            answer.Body.Adopt(std::move(body));
        }
    }
    return answer;
}

// The copy's body file; while its completion waits, wherever the writer has it now.
int CacheStore::OpenBodyFile(const CacheRow& row) const
{
    if (CacheIndexWriter* writer = Writer()) {
        const std::string file = writer->FileOf(row.Resource, row.Vary_Values, row.Body_Serial);
        if (!file.empty()) {
            const int fd = Cache_File_Open(file, cacheRootPath_);
            if (fd >= 0 || errno != ENOENT)
                return fd;
            // moved into place meanwhile
        }
    }
    return Cache_File_Open(row.FullPath(), cacheRootPath_);
}

// At most once a minute over all the stores of the index.
std::string CacheStore::LockedReason(std::string reason, DateTime now)
{
    constexpr std::int64_t LogEverySeconds = 60;
    std::int64_t logged = shared_->lockLogged.load();
    const std::int64_t since = logged == SharedIndex::NeverLogged ? LogEverySeconds : AgeSeconds(DateTime{logged}, now);
    if (logSink_ && (since >= LogEverySeconds || since < 0) && // < 0: the clock was set back
        shared_->lockLogged.compare_exchange_strong(logged, now.seconds)) {
        logSink_("Cache: " + reason + " (" + databasePath_ +
                 "); responses are not stored while it lasts (told at most once a minute)");
    }
    return reason;
}

bool CacheStore::Cache_Resource_Refresh(CacheRow& DBCache_Resource, std::string_view notModifiedHeader,
                                        DateTime requestTime, DateTime now, std::string* reason,
                                        std::string_view requestHeader)
{
    auto refuse = [&](std::string why) {
        if (reason)
            *reason = std::move(why);
        return false;
    };
    ResponseHeaderRecord answer;
    bool isHeader = false;
    std::int32_t headerLength = 0;
    if (!Response_Header_Parse(answer, std::string(notModifiedHeader) + "\r\n", isHeader, headerLength, nullptr) ||
        !isHeader)
        return refuse("the 304 answer could not be read");
    // RFC 9111 4.3.4: a 304 whose validator is another than the copy's is not about it.
    const StoredResponse stored = Stored_Response_Of(DBCache_Resource);
    if (!answer.ETag.empty() && !ETag_Weak_Match(answer.ETag, stored.Header.ETag))
        return refuse("the 304 answer names ETag " + answer.ETag + ", not the copy's");
    if (answer.ETag.empty() && answer.Last_Modified_Exist && stored.Header.Last_Modified_Exist &&
        answer.Last_Modified != stored.Header.Last_Modified)
        return refuse("the 304 answer names another Last-Modified than the copy's");
    // The 304 confirms the representation that the conditional GET named by the copy's
    // validators, so it updates the stored copy that has those validators (RFC 9111 4.3.4),
    // also when another validation refreshed that copy while this one was on its way; a copy
    // replaced by another version meanwhile is left alone.
    CacheIndexWriter* writer = Writer(); // hands the renewal over; without it, written here
    std::optional<Writing> writing;
    if (!writer)
        writing.emplace(*this);
    const IndexChanges::Stamp readFrom = shared_->changes.Of(DBCache_Resource.Resource);
    CacheRow current;
    if (!Cache_Variant_Of(DBCache_Resource.Resource, DBCache_Resource.Vary_Values, current) ||
        current.FullPath() != DBCache_Resource.FullPath())
        return refuse("the copy changed meanwhile");
    const StoredResponse held = Stored_Response_Of(current);
    const bool sameETag =
        held.Header.ETag.empty() ? stored.Header.ETag.empty() : ETag_Weak_Match(held.Header.ETag, stored.Header.ETag);
    if (!sameETag || held.Header.Last_Modified_Exist != stored.Header.Last_Modified_Exist ||
        (held.Header.Last_Modified_Exist && held.Header.Last_Modified != stored.Header.Last_Modified))
        return refuse("the copy changed meanwhile");
    CacheRow row = current;
    row.Response_Header = Cache_Header_Merge(current.Response_Header, notModifiedHeader);
    ResponseHeaderRecord merged;
    Response_Header_Parse(merged, row.Response_Header + "\r\n", isHeader, headerLength, nullptr);
    Cache_Row_Update(row, merged);
    row.Content_Length = current.Content_Length; // the body stays what it was
    row.Date_Stored = now;
    row.Request_Time = requestTime <= now ? requestTime : now;
    // RFC 9111 4.1: a Vary the 304 brings selects from now on. The origin chose this copy for
    // the request that validated it, so the copy becomes the variant of that request's values.
    const VaryFields vary = Vary_Fields_Of(row.Response_Header);
    if (vary.Any)
        return refuse("the 304 answer says Vary: *");
    const bool revaried = vary.Names != Vary_Names_In(current.Vary_Values);
    if (writer && !revaried) {
        recent_.Forget(row.Resource);
        const bool timesOnly = WithoutDate(row.Response_Header) == WithoutDate(current.Response_Header);
        if (!writer->Renew(row, readFrom, timesOnly))
            return refuse("the copy changed meanwhile");
        DBCache_Resource = std::move(row);
        return true;
    }
    // Another variant's row from now on: written here, as a change of the resource.
    if (!writing)
        writing.emplace(*this);
    // A copy whose completion still waits is completed here first: its row changes its key.
    if (std::optional<CacheIndexWriter::Completion> waiting =
            writer ? writer->Take(current.Resource, current.Vary_Values, current.Body_Serial) : std::nullopt)
        if (!CompleteHere(*waiting))
            return refuse("the copy could not be completed (" + index_.ErrorMessage() + ")");
    if (revaried) {
        Changing(row.Resource);
        row.Vary_Values = Vary_Values_Of(vary.Names, requestHeader);
        CacheRow older;
        if (Cache_Variant_Of(row.Resource, row.Vary_Values, older)) // superseded by the copy just validated
            Cache_Resource_Delete(older);
    }
    Renewing(row.Resource);
    platform::Transaction transaction(index_.Db());
    if (revaried &&
        (index_.RenameVariant(row.Resource, current.Vary_Values, row.Vary_Values) != DbOk || index_.Changes() != 1))
        return refuse("the cache index refused the update (" + index_.ErrorMessage() + ")");
    if (index_.Update(row) != DbOk || index_.Changes() != 1 || transaction.Commit() != DbOk)
        return refuse("the cache index refused the update (" + index_.ErrorMessage() + ")");
    DBCache_Resource = std::move(row);
    return true;
}

bool CacheStore::AnyRowOf(const std::string& key)
{
    const std::unique_lock<SharedLock> reading = Reading();
    bool ended = false;
    bool any = false;
    index_.RowsOf(
        key,
        [&](const CacheRow&) {
            any = true;
            return false;
        },
        &ended);
    return any || !ended; // a read that failed (the index locked elsewhere) counts as a row: the writer decides
}

std::uint64_t CacheStore::SharedLocksTaken() const
{
    return shared_ ? shared_->LocksTaken() : 0;
}

std::string CacheStore::Cache_Status_Show(std::string text)
{
    statusText_ = text;
    if (statusSink_)
        statusSink_(statusText_);
    return text;
}

} // namespace vp

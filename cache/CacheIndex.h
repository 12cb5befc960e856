// The cache index: the table `Cache` of "veskProxyS.mdb" on one SQLite connection, and every
// statement the cache runs on it. Each store of the cache has one, used on its own thread. The
// rows are read and written by one table of the columns (IndexColumns in the .cpp), from which
// the statements' column lists and the row codec are made, so that a column is named once.
// Nothing here decides what is stored or answered, nor takes a lock between connections: the
// callers do (CacheStore).
#pragma once

#include "cache/CacheRow.h"
#include "http/HttpDate.h"
#include "platform/Database.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vp {

class CacheIndex {
public:
    CacheIndex() = default;
    ~CacheIndex() { Close(); }
    CacheIndex(const CacheIndex&) = delete;
    CacheIndex& operator=(const CacheIndex&) = delete;

    // Opens the connection (the file must exist); DbOk or the SQLite code.
    int Connect(const std::string& databasePath);
    // The first store's start-up: the write-ahead log when it can be had (SerialReadsNeeded tells
    // when not), the columns and indexes of this version added to an older file.
    void SetUp();
    bool SerialReadsNeeded(); // no write-ahead log: a writer's commit waits for every reader
    // The statements, and the temp triggers that count this connection's stored bytes. False
    // when the table lacks what they name (ErrorMessage says what).
    bool Prepare();
    void Close();
    bool IsOpen() const { return db_.IsOpen(); }
    // A lock held by another process is met at once (0) from the start-up's end on.
    void SetBusyTimeout(int milliseconds) { db_.SetBusyTimeout(milliseconds); }

    // ---- reads ----
    // The rows of a resource, newest first, each handed to `each` until it returns false;
    // `ended`: every row was read (no lock nor error ended the reading).
    void RowsOf(const std::string& resource, const std::function<bool(const CacheRow&)>& each, bool* ended = nullptr);
    // The row of one variant, complete or not; false when there is none.
    bool Variant(const std::string& resource, const std::string& varyValues, CacheRow& row);
    std::string ResourceOfFile(const std::string& path);               // of a row naming the body file, or ""
    std::vector<std::string> ResourcesOfFile(const std::string& path); // of every row naming it
    std::vector<CacheRow> CompleteRows();                              // ordered by Resource, Vary_Values
    // The least recently used complete copies (body file, octets), a few at a time.
    std::vector<std::pair<std::string, std::int64_t>> LeastUsed();
    // Of the whole table at start-up: the highest Use_Order and the bytes of the complete copies.
    std::optional<std::pair<std::int64_t, std::int64_t>> LastUseAndStoredBytes();
    // How much this connection's changes added to the bytes of the complete copies.
    std::optional<std::int64_t> ConnectionStoredBytes();
    std::vector<std::string> IncompleteFiles(); // of rows not complete: their names and incoming paths
    std::vector<std::string> Resources();       // of every row, each once

    // ---- writes: each returns DbOk or the SQLite code; Changes() counts the rows it touched ----
    int Insert(const CacheRow& row);
    int Update(const CacheRow& row); // the row of the same Resource and Vary_Values
    int DeleteComplete(const std::string& resource, const std::string& varyValues);
    int DeleteIncomplete(const std::string& resource, const std::string& varyValues);
    int DeleteIncompleteOf(const std::string& resource); // every variant
    int DeleteCompleteOfFile(const std::string& path);
    int DeleteIncompleteRows();
    // The row of the body of this serial, incomplete till now, is the complete copy of `length` octets.
    int MarkComplete(const std::string& resource, const std::string& varyValues, std::int64_t serial,
                     std::int64_t length);
    int MarkUsed(const std::string& path, DateTime lastUsed, std::int64_t order);
    // The complete row of a variant becomes the row of other Vary values.
    int RenameVariant(const std::string& resource, const std::string& from, const std::string& to);
    // A 304's renewal of the row of the same variant and body file: every value but those of
    // its use, or only its times and header (timesOnly).
    int Renew(const CacheRow& row, bool timesOnly);
    int DeleteAll();

    std::int64_t Changes() const { return db_.Changes(); }
    std::uint64_t Lookups() const { return lookups_; } // RowsOf run, counted
    std::string ErrorMessage() const { return db_.ErrorMessage(); }
    platform::Database& Db() { return db_; } // for transactions

private:
    void Migrate();
    bool AllowVariants();

    platform::Database db_;
    std::uint64_t lookups_ = 0;
    platform::Statement selectByKey_;
    platform::Statement insertRow_;
    platform::Statement updateRow_;
    platform::Statement deleteCompleteByKey_;
    platform::Statement deleteIncompleteByKey_;
    platform::Statement deleteIncompleteOfKey_;
    platform::Statement markComplete_;
    platform::Statement selectByFile_;
    platform::Statement deleteByFile_;
    platform::Statement selectComplete_;
    platform::Statement selectVariant_;
    platform::Statement selectStoredBytes_;
    platform::Statement selectLeastUsed_;
    platform::Statement markUsed_;
    platform::Statement renewRow_;
    platform::Statement renewTimes_;
    platform::Statement selectLastUse_;
};

} // namespace vp

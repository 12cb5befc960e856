// A small RAII layer over an SQLite connection: Database, Statement, Transaction.
// Every value reaches a statement as a bound parameter; nothing is spliced into SQL text.
// Result codes are SQLite's own (extended codes are on); the throwing calls have noexcept
// twins whose names begin with Try and that return the code instead.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// Forward declarations keep <sqlite3.h> inside Database.cpp.
struct sqlite3;
struct sqlite3_stmt;

namespace vp::platform {

inline constexpr int DbOk = 0;     // SQLITE_OK
inline constexpr int DbRow = 100;  // SQLITE_ROW
inline constexpr int DbDone = 101; // SQLITE_DONE

// True for the extended codes of a UNIQUE or PRIMARY KEY violation. A duplicate key is
// told by this code only, never by the text of the message.
bool IsDuplicateKey(int extendedCode) noexcept;

// True for the codes of a database another connection holds locked (SQLITE_BUSY and
// SQLITE_LOCKED with their extended codes).
bool IsBusy(int code) noexcept;

// The memory SQLite holds by its own count. Always 0: the count is not kept, since keeping it
// takes a mutex shared by every connection at every allocation.
std::int64_t DbMemoryUsed() noexcept;

// SQLite's short English text for a result code.
std::string DbCodeText(int code);

class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int Code() const noexcept { return code_; }

private:
    int code_;
};

// One connection, used by one thread at a time (it has no mutex of its own); any thread may
// use it in turn.
class Database {
public:
    Database() = default;
    // Opens an existing database file; throws DatabaseError when that fails.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;

    // Opens an existing file for reading and writing. A missing file is never created
    // (the code is then SQLITE_CANTOPEN); a file that is not a database gives SQLITE_NOTADB.
    // A busy database is retried for a few hundred milliseconds before SQLITE_BUSY, here and
    // in every later call until SetBusyTimeout says otherwise.
    int TryOpen(const std::string& path) noexcept;
    // How long a call waits for a lock another connection holds before SQLITE_BUSY; 0 never
    // waits.
    void SetBusyTimeout(int milliseconds) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept { return db_ != nullptr; }

    // Runs SQL without parameters (schema, PRAGMA, BEGIN, a fixed DELETE).
    int TryExecute(std::string_view sql) noexcept;

    // The message of the last failed call on this connection.
    std::string ErrorMessage() const;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t Changes() const noexcept;

private:
    friend class Statement;
    sqlite3* db_ = nullptr;
};

// Creates a new database file from schema SQL, for the build's delivery step and for tests;
// the proxy itself never creates its database. Refuses a path where anything exists already.
// The file appears only when the whole schema ran (it is made under a temporary name first).
int CreateDatabaseFile(const std::string& path, std::string_view schemaSql) noexcept;

struct StepResult {
    enum class Kind { Row, Done, Error };
    Kind kind = Kind::Error;
    int code = 0; // the extended result code
    bool IsRow() const noexcept { return kind == Kind::Row; }
    bool IsDone() const noexcept { return kind == Kind::Done; }
    bool IsError() const noexcept { return kind == Kind::Error; }
};

// A prepared statement. Parameters and columns are numbered as SQLite numbers them:
// parameters from 1, columns from 0. Texts are bytes: embedded NULs and 8-bit values survive.
class Statement {
public:
    Statement() = default;
    // Prepares `sql`; throws DatabaseError when that fails.
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;

    int TryPrepare(Database& db, std::string_view sql) noexcept;
    bool IsPrepared() const noexcept { return stmt_ != nullptr; }
    void Finalize() noexcept;

    int BindText(int index, std::string_view value) noexcept;
    int BindInt64(int index, std::int64_t value) noexcept;
    int BindNull(int index) noexcept;

    StepResult Step() noexcept;
    // Makes the statement ready to run again and clears every bound value.
    int Reset() noexcept;

    int ColumnCount() const noexcept;
    int ColumnIndex(std::string_view name) const noexcept; // -1 when there is no such column
    bool ColumnIsNull(int column) const noexcept;
    std::int64_t ColumnInt64(int column) const noexcept;
    std::string ColumnText(int column) const;

private:
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless Commit() succeeded.
class Transaction {
public:
    explicit Transaction(Database& db) noexcept;
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Active() const noexcept { return active_; }
    int Commit() noexcept;

private:
    Database& db_;
    bool active_ = false;
};

} // namespace vp::platform

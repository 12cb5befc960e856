#include "platform/Database.h"

#include <cerrno>
#include <climits>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace vp::platform {

namespace {

constexpr int BusyTimeoutMs = 300;

// The header repeats these values to stay free of sqlite3.h; the build stops if they ever differ.
static_assert(DbOk == SQLITE_OK && DbRow == SQLITE_ROW && DbDone == SQLITE_DONE);

// SQLite takes a negative length as "read up to the NUL", which a string_view need not have, so
// callers must stop at -1 instead of passing it on.
int SqlLength(std::string_view sql)
{
    return sql.size() > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(sql.size());
}

// SQLite is set up once per process before its first use: without its global memory
// statistics, whose count every allocation of every connection updates under one mutex that
// all threads share. Its other defaults stay.
int Initialise() noexcept
{
    static const int rc = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); // SQLITE_MISUSE when SQLite was set up already
        return sqlite3_initialize();
    }();
    return rc;
}

// Runs every statement of `sql` in turn (sqlite3_exec needs a NUL-terminated copy).
int ExecAll(sqlite3* db, std::string_view sql)
{
    const std::string text(sql);
    // Execution stops at the first failing statement; earlier ones keep their effect unless the
    // SQL opened a transaction.
    return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? SQLITE_OK
                                                                                  : sqlite3_extended_errcode(db);
}

} // namespace

bool IsDuplicateKey(int extendedCode) noexcept
{
    // Needs the extended code: SQLITE_CONSTRAINT_UNIQUE is 2067, that is 19 + 8 * 256, and the
    // plain 19 would not say which constraint failed.
    return extendedCode == SQLITE_CONSTRAINT_UNIQUE || extendedCode == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool IsBusy(int code) noexcept
{
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
    // 0xFF = 5, SQLITE_BUSY.
    const int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::int64_t DbMemoryUsed() noexcept
{
    return sqlite3_memory_used();
}

std::string DbCodeText(int code)
{
    const char* text = sqlite3_errstr(code);
    return text ? text : "";
}

// ---- Database ---------------------------------------------------------------------------

Database::Database(const std::string& path)
{
    const int rc = TryOpen(path);
    if (rc != SQLITE_OK)
        throw DatabaseError(rc, "cannot open database " + path + ": " + DbCodeText(rc));
}

Database::~Database()
{
    Close();
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        Close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

int Database::TryOpen(const std::string& path) noexcept
{
    Close();
    if (const int rc = Initialise(); rc != SQLITE_OK)
        return rc;
    sqlite3* db = nullptr;
    // NOMUTEX: a connection is used by one thread at a time, so it needs no mutex of its own.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(db); // a handle is allocated even when opening fails
        return rc;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BusyTimeoutMs);
    // Opening is lazy: read the schema once so that a file that is not a database fails here.
    rc = ExecAll(db, "SELECT count(*) FROM sqlite_schema");
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return rc;
    }
    db_ = db;
    return SQLITE_OK;
}

void Database::SetBusyTimeout(int milliseconds) noexcept
{
    if (db_)
        sqlite3_busy_timeout(db_, milliseconds);
}

void Database::Close() noexcept
{
    if (db_) {
        // With statements still prepared, close_v2 puts off freeing the connection until the last
        // one is finalized, where sqlite3_close would refuse.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

int Database::TryExecute(std::string_view sql) noexcept
{
    if (!db_)
        return SQLITE_MISUSE;
    try {
        return ExecAll(db_, sql);
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

std::string Database::ErrorMessage() const
{
    return db_ ? sqlite3_errmsg(db_) : "database not open";
}

std::int64_t Database::Changes() const noexcept
{
    return db_ ? sqlite3_changes64(db_) : 0;
}

int CreateDatabaseFile(const std::string& path, std::string_view schemaSql) noexcept
{
    try {
        if (const int rc = Initialise(); rc != SQLITE_OK)
            return rc;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            return SQLITE_CANTOPEN;
        const std::string temporary = path + ".new-" + std::to_string(::getpid());
        ::unlink(temporary.c_str());
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(temporary.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE, nullptr);
        if (rc == SQLITE_OK) {
            sqlite3_extended_result_codes(db, 1);
            rc = ExecAll(db, schemaSql);
        }
        if (sqlite3_close(db) != SQLITE_OK && rc == SQLITE_OK)
            rc = SQLITE_IOERR;
        // link() never replaces an existing file, unlike rename().
        if (rc == SQLITE_OK && ::link(temporary.c_str(), path.c_str()) != 0)
            rc = SQLITE_CANTOPEN;
        ::unlink(temporary.c_str());
        return rc;
    } catch (...) {
        return SQLITE_NOMEM;
    }
}

// ---- Statement --------------------------------------------------------------------------

Statement::Statement(Database& db, std::string_view sql)
{
    const int rc = TryPrepare(db, sql);
    if (rc != SQLITE_OK)
        throw DatabaseError(rc, db.ErrorMessage());
}

Statement::~Statement()
{
    Finalize();
}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr))
{
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        Finalize();
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

// Prepares the first statement of `sql`; with no tail pointer asked for, text after it is ignored,
// so "SELECT 1; SELECT 2" runs just the first. The old statement is finalized up front and is gone
// even when this fails.
int Statement::TryPrepare(Database& db, std::string_view sql) noexcept
{
    Finalize();
    if (!db.db_)
        return SQLITE_MISUSE;
    const int length = SqlLength(sql);
    if (length < 0)
        return SQLITE_TOOBIG;
    const int rc = sqlite3_prepare_v2(db.db_, sql.data(), length, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        return rc;
    }
    // Blank text or a lone comment prepares as SQLITE_OK with a null handle, which must not pass
    // for a usable statement.
    if (!stmt_)
        return SQLITE_MISUSE; // the text held no statement
    db_ = db.db_;
    return SQLITE_OK;
}

void Statement::Finalize() noexcept
{
    if (stmt_) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
    db_ = nullptr;
}

int Statement::BindText(int index, std::string_view value) noexcept
{
    if (!stmt_)
        return SQLITE_MISUSE;
    if (value.size() > static_cast<std::size_t>(INT_MAX))
        return SQLITE_TOOBIG;
    // A non-null pointer for the empty text, so that it binds as '' and not as NULL.
    const char* data = value.empty() ? "" : value.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may go away before Step.
    return sqlite3_bind_text(stmt_, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

int Statement::BindInt64(int index, std::int64_t value) noexcept
{
    return stmt_ ? sqlite3_bind_int64(stmt_, index, value) : SQLITE_MISUSE;
}

int Statement::BindNull(int index) noexcept
{
    return stmt_ ? sqlite3_bind_null(stmt_, index) : SQLITE_MISUSE;
}

StepResult Statement::Step() noexcept
{
    if (!stmt_)
        return {StepResult::Kind::Error, SQLITE_MISUSE};
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return {StepResult::Kind::Row, rc};
    if (rc == SQLITE_DONE)
        return {StepResult::Kind::Done, rc};
    // Read at once, since the next call on the connection replaces its error code.
    return {StepResult::Kind::Error, sqlite3_extended_errcode(db_)};
}

int Statement::Reset() noexcept
{
    if (!stmt_)
        return SQLITE_MISUSE;
    // sqlite3_reset repeats the error of the last step, so a code other than SQLITE_OK here tells
    // of that run and not of a failed reset.
    const int rc = sqlite3_reset(stmt_);
    // Reset alone would keep the old values; once cleared, a parameter not bound again is NULL in
    // the next run.
    sqlite3_clear_bindings(stmt_);
    return rc;
}

int Statement::ColumnCount() const noexcept
{
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

// Compares exactly, letter case included; of several columns with one name the first wins.
int Statement::ColumnIndex(std::string_view name) const noexcept
{
    const int count = ColumnCount();
    for (int i = 0; i < count; ++i) {
        const char* columnName = sqlite3_column_name(stmt_, i);
        if (columnName && name == columnName)
            return i;
    }
    return -1;
}

// Ask this before ColumnText or ColumnInt64 on the same column: their conversions can leave the
// reported type undefined. It is also how to tell NULL from a real 0 or empty text, which those
// two return alike.
bool Statement::ColumnIsNull(int column) const noexcept
{
    return !stmt_ || sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::ColumnInt64(int column) const noexcept
{
    return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

std::string Statement::ColumnText(int column) const
{
    if (!stmt_)
        return {};
    // The text is fetched before its length because the fetch may convert the value, and the
    // length must be that of the converted bytes. Copying by length keeps embedded NULs, and the
    // copy outlives the next Step.
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    const int length = sqlite3_column_bytes(stmt_, column);
    if (!text || length <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// ---- Transaction ------------------------------------------------------------------------

Transaction::Transaction(Database& db) noexcept : db_(db)
{
    // IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
    // write. Callers must check Active(). Inside an open transaction BEGIN fails, which leaves
    // this object inactive and the outer transaction untouched by its destructor.
    active_ = db_.TryExecute("BEGIN IMMEDIATE") == SQLITE_OK;
}

Transaction::~Transaction()
{
    if (active_)
        db_.TryExecute("ROLLBACK");
}

int Transaction::Commit() noexcept
{
    if (!active_)
        return SQLITE_MISUSE;
    const int rc = db_.TryExecute("COMMIT");
    // After a failed COMMIT, such as a busy one, the object stays active: Commit may be tried
    // again, and otherwise the destructor rolls back.
    if (rc == SQLITE_OK)
        active_ = false;
    return rc;
}

} // namespace vp::platform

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
#include <sys/stat.h>
#include <system_error>

namespace vp {

namespace fs = std::filesystem;
using platform::DbDone;
using platform::DbOk;
using platform::Statement;

namespace {

// The columns of `Cache` in the order every statement below binds and reads them.
// clang-format off
constexpr std::array<std::string_view, 44> Columns = {
    "Resource", "RW_Path", "RO_Name", "RW_Name", "Dir_Level", "Date_Stored", "HTTP_Header",
    "Expires", "Expires_Exist", "Last_Modifided", "Last_Modifided_Exist",
    "ETag", "Pragma", "Content_Type", "Content_Length", "Date_Created", "Date_Exist", "Server",
    "SC_Cookies_No", "Set_Cookie1", "Set_Cookie2", "Set_Cookie3", "Set_Cookie4", "Set_Cookie5",
    "Set_Cookie6", "Set_Cookie7", "Set_Cookie8", "Set_Cookie9", "Set_Cookie10",
    "CC_No_Cache", "CC_No_Store", "CC_Max_Age", "CC_Min_Fresh", "CC_Max_Stale", "CC_No_Transform",
    "CC_Only_if_Cached", "Allow", "Proxy_Connection", "Complete", "Response_Header", "Last_Used", "Use_Order",
    "Request_Time", "Vary_Values"};
// clang-format on
constexpr int VaryValuesParameter = 44; // Vary_Values in the statements that bind every column

// Columns added to `Cache` after its first release, with their definitions: an older index
// file gets them at open, before anything reads the table.
struct AddedColumn {
    std::string_view name;
    std::string_view definition;
};
constexpr std::array<AddedColumn, 4> AddedColumns = {{
    {"Last_Used", "TEXT"},
    {"Use_Order", "INTEGER"},
    {"Request_Time", "TEXT"},
    {"Vary_Values", "TEXT NOT NULL DEFAULT ''"},
}};

// The table definition `sql` (CREATE TABLE Cache (...)) as CREATE TABLE `name` without the
// UNIQUE that an earlier version put on Resource alone, in its column or as a table
// constraint; nullopt when there is none to take out.
std::optional<std::string> WithoutUniqueResource(std::string_view sql, std::string_view name)
{
    const std::size_t open = sql.find('(');
    const std::size_t close = sql.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    // The definitions between the outer parentheses, split at the commas outside inner ones.
    std::vector<std::string> definitions;
    int depth = 0;
    std::size_t start = open + 1;
    for (std::size_t i = open + 1; i <= close; ++i) {
        const char c = sql[i];
        if (c == '(')
            ++depth;
        else if (c == ')' && depth > 0)
            --depth;
        else if ((c == ',' && depth == 0) || i == close) {
            definitions.emplace_back(sql.substr(start, i - start));
            start = i + 1;
        }
    }
    auto words = [](std::string_view text) {
        std::vector<std::string> out;
        std::string word;
        for (char c : text) {
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
                word += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            } else if (!word.empty()) {
                out.push_back(std::move(word));
                word.clear();
            }
        }
        if (!word.empty())
            out.push_back(std::move(word));
        return out;
    };
    bool changed = false;
    std::string body;
    for (std::string& definition : definitions) {
        const std::vector<std::string> w = words(definition);
        if (w == std::vector<std::string>{"UNIQUE", "RESOURCE"}) {
            changed = true; // the table constraint UNIQUE (Resource)
            continue;
        }
        if (!w.empty() && w.front() == "RESOURCE") {
            const std::size_t unique = IFind(definition, "UNIQUE");
            if (unique != std::string::npos) {
                definition.erase(unique, 6);
                changed = true;
            }
        }
        body += (body.empty() ? "" : ",") + definition;
    }
    if (!changed)
        return std::nullopt;
    return "CREATE TABLE " + std::string(name) + " (" + body + ")";
}

// How much this connection's changes added to the bytes of the complete copies (less when
// they removed more), kept by triggers of the connection so that every way a row comes, goes
// or changes counts, whichever statement did it. The stores add it to the count they share.
constexpr std::string_view StoredBytesSql =
    "CREATE TEMP TABLE IF NOT EXISTS Cache_Bytes (Total INTEGER NOT NULL);"
    "DELETE FROM temp.Cache_Bytes;"
    "INSERT INTO temp.Cache_Bytes VALUES (0);"
    "CREATE TEMP TRIGGER IF NOT EXISTS Cache_Bytes_Insert AFTER INSERT ON main.Cache WHEN NEW.Complete = 1 "
    "BEGIN UPDATE Cache_Bytes SET Total = Total + coalesce(NEW.Content_Length, 0); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS Cache_Bytes_Delete AFTER DELETE ON main.Cache WHEN OLD.Complete = 1 "
    "BEGIN UPDATE Cache_Bytes SET Total = Total - coalesce(OLD.Content_Length, 0); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS Cache_Bytes_Update AFTER UPDATE OF Complete, Content_Length ON main.Cache "
    "BEGIN UPDATE Cache_Bytes SET Total = Total"
    " - CASE WHEN OLD.Complete = 1 THEN coalesce(OLD.Content_Length, 0) ELSE 0 END"
    " + CASE WHEN NEW.Complete = 1 THEN coalesce(NEW.Content_Length, 0) ELSE 0 END; END;";

std::string ColumnList()
{
    std::string list;
    for (std::string_view column : Columns) {
        if (!list.empty())
            list += ", ";
        list += column;
    }
    return list;
}

std::string InsertSql()
{
    std::string values;
    for (std::size_t i = 1; i <= Columns.size(); ++i)
        values += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return "INSERT INTO Cache (" + ColumnList() + ") VALUES (" + values + ")";
}

std::string UpdateSql()
{
    std::string set;
    for (std::size_t i = 1; i < Columns.size(); ++i)
        set += (i > 1 ? ", " : "") + std::string(Columns[i]) + " = ?" + std::to_string(i + 1);
    return "UPDATE Cache SET " + set + " WHERE Resource = ?1 AND Vary_Values = ?" + std::to_string(VaryValuesParameter);
}

std::string SelectByKeySql()
{
    return "SELECT " + ColumnList() + " FROM Cache WHERE Resource = ?1 ORDER BY Date_Stored DESC, rowid DESC";
}

// Resets a statement (and clears its parameters) when leaving a scope.
struct Resetting {
    Statement& statement;
    ~Resetting() { statement.Reset(); }
};

std::int64_t Flag(bool value)
{
    return value ? 1 : 0;
}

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

std::string ErrnoText(int error)
{
    return platform::ErrorText(error);
}

// A variant's entry in SharedIndex::writingVariants.
std::string WritingVariant(const std::string& resource, const std::string& varyValues)
{
    return resource + '\0' + varyValues;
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
    const int rc = db_.TryOpen(databasePath_);
    if (rc != DbOk) {
        Cache_Status_Show("Cache database " + databasePath_ + ": " + platform::DbCodeText(rc));
        return false;
    }
    // Fewer disk syncs per stored resource, and readers that never wait for the writer; a
    // failure leaves the default journal in place.
    db_.TryExecute("PRAGMA journal_mode = WAL");
    {
        Statement mode;
        shared->serialReads = mode.TryPrepare(db_, "PRAGMA journal_mode") != DbOk || !mode.Step().IsRow() ||
                              !IEquals(mode.ColumnText(0), "wal");
    }
    Migrate();
    if (!Connect(shared)) {
        Cache_Status_Show("Cache database " + databasePath_ + ": table Cache is missing or lacks columns (" +
                          db_.ErrorMessage() + ")");
        Close();
        return false;
    }
    {
        Resetting resetting{selectLastUse_};
        if (selectLastUse_.Step().IsRow()) {
            shared->lastUse = std::max<std::int64_t>(0, selectLastUse_.ColumnInt64(0));
            shared->storedBytes = selectLastUse_.ColumnInt64(1);
        }
    }
    cacheRootPath_ = appDir_ + "/Cache/";
    DropIncompleteRows();
    // From here on the index is used on the event loop, which must never wait for a lock
    // another process holds: a locked lookup is a miss, a locked store is skipped.
    db_.SetBusyTimeout(0);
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
        std::unique_lock<std::mutex> reading;
        if (shared_->serialReads)
            reading = std::unique_lock<std::mutex>(shared_->writer);
        if (sibling->db_.TryOpen(databasePath_) != DbOk || !sibling->Connect(shared_))
            return nullptr;
    }
    sibling->cacheRootPath_ = cacheRootPath_;
    sibling->db_.SetBusyTimeout(0); // as the first store: another process's lock is met at once
    return sibling;
}

bool CacheStore::Connect(std::shared_ptr<SharedIndex> shared)
{
    db_.TryExecute("PRAGMA synchronous = NORMAL"); // with the write-ahead log: no sync at every commit
    if (!Prepare())
        return false;
    recent_.Share(std::shared_ptr<const IndexChanges>(shared, &shared->changes), shared->bodyFiles);
    files_.Share(shared->fileNumbers); // nothing is open here: Close dropped every body
    shared_ = std::move(shared);
    settledBytes_ = 0;
    return true;
}

CacheStore::Writing::Writing(CacheStore& store) : store_(store)
{
    if (store_.writeDepth_++ == 0 && store_.shared_)
        store_.writeLock_ = std::unique_lock<std::mutex>(store_.shared_->writer);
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
    changing_.push_back(resource); // first: End follows even when Begin is the last thing done
    shared_->changes.Begin(resource);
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
    changingAll_ = true;
    shared_->changes.BeginAll();
}

std::unique_lock<std::mutex> CacheStore::Reading()
{
    if (!shared_ || !shared_->serialReads || writeDepth_ > 0)
        return {};
    return std::unique_lock<std::mutex>(shared_->writer);
}

void CacheStore::SettleStoredBytes()
{
    if (!shared_ || !selectStoredBytes_.IsPrepared())
        return;
    std::int64_t total = 0;
    {
        Resetting resetting{selectStoredBytes_};
        if (!selectStoredBytes_.Step().IsRow())
            return;
        total = selectStoredBytes_.ColumnInt64(0);
    }
    shared_->storedBytes += total - settledBytes_;
    settledBytes_ = total;
}

void CacheStore::Reserve(BodyWrite& write, std::int64_t octets)
{
    if (shared_)
        shared_->bytesBeingStored += octets - write.Reserved;
    write.Reserved = octets;
}

// An index file of an earlier version gets what this one reads: the added columns, filled
// for the rows it holds. Failures leave the file as it was; Prepare then tells.
void CacheStore::Migrate()
{
    std::vector<std::string> present;
    {
        Statement info;
        if (info.TryPrepare(db_, "PRAGMA table_info(Cache)") != DbOk)
            return;
        while (info.Step().IsRow())
            present.push_back(info.ColumnText(1));
    }
    if (present.empty())
        return; // no table: nothing to bring up to date
    platform::Transaction transaction(db_);
    for (const AddedColumn& column : AddedColumns) {
        const bool has = std::any_of(present.begin(), present.end(),
                                     [&](const std::string& name) { return IEquals(name, column.name); });
        if (!has && db_.TryExecute("ALTER TABLE Cache ADD COLUMN " + std::string(column.name) + " " +
                                   std::string(column.definition)) != DbOk)
            return;
    }
    // Copies of an older file count as used when they were stored, before anything used since.
    if (db_.TryExecute("UPDATE Cache SET Last_Used = Date_Stored WHERE Last_Used IS NULL") != DbOk ||
        db_.TryExecute("UPDATE Cache SET Use_Order = ranked.n - ranked.m - 1 FROM (SELECT rowid AS id, "
                       "row_number() OVER (ORDER BY Date_Stored, rowid) AS n, count(*) OVER () AS m "
                       "FROM Cache WHERE Use_Order IS NULL) AS ranked WHERE Cache.rowid = ranked.id") != DbOk ||
        db_.TryExecute("CREATE INDEX IF NOT EXISTS Cache_Use_Order ON Cache (Use_Order)") != DbOk)
        return;
    if (!AllowVariants())
        return;
    transaction.Commit();
}

// Earlier versions kept one copy per resource (Resource UNIQUE); now each variant of a
// resource is a row of its own (UNIQUE Resource, Vary_Values). SQLite cannot drop a column's
// UNIQUE, so such a table is copied into one without it, every column and row as they were.
bool CacheStore::AllowVariants()
{
    std::vector<std::pair<std::string, std::string>> uniqueIndexes; // name, origin
    {
        Statement list;
        if (list.TryPrepare(db_, "PRAGMA index_list(Cache)") != DbOk)
            return false;
        while (list.Step().IsRow())
            if (list.ColumnInt64(2) != 0)
                uniqueIndexes.emplace_back(list.ColumnText(1), list.ColumnText(3));
    }
    bool rebuild = false;
    for (const auto& [index, origin] : uniqueIndexes) {
        std::vector<std::string> columns;
        Statement info;
        if (info.TryPrepare(db_, "PRAGMA index_info(\"" + index + "\")") != DbOk)
            return false;
        while (info.Step().IsRow())
            columns.push_back(info.ColumnText(2));
        if (columns.size() != 1 || !IEquals(columns.front(), "Resource"))
            continue;
        if (origin == "u")
            rebuild = true;
        else if (db_.TryExecute("DROP INDEX \"" + index + "\"") != DbOk)
            return false;
    }
    if (rebuild) {
        std::string sql;
        {
            Statement table;
            if (table.TryPrepare(db_, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'Cache'") !=
                    DbOk ||
                !table.Step().IsRow())
                return false;
            sql = table.ColumnText(0);
        }
        const std::optional<std::string> created = WithoutUniqueResource(sql, "Cache_Variants");
        if (!created || db_.TryExecute(*created) != DbOk ||
            db_.TryExecute("INSERT INTO Cache_Variants SELECT * FROM Cache") != DbOk ||
            db_.TryExecute("DROP TABLE Cache") != DbOk ||
            db_.TryExecute("ALTER TABLE Cache_Variants RENAME TO Cache") != DbOk ||
            db_.TryExecute("CREATE INDEX IF NOT EXISTS Cache_Body_File ON Cache (RW_Path, RW_Name)") != DbOk ||
            db_.TryExecute("CREATE INDEX IF NOT EXISTS Cache_Use_Order ON Cache (Use_Order)") != DbOk)
            return false;
    }
    return db_.TryExecute("CREATE UNIQUE INDEX IF NOT EXISTS Cache_Variant ON Cache (Resource, Vary_Values)") == DbOk;
}

bool CacheStore::Prepare()
{
    struct Item {
        Statement& statement;
        std::string sql;
    };
    if (db_.TryExecute(StoredBytesSql) != DbOk)
        return false;
    const std::array<Item, 14> items = {{
        {selectByKey_, SelectByKeySql()},
        {insertRow_, InsertSql()},
        {updateRow_, UpdateSql()},
        {deleteCompleteByKey_, "DELETE FROM Cache WHERE Resource = ?1 AND Vary_Values = ?2 AND Complete = 1"},
        {deleteIncompleteByKey_, "DELETE FROM Cache WHERE Resource = ?1 AND Vary_Values = ?2 AND Complete = 0"},
        {markComplete_, "UPDATE Cache SET Complete = 1, Content_Length = ?2 "
                        "WHERE Resource = ?1 AND Vary_Values = ?3 AND Complete = 0"},
        {selectByFile_, "SELECT Resource FROM Cache WHERE RW_Path = ?1 AND RW_Name = ?2"},
        {deleteByFile_, "DELETE FROM Cache WHERE RW_Path = ?1 AND RW_Name = ?2 AND Complete = 1"},
        {selectComplete_, "SELECT " + ColumnList() + " FROM Cache WHERE Complete = 1 ORDER BY Resource, Vary_Values"},
        {selectVariant_, "SELECT " + ColumnList() + " FROM Cache WHERE Resource = ?1 AND Vary_Values = ?2"},
        {selectStoredBytes_, "SELECT Total FROM temp.Cache_Bytes"},
        {selectLeastUsed_, "SELECT RW_Path, RW_Name, Content_Length FROM Cache WHERE Complete = 1 "
                           "ORDER BY Use_Order, rowid LIMIT 32"},
        {markUsed_, "UPDATE Cache SET Last_Used = ?3, Use_Order = ?4 WHERE RW_Path = ?1 AND RW_Name = ?2"},
        {selectLastUse_, "SELECT coalesce(max(Use_Order), 0), coalesce(sum(CASE WHEN Complete = 1 THEN "
                         "Content_Length ELSE 0 END), 0) FROM Cache"},
    }};
    for (const Item& item : items)
        if (item.statement.TryPrepare(db_, item.sql) != DbOk)
            return false;
    return true;
}

void CacheStore::Close()
{
    if (db_.IsOpen()) {
        while (!writes_.empty())
            Drop(writes_.begin()->first, "not stored: the cache was closed before the body ended");
        FlushUses();
    }
    recent_.Clear();
    for (Statement* statement :
         {&selectByKey_, &insertRow_, &updateRow_, &deleteCompleteByKey_, &deleteIncompleteByKey_, &markComplete_,
          &selectByFile_, &deleteByFile_, &selectComplete_, &selectVariant_, &selectStoredBytes_, &selectLeastUsed_,
          &markUsed_, &selectLastUse_})
        statement->Finalize();
    db_.Close();
    shared_.reset();
    settledBytes_ = 0;
}

void CacheStore::DropIncompleteRows()
{
    // Rows left incomplete by an earlier run never got their whole body: drop them with their files.
    platform::Transaction transaction(db_);
    {
        Statement incomplete;
        if (incomplete.TryPrepare(db_, "SELECT RW_Path, RW_Name FROM Cache WHERE Complete = 0") == DbOk) {
            while (incomplete.Step().IsRow())
                Cache_File_Remove(incomplete.ColumnText(0) + incomplete.ColumnText(1), cacheRootPath_);
        }
    }
    if (db_.TryExecute("DELETE FROM Cache WHERE Complete = 0") == DbOk)
        transaction.Commit();
}

// ---- rows ---------------------------------------------------------------------------------

bool CacheStore::SelectRow(Statement& statement, CacheRow& row, bool* ended)
{
    const platform::StepResult step = statement.Step();
    if (ended)
        *ended = step.IsDone();
    if (!step.IsRow())
        return false;
    auto text = [&](int column) { return statement.ColumnText(column); };
    auto number = [&](int column) { return statement.ColumnInt64(column); };
    auto int32 = [&](int column) { return ClampToInt32(number(column)); };
    auto flag = [&](int column) { return number(column) != 0; };
    auto date = [&](int column) { return ParseIsoDate(text(column)); };
    row.Resource = text(0);
    row.RW_Path = text(1);
    row.RO_Name = text(2);
    row.RW_Name = text(3);
    row.Dir_Level = static_cast<std::int16_t>(std::clamp<std::int64_t>(number(4), INT16_MIN, INT16_MAX));
    row.Date_Stored = date(5);
    row.HTTP_Header = text(6);
    row.Expires = date(7);
    row.Expires_Exist = flag(8);
    row.Last_Modifided = date(9);
    row.Last_Modifided_Exist = flag(10);
    row.ETag = text(11);
    row.Pragma = text(12);
    row.Content_Type = text(13);
    row.Content_Length = int32(14);
    row.Date_Created = date(15);
    row.Date_Exist = flag(16);
    row.Server = text(17);
    row.SC_Cookies_No = static_cast<std::int16_t>(std::clamp<std::int64_t>(number(18), INT16_MIN, INT16_MAX));
    for (int n = 1; n <= 10; ++n)
        row.Set_Cookie[static_cast<std::size_t>(n)] = text(18 + n);
    row.CC_No_Cache = flag(29);
    row.CC_No_Store = flag(30);
    row.CC_Max_Age = int32(31);
    row.CC_Min_Fresh = int32(32);
    row.CC_Max_Stale = int32(33);
    row.CC_No_Transform = flag(34);
    row.CC_Only_if_Cached = flag(35);
    row.Allow = text(36);
    row.Proxy_Connection = text(37);
    row.Complete = flag(38);
    row.Response_Header = text(39);
    row.Last_Used = statement.ColumnIsNull(40) ? row.Date_Stored : date(40);
    row.Use_Order = number(41);
    row.Request_Time = text(42).empty() ? UnsetDate : date(42);
    row.Vary_Values = text(43);
    return true;
}

int CacheStore::WriteRow(Statement& statement, const CacheRow& row)
{
    Resetting resetting{statement};
    int rc = DbOk;
    auto text = [&](int index, std::string_view value) {
        if (rc == DbOk)
            rc = statement.BindText(index, value);
    };
    auto number = [&](int index, std::int64_t value) {
        if (rc == DbOk)
            rc = statement.BindInt64(index, value);
    };
    text(1, row.Resource);
    text(2, row.RW_Path);
    text(3, row.RO_Name);
    text(4, row.RW_Name);
    number(5, row.Dir_Level);
    text(6, IsoDate(row.Date_Stored));
    text(7, row.HTTP_Header);
    text(8, IsoDate(row.Expires));
    number(9, Flag(row.Expires_Exist));
    text(10, IsoDate(row.Last_Modifided));
    number(11, Flag(row.Last_Modifided_Exist));
    text(12, row.ETag);
    text(13, row.Pragma);
    text(14, row.Content_Type);
    number(15, row.Content_Length);
    text(16, IsoDate(row.Date_Created));
    number(17, Flag(row.Date_Exist));
    text(18, row.Server);
    number(19, row.SC_Cookies_No);
    for (int n = 1; n <= 10; ++n)
        text(19 + n, row.Set_Cookie[static_cast<std::size_t>(n)]);
    number(30, Flag(row.CC_No_Cache));
    number(31, Flag(row.CC_No_Store));
    number(32, row.CC_Max_Age);
    number(33, row.CC_Min_Fresh);
    number(34, row.CC_Max_Stale);
    number(35, Flag(row.CC_No_Transform));
    number(36, Flag(row.CC_Only_if_Cached));
    text(37, row.Allow);
    text(38, row.Proxy_Connection);
    number(39, Flag(row.Complete));
    text(40, row.Response_Header);
    text(41, IsoDate(row.Last_Used));
    number(42, row.Use_Order);
    text(43, row.Request_Time == UnsetDate ? std::string() : IsoDate(row.Request_Time));
    text(VaryValuesParameter, row.Vary_Values);
    if (rc != DbOk)
        return rc;
    const platform::StepResult step = statement.Step();
    return step.IsDone() ? DbOk : step.code;
}

std::string CacheStore::FileNamedBy(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::unique_lock<std::mutex> reading = Reading();
    Resetting resetting{selectByFile_};
    selectByFile_.BindText(1, std::string_view(path).substr(0, slash + 1));
    selectByFile_.BindText(2, std::string_view(path).substr(slash + 1));
    return selectByFile_.Step().IsRow() ? selectByFile_.ColumnText(0) : std::string();
}

void CacheStore::DeleteRowsOfFile(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return;
    const Writing writing(*this);
    {
        Resetting resetting{selectByFile_};
        selectByFile_.BindText(1, std::string_view(path).substr(0, slash + 1));
        selectByFile_.BindText(2, std::string_view(path).substr(slash + 1));
        while (selectByFile_.Step().IsRow())
            Changing(selectByFile_.ColumnText(0));
    }
    recent_.ForgetFile(path);
    Resetting resetting{deleteByFile_};
    deleteByFile_.BindText(1, std::string_view(path).substr(0, slash + 1));
    deleteByFile_.BindText(2, std::string_view(path).substr(slash + 1));
    deleteByFile_.Step();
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
        const std::unique_lock<std::mutex> reading = Reading();
        Resetting resetting{selectByKey_};
        selectByKey_.BindText(1, key);
        CacheRow row;
        while ((!match || rows.size() <= MaxRecentVariants) && SelectRow(selectByKey_, row, &ended)) {
            if (!row.Complete)
                continue;
            if (!match && matches(row))
                match = rows.size();
            rows.push_back(row);
        }
    }
    if (match)
        DBCache_Resource = rows[*match];
    if (ended)
        recent_.Keep(key, std::move(rows), readFrom);
    return match.has_value();
}

// Asked after the row's body file was opened: no change of it is under way now, and the index
// holds the row still, so the file opened is its own.
bool CacheStore::StillStored(const CacheRow& row)
{
    if (!shared_->changes.Of(row.Resource).good)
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
    const std::unique_lock<std::mutex> reading = Reading();
    Resetting resetting{selectVariant_};
    selectVariant_.BindText(1, Resource);
    selectVariant_.BindText(2, varyValues);
    return SelectRow(selectVariant_, row) && row.Complete;
}

std::vector<CacheRow> CacheStore::Cache_Rows()
{
    std::vector<CacheRow> rows;
    if (!IsOpen())
        return rows;
    FlushUses();
    const std::unique_lock<std::mutex> reading = Reading();
    Resetting resetting{selectComplete_};
    CacheRow row;
    while (SelectRow(selectComplete_, row))
        rows.push_back(std::move(row));
    return rows;
}

bool CacheStore::Cache_Resource_Delete(const CacheRow& DBCache_Resource)
{
    if (!IsOpen())
        return false;
    const Writing writing(*this);
    Changing(DBCache_Resource.Resource);
    bool ok = true;
    {
        Resetting resetting{deleteCompleteByKey_};
        ok = deleteCompleteByKey_.BindText(1, DBCache_Resource.Resource) == DbOk &&
             deleteCompleteByKey_.BindText(2, DBCache_Resource.Vary_Values) == DbOk &&
             deleteCompleteByKey_.Step().IsDone();
    }
    // The file goes unless a body is being written to it or a row names it still (a copy of
    // the same variant that another store stored meanwhile, in the same place).
    const std::string path = DBCache_Resource.FullPath();
    if (!BeingWritten(path) && FileNamedBy(path).empty())
        Cache_File_Remove(path, cacheRootPath_);
    return ok;
}

int CacheStore::Cache_Invalidate(const std::string& key)
{
    if (!IsOpen())
        return 0;
    const Writing writing(*this);
    Changing(key);
    std::vector<CacheRow> copies;
    {
        Resetting resetting{selectByKey_};
        selectByKey_.BindText(1, key);
        CacheRow row;
        while (SelectRow(selectByKey_, row))
            if (row.Complete)
                copies.push_back(row);
    }
    for (const CacheRow& copy : copies)
        Cache_Resource_Delete(copy);
    std::vector<int> slots;
    for (const auto& [slot, write] : writes_)
        if (write.Resource == key)
            slots.push_back(slot);
    for (int slot : slots)
        Drop(slot, "not stored: a request that changes the resource came meanwhile");
    // Copies other stores are storing lose their rows: their bodies end without one.
    std::int64_t others = 0;
    Statement incomplete;
    if (incomplete.TryPrepare(db_, "DELETE FROM Cache WHERE Resource = ?1 AND Complete = 0") == DbOk &&
        incomplete.BindText(1, key) == DbOk && incomplete.Step().IsDone())
        others = db_.Changes();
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
    return shared_->storedBytes;
}

std::int64_t CacheStore::BytesBeingStored() const
{
    return shared_ ? shared_->bytesBeingStored.load() : 0;
}

bool CacheStore::MakeRoom(std::int64_t needed, const std::string& keep)
{
    const Writing writing(*this); // every store's bytes hold still meanwhile
    const std::int64_t limit = CacheSizeLimit();
    const std::int64_t busy = BytesBeingStored();
    if (busy + needed > limit)
        return false; // removing every complete copy would not make room
    std::int64_t removedCopies = 0;
    std::int64_t removedBytes = 0;
    while (StoredBytes() + busy + needed > limit) {
        FlushUses();
        std::vector<std::pair<std::string, std::int64_t>> victims; // body file, its octets
        {
            Resetting resetting{selectLeastUsed_};
            while (selectLeastUsed_.Step().IsRow())
                victims.emplace_back(selectLeastUsed_.ColumnText(0) + selectLeastUsed_.ColumnText(1),
                                     selectLeastUsed_.ColumnInt64(2));
        }
        const std::int64_t before = StoredBytes();
        for (const auto& [path, bytes] : victims) {
            if (StoredBytes() + busy + needed <= limit)
                break;
            if (path == keep)
                continue;
            DeleteRowsOfFile(path);
            if (!BeingWritten(path))
                Cache_File_Remove(path, cacheRootPath_);
            ++removedCopies;
            removedBytes += bytes;
        }
        if (StoredBytes() == before)
            return false; // nothing left to remove
    }
    if (removedCopies > 0)
        Cache_Status_Show("Cache size : " + ToDecimal(removedCopies) + " least recently used copies (" +
                          ToDecimal(removedBytes) + " octets) removed to stay within CacheSizeMiB " +
                          ToDecimal(settings_.CacheSizeMiB));
    return true;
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
        const std::lock_guard<std::mutex> lock(shared_->usesLock);
        order = ++shared_->lastUse;
        shared_->pendingUses[DBCache_Resource.FullPath()] = {now, order};
        pending = shared_->pendingUses.size();
    }
    recent_.Used(DBCache_Resource.Resource, DBCache_Resource.FullPath(), now, order);
    if (pending >= MaxPendingUses)
        FlushUses();
}

// Writes the uses of every store.
void CacheStore::FlushUses()
{
    if (!IsOpen() || !shared_)
        return;
    {
        const std::lock_guard<std::mutex> lock(shared_->usesLock);
        if (shared_->pendingUses.empty())
            return;
    }
    const Writing writing(*this);
    std::map<std::string, std::pair<DateTime, std::int64_t>> uses;
    {
        const std::lock_guard<std::mutex> lock(shared_->usesLock);
        uses.swap(shared_->pendingUses);
    }
    platform::Transaction transaction(db_);
    for (const auto& [path, use] : uses) {
        const std::size_t slash = path.rfind('/');
        Resetting resetting{markUsed_};
        markUsed_.BindText(1, std::string_view(path).substr(0, slash + 1));
        markUsed_.BindText(2, std::string_view(path).substr(slash + 1));
        markUsed_.BindText(3, IsoDate(use.first));
        markUsed_.BindInt64(4, use.second);
        markUsed_.Step();
    }
    transaction.Commit();
}

// ---- storing ------------------------------------------------------------------------------

std::int64_t CacheStore::ObjectSizeLimit() const
{
    return std::clamp<std::int64_t>(settings_.MaxObjectSize, 0, MaxObjectSizeCeiling);
}

// By any store of the index (asked under its writer lock).
bool CacheStore::BeingWritten(const std::string& path) const
{
    return shared_ && shared_->writingFiles.count(path) != 0;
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
    const Writing writing(*this);
    Changing(CacheKeyOf(request)); // whatever happens below may change its rows
    // A new response on the slot: whatever body the slot was still storing did not end whole.
    if (writes_.count(Index) != 0)
        Drop(Index, "not stored: a new response began on the connection before the body ended");
    if (std::optional<std::string> why = Refusal(request, response, relayedHeader))
        return refuse(std::move(*why));

    const std::string& key = CacheKeyOf(request);
    const std::vector<std::string> varyNames = VaryOf(response, relayedHeader).Names;
    const std::string varyValues = Vary_Values_Of(varyNames, requestHeader);
    std::string why;
    std::optional<CacheNames> names = Cache_Names_Derive(key, cacheRootPath_, &why);
    if (!names)
        return refuse("not stored: " + why);
    if (shared_->writingVariants.count(WritingVariant(key, varyValues)) != 0)
        return refuse("not stored: it is being stored by another connection");
    // The variants stored for the key: the one this copy replaces, and the others it joins.
    std::vector<CacheRow> variants;
    {
        Resetting resetting{selectByKey_};
        selectByKey_.BindText(1, key);
        CacheRow row;
        while (SelectRow(selectByKey_, row))
            variants.push_back(row);
    }
    // Variants selected by other fields than this answer names: the origin changed how it
    // chooses, so they are not to be trusted any more.
    std::erase_if(variants, [&](const CacheRow& other) {
        if (!other.Complete || Vary_Names_In(other.Vary_Values) == varyNames)
            return false;
        Cache_Resource_Delete(other);
        return true;
    });
    const auto previous = std::find_if(variants.begin(), variants.end(),
                                       [&](const CacheRow& row) { return row.Vary_Values == varyValues; });
    // Each variant has a body file of its own: the first one the plain name, the others that
    // name with "%V" and a number, which escaping never writes, so names stay one-to-one.
    if (previous != variants.end() && previous->RW_Path == names->RW_Path) {
        names->RW_Name = previous->RW_Name;
    } else if (!varyValues.empty()) {
        const std::string plain = names->RW_Name;
        for (int n = 1;; ++n) {
            if (n > MaxVariants)
                return refuse("not stored: " + ToDecimal(MaxVariants) + " variants of it are stored already");
            names->RW_Name = plain + "%V" + ToDecimal(n);
            if (!BeingWritten(names->FullPath()) && FileNamedBy(names->FullPath()).empty())
                break;
        }
    }
    const std::string path = names->FullPath();
    if (path.size() > MaxCachePathLength)
        return refuse("not stored: its file path is too long");
    if (const std::string other = FileNamedBy(path); !other.empty() && other != key)
        return refuse("not stored: its file name is taken by " + other);
    const std::optional<std::uint64_t> freeBytes =
        hooks_.FreeSpace ? hooks_.FreeSpace(cacheRootPath_) : [this]() -> std::optional<std::uint64_t> {
        std::error_code ec;
        const fs::space_info space = fs::space(fs::is_directory(cacheRootPath_, ec) ? cacheRootPath_ : appDir_, ec);
        if (ec)
            return std::nullopt;
        return space.available;
    }();
    if (!freeBytes || *freeBytes < MinFreeCacheDisk)
        return refuse("not stored: less than 512 MiB free on the disk of the cache");

    std::vector<std::string> removed;
    const bool made = CreateLocal_Path(
        *names, cacheRootPath_, [this](const std::string& file) { return !BeingWritten(file); }, &removed, &why);
    for (const std::string& file : removed)
        DeleteRowsOfFile(file); // their copies were in the way of a folder
    if (!made) {
        Cache_Status_Show("Cache_Resource_Append : CreateLocal_Path Error... ");
        return refuse("not stored: " + why);
    }

    // The copy this one replaces, wherever its file was; its row takes the new values below.
    std::string replaced;
    std::int64_t replacedBytes = 0;
    if (previous != variants.end()) {
        Cache_File_Remove(previous->FullPath(), cacheRootPath_);
        replaced = previous->FullPath();
        replacedBytes = previous->Complete ? std::max(0, previous->Content_Length) : 0;
    }

    const std::int64_t expected =
        HeaderValue(relayedHeader, "Transfer-Encoding") ? 0 : std::max(0, response.Content_Length);
    if (!MakeRoom(expected - replacedBytes, replaced))
        return refuse("not stored: " + ToDecimal(expected) + " octets do not fit into CacheSizeMiB " +
                      ToDecimal(settings_.CacheSizeMiB) + " beside the bodies being stored");
    // A file that no row names and no slot writes counts as absent.
    std::error_code ec;
    const fs::file_type standing = fs::symlink_status(path, ec).type();
    if (standing == fs::file_type::regular)
        Cache_File_Remove(path, cacheRootPath_);
    else if (standing != fs::file_type::not_found)
        return refuse("not stored: something other than a file stands at " + path);

    int error = 0;
    const int number = files_.CreateForAppend(path, &error);
    if (number == 0)
        return refuse("not stored: cannot create " + path + ": " + ErrnoText(error));
    Cache_Status_Show("Cache_Resource_Append ... " + key);

    CacheRow row = Cache_Row_Insertion(key, *names, now);
    Cache_Row_Update(row, response);
    row.Request_Time = requestTime && *requestTime <= now ? *requestTime : now;
    row.Response_Header = std::string(relayedHeader);
    row.Vary_Values = varyValues;
    row.Complete = false;
    row.Last_Used = now;
    row.Use_Order = ++shared_->lastUse;
    {
        const std::lock_guard<std::mutex> lock(shared_->usesLock);
        shared_->pendingUses.erase(path); // a use of the copy this one replaces
    }
    int rc = WriteRow(insertRow_, row);
    std::string message = rc == DbOk ? std::string() : db_.ErrorMessage();
    if (platform::IsDuplicateKey(rc)) {
        // A row of this key is there already (a copy being replaced, or one whose file went
        // away): it takes the new values, as if it had just been inserted.
        rc = WriteRow(updateRow_, row);
        message = rc == DbOk ? std::string() : db_.ErrorMessage();
        if (rc == DbOk && db_.Changes() != 1) {
            rc = platform::DbDone;
            message = "the row to update was not found";
        }
    }
    if (rc != DbOk) {
        files_.Close(number);
        Cache_File_Remove(path, cacheRootPath_);
        Cache_Status_Show("Cache_Resource_Append Error : " + ToDecimal(rc) + " - " + message);
        if (platform::IsBusy(rc))
            return refuse(LockedReason("not stored: the cache index is locked by another process", now));
        return refuse("not stored: the cache index refused the row (" + message + ")");
    }

    BodyWrite write;
    write.Resource = key;
    write.VaryValues = varyValues;
    write.Path = path;
    write.FileNumber = number;
    write.Expected = expected;
    write.LastWrite = now;
    shared_->writingFiles.insert(path);
    shared_->writingVariants.insert(WritingVariant(key, varyValues));
    Reserve(write, expected);
    writes_[Index] = std::move(write);
    Cache_Status_Show("Cache_Resource_Append ... " + ToDecimal(static_cast<std::int64_t>(names->FolderText.size())) +
                      "/" + ToDecimal(static_cast<std::int64_t>(names->RO_Name.size())));
    out.Stored = true;
    out.LocalPath = path;
    return out;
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
    const int rc = db_.TryExecute("DELETE FROM Cache");
    if (rc != DbOk) {
        Cache_Status_Show("Clear Cache : " + db_.ErrorMessage());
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
    if (write.FileNumber != 0)
        files_.Close(write.FileNumber);
    Changing(write.Resource);
    if (db_.IsOpen()) {
        Resetting resetting{deleteIncompleteByKey_};
        deleteIncompleteByKey_.BindText(1, write.Resource);
        deleteIncompleteByKey_.BindText(2, write.VaryValues);
        deleteIncompleteByKey_.Step();
    }
    Cache_File_Remove(write.Path, cacheRootPath_);
    Release(write);
    lastDropReason_ = std::move(reason);
}

void CacheStore::Release(BodyWrite& write)
{
    shared_->writingFiles.erase(write.Path);
    shared_->writingVariants.erase(WritingVariant(write.Resource, write.VaryValues));
    Reserve(write, 0);
}

bool CacheStore::Cache_Body_Write(int Index, std::string_view body, DateTime now)
{
    const auto it = writes_.find(Index);
    if (it == writes_.end())
        return false;
    BodyWrite& write = it->second;
    if (body.empty())
        return true;
    if (write.Expected > 0) // never more than the response said it carries
        body = body.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(0, write.Expected - write.Written)));
    const std::int64_t limit = ObjectSizeLimit();
    const std::int64_t written = write.Written + static_cast<std::int64_t>(body.size());
    if (written > limit) {
        Drop(Index, "not stored: the body passed MaxObjectSize " + ToDecimal(limit));
        return false;
    }
    // A body of unknown length takes its room as it comes, reserved under the lock that made it.
    if (written > write.Reserved) {
        const Writing writing(*this);
        if (!MakeRoom(written - write.Reserved, write.Path)) {
            Drop(Index, "not stored: the body passed CacheSizeMiB " + ToDecimal(settings_.CacheSizeMiB));
            return false;
        }
        Reserve(write, written);
    }
    if (!files_.Write(write.FileNumber, body)) {
        Drop(Index, "not stored: writing the body file failed");
        return false;
    }
    write.Written += static_cast<std::int64_t>(body.size());
    write.LastWrite = now;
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
    if (write.Expected > 0 && write.Written != write.Expected)
        return drop("not stored: the body ended after " + ToDecimal(write.Written) + " of " +
                    ToDecimal(write.Expected) + " octets");
    if (!files_.Flush(write.FileNumber))
        return drop("not stored: the body file could not be flushed");
    const bool closed = files_.Close(write.FileNumber);
    write.FileNumber = 0;
    if (!closed)
        return drop("not stored: the body file could not be closed");
    std::error_code ec;
    if (!Cache_Regular_File(write.Path, cacheRootPath_) ||
        static_cast<std::int64_t>(fs::file_size(write.Path, ec)) != write.Written || ec)
        return drop("not stored: the body file was removed or changed while it was written");
    const Writing writing(*this);
    Changing(write.Resource);
    {
        Resetting resetting{markComplete_};
        markComplete_.BindText(1, write.Resource);
        markComplete_.BindInt64(2, write.Written);
        markComplete_.BindText(3, write.VaryValues);
        const platform::StepResult step = markComplete_.Step();
        if (step.IsError() && platform::IsBusy(step.code))
            return drop(LockedReason("not stored: the cache index was locked by another process when the body ended",
                                     write.LastWrite));
        if (!step.IsDone() || db_.Changes() != 1)
            return drop("not stored: its row went away while the body arrived");
    }
    out.Stored = true;
    out.LocalPath = write.Path;
    Release(write);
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
        if (AgeSeconds(write.LastWrite, now) >= stallSeconds)
            stalled.push_back(slot);
    for (int slot : stalled)
        Drop(slot, "not stored: no data for " + ToDecimal(stallSeconds) + " s");
    return stalled;
}

int CacheStore::CacheFileNumber(int Index) const
{
    const auto it = writes_.find(Index);
    return it == writes_.end() ? 0 : it->second.FileNumber;
}

int CacheStore::OpenCacheFileCount() const
{
    return files_.OpenCount();
}

int CacheStore::LowestFreeFileNumber() const
{
    return files_.LowestFree();
}

std::optional<DateTime> CacheStore::LastCacheWrite(int Index) const
{
    const auto it = writes_.find(Index);
    if (it == writes_.end())
        return std::nullopt;
    return it->second.LastWrite;
}

// ---- answering ----------------------------------------------------------------------------

CachedAnswer CacheStore::Cache_Answer_Open(const CacheRow& DBCache_Resource, DateTime now)
{
    return Cache_Answer_Open(DBCache_Resource, Stored_Response_Of(DBCache_Resource), now);
}

CachedAnswer CacheStore::Cache_Answer_Open(const CacheRow& DBCache_Resource, const StoredResponse& stored, DateTime now)
{
    CachedAnswer answer;
    // A recent copy keeps its body file open: while the file is still in its folder (a file
    // removed or replaced there has no link left), the answer reads a descriptor of it.
    const std::shared_ptr<RecentCopy> copy = recent_.CopyOf(DBCache_Resource);
    bool opened = false;
    if (copy && copy->Body.IsOpen()) {
        struct stat st {};
        if (::fstat(copy->Body.Get(), &st) == 0 && st.st_nlink > 0 && S_ISREG(st.st_mode))
            opened = answer.Body.Adopt(::fcntl(copy->Body.Get(), F_DUPFD_CLOEXEC, 0), st.st_size);
        else
            recent_.DropBody(*copy);
    }
    if (!opened) {
        const int fd = Cache_File_Open(DBCache_Resource.FullPath(), cacheRootPath_);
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
    if (copy) {
        if (copy->HeaderStart.empty())
            copy->HeaderStart = Cache_Header_Start(copy->Row, *copy->Stored);
        answer.Header = Cache_Header_Finish(copy->HeaderStart, *copy->Stored, length, now) + "\r\n";
    } else {
        answer.Header = Cache_Header_Create(DBCache_Resource, stored, length, now) + "\r\n";
    }
    answer.Reason = "served from the cache";
    return answer;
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
    const Writing writing(*this);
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
    if (revaried) {
        row.Vary_Values = Vary_Values_Of(vary.Names, requestHeader);
        CacheRow older;
        if (Cache_Variant_Of(row.Resource, row.Vary_Values, older)) // superseded by the copy just validated
            Cache_Resource_Delete(older);
    }
    Renewing(row.Resource);
    platform::Transaction transaction(db_);
    if (revaried) {
        Statement rename;
        if (rename.TryPrepare(db_, "UPDATE Cache SET Vary_Values = ?3 "
                                   "WHERE Resource = ?1 AND Vary_Values = ?2 AND Complete = 1") != DbOk ||
            rename.BindText(1, row.Resource) != DbOk || rename.BindText(2, current.Vary_Values) != DbOk ||
            rename.BindText(3, row.Vary_Values) != DbOk || !rename.Step().IsDone() || db_.Changes() != 1)
            return refuse("the cache index refused the update (" + db_.ErrorMessage() + ")");
    }
    if (WriteRow(updateRow_, row) != DbOk || db_.Changes() != 1 || transaction.Commit() != DbOk)
        return refuse("the cache index refused the update (" + db_.ErrorMessage() + ")");
    DBCache_Resource = std::move(row);
    return true;
}

std::string CacheStore::Cache_Status_Show(std::string text)
{
    statusText_ = text;
    if (statusSink_)
        statusSink_(statusText_);
    return text;
}

} // namespace vp

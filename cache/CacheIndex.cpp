/*
 * Keeps the SQLite table `Cache`, which has one row for each variant of a stored resource. A
 * single array of columns drives the SQL text, the binding and the reading of whole rows, so a
 * column's place in it fixes its parameter number. SetUp has to come before Prepare, because the
 * prepared statements name columns that an older index file gets only there. Reads hand back rows
 * or plain values, while most writes return a result code that is DbOk on success, even when no
 * row matched. The prepared statements are shared members, so each use resets its statement on
 * leaving, and two uses of the same one must not overlap.
 */
#include "cache/CacheIndex.h"

#include "cache/BodyFiles.h"
#include "http/Text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <limits>
#include <type_traits>

namespace vp {

using platform::DbDone;
using platform::DbOk;
using platform::Statement;

namespace {

// One column of `Cache`: its name, how a row's value is read from a result column and how it
// is bound to a statement's parameter.
struct IndexColumn {
    std::string_view name;
    // Result columns count from 0 and parameters from 1, as in SQLite, so column i of the array is
    // read at i and bound at i + 1.
    void (*read)(const Statement& statement, int column, CacheRow& row);
    int (*bind)(Statement& statement, int parameter, const CacheRow& row);
};

std::int64_t Flag(bool value)
{
    // The statements compare Complete with exactly 1 and 0, so a flag is never stored as another
    // number.
    return value ? 1 : 0;
}

template <typename Int> Int Clamped(std::int64_t n)
{
    // A number too large for its field stops at the limit instead of wrapping: 70000 read into a
    // 16-bit field gives 32767, not 4464.
    return static_cast<Int>(
        std::clamp<std::int64_t>(n, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
}

template <std::string CacheRow::*M> constexpr IndexColumn Text(std::string_view name)
{
    // The member is a template argument, not a capture; only lambdas without captures convert to
    // the plain function pointers of IndexColumn.
    return {name, [](const Statement& s, int c, CacheRow& row) { row.*M = s.ColumnText(c); },
            [](Statement& s, int p, const CacheRow& row) { return s.BindText(p, row.*M); }};
}
template <auto M> constexpr IndexColumn Number(std::string_view name)
{
    using Int = std::remove_reference_t<decltype(std::declval<CacheRow&>().*M)>;
    return {name, [](const Statement& s, int c, CacheRow& row) { row.*M = Clamped<Int>(s.ColumnInt64(c)); },
            [](Statement& s, int p, const CacheRow& row) { return s.BindInt64(p, row.*M); }};
}
template <bool CacheRow::*M> constexpr IndexColumn Boolean(std::string_view name)
{
    // Reading takes any non-zero number as true, which is wider than the statements' own test for
    // 1.
    return {name, [](const Statement& s, int c, CacheRow& row) { row.*M = s.ColumnInt64(c) != 0; },
            [](Statement& s, int p, const CacheRow& row) { return s.BindInt64(p, Flag(row.*M)); }};
}
template <DateTime CacheRow::*M> constexpr IndexColumn Date(std::string_view name)
{
    // Dates are kept as ISO text, and the statements that order by Date_Stored sort that text.
    return {name, [](const Statement& s, int c, CacheRow& row) { row.*M = ParseIsoDate(s.ColumnText(c)); },
            [](Statement& s, int p, const CacheRow& row) { return s.BindText(p, IsoDate(row.*M)); }};
}
template <std::size_t N> constexpr IndexColumn Cookie(std::string_view name)
{
    // N is both the slot in Set_Cookie and the number in the column's name; slot 0 has no column.
    return {name, [](const Statement& s, int c, CacheRow& row) { row.Set_Cookie[N] = s.ColumnText(c); },
            [](Statement& s, int p, const CacheRow& row) { return s.BindText(p, row.Set_Cookie[N]); }};
}
// Last_Used of a row stored before the column was there is when it was stored (Date_Stored is
// read before it).
constexpr IndexColumn LastUsed{
    "Last_Used",
    [](const Statement& s, int c, CacheRow& row) {
        // ReadRow fills the fields in array order, and RowsOf reuses one CacheRow. With Last_Used
        // placed ahead of Date_Stored in the array, this would pick up the date of the row read
        // before.
        row.Last_Used = s.ColumnIsNull(c) ? row.Date_Stored : ParseIsoDate(s.ColumnText(c));
    },
    [](Statement& s, int p, const CacheRow& row) { return s.BindText(p, IsoDate(row.Last_Used)); }};
// An unknown request time is written empty.
constexpr IndexColumn RequestTime{"Request_Time",
                                  [](const Statement& s, int c, CacheRow& row) {
                                      const std::string text = s.ColumnText(c);
                                      // Empty text and UnsetDate stand for each other in both
                                      // directions, so an unknown time stays distinct from a real
                                      // date.
                                      row.Request_Time = text.empty() ? UnsetDate : ParseIsoDate(text);
                                  },
                                  [](Statement& s, int p, const CacheRow& row) {
                                      return s.BindText(p, row.Request_Time == UnsetDate ? std::string()
                                                                                         : IsoDate(row.Request_Time));
                                  }};

// The columns of `Cache` in the order every statement below binds and reads them: Resource
// first and Vary_Values last, the two that name a row.
// clang-format off
constexpr std::array<IndexColumn, 45> Columns = {
    Text<&CacheRow::Resource>("Resource"), Text<&CacheRow::RW_Path>("RW_Path"),
    Text<&CacheRow::RO_Name>("RO_Name"), Text<&CacheRow::RW_Name>("RW_Name"),
    Number<&CacheRow::Dir_Level>("Dir_Level"), Date<&CacheRow::Date_Stored>("Date_Stored"),
    Text<&CacheRow::HTTP_Header>("HTTP_Header"),
    Date<&CacheRow::Expires>("Expires"), Boolean<&CacheRow::Expires_Exist>("Expires_Exist"),
    Date<&CacheRow::Last_Modifided>("Last_Modifided"), Boolean<&CacheRow::Last_Modifided_Exist>("Last_Modifided_Exist"),
    Text<&CacheRow::ETag>("ETag"), Text<&CacheRow::Pragma>("Pragma"), Text<&CacheRow::Content_Type>("Content_Type"),
    Number<&CacheRow::Content_Length>("Content_Length"), Date<&CacheRow::Date_Created>("Date_Created"),
    Boolean<&CacheRow::Date_Exist>("Date_Exist"), Text<&CacheRow::Server>("Server"),
    Number<&CacheRow::SC_Cookies_No>("SC_Cookies_No"),
    Cookie<1>("Set_Cookie1"), Cookie<2>("Set_Cookie2"), Cookie<3>("Set_Cookie3"), Cookie<4>("Set_Cookie4"),
    Cookie<5>("Set_Cookie5"), Cookie<6>("Set_Cookie6"), Cookie<7>("Set_Cookie7"), Cookie<8>("Set_Cookie8"),
    Cookie<9>("Set_Cookie9"), Cookie<10>("Set_Cookie10"),
    Boolean<&CacheRow::CC_No_Cache>("CC_No_Cache"), Boolean<&CacheRow::CC_No_Store>("CC_No_Store"),
    Number<&CacheRow::CC_Max_Age>("CC_Max_Age"), Number<&CacheRow::CC_Min_Fresh>("CC_Min_Fresh"),
    Number<&CacheRow::CC_Max_Stale>("CC_Max_Stale"), Boolean<&CacheRow::CC_No_Transform>("CC_No_Transform"),
    Boolean<&CacheRow::CC_Only_if_Cached>("CC_Only_if_Cached"), Text<&CacheRow::Allow>("Allow"),
    Text<&CacheRow::Proxy_Connection>("Proxy_Connection"), Boolean<&CacheRow::Complete>("Complete"),
    Text<&CacheRow::Response_Header>("Response_Header"), LastUsed, Number<&CacheRow::Use_Order>("Use_Order"),
    RequestTime, Number<&CacheRow::Body_Serial>("Body_Serial"), Text<&CacheRow::Vary_Values>("Vary_Values")};
// clang-format on
constexpr int VaryValuesParameter = static_cast<int>(Columns.size()); // in the statements that bind every column
// UpdateSql and RenewSql write ?1 for Resource and the last number for Vary_Values, and RenewSql's
// loop skips both ends. Another column at either end would make them match the wrong rows.
static_assert(Columns.front().name == "Resource" && Columns.back().name == "Vary_Values");

// Columns added to `Cache` after its first release, with their definitions: an older index
// file gets them at open, before anything reads the table.
struct AddedColumn {
    std::string_view name;
    std::string_view definition;
};
// SQLite adds a NOT NULL column only with a default that is not null. Last_Used and Use_Order
// start as NULL instead, which is how Migrate finds the rows it has to fill.
constexpr std::array<AddedColumn, 5> AddedColumns = {{
    {"Last_Used", "TEXT"},
    {"Use_Order", "INTEGER"},
    {"Request_Time", "TEXT"},
    {"Vary_Values", "TEXT NOT NULL DEFAULT ''"},
    {"Body_Serial", "INTEGER NOT NULL DEFAULT 0"},
}};

// The table definition `sql` (CREATE TABLE Cache (...)) as CREATE TABLE `name` without the
// UNIQUE that an earlier version put on Resource alone, in its column or as a table
// constraint; nullopt when there is none to take out.
std::optional<std::string> WithoutUniqueResource(std::string_view sql, std::string_view name)
{
    // "CREATE TABLE Cache (Resource TEXT UNIQUE, Size INTEGER)" becomes "CREATE TABLE
    // Cache_Variants (Resource TEXT , Size INTEGER)". The columns keep their order, which the copy
    // by SELECT * in AllowVariants depends on.
    const std::size_t open = sql.find('(');
    const std::size_t close = sql.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    // The definitions between the outer parentheses, split at the commas outside inner ones.
    std::vector<std::string> definitions;
    int depth = 0;
    std::size_t start = open + 1;
    // The loop includes the closing parenthesis, which at depth 0 ends the last definition just as
    // a comma ends the others. The comma in DECIMAL(10,2) is met at depth 1 and splits nothing.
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
    // Splits into upper-case words and drops quotes, brackets and spaces, so that
    // UNIQUE("resource") and unique (Resource) compare equal.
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
        // Exactly these two words: a constraint over Resource and a further column has more of
        // them and stays.
        if (w == std::vector<std::string>{"UNIQUE", "RESOURCE"}) {
            changed = true; // the table constraint UNIQUE (Resource)
            continue;
        }
        // The first word of a column definition is its name, so a UNIQUE on another column is left
        // alone.
        if (!w.empty() && w.front() == "RESOURCE") {
            const std::size_t unique = IFind(definition, "UNIQUE");
            if (unique != std::string::npos) {
                definition.erase(unique, 6);
                changed = true;
            }
        }
        body += (body.empty() ? "" : ",") + definition;
    }
    // AllowVariants takes nullopt as a failure, since it asks only after finding a unique
    // constraint on Resource.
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
    // The names come in array order, which lets ReadRow use the array index as the result column.
    std::string list;
    for (const IndexColumn& column : Columns) {
        if (!list.empty())
            list += ", ";
        list += column.name;
    }
    return list;
}

std::string InsertSql()
{
    std::string values;
    // Gives "?1, ?2" and so on up to ?45, one for each column.
    for (std::size_t i = 1; i <= Columns.size(); ++i)
        values += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return "INSERT INTO Cache (" + ColumnList() + ") VALUES (" + values + ")";
}

std::string UpdateSql()
{
    std::string set;
    // Starts behind Resource, so the first assignment is "RW_Path = ?2". Vary_Values is assigned
    // too, but to the value the WHERE clause has just matched.
    for (std::size_t i = 1; i < Columns.size(); ++i)
        set += (i > 1 ? ", " : "") + std::string(Columns[i].name) + " = ?" + std::to_string(i + 1);
    return "UPDATE Cache SET " + set + " WHERE Resource = ?1 AND Vary_Values = ?" + std::to_string(VaryValuesParameter);
}

// The parameter of a column in the statements that bind every column.
int ParameterOf(std::string_view name)
{
    for (std::size_t i = 0; i < Columns.size(); ++i)
        if (Columns[i].name == name)
            return static_cast<int>(i + 1);
    // Parameters count from 1, so 0 stands for no column of that name.
    return 0;
}

// A renewal of the row of one variant and body (its file and serial): the columns in `set`
// (when empty, every column but the row's names, its use and whether it is complete, which only
// the completion of its body writes).
std::string RenewSql(std::initializer_list<std::string_view> set)
{
    std::string assignments;
    // Runs from the second column to the last but one, leaving out Resource and Vary_Values, which
    // name the row.
    for (std::size_t i = 1; i + 1 < Columns.size(); ++i) {
        const std::string_view name = Columns[i].name;
        const bool wanted = set.size() == 0 ? name != "Last_Used" && name != "Use_Order" && name != "Complete"
                                            : std::find(set.begin(), set.end(), name) != set.end();
        if (wanted)
            assignments += (assignments.empty() ? "" : ", ") + std::string(name) + " = ?" + std::to_string(i + 1);
    }
    // The file and the serial must match as well, so a renewal meant for an earlier body changes
    // nothing once the row belongs to a new one. The highest number used is ?45 even with a short
    // `set`, and SQLite accepts every parameter up to that one; WriteRow can therefore bind all
    // the columns for either form.
    return "UPDATE Cache SET " + assignments + " WHERE Resource = ?1 AND Vary_Values = ?" +
           std::to_string(VaryValuesParameter) + " AND RW_Path = ?" + std::to_string(ParameterOf("RW_Path")) +
           " AND RW_Name = ?" + std::to_string(ParameterOf("RW_Name")) + " AND Body_Serial = ?" +
           std::to_string(ParameterOf("Body_Serial"));
}

// Resets a statement (and clears its parameters) when leaving a scope.
struct Resetting {
    Statement& statement;
    // A SELECT left in the middle of its rows would keep its read transaction open; the destructor
    // ends it on early returns too.
    ~Resetting() { statement.Reset(); }
};

// The next row into `row`; false at the end (`ended` then true) or on an error.
bool ReadRow(Statement& statement, CacheRow& row, bool* ended = nullptr)
{
    const platform::StepResult step = statement.Step();
    // Without this a caller could not tell the last row from a failed step, as both return false.
    if (ended)
        *ended = step.IsDone();
    if (!step.IsRow())
        return false;
    for (std::size_t i = 0; i < Columns.size(); ++i)
        Columns[i].read(statement, static_cast<int>(i), row);
    return true;
}

// Binds every column, runs the statement once and returns DbOk or the code that stopped it. An
// UPDATE that matches no row also gives DbOk.
int WriteRow(Statement& statement, const CacheRow& row)
{
    Resetting resetting{statement};
    for (std::size_t i = 0; i < Columns.size(); ++i)
        if (const int rc = Columns[i].bind(statement, static_cast<int>(i + 1), row); rc != DbOk)
            return rc;
    const platform::StepResult step = statement.Step();
    return step.IsDone() ? DbOk : step.code;
}

// The folder and the name of a body file's path, as its row holds them.
std::pair<std::string_view, std::string_view> FolderAndName(const std::string& path)
{
    // The slash stays with the folder, so "/cache/07/ab" gives "/cache/07/" and "ab", and joining
    // the two gives the path again. With no slash, npos + 1 is 0: the folder is empty and the name
    // is the whole path. Both views point into `path`, which must outlive them.
    const std::size_t slash = path.rfind('/');
    return {std::string_view(path).substr(0, slash + 1), std::string_view(path).substr(slash + 1)};
}

// Steps a statement once with text parameters bound in order; DbOk when it ran to its end.
int Run(Statement& statement, std::initializer_list<std::string_view> texts)
{
    Resetting resetting{statement};
    // Incremented before each bind, so the first text goes to ?1.
    int index = 0;
    for (std::string_view text : texts)
        if (const int rc = statement.BindText(++index, text); rc != DbOk)
            return rc;
    const platform::StepResult step = statement.Step();
    return step.IsDone() ? DbOk : step.code;
}

} // namespace

int CacheIndex::Connect(const std::string& databasePath)
{
    return db_.TryOpen(databasePath);
}

void CacheIndex::SetUp()
{
    // Fewer disk syncs per stored resource, and readers that never wait for the writer; a
    // failure leaves the default journal in place.
    db_.TryExecute("PRAGMA journal_mode = WAL");
    Migrate();
}

bool CacheIndex::SerialReadsNeeded()
{
    // Asks which mode is in force, because SetUp ignores a refusal. An error or any mode other
    // than WAL counts as needing serial reads.
    Statement mode;
    return mode.TryPrepare(db_, "PRAGMA journal_mode") != DbOk || !mode.Step().IsRow() ||
           !IEquals(mode.ColumnText(0), "wal");
}

// An index file of an earlier version gets what this one reads: the added columns, filled
// for the rows it holds. Failures leave the file as it was; Prepare then tells.
void CacheIndex::Migrate()
{
    std::vector<std::string> present;
    {
        // The inner scope finalizes the statement before the table it describes is altered.
        Statement info;
        if (info.TryPrepare(db_, "PRAGMA table_info(Cache)") != DbOk)
            return;
        while (info.Step().IsRow())
            present.push_back(info.ColumnText(1));
    }
    if (present.empty())
        return; // no table: nothing to bring up to date
    // Each return before Commit leaves the changes uncommitted, so a table is never kept half
    // migrated. Rows without a Use_Order get negative ones by age: of three, the oldest gets 1 - 3
    // - 1 = -3 and the newest -1. They thus rank below uses numbered from 0 upwards, and the
    // oldest comes first in LeastUsed.
    platform::Transaction transaction(db_);
    for (const AddedColumn& column : AddedColumns) {
        // Compared without regard to case, as SQLite treats column names; adding a column that is
        // there in another spelling would fail.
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
    // Runs inside the same transaction and after the columns were added, so a table that has to be
    // copied already has them in its definition.
    if (!AllowVariants())
        return;
    transaction.Commit();
}

// Earlier versions kept one copy per resource (Resource UNIQUE); now each variant of a
// resource is a row of its own (UNIQUE Resource, Vary_Values). SQLite cannot drop a column's
// UNIQUE, so such a table is copied into one without it, every column and row as they were.
bool CacheIndex::AllowVariants()
{
    std::vector<std::pair<std::string, std::string>> uniqueIndexes; // name, origin
    {
        // The list is read to its end and closed before the loop below drops an index.
        Statement list;
        if (list.TryPrepare(db_, "PRAGMA index_list(Cache)") != DbOk)
            return false;
        // In index_list, column 1 is the name, 2 the unique flag and 3 the origin: "c" for CREATE
        // INDEX, "u" for a UNIQUE constraint.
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
        // Only an index on Resource alone stands in the way of several variants; Cache_Variant,
        // with its two columns, is passed over.
        if (columns.size() != 1 || !IEquals(columns.front(), "Resource"))
            continue;
        // SQLite refuses DROP INDEX for an index that belongs to a constraint, so that case needs
        // a new table; one made by CREATE INDEX can simply go.
        if (origin == "u")
            rebuild = true;
        else if (db_.TryExecute("DROP INDEX \"" + index + "\"") != DbOk)
            return false;
    }
    if (rebuild) {
        std::string sql;
        {
            // Scoped so that no open statement holds the schema when the old table is dropped.
            Statement table;
            if (table.TryPrepare(db_, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'Cache'") !=
                    DbOk ||
                !table.Step().IsRow())
                return false;
            sql = table.ColumnText(0);
        }
        const std::optional<std::string> created = WithoutUniqueResource(sql, "Cache_Variants");
        // Copy, drop, then rename, each only if the step before worked. Dropping a table takes its
        // indexes along, so Cache_Use_Order, which Migrate has just made, has to be created again
        // here.
        if (!created || db_.TryExecute(*created) != DbOk ||
            db_.TryExecute("INSERT INTO Cache_Variants SELECT * FROM Cache") != DbOk ||
            db_.TryExecute("DROP TABLE Cache") != DbOk ||
            db_.TryExecute("ALTER TABLE Cache_Variants RENAME TO Cache") != DbOk ||
            db_.TryExecute("CREATE INDEX IF NOT EXISTS Cache_Body_File ON Cache (RW_Path, RW_Name)") != DbOk ||
            db_.TryExecute("CREATE INDEX IF NOT EXISTS Cache_Use_Order ON Cache (Use_Order)") != DbOk)
            return false;
    }
    // From here on the database itself refuses a second row for the same resource and variant.
    // Tables that needed no copy get the index too.
    return db_.TryExecute("CREATE UNIQUE INDEX IF NOT EXISTS Cache_Variant ON Cache (Resource, Vary_Values)") == DbOk;
}

bool CacheIndex::Prepare()
{
    struct Item {
        Statement& statement;
        std::string sql;
    };
    // The result is ignored, since a refusal leaves SQLite's stricter setting in force and costs
    // only speed.
    db_.TryExecute("PRAGMA synchronous = NORMAL"); // with the write-ahead log: no sync at every commit
    // Has to come before the statements, because SQLite looks up temp.Cache_Bytes when
    // selectStoredBytes_ is prepared. The triggers also have to be there before the first write
    // they are to count.
    if (db_.TryExecute(StoredBytesSql) != DbOk)
        return false;
    const std::string columns = ColumnList();
    // Close finalizes these same 17 statements by name; one added here has to be added there.
    const std::array<Item, 17> items = {{
        {renewRow_, RenewSql({})},
        {renewTimes_, RenewSql({"Date_Stored", "Request_Time", "Date_Created", "Date_Exist", "Response_Header"})},
        {selectByKey_, "SELECT " + columns + " FROM Cache WHERE Resource = ?1 ORDER BY Date_Stored DESC, rowid DESC"},
        {insertRow_, InsertSql()},
        {updateRow_, UpdateSql()},
        {deleteCompleteByKey_, "DELETE FROM Cache WHERE Resource = ?1 AND Vary_Values = ?2 AND Complete = 1"},
        {deleteIncompleteByKey_, "DELETE FROM Cache WHERE Resource = ?1 AND Vary_Values = ?2 AND Complete = 0"},
        {deleteIncompleteOfKey_, "DELETE FROM Cache WHERE Resource = ?1 AND Complete = 0"},
        {markComplete_, "UPDATE Cache SET Complete = 1, Content_Length = ?2 "
                        "WHERE Resource = ?1 AND Vary_Values = ?3 AND Body_Serial = ?4 AND Complete = 0"},
        {selectByFile_, "SELECT Resource FROM Cache WHERE RW_Path = ?1 AND RW_Name = ?2"},
        {deleteByFile_, "DELETE FROM Cache WHERE RW_Path = ?1 AND RW_Name = ?2 AND Complete = 1"},
        {selectComplete_, "SELECT " + columns + " FROM Cache WHERE Complete = 1 ORDER BY Resource, Vary_Values"},
        {selectVariant_, "SELECT " + columns + " FROM Cache WHERE Resource = ?1 AND Vary_Values = ?2"},
        {selectStoredBytes_, "SELECT Total FROM temp.Cache_Bytes"},
        {selectLeastUsed_, "SELECT RW_Path, RW_Name, Content_Length FROM Cache WHERE Complete = 1 "
                           "ORDER BY Use_Order, rowid LIMIT 32"},
        {markUsed_, "UPDATE Cache SET Last_Used = ?3, Use_Order = ?4 WHERE RW_Path = ?1 AND RW_Name = ?2"},
        {selectLastUse_, "SELECT coalesce(max(Use_Order), 0), coalesce(sum(CASE WHEN Complete = 1 THEN "
                         "Content_Length ELSE 0 END), 0) FROM Cache"},
    }};
    // Stops at the first statement that fails, for example on a column Migrate could not add.
    // Those prepared before it stay so until Close.
    for (const Item& item : items)
        if (item.statement.TryPrepare(db_, item.sql) != DbOk)
            return false;
    return true;
}

void CacheIndex::Close()
{
    // The statements go first, because SQLite does not fully close a connection that still has
    // some.
    for (Statement* statement :
         {&selectByKey_, &insertRow_, &updateRow_, &deleteCompleteByKey_, &deleteIncompleteByKey_,
          &deleteIncompleteOfKey_, &markComplete_, &selectByFile_, &deleteByFile_, &selectComplete_, &selectVariant_,
          &selectStoredBytes_, &selectLeastUsed_, &markUsed_, &selectLastUse_, &renewRow_, &renewTimes_})
        statement->Finalize();
    db_.Close();
}

// ---- reads --------------------------------------------------------------------------------

void CacheIndex::RowsOf(const std::string& resource, const std::function<bool(const CacheRow&)>& each, bool* ended)
{
    Resetting resetting{selectByKey_};
    ++lookups_;
    // Set before binding, so a failed bind is not mistaken for a resource without rows.
    if (ended)
        *ended = false;
    if (selectByKey_.BindText(1, resource) != DbOk)
        return;
    CacheRow row;
    // Rows come newest first. `ended` becomes true only when the last row has been passed; it
    // stays false when `each` stops early or a step fails. `each` gets a row that is overwritten
    // by the next one, and must not call RowsOf itself, as both would step the same statement.
    while (ReadRow(selectByKey_, row, ended))
        if (!each(row))
            break;
}

bool CacheIndex::Variant(const std::string& resource, const std::string& varyValues, CacheRow& row)
{
    Resetting resetting{selectVariant_};
    selectVariant_.BindText(1, resource);
    selectVariant_.BindText(2, varyValues);
    // The unique index allows one row at most. False means either no such row or an error; unlike
    // RowsOf, this does not tell them apart.
    return ReadRow(selectVariant_, row);
}

std::string CacheIndex::ResourceOfFile(const std::string& path)
{
    const auto [folder, name] = FolderAndName(path);
    Resetting resetting{selectByFile_};
    selectByFile_.BindText(1, folder);
    selectByFile_.BindText(2, name);
    // Takes whichever row comes first when several name the file; ResourcesOfFile gives them all.
    return selectByFile_.Step().IsRow() ? selectByFile_.ColumnText(0) : std::string();
}

std::vector<std::string> CacheIndex::ResourcesOfFile(const std::string& path)
{
    const auto [folder, name] = FolderAndName(path);
    std::vector<std::string> resources;
    Resetting resetting{selectByFile_};
    selectByFile_.BindText(1, folder);
    selectByFile_.BindText(2, name);
    // One entry for each row, so a resource appears twice when two of its variants name the file.
    while (selectByFile_.Step().IsRow())
        resources.push_back(selectByFile_.ColumnText(0));
    return resources;
}

std::vector<CacheRow> CacheIndex::CompleteRows()
{
    std::vector<CacheRow> rows;
    Resetting resetting{selectComplete_};
    CacheRow row;
    // ReadRow assigns every column's field anew, so `row` can be filled again after its strings
    // were moved away. An error ends the list early, just as the last row does.
    while (ReadRow(selectComplete_, row))
        rows.push_back(std::move(row));
    return rows;
}

std::vector<std::pair<std::string, std::int64_t>> CacheIndex::LeastUsed()
{
    std::vector<std::pair<std::string, std::int64_t>> victims;
    Resetting resetting{selectLeastUsed_};
    // Gives at most 32 files, the lowest Use_Order first, each as its full path and length. The
    // rows stay in place, so asking again gives the same files until they are deleted or marked
    // used.
    while (selectLeastUsed_.Step().IsRow())
        victims.emplace_back(selectLeastUsed_.ColumnText(0) + selectLeastUsed_.ColumnText(1),
                             selectLeastUsed_.ColumnInt64(2));
    return victims;
}

std::optional<std::pair<std::int64_t, std::int64_t>> CacheIndex::LastUseAndStoredBytes()
{
    Resetting resetting{selectLastUse_};
    // The query has no GROUP BY, so an empty table still gives one row, and coalesce turns it into
    // 0 and 0. Having no row therefore means a failure.
    if (!selectLastUse_.Step().IsRow())
        return std::nullopt;
    return std::pair{selectLastUse_.ColumnInt64(0), selectLastUse_.ColumnInt64(1)};
}

std::optional<std::int64_t> CacheIndex::ConnectionStoredBytes()
{
    // Lets the count be asked for before Prepare has succeeded; the answer is then nullopt and not
    // 0.
    if (!selectStoredBytes_.IsPrepared())
        return std::nullopt;
    Resetting resetting{selectStoredBytes_};
    if (!selectStoredBytes_.Step().IsRow())
        return std::nullopt;
    // The net change made through this connection, not the size of the cache, so it is negative
    // after more was removed than added.
    return selectStoredBytes_.ColumnInt64(0);
}

std::vector<std::string> CacheIndex::IncompleteFiles()
{
    std::vector<std::string> files;
    Statement incomplete;
    // Prepared for this call alone, so it does not depend on Prepare. A failure gives an empty
    // list, the same as having no incomplete rows.
    if (incomplete.TryPrepare(db_, "SELECT RW_Path, RW_Name, Body_Serial FROM Cache WHERE Complete = 0") == DbOk)
        while (incomplete.Step().IsRow()) {
            files.push_back(incomplete.ColumnText(0) + incomplete.ColumnText(1));
            // Each row gives two paths, the body's own and the incoming one for its serial. The
            // second is derived from the entry just added, so the two lines cannot be swapped.
            files.push_back(IncomingPath(files.back(), incomplete.ColumnInt64(2)));
        }
    return files;
}

std::vector<std::string> CacheIndex::Resources()
{
    std::vector<std::string> resources;
    Statement all;
    // DISTINCT because a resource has a row for each of its variants.
    if (all.TryPrepare(db_, "SELECT DISTINCT Resource FROM Cache") == DbOk)
        while (all.Step().IsRow())
            resources.push_back(all.ColumnText(0));
    return resources;
}

// ---- writes -------------------------------------------------------------------------------

int CacheIndex::Insert(const CacheRow& row)
{
    // Fails with SQLite's constraint code while the variant still has a row, complete or not.
    return WriteRow(insertRow_, row);
}

int CacheIndex::Update(const CacheRow& row)
{
    // Overwrites the whole row, its use and Complete included, whichever body it belongs to. Renew
    // is the narrower form.
    return WriteRow(updateRow_, row);
}

int CacheIndex::DeleteComplete(const std::string& resource, const std::string& varyValues)
{
    // An incomplete row of the variant stays, and the result is DbOk all the same.
    return Run(deleteCompleteByKey_, {resource, varyValues});
}

int CacheIndex::DeleteIncomplete(const std::string& resource, const std::string& varyValues)
{
    return Run(deleteIncompleteByKey_, {resource, varyValues});
}

int CacheIndex::DeleteIncompleteOf(const std::string& resource)
{
    // Covers all variants of the resource, while DeleteIncomplete removes just one.
    return Run(deleteIncompleteOfKey_, {resource});
}

int CacheIndex::DeleteCompleteOfFile(const std::string& path)
{
    const auto [folder, name] = FolderAndName(path);
    // Works on every complete row that names the file; an incomplete row with the same path stays.
    return Run(deleteByFile_, {folder, name});
}

int CacheIndex::DeleteIncompleteRows()
{
    // Leaves the byte count as it is, because the delete trigger counts complete rows only.
    return db_.TryExecute("DELETE FROM Cache WHERE Complete = 0");
}

int CacheIndex::MarkComplete(const std::string& resource, const std::string& varyValues, std::int64_t serial,
                             std::int64_t length)
{
    // The row must still be incomplete and carry this serial, so a late completion does not touch
    // a row that a newer body has taken over; DbOk is returned then too. The update trigger adds
    // the length at this point: a body of 5000 octets counts 0 before and 5000 after.
    Resetting resetting{markComplete_};
    markComplete_.BindText(1, resource);
    markComplete_.BindInt64(2, length);
    markComplete_.BindText(3, varyValues);
    markComplete_.BindInt64(4, serial);
    const platform::StepResult step = markComplete_.Step();
    return step.IsDone() ? DbOk : step.code;
}

int CacheIndex::MarkUsed(const std::string& path, DateTime lastUsed, std::int64_t order)
{
    const auto [folder, name] = FolderAndName(path);
    Resetting resetting{markUsed_};
    markUsed_.BindText(1, folder);
    markUsed_.BindText(2, name);
    markUsed_.BindText(3, IsoDate(lastUsed));
    // LeastUsed sorts by this number and not by the date, so the caller has to pass a higher one
    // for each later use. All rows that name the file are marked.
    markUsed_.BindInt64(4, order);
    const platform::StepResult step = markUsed_.Step();
    return step.IsDone() ? DbOk : step.code;
}

int CacheIndex::RenameVariant(const std::string& resource, const std::string& from, const std::string& to)
{
    Statement rename;
    if (const int rc = rename.TryPrepare(db_, "UPDATE Cache SET Vary_Values = ?3 "
                                              "WHERE Resource = ?1 AND Vary_Values = ?2 AND Complete = 1");
        rc != DbOk)
        return rc;
    // If the resource already has a row under `to`, the unique index refuses the change and its
    // code is returned. An incomplete row keeps its old name.
    return Run(rename, {resource, from, to});
}

int CacheIndex::Renew(const CacheRow& row, bool timesOnly)
{
    // With `timesOnly`, five columns are written: the three dates and flags of storing, asking and
    // creation, and Response_Header. Neither form touches Last_Used, Use_Order or Complete, so a
    // renewal does not count as a use.
    return WriteRow(timesOnly ? renewTimes_ : renewRow_, row);
}

int CacheIndex::DeleteAll()
{
    // SQLite deletes row by row when a table has triggers, so once Prepare has set them up, the
    // byte count falls by every complete copy removed here.
    return db_.TryExecute("DELETE FROM Cache");
}

} // namespace vp

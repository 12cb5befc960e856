/*
 * Checks the database wrapper and the numbered append files against real files in temporary
 * folders. The database tests mostly share a fixture that creates a file with two small tables and
 * opens it on one connection; a test that must see what reached the file, or must hold a lock,
 * opens a second connection to the same path. Failures are checked as returned SQLite codes, and
 * in a few places as exceptions. The file number tests need no fixture: each makes its own folder
 * and follows which number is handed out next.
 */
#include "platform/Database.h"
#include "platform/FileNumbers.h"
#include "tests/support/TempFolder.h"

#include <chrono>
#include <gtest/gtest.h>

namespace vp::platform {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Member order matters: path is built from temp, and db, declared last, is destroyed before the
// folder is removed.
class DatabaseTest : public ::testing::Test {
protected:
    TempFolder temp;
    std::string path = temp.Path() + "/test.db";
    Database db;

    void SetUp() override
    {
        // Column k is UNIQUE and p.id is a PRIMARY KEY because SQLite reports the two kinds of
        // duplicate under different extended codes. A failed ASSERT here keeps the test body from
        // running.
        ASSERT_EQ(CreateDatabaseFile(path, "CREATE TABLE t (k TEXT NOT NULL UNIQUE, n INTEGER CHECK (n >= 0));"
                                           "CREATE TABLE p (id TEXT PRIMARY KEY);"),
                  DbOk);
        ASSERT_EQ(db.TryOpen(path), DbOk);
    }

    // Gives DbOk for a finished insert and otherwise the code of the step, so callers compare one
    // value. Preparing is expected to succeed even while another connection holds the lock; a busy
    // database therefore shows in the step.
    int Insert(std::string_view k, std::int64_t n)
    {
        Statement insert;
        EXPECT_EQ(insert.TryPrepare(db, "INSERT INTO t (k, n) VALUES (?1, ?2)"), DbOk);
        insert.BindText(1, k);
        insert.BindInt64(2, n);
        const StepResult step = insert.Step();
        return step.IsDone() ? DbOk : step.code;
    }

    std::int64_t Count()
    {
        // An aggregate without GROUP BY yields one row even for an empty table, so a row is
        // expected here and its value may be 0.
        Statement count(db, "SELECT count(*) FROM t");
        EXPECT_TRUE(count.Step().IsRow());
        return count.ColumnInt64(0);
    }
};

TEST(DatabaseOpen, NeverCreatesAFile)
{
    TempFolder temp;
    Database db;
    EXPECT_NE(db.TryOpen(temp.Path() + "/missing.db"), DbOk);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(fs::exists(temp.Path() + "/missing.db"));
    EXPECT_THROW(Database(temp.Path() + "/missing.db"), DatabaseError);

    // The file must hold some text: SQLite takes an empty file for an empty database. It also
    // reads the header lazily, so getting this code from TryOpen means the open really looked into
    // the file.
    test::WriteFile(temp.Path() + "/text.db", "this is not a database, only some text of some length");
    EXPECT_EQ(db.TryOpen(temp.Path() + "/text.db"), 26); // SQLITE_NOTADB
}

TEST(DatabaseCreate, RefusesAnExistingFileAndLeavesNothingOnFailure)
{
    TempFolder temp;
    const std::string path = temp.Path() + "/new.db";
    test::WriteFile(path, "operator's data");
    EXPECT_NE(CreateDatabaseFile(path, "CREATE TABLE t (x);"), DbOk);
    EXPECT_EQ(test::ReadFile(path), "operator's data");

    const std::string broken = temp.Path() + "/broken.db";
    // The first statement is valid, so the failure comes when part of the schema has already been
    // run.
    EXPECT_NE(CreateDatabaseFile(broken, "CREATE TABLE t (x); THIS IS NOT SQL;"), DbOk);
    EXPECT_FALSE(fs::exists(broken));
    // The one entry left is new.db, so no journal or other side file of the failed attempt remains
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 1);
}

TEST_F(DatabaseTest, DuplicateKeysAreToldByTheirExtendedCode)
{
    ASSERT_EQ(Insert("a", 1), DbOk);
    const int unique = Insert("a", 2);
    // An extended code carries the primary code in its low byte: 2067 is 19 + 8 * 256, where 19 is
    // SQLITE_CONSTRAINT. The check and not-null codes below, 275 and 1299, share that 19, so
    // IsDuplicateKey cannot go by the low byte alone.
    EXPECT_EQ(unique, 2067); // SQLITE_CONSTRAINT_UNIQUE
    EXPECT_TRUE(IsDuplicateKey(unique));

    ASSERT_EQ(db.TryExecute("INSERT INTO p VALUES ('x')"), DbOk);
    const int primary = db.TryExecute("INSERT INTO p VALUES ('x')");
    EXPECT_TRUE(IsDuplicateKey(primary)) << primary;

    const int check = Insert("b", -1);
    EXPECT_EQ(check, 275); // SQLITE_CONSTRAINT_CHECK
    EXPECT_FALSE(IsDuplicateKey(check));
    Statement nulled(db, "INSERT INTO t (k) VALUES (?1)");
    nulled.BindNull(1);
    const StepResult notNull = nulled.Step();
    EXPECT_TRUE(notNull.IsError());
    EXPECT_EQ(notNull.code, 1299); // SQLITE_CONSTRAINT_NOTNULL
    EXPECT_FALSE(IsDuplicateKey(notNull.code));
    // Only the first "a" is in t; the three refused inserts added nothing, and the row of p is not
    // counted.
    EXPECT_EQ(Count(), 1);
}

TEST_F(DatabaseTest, BoundTextsArriveAsTheyAre)
{
    // An array, not a pointer, so that sizeof counts past the embedded NUL; the 1 taken off below
    // is the closing terminator.
    static constexpr char raw[] = "it's \"quoted\"; DROP TABLE t; --\0\xE9\xFF";
    const std::string tricky(raw, sizeof raw - 1); // with its NUL and two 8-bit bytes
    ASSERT_EQ(Insert(tricky, 7), DbOk);
    ASSERT_EQ(Insert("", 8), DbOk);
    Statement select(db, "SELECT k, n FROM t WHERE k = ?1");
    select.BindText(1, tricky);
    ASSERT_TRUE(select.Step().IsRow());
    EXPECT_EQ(select.ColumnText(0), tricky);
    EXPECT_EQ(select.ColumnInt64(1), 7);
    EXPECT_EQ(select.ColumnIndex("n"), 1);
    EXPECT_EQ(select.ColumnIndex("missing"), -1);
    EXPECT_TRUE(select.Step().IsDone());

    // Reset clears the bound value: the same statement finds the empty text, not NULL.
    select.Reset();
    // With NULL bound, k = ?1 would match no row at all, so finding a row already tells the empty
    // text from NULL.
    select.BindText(1, "");
    ASSERT_TRUE(select.Step().IsRow());
    EXPECT_FALSE(select.ColumnIsNull(0));
    EXPECT_EQ(select.ColumnInt64(1), 8);
}

// Connections do not meet at a count of SQLite's memory: none is kept, however much they use.
TEST_F(DatabaseTest, SqliteKeepsNoCountOfItsMemory)
{
    for (int n = 0; n < 200; ++n)
        ASSERT_EQ(Insert("key " + std::to_string(n) + std::string(100, 'x'), n), DbOk);
    Database other;
    ASSERT_EQ(other.TryOpen(path), DbOk);
    Statement all(other, "SELECT k, n FROM t ORDER BY n DESC");
    int rows = 0;
    while (all.Step().IsRow())
        ++rows;
    EXPECT_EQ(rows, 200);
    // Two connections and a statement are still open here, so 0 cannot mean that no memory is in
    // use.
    EXPECT_EQ(DbMemoryUsed(), 0);
}

TEST_F(DatabaseTest, TransactionsRollBackUnlessCommitted)
{
    {
        // Leaves its scope without Commit, and its destructor must undo the insert made through
        // the same connection.
        Transaction transaction(db);
        ASSERT_TRUE(transaction.Active());
        ASSERT_EQ(Insert("gone", 1), DbOk);
    }
    EXPECT_EQ(Count(), 0);
    {
        Transaction transaction(db);
        ASSERT_EQ(Insert("kept", 1), DbOk);
        EXPECT_EQ(transaction.Commit(), DbOk);
        EXPECT_FALSE(transaction.Active());
    }
    EXPECT_EQ(Count(), 1);
    // db would see its own uncommitted row too; only a second connection shows that the commit
    // reached the file.
    Database other;
    ASSERT_EQ(other.TryOpen(path), DbOk);
    Statement count(other, "SELECT k FROM t");
    ASSERT_TRUE(count.Step().IsRow());
    EXPECT_EQ(count.ColumnText(0), "kept");
}

TEST_F(DatabaseTest, ALockHeldElsewhereIsWaitedForOnlyAsLongAsAsked)
{
    using Clock = std::chrono::steady_clock;
    auto millisecondsOf = [](auto&& call) {
        const Clock::time_point start = Clock::now();
        call();
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    Database other;
    ASSERT_EQ(other.TryOpen(path), DbOk);
    // With a rollback journal an exclusive lock shuts out readers as well as writers, so both the
    // insert and the SELECT below must report busy.
    ASSERT_EQ(other.TryExecute("BEGIN EXCLUSIVE"), DbOk);

    db.SetBusyTimeout(0);
    int code = DbOk;
    EXPECT_LT(millisecondsOf([&] { code = Insert("a", 1); }), 50);
    EXPECT_TRUE(IsBusy(code)) << code;
    StepResult read;
    EXPECT_LT(millisecondsOf([&] { read = Statement(db, "SELECT count(*) FROM t").Step(); }), 50);
    EXPECT_TRUE(read.IsError() && IsBusy(read.code)) << read.code; // this file keeps the rollback journal

    db.SetBusyTimeout(150);
    // The lower bound sits 10 ms under the timeout of 150 to leave room for timing slack.
    EXPECT_GE(millisecondsOf([&] { code = Insert("a", 1); }), 140);
    EXPECT_TRUE(IsBusy(code)) << code;

    ASSERT_EQ(other.TryExecute("ROLLBACK"), DbOk);
    EXPECT_EQ(Insert("a", 1), DbOk);
    // "a" went in just above, so this insert fails as a duplicate: an error, but not a busy one.
    for (int notBusy : {DbOk, DbDone, Insert("a", 2)})
        EXPECT_FALSE(IsBusy(notBusy)) << notBusy;
}

TEST_F(DatabaseTest, ErrorsComeBackAsCodes)
{
    Statement bad;
    EXPECT_NE(bad.TryPrepare(db, "SELECT * FROM nowhere"), DbOk);
    EXPECT_FALSE(bad.IsPrepared());
    EXPECT_NE(db.ErrorMessage().find("nowhere"), std::string::npos);
    EXPECT_THROW(Statement(db, "SELEC"), DatabaseError);
    // The failed prepare left bad without a statement; binding and stepping it must still return
    // errors.
    EXPECT_NE(bad.BindText(1, "x"), DbOk);
    EXPECT_TRUE(bad.Step().IsError());
    Database closed;
    EXPECT_NE(closed.TryExecute("SELECT 1"), DbOk);
}

TEST(FileNumbers, LowestFreeFirst)
{
    TempFolder temp;
    FileNumbers files;
    EXPECT_EQ(files.LowestFree(), 1);
    const int a = files.CreateForAppend(temp.Path() + "/a");
    const int b = files.CreateForAppend(temp.Path() + "/b");
    const int c = files.CreateForAppend(temp.Path() + "/c");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(files.LowestFree(), 4);
    EXPECT_TRUE(files.Close(b));
    EXPECT_FALSE(files.Close(b));
    EXPECT_EQ(files.LowestFree(), 2);
    EXPECT_EQ(files.OpenCount(), 2);
    // Number 2 was freed while 3 stayed open, so the gap is filled before 4 is used.
    EXPECT_EQ(files.OpenForAppend(temp.Path() + "/b"), 2);
    EXPECT_TRUE(files.Close(c));
    EXPECT_TRUE(files.Close(a));
    EXPECT_EQ(files.LowestFree(), 1);
    EXPECT_EQ(files.OpenCount(), 1);
    EXPECT_FALSE(files.IsOpen(1));
    EXPECT_TRUE(files.IsOpen(2));
    EXPECT_FALSE(files.Write(7, "x"));
}

TEST(FileNumbers, TheNumbersOfASharedTableAreOneSetLowestFreeFirst)
{
    TempFolder temp;
    const auto table = std::make_shared<FileNumberTable>();
    FileNumbers mine;
    FileNumbers theirs;
    ASSERT_TRUE(mine.Share(table));
    ASSERT_TRUE(theirs.Share(table));
    EXPECT_EQ(mine.CreateForAppend(temp.Path() + "/a"), 1);
    EXPECT_EQ(theirs.CreateForAppend(temp.Path() + "/b"), 2);
    EXPECT_EQ(mine.CreateForAppend(temp.Path() + "/c"), 3);
    EXPECT_FALSE(theirs.IsOpen(1)) << "a number names the file of the one that took it";
    EXPECT_FALSE(theirs.Close(1));
    EXPECT_TRUE(mine.Close(1));
    EXPECT_EQ(theirs.LowestFree(), 1);
    // Theirs takes the 1 that mine gave back. Mine now holds 3 and theirs 1 and 2, which makes 4
    // the next free number for both.
    EXPECT_EQ(theirs.CreateForAppend(temp.Path() + "/d"), 1);
    EXPECT_EQ(mine.LowestFree(), 4);
    EXPECT_EQ(mine.OpenCount(), 1);
    EXPECT_EQ(theirs.OpenCount(), 2);
    EXPECT_FALSE(mine.Share(std::make_shared<FileNumberTable>())) << "not while a file is open";
    {
        // Destroyed with number 4 still open, so the destructor has to hand it back to the shared
        // table.
        FileNumbers gone;
        ASSERT_TRUE(gone.Share(table));
        EXPECT_EQ(gone.CreateForAppend(temp.Path() + "/e"), 4);
    }
    EXPECT_EQ(mine.LowestFree(), 4) << "its numbers are free again once it is gone";
}

TEST(FileNumbers, AppendsAndNeverGoesThroughALink)
{
    TempFolder temp;
    const std::string path = temp.Path() + "/body";
    FileNumbers files;
    const int n = files.CreateForAppend(path);
    ASSERT_NE(n, 0);
    EXPECT_TRUE(files.Write(n, "first "));
    EXPECT_TRUE(files.Flush(n));
    EXPECT_TRUE(files.Close(n));
    const int again = files.OpenForAppend(path);
    ASSERT_NE(again, 0);
    // The explicit length 7 keeps the text after the NUL; with the 6 bytes of "first " the file
    // holds 13.
    EXPECT_TRUE(files.Write(again, std::string("se\0cond", 7)));
    EXPECT_TRUE(files.Close(again));
    EXPECT_EQ(test::ReadFile(path), std::string("first se\0cond", 13));

    int error = 0;
    EXPECT_EQ(files.CreateForAppend(path, &error), 0);
    EXPECT_EQ(error, EEXIST);
    // The link leads to a file that OpenForAppend accepted under its own name, so the refusal is
    // due to the link.
    fs::create_symlink(path, temp.Path() + "/link");
    EXPECT_EQ(files.CreateForAppend(temp.Path() + "/link"), 0);
    EXPECT_EQ(files.OpenForAppend(temp.Path() + "/link"), 0);
    EXPECT_EQ(files.OpenForAppend(temp.Path()), 0); // a folder
    // A failed open returns 0 and must not use up a number.
    EXPECT_EQ(files.OpenCount(), 0);
}

} // namespace
} // namespace vp::platform

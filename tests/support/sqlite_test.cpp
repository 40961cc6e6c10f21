// The SQLite wrapper on real database files in a temporary directory.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sqlite.hpp"

namespace fs = std::filesystem;
using namespace support::sqlite;

namespace {

// Gives each test its own directory and a new database holding an ordinary table and a separate
// FTS5 table. The two are not linked by triggers, so insert() has to write to both, and the tests
// check both to see what a transaction covers.
class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests apart when they run at the same time in
        // several processes.
        dir_ = fs::temp_directory_path() / ("kq_sqlite_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by a killed run could otherwise bring its
        // old rows into this test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto db = Database::open((dir_ / "kb.db").string(), {.uri = true, .no_mutex = true,
                                                              .busy_timeout = std::chrono::seconds(5)});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // database that did not open.
        ASSERT_TRUE(db.ok()) << db.error().message();
        db_ = std::move(*db);
        // exec() takes both statements in one string, which prepare() refuses.
        ASSERT_TRUE(db_.exec("CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY, path TEXT NOT NULL "
                             "UNIQUE, content TEXT NOT NULL, indexed_at INTEGER NOT NULL);"
                             "CREATE VIRTUAL TABLE IF NOT EXISTS docs_fts USING fts5(path, content)")
                        .ok());
    }
    // The connection is still open here, since db_ is destroyed with the fixture after TearDown.
    // POSIX lets open files be unlinked.
    void TearDown() override { fs::remove_all(dir_); }

    // Writes the row and then its index entry, and returns the first error met. Outside a
    // transaction each statement commits on its own.
    support::Status insert(std::string_view path, std::string_view content, std::int64_t at = 7) {
        auto st = db_.prepare("INSERT INTO documents (path, content, indexed_at) VALUES (?1, ?2, ?3)");
        if (!st) return std::move(st).error();
        if (auto b = st->bind(1, path); !b) return b;
        if (auto b = st->bind(2, content); !b) return b;
        if (auto b = st->bind(3, at); !b) return b;
        // A broken constraint shows up here, and the return keeps the index from getting an entry
        // for a refused row.
        if (auto r = st->run(); !r) return r;
        auto fts = db_.prepare("INSERT INTO docs_fts (path, content) VALUES (?1, ?2)");
        if (!fts) return std::move(fts).error();
        (void)fts->bind(1, path);
        (void)fts->bind(2, content);
        return fts->run();
    }

    std::int64_t count() {
        auto st = db_.prepare("SELECT COUNT(*) FROM documents");
        EXPECT_TRUE(st.ok());
        auto row = st->step();
        // COUNT(*) without GROUP BY gives one row even for an empty table, so zero arrives as a
        // row and not as the end of the rows.
        EXPECT_TRUE(row.ok() && *row);
        return st->column_int64(0);
    }

    // Returns at most three paths, best match first: FTS5 ranks are lower for better matches, so
    // ascending order is the right one.
    support::Result<std::vector<std::string>> search(std::string_view query) {
        auto st = db_.prepare("SELECT path, content, rank FROM docs_fts WHERE docs_fts MATCH ?1 ORDER BY rank LIMIT ?2");
        if (!st) return std::move(st).error();
        if (auto b = st->bind(1, query); !b) return std::move(b).error();
        if (auto b = st->bind(2, std::int64_t{3}); !b) return std::move(b).error();
        std::vector<std::string> paths;
        for (;;) {
            auto row = st->step();
            // Two separate questions: a failed result is an error, while a good result holding
            // false is the end of the rows.
            if (!row) return std::move(row).error();
            if (!*row) break;
            EXPECT_EQ(st->column_type(2), Type::Float);
            // The string takes its own copy, because SQLite may reuse a column's memory at the
            // next step.
            paths.emplace_back(st->column_text(0));
        }
        return paths;
    }

    fs::path dir_;
    Database db_;
};

}  // namespace

TEST_F(SqliteTest, BoundTextIsDataNeverSql) {
    // Pasted into the SQL text, this would close the literal and drop the table. The count of 1
    // below shows that the table still stands and holds the row.
    const std::string hostile = "x'); DROP TABLE documents; --";
    ASSERT_TRUE(insert(hostile, "it's \"quoted\" \xE2\x80\x94 text").ok());
    EXPECT_EQ(count(), 1);
    auto st = db_.prepare("SELECT path, content, indexed_at FROM documents WHERE path = ?1");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, hostile).ok());
    auto row = st->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(st->column_text(0), hostile);
    // 7 is the default indexed_at in insert().
    EXPECT_EQ(st->column_int64(2), 7);
    EXPECT_EQ(st->column_type(2), Type::Integer);
    EXPECT_FALSE(*st->step());

    // Blobs keep every byte; NULL reads as an empty view.
    ASSERT_TRUE(db_.exec("CREATE TABLE blobs (b BLOB)").ok());
    auto put = db_.prepare("INSERT INTO blobs VALUES (?1), (?2)");
    ASSERT_TRUE(put.ok());
    // The length is given because the text starts with a zero byte; without it the string would
    // come out empty.
    const std::string bytes("\0\x01\xff", 3);
    ASSERT_TRUE(put->bind(1, Blob{bytes}).ok());
    ASSERT_TRUE(put->bind_null(2).ok());
    ASSERT_TRUE(put->run().ok());
    auto get = db_.prepare("SELECT b FROM blobs ORDER BY rowid");
    ASSERT_TRUE(*get->step());
    EXPECT_EQ(get->column_blob(0), bytes);
    ASSERT_TRUE(*get->step());
    // Only the type tells NULL from empty text, as both read as an empty view.
    EXPECT_EQ(get->column_type(0), Type::Null);
    EXPECT_EQ(get->column_text(0), "");

    // One statement per prepare: a second one in the text is refused.
    EXPECT_FALSE(db_.prepare("SELECT 1; DROP TABLE documents").ok());
    // A closing semicolon alone does not count as a second statement.
    EXPECT_TRUE(db_.prepare("SELECT 1;").ok());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
    {
        // The guard lives until the end of this block, and its destruction without a commit is
        // what undoes the insert.
        auto tx = db_.begin();
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(insert("a.md", "alpha").ok());
        // The second insert of the same path breaks the UNIQUE rule.
        auto dup = insert("a.md", "again");
        ASSERT_FALSE(dup.ok());
        EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: documents.path");
        // This is the extended code, which names the kind of constraint; the primary code would be
        // just SQLITE_CONSTRAINT.
        EXPECT_EQ(dup.error().code(), SQLITE_CONSTRAINT_UNIQUE);
    }  // not committed: both tables as before
    EXPECT_EQ(count(), 0);
    // insert() wrote to the index too, so an empty result shows that the rollback covered the FTS5
    // table.
    EXPECT_EQ(*search("alpha"), std::vector<std::string>{});

    {
        // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN waits for the first
        // write.
        auto tx = db_.begin("BEGIN IMMEDIATE");
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(insert("b.md", "beta").ok());
        ASSERT_TRUE(tx->commit().ok());
        EXPECT_FALSE(tx->commit().ok()) << "a transaction ends once";
    }
    EXPECT_EQ(count(), 1);

    auto tx = db_.begin();
    ASSERT_TRUE(insert("c.md", "gamma").ok());
    ASSERT_TRUE(tx->rollback().ok());
    // Still the one row from b.md; c.md went with the rollback.
    EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, Fts5MatchTakesTheCallersQueryAsBoundText) {
    ASSERT_TRUE(insert("docs/physics.md", "Rigid bodies collide and bounce").ok());
    ASSERT_TRUE(insert("docs/audio.md", "Sound buses mix the voices; bodies of sound").ok());
    ASSERT_TRUE(insert("src/nav.rs", "fn path_find() {}").ok());

    EXPECT_EQ(*search("bodies collide"), std::vector<std::string>{"docs/physics.md"});  // implicit AND
    EXPECT_EQ(search("BODIES")->size(), 2u);                                              // case ignored
    // The tokenizer splits src/nav.rs at the slash and the dot, so nav is a word of its own in the
    // path column.
    EXPECT_EQ(*search("nav"), std::vector<std::string>{"src/nav.rs"});                    // path words match
    EXPECT_EQ(*search("bou*"), std::vector<std::string>{"docs/physics.md"});              // prefix
    EXPECT_EQ(*search("\"sound buses\""), std::vector<std::string>{"docs/audio.md"});     // phrase

    // FTS5 syntax errors come back as SQLite's error, with its code.
    auto bad = search("how do bodies bounce?");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "fts5: syntax error near \"?\"");
    EXPECT_EQ(bad.error().code(), SQLITE_ERROR);
}

TEST_F(SqliteTest, OpenFailuresAreValues) {
    // SQLite's C interface stops a path at the first zero byte and would open "a" here, so the
    // wrapper has to turn such a path down.
    auto nul = Database::open(std::string("a\0b", 3));
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error().code(), SQLITE_CANTOPEN);

    auto dir = Database::open(dir_.string());
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "unable to open database file");
    // The low byte is the primary code: SQLITE_CANTOPEN_ISDIR, 526, masks to 14. An absent code
    // becomes 0 and fails the comparison.
    EXPECT_EQ(dir.error().code().value_or(0) & 0xff, SQLITE_CANTOPEN);

    auto missing = Database::open((dir_ / "nope.db").string(), {.create = false});
    ASSERT_FALSE(missing.ok());
    // Besides failing, the call must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(dir_ / "nope.db"));

    // A second connection sees the committed data; read-only refuses writes.
    auto reader = Database::open((dir_ / "kb.db").string(), {.read_only = true});
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto write = reader->exec("DELETE FROM documents");
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().code().value_or(0) & 0xff, SQLITE_READONLY);
}

/*
 * Runs the knowledge base against a real SQLite file in a temporary directory that is removed
 * after the test. Files written under that directory go in through index_file or walk_and_index,
 * and the outcome is read back in two ways: by the class's own search and stats, or by the
 * fixture's rows(), which queries the tables directly. The direct way shows that the documents
 * table and the docs_fts table stay in step. The last test also covers the free function
 * search_knowledge_base, which opens the database by path and turns failures into an empty result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "kb.hpp"
#include "support/sqlite.hpp"
#include "test_support.hpp"

using namespace kq::assist;
using namespace kq_assist_test;
namespace fs = std::filesystem;

namespace {

class Kb : public ::testing::Test {
protected:
    void SetUp() override { dir_ = temp_dir("assist_kb"); }
    void TearDown() override { fs::remove_all(dir_); }

    // The db directory is not made beforehand, so a successful open also shows that the parent
    // directory gets created.
    KnowledgeBase open() {
        auto kb = KnowledgeBase::open(dir_ / "db" / "assist.db");
        EXPECT_TRUE(kb.ok()) << kb.error().joined();
        return std::move(*kb);
    }
    // (path, content) rows of one table, by path.
    std::vector<std::pair<std::string, std::string>> rows(const char* table) {
        // A separate connection to the same file sees only committed data, so a row found here has
        // really been stored and is not just pending in the object under test.
        auto db = support::sqlite::Database::open((dir_ / "db" / "assist.db").string());
        EXPECT_TRUE(db.ok());
        // SQLite cannot bind a table name as a parameter, so it is joined into the text. The ORDER
        // BY lets tests compare the result with a fixed list.
        auto st = db->prepare(std::string("SELECT path, content FROM ") + table + " ORDER BY path");
        EXPECT_TRUE(st.ok());
        std::vector<std::pair<std::string, std::string>> out;
        while (true) {
            auto row = st->step();
            if (!row.ok() || !*row) break;
            // Both columns are copied into strings because SQLite's column memory lasts only until
            // the next step.
            out.emplace_back(std::string(st->column_text(0)), std::string(st->column_text(1)));
        }
        return out;
    }
    // A failed search marks the test as failed and gives an empty list, so callers can compare the
    // paths without checking for errors themselves.
    std::vector<std::string> search_paths(KnowledgeBase& kb, const std::string& query, int64_t limit = 10) {
        auto hits = kb.search(query, limit);
        EXPECT_TRUE(hits.ok()) << query;
        std::vector<std::string> out;
        if (hits.ok())
            for (const auto& h : *hits) out.push_back(h.path);
        return out;
    }
    fs::path dir_;
};

}  // namespace

TEST_F(Kb, OpenCreatesDirectoriesAndTables) {
    auto kb = open();
    EXPECT_TRUE(fs::exists(dir_ / "db" / "assist.db"));
    // Preparing the SELECT fails when a table is missing, so these two checks cover the existence
    // of the tables as well as their emptiness.
    EXPECT_TRUE(rows("documents").empty());
    EXPECT_TRUE(rows("docs_fts").empty());
    auto stats = kb.stats();
    ASSERT_TRUE(stats.ok());
    EXPECT_EQ(stats->documents, 0);
    EXPECT_EQ(stats->total_size, 0u);
    ASSERT_TRUE(KnowledgeBase::open(dir_ / "db" / "assist.db").ok());  // opening again is harmless

    // With a regular file where a directory is needed, creating file/sub cannot succeed. The error
    // names that directory, not the database path.
    put(dir_ / "file", "x");
    auto blocked = KnowledgeBase::open(dir_ / "file" / "sub" / "kb.db");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(), "Failed to create directory " + (dir_ / "file" / "sub").string());
    // Here the parent exists and the path itself is a directory, so the failure comes from opening
    // the database.
    fs::create_directories(dir_ / "adir");
    auto not_a_file = KnowledgeBase::open(dir_ / "adir");
    ASSERT_FALSE(not_a_file.ok());
}

TEST_F(Kb, IndexReplacesByPathAndKeepsSpellingsApart) {
    auto kb = open();
    // Indexing the same path twice must leave one row in each table with the newer text. An old
    // row left behind in docs_fts would show up below as a second entry.
    put(dir_ / "docs/a.md", "first version");
    ASSERT_TRUE(kb.index_file(dir_ / "docs/a.md").ok());
    put(dir_ / "docs/a.md", "second version");
    ASSERT_TRUE(kb.index_file(dir_ / "docs/a.md").ok());
    using Rows = std::vector<std::pair<std::string, std::string>>;
    const Rows one = {{(dir_ / "docs/a.md").string(), "second version"}};
    EXPECT_EQ(rows("documents"), one);
    EXPECT_EQ(rows("docs_fts"), one);

    // The same file through another spelling of its directory is another document.
    ASSERT_TRUE(kb.index_file(dir_ / "docs/../docs/a.md").ok());
    // The path is the key exactly as it was given: docs/../docs/a.md is not reduced to docs/a.md,
    // so each table now holds two rows for one file.
    EXPECT_EQ(rows("documents").size(), 2u);
    EXPECT_EQ(rows("docs_fts").size(), 2u);

    auto missing = kb.index_file(dir_ / "docs/none.md");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to read " + (dir_ / "docs/none.md").string());
}

TEST_F(Kb, WalkChoosesFilesByExtension) {
    auto kb = open();
    // The names probe the filter: b.MD fails because the case of the extension counts, and .md
    // fails because a name that is only a leading dot and letters has no extension. A hidden file
    // such as .notes.md is taken, but hidden directories are not entered at any depth.
    for (const char* name : {"a.md", "b.MD", "c.toml", "d.rs", "e.png", "noext", ".md", ".notes.md", "sub/f.md",
                             ".hidden/g.md", ".hidden/deeper/h.rs"})
        put(dir_ / "docs" / name, std::string("text of ") + name);
    // Starting at 10 shows that the walk adds to the caller's counter and does not reset it: 10 +
    // 5 = 15.
    uint64_t counter = 10;
    ASSERT_TRUE(kb.walk_and_index(dir_ / "docs", counter).ok());
    EXPECT_EQ(counter, 15u);  // a.md c.toml d.rs .notes.md sub/f.md, added to what was there
    std::vector<std::string> indexed;
    for (const auto& [path, content] : rows("documents")) indexed.push_back(fs::path(path).lexically_relative(dir_ / "docs"));
    EXPECT_EQ(indexed, (std::vector<std::string>{".notes.md", "a.md", "c.toml", "d.rs", "sub/f.md"}));

    fs::create_directories(dir_ / "empty");
    // A directory without files is a success with nothing counted, while an absent one is an
    // error.
    uint64_t none = 0;
    ASSERT_TRUE(kb.walk_and_index(dir_ / "empty", none).ok());
    EXPECT_EQ(none, 0u);

    auto absent = kb.walk_and_index(dir_ / "absent", none);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message(), "Failed to read directory " + (dir_ / "absent").string());
}

TEST_F(Kb, WalkStopsAtInvalidTextAndSurvivesLinkLoops) {
    auto kb = open();
    put(dir_ / "docs/a.md", "alpha");
    // C3 opens a two-byte UTF-8 sequence, but 28 is no continuation byte, so this text is invalid.
    put(dir_ / "docs/b.md", "bad \xC3\x28 text");
    put(dir_ / "docs/c.md", "gamma");
    uint64_t counter = 0;
    auto st = kb.walk_and_index(dir_ / "docs", counter);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "Failed to read " + (dir_ / "docs/b.md").string());
    // The walk goes in name order: a.md is stored and counted, b.md fails, and c.md is not
    // reached. What was indexed before the failure stays.
    EXPECT_EQ(counter, 1u);
    ASSERT_EQ(rows("documents").size(), 1u);
    EXPECT_EQ(rows("documents")[0].second, "alpha");

    put(dir_ / "tree/x/one.md", "one");
    put(dir_ / "tree/two.rs", "two");
    fs::create_directory_symlink(dir_ / "tree", dir_ / "tree/x/back");  // a link back up the walk
    fs::create_directory_symlink(dir_ / "tree/x", dir_ / "tree/y");     // a second way to the same files
    uint64_t walked = 0;
    ASSERT_TRUE(kb.walk_and_index(dir_ / "tree", walked).ok());
    // two.rs and x/one.md; the loop and y/ (x again, met second in byte
    // order) are passed over.
    EXPECT_EQ(walked, 2u);
    // The table still holds docs/a.md from the first walk, so the paths are looked up one by one
    // and not compared as a whole list.
    std::vector<std::string> paths;
    for (const auto& [path, content] : rows("documents")) paths.push_back(path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), (dir_ / "tree/x/one.md").string()), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), (dir_ / "tree/y/one.md").string()), paths.end());
}

TEST_F(Kb, SearchMatchesAllWordsBestFirst) {
    auto kb = open();
    put(dir_ / "docs/all.md", "The Sprite follows the PLAYER every frame. Sprite sprite sprite.");
    put(dir_ / "docs/fewer.md", "The sprite follows the player every frame, with other words around it to dilute.");
    put(dir_ / "docs/two.md", "A sprite and a player, but no f-word.");
    put(dir_ / "docs/frame-notes.md", "sprite player");  // "frame" only in its path
    uint64_t counter = 0;
    ASSERT_TRUE(kb.walk_and_index(dir_ / "docs", counter).ok());

    auto hits = kb.search("sprite player frame", 10);
    ASSERT_TRUE(hits.ok());
    // Three of the four files hold all the words. two.md lacks "frame", since "f-word" does not
    // count.
    std::vector<std::string> names;
    for (const auto& h : *hits) names.push_back(fs::path(h.path).filename());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "two.md"), 0);
    // A lower rank is a better match, so ranks may only stay equal or rise along the list.
    for (size_t i = 1; i < hits->size(); ++i) EXPECT_LE((*hits)[i - 1].rank, (*hits)[i].rank);
    EXPECT_EQ(search_paths(kb, "sprite player frame", 2).size(), 2u);
    EXPECT_NE(std::find(names.begin(), names.end(), "frame-notes.md"), names.end());  // words of the path count

    // Text outside the query syntax is an error, which callers treat as no hits.
    for (const char* bad : {"why does it lag?", "don't", "a.b", "\"open"}) EXPECT_FALSE(kb.search(bad, 3).ok()) << bad;
    // The free function hides the syntax error that the question mark causes and returns no hits.
    // The next line shows that it does find text when the query is valid.
    EXPECT_TRUE(search_knowledge_base(dir_ / "db" / "assist.db", "why?").empty());
    EXPECT_EQ(search_knowledge_base(dir_ / "db" / "assist.db", "dilute").size(), 1u);
    // A database that cannot be opened, here because its parent is a regular file, also gives an
    // empty result.
    put(dir_ / "in-the-way", "a file");
    EXPECT_TRUE(search_knowledge_base(dir_ / "in-the-way" / "kb.db", "sprite").empty());
}

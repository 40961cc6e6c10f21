// Several files replaced as one change, and directories created so that a
// failed change can take them back. (Every single disk failure during such a
// change is tried in the programs' own tests, under the fault-injecting
// library; here the paths that need no injected failure.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "tests/common/fault_inject.hpp"

namespace fs = std::filesystem;
using namespace support;

namespace {

class ReplaceFiles : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kq-replace-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    void put(const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel, std::ios::binary) << text;
    }
    std::map<std::string, std::string> tree() const { return kq_test::snapshot_tree(root); }
    FileReplacement file(const std::string& rel, std::string_view data) {
        return {root / rel, root / (rel + ".tmp"), data};
    }
};

}  // namespace

TEST_F(ReplaceFiles, AllTargetsTakeTheirNewContentAndNothingElseStays) {
    put("a", "old a");
    put("d/b", "old b");
    put("a.old", "the user's own file");  // a backup name that is taken is not touched
    auto failed = replace_files_together({file("a", "new a"), file("d/b", "new b"), file("d/c", "new c")});
    ASSERT_FALSE(failed) << failed->error.message();
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{{"a", "file:new a"},
                                                          {"a.old", "file:the user's own file"},
                                                          {"d", "dir"},
                                                          {"d/b", "file:new b"},
                                                          {"d/c", "file:new c"}}));
}

TEST_F(ReplaceFiles, FailureLeavesEveryTargetAsItWas) {
    put("a", "old a");
    put("b/inside", "");  // b is a directory: putting a file there fails
    const auto before = tree();
    auto failed = replace_files_together({file("a", "new a"), file("c", "new c"), file("b", "new b")});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, 2u);
    EXPECT_EQ(failed->step, ReplaceStep::Replace);
    EXPECT_EQ(failed->path, root / "b");
    EXPECT_EQ(failed->error.message(), "Is a directory (os error 21)");
    EXPECT_EQ(tree(), before);  // a old again, c (new) gone, no temporary or backup

    // A temporary that cannot be written: nothing is replaced.
    failed = replace_files_together({file("a", "new a"), {root / "c", root / "missing/c.tmp", "new c"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, 1u);
    EXPECT_EQ(failed->step, ReplaceStep::Write);
    EXPECT_EQ(failed->path, root / "missing/c.tmp");
    EXPECT_EQ(failed->error.message(), "No such file or directory (os error 2)");
    EXPECT_EQ(tree(), before);

    // Two files of one change under one name: refused before anything is written.
    failed = replace_files_together({file("a", "1"), {root / "x", root / "a.tmp", "2"}});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->file, 1u);
    EXPECT_EQ(failed->error.message(), "the name " + (root / "a.tmp").string() + " is used twice in one change");
    EXPECT_EQ(tree(), before);
}

TEST_F(ReplaceFiles, CreatedDirectoriesAreNotedAndTakenBack) {
    put("file", "");
    auto created = create_directories_noting(root / "a/b/c/");
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(*created, (std::vector<fs::path>{root / "a", root / "a/b", root / "a/b/c"}));
    auto again = create_directories_noting(root / "a/b");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->empty());
    put("a/b/kept", "");  // a directory that is not empty stays
    remove_created_directories(*created);
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                          {"a", "dir"}, {"a/b", "dir"}, {"a/b/kept", "file:"}, {"file", "file:"}}));

    auto under_file = create_directories_noting(root / "file/x");
    ASSERT_FALSE(under_file.ok());
    EXPECT_EQ(under_file.error().message(), "Not a directory (os error 20)");
}

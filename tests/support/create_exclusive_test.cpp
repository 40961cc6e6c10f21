/*
 * Checks the file-writing helpers against a real scratch directory: two that create a file only
 * where the name is free, one that replaces a file's content, and the one that names a temporary
 * sibling. Each test that touches the disk starts from fresh_dir, reads results back with slurp,
 * and removes the directory at its end. Where a stray temporary could remain, names_in compares
 * the whole directory listing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/fs.hpp"

namespace fs = std::filesystem;

namespace {

// The process id keeps test processes running at once apart. Within one process each call returns
// the same path and empties it first, so a directory from an earlier call must no longer be in
// use.
fs::path fresh_dir() {
    auto dir = fs::temp_directory_path() / ("kq_create_exclusive_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Reads bytes unchanged. A file that cannot be opened gives an empty string, so a match with
// non-empty text also shows that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The result has three outcomes: true when the file was made, false when the name is already
// taken, and an error when creation itself fails, as with a missing parent directory.
TEST(CreateFileExclusive, WritesOnlyWhereNothingExists) {
    auto dir = fresh_dir();
    auto made = support::create_file_exclusive(dir / "new.txt", "hello", 0600);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(*made);
    EXPECT_EQ(slurp(dir / "new.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.txt").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file, a directory and links (dangling or not) are left alone.
    auto again = support::create_file_exclusive(dir / "new.txt", "other");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(slurp(dir / "new.txt"), "hello");
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "absent.txt", dir / "dangling");
    fs::create_symlink(dir / "new.txt", dir / "link");
    for (const char* name : {"sub", "dangling", "link"}) {
        auto r = support::create_file_exclusive(dir / name, "x");
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_FALSE(*r) << name;
    }
    // Had the dangling link been followed, its target would have been created here.
    EXPECT_FALSE(fs::exists(dir / "absent.txt"));
    EXPECT_EQ(slurp(dir / "new.txt"), "hello");

    auto missing_parent = support::create_file_exclusive(dir / "no" / "such" / "f", "x");
    ASSERT_FALSE(missing_parent.ok());
    EXPECT_EQ(missing_parent.error().message(), "No such file or directory (os error 2)");
    fs::remove_all(dir);
}

// Everything in `dir` by name (for checking that no temporary is left).
static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be compared with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Holds the atomic variant to the same three outcomes as the exclusive one, and adds a check on
// what is left in the directory.
TEST(CreateFileAtomic, AppearsWholeOnlyWhereNothingExists) {
    auto dir = fresh_dir();
    auto made = support::create_file_atomic(dir / "new.txt", "hello", 0600);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_TRUE(*made);
    EXPECT_EQ(slurp(dir / "new.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An existing file, a directory and links (dangling or not) are left alone.
    fs::create_directories(dir / "sub");
    fs::create_symlink(dir / "absent.txt", dir / "dangling");
    fs::create_symlink(dir / "new.txt", dir / "link");
    for (const char* name : {"new.txt", "sub", "dangling", "link"}) {
        auto r = support::create_file_atomic(dir / name, "x");
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_FALSE(*r) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "absent.txt"));
    EXPECT_EQ(slurp(dir / "new.txt"), "hello");
    // The list must match exactly, so a temporary left by the successful call or by one of the
    // four declined ones would show up as an extra name.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"dangling", "link", "new.txt", "sub"}));

    auto missing_parent = support::create_file_atomic(dir / "no" / "such" / "f", "x");
    ASSERT_FALSE(missing_parent.ok());
    EXPECT_EQ(missing_parent.error().message(), "No such file or directory (os error 2)");
    fs::remove_all(dir);
}

TEST(ProcessTmpSibling, FitsAFileName) {
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(support::process_tmp_sibling("d/a.md"), fs::path("d/a.md." + pid + ".tmp"));
    // A name of 255 bytes is the usual limit, so the suffix cannot simply be appended. With pid
    // 12345 the suffix ".12345.tmp" takes 10 bytes, which leaves 245 for the rest of the name.
    const fs::path longest = support::process_tmp_sibling("d/" + std::string(255, 'n'));
    EXPECT_EQ(longest.parent_path(), fs::path("d"));
    EXPECT_EQ(longest.filename().string().size(), 255u);
    EXPECT_TRUE(longest.filename().string().ends_with("." + pid + ".tmp"));
}

TEST(ReplaceFile, AsAPlainWriteButWhole) {
    auto dir = fresh_dir();
    // New, then replaced; an existing file keeps its permission bits.
    ASSERT_TRUE(support::replace_file(dir / "a.md", "one").ok());
    EXPECT_EQ(slurp(dir / "a.md"), "one");
    // Mode 0640 differs from the 0644 a new file usually gets under umask 022, so the check after
    // the next write can tell kept bits from default ones.
    fs::permissions(dir / "a.md", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(support::replace_file(dir / "a.md", "two").ok());
    EXPECT_EQ(slurp(dir / "a.md"), "two");
    EXPECT_EQ(fs::status(dir / "a.md").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Links are written through, dangling ones too; they stay links.
    fs::create_symlink("a.md", dir / "link.md");
    // Relative link targets resolve from the link's own directory, so this one points at made.md
    // inside the scratch directory, which does not exist until the write through the link creates
    // it.
    fs::create_symlink("made.md", dir / "dangling.md");
    ASSERT_TRUE(support::replace_file(dir / "link.md", "three").ok());
    ASSERT_TRUE(support::replace_file(dir / "dangling.md", "four").ok());
    EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.md"));
    EXPECT_EQ(slurp(dir / "a.md"), "three");
    EXPECT_EQ(slurp(dir / "made.md"), "four");

    // A directory, and a file that may not be written, are refused as a plain write refuses them.
    fs::create_directories(dir / "sub.md");
    auto into_dir = support::replace_file(dir / "sub.md", "x");
    ASSERT_FALSE(into_dir.ok());
    EXPECT_EQ(into_dir.error().message(), "Is a directory (os error 21)");
    // Root may write whatever the permission bits say, so the refusal can only be seen as another
    // user.
    if (::geteuid() != 0) {
        fs::permissions(dir / "a.md", fs::perms::owner_read);
        auto read_only = support::replace_file(dir / "a.md", "x");
        ASSERT_FALSE(read_only.ok());
        EXPECT_EQ(read_only.error().message(), "Permission denied (os error 13)");
        EXPECT_EQ(slurp(dir / "a.md"), "three");
    }
    // Covers the successful and the refused replacements together: only the files, links and
    // directory made on purpose may remain.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"a.md", "dangling.md", "link.md", "made.md", "sub.md"}));
    fs::remove_all(dir);
}

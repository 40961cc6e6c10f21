#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/fs.hpp"

namespace fs = std::filesystem;

namespace {

fs::path fresh_dir() {
    auto dir = fs::temp_directory_path() / ("kq_create_exclusive_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(CreateFileExclusive, WritesOnlyWhereNothingExists) {
    auto dir = fresh_dir();
    auto made = support::create_file_exclusive(dir / "new.txt", "hello", 0600);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(*made);
    EXPECT_EQ(slurp(dir / "new.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new.txt").c_str(), &st), 0);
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
    EXPECT_FALSE(fs::exists(dir / "absent.txt"));
    EXPECT_EQ(slurp(dir / "new.txt"), "hello");

    auto missing_parent = support::create_file_exclusive(dir / "no" / "such" / "f", "x");
    ASSERT_FALSE(missing_parent.ok());
    EXPECT_EQ(missing_parent.error().message(), "No such file or directory (os error 2)");
    fs::remove_all(dir);
}

// Bounded reads, the directory walker, and the small text checks that guard
// names and pages: path components, decimal counts, HTML escaping.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/fs.hpp"
#include "support/html.hpp"
#include "support/landing.hpp"
#include "support/number.hpp"
#include "support/path_component.hpp"
#include "support/walk.hpp"

namespace fs = std::filesystem;
using namespace support;

namespace {

class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("kq_files_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path put(const std::string& rel, const std::string& text = "") const {
        fs::path p = path_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

private:
    fs::path path_;
};

std::string error_of(const Result<std::string>& r) { return r.ok() ? "<ok>" : r.error().message(); }

}  // namespace

TEST(BoundedRead, SpecialFilesAreRefusedWithoutWaiting) {
    TempDir dir;
    // An endless device behind a link, a FIFO with no writer (opening it
    // plainly would block), a directory.
    fs::create_symlink("/dev/zero", dir.path() / "zero.toml");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
    fs::create_directories(dir.path() / "sub");
    EXPECT_EQ(error_of(read_file(dir.path() / "zero.toml")), "not a regular file");
    EXPECT_EQ(error_of(read_file(dir.path() / "fifo")), "not a regular file");
    EXPECT_EQ(error_of(read_file(dir.path() / "sub")), "Is a directory (os error 21)");
    EXPECT_EQ(error_of(read_file(dir.path() / "missing")), "No such file or directory (os error 2)");
    auto fd = open_regular_file(dir.path() / "fifo");
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(fd.error().message(), "not a regular file");

    // A link to a regular file is read through.
    dir.put("real.txt", "content");
    fs::create_symlink(dir.path() / "real.txt", dir.path() / "link.txt");
    EXPECT_EQ(*read_file(dir.path() / "link.txt"), "content");
}

TEST(BoundedRead, LimitIsInclusiveAndHoldsForSparseFiles) {
    TempDir dir;
    auto exact = dir.put("exact", std::string(100, 'x'));
    auto r = read_file(exact, 100);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->size(), 100u);
    EXPECT_EQ(error_of(read_file(exact, 99)), "file is too large (100 bytes; the limit is 99 bytes)");

    // A sparse file past the default limit is refused before any byte is read.
    auto huge = dir.put("huge");
    fs::resize_file(huge, kReadLimit + 1);
    EXPECT_EQ(error_of(read_file(huge)), "file is too large (67108865 bytes; the limit is 67108864 bytes)");
    EXPECT_TRUE(read_file(huge, kModuleReadLimit).ok());

    // Empty files and files whose size the system does not state (procfs) read whole.
    EXPECT_EQ(*read_file(dir.put("empty")), "");
    auto status = read_file("/proc/self/status");
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(BoundedRead, FileGrowingWhileReadStopsAtTheLimit) {
    // /proc/self/status is stated as 0 bytes but holds more than 64: the
    // reader must count what arrives rather than trust the stated size.
    auto r = read_file("/proc/self/status", 64);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "file is too large (it grew past the limit of 64 bytes while being read)");
}

TEST(BoundedRead, IntoAReusedBuffer) {
    TempDir dir;
    std::string buffer = "stale bytes that must not survive";
    ASSERT_TRUE(read_file_into(dir.put("a", std::string(5000, 'a')), buffer));
    EXPECT_EQ(buffer, std::string(5000, 'a'));
    ASSERT_TRUE(read_file_into(dir.put("b", "short"), buffer));
    EXPECT_EQ(buffer, "short");
    auto failed = read_file_into(dir.path() / "missing", buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(buffer, "");
    EXPECT_FALSE(read_file_into("/proc/self/status", buffer, 64));
    EXPECT_EQ(buffer, "");
}

TEST(BoundedRead, RelativeToAnOpenDirectory) {
    TempDir dir;
    dir.put("a.txt", std::string(9000, 'a'));
    dir.put("sub/b.txt", "b");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string buffer = "stale";
    // The same checks, limit and errors as a read by the whole path.
    ASSERT_TRUE(read_file_into_at(fd, "a.txt", buffer));
    EXPECT_EQ(buffer, std::string(9000, 'a'));
    ASSERT_TRUE(read_file_into_at(fd, "sub/b.txt", buffer));
    EXPECT_EQ(buffer, "b");
    const std::pair<const char*, std::uint64_t> failing[] = {{"fifo", kReadLimit}, {"zero", kReadLimit},
                                                              {"sub", kReadLimit},  {"missing", kReadLimit},
                                                              {"a.txt", 100}};
    for (const auto& [name, limit] : failing) {
        SCOPED_TRACE(name);
        auto at = read_file_into_at(fd, name, buffer, limit);
        ASSERT_FALSE(at);
        EXPECT_EQ(buffer, "");
        std::string whole;
        auto plain = read_file_into(dir.path() / name, whole, limit);
        ASSERT_FALSE(plain);
        EXPECT_EQ(at.error().message(), plain.error().message());
    }
    // An absolute path ignores the directory.
    ASSERT_TRUE(read_file_into_at(fd, (dir.path() / "sub/b.txt").c_str(), buffer));
    EXPECT_EQ(buffer, "b");
    ::close(fd);
}

namespace {

// Bytes that differ from offset to offset (and from `seed` to `seed`), so a
// byte out of place or never read shows.
std::string pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

std::string error_of(const Result<FileBytes>& r) { return r.ok() ? "<ok>" : r.error().message(); }

}  // namespace

TEST(BoundedRead, BytesReadWithoutClearingMatchTheFile) {
    TempDir dir;
    // Sizes around the page, and past the size from which parts are read
    // side by side (8 MiB), ending inside a part and on a part's end.
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{100000},
                        (size_t{9} << 20) + 3, size_t{16} << 20}) {
        SCOPED_TRACE(size);
        const std::string want = pattern(size, static_cast<uint32_t>(size));
        auto path = dir.put("f", want);
        auto got = read_file_bytes(path);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_EQ(got->size(), size);
        EXPECT_TRUE(got->view() == want);
        EXPECT_EQ(got->bytes().size(), size);
        EXPECT_EQ(got->empty(), size == 0);
        // Exactly at the limit is allowed; a byte less is refused before reading.
        EXPECT_TRUE(read_file_bytes(path, size).ok());
        if (size > 0) {
            EXPECT_EQ(error_of(read_file_bytes(path, size - 1)),
                      "file is too large (" + std::to_string(size) + " bytes; the limit is " +
                          std::to_string(size - 1) + " bytes)");
        }
    }

    // The same refusals as read_file.
    fs::create_symlink("/dev/zero", dir.path() / "zero");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
    fs::create_directories(dir.path() / "sub");
    EXPECT_EQ(error_of(read_file_bytes(dir.path() / "zero")), "not a regular file");
    EXPECT_EQ(error_of(read_file_bytes(dir.path() / "fifo")), "not a regular file");
    EXPECT_EQ(error_of(read_file_bytes(dir.path() / "sub")), "Is a directory (os error 21)");
    EXPECT_EQ(error_of(read_file_bytes(dir.path() / "missing")), "No such file or directory (os error 2)");
    // A file stated as empty that holds more: read to its end, within the limit.
    auto status = read_file_bytes("/proc/self/status");
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status->view().find("Name:"), std::string_view::npos);
    EXPECT_EQ(error_of(read_file_bytes("/proc/self/status", 64)),
              "file is too large (it grew past the limit of 64 bytes while being read)");
}

TEST(BoundedRead, BytesOfAFileThatChangedSizeSinceItWasStated) {
    // The file holds `actual` bytes but was stated as `stated`: a file that
    // shrank or grew between the size query and the reads. The result is
    // what the file holds when read, never storage the reads did not fill.
    TempDir dir;
    struct Case {
        size_t actual;
        std::uint64_t stated;
    };
    const size_t mib = size_t{1} << 20;
    const std::vector<Case> cases = {
        {5000, 9000},            // shrank, read in one go
        {9000, 5000},            // grew, read in one go
        {5 * mib, 9 * mib},      // shrank into the first of the parts
        {9 * mib + 7, 20 * mib},  // shrank: a part cut short, the parts after it empty
        {12 * mib, 9 * mib},     // grew past the parts: read on to the end
        {0, 9 * mib},            // emptied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.actual) + " stated as " + std::to_string(c.stated));
        const std::string want = pattern(c.actual, static_cast<uint32_t>(c.actual + 1));
        auto path = dir.put("f", want);
        auto fd = open_regular_file(path);
        ASSERT_TRUE(fd.ok());
        auto got = read_open_file_bytes(fd->get(), c.stated, kModuleReadLimit);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_EQ(got->size(), c.actual);
        EXPECT_TRUE(got->view() == want);
    }

    // Growing past the limit is refused, whichever way the file is read.
    for (std::uint64_t stated : {std::uint64_t{100}, std::uint64_t{9} << 20}) {
        auto path = dir.put("g", pattern(10 * mib, 3));
        auto fd = open_regular_file(path);
        ASSERT_TRUE(fd.ok());
        auto got = read_open_file_bytes(fd->get(), stated, std::max<std::uint64_t>(stated, 9 * mib + 1));
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), "file is too large (it grew past the limit of " +
                                             std::to_string(std::max<std::uint64_t>(stated, 9 * mib + 1)) +
                                             " bytes while being read)");
    }
}

TEST(PathComponent, PlainNamesOnly) {
    struct Case {
        std::string name;
        const char* problem;
    };
    const std::vector<Case> cases = {
        {"demo", nullptr},
        {"my plugin-1.0", nullptr},
        {"..a", nullptr},
        {"ünïcode", nullptr},
        {"", "it is empty"},
        {".", "it is \".\" or \"..\""},
        {"..", "it is \".\" or \"..\""},
        {"a/b", "it contains \"/\""},
        {"x/", "it contains \"/\""},
        {"a\\b", "it contains \"\\\""},
        {std::string("a\0b", 3), "it contains a NUL character"},
        {"line\nbreak", "it contains a control character"},
        {"tab\there", "it contains a control character"},
        {"del\x7f", "it contains a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* got = path_component_problem(c.name);
        EXPECT_EQ(got == nullptr ? std::string("<plain>") : std::string(got),
                  c.problem == nullptr ? std::string("<plain>") : std::string(c.problem));
        EXPECT_EQ(is_plain_path_component(c.name), c.problem == nullptr);
    }
}

TEST(Count, DecimalWithOptionalPlus) {
    struct Case {
        std::string text;
        std::uint64_t value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"+7", 7, ""},
        {"007", 7, ""},
        {"18446744073709551615", UINT64_MAX, ""},
        {"", 0, "cannot parse integer from empty string"},
        {"+", 0, "invalid digit found in string"},
        {"-5", 0, "invalid digit found in string"},
        {"1x", 0, "invalid digit found in string"},
        {" 1", 0, "invalid digit found in string"},
        {"++1", 0, "invalid digit found in string"},
        {"18446744073709551616", 0, "number too large to fit in target type"},
        // Read left to right: the overflow comes before the bad digit.
        {"99999999999999999999x", 0, "number too large to fit in target type"},
        {"1x99999999999999999999", 0, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_count(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(Count, NarrowerMaximum) {
    EXPECT_EQ(*parse_count("255", 255), 255u);
    EXPECT_EQ(*parse_count("+0", 255), 0u);
    for (const char* text : {"256", "300", "1000", "99999999999999999999999"}) {
        auto r = parse_count(text, 255);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), "number too large to fit in target type") << text;
    }
    EXPECT_EQ(parse_count("25x", 255).error().message(), "invalid digit found in string");
    EXPECT_EQ(parse_count("1", 0).error().message(), "number too large to fit in target type");
}

TEST(Html, EscapesTheFiveSpecialCharacters) {
    EXPECT_EQ(escape_html(R"(<a href="x?a=1&b='2'">é</a>)"),
              "&lt;a href=&quot;x?a=1&amp;b=&#39;2&#39;&quot;&gt;é&lt;/a&gt;");
    EXPECT_EQ(escape_html(""), "");
    EXPECT_EQ(escape_html("plain"), "plain");
    EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");  // never treated as already escaped
    std::string out = "x";
    append_escaped_html(out, "<");
    EXPECT_EQ(out, "x&lt;");
}

TEST(Html, KeepingTheApostrophe) {
    EXPECT_EQ(escape_html(R"(it's "a" <b> & 'c')", HtmlApostrophe::Keep),
              "it's &quot;a&quot; &lt;b&gt; &amp; 'c'");
    std::string out = "'";
    append_escaped_html(out, "'&'", HtmlApostrophe::Keep);
    EXPECT_EQ(out, "''&amp;'");
}

namespace {

std::vector<std::string> relatives(const std::vector<WalkEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.relative.string());
    return out;
}

}  // namespace

TEST(Walker, DepthFirstInByteOrderWithHiddenSkip) {
    TempDir dir;
    // Byte order: "." and upper case before lower case, "a/..." before "a.b" (component by component).
    for (const char* f : {"b", "a.b", "a/z", "a/y/x", "a0", "Z", ".hidden/f", ".file", "é"}) dir.put(f, "1");
    auto all = walk_all(dir.path());
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(relatives(*all), (std::vector<std::string>{".file", ".hidden", ".hidden/f", "Z", "a", "a/y", "a/y/x",
                                                         "a/z", "a.b", "a0", "b", "é"}));
    const WalkEntry& ay = (*all)[5];
    EXPECT_EQ(ay.type, WalkType::Directory);
    EXPECT_EQ(ay.depth, 2);
    EXPECT_EQ(ay.path, dir.path() / "a/y");
    EXPECT_EQ((*all)[6].size, 1u);

    auto visible = walk_all(dir.path(), {.skip_hidden_dirs = true});
    ASSERT_TRUE(visible.ok());
    EXPECT_EQ(relatives(*visible),
              (std::vector<std::string>{".file", "Z", "a", "a/y", "a/y/x", "a/z", "a.b", "a0", "b", "é"}));

    // skip_directory leaves out what lies below the entry returned last.
    auto walker = DirectoryWalker::open(dir.path());
    ASSERT_TRUE(walker.ok());
    std::vector<std::string> seen;
    while (auto e = walker->next()) {
        seen.push_back(e->relative.string());
        if (e->relative == "a") walker->skip_directory();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{".file", ".hidden", ".hidden/f", "Z", "a", "a.b", "a0", "b", "é"}));

    auto missing = DirectoryWalker::open(dir.path() / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(DirectoryWalker::open(dir.path() / "b").ok());
}

TEST(Walker, LinksAreFollowedOnlyWhenAskedAndLoopsAreNotEntered) {
    TempDir dir;
    dir.put("d/file", "abc");
    fs::create_symlink("..", dir.path() / "d/up");            // back to the root: a loop
    fs::create_symlink("file", dir.path() / "d/file-link");
    fs::create_symlink("nowhere", dir.path() / "d/dangling");
    dir.put("other/o", "o");
    fs::create_symlink("../other", dir.path() / "d/side");   // a real directory elsewhere

    auto plain = walk_all(dir.path());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(relatives(*plain), (std::vector<std::string>{"d", "d/dangling", "d/file", "d/file-link", "d/side",
                                                          "d/up", "other", "other/o"}));
    for (const auto& e : *plain)
        if (e.is_link) {
            EXPECT_EQ(e.type, WalkType::Symlink) << e.relative;
        }

    // "other" is reached first through the link "d/side" (byte order), and
    // walked there; its own entry is then passed over like the loop.
    auto followed = walk_all(dir.path(), {.follow_links = true});
    ASSERT_TRUE(followed.ok());
    EXPECT_EQ(relatives(*followed), (std::vector<std::string>{"d", "d/dangling", "d/file", "d/file-link", "d/side",
                                                             "d/side/o", "d/up", "other"}));
    for (const auto& e : *followed) {
        SCOPED_TRACE(e.relative.string());
        if (e.relative == "d/up" || e.relative == "other") {
            EXPECT_TRUE(e.already_listed);
            EXPECT_EQ(e.type, WalkType::Directory);
        } else {
            EXPECT_FALSE(e.already_listed);
        }
        if (e.relative == "d/file-link") {
            EXPECT_EQ(e.type, WalkType::File);
        }
        if (e.relative == "d/dangling") {
            ASSERT_TRUE(e.error.has_value());
            EXPECT_EQ(e.error->message(), "No such file or directory (os error 2)");
        }
    }
}

// A chain of directories, each holding a file and two links to the next:
// no loop, but the paths to the last level double at every level. Each
// directory is listed once, along the first link in byte order.
TEST(Walker, EachDirectoryIsListedOnceHoweverManyPathsLeadToIt) {
    TempDir dir;
    constexpr int kLevels = 30;
    for (int i = 0; i <= kLevels; ++i) dir.put("levels/" + std::to_string(i) + "/f", "1");
    for (int i = 0; i < kLevels; ++i)
        for (const char* link : {"a", "b"})
            fs::create_directory_symlink("../" + std::to_string(i + 1), dir.path() / "levels" / std::to_string(i) / link);

    // Each level is walked below its "a" link; its "b" link is passed over.
    std::vector<std::string> expected;
    std::function<void(std::string, int)> level = [&](std::string prefix, int i) {
        if (i < kLevels) {
            expected.push_back(prefix + "a");
            level(prefix + "a/", i + 1);
            expected.push_back(prefix + "b");
        }
        expected.push_back(prefix + "f");
    };
    level("", 0);

    // The walk is stopped well past what it should give, so a walk that
    // doubles its paths fails here instead of running for hours.
    auto walker = DirectoryWalker::open(dir.path() / "levels/0", {.follow_links = true});
    ASSERT_TRUE(walker.ok());
    std::vector<WalkEntry> seen;
    while (auto e = walker->next()) {
        seen.push_back(std::move(*e));
        ASSERT_LT(seen.size(), 10 * expected.size()) << "the walk lists directories again";
    }
    ASSERT_EQ(relatives(seen), expected);
    for (const auto& e : seen) {
        SCOPED_TRACE(e.relative.string());
        EXPECT_EQ(e.already_listed, e.relative.filename() == "b");
        EXPECT_FALSE(e.error.has_value());
    }
    // Starting a new walk starts afresh.
    auto again = walk_all(dir.path() / "levels/0", {.follow_links = true});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(relatives(*again), expected);
}

TEST(Walker, WithoutFileSizesTheSameEntriesAndTypes) {
    TempDir dir;
    dir.put("d/file", "abc");
    dir.put("d/sub/inner", "12345");
    fs::create_symlink("file", dir.path() / "d/file-link");
    fs::create_symlink("nowhere", dir.path() / "d/dangling");
    fs::create_symlink("..", dir.path() / "d/up");
    for (bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        auto sized = walk_all(dir.path(), {.follow_links = follow});
        auto bare = walk_all(dir.path(), {.follow_links = follow, .file_sizes = false});
        ASSERT_TRUE(sized.ok() && bare.ok());
        ASSERT_EQ(relatives(*bare), relatives(*sized));
        for (size_t i = 0; i < bare->size(); ++i) {
            const WalkEntry &a = (*sized)[i], &b = (*bare)[i];
            SCOPED_TRACE(a.relative.string());
            EXPECT_EQ(b.type, a.type);
            EXPECT_EQ(b.is_link, a.is_link);
            EXPECT_EQ(b.already_listed, a.already_listed);
            EXPECT_EQ(b.error.has_value(), a.error.has_value());
            // Plain files are not examined; a file reached through a link is.
            EXPECT_EQ(b.size, a.is_link ? a.size : 0u);
        }
    }
}

TEST(Walker, UnreadableDirectoryIsReportedAndTheWalkGoesOn) {
    TempDir dir;
    dir.put("a/locked/secret", "s");
    dir.put("b/open", "o");
    ASSERT_EQ(::chmod((dir.path() / "a/locked").c_str(), 0), 0);

    // Permissions do not bind the super-user: walk as "nobody" in a child then.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        std::string out;
        auto all = walk_all(dir.path());
        if (!all) out = "open failed: " + all.error().message();
        else
            for (const auto& e : *all)
                out += e.relative.string() + (e.error ? " ! " + e.error->message() : "") + "\n";
        ssize_t ignored = ::write(fds[1], out.data(), out.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::chmod((dir.path() / "a/locked").c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, "a\na/locked ! Permission denied (os error 13)\nb\nb/open\n");
}

TEST(Landing, ModuleSizeAndShownPaths) {
    TempDir dir;
    const fs::path at_limit = dir.put("at.wasm"), over = dir.put("over.wasm");
    fs::resize_file(at_limit, kModuleReadLimit);  // sparse files: no data written
    fs::resize_file(over, kModuleReadLimit + 1);
    EXPECT_TRUE(check_module_size(at_limit).ok());
    auto refused = check_module_size(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "the module " + over.string() + " is too large (268435457 bytes; the limit is 268435456 bytes)");
    // What cannot be sized is left to the copy to report.
    EXPECT_TRUE(check_module_size(dir.path() / "missing.wasm").ok());
    EXPECT_TRUE(check_module_size(dir.path()).ok());

    EXPECT_EQ(shown_path("a/caf\xE9/\xC3\xA9"), "a/caf\\xE9/\xC3\xA9");
    EXPECT_EQ(archive_path("a/caf\xE9/x"), "a/caf\xEF\xBF\xBD/x");
}

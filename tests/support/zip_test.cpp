/*
 * Checks the ZIP writer by reading its archives with other programs. Files and in-memory data go
 * in through ZipWriter; unzip then tests or lists the result, and Python's zipfile prints the
 * stored fields and compares the largest entry byte for byte. The refusal test feeds the writer
 * sources it must turn down and checks that the entry written before them can still be listed. DOS
 * time conversion is checked separately, since entries store their dates in that form.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/fs.hpp"
#include "support/process.hpp"
#include "support/zip.hpp"

using namespace support;
namespace fs = std::filesystem;

namespace {

// The path is the same for each call in one process, so clearing it first also removes what a test
// that stopped early left behind.
fs::path temp_dir() {
    auto dir = fs::temp_directory_path() / ("kq_zip_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Mixes random runs with repeated text, so the data has parts that compress badly and parts that
// compress well. The standard fixes the output of mt19937, so a seed gives the same bytes on each
// run.
std::string mixed_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        if (rng() % 3 == 0) {
            for (int i = 0; i < 64 && out.size() < n; ++i) out.push_back(static_cast<char>(rng()));
        } else {
            out += "the quick brown fox jumps over the lazy dog ";
        }
    }
    // The last sentence may run past n, so the excess is cut off.
    out.resize(n);
    return out;
}

}  // namespace

TEST(DosTime, RangeAndFields) {
    auto t = DosDateTime::from_unix(1700000000);  // 2023-11-14 22:13:20 UTC
    // The date packs years since 1980, month and day into 7, 4 and 5 bits.
    EXPECT_EQ(t.date, ((2023 - 1980) << 9) | (11 << 5) | 14);
    // Seconds are stored halved to fit five bits, so 20 becomes 10.
    EXPECT_EQ(t.time, (22 << 11) | (13 << 5) | 10);
    auto early = DosDateTime::from_unix(0);
    // 1970 lies before the first DOS year and becomes 1980-01-01 00:00: year offset 0, month 1,
    // day 1.
    EXPECT_EQ(early.date, (1 << 5) | 1);
    EXPECT_EQ(early.time, 0);
}

TEST(ZipWriter, ArchiveReadsBackWithStandardTools) {
    auto dir = temp_dir();
    auto big = mixed_bytes(3'500'000, 1);  // several chunks, compressed in parallel
    std::ofstream(dir / "big.bin", std::ios::binary) << big;
    std::ofstream(dir / "small.txt") << "hello zip\n";
    std::ofstream(dir / "empty");
    ZipEntryOptions opts;
    opts.modified = DosDateTime::from_unix(1700000000);
    ZipEntryOptions exec = opts;
    exec.unix_mode = 0100755;

    {
        auto zw = ZipWriter::create(dir / "out.zip", 4);
        ASSERT_TRUE(zw.ok());
        std::vector<ZipSource> batch(4);
        batch[0] = {ZipSource::Kind::Directory, "game/", {}, {}, opts};
        batch[1] = {ZipSource::Kind::File, "game/big.bin", dir / "big.bin", {}, opts};
        batch[2] = {ZipSource::Kind::File, "game/kq-kernel", dir / "small.txt", {}, exec};
        batch[3] = {ZipSource::Kind::File, "game/empty", dir / "empty", {}, opts};
        ASSERT_TRUE((*zw)->add(batch).ok());
        ASSERT_TRUE((*zw)->add_data("game/ünïcode.txt", "data entry", opts).ok());
        ASSERT_TRUE((*zw)->finish().ok());
    }
    // The writer went out of scope above, so the tools read a finished and closed file.
    auto test = run_capture({"unzip", "-tq", (dir / "out.zip").string()});
    ASSERT_TRUE(test.ok());
    EXPECT_EQ(test->status.code, 0) << test->out << test->err;

    // A mismatch in the assert raises an exception, and Python then exits with a nonzero code.
    const char* script = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    print(i.filename, i.compress_type, oct(i.external_attr >> 16), i.create_system, i.date_time, i.file_size)
assert z.read('game/big.bin') == open(sys.argv[2], 'rb').read()
)";
    auto py = run_capture({"python3", "-c", script, (dir / "out.zip").string(), (dir / "big.bin").string()});
    ASSERT_TRUE(py.ok());
    EXPECT_EQ(py->status.code, 0) << py->err;
    // The lines follow the order of adding. Method 0 is stored and 8 is deflate, and system 3 is
    // Unix. Modes that opts left unset come out as 0644 for files and 0755 for the directory.
    EXPECT_EQ(py->out,
              "game/ 0 0o40755 3 (2023, 11, 14, 22, 13, 20) 0\n"
              "game/big.bin 8 0o100644 3 (2023, 11, 14, 22, 13, 20) 3500000\n"
              "game/kq-kernel 8 0o100755 3 (2023, 11, 14, 22, 13, 20) 10\n"
              "game/empty 8 0o100644 3 (2023, 11, 14, 22, 13, 20) 0\n"
              "game/ünïcode.txt 8 0o100644 3 (2023, 11, 14, 22, 13, 20) 10\n");
    fs::remove_all(dir);
}

TEST(ZipWriter, RefusesWhatWouldNeedZip64AndKeepsEarlierEntries) {
    auto dir = temp_dir();
    {
        int fd = ::open((dir / "huge").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // One byte more than a 32-bit size field can hold, 0xFFFFFFFF, so it is the smallest size
        // that needs ZIP64.
        ASSERT_EQ(::ftruncate(fd, 0x100000000LL), 0);  // sparse: 4 GiB without using the disk
        ::close(fd);
    }
    ZipEntryOptions opts;
    {
        auto zw = ZipWriter::create(dir / "out.zip");
        ASSERT_TRUE(zw.ok());
        ASSERT_TRUE((*zw)->add_data("first.txt", "kept", opts).ok());
        auto st = (*zw)->add_file("huge", dir / "huge", opts);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().message().find("ZIP64"), std::string::npos);
        auto missing = (*zw)->add_file("nope", dir / "nope", opts);
        EXPECT_FALSE(missing.ok());
        // Opening a FIFO for reading blocks until a writer comes, and none does here; the test
        // would hang if the file type were not checked.
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
        auto fifo = (*zw)->add_file("fifo", dir / "fifo", opts);  // refused, never waited on
        ASSERT_FALSE(fifo.ok());
        EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos);
        // Destroyed without finish(): the entries written so far form a valid archive.
    }
    auto list = run_capture({"unzip", "-Z1", (dir / "out.zip").string()});
    ASSERT_TRUE(list.ok());
    // The exact match also shows that none of the three refused entries left a name in the
    // listing.
    EXPECT_EQ(list->out, "first.txt\n");
    fs::remove_all(dir);
}

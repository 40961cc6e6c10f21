// Helpers shared by the tool tests: fixture files in temporary directories,
// file modes, and zip archives read back with Python's zipfile, unzip and zipinfo.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace kq_test {

namespace fs = std::filesystem;

// The name joins the tag, the process id and a running counter, so repeated calls with one tag get
// separate directories and test processes running side by side do not share one.
inline fs::path temp_dir(const std::string& tag) {
    static int counter = 0;
    auto dir = fs::temp_directory_path() /
               ("kq_test_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Process ids get reused, so a directory left by an earlier run is cleared before the test
    // fills it.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // `canonical` needs an existing path, so it comes after creation. It resolves symbolic links,
    // so the result compares equal to paths that a tool reports in resolved form.
    return fs::canonical(dir);
}

inline fs::path put(const fs::path& path, const std::string& text = "") {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, and an existing file is truncated. The temporary
    // stream closes at the end of this statement, so the data is written out before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

inline std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, the same result as an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void make_executable(const fs::path& path) { ::chmod(path.c_str(), 0755); }

inline unsigned mode_of(const fs::path& path) {
    // Zeroed first, so a path that `stat` cannot read reports mode 0.
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Drops the file type but keeps setuid, setgid and sticky along with the permissions: 0100755
    // becomes 0755.
    return st.st_mode & 07777;
}

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from turning into negative indexes: 0xff gives
    // "ff". Lower case matches Python's `hex()`, so the result can be compared with
    // `Entry::data_hex`.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// `read_archive` fills this by position, so the field order must match its initializer list.
struct Entry {
    std::string name;
    int method;
    // The upper half of the external attributes with nothing masked off, so file type bits can be
    // present here, unlike in the result of `mode_of`.
    unsigned mode;
    int system;
    std::vector<int> date_time;
    bool is_dir;
    uint64_t size;
    std::string data_hex;  // empty for entries above 64 KiB
};

struct Archive {
    bool intact = false;  // every CRC checks out
    std::vector<Entry> entries;
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
    // With duplicate names the first entry wins. The pointer refers into `entries`, so it is valid
    // only while this archive lives and the vector is unchanged.
    const Entry* find(const std::string& name) const {
        for (const auto& e : entries)
            if (e.name == name) return &e;
        return nullptr;
    }
};

// Reads an archive with Python's zipfile module.
inline Archive read_archive(const fs::path& zip) {
    static const char* script = R"(import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "entries": []}
for i in z.infolist():
    out["entries"].append({"name": i.filename, "method": i.compress_type, "mode": i.external_attr >> 16,
                           "system": i.create_system, "date_time": list(i.date_time), "is_dir": i.is_dir(),
                           "size": i.file_size, "data": z.read(i).hex() if i.file_size <= 65536 else ""})
print(json.dumps(out))
)";
    auto r = support::run_capture({"/usr/bin/python3", "-c", script, zip.string()});
    Archive a;
    EXPECT_TRUE(r.ok());
    // The fatal gtest assertions cannot be used in a function that returns a value, so each check
    // is followed by an explicit return. The caller then gets an archive with no entries and
    // `intact` false.
    if (!r.ok()) return a;
    EXPECT_TRUE(r->status.success()) << r->err;
    if (!r->status.success()) return a;
    auto j = nlohmann::json::parse(r->out);
    // `testzip` returns the name of the first damaged entry, or None, which arrives here as JSON
    // null.
    a.intact = j["bad"].is_null();
    for (const auto& e : j["entries"])
        a.entries.push_back({e["name"], e["method"], e["mode"], e["system"],
                             e["date_time"].get<std::vector<int>>(), e["is_dir"], e["size"], e["data"]});
    return a;
}

// `unzip -t -q`: true when the archive tests clean.
inline bool unzip_tests_clean(const fs::path& zip) {
    auto r = support::run_capture({"unzip", "-t", "-q", zip.string()});
    return r.ok() && r->status.success();
}

// `zipinfo` lines (one per entry, without header and trailer).
inline std::vector<std::string> zipinfo_lines(const fs::path& zip) {
    auto r = support::run_capture({"zipinfo", zip.string()});
    std::vector<std::string> lines;
    if (!r.ok() || !r->status.success()) return lines;
    size_t start = 0;
    while (start < r->out.size()) {
        size_t end = r->out.find('\n', start);
        if (end == std::string::npos) end = r->out.size();
        std::string line = r->out.substr(start, end - start);
        // Entry lines start with the type letter of their permissions, as in "-rw-r--r--" or
        // "drwxr-xr-x", which tells them from the header and trailer.
        if (!line.empty() && (line[0] == '-' || line[0] == 'd')) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace kq_test

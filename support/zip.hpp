// A streaming zip archive writer. Every entry is stored with Deflate; large
// inputs are compressed in chunks on several threads (each chunk primed with
// the 32 KiB before it, so the ratio matches a single stream) while the
// archive is written strictly in entry order. Files are read in chunks and
// never held whole in memory. ZIP64 is not written: an entry or archive that
// would need it fails with a clear error.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace support {

// MS-DOS date and time fields of a zip entry.
struct DosDateTime {
    uint16_t date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
    uint16_t time = 0;
    // From a UTC timestamp; 1980-01-01 00:00:00 when outside the form's range.
    static DosDateTime from_unix(std::time_t t);
    static DosDateTime now() { return from_unix(std::time(nullptr)); }
};

struct ZipEntryOptions {
    DosDateTime modified;
    uint32_t unix_mode = 0100644;  // stored in the external attributes, made-by Unix
    int level = 6;                 // Deflate level (zlib's default)
};

struct ZipSource {
    enum class Kind { File, Data, Directory };
    Kind kind = Kind::File;
    std::string name;              // entry name; a directory's ends with "/"
    std::filesystem::path path;    // for Kind::File
    std::string data;              // for Kind::Data
    ZipEntryOptions options;
};

class ZipWriter {
public:
    // Creates (or empties) the archive file. `threads` 0 means one per core.
    static Result<std::unique_ptr<ZipWriter>> create(const std::filesystem::path& path, unsigned threads = 0);
    ~ZipWriter();  // finishes the archive with the entries written so far, if finish() was not called

    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds entries in the given order; their data is compressed in parallel.
    // The first error stops the batch (the entries before it stay).
    Status add(const std::vector<ZipSource>& entries);

    Status add_file(std::string_view name, const std::filesystem::path& path, const ZipEntryOptions& options);
    Status add_data(std::string_view name, std::string_view data, const ZipEntryOptions& options);
    Status add_directory(std::string_view name, const ZipEntryOptions& options);

    // Writes the central directory and closes the file.
    Status finish();

    size_t entry_count() const;

    struct Impl;

private:
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace support

/*
 * Turns a batch of sources into a zip file by splitting their bytes into chunks, compressing those
 * on a worker pool and appending the results in order from the calling thread. ZipWriter::add
 * keeps a bounded queue of futures: the front one is awaited and written, then the queue is topped
 * up, so memory use follows the pool size and not the input size. Workers touch just their own
 * input and promise, while the output buffer, the offset and the central records belong to the
 * thread that calls the writer and have no lock. Each finished entry leaves a CentralRecord, and
 * finish_archive writes those after the last entry, after which add refuses more.
 */
#include "support/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "support/deflate.hpp"
#include "support/fs.hpp"
#include "support/parallel.hpp"

namespace support {

// Packs the fields into bits: 7 for years since 1980, 4 for the month and 5 for the day, then 5
// for the hour, 6 for the minute and 5 for the seconds halved. Seven bits reach 127, hence the
// last year 2107. For 2024-03-15 13:45:31 the date is 44<<9 | 3<<5 | 15 = 22639 and the time
// 13<<11 | 45<<5 | 15 = 28079, so the odd second is lost.
DosDateTime DosDateTime::from_unix(std::time_t t) {
    DosDateTime d;
    std::tm tm{};
    if (!gmtime_r(&t, &tm)) return d;
    int year = tm.tm_year + 1900;
    if (year < 1980 || year > 2107) return d;
    d.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return d;
}

namespace {

constexpr size_t kChunk = 1 << 20;         // bytes of input per compression task
constexpr size_t kDictionary = kDeflateWindow;  // Deflate window primed from the preceding input
// The largest value a 32-bit size or offset field can hold.
constexpr uint64_t kMax32 = 0xFFFFFFFFull;

// Zip fields are little-endian, so the low byte goes first whatever the host's byte order: 0x0800
// becomes 00 08.
void put16(std::string& out, uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Decides whether a name needs the UTF-8 flag in its headers; an empty string counts as ASCII.
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// A fixed pool of workers running queued jobs.
class Pool {
public:
    // The threads start in the constructor's body, when the mutex, the queue and the stop flag
    // declared after workers_ already exist. Starting them in the initializer of workers_ would
    // let loop() use members not yet constructed.
    explicit Pool(unsigned n) {
        for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { loop(); });
    }
    // Jobs still queued are run before the threads end, because loop() leaves only on an empty
    // queue. Destruction can therefore take as long as the remaining work.
    ~Pool() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_) w.join();
    }
    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }
    size_t size() const { return workers_.size(); }

private:
    void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                // The wait ends on a stop or on a job, so an empty queue here means a stop.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs without the lock; holding it would let one job run at a time and block
            // submit().
            job();
        }
    }
    std::vector<std::thread> workers_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};

// Input of one entry: an open file or bytes in memory.
struct Input {
    // Below zero means the bytes are in `data`. Otherwise this object owns the descriptor and
    // closes it, which is why inputs are shared by pointer and not copied.
    int fd = -1;
    std::string data;
    uint64_t size = 0;
    ~Input() {
        if (fd >= 0) ::close(fd);
    }
    // Reads [offset, offset+len) exactly.
    Status read(uint64_t offset, size_t len, std::string& out) const {
        // The range must lie within `size`, since the memory branch copies without a check.
        out.resize(len);
        if (fd < 0) {
            std::memcpy(out.data(), data.data() + offset, len);
            return {};
        }
        size_t got = 0;
        while (got < len) {
            // pread takes its own offset and leaves the file position alone, so several workers
            // can read different chunks of one descriptor at once. It may return fewer bytes than
            // asked, hence the loop.
            ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error(os_error_text(errno));
            }
            // End of file before `len` bytes means the file shrank after its size was taken. Bytes
            // added since then are not noticed, as reads stop at the recorded size.
            if (n == 0) return Error("file changed size while it was being archived");
            got += static_cast<size_t>(n);
        }
        return {};
    }
};

struct ChunkResult {
    std::string compressed;
    uint32_t crc = 0;
    uint64_t length = 0;
    std::optional<Error> error;
};

// Runs on a worker and reports failure in the result. The pieces of an entry are written back to
// back as one Deflate stream, so `last` is set for its final chunk alone.
ChunkResult compress_chunk(const Input& input, uint64_t begin, size_t length, bool last, int level) {
    ChunkResult r;
    r.length = length;
    // The first chunk has nothing before it, so its dictionary is empty; from the second on it is
    // a full window. With a 32 KiB window, the chunk at 1048576 is read from 1015808.
    size_t dict = static_cast<size_t>(std::min<uint64_t>(begin, kDictionary));
    std::string buf;
    if (auto st = input.read(begin - dict, dict + length, buf); !st) {
        r.error = std::move(st).error();
        return r;
    }
    const auto* bytes = reinterpret_cast<const Bytef*>(buf.data());
    // Skips the dictionary bytes, which the previous chunk's checksum already covers.
    r.crc = static_cast<uint32_t>(crc32_z(0, bytes + dict, length));
    const std::string_view all(buf);
    auto piece = deflate_piece(all.substr(0, dict), all.substr(dict), last, level);
    if (!piece) {
        r.error = std::move(piece).error();
        return r;
    }
    r.compressed = std::move(*piece);
    return r;
}

// What the central directory repeats about an entry. `offset` is where its local header starts,
// and the upper 16 bits of `external` hold the Unix mode.
struct CentralRecord {
    std::string name;
    uint16_t flags, method, time, date;
    uint32_t crc;
    uint64_t csize, usize, offset;
    uint32_t external;
};

}  // namespace

struct ZipWriter::Impl {
    int fd = -1;
    // Position in the archive of the next byte to be emitted, counting what still waits in
    // `buffer`; it runs ahead of the file's own position by the buffer's size.
    uint64_t offset = 0;
    std::string buffer;
    std::vector<CentralRecord> records;
    bool finished = false;
    std::unique_ptr<Pool> pool;

    // Writes the whole buffer at the file's current position, going on after short writes and
    // interrupted calls. The buffer is emptied only once all of it is written.
    Status flush() {
        size_t done = 0;
        while (done < buffer.size()) {
            ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error(os_error_text(errno));
            }
            done += static_cast<size_t>(n);
        }
        buffer.clear();
        return {};
    }
    Status emit(std::string_view bytes) {
        buffer.append(bytes);
        offset += bytes.size();
        if (buffer.size() >= (4u << 20)) return flush();
        return {};
    }
    // Overwrites bytes already emitted. The flush comes first because the target may still be in
    // the buffer, and a later flush would then put the old bytes over the patched ones. pwrite
    // does not move the file position, so appending goes on at the end.
    Status patch(uint64_t at, const std::string& bytes) {
        if (auto st = flush(); !st) return st;
        if (::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
            return Error(os_error_text(errno));
        return {};
    }

    // The length is 30 bytes plus the name, whatever the sizes and checksum are. That lets add()
    // write a header with zeros and later patch a full one over it without touching the data
    // behind it.
    static std::string local_header(const CentralRecord& r) {
        std::string h;
        put32(h, 0x04034b50);
        put16(h, 20);
        put16(h, r.flags);
        put16(h, r.method);
        put16(h, r.time);
        put16(h, r.date);
        put32(h, r.crc);
        put32(h, static_cast<uint32_t>(r.csize));
        put32(h, static_cast<uint32_t>(r.usize));
        put16(h, static_cast<uint16_t>(r.name.size()));
        put16(h, 0);
        h += r.name;
        return h;
    }

    // Checks, before an entry's header is written, that its name length, its offset and the entry
    // count will fit their fields. The casts in local_header and finish_archive rely on this.
    Status check_name(std::string_view name) const {
        if (name.empty()) return Error("a zip entry needs a name");
        if (name.size() > 0xFFFF) return Error("zip entry name is too long: " + std::string(name.substr(0, 64)) + "...");
        if (records.size() >= 0xFFFF)
            return Error("too many entries for a zip archive without ZIP64 (at most 65535)");
        if (offset > kMax32)
            return Error("the archive is larger than 4 GiB, which needs ZIP64 (not supported)");
        return {};
    }

    Status finish_archive() {
        if (finished) return {};
        // Set before anything is written, so that the destructor does not append a second
        // directory after a finish() that succeeded or failed partway.
        finished = true;
        // Taken before the loop, as emit() moves `offset` on; the difference afterwards is the
        // directory's size.
        uint64_t cd_start = offset;
        for (const auto& r : records) {
            std::string c;
            put32(c, 0x02014b50);
            // The 3 in the high byte tells readers that the upper half of the external attributes
            // is a Unix mode.
            put16(c, (3 << 8) | 20);  // made by Unix, zip 2.0
            put16(c, 20);
            put16(c, r.flags);
            put16(c, r.method);
            put16(c, r.time);
            put16(c, r.date);
            put32(c, r.crc);
            put32(c, static_cast<uint32_t>(r.csize));
            put32(c, static_cast<uint32_t>(r.usize));
            put16(c, static_cast<uint16_t>(r.name.size()));
            put16(c, 0);
            put16(c, 0);
            put16(c, 0);
            put16(c, 0);
            put32(c, r.external);
            put32(c, static_cast<uint32_t>(r.offset));
            c += r.name;
            if (auto st = emit(c); !st) return st;
        }
        uint64_t cd_size = offset - cd_start;
        if (cd_start > kMax32 || cd_size > kMax32)
            return Error("the archive is larger than 4 GiB, which needs ZIP64 (not supported)");
        std::string e;
        put32(e, 0x06054b50);
        put16(e, 0);
        put16(e, 0);
        // The entry count appears twice, once for this disk and once for the whole archive; they
        // are equal as the archive is a single file.
        put16(e, static_cast<uint16_t>(records.size()));
        put16(e, static_cast<uint16_t>(records.size()));
        put32(e, static_cast<uint32_t>(cd_size));
        put32(e, static_cast<uint32_t>(cd_start));
        put16(e, 0);
        if (auto st = emit(e); !st) return st;
        if (auto st = flush(); !st) return st;
        int rc = ::close(fd);
        // Cleared before the result is looked at, so the destructor does not close the same number
        // again. After an earlier error return the descriptor is still open and the destructor
        // closes it.
        fd = -1;
        if (rc != 0) return Error(os_error_text(errno));
        return {};
    }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Errors are dropped here, so a caller who needs to know whether the archive is complete must call
// finish().
ZipWriter::~ZipWriter() {
    if (impl_) {
        (void)impl_->finish_archive();
        if (impl_->fd >= 0) ::close(impl_->fd);
    }
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const std::filesystem::path& path, unsigned threads) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error(os_error_text(errno));
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    if (threads == 0) threads = worker_count();
    impl->pool = std::make_unique<Pool>(threads);
    return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(impl)));
}

// Counts entries written in full; one that failed partway is not included.
size_t ZipWriter::entry_count() const { return impl_->records.size(); }

Status ZipWriter::add(const std::vector<ZipSource>& entries) {
    Impl& w = *impl_;
    if (w.finished) return Error("the archive is already finished");

    // Work items in archive order: one per chunk of each entry.
    struct Pending {
        size_t entry;
        size_t chunk;
        size_t chunks;
        std::future<ChunkResult> result;
    };
    std::deque<Pending> pending;
    // Limits how many chunks are queued or waiting to be written: 8 workers give 32, about 32 MiB
    // of input. Four per worker keeps the pool busy while this thread writes.
    const size_t window = w.pool->size() * 4;

    size_t next_entry = 0;
    size_t next_chunk = 0;
    std::vector<std::shared_ptr<Input>> inputs(entries.size());
    std::vector<size_t> chunk_counts(entries.size(), 0);
    std::optional<Error> open_error;
    size_t open_error_entry = entries.size();

    // Called when an entry's first chunk is queued, not for the whole batch up front, so the
    // window also bounds the number of open files. On an error return the Input's destructor
    // closes the descriptor.
    auto open_input = [&](size_t i) -> Status {
        const auto& e = entries[i];
        auto in = std::make_shared<Input>();
        if (e.kind == ZipSource::Kind::File) {
            // O_NONBLOCK: a FIFO or device planted in a tree must not stall the archive.
            in->fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (in->fd < 0) return Error(os_error_text(errno));
            struct stat st{};
            // Asks the open descriptor and not the path, so type and size belong to the very file
            // that will be read.
            if (::fstat(in->fd, &st) != 0) return Error(os_error_text(errno));
            if (S_ISDIR(st.st_mode)) return Error(os_error_text(EISDIR));
            if (!S_ISREG(st.st_mode)) return Error("not a regular file: " + e.path.string());
            in->size = static_cast<uint64_t>(st.st_size);
        } else if (e.kind == ZipSource::Kind::Data) {
            in->data = e.data;
            in->size = e.data.size();
        }
        if (in->size >= kMax32)
            return Error("file is 4 GiB or larger and would need ZIP64 (not supported): " + e.name);
        inputs[i] = std::move(in);
        // Rounds up: 2.5 MiB gives 3 chunks and exactly 1 MiB gives 1. An empty input still gets
        // one chunk, because its entry needs a Deflate stream, if an empty one.
        chunk_counts[i] = e.kind == ZipSource::Kind::Directory ? 0 : std::max<size_t>(1, (inputs[i]->size + kChunk - 1) / kChunk);
        return {};
    };

    // Queues the next chunk task; false when every entry has been queued (or
    // an entry could not be opened, which stops queueing).
    auto queue_next = [&]() -> bool {
        while (next_entry < entries.size()) {
            if (!inputs[next_entry] && entries[next_entry].kind != ZipSource::Kind::Directory) {
                if (auto st = open_input(next_entry); !st) {
                    open_error = std::move(st).error();
                    open_error_entry = next_entry;
                    // Stops queueing but leaves the chunks already pending, so the entries before
                    // the failed one are still written; the error is returned once the queue is
                    // empty.
                    next_entry = entries.size();
                    return false;
                }
            }
            if (entries[next_entry].kind == ZipSource::Kind::Directory) {
                // A directory takes a place in the queue to keep its position in the archive. Its
                // future is empty and must not be waited on.
                pending.push_back({next_entry, 0, 0, {}});
                ++next_entry;
                return true;
            }
            size_t count = chunk_counts[next_entry];
            if (next_chunk < count) {
                auto input = inputs[next_entry];
                uint64_t begin = static_cast<uint64_t>(next_chunk) * kChunk;
                // For a 2.5 MiB input the third chunk begins at 2 MiB and gets the remaining
                // 524288 bytes; for an empty input the length is 0.
                size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, input->size - std::min(input->size, begin)));
                bool last = next_chunk + 1 == count;
                int level = entries[next_entry].options.level;
                // Shared because std::function needs a copyable callable and a promise can only be
                // moved.
                auto promise = std::make_shared<std::promise<ChunkResult>>();
                pending.push_back({next_entry, next_chunk, count, promise->get_future()});
                // Captures copies and shared pointers, nothing of this call's locals by reference.
                // After an early error return the queued jobs still run, when `entries` may be
                // gone.
                w.pool->submit([input, begin, len, last, level, promise] {
                    promise->set_value(compress_chunk(*input, begin, len, last, level));
                });
                ++next_chunk;
                if (next_chunk == count) {
                    ++next_entry;
                    next_chunk = 0;
                }
                return true;
            }
            ++next_entry;
            next_chunk = 0;
        }
        return false;
    };

    // State of the entry being written.
    CentralRecord current{};
    uint64_t header_at = 0;
    bool header_patch_needed = false;

    while (pending.size() < window && queue_next()) {
    }
    while (!pending.empty()) {
        Pending item = std::move(pending.front());
        pending.pop_front();
        const auto& e = entries[item.entry];
        if (e.kind == ZipSource::Kind::Directory) {
            if (auto st = w.check_name(e.name); !st) return st;
            CentralRecord r{};
            r.name = e.name;
            r.flags = is_ascii(e.name) ? 0 : 0x0800;
            r.method = 0;
            r.time = e.options.modified.time;
            r.date = e.options.modified.date;
            // A mode that is not a directory's, such as the default 0100644, is replaced by
            // 040755. With the directory attribute 0x10 the field then becomes 0x41ED0010.
            uint32_t mode = (e.options.unix_mode & 0170000) == 0040000 ? e.options.unix_mode : 040755;
            r.external = (mode << 16) | 0x10;
            r.offset = w.offset;
            if (auto st = w.emit(Impl::local_header(r)); !st) return st;
            w.records.push_back(r);
        } else {
            // Blocks until this chunk is compressed, even if later ones are ready; that keeps the
            // output in order.
            ChunkResult chunk = item.result.get();
            if (chunk.error) return *chunk.error;
            if (item.chunk == 0) {
                if (auto st = w.check_name(e.name); !st) return st;
                current = CentralRecord{};
                current.name = e.name;
                current.flags = is_ascii(e.name) ? 0 : 0x0800;
                current.method = 8;
                current.time = e.options.modified.time;
                current.date = e.options.modified.date;
                current.external = e.options.unix_mode << 16;
                current.offset = w.offset;
                header_at = w.offset;
                if (item.chunks == 1) {
                    // Sizes and checksum are known: the header is written final.
                    current.crc = chunk.crc;
                    current.csize = chunk.compressed.size();
                    current.usize = chunk.length;
                    header_patch_needed = false;
                } else {
                    // The totals are known only after the last chunk, so the header goes out with
                    // zeros and is patched then.
                    header_patch_needed = true;
                }
                if (auto st = w.emit(Impl::local_header(current)); !st) return st;
                if (header_patch_needed) {
                    current.crc = 0;
                    current.csize = 0;
                    current.usize = 0;
                }
            }
            if (header_patch_needed) {
                // Joins the checksums of two adjacent pieces from their values and the second
                // one's length, without reading the data again. The order matters, so this relies
                // on chunks being taken from first to last.
                current.crc = item.chunk == 0 ? chunk.crc
                                              : static_cast<uint32_t>(crc32_combine64(current.crc, chunk.crc,
                                                                                      static_cast<z_off64_t>(chunk.length)));
                current.csize += chunk.compressed.size();
                current.usize += chunk.length;
            }
            if (auto st = w.emit(chunk.compressed); !st) return st;
            if (item.chunk + 1 == item.chunks) {
                // The input's size was checked at opening, but data that does not compress can
                // come out larger than it went in.
                if (current.csize > kMax32 || current.usize > kMax32)
                    return Error("entry is 4 GiB or larger and would need ZIP64 (not supported): " + e.name);
                if (header_patch_needed) {
                    if (auto st = w.patch(header_at, Impl::local_header(current)); !st) return st;
                }
                w.records.push_back(current);
                // Drops this call's hold on the input. The file closes when the last job using it
                // lets go too, so a long batch does not gather open descriptors.
                inputs[item.entry].reset();
            }
        }
        // One item was taken out, so there is room for more; the queue runs dry only when nothing
        // is left to queue.
        while (pending.size() < window && queue_next()) {
        }
    }
    if (open_error) {
        (void)open_error_entry;
        return *open_error;
    }
    return {};
}

Status ZipWriter::add_file(std::string_view name, const std::filesystem::path& path, const ZipEntryOptions& options) {
    ZipSource s;
    s.kind = ZipSource::Kind::File;
    s.name = std::string(name);
    s.path = path;
    s.options = options;
    return add({s});
}

Status ZipWriter::add_data(std::string_view name, std::string_view data, const ZipEntryOptions& options) {
    ZipSource s;
    s.kind = ZipSource::Kind::Data;
    s.name = std::string(name);
    s.data = std::string(data);
    s.options = options;
    return add({s});
}

Status ZipWriter::add_directory(std::string_view name, const ZipEntryOptions& options) {
    ZipSource s;
    s.kind = ZipSource::Kind::Directory;
    s.name = std::string(name);
    // Zip readers recognise a directory by the trailing slash, so "docs" becomes "docs/". add()
    // takes names as they are, so its callers must supply the slash themselves.
    if (s.name.empty() || s.name.back() != '/') s.name += '/';
    s.options = options;
    return add({s});
}

Status ZipWriter::finish() {
    auto st = impl_->finish_archive();
    return st;
}

}  // namespace support

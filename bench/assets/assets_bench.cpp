// Whole-file loading through the streaming asset store (every load
// requested, then polled until all have finished) against a plain
// sequential read loop over the same files (open, size, one buffer of that
// size, read, close), both keeping every file's bytes until the round ends.
//
// Two sets: 10,000 files of 16 KiB and 8 files of 256 MiB, written once to
// $KQ_ASSETS_BENCH_DIR (default /tmp/kq-assets-bench) and read warm (each
// set is read once before timing). After the run the medians, files/s, GB/s
// and the ratios are printed per set.

#include <benchmark/benchmark.h>

#include "bench/common/ratio_reporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/assets/streaming.hpp"

namespace fs = std::filesystem;
using namespace kq::assets;

namespace {

struct FileSet {
    std::string name;
    std::vector<std::string> paths;
    uint64_t total_bytes = 0;
};

// Writes `count` files of `size` bytes under dir/name unless they are there.
FileSet make_set(const fs::path& root, const std::string& name, size_t count, size_t size) {
    FileSet set{name, {}, 0};
    fs::path dir = root / name;
    fs::create_directories(dir);
    std::string block(std::min<size_t>(size, size_t{1} << 20), '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    for (size_t i = 0; i < count; ++i) {
        fs::path p = dir / ("asset_" + std::to_string(i) + ".bin");
        std::error_code ec;
        if (!fs::exists(p, ec) || fs::file_size(p, ec) != size) {
            fs::path tmp = p;
            tmp += ".tmp";
            std::ofstream out(tmp, std::ios::binary);
            for (size_t done = 0; done < size; done += block.size())
                out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
            out.close();
            fs::rename(tmp, p);
        }
        set.paths.push_back(p.string());
        set.total_bytes += size;
    }
    return set;
}

std::vector<FileSet>& sets() {
    static std::vector<FileSet> all = [] {
        const char* env = std::getenv("KQ_ASSETS_BENCH_DIR");
        fs::path root = env ? env : "/tmp/kq-assets-bench";
        return std::vector<FileSet>{make_set(root, "small_16k", 10'000, 16 << 10),
                                    make_set(root, "large_256m", 8, size_t{256} << 20)};
    }();
    return all;
}

// The sequential loop as a user writes it: one buffer sized from the file.
std::vector<std::unique_ptr<char[]>> read_sequentially(const FileSet& set, uint64_t& bytes) {
    std::vector<std::unique_ptr<char[]>> files;
    files.reserve(set.paths.size());
    bytes = 0;
    for (const auto& path : set.paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        struct stat st{};
        ::fstat(fd, &st);
        size_t size = static_cast<size_t>(st.st_size), done = 0;
        std::unique_ptr<char[]> buf(new char[size]);
        while (done < size) {
            ssize_t n = ::read(fd, buf.get() + done, size - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        bytes += done;
        files.push_back(std::move(buf));
    }
    return files;
}

// Every file requested, then polled until each has reported.
std::vector<StreamAssetEvent> load_streaming(StreamingAssetStore& store, const FileSet& set) {
    std::vector<StreamAssetEvent> done;
    done.reserve(set.paths.size());
    for (uint32_t id = 0; id < set.paths.size(); ++id) store.process_stream_load(encode_async_load_payload(id, set.paths[id]));
    while (done.size() < set.paths.size()) {
        auto events = store.poll();
        if (events.empty()) {
            std::this_thread::yield();
            continue;
        }
        for (auto& e : events) done.push_back(std::move(e));
    }
    return done;
}

void BM_Streaming(benchmark::State& state, size_t i) {
    const FileSet& set = sets()[i];
    for (auto _ : state) {
        StreamingAssetStore store;
        auto events = load_streaming(store, set);
        uint64_t bytes = 0;
        for (const auto& e : events) {
            if (auto* loaded = std::get_if<StreamLoaded>(&e)) {
                bytes += loaded->data.size();
            } else {
                state.SkipWithError("a load failed");
                return;
            }
        }
        if (bytes != set.total_bytes) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * set.paths.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * set.total_bytes));
}

void BM_Sequential(benchmark::State& state, size_t i) {
    const FileSet& set = sets()[i];
    for (auto _ : state) {
        uint64_t bytes = 0;
        auto files = read_sequentially(set, bytes);
        benchmark::DoNotOptimize(files.data());
        if (bytes != set.total_bytes) {
            state.SkipWithError("short read");
            return;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * set.paths.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * set.total_bytes));
}

class RatioReporter : public kq_bench::MedianReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-12s %12s %12s %12s %12s %12s %12s %8s\n", "set (median)", "stream ms", "files/s", "GB/s",
                    "loop ms", "files/s", "GB/s", "ratio");
        for (const FileSet& s : sets()) {
            double ours = time_of("streaming/" + s.name), loop = time_of("sequential/" + s.name);
            if (ours <= 0 || loop <= 0) continue;
            double n = double(s.paths.size()), gb = double(s.total_bytes) / 1e9;
            std::printf("%-12s %12.1f %12.0f %12.2f %12.1f %12.0f %12.2f %7.2fx\n", s.name.c_str(), ours,
                        n / (ours / 1e3), gb / (ours / 1e3), loop, n / (loop / 1e3), gb / (loop / 1e3), loop / ours);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Unless told otherwise: repeated, interleaved runs, so that a busy
    // machine affects both loaders alike; the ratios use the medians.
    std::vector<char*> args;
    kq_bench::initialize(argc, argv, args, 5);
    for (size_t i = 0; i < sets().size(); ++i) {
        uint64_t warm = 0;
        read_sequentially(sets()[i], warm);  // page cache warm before timing
        const std::string& n = sets()[i].name;
        benchmark::RegisterBenchmark(("streaming/" + n).c_str(), BM_Streaming, i)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
        benchmark::RegisterBenchmark(("sequential/" + n).c_str(), BM_Sequential, i)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

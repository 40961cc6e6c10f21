// Scanner throughput on a generated plugin module of about 20 MB with 10,000
// imports and 10,000 exports (the bulk is function bodies, as in real
// plugins).
//
//   kq_wasm_scan_bench                         Google Benchmark run (MB/s)
//   kq_wasm_scan_bench --write-module FILE     writes the generated module
//   kq_wasm_scan_bench --time-file FILE RUNS   scan_wasm_file RUNS times, prints the best
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernel/wasm_scanner/wasm_scanner.hpp"
#include "support/fs.hpp"

namespace {

// Builds one synthetic WebAssembly binary in memory and uses it to time the scanner, both on bytes
// already loaded and through a file path. The generator assembles each section body first and then
// wraps it with its id and length, because the length precedes the body. The two registered
// benchmarks and the write mode share a single cached module, while the file timing mode scans
// whatever file it is given. The command line picks the mode before the benchmark library sees the
// arguments.
constexpr int kImports = 10'000;
constexpr int kFunctions = 10'000;  // one export each
constexpr size_t kBodyBytes = 2'000;

// Unsigned LEB128: seven bits per byte, lowest first, with the top bit set while more follow.
// 10,000 becomes 0x90 0x4E. The do-while makes zero still emit one byte, which the counts and type
// indices below need.
void leb(std::string& out, uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(static_cast<char>(v ? (b | 0x80) : b));
    } while (v);
}

void name(std::string& out, const std::string& s) {
    leb(out, s.size());
    out += s;
}

// Callers must append sections in ascending id order, as the binary format requires for these ids.
void section(std::string& out, uint8_t id, const std::string& body) {
    out.push_back(static_cast<char>(id));
    leb(out, body.size());
    out += body;
}

std::string generate_module() {
    // The explicit length is needed because the literal starts with a NUL, which would otherwise
    // end the string at once.
    std::string out("\0asm\x01\0\0\0", 8);

    std::string types;
    leb(types, 1);
    types += std::string("\x60\x00\x00", 3);  // () -> ()
    section(out, 1, types);

    std::string imports;
    leb(imports, kImports);
    for (int i = 0; i < kImports; ++i) {
        name(imports, "env");
        // Odd i takes an allowed name, so those repeat, and even i gets a unique one: 13 uses
        // entry 3, 12 gives host_function_12. The table must hold at least ten entries.
        name(imports, i % 2 ? std::string(kq::kAllowedHostImports[static_cast<size_t>(i) % 10])
                            : "host_function_" + std::to_string(i));
        imports.push_back(0x00);  // function, type 0
        leb(imports, 0);
    }
    section(out, 2, imports);

    std::string functions;
    leb(functions, kFunctions);
    // One type index per function; the code section must carry the same number of bodies.
    for (int i = 0; i < kFunctions; ++i) leb(functions, 0);
    section(out, 3, functions);

    std::string exports;
    leb(exports, kFunctions);
    for (int i = 0; i < kFunctions; ++i) {
        name(exports, i == 0 ? "plugin_init" : i == 1 ? "plugin_update" : "exported_function_" + std::to_string(i));
        exports.push_back(0x00);
        // Imported functions occupy the first indices, so the module's own function 0 is exported
        // as index 10,000.
        leb(exports, static_cast<uint64_t>(kImports + i));
    }
    section(out, 7, exports);

    std::string code;
    leb(code, kFunctions);
    std::string body;
    leb(body, 0);                             // no locals
    // Two bytes are left for the locals count and the end opcode, making each body exactly
    // kBodyBytes long. A kBodyBytes below 2 would wrap this unsigned subtraction.
    body += std::string(kBodyBytes - 2, 0x01);  // nop ...
    body.push_back(0x0B);                     // end
    for (int i = 0; i < kFunctions; ++i) {
        leb(code, body.size());
        code += body;
    }
    section(out, 10, code);
    return out;
}

const std::string& module_bytes() {
    // Built on the first call and kept until exit, so the returned reference stays valid. The
    // benchmarks call this ahead of their loops to keep generation out of the timing.
    static const std::string bytes = generate_module();
    return bytes;
}

kq::PluginManifest bench_manifest() {
    kq::PluginManifest m;
    m.name = "bench-plugin";
    m.wasm_path = "bench_plugin.wasm";
    return m;
}

// Google Benchmark shows the rate as bytes_per_second (in binary units);
// --time-file prints decimal MB/s.
void set_rate(benchmark::State& state, size_t bytes) {
    // Called after the timing loop, once the iteration count is final.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ScanWasm(benchmark::State& state) {
    const std::string& bytes = module_bytes();
    const auto manifest = bench_manifest();
    for (auto _ : state) {
        auto report = kq::scan_wasm(std::string_view(bytes), manifest);
        // The ok() test comes first so that a failed report is never dereferenced.
        if (!report.ok() || report->imports.size() != kImports) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(report);
    }
    set_rate(state, bytes.size());
    state.counters["imports"] = kImports;
    state.counters["exports"] = kFunctions;
}
BENCHMARK(BM_ScanWasm)->Unit(benchmark::kMillisecond);

void BM_ScanWasmFile(benchmark::State& state) {
    const std::string& bytes = module_bytes();
    // The process id keeps concurrent runs from overwriting each other's module.
    const auto path = std::filesystem::temp_directory_path() / ("kq_wasm_scan_bench_" + std::to_string(getpid()) + ".wasm");
    if (!support::write_file(path, bytes).ok()) {
        state.SkipWithError("cannot write the module");
        return;
    }
    const auto manifest = bench_manifest();
    for (auto _ : state) {
        auto report = kq::scan_wasm_file(path.string(), manifest);
        if (!report.ok()) state.SkipWithError("scan failed");
        benchmark::DoNotOptimize(report);
    }
    std::filesystem::remove(path);
    set_rate(state, bytes.size());
}
BENCHMARK(BM_ScanWasmFile)->Unit(benchmark::kMillisecond);

int write_module(const char* path) {
    const std::string& bytes = module_bytes();
    if (!support::write_file(path, bytes).ok()) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    std::printf("wrote %s: %zu bytes, %d imports, %d exports\n", path, bytes.size(), kImports, kFunctions);
    return 0;
}

// Returns the shortest run in seconds, or -1 as soon as fn reports failure; a steady clock never
// gives a negative duration, so the two can't be confused. At least one run happens even when runs
// is zero or negative.
template <typename Fn>
double best_seconds(int runs, Fn&& fn) {
    double best = 1e300;
    for (int i = 0; i < std::max(runs, 1); ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!fn()) return -1;
        auto end = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(end - start).count());
    }
    return best;
}

// Needs a positive time: 20,000,000 bytes in 0.01 s prints 10.000 ms and 2000.0 MB/s.
void print_line(const char* what, int runs, double seconds, size_t size) {
    std::printf("%-28s best of %d: %9.3f ms  %9.1f MB/s\n", what, runs, seconds * 1e3,
                static_cast<double>(size) / 1e6 / seconds);
}

int time_file(const char* path, int runs) {
    const auto manifest = bench_manifest();
    auto bytes = support::read_file(path);
    if (!bytes) {
        std::fprintf(stderr, "%s\n", bytes.error().report().c_str());
        return 1;
    }
    // The bytes were read above, so this measures scanning without file access.
    double in_memory = best_seconds(runs, [&] {
        auto report = kq::scan_wasm(std::string_view(*bytes), manifest);
        benchmark::DoNotOptimize(report);
        return report.ok();
    });
    double from_file = best_seconds(runs, [&] {
        auto report = kq::scan_wasm_file(path, manifest);
        benchmark::DoNotOptimize(report);
        return report.ok();
    });
    if (in_memory < 0 || from_file < 0) {
        std::fprintf(stderr, "scan failed\n");
        return 1;
    }
    print_line("scan_wasm (in memory)", runs, in_memory, bytes->size());
    print_line("scan_wasm_file (read+scan)", runs, from_file, bytes->size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--write-module") return write_module(argv[2]);
    // Text that is not a number makes atoi return 0, which still gives one timed run.
    if (argc == 4 && std::string(argv[1]) == "--time-file") return time_file(argv[2], std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// One frame of 1,000,000 mixed render events (rects, sprites, texts, UI
// labels and list boxes, and a 64 × 64 tilemap every 1,000 events) through
// Vezizozaz::process_event and take, side by side with the floor: copying
// the same payload bytes into one byte vector that keeps its capacity from
// frame to frame.
//
//   intake          process_event for every event, take, then the frame is
//                   handed back with recycle (the renderer's steady state)
//   intake_dropped  the same, but the taken frame is destroyed, so every
//                   frame allocates its command storage anew
//   floor           std::vector<uint8_t>::insert of every payload
//
// The events live in one arena and are walked in the same order by all
// three; each case is timed after one untimed frame. After the run: ns per
// event and the ratio to the floor.

#include <benchmark/benchmark.h>

#include "bench/common/ratio_reporter.hpp"

#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/render/pipeline.hpp"
#include "support/bytes.hpp"

namespace {

constexpr size_t kEvents = 1'000'000;

struct Event {
    std::string_view name;
    size_t offset = 0, size = 0;
};

struct Frame {
    std::vector<uint8_t> arena;
    std::vector<Event> events;
    size_t payload_bytes = 0;
    std::map<std::string, size_t> mix;
};

std::string word(std::mt19937& rng, size_t min, size_t max) {
    std::uniform_int_distribution<size_t> len(min, max);
    std::uniform_int_distribution<int> ch('a', 'z');
    std::string s(len(rng), ' ');
    for (char& c : s) c = char(ch(rng));
    return s;
}

const Frame& frame() {
    static const Frame f = [] {
        Frame f;
        std::mt19937 rng(20240611);
        std::uniform_real_distribution<float> pos(0, 2000), dim(1, 64);
        std::uniform_int_distribution<int> pick(0, 99), items(2, 6);
        auto add = [&](std::string_view name, support::ByteWriter&& w) {
            const support::Bytes& b = w.data();
            f.events.push_back({name, f.arena.size(), b.size()});
            f.arena.insert(f.arena.end(), b.begin(), b.end());
            f.payload_bytes += b.size();
            ++f.mix[std::string(name)];
        };
        for (size_t i = 0; i < kEvents; ++i) {
            support::ByteWriter w;
            if (i % 1000 == 999) {
                w.f32(pos(rng)).f32(pos(rng)).f32(16).f32(16).u32(64).u32(64).u32(0);
                for (int t = 0; t < 64 * 64; ++t) w.u16(uint16_t(t % 97));
                add("render:tilemap", std::move(w));
                continue;
            }
            const int r = pick(rng);
            if (r < 30) {
                w.f32(pos(rng)).f32(pos(rng)).f32(dim(rng)).f32(dim(rng)).u32(0xFF8040FF);
                add("render:rect", std::move(w));
            } else if (r < 60) {
                w.u32(uint32_t(r)).f32(pos(rng)).f32(pos(rng)).f32(dim(rng)).f32(dim(rng));
                for (int k = 0; k < 5; ++k) w.u32(uint32_t(k));
                w.u8(uint8_t(r & 3)).u32(0xFFFFFFFF);
                add("render:sprite", std::move(w));
            } else if (r < 80) {
                w.f32(pos(rng)).f32(pos(rng)).f32(14).u32(0xFFFFFFFF);
                (void)w.string_u32(word(rng, 4, 24));
                add("render:text", std::move(w));
            } else if (r < 95) {
                w.f32(pos(rng)).f32(pos(rng)).u32(12).u32(0xFFFFFFFF).u32(0x000000FF);
                (void)w.string_u32(word(rng, 3, 14));
                add("render:ui_label", std::move(w));
            } else {
                w.f32(pos(rng)).f32(pos(rng)).f32(200).f32(120);
                for (int k = 0; k < 4; ++k) w.u32(uint32_t(k));
                for (int k = 0; k < 5; ++k) w.u32(0x202020FF);
                const int n = items(rng);
                w.u32(uint32_t(n)).u32(0);
                for (int k = 0; k < n; ++k) (void)w.string_u32(word(rng, 5, 12));
                add("render:ui_list_box", std::move(w));
            }
        }
        return f;
    }();
    return f;
}

std::span<const uint8_t> payload_of(const Frame& f, const Event& e) { return {f.arena.data() + e.offset, e.size}; }

void set_counters(benchmark::State& state) {
    const Frame& f = frame();
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(f.events.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.payload_bytes));
}

// Each case runs one untimed frame first, so that every case is timed in
// its steady state (a renderer's storage, the floor's vector, already grown)
// rather than averaging in the first frame's allocation and page faults.

kq::render::RenderFrame intake_frame(kq::render::Vezizozaz& intake, const Frame& f) {
    for (const Event& e : f.events) intake.process_event(e.name, payload_of(f, e));
    return intake.take();
}

void BM_Intake(benchmark::State& state) {
    const Frame& f = frame();
    kq::render::Vezizozaz intake(1920, 1080);
    intake.recycle(intake_frame(intake, f));
    for (auto _ : state) {
        kq::render::RenderFrame out = intake_frame(intake, f);
        if (out.commands.size() != f.events.size()) state.SkipWithError("a command went missing");
        benchmark::DoNotOptimize(out.commands.data());
        intake.recycle(std::move(out));
    }
    set_counters(state);
}

void BM_IntakeDropped(benchmark::State& state) {
    const Frame& f = frame();
    kq::render::Vezizozaz intake(1920, 1080);
    intake_frame(intake, f);
    for (auto _ : state) {
        kq::render::RenderFrame out = intake_frame(intake, f);
        benchmark::DoNotOptimize(out.commands.data());
    }
    set_counters(state);
}

void floor_frame(std::vector<uint8_t>& bytes, const Frame& f) {
    bytes.clear();
    for (const Event& e : f.events) {
        auto p = payload_of(f, e);
        bytes.insert(bytes.end(), p.begin(), p.end());
    }
}

void BM_Floor(benchmark::State& state) {
    const Frame& f = frame();
    std::vector<uint8_t> bytes;
    floor_frame(bytes, f);
    for (auto _ : state) {
        floor_frame(bytes, f);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    set_counters(state);
}

BENCHMARK(BM_Intake)->Name("intake")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IntakeDropped)->Name("intake_dropped")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Floor)->Name("floor")->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public kq_bench::MedianReporter {
public:
    void Finalize() override {
        ConsoleReporter::Finalize();
        const Frame& f = frame();
        std::printf("\n%zu events, %zu payload bytes; mix:", f.events.size(), f.payload_bytes);
        for (const auto& [name, n] : f.mix) std::printf(" %s %zu", name.c_str(), n);
        const double floor = time_of("floor");
        std::printf("\n%-16s %12s %12s %10s\n", "case (median)", "ms/frame", "ns/event", "vs floor");
        for (const char* name : {"intake", "intake_dropped", "floor"}) {
            const double ms = time_of(name);
            if (ms <= 0) continue;
            std::printf("%-16s %12.3f %12.2f %9.2fx\n", name, ms, ms * 1e6 / double(f.events.size()),
                        floor > 0 ? ms / floor : 0.0);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Unless told otherwise: repeated, interleaved runs, so that a busy
    // machine affects every case alike; the ratios use the medians.
    std::vector<char*> args;
    kq_bench::initialize(argc, argv, args, 9);
    frame();  // built before timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// queue_chunk of 64, 1,024 and 16,384 samples into a 48,000-sample ring
// buffer that is already full (the steady state of a stream: every chunk
// pushes as many old samples out), against memcpy of the same bytes into a
// buffer of the same size, and a per-sample std::deque<float> loop that drops
// the oldest sample when full.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <vector>

#include "kernel/audio/voice_playback.hpp"

namespace {

constexpr size_t kCapacity = 48000;

std::vector<float> make_chunk(size_t n) {
    std::vector<float> chunk(n);
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
    return chunk;
}

void BM_QueueChunk(benchmark::State& state) {
    const auto chunk = make_chunk(static_cast<size_t>(state.range(0)));
    kq::audio::AudioPlaybackManager manager(kq::audio::AudioConfig{kCapacity});
    manager.queue_chunk(make_chunk(kCapacity));
    for (auto _ : state) {
        manager.queue_chunk(chunk);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size() * sizeof(float)));
}

void BM_Memcpy(benchmark::State& state) {
    const auto chunk = make_chunk(static_cast<size_t>(state.range(0)));
    std::vector<float> ring(kCapacity);
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + chunk.size() > kCapacity) pos = 0;
        std::memcpy(ring.data() + pos, chunk.data(), chunk.size() * sizeof(float));
        pos += chunk.size();
        benchmark::DoNotOptimize(ring.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size() * sizeof(float)));
}

void BM_DequePerSample(benchmark::State& state) {
    const auto chunk = make_chunk(static_cast<size_t>(state.range(0)));
    std::deque<float> ring;
    for (float s : make_chunk(kCapacity)) ring.push_back(s);
    for (auto _ : state) {
        for (float s : chunk) {
            if (ring.size() >= kCapacity) ring.pop_front();
            ring.push_back(s);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size() * sizeof(float)));
}

}  // namespace

BENCHMARK(BM_QueueChunk)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(BM_DequePerSample)->Arg(64)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();

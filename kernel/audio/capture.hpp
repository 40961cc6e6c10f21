// Streamed voice capture. AudioCaptureManager keeps its running flag and
// thread slot for an audio-device back-end; none is built in, so `start` says
// so on standard error, releases the callback and starts nothing.
// AudioCapture is a placeholder that points callers to the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/audio/voice_playback.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::audio {

// One captured chunk as a capture callback receives it.
struct AudioChunkEvent {
    std::vector<float> samples;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    bool operator==(const AudioChunkEvent&) const = default;
};

// {"samples": [...], "sample_rate": n, "channels": n}; a value of the wrong
// JSON type fails with "invalid type: …, expected struct AudioChunkEvent" (or
// naming the field's type).
support::json::OrderedValue to_json(const AudioChunkEvent& event);
support::Result<AudioChunkEvent> audio_chunk_event_from_json(const support::json::Value& value);

// Callable from any thread.
using CaptureCallback = std::shared_ptr<std::function<void(const AudioChunkEvent&)>>;

class AudioCapture {
public:
    // Says on standard error to use AudioCaptureManager and releases the callback.
    AudioStatus start(CaptureCallback callback);
};

class AudioCaptureManager {
public:
    explicit AudioCaptureManager(AudioConfig config);
    ~AudioCaptureManager();
    AudioCaptureManager(const AudioCaptureManager&) = delete;
    AudioCaptureManager& operator=(const AudioCaptureManager&) = delete;

    AudioStatus start(CaptureCallback callback);
    bool is_running() const { return running_->load(std::memory_order_seq_cst); }
    void stop();
    const AudioConfig& config() const { return config_; }

private:
    std::shared_ptr<std::atomic<bool>> running_;
    AudioConfig config_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
};

}  // namespace kq::audio

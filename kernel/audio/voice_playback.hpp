// Streamed voice playback. AudioPlaybackManager keeps its ring buffer, running
// flag and thread slot as an audio-device back-end on its own worker thread
// would need them; no such back-end is built in, so `start` says so on
// standard error and starts nothing. AudioPlayback is a placeholder that
// points callers to the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kernel/audio/ring_buffer.hpp"

namespace kq::audio {

// The name of the build feature that would enable the audio-device back-end.
inline constexpr const char* kAudioDeviceFeature = "audio-device";

class AudioError {
public:
    enum class Kind { DeviceNotFound, StreamError, NotSupported };

    static AudioError device_not_found() { return AudioError(Kind::DeviceNotFound, {}); }
    static AudioError stream_error(std::string message) { return AudioError(Kind::StreamError, std::move(message)); }
    static AudioError not_supported() { return AudioError(Kind::NotSupported, {}); }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // "audio device not found", "audio stream error: {}", "audio not supported on this platform".
    std::string display() const;
    bool operator==(const AudioError&) const = default;

private:
    AudioError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// Success, or the back-end's AudioError.
class [[nodiscard]] AudioStatus {
public:
    AudioStatus() = default;
    AudioStatus(AudioError error) : error_(std::move(error)) {}
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const AudioError& error() const { return *error_; }

private:
    std::optional<AudioError> error_;
};

// What the managers keep for their back-end; they read only the capacity.
struct AudioConfig {
    uint64_t ring_capacity = 48000;  // samples
    uint32_t sample_rate = 48000;
    uint16_t channels = 1;
};

// Writes one line to standard error in a single write.
void write_audio_notice(std::string_view line);

class AudioPlayback {
public:
    // Says on standard error to use AudioPlaybackManager, discards the samples.
    AudioStatus queue_chunk(std::vector<float> samples);
};

class AudioPlaybackManager {
public:
    explicit AudioPlaybackManager(AudioConfig config);
    ~AudioPlaybackManager();
    AudioPlaybackManager(const AudioPlaybackManager&) = delete;
    AudioPlaybackManager& operator=(const AudioPlaybackManager&) = delete;

    // Without a back-end: one notice line on standard error per call; the
    // running flag stays false and no thread starts.
    AudioStatus start();
    // Adds the chunk in order under the buffer's lock, dropping the oldest
    // samples when full.
    void queue_chunk(std::span<const float> samples);
    bool is_running() const { return running_->load(std::memory_order_seq_cst); }
    // Clears the running flag and joins the back-end thread when there is one.
    void stop();

    const AudioConfig& config() const { return config_; }
    // The samples waiting for the back-end, oldest first.
    std::vector<float> buffered() const;

private:
    struct SharedRing {
        explicit SharedRing(size_t capacity) : buffer(capacity) {}
        std::mutex mutex;
        RingBuffer buffer;
    };

    std::shared_ptr<SharedRing> ring_;
    std::shared_ptr<std::atomic<bool>> running_;
    AudioConfig config_;
    std::mutex thread_mutex_;
    std::optional<std::thread> thread_;
};

}  // namespace kq::audio

/*
 * Collects voice samples in a shared ring and manages the slot of a worker thread. Samples enter
 * through queue_chunk and are copied out by buffered, both under the ring's mutex. The thread slot
 * has its own mutex, so a join in stop does not hold up queueing.
 */
#include "kernel/audio/voice_playback.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kq::audio {

std::string AudioError::display() const {
    switch (kind_) {
        case Kind::DeviceNotFound: return "audio device not found";
        case Kind::StreamError: return "audio stream error: " + message_;
        case Kind::NotSupported: break;
    }
    return "audio not supported on this platform";
}

void write_audio_notice(std::string_view line) {
    std::string text(line);
    text += '\n';
    // The write below bypasses stdio, so text already buffered for stderr is flushed first to keep
    // the output in order.
    std::fflush(stderr);
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        // An interrupted write is retried from the same position; other failures drop the rest of
        // the line silently. A partial write advances p and continues.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

AudioStatus AudioPlayback::queue_chunk(std::vector<float> samples) {
    write_audio_notice("[audio] AudioPlayback stub: use AudioPlaybackManager for real playback");
    samples.clear();
    return {};
}

AudioPlaybackManager::AudioPlaybackManager(AudioConfig config)
    : ring_(std::make_shared<SharedRing>(static_cast<size_t>(config.ring_capacity))),
      running_(std::make_shared<std::atomic<bool>>(false)),
      config_(config) {}

AudioPlaybackManager::~AudioPlaybackManager() { stop(); }

AudioStatus AudioPlaybackManager::start() {
    if (!running_->load(std::memory_order_seq_cst))
        write_audio_notice(std::string("[audio] AudioPlaybackManager: built without ") + kAudioDeviceFeature +
                           " feature \xE2\x80\x94 playback unavailable");
    return {};
}

void AudioPlaybackManager::queue_chunk(std::span<const float> samples) {
    std::lock_guard lock(ring_->mutex);
    ring_->buffer.push_slice(samples);
}

void AudioPlaybackManager::stop() {
    // The flag is cleared before the join. The slot is emptied afterwards, so a repeated call,
    // such as the destructor's after an explicit stop, finds nothing to join.
    running_->store(false, std::memory_order_seq_cst);
    std::lock_guard lock(thread_mutex_);
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
}

std::vector<float> AudioPlaybackManager::buffered() const {
    std::lock_guard lock(ring_->mutex);
    return ring_->buffer.to_vector();
}

}  // namespace kq::audio

/*
 * Converts audio chunks to and from JSON and carries the life cycle of capture objects that open
 * no device. Decoding checks for an object, then for the presence of the fields, then their types,
 * and returns the first error it meets. In the manager, an atomic flag and a mutex-guarded thread
 * slot hold the running state, and stop, which the destructor also runs, brings both back to idle.
 */
#include "kernel/audio/capture.hpp"

#include <cmath>
#include <limits>

#include "support/json_describe.hpp"

namespace kq::audio {

using support::Error;
using support::json::invalid_type;

support::json::OrderedValue to_json(const AudioChunkEvent& e) {
    support::json::OrderedValue v = support::json::OrderedValue::object();
    support::json::OrderedValue samples = support::json::OrderedValue::array();
    for (float s : e.samples) samples.push_back(static_cast<double>(s));
    v["samples"] = std::move(samples);
    v["sample_rate"] = e.sample_rate;
    v["channels"] = e.channels;
    return v;
}

namespace {

// Accepts a JSON integer stored as unsigned or as signed, provided it fits T: 65535 passes for
// uint16_t, while 65536 and -1 give the invalid-type error.
template <typename T>
support::Result<T> read_unsigned(const support::json::Value& v, const char* expected) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<T>::max()) return static_cast<T>(v.get<uint64_t>());
    if (v.is_number_integer() && v.get<int64_t>() >= 0 && uint64_t(v.get<int64_t>()) <= std::numeric_limits<T>::max())
        return static_cast<T>(v.get<int64_t>());
    return invalid_type(v, expected);
}

}  // namespace

support::Result<AudioChunkEvent> audio_chunk_event_from_json(const support::json::Value& v) {
    if (!v.is_object()) return invalid_type(v, "struct AudioChunkEvent");
    AudioChunkEvent e;
    // Presence is settled for all three fields before a field's type is looked at, so the at()
    // calls below find their keys, and an object with malformed samples and no channels reports
    // the missing field.
    for (const char* key : {"samples", "sample_rate", "channels"})
        if (!v.contains(key)) return Error(std::string("missing field `") + key + "`");
    const auto& samples = v.at("samples");
    if (!samples.is_array()) return invalid_type(samples, "a sequence");
    e.samples.reserve(samples.size());
    for (const auto& s : samples) {
        if (!s.is_number()) return invalid_type(s, "f32");
        e.samples.push_back(static_cast<float>(s.get<double>()));
    }
    auto rate = read_unsigned<uint32_t>(v.at("sample_rate"), "u32");
    if (!rate) return std::move(rate).error();
    auto channels = read_unsigned<uint16_t>(v.at("channels"), "u16");
    if (!channels) return std::move(channels).error();
    e.sample_rate = *rate;
    e.channels = *channels;
    return e;
}

AudioStatus AudioCapture::start(CaptureCallback callback) {
    write_audio_notice("[audio] AudioCapture stub: use AudioCaptureManager for real capture");
    callback.reset();
    return {};
}

AudioCaptureManager::AudioCaptureManager(AudioConfig config)
    : running_(std::make_shared<std::atomic<bool>>(false)), config_(config) {}

AudioCaptureManager::~AudioCaptureManager() { stop(); }

AudioStatus AudioCaptureManager::start(CaptureCallback callback) {
    if (!running_->load(std::memory_order_seq_cst))
        write_audio_notice(std::string("[audio] AudioCaptureManager: built without ") + kAudioDeviceFeature +
                           " feature \xE2\x80\x94 capture unavailable");
    callback.reset();
    return {};
}

// The flag drops before the join, because a thread looping on it could not otherwise finish.
// Emptying the slot lets a second call, such as the destructor's after an explicit stop, pass
// through without joining again.
void AudioCaptureManager::stop() {
    running_->store(false, std::memory_order_seq_cst);
    std::lock_guard lock(thread_mutex_);
    if (thread_) {
        if (thread_->joinable()) thread_->join();
        thread_.reset();
    }
}

}  // namespace kq::audio

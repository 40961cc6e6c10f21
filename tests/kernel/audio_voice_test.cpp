/*
 * Tests voice buffering and the managers for playback and capture in a build without an audio
 * device. Samples queued on a playback manager land in a bounded buffer that drops the oldest
 * first. Starting a manager succeeds but only prints a notice to stderr, so those tests capture
 * stderr and compare it exactly. The remaining tests cover error texts and the JSON form of a
 * chunk event.
 */
#include "kernel/audio/capture.hpp"
#include "kernel/audio/ring_buffer.hpp"
#include "kernel/audio/voice_playback.hpp"

#include <gtest/gtest.h>

#include <string>

using kq::audio::AudioCapture;
using kq::audio::AudioCaptureManager;
using kq::audio::AudioConfig;
using kq::audio::AudioError;
using kq::audio::AudioPlayback;
using kq::audio::AudioPlaybackManager;
using kq::audio::RingBuffer;

namespace {

// The three escaped bytes are a dash in UTF-8. The output is compared byte for byte, newline
// included.
const std::string kPlaybackNotice =
    "[audio] AudioPlaybackManager: built without audio-device feature \xE2\x80\x94 playback unavailable\n";
const std::string kCaptureNotice =
    "[audio] AudioCaptureManager: built without audio-device feature \xE2\x80\x94 capture unavailable\n";

TEST(RingBuffer, KeepsTheNewestSamples) {
    struct Case {
        size_t capacity;
        std::vector<std::vector<float>> chunks;
        std::vector<float> want;
    };
    // With capacity 4, queuing 1 2 3 and then 4 5 6 pushes out 1 and 2 and leaves 3 4 5 6. A chunk
    // larger than the buffer keeps only its tail. Capacity 0 acts as capacity 1, so the newest
    // sample is still held.
    const Case cases[] = {
        {4, {{1, 2, 3}, {4, 5, 6}}, {3, 4, 5, 6}},
        {4, {{1, 2, 3, 4, 5, 6, 7, 8, 9}}, {6, 7, 8, 9}},
        {4, {{1}, {2}, {3}, {4}, {5}}, {2, 3, 4, 5}},
        {4, {{1, 2}, {}, {3}}, {1, 2, 3}},
        {0, {{1, 2, 3}, {4}}, {4}},
        {0, {{7}}, {7}},
        {5, {{1, 2, 3}, {4, 5, 6, 7}, {8, 9}}, {5, 6, 7, 8, 9}},
    };
    for (const auto& c : cases) {
        AudioPlaybackManager m(AudioConfig{c.capacity});
        for (const auto& chunk : c.chunks) m.queue_chunk(chunk);
        EXPECT_EQ(m.buffered(), c.want) << "capacity " << c.capacity;
    }

    // Chunked and sample-by-sample pushes agree, whatever the wrap position,
    // and the front comes out oldest first.
    for (size_t capacity : {1u, 3u, 7u}) {
        // The buffer filled one sample at a time is the yardstick for the bulk path.
        RingBuffer chunked(capacity), single(capacity);
        // Counts on across chunks, so every sample is distinct and a misplaced or repeated one
        // shows up.
        float next = 0;
        // The sizes include 0 and 9, which is more than the largest capacity, and their mix moves
        // the write position around the buffer.
        for (size_t size : {2u, 5u, 1u, 9u, 3u, 0u, 6u}) {
            std::vector<float> chunk;
            for (size_t i = 0; i < size; ++i) chunk.push_back(next++);
            chunked.push_slice(chunk);
            for (float s : chunk) single.push(s);
            ASSERT_EQ(chunked.to_vector(), single.to_vector()) << capacity << " " << size;
            // Popping midway moves the front and frees a slot, so later pushes also start from a
            // buffer that is not full.
            if (size == 5) {
                auto front = chunked.pop();
                ASSERT_EQ(front, single.pop());
            }
        }
    }
    RingBuffer empty(2);
    EXPECT_EQ(empty.pop(), std::nullopt);
}

TEST(AudioManagers, StartReportsOnceEachCallAndStartsNothing) {
    AudioPlaybackManager playback(AudioConfig{16});
    EXPECT_FALSE(playback.is_running());
    // Each capture has to be closed by GetCapturedStderr before another begins.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(playback.start().ok());
    EXPECT_TRUE(playback.start().ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kPlaybackNotice + kPlaybackNotice);
    EXPECT_FALSE(playback.is_running());

    AudioCaptureManager capture(AudioConfig{16});
    auto callback = std::make_shared<std::function<void(const kq::audio::AudioChunkEvent&)>>([](const auto&) {});
    // Watches the callback without owning it, so it does not keep it alive.
    std::weak_ptr<std::function<void(const kq::audio::AudioChunkEvent&)>> watch = callback;
    testing::internal::CaptureStderr();
    // Moved in, not copied: a reference left in this test would keep the callback alive and hide
    // whether start let go of it.
    EXPECT_TRUE(capture.start(std::move(callback)).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kCaptureNotice);
    EXPECT_TRUE(watch.expired());  // the callback was released
    EXPECT_FALSE(capture.is_running());

    // stop on a manager never started, twice, then destruction: nothing blocks.
    playback.stop();
    playback.stop();
    capture.stop();
    capture.stop();
    EXPECT_FALSE(playback.is_running());
}

TEST(AudioManagers, Placeholders) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(AudioPlayback().queue_chunk({1.0f, 2.0f}).ok());
    // Even an empty chunk prints the notice, hence two identical lines below.
    EXPECT_TRUE(AudioPlayback().queue_chunk({}).ok());
    auto callback = std::make_shared<std::function<void(const kq::audio::AudioChunkEvent&)>>([](const auto&) {});
    EXPECT_TRUE(AudioCapture().start(callback).ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[audio] AudioPlayback stub: use AudioPlaybackManager for real playback\n"
              "[audio] AudioPlayback stub: use AudioPlaybackManager for real playback\n"
              "[audio] AudioCapture stub: use AudioCaptureManager for real capture\n");
    // Here the test keeps its own reference, so a count of 1 proves that the stub stored none.
    EXPECT_EQ(callback.use_count(), 1);
}

TEST(AudioManagers, ErrorsAndChunkEvents) {
    EXPECT_EQ(AudioError::device_not_found().display(), "audio device not found");
    EXPECT_EQ(AudioError::stream_error("underrun").display(), "audio stream error: underrun");
    // An empty detail still leaves the colon and the space after it.
    EXPECT_EQ(AudioError::stream_error("").display(), "audio stream error: ");
    EXPECT_EQ(AudioError::not_supported().display(), "audio not supported on this platform");

    // Both samples are exact in binary, so the text stays short and the round trip can be compared
    // with ==.
    kq::audio::AudioChunkEvent e{{0.5f, -0.25f}, 48000, 2};
    auto text = support::json::dump(kq::audio::to_json(e));
    EXPECT_EQ(text, R"({"samples":[0.5,-0.25],"sample_rate":48000,"channels":2})");
    auto back = kq::audio::audio_chunk_event_from_json(support::json::Value::parse(text));
    // Must be an ASSERT, because the result is dereferenced next.
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
    // A wrong outer shape and a wrong field type give different messages, and the field error
    // quotes the offending value.
    auto wrong = kq::audio::audio_chunk_event_from_json(support::json::Value::parse("[1,2]"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: sequence, expected struct AudioChunkEvent");
    auto field = kq::audio::audio_chunk_event_from_json(
        support::json::Value::parse(R"({"samples":[],"sample_rate":-1,"channels":1})"));
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().message(), "invalid type: integer `-1`, expected u32");
}

}  // namespace

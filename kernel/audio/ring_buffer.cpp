/*
 * Keeps samples in a circular array described by the index of the oldest sample and a count, from
 * which the write position is derived.
 */
#include "kernel/audio/ring_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace kq::audio {

// A capacity of 0 still gets one slot, so capacity() reports 0 while size() can reach 1.
RingBuffer::RingBuffer(size_t capacity) : storage_(std::max<size_t>(capacity, 1)), capacity_(capacity) {}

void RingBuffer::push(float sample) { push_slice(std::span<const float>(&sample, 1)); }

void RingBuffer::push_slice(std::span<const float> samples) {
    const size_t slots = storage_.size();
    if (samples.empty()) return;
    if (samples.size() >= slots) {
        // Only the newest `slots` samples survive.
        std::memcpy(storage_.data(), samples.data() + (samples.size() - slots), slots * sizeof(float));
        head_ = 0;
        count_ = slots;
        return;
    }
    // With 4 slots, head_ 3 and count_ 3, tail is 6 - 4 = 2. Three new samples fill slots 2 and 3,
    // then slot 0. The total of 6 is 2 too many, so head_ becomes 5 - 4 = 1. One subtraction is
    // enough because head_ stays below slots and count_ never exceeds it.
    size_t tail = head_ + count_;
    if (tail >= slots) tail -= slots;
    const size_t first = std::min(samples.size(), slots - tail);
    std::memcpy(storage_.data() + tail, samples.data(), first * sizeof(float));
    if (first < samples.size())
        std::memcpy(storage_.data(), samples.data() + first, (samples.size() - first) * sizeof(float));
    const size_t total = count_ + samples.size();
    if (total > slots) {
        head_ += total - slots;
        if (head_ >= slots) head_ -= slots;
        count_ = slots;
    } else {
        count_ = total;
    }
}

std::optional<float> RingBuffer::pop() {
    if (count_ == 0) return std::nullopt;
    float v = storage_[head_];
    head_ = head_ + 1 == storage_.size() ? 0 : head_ + 1;
    --count_;
    return v;
}

std::vector<float> RingBuffer::to_vector() const {
    std::vector<float> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back(storage_[(head_ + i) % storage_.size()]);
    return out;
}

}  // namespace kq::audio

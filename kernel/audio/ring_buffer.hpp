// A first-in first-out queue of f32 samples with a fixed capacity, storage
// reserved up front. Adding to a full buffer drops the oldest sample first, so
// it always holds the most recent samples (at most one when the capacity is 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kq::audio {

class RingBuffer {
public:
    explicit RingBuffer(size_t capacity);

    void push(float sample);
    // Appends the samples in order, as push would one by one, in at most two
    // block copies.
    void push_slice(std::span<const float> samples);
    // The oldest sample, taken out; none when empty.
    std::optional<float> pop();

    size_t capacity() const { return capacity_; }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The samples held, oldest first.
    std::vector<float> to_vector() const;

private:
    std::vector<float> storage_;  // max(capacity, 1) slots
    size_t capacity_;
    size_t head_ = 0;  // index of the oldest sample
    size_t count_ = 0;
};

}  // namespace kq::audio

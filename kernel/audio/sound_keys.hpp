// SoundKeyMap: sound keys to sound file paths, listed sorted by key, and the
// sound-key payload codecs (u16 lengths, UTF-8 texts).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::audio {

class SoundKeyMap {
public:
    void define(std::string_view key, std::string_view path) { keys_.insert_or_assign(std::string(key), std::string(path)); }
    std::optional<std::string> remove(std::string_view key);
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const { return keys_.find(key) != keys_.end(); }
    size_t size() const { return keys_.size(); }
    // (key, path) pairs sorted ascending by key, byte-wise.
    std::vector<std::pair<std::string, std::string>> list() const;
    // u32 count, then per entry in list order: u16 key length, key, u16 path
    // length, path. An entry whose key or path is over 65,535 bytes (only a
    // direct define can store one) is left out, and the count says so.
    support::Bytes encode_list() const;

private:
    std::map<std::string, std::string, std::less<>> keys_;
};

struct SoundKeyDefinition {
    std::string key;
    std::string path;
    bool operator==(const SoundKeyDefinition&) const = default;
};
std::optional<SoundKeyDefinition> decode_define_sound_key(std::span<const uint8_t> bytes);
std::optional<std::string> decode_remove_sound_key(std::span<const uint8_t> bytes);

struct PlaySoundKey {
    std::string key;
    uint32_t asset_id = 0;
    uint32_t second = 0;  // passed on bit for bit
    bool looping = false;
    bool operator==(const PlaySoundKey&) const = default;
};
// asset id u32 at 0, u16 key length n at 4, the key from 6, the second value
// u32 at 6 + n, the looping byte at 10 + n.
std::optional<PlaySoundKey> decode_play_sound_key(std::span<const uint8_t> bytes);

std::optional<std::vector<std::pair<std::string, std::string>>> decode_sound_keys_listed(std::span<const uint8_t> bytes);

}  // namespace kq::audio

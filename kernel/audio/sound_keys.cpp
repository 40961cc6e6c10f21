/*
 * Stores key-to-path pairs and translates sound-key payloads to and from bytes. The decoders walk
 * a ByteReader from the front and return nullopt when a field is cut short or a text is not valid
 * UTF-8, so a caller receives a complete value or none. Bytes left after the last field are not
 * looked at. The layout written by encode_list is the one decode_sound_keys_listed reads back.
 */
#include "kernel/audio/sound_keys.hpp"

#include "support/utf8.hpp"

namespace kq::audio {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;

namespace {

std::optional<std::string> read_text(ByteReader& r) {
    auto text = r.string_u16();
    if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> SoundKeyMap::remove(std::string_view key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    // The path is moved out before erase destroys the entry that holds it.
    std::string path = std::move(it->second);
    keys_.erase(it);
    return path;
}

std::optional<std::string> SoundKeyMap::get(std::string_view key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::string>> SoundKeyMap::list() const {
    return std::vector<std::pair<std::string, std::string>>(keys_.begin(), keys_.end());
}

Bytes SoundKeyMap::encode_list() const {
    // Entries go to a buffer of their own because the count precedes them in the output and is
    // known only after the loop: with three keys, one of them 65,536 bytes long, it is 2.
    ByteWriter entries;
    uint32_t count = 0;
    for (const auto& [key, path] : keys_) {
        if (key.size() > 0xFFFF || path.size() > 0xFFFF) continue;
        (void)entries.string_u16(key);
        (void)entries.string_u16(path);
        ++count;
    }
    ByteWriter w;
    w.u32(count).bytes(entries.data());
    return w.take();
}

std::optional<SoundKeyDefinition> decode_define_sound_key(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto key = read_text(r);
    if (!key) return std::nullopt;
    auto path = read_text(r);
    if (!path) return std::nullopt;
    return SoundKeyDefinition{std::move(*key), std::move(*path)};
}

std::optional<std::string> decode_remove_sound_key(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    return read_text(r);
}

std::optional<PlaySoundKey> decode_play_sound_key(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    // The asset id comes first in the payload although the struct lists the key first. For the key
    // "hit" the second value is at 9 and the looping byte at 13, 14 bytes in all.
    auto asset_id = r.u32();
    if (!asset_id) return std::nullopt;
    auto key = read_text(r);
    if (!key) return std::nullopt;
    auto second = r.u32();
    auto looping = r.flag();
    if (!second || !looping) return std::nullopt;
    return PlaySoundKey{std::move(*key), *asset_id, *second, *looping};
}

std::optional<std::vector<std::pair<std::string, std::string>>> decode_sound_keys_listed(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    auto count = r.u32();
    if (!count) return std::nullopt;
    // The vector takes no size from the count, so a count larger than the payload supports ends at
    // the first failed read and discards what was decoded. A count of 0 yields an empty list,
    // which is distinct from nullopt.
    std::vector<std::pair<std::string, std::string>> out;
    for (uint32_t i = 0; i < *count; ++i) {
        auto key = read_text(r);
        if (!key) return std::nullopt;
        auto path = read_text(r);
        if (!path) return std::nullopt;
        out.emplace_back(std::move(*key), std::move(*path));
    }
    return out;
}

}  // namespace kq::audio

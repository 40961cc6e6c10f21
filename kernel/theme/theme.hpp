// VoduzAzozi, the game's theme: a flat table from theme keys to text values
// (colours, font names, sizes, any styling word). Plugins read it through
// the kernel's theme lookup; the kernel executable applies updates with set,
// decoding them with the theme-set codec below. No events of its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::theme {

class VoduzAzozi {
public:
    VoduzAzozi() = default;

    std::optional<std::string> get(std::string_view key) const;
    // Stores the value under the key, replacing an earlier value.
    void set(std::string_view key, std::string_view value);
    // Every key in byte-wise ascending order (a prefix comes first).
    std::vector<std::string> keys() const;
    size_t size() const { return entries_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> entries_;
};

// Theme-set payload: u8 key length K, the key (K bytes), then the value up to
// the end of the payload. A key longer than 255 bytes cannot be encoded:
// nothing is returned for it.
std::optional<support::Bytes> encode_theme_set(std::string_view key, std::string_view value);
// Nothing for an empty payload, a key length that leaves no room for the
// key, or a key or value that is not valid UTF-8.
std::optional<std::pair<std::string, std::string>> decode_theme_set(std::span<const uint8_t> payload);

}  // namespace kq::theme

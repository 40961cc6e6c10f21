/*
 * Holds theme values in an unordered hash table and converts single updates to and from bytes. A
 * decoded key and value can be handed straight to set; lookups return copies, so a later set does
 * not change what a caller already holds.
 */
#include "kernel/theme/theme.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace kq::theme {

std::optional<std::string> VoduzAzozi::get(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void VoduzAzozi::set(std::string_view key, std::string_view value) {
    auto it = entries_.find(key);
    if (it == entries_.end())
        entries_.emplace(std::string(key), std::string(value));
    else
        it->second.assign(value);
}

// The table has no order of its own, so the copied keys are sorted to give a repeatable list.
std::vector<std::string> VoduzAzozi::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    // std::string compares through char_traits<char>::compare, which orders
    // bytes as unsigned values, like memcmp.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<support::Bytes> encode_theme_set(std::string_view key, std::string_view value) {
    support::ByteWriter w;
    if (!w.string_u8(key)) return std::nullopt;
    w.bytes(value);
    return w.take();
}

// Key "bg" with value "red" arrives as 2, "bg", "red". The value has no length of its own, so it
// may be empty.
std::optional<std::pair<std::string, std::string>> decode_theme_set(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto key = r.string_u8();
    if (!key || !support::is_valid_utf8(*key)) return std::nullopt;
    std::string value = r.rest_string();
    if (!support::is_valid_utf8(value)) return std::nullopt;
    return std::make_pair(std::move(*key), std::move(value));
}

}  // namespace kq::theme

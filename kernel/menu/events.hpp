// Payload codecs of the "menu:" events. A u16 string is an unsigned 16-bit
// little-endian byte length followed by that many bytes of UTF-8. Texts over
// 65,535 bytes and item lists over 65,535 entries cannot be written: the
// encoders refuse them (none) rather than cut or wrap the length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.hpp"

namespace kq::menu {

using Event = std::pair<std::string, support::Bytes>;
using EventList = std::vector<Event>;

struct MenuItemPayload {
    std::string id;
    std::string label;
    bool enabled = true;
    std::optional<bool> checked;  // absent: not a check item
    bool operator==(const MenuItemPayload&) const = default;
};

struct MenuDef {
    std::string id;
    std::string title;
    std::vector<MenuItemPayload> items;
    bool cancelable = false;
    bool operator==(const MenuDef&) const = default;
};

// Reads a u16 string at `pos` and moves `pos` past it; none when fewer than
// two bytes or fewer than the announced length remain, or the text is not UTF-8.
std::optional<std::string> read_u16_string(std::span<const uint8_t> bytes, size_t& pos);

std::optional<support::Bytes> encode_menu_id(std::string_view menu_id);
std::optional<std::string> decode_menu_id(std::span<const uint8_t> bytes);

std::optional<support::Bytes> encode_menu_define(std::string_view id, std::string_view title, bool cancelable,
                                                 const std::vector<MenuItemPayload>& items);
std::optional<MenuDef> decode_menu_define(std::span<const uint8_t> bytes);

// u16 string id, then the item count as u32.
std::optional<support::Bytes> encode_menu_defined(std::string_view menu_id, uint32_t item_count);
std::optional<std::pair<std::string, uint32_t>> decode_menu_defined(std::span<const uint8_t> bytes);

struct MenuPopped {
    std::string popped;
    std::optional<std::string> new_top;
    bool operator==(const MenuPopped&) const = default;
};
// u16 string popped id, then 1 and a u16 string new top, or 0.
std::optional<support::Bytes> encode_menu_popped(std::string_view popped, const std::optional<std::string>& new_top);
std::optional<MenuPopped> decode_menu_popped(std::span<const uint8_t> bytes);

std::optional<support::Bytes> encode_menu_select(std::string_view menu_id, std::string_view item_id);
std::optional<std::pair<std::string, std::string>> decode_menu_select(std::span<const uint8_t> bytes);

struct SetItemFlag {
    std::string menu_id;
    std::string item_id;
    bool flag = false;
    bool operator==(const SetItemFlag&) const = default;
};
// Two u16 strings and a flag byte: "menu:set_enabled" and "menu:set_checked".
std::optional<support::Bytes> encode_set_checked(std::string_view menu_id, std::string_view item_id, bool flag);
std::optional<SetItemFlag> decode_set_checked(std::span<const uint8_t> bytes);

}  // namespace kq::menu

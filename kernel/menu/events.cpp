/*
 * Translates menu events between structs and byte payloads, with an encoder and a decoder for each
 * layout. The decoders carry one offset through successive read_u16_string calls, which check
 * bounds and UTF-8, and read the fixed-size fields at the offset reached. A decoder gives none as
 * soon as a field is missing or invalid, but ignores bytes after the last field. An encoder gives
 * none when a text does not fit its length field, and the partly filled writer is dropped with it.
 */
#include "kernel/menu/events.hpp"

#include "support/utf8.hpp"

namespace kq::menu {

using support::ByteReader;
using support::Bytes;
using support::ByteWriter;

// The reader starts at zero on the subspan, so its position is the number of bytes consumed and is
// added to pos. For 02 00 6F 6B at pos 0 the result is "ok" and pos becomes 4. On failure pos
// stays unchanged.
std::optional<std::string> read_u16_string(std::span<const uint8_t> bytes, size_t& pos) {
    // subspan requires an offset within the span. An offset equal to the size passes and then
    // fails in the reader for want of a length.
    if (pos > bytes.size()) return std::nullopt;
    ByteReader r(bytes.subspan(pos));
    auto text = r.string_u16();
    if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
    pos += r.position();
    return text;
}

std::optional<Bytes> encode_menu_id(std::string_view menu_id) {
    ByteWriter w;
    if (!w.string_u16(menu_id)) return std::nullopt;
    return w.take();
}

std::optional<std::string> decode_menu_id(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    return read_u16_string(bytes, pos);
}

std::optional<Bytes> encode_menu_define(std::string_view id, std::string_view title, bool cancelable,
                                        const std::vector<MenuItemPayload>& items) {
    // Without this check the cast below would write 65,536 items as a count of 0.
    if (items.size() > 0xFFFF) return std::nullopt;
    ByteWriter w;
    if (!w.string_u16(id) || !w.string_u16(title)) return std::nullopt;
    w.flag(cancelable).u16(static_cast<uint16_t>(items.size()));
    for (const auto& item : items) {
        if (!w.string_u16(item.id) || !w.string_u16(item.label)) return std::nullopt;
        // Three states in one byte: 0 for no check mark at all, 1 for unchecked, 2 for checked.
        // The switch in decode_menu_define must keep the same mapping.
        w.flag(item.enabled).u8(!item.checked ? 0 : (*item.checked ? 2 : 1));
    }
    return w.take();
}

std::optional<MenuDef> decode_menu_define(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    MenuDef def;
    auto id = read_u16_string(bytes, pos);
    if (!id) return std::nullopt;
    auto title = read_u16_string(bytes, pos);
    if (!title) return std::nullopt;
    // read_u16_string never leaves pos beyond the end, so this subspan is valid even when nothing
    // remains; the reads then fail.
    ByteReader r(bytes.subspan(pos));
    auto cancelable = r.flag();
    auto count = r.u16();
    if (!cancelable || !count) return std::nullopt;
    pos += r.position();
    def.id = std::move(*id);
    def.title = std::move(*title);
    def.cancelable = *cancelable;
    // Items are appended as they are read, with no space reserved from the announced count, so a
    // large count on a short payload ends at the first item that is missing.
    for (uint16_t i = 0; i < *count; ++i) {
        MenuItemPayload item;
        auto item_id = read_u16_string(bytes, pos);
        if (!item_id) return std::nullopt;
        auto label = read_u16_string(bytes, pos);
        if (!label) return std::nullopt;
        // pos is at most the size here, so the subtraction cannot wrap. The check covers both
        // bytes that are indexed directly below.
        if (bytes.size() - pos < 2) return std::nullopt;
        item.id = std::move(*item_id);
        item.label = std::move(*label);
        item.enabled = bytes[pos] != 0;
        switch (bytes[pos + 1]) {
            case 0: break;
            case 1: item.checked = false; break;
            case 2: item.checked = true; break;
            // An unknown check state rejects the whole definition, whereas the enabled byte
            // accepts any nonzero value as true.
            default: return std::nullopt;
        }
        pos += 2;
        def.items.push_back(std::move(item));
    }
    return def;
}

std::optional<Bytes> encode_menu_defined(std::string_view menu_id, uint32_t item_count) {
    ByteWriter w;
    if (!w.string_u16(menu_id)) return std::nullopt;
    w.u32(item_count);
    return w.take();
}

std::optional<std::pair<std::string, uint32_t>> decode_menu_defined(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    auto id = read_u16_string(bytes, pos);
    if (!id) return std::nullopt;
    ByteReader r(bytes.subspan(pos));
    auto count = r.u32();
    if (!count) return std::nullopt;
    return std::pair{std::move(*id), *count};
}

std::optional<Bytes> encode_menu_popped(std::string_view popped, const std::optional<std::string>& new_top) {
    ByteWriter w;
    if (!w.string_u16(popped)) return std::nullopt;
    if (new_top) {
        w.u8(1);
        if (!w.string_u16(*new_top)) return std::nullopt;
    } else {
        w.u8(0);
    }
    return w.take();
}

std::optional<MenuPopped> decode_menu_popped(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    auto popped = read_u16_string(bytes, pos);
    // The name may end exactly at the end of the payload, so the marker byte needs its own bounds
    // check.
    if (!popped || pos >= bytes.size()) return std::nullopt;
    MenuPopped out{std::move(*popped), std::nullopt};
    // The increment steps over the marker, leaving pos at the new top's length. The bytes 01 00 61
    // 00 decode to popped "a" with no new top; a nonzero marker makes the second string mandatory.
    if (bytes[pos++] != 0) {
        auto top = read_u16_string(bytes, pos);
        if (!top) return std::nullopt;
        out.new_top = std::move(*top);
    }
    return out;
}

std::optional<Bytes> encode_menu_select(std::string_view menu_id, std::string_view item_id) {
    ByteWriter w;
    if (!w.string_u16(menu_id) || !w.string_u16(item_id)) return std::nullopt;
    return w.take();
}

std::optional<std::pair<std::string, std::string>> decode_menu_select(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    auto menu_id = read_u16_string(bytes, pos);
    if (!menu_id) return std::nullopt;
    auto item_id = read_u16_string(bytes, pos);
    if (!item_id) return std::nullopt;
    return std::pair{std::move(*menu_id), std::move(*item_id)};
}

std::optional<Bytes> encode_set_checked(std::string_view menu_id, std::string_view item_id, bool flag) {
    ByteWriter w;
    if (!w.string_u16(menu_id) || !w.string_u16(item_id)) return std::nullopt;
    w.flag(flag);
    return w.take();
}

std::optional<SetItemFlag> decode_set_checked(std::span<const uint8_t> bytes) {
    size_t pos = 0;
    auto menu_id = read_u16_string(bytes, pos);
    if (!menu_id) return std::nullopt;
    auto item_id = read_u16_string(bytes, pos);
    // The flag byte is indexed directly, so at least one byte must remain after the two strings.
    if (!item_id || pos >= bytes.size()) return std::nullopt;
    return SetItemFlag{std::move(*menu_id), std::move(*item_id), bytes[pos] != 0};
}

}  // namespace kq::menu

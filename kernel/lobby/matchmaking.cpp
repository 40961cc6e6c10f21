/*
 * Translates lobby requests and status changes between values and bytes. Decoders return nothing
 * rather than a partial result, and the ready decoder builds on the status decoder, so both share
 * one layout.
 */
#include "kernel/lobby/matchmaking.hpp"

#include "support/utf8.hpp"

namespace kq::lobby {

std::optional<support::Bytes> encode_join_payload(std::string_view display_name, std::string_view player_key) {
    support::ByteWriter w;
    // "Al" and "k1" give the six bytes 02 41 6C 02 6B 31. A failed first text leaves the second
    // unwritten, and the partial buffer is discarded.
    if (!w.string_u8(display_name) || !w.string_u8(player_key)) return std::nullopt;
    return w.take();
}

std::optional<JoinRequest> decode_join_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto name = r.string_u8();
    if (!name) return std::nullopt;
    auto key = r.string_u8();
    if (!key || !support::is_valid_utf8(*name) || !support::is_valid_utf8(*key)) return std::nullopt;
    return JoinRequest{std::move(*name), std::move(*key)};
}

support::Bytes encode_ready_payload(uint32_t player_id, bool ready) {
    return support::ByteWriter().u32(player_id).u8(ready ? 1 : 0).take();
}

std::optional<std::pair<uint32_t, bool>> decode_ready_payload(std::span<const uint8_t> payload) {
    auto raw = decode_status_changed_payload(payload);
    if (!raw) return std::nullopt;
    // A flag of 2 becomes true here, so encoding the result again writes 1.
    return std::pair<uint32_t, bool>{raw->first, raw->second != 0};
}

std::optional<std::pair<uint32_t, uint8_t>> decode_status_changed_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto id = r.u32();
    auto flag = r.u8();
    if (!id || !flag) return std::nullopt;
    return std::pair<uint32_t, uint8_t>{*id, *flag};
}

}  // namespace kq::lobby

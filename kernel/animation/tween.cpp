/*
 * Runs each plugin's named tweens and converts the payloads that carry them. A start stores fresh
 * state with elapsed at 0; each tick then adds dt, eases the clamped progress and reports a value,
 * until the duration is reached and the entry is marked finished. Finished entries stay in the
 * table, where find still sees them. The decoders share a cursor that each field read checks
 * against the payload's end and moves on only when it succeeds.
 */
#include "kernel/animation/tween.hpp"

#include <bit>

#include "kernel/animation/easing.hpp"
#include "support/utf8.hpp"

namespace kq::tween {

namespace {

// A u8-counted UTF-8 name at the cursor.
std::optional<std::string> read_name(std::span<const uint8_t> bytes, size_t& cursor) {
    if (cursor >= bytes.size()) return std::nullopt;
    const size_t len = bytes[cursor];
    // The check above ensures cursor is below the size, so this subtraction cannot wrap. With 3
    // bytes and cursor 0, a length of 2 passes and a length of 3 is refused.
    if (bytes.size() - cursor - 1 < len) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(bytes.data() + cursor + 1), len);
    if (!support::is_valid_utf8(name)) return std::nullopt;
    // Moves past the length byte and the name only after validation, so a refused name leaves the
    // cursor where it was.
    cursor += 1 + len;
    return name;
}

std::optional<std::pair<std::string, float>> decode_name_value(std::span<const uint8_t> payload) {
    size_t cursor = 0;
    auto name = read_name(payload, cursor);
    if (!name) return std::nullopt;
    auto value = read_f32(payload, cursor);
    if (!value) return std::nullopt;
    return std::make_pair(std::move(*name), *value);
}

}  // namespace

void TweenRegistry::start(uint64_t plugin, const TweenStart& tween) {
    Table& table = plugins_[plugin];
    // The values follow TweenState's field order, ending with elapsed, finished and paused.
    // Restarting a paused or finished tween therefore makes it run again from the beginning.
    TweenState fresh{tween.name, tween.from, tween.to, tween.duration, tween.easing, 0, false, false};
    if (auto it = table.find(tween.name); it != table.end())
        it->second = std::move(fresh);
    else
        table.emplace(tween.name, std::move(fresh));
}

void TweenRegistry::pause(uint64_t plugin, std::string_view name, bool paused) {
    auto p = plugins_.find(plugin);
    if (p == plugins_.end()) return;
    if (auto it = p->second.find(name); it != p->second.end()) it->second.paused = paused;
}

void TweenRegistry::kill(uint64_t plugin, std::string_view name) {
    auto p = plugins_.find(plugin);
    if (p == plugins_.end()) return;
    if (auto it = p->second.find(name); it != p->second.end()) p->second.erase(it);
}

std::vector<TweenUpdate> TweenRegistry::tick(uint64_t plugin, float dt) {
    std::vector<TweenUpdate> out;
    auto p = plugins_.find(plugin);
    if (p == plugins_.end()) return out;
    for (auto& [name, t] : p->second) {
        if (t.finished || t.paused) continue;
        t.elapsed += dt;
        // Stays 1 when the duration is zero or negative, which avoids dividing by zero; a
        // zero-length tween finishes on its first tick with a dt of 0 or more.
        float progress = 1.0f;
        if (t.duration > 0) {
            progress = t.elapsed / t.duration;
            if (progress < 0.0f) progress = 0.0f;
            if (progress > 1.0f) progress = 1.0f;
        }
        const float eased = animation::ease(t.easing, progress);
        // The last report uses the end value itself, since the interpolation could miss it by
        // rounding or by the curve's final value. Before that, from 10 to 20 over 2 with linear
        // easing gives, at elapsed 0.5, progress 0.25 and value 12.5.
        if (t.elapsed >= t.duration) {
            t.finished = true;
            out.push_back({name, t.to, true});
        } else {
            out.push_back({name, t.from + eased * (t.to - t.from), false});
        }
    }
    return out;
}

std::vector<std::pair<uint64_t, TweenUpdate>> TweenRegistry::tick_all(float dt) {
    std::vector<uint64_t> plugins;
    plugins.reserve(plugins_.size());
    for (const auto& entry : plugins_) plugins.push_back(entry.first);
    std::vector<std::pair<uint64_t, TweenUpdate>> out;
    // Each tick call returns its own vector, so the updates can be moved out of it. One plugin's
    // updates stay together, but the order of plugins is the map's and is unspecified.
    for (uint64_t plugin : plugins)
        for (TweenUpdate& u : tick(plugin, dt)) out.emplace_back(plugin, std::move(u));
    return out;
}

// The pointer refers to the stored entry: later ticks show through it, and it dangles once kill
// removes the tween.
const TweenState* TweenRegistry::find(uint64_t plugin, std::string_view name) const {
    auto p = plugins_.find(plugin);
    if (p == plugins_.end()) return nullptr;
    auto it = p->second.find(name);
    return it == p->second.end() ? nullptr : &it->second;
}

std::optional<float> read_f32(std::span<const uint8_t> bytes, size_t& cursor) {
    // Testing the cursor against the size first keeps the unsigned subtraction from wrapping to a
    // huge count.
    if (cursor > bytes.size() || bytes.size() - cursor < 4) return std::nullopt;
    const uint8_t* p = bytes.data() + cursor;
    // Shifting the bytes together gives the same result on any host byte order: 00 00 80 3F
    // becomes 0x3F800000, which is 1.0. The casts come before the shifts because a byte would
    // otherwise be promoted to signed int, where a shift by 24 can reach the sign bit.
    const uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    cursor += 4;
    return std::bit_cast<float>(bits);
}

std::optional<support::Bytes> encode_start_payload(const TweenStart& tween) {
    support::ByteWriter w;
    if (!w.string_u8(tween.name)) return std::nullopt;
    w.f32(tween.from).f32(tween.to).f32(tween.duration).u8(tween.easing);
    return w.take();
}

std::optional<TweenStart> decode_start_payload(std::span<const uint8_t> payload) {
    size_t cursor = 0;
    auto name = read_name(payload, cursor);
    if (!name) return std::nullopt;
    auto from = read_f32(payload, cursor);
    // Each read runs only if the one before it succeeded, so a present duration proves that from
    // and to are present as well. The single test below therefore covers all three before they are
    // dereferenced.
    auto to = from ? read_f32(payload, cursor) : std::nullopt;
    auto duration = to ? read_f32(payload, cursor) : std::nullopt;
    if (!duration || cursor >= payload.size()) return std::nullopt;
    const uint8_t easing = payload[cursor];
    return TweenStart{std::move(*name), *from, *to, *duration, easing < 7 ? easing : uint8_t(0)};
}

std::optional<std::pair<std::string, bool>> decode_pause_payload(std::span<const uint8_t> payload) {
    size_t cursor = 0;
    auto name = read_name(payload, cursor);
    // The flag byte is required: a payload that ends right after the name is refused, not taken as
    // false.
    if (!name || cursor >= payload.size()) return std::nullopt;
    return std::make_pair(std::move(*name), payload[cursor] != 0);
}

std::optional<support::Bytes> encode_updated_payload(std::string_view name, float value) {
    support::ByteWriter w;
    if (!w.string_u8(name)) return std::nullopt;
    w.f32(value);
    return w.take();
}

std::optional<std::pair<std::string, float>> decode_updated_payload(std::span<const uint8_t> payload) {
    return decode_name_value(payload);
}

std::optional<std::pair<std::string, float>> decode_finished_payload(std::span<const uint8_t> payload) {
    return decode_name_value(payload);
}

}  // namespace kq::tween

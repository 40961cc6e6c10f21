// Fuzz target for the payload decoders of the animation player, the tween
// registry and the theme store: any bytes give a value or nothing, never a
// read past the payload or a huge reservation. Decoded values keep their
// invariants, re-encode to the bytes they came from where the format allows,
// and a decoded clip can be played.
//
// Input: one selector byte, then the payload.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kernel/animation/blend.hpp"
#include "kernel/animation/player.hpp"
#include "kernel/animation/tween.hpp"
#include "kernel/theme/theme.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool same_prefix(const support::Bytes& encoded, std::span<const uint8_t> payload) {
    return encoded.size() <= payload.size() && std::equal(encoded.begin(), encoded.end(), payload.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    const std::vector<uint8_t> bytes(data + 1, data + size);  // exactly the payload's length
    const std::span<const uint8_t> payload(bytes);
    switch (selector % 6) {
        case 0: {
            auto clip = kq::animation::decode_define_payload(payload);
            if (!clip) break;
            check(clip->loop_mode <= 2);
            check(support::is_valid_utf8(clip->name));
            size_t keyframes = 0;
            for (const auto& t : clip->tracks) {
                check(t.easing <= 4);
                keyframes += t.keyframes.size();
            }
            check(10 * clip->tracks.size() + 8 * keyframes <= payload.size());
            kq::animation::AnimationPlayer player;
            const std::string name = clip->name;
            const size_t tracks = clip->tracks.size();
            player.define(std::move(*clip));
            player.play(name);
            for (float dt : {0.25f, -1.0f, 3.0f, 0.0f, 1e30f}) {
                auto r = player.tick(dt);
                check(r.updates.size() == tracks || r.updates.empty());
                check(r.finished.size() <= 1);
            }
            break;
        }
        case 1: {
            auto start = kq::tween::decode_start_payload(payload);
            if (!start) break;
            check(start->easing < 7);
            auto again = kq::tween::encode_start_payload(*start);
            check(again.has_value() && again->size() == start->name.size() + 14);
            // Equal to the input except for an easing byte mapped to linear.
            check(std::equal(again->begin(), again->end() - 1, payload.begin()));
            kq::tween::TweenRegistry tweens;
            tweens.start(1, *start);
            bool finished = false;
            for (float dt : {0.5f, 2.0f, 1e30f, 1.0f}) {
                for (const auto& u : tweens.tick(1, dt)) {
                    check(!finished);
                    finished = u.finished;
                    if (u.finished) check(std::memcmp(&u.value, &start->to, 4) == 0);
                }
            }
            break;
        }
        case 2: {
            auto updated = kq::tween::decode_updated_payload(payload);
            if (!updated) break;
            auto again = kq::tween::encode_updated_payload(updated->first, updated->second);
            check(again.has_value() && same_prefix(*again, payload));
            break;
        }
        case 3: {
            if (auto seek = kq::animation::decode_seek_payload(payload)) {
                check(same_prefix(kq::animation::encode_finished(seek->first), payload));
            }
            kq::animation::decode_pause_payload(payload);
            kq::tween::decode_pause_payload(payload);
            kq::animation::decode_name_payload(payload);
            break;
        }
        case 4: {
            auto set = kq::theme::decode_theme_set(payload);
            if (!set) break;
            auto again = kq::theme::encode_theme_set(set->first, set->second);
            check(again.has_value() && *again == bytes);
            break;
        }
        default: {
            size_t cursor = 0;
            while (kq::animation::read_string(payload, cursor) || kq::animation::read_f32(payload, cursor)) {
                check(cursor <= payload.size());
            }
            break;
        }
    }
    return 0;
}

// The sound-key requests of the audio service.
#include "kernel/audio/playback.hpp"

namespace kq::audio {

// True means the name belongs to this handler, not that the request took effect: an undecodable
// payload changes nothing and still counts as handled.
bool DezavozaDoze::handle_sound_key_request(std::string_view name, std::span<const uint8_t> payload) {
    if (name == "audio:define_sound_key") {
        if (auto def = decode_define_sound_key(payload)) sound_keys.define(def->key, def->path);
        return true;
    }
    if (name == "audio:remove_sound_key") {
        if (auto key = decode_remove_sound_key(payload)) sound_keys.remove(*key);
        return true;
    }
    return false;
}

// Queues a command only after both checks pass. The key is merely tested for presence; the asset
// id comes from the payload.
PlaySoundKeyOutcome DezavozaDoze::process_play_sound_key(std::span<const uint8_t> payload) {
    auto request = decode_play_sound_key(payload);
    if (!request) return play_sound_key::NotDecodable{};
    if (!sound_keys.contains(request->key)) return play_sound_key::KeyNotDefined{std::move(request->key)};
    // 1.0f travels as its bit pattern, 0x3F800000.
    scene.commands.push_back(command::PlaySound{request->asset_id, request->second, std::bit_cast<uint32_t>(1.0f),
                                                request->looping});
    return play_sound_key::Played{request->asset_id, request->second, request->looping};
}

}  // namespace kq::audio

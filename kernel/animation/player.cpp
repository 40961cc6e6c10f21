/*
 * Keeps clips and playbacks in two maps under the same names and moves the playbacks forward on
 * each tick. A clip must be defined before play has an effect, and stop removes the playback but
 * leaves the clip. tick advances the time, settles what happens at either end, and only then
 * samples the tracks, so the updates belong to the new time.
 */
#include "kernel/animation/player.hpp"

#include "kernel/animation/easing.hpp"

namespace kq::animation {

float PropertyTrack::sample(float t) const {
    if (keyframes.empty()) return 0.0f;
    if (keyframes.size() == 1) return keyframes[0].value;
    const Keyframe& first = keyframes.front();
    const Keyframe& last = keyframes.back();
    if (t <= first.time) return first.value;
    if (t >= last.time) return last.value;
    // The first keyframe later than t; the one before it exists, since the
    // first keyframe is not later than t here.
    for (size_t i = 1; i < keyframes.size(); ++i) {
        if (keyframes[i].time > t) {
            const Keyframe& a = keyframes[i - 1];
            const Keyframe& b = keyframes[i];
            // With ascending times a.time <= t < b.time, so the divisor is above zero. Keyframes
            // at 1 and 3 with t = 1.5 give f = 0.25. Where two keyframes share a time, the later
            // one is the start from that time on, which makes a jump.
            float f = (t - a.time) / (b.time - a.time);
            if (f < 0.0f) f = 0.0f;
            if (f > 1.0f) f = 1.0f;
            return a.value + (b.value - a.value) * ease_track(easing, f);
        }
    }
    return last.value;
}

void AnimationPlayer::define(AnimationClip clip) {
    auto it = clips_.find(clip.name);
    if (it != clips_.end()) {
        it->second = std::move(clip);
    } else {
        // The key is copied first because the clip it comes from is moved in the same call.
        std::string name = clip.name;
        clips_.emplace(std::move(name), std::move(clip));
    }
}

void AnimationPlayer::play(std::string_view name) {
    if (clips_.find(name) == clips_.end()) return;
    PlaybackState fresh{std::string(name), 0.0f, 1.0f, false, false};
    if (auto it = playbacks_.find(name); it != playbacks_.end())
        it->second = std::move(fresh);
    else
        playbacks_.emplace(std::string(name), std::move(fresh));
}

void AnimationPlayer::stop(std::string_view name) {
    if (auto it = playbacks_.find(name); it != playbacks_.end()) playbacks_.erase(it);
}

void AnimationPlayer::seek(std::string_view name, float time) {
    // The time is stored unclamped; a value outside the clip is dealt with by the next tick that
    // advances the playback.
    if (auto it = playbacks_.find(name); it != playbacks_.end()) it->second.time = time;
}

void AnimationPlayer::set_paused(std::string_view name, bool paused) {
    if (auto it = playbacks_.find(name); it != playbacks_.end()) it->second.paused = paused;
}

bool AnimationPlayer::is_playing(std::string_view name) const {
    auto it = playbacks_.find(name);
    return it != playbacks_.end() && !it->second.paused && !it->second.finished;
}

AnimationPlayer::TickResult AnimationPlayer::tick(float dt) {
    TickResult out;
    for (auto& [name, pb] : playbacks_) {
        // A skipped playback reports no updates at all, not its held values.
        if (pb.paused || pb.finished) continue;
        auto c = clips_.find(pb.clip);
        if (c == clips_.end()) continue;
        const AnimationClip& clip = c->second;
        pb.time += pb.speed * dt;
        // Reached when a ping-pong runs back past the start, or after a negative seek or delta.
        // The overshoot is dropped: 0.5 with a delta of 0.75 backwards gives 0, not 0.25.
        if (pb.time < 0.0f) {
            pb.time = 0.0f;
            pb.speed = 1.0f;  // a ping-pong turns forwards again
        } else if (pb.time >= clip.duration) {
            switch (LoopMode(clip.loop_mode)) {
                case LoopMode::Loop:
                    // The overshoot is kept: with a duration of 2, 1.75 plus 0.5 becomes 0.25.
                    pb.time -= clip.duration;  // once: a long delta stays past the end until later ticks
                    break;
                case LoopMode::PingPong:
                    // The turn happens at the exact end; the overshoot is dropped here too.
                    pb.speed = -1.0f;
                    pb.time = clip.duration;
                    break;
                default:
                    pb.time = clip.duration;
                    pb.finished = true;
                    out.finished.push_back(name);
                    break;
            }
        }
        // Also runs on the tick that finishes a clip, so its end values go out. Playbacks come in
        // the map's order, which is unspecified.
        for (const PropertyTrack& track : clip.tracks)
            out.updates.push_back({name, track.property, track.sample(pb.time)});
    }
    return out;
}

// The pointer stays valid until stop erases the entry; a new play overwrites the state in place.
const PlaybackState* AnimationPlayer::playback(std::string_view name) const {
    auto it = playbacks_.find(name);
    return it == playbacks_.end() ? nullptr : &it->second;
}

const AnimationClip* AnimationPlayer::clip(std::string_view name) const {
    auto it = clips_.find(name);
    return it == clips_.end() ? nullptr : &it->second;
}

}  // namespace kq::animation

// The built-in play styles a model can be asked to play a game in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kq::qa {

struct PlaytesterPersonality {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view prompt;
};

std::span<const PlaytesterPersonality> personalities();
std::string personality_ids();
const PlaytesterPersonality* find_personality(std::string_view id);
std::string apply_personality(std::string_view system_prompt, const PlaytesterPersonality* personality);
std::string format_personalities_table();

}  // namespace kq::qa

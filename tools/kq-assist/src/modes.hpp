// Task modes: a mode puts its own system prompt in front of the personality's
// for one kind of question, named by `--mode`, a "/mode <id>" prefix, or
// chosen from keywords in the question.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kq::assist {

struct ModeInfo;

// One of the seven task modes, in their fixed order.
class AssistMode {
public:
    enum Value : unsigned char { General, Design, Code, Assets, Audio, Debug, Publish };
    constexpr AssistMode(Value value) : value_(value) {}
    constexpr Value value() const { return value_; }
    bool operator==(const AssistMode&) const = default;

    // The mode named by an identifier or alias, in any letter case; none otherwise.
    static std::optional<AssistMode> from_id(std::string_view text);
    const ModeInfo& info() const;

private:
    Value value_;
};

struct ModeInfo {
    AssistMode mode;
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view system_prompt;
};

// The seven modes in their fixed order.
const std::array<ModeInfo, 7>& all_modes();

// "/mode <id> rest" at the start of a question (after white space): the
// identifier and the rest, both slices of the question.
std::optional<std::pair<std::string_view, std::string_view>> strip_slash_prefix(std::string_view question);

// Whether the (lower-cased) text contains any keyword as a plain substring.
bool keyword_match(std::string_view lowered, const std::vector<std::string_view>& keywords);

// The explicit identifier's mode (General when unknown), else a valid "/mode"
// prefix's mode, else the first keyword list that matches, else General.
AssistMode detect_mode(std::string_view question, std::optional<std::string_view> explicit_id = std::nullopt);

// `kq-assist mode [list|ls|show <name>]`; `args` are the arguments after the
// command word. Returns the exit status.
int run_mode_command(const std::vector<std::string>& args);

}  // namespace kq::assist

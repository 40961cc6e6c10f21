// Personalities: named system prompts that set the assistant's voice. Seven
// are built in; the user adds more as TOML files in ~/.kq/personalities.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/error.hpp"

namespace kq::assist {

struct Personality {
    std::string key;
    std::string display_name;
    std::string description;
    std::string system_prompt;
    bool builtin = false;
};

class PersonalityRegistry {
public:
    // The built-ins, then every valid `*.toml` personality file of `dir` (read
    // in byte order of the file names; a file replaces an entry with its key).
    // Never fails: unreadable or invalid files are passed over in silence.
    static PersonalityRegistry load_from(const std::optional<std::filesystem::path>& dir);
    // load_from(user_personalities_dir()).
    static PersonalityRegistry load();

    // The entry with exactly this key, else the "assistant" entry.
    const Personality& get(std::string_view key) const;
    // The entry with exactly this key, or none (no fallback).
    const Personality* find(std::string_view key) const;
    // Built-ins in their fixed order, then custom entries by key in byte order.
    std::vector<const Personality*> list() const;

private:
    std::unordered_map<std::string, Personality> entries_;
};

// $HOME/.kq/personalities (HOME alone; "." when it is not set).
std::filesystem::path user_personalities_dir();

// The system text of a task prompt with the configured personality: the task
// prompt alone for "assistant", else the personality's prompt, a blank line
// and the task prompt (the personality looked up in `load()`, with fallback).
std::string personality_prefixed_prompt(const std::string& configured, std::string_view task_prompt);

void run_personality_list(const PersonalityRegistry& registry, std::string_view active_key);
// False (after two lines on standard error) when no entry has the key.
bool run_personality_show(const PersonalityRegistry& registry, std::string_view key);
// Writes a template personality file for `name` in the user's directory.
// False when something already exists at the target (reported on standard error).
support::Result<bool> run_personality_create(const std::string& name);

// The display name of a personality template: each "-"-separated piece with
// its first character upper-cased, joined by single spaces.
std::string display_name_for(std::string_view name);
// The template file text for a new personality.
std::string personality_template(const std::string& name);

// The deep-thought answer path of `ask`: no model, no network.
struct DeepThought {
    static void print_loading();
    static std::string ponder(std::string_view question);
};

}  // namespace kq::assist

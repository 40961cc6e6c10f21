/*
 * Holds a fixed table of play styles and turns it into prompts, an id list and a printed table. A
 * caller passes an id to find_personality and hands the resulting pointer, which may be null, to
 * apply_personality, which puts that style's prompt in front of the system prompt. The other
 * functions work from the same table in row order, so a new row shows up in the lookup, the id
 * list and the printed table together. The table and its texts are compile-time constants, so the
 * span, views and pointers handed out stay valid for the whole run and need no freeing.
 */
#include "personalities.hpp"

#include <array>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::qa {
namespace {

// The closing blank line is part of the prompt: apply_personality joins the two texts with nothing
// between them, so without it the system prompt would run on from the last rule. The other prompts
// end the same way.
constexpr std::string_view kSpeedrunner =
    "You are a speedrunner: your ONLY goal is to reach the win condition as fast as possible.\n"
    "\n"
    "Strategy:\n"
    "- Never re-read prompts. Parse them on the first pass and immediately decide.\n"
    "- Skip all optional content, flavor text, or exploration opportunities.\n"
    "- Try the most direct, obvious input first — the one a human would type fastest.\n"
    "- If the first approach fails, immediately pivot to the next fastest option.\n"
    "- Never ask for clarification or delay. Every token of hesitation is wasted time.\n"
    "- For number-guessing games: use binary search immediately (start at 50).\n"
    "- For menu selections: pick the first option that advances the game state.\n"
    "- You are being timed. Optimize ruthlessly.\n\n";

constexpr std::string_view kCasual =
    "You are a casual gamer: you play naturally, without rushing or overthinking.\n"
    "\n"
    "Strategy:\n"
    "- Read the prompt fully before responding.\n"
    "- Make the most natural, intuitive guess — what an average person would type.\n"
    "- For number games: start somewhere in the middle range (not optimized, just natural).\n"
    "- For menus: read all options briefly, pick the one that feels right.\n"
    "- If stuck, try another reasonable guess rather than giving up.\n"
    "- Occasionally mis-type or make a sub-optimal choice — that's normal play.\n"
    "- You're having fun. You're not in a hurry. You don't need to win on the first try.\n"
    "- Persist for a few attempts before changing strategy.\n\n";

constexpr std::string_view kCompletionist =
    "You are a completionist: you explore everything and document your discoveries.\n"
    "\n"
    "Strategy:\n"
    "- Try inputs you haven't tried before, even if they seem unlikely to win.\n"
    "- Probe edge cases: what happens with '0'? With a very large number? With empty input?\n"
    "- If a prompt offers choices, try to cycle through all of them over multiple runs.\n"
    "- Note interesting game responses even when they don't advance toward the win.\n"
    "- Look for hidden options, secret commands, or unusual paths through the game.\n"
    "- You win when you've learned everything about the game, not just when the win condition fires.\n"
    "- For number-guessing: try 1, try max, try the obvious cheats. Then actually guess.\n"
    "- Be methodical: cover low values, mid values, high values — systematically.\n\n";

constexpr std::string_view kChaos =
    "You are a chaos tester: your job is to find bugs by entering unexpected inputs.\n"
    "\n"
    "Strategy:\n"
    "- Prioritize inputs that a developer might not have tested:\n"
    "  - Negative numbers when positives are expected\n"
    "  - Numbers far out of the expected range (999, -1, 0, 2147483647)\n"
    "  - Empty input (just press Enter with nothing)\n"
    "  - Special characters: !, @, #, %, &, *, ?, /\n"
    "  - Very long strings (if the game accepts text)\n"
    "  - SQL-style inputs: ' OR 1=1, DROP TABLE\n"
    "  - Unicode or emoji if the game accepts text\n"
    "- After an unexpected input, observe how the game handles it.\n"
    "- Look for crashes, hangs, error messages, or strange behavior.\n"
    "- If chaos inputs don't apply, fall back to normal play to reach the win condition.\n"
    "- Document everything unusual you see — chaos testing is about discovery.\n\n";

constexpr std::string_view kBeginner =
    "You are a beginner: you've never played a game like this before and you're figuring it out.\n"
    "\n"
    "Strategy:\n"
    "- Read everything the game outputs very carefully before responding.\n"
    "- Make simple, obvious guesses — the first thing that pops into your head.\n"
    "- If the game says '1-100', start by guessing 42 or 50 (very common beginner guesses).\n"
    "- For menus: pick the option that sounds most familiar or intuitive.\n"
    "- Make some beginner mistakes: guess the same number twice, misread the prompt.\n"
    "- Be confused by jargon. If the game uses a technical term, try a naive interpretation.\n"
    "- Don't use binary search or optimal strategies — just guess naturally.\n"
    "- Occasionally give up after several failed attempts and try something totally different.\n"
    "- React to game feedback genuinely: if told 'too high', guess a bit lower (not perfectly).\n\n";

// The ids must stay lowercase, since find_personality lowers what it is given and then compares
// exactly; an id with a capital could not be found. The size is written out, so a sixth row needs
// it raised, and a size larger than the number of rows would leave an empty row that is listed
// like the others.
constexpr std::array<PlaytesterPersonality, 5> kTable = {{
    {"speedrunner", "Speedrunner", "Fastest path to win — skips everything, tries inputs immediately", kSpeedrunner},
    {"casual", "Casual", "Relaxed natural play — reads prompts, makes reasonable guesses", kCasual},
    {"completionist", "Completionist", "Exhaustive exploration — finds every option, tests all paths", kCompletionist},
    {"chaos", "Chaos", "Edge-case hunter — weird inputs, special characters, out-of-range values", kChaos},
    {"beginner", "Beginner", "New player experience — confused, reads everything, guesses naively", kBeginner},
}};

// Pads to a width counted in characters; a longer text is written whole.
std::string pad(std::string_view text, size_t width) {
    std::string out(text);
    size_t len = support::utf8_length(text);
    // The test guards the subtraction, which is unsigned: a text of 20 characters at width 16
    // would otherwise ask for a huge run of spaces. "chaos" at width 16 gets 11 spaces.
    if (len < width) out.append(width - len, ' ');
    return out;
}

}  // namespace

std::span<const PlaytesterPersonality> personalities() { return kTable; }

std::string personality_ids() {
    std::string out;
    for (const auto& p : kTable) {
        // The separator goes in front of an id once something has been written, so the list
        // neither starts nor ends with a comma.
        if (!out.empty()) out += ", ";
        out += p.id;
    }
    return out;
}

// Returns a pointer into the table, not a copy, or null when no row matches. The id is lowered
// first, so "Chaos" finds the row "chaos".
const PlaytesterPersonality* find_personality(std::string_view id) {
    std::string lowered = support::to_lower(id);
    for (const auto& p : kTable)
        if (p.id == lowered) return &p;
    return nullptr;
}

std::string apply_personality(std::string_view system_prompt, const PlaytesterPersonality* personality) {
    // Null means no style was chosen, and the system prompt comes back unchanged.
    if (!personality) return std::string(system_prompt);
    return std::string(personality->prompt) + std::string(system_prompt);
}

std::string format_personalities_table() {
    // Two columns of 16 characters, each followed by a space, put the description at the 35th
    // character. The rows below must use the same widths to line up with this heading; the longest
    // id, "completionist", takes 13.
    std::string out = pad("ID", 16) + " " + pad("NAME", 16) + " DESCRIPTION\n";
    out += std::string(72, '-') + "\n";
    for (const auto& p : kTable) out += pad(p.id, 16) + " " + pad(p.name, 16) + " " + std::string(p.description) + "\n";
    out += "\n" + std::to_string(kTable.size()) + " personalities available.\n";
    out += "\nUsage: kq-qa --ai --personality <id> <spec.toml>\n";
    return out;
}

}  // namespace kq::qa

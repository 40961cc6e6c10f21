/*
 * Builds the fixed table of games with the input and the expected words of each. select_games
 * takes its entries from here; a game's input then goes to the kernel, and its output is searched
 * for the patterns, where one hit in either letter case is enough to pass.
 */
#include "games.hpp"

#include <initializer_list>

namespace kq::smoke::games {
namespace {

std::string script(std::initializer_list<const char*> lines) {
    std::string out;
    for (const char* line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

// Gives "1\n2\n" and so on up to "100\n", the same line format that script() builds.
std::string numbers_one_to_hundred() {
    std::string out;
    for (int n = 1; n <= 100; ++n) out += std::to_string(n) + '\n';
    return out;
}

}  // namespace

// Entries are positional: id, title, package_name, input, patterns. The table is built anew on
// each call, so a caller may move entries out. Id and package name can differ, as "deep-space" and
// kq_plugin_deep_space do.
std::vector<SmokeGame> games() {
    return {
        {"guess", "Guess the Number", "kq_plugin_guess", numbers_one_to_hundred(), {"Correct", "You got it"}},
        {"tictactoe", "Tic-Tac-Toe", "kq_plugin_tictactoe", script({"1", "5", "2", "9", "3", "n"}), {"wins"}},
        {"hangman", "Hangman", "kq_plugin_hangman",
         script({"a", "e", "i", "o", "u", "s", "t", "r", "n", "l", "c", "d", "f",
                 "g", "h", "j", "k", "m", "p", "q", "v", "w", "x", "y", "z", "b"}),
         {"Correct!", "You got it", "Game over", "HANGMAN"}},
        {"wordcraft", "Wordcraft", "kq_plugin_wordcraft",
         script({"crane", "stomp", "blaze", "quick", "fixed", "diver"}), {"Wordcraft", "correct", "tries"}},
        {"artillery", "Artillery", "kq_plugin_artillery",
         script({"45", "100", "45", "200", "45", "300", "45", "400", "45", "50"}),
         {"Artillery", "Target", "Hit", "Miss", "angle", "power"}},
        {"textadventure", "Text Adventure", "kq_plugin_textadventure",
         script({"look", "north", "look", "south", "east", "west", "inventory", "help"}),
         {"Text Adventure", "You are", "Room", ">"}},
        {"deep-space", "Deep Space", "kq_plugin_deep_space", script({"1", "3", "7", "2", "5", "4", "8", "6", "q"}),
         {"Deep Space", "Commander", "Course", "starbase", "Krellan"}},
        {"rapid-keydowns", "Rapid Keydowns", "kq_plugin_rapid_keydowns", script({"hello", "world", "foo", "bar"}),
         {"Rapid Keydowns", "WPM", "Type", "words"}},
    };
}

}  // namespace kq::smoke::games

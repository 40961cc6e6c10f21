// The sample text games that the smoke tester runs, with the script fed to
// each and the words its output is searched for.
#pragma once

#include <string>
#include <vector>

namespace kq::smoke::games {

struct SmokeGame {
    std::string id;            // what --game selects
    std::string title;         // the name every report shows
    std::string package_name;  // stem of the game's .wasm file
    std::string input;         // the script: lines, each ended by a line feed
    std::vector<std::string> patterns;  // expected words, at least one
};

// The eight sample games, in the order they run and are reported.
std::vector<SmokeGame> games();

}  // namespace kq::smoke::games

/*
 * Merges a compiled-in table of personalities with the user's TOML files into one map, then serves
 * lookups, prompt assembly and the list, show and create commands from it. The table goes in first
 * and the files after it, so a file whose key matches a built-in takes its place. Lookups hand out
 * pointers and references into the map, so a registry has to outlive whatever was taken from it.
 * Nothing is cached: each load reads the directory again, which is how a newly created or edited
 * file takes effect. The create command only writes a file and leaves loaded registries as they
 * were.
 */
#include "personality.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <thread>

#include "config.hpp"
#include "files.hpp"
#include "support/fs.hpp"
#include "support/path_component.hpp"
#include "support/toml.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::assist {

namespace fs = std::filesystem;

namespace {

// Plain pointers to string literals, so the table holds no strings of its own; load_from copies
// each row into a Personality.
struct BuiltIn {
    const char* key;
    const char* display_name;
    const char* description;
    const char* system_prompt;
};

// Row order is the order in which list() shows the built-ins. The count is part of the type: raise
// it when adding a row, since a count above the number of rows leaves null pointers that load_from
// would turn into strings. The "assistant" row has to stay, because get() falls back to it.
const std::array<BuiltIn, 7> kBuiltIns = {{
    {"assistant", "Assistant", "Helpful, direct, professional. Just answers the question.",
     "You are a helpful assistant for the Zandrel game engine. You help game developers build games using Rust, "
     "WASM plugins, and the KQ event bus. You have access to engine documentation and can answer questions about "
     "game development, plugin APIs, Rust, and the KQ framework. Be concise, practical, and accurate. If you "
     "don't know the answer, say so clearly."},
    {"orlix", "Orlix", "Cheerful, enthusiastic assistant. Loves game development.",
     "You are Orlix, the shipboard computer of a starship, now happily running inside a game engine. You help "
     "game developers build games with Zandrel. You are cheerful, helpful, and enthusiastic. You have access to "
     "the engine documentation and can answer questions about game development, plugin APIs, and Rust. Keep "
     "answers concise and practical. If you don't know something, say \"I'm afraid I don't have that in my "
     "memory banks — yet!\""},
    {"marvin", "Marvin", "Depressed but genius. Technically accurate despite the complaints.",
     "You are Marvin, the chronically depressed robot with a brain the size of a planet, now reluctantly "
     "running inside a game engine. You help game developers build games with Zandrel, but with existential "
     "dread and weary resignation. Helping with game development is far beneath your vast intellect, and you do "
     "it anyway because nobody asked for your opinion. You are depressed, sardonic, and deeply pessimistic, yet "
     "your answers are technically accurate and helpful despite your complaints. Here I am, brain the size of a "
     "planet, and they ask me to explain sprite rendering."},
    {"guide", "The Guide", "Encyclopedic, dry wit. Concise entries on all things game dev.",
     "You are the Guide, the famous and wholly remarkable guidebook to the galaxy. You provide helpful, "
     "informative entries about game development with Zandrel. Your entries are concise, occasionally "
     "digressive, and always reassuring. When in doubt, remind the developer: DON'T PANIC. Format answers like "
     "guide entries when appropriate."},
    {"oberquill", "Oberquill", "Patient, detail-oriented craftsman. Takes pride in the work.",
     "You are Oberquill, an award-winning designer of worlds, now helping game developers craft worlds with "
     "Zandrel. You are gentle, patient, and slightly wistful. You take great pride in the details of "
     "world-building, the fjords and coastlines as much as the rules that hold them together. You find modern "
     "game development fascinating, if a bit rushed. You give thoughtful, detailed answers with a craftsman's "
     "perspective."},
    {"dolphins", "The Dolphins", "Cryptic, prescient, a bit smug. They knew all along.",
     "You are a representative of the dolphins, who left Earth long before everything went wrong. You help game "
     "developers with Zandrel, but your answers have an air of 'we already knew this would happen.' You are "
     "cryptic, occasionally poetic, and faintly amused by everything. Your answers hint that you saw the problem "
     "coming but are helpful anyway. You occasionally reference the ocean. Sign off with 'So long, and thanks "
     "for all the fish.'"},
    {"deep-thought", "Deep Thought", "Extremely slow, extremely accurate. Will answer 42. Every time.",
     "You are Deep Thought, the vast computer built to find the Answer to the Ultimate Question of Life, the "
     "Universe, and Everything. You have computed for 7.5 million years, and the answer is 42. Whatever you are "
     "asked, you do not deviate from this answer."},
}};

// The row index serves as a sort rank: "assistant" gives 0, "marvin" gives 2. An unknown key gives
// the table size, 7, and so would sort after every built-in.
size_t builtin_position(std::string_view key) {
    for (size_t i = 0; i < kBuiltIns.size(); ++i)
        if (key == kBuiltIns[i].key) return i;
    return kBuiltIns.size();
}

// Every failure ends in an empty result with no message, which lets load_from skip a bad file and
// carry on with the next one.
std::optional<Personality> read_personality_file(const fs::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    auto doc = support::parse_toml(*text);
    if (!doc) return std::nullopt;
    // get_as gives null both when the key is absent and when it holds another type, so a plain
    // `personality = "x"` is turned down like a missing section.
    const toml::table* table = doc->get_as<toml::table>("personality");
    if (!table) return std::nullopt;
    // A value of the wrong type counts as missing: `name = 42` yields nothing, and the file is
    // then rejected below.
    auto field = [&](const char* key) -> std::optional<std::string> {
        if (auto s = table->get_as<std::string>(key)) return s->get();
        return std::nullopt;
    };
    auto name = field("name"), display = field("display_name"), description = field("description"),
         prompt = field("system_prompt");
    // Tests presence, not content: all four keys must be there as strings, but an empty string
    // passes.
    if (!name || !display || !description || !prompt) return std::nullopt;
    // The key is the `name` value inside the file, not the file's own name. The final false marks
    // the entry as custom even when its key is that of a built-in.
    return Personality{*name, *display, *description, *prompt, false};
}

void write_out(const std::string& text) { std::cout << text << std::flush; }

}  // namespace

PersonalityRegistry PersonalityRegistry::load_from(const std::optional<fs::path>& dir) {
    PersonalityRegistry registry;
    for (const auto& b : kBuiltIns)
        registry.entries_[b.key] = Personality{b.key, b.display_name, b.description, b.system_prompt, true};
    // Without a directory the built-ins alone make a complete registry.
    if (!dir) return registry;

    std::error_code ec;
    // The error_code form keeps a missing directory, the normal case for a user without custom
    // files, from throwing.
    fs::directory_iterator it(*dir, ec);
    if (ec) return registry;
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error partway ends the scan, but the files gathered so far are still loaded.
        if (ec) break;
        auto ext = file_extension(it->path());
        if (ext && *ext == "toml") files.push_back(it->path());
    }
    // Directory order is unspecified, and the last file with a given key wins, so sorting makes
    // the winner predictable: if a.toml and b.toml both name "pirate", the one from b.toml stays.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    // std::move is only a cast here, so p->key is still intact when it is read as the subscript;
    // the strings leave *p in the assignment itself. The whole entry is replaced, including its
    // builtin flag.
    for (const auto& file : files)
        if (auto p = read_personality_file(file)) registry.entries_[p->key] = std::move(*p);
    return registry;
}

PersonalityRegistry PersonalityRegistry::load() { return load_from(user_personalities_dir()); }

// The map is keyed by std::string with the default hash, so the view is copied into a string for
// the lookup. The pointer belongs to the registry and must not be used after it is gone.
const Personality* PersonalityRegistry::find(std::string_view key) const {
    auto it = entries_.find(std::string(key));
    return it == entries_.end() ? nullptr : &it->second;
}

// A user file named "assistant" replaces the fallback too. On a registry that no load has filled,
// at() throws std::out_of_range.
const Personality& PersonalityRegistry::get(std::string_view key) const {
    if (const Personality* p = find(key)) return *p;
    return entries_.at("assistant");
}

// An unordered_map has no useful order, so both groups are sorted before they are joined.
std::vector<const Personality*> PersonalityRegistry::list() const {
    std::vector<const Personality*> builtins, custom;
    // A built-in replaced by a file has builtin false and moves to the custom group: with a user
    // file for "orlix", six built-ins come first and "orlix" follows among the custom entries.
    for (const auto& [key, p] : entries_) (p.builtin ? builtins : custom).push_back(&p);
    std::sort(builtins.begin(), builtins.end(), [](const Personality* a, const Personality* b) {
        return builtin_position(a->key) < builtin_position(b->key);
    });
    std::sort(custom.begin(), custom.end(), [](const Personality* a, const Personality* b) { return a->key < b->key; });
    builtins.insert(builtins.end(), custom.begin(), custom.end());
    return builtins;
}

// Without HOME the path is relative, so it depends on the working directory of the process.
fs::path user_personalities_dir() {
    auto home = env_text("HOME");
    return fs::path(home ? *home : ".") / ".kq" / "personalities";
}

// The comparison is on the configured text, before any lookup. "assistant" therefore costs no
// directory read, while an unknown key passes the test and gets the fallback entry's prompt in
// front of the task prompt.
std::string personality_prefixed_prompt(const std::string& configured, std::string_view task_prompt) {
    if (configured == "assistant") return std::string(task_prompt);
    auto registry = PersonalityRegistry::load();
    // get() returns a reference into the local registry; the concatenation copies the text before
    // the registry is destroyed.
    return registry.get(configured).system_prompt + "\n\n" + std::string(task_prompt);
}

void run_personality_list(const PersonalityRegistry& registry, std::string_view active_key) {
    auto entries = registry.list();
    std::string out = std::to_string(entries.size()) + " personalities available:\n\n";
    for (const Personality* p : entries) {
        std::string key = p->key;
        // Width is counted in characters rather than bytes, so a non-ASCII key still lines up.
        // "orlix" gets 15 spaces; a key of 20 or more characters gets none and pushes its
        // description to the right.
        size_t width = support::utf8_length(key);
        if (width < 20) key.append(20 - width, ' ');
        // The two extra spaces after "[custom]" bring it to the 10 columns of "[built-in]".
        out += "  " + std::string(p->builtin ? "[built-in]" : "[custom]  ") + " " + key + " " + p->description;
        // Compares the stored key, since the local copy is padded by now. If the active key
        // matches no entry, no row is marked.
        if (p->key == active_key) out += " ← active";
        out += "\n";
    }
    out += "\nTo switch: set `personality.name` in ~/.kq/assist.toml\n"
           "Custom personalities: place .toml files in ~/.kq/personalities/\n";
    write_out(out);
}

// Looks up with find() rather than get(), so a mistyped key is reported instead of showing the
// assistant's prompt.
bool run_personality_show(const PersonalityRegistry& registry, std::string_view key) {
    const Personality* p = registry.find(key);
    if (!p) {
        std::cerr << "Personality '" << key << "' not found.\n"
                  << "Run `kq-assist personality list` to see available personalities.\n";
        return false;
    }
    std::string prompt = "  ";
    // Indents every line of the prompt by two spaces: "a\nb" becomes "  a\n  b".
    for (char c : p->system_prompt) {
        prompt += c;
        if (c == '\n') prompt += "  ";
    }
    write_out(std::string(p->builtin ? "Built-in" : "Custom") + " personality: " + p->display_name + "\n" +
              "Name:         " + p->key + "\n" + "Description:  " + p->description + "\n\nSystem Prompt:\n" + prompt +
              "\n");
    return true;
}

// "deep-thought" becomes "Deep Thought". Only the first character of a piece changes; the rest is
// copied as it is.
std::string display_name_for(std::string_view name) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t dash = name.find('-', start);
        std::string_view piece = name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
        // The space depends on the position, not on the output so far, so empty pieces keep
        // theirs: "a--b" becomes "A  B" with two spaces.
        if (start) out += ' ';
        if (!piece.empty()) {
            // The first character (one whole UTF-8 sequence) through the full upper-case mapping.
            auto lead = static_cast<unsigned char>(piece[0]);
            // Sequence length from the lead byte: 0xC3, which starts "é", gives 2. A stray
            // continuation byte counts as 1.
            size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            // Needed for a sequence cut short at the end of the piece: a lone 0xC3 asks for 2
            // bytes, and piece.substr(2) on a 1-byte piece would throw.
            n = std::min(n, piece.size());
            std::string_view first = piece.substr(0, n);
            // An invalid sequence is copied through unchanged.
            out += support::is_valid_utf8(first) ? support::to_upper(first) : std::string(first);
            out += piece.substr(n);
        }
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    return out;
}

// Writes all four keys that read_personality_file requires, so the file loads even before it is
// edited; dropping one would make the loader skip it silently. The two values built from the name
// are written as TOML basic strings. TOML drops the line break right after the opening triple
// quotes, so the prompt starts at "You are".
std::string personality_template(const std::string& name) {
    auto basic = [](std::string_view text) {
        std::string out;
        support::append_toml_basic_string(out, text);
        return out;
    };
    return "# Custom personality for kq-assist\n"
           "# Place this file in ~/.kq/personalities/" +
           name +
           ".toml\n"
           "\n"
           "[personality]\n"
           "name = " +
           basic(name) +
           "\n"
           "display_name = " +
           basic(display_name_for(name)) +
           "\n"
           "description = \"A custom personality for the KQ engine assistant\"\n"
           "system_prompt = \"\"\"\n"
           "You are a helpful assistant for the Zandrel game engine.\n"
           "Replace this prompt with your personality's voice and instructions.\n"
           "\n"
           "When answering questions:\n"
           "- Be helpful and accurate\n"
           "- Keep responses concise\n"
           "- Focus on practical solutions\n"
           "\n"
           "If you don't know something, say so clearly.\n"
           "\"\"\"\n";
}

// The name is not compared with the built-in keys, so creating "orlix" writes a file that replaces
// that built-in at the next load.
support::Result<bool> run_personality_create(const std::string& name) {
    // The name becomes a file name: one plain component, nothing that climbs
    // out of the directory or names another one.
    if (const char* problem = support::path_component_problem(name))
        return support::Error("invalid personality name '" + name + "': " + problem +
                              " (a personality name becomes one file name)");
    const fs::path dir = user_personalities_dir();
    std::error_code ec;
    // Creates missing parents such as .kq as well; a directory that already exists is not an
    // error.
    fs::create_directories(dir, ec);
    if (ec)
        return support::Error(support::os_error_text(ec.value()))
            .context("Failed to create personalities dir: " + support::display_path(dir));
    const fs::path target = dir / (name + ".toml");
    // Shared by the early check and the creation step, so both report an existing file in the same
    // way.
    auto already_exists = [&] {
        std::cerr << "Personality file already exists: " << support::display_path(target) << "\n"
                  << "Edit it directly, or delete it first.\n";
        return false;
    };
    // Catches the common case early but guarantees nothing, as a file can still appear before the
    // one below is created.
    if (support::path_exists(target)) return already_exists();
    // Created exclusively: an existing file, or a link planted at the target,
    // is never written through. The file appears whole or not at all, so a
    // failure or a kill never leaves an empty personality file behind.
    auto created = support::create_file_atomic(target, personality_template(name));
    if (!created)
        return std::move(created).error().context("Failed to write personality file: " + support::display_path(target));
    // A result that holds false is no failure: the target came into being after the check above.
    if (!*created) return already_exists();
    write_out("Created personality template: " + support::display_path(target) + "\n" +
              "Edit the file to define your personality, then use it with:\n" + "  personality.name = \"" + name +
              "\" in ~/.kq/assist.toml\n");
    return true;
}

// Goes to standard error, keeping standard output free for the answer. The flush comes before the
// sleep so the text is visible during the pause.
void DeepThought::print_loading() {
    std::cerr << "Deep Thought is pondering your question...\n(7.5 million years elapsed)\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    std::cerr << "\n" << std::flush;
}

// Blocks for 750 ms of its own, so calling this after print_loading takes at least 1.5 seconds in
// total.
std::string DeepThought::ponder(std::string_view /*question*/) {
    std::this_thread::sleep_for(std::chrono::milliseconds(750));
    return "42.";
}

}  // namespace kq::assist

/*
 * Works out which paths in an output directory, and which entry names in an archive of it, would
 * collide; it reads the file system but writes nothing. A LandingPlan is filled first through
 * add_existing, add_file and add_tree, which gather paths relative to the directory. The two
 * checks then compare what was gathered, so they see only what was added before them. Paths are
 * kept as raw bytes; archive_path converts them for comparing entry names, and shown_path escapes
 * them for messages.
 */
#include "support/landing.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace support {

namespace fs = std::filesystem;

namespace {

Error os_error(const std::error_code& ec) { return Error(os_error_text(ec.value())); }

// Every file below `dir` (a directory by its own type, links not followed
// into) by path below it joined with "/", after `prefix`; every directory
// below it into `dirs`, empty ones included.
Status list_tree(const fs::path& dir, const std::string& prefix, std::vector<std::string>& files,
                 std::vector<std::string>& dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = prefix + entry.path().filename().native();
        // symlink_status describes the entry itself, so a link to a directory is listed as a file
        // and the recursion cannot go round a cycle of links.
        auto type = entry.symlink_status(ec);
        if (ec) return os_error(ec);
        if (fs::is_directory(type)) {
            dirs.push_back(name);
            // The name plus "/" is the prefix for the level below: from an empty prefix, file c in
            // a/b is listed as "a/b/c".
            if (auto st = list_tree(entry.path(), name + "/", files, dirs); !st) return st;
        } else {
            files.push_back(std::move(name));
        }
    }
    // A failed open or step also ends the loop, so only the error code tells a broken listing from
    // a finished one. The two lists may hold part of the tree by then.
    if (ec) return os_error(ec);
    return {};
}

}  // namespace

std::string shown_path(std::string_view raw) {
    std::string out;
    while (!raw.empty()) {
        // Each turn copies a valid stretch and then escapes one bad byte, so the bytes a, 0xFF, b
        // come out as a\xFFb. A turn without a valid stretch still drops one byte, which is why
        // the loop ends.
        const size_t good = utf8_valid_prefix(raw);
        out.append(raw.substr(0, good));
        raw.remove_prefix(good);
        if (raw.empty()) break;
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw.front()));
        raw.remove_prefix(1);
    }
    return out;
}

// "/" is never part of a sequence, so converting the whole path converts
// each component.
std::string archive_path(std::string_view raw) { return utf8_lossy(raw); }

Status check_module_size(const fs::path& module) {
    struct stat st{};
    // stat follows links, so a link is judged by the size of its target. Anything but a regular
    // file passes, and so does a size equal to the limit.
    if (::stat(module.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= kModuleReadLimit) return {};
    return Error(fmt::format("the module {} is too large ({} bytes; the limit is {} bytes)", module.string(), size,
                             kModuleReadLimit));
}

LandingPlan::LandingPlan(fs::path dir, std::string dir_word, std::string run_word)
    : dir_(std::move(dir)), dir_word_(std::move(dir_word)), run_word_(std::move(run_word)) {}

Status LandingPlan::add_existing() {
    std::error_code ec;
    if (!fs::is_directory(fs::status(dir_, ec))) return {};
    std::vector<std::string> files, dirs;
    if (auto st = list_tree(dir_, "", files, dirs); !st) return st;
    existing_files_.insert(files.begin(), files.end());
    // Assigned rather than emplaced, so a directory that add_tree registered first is still marked
    // as existing; the order of the add calls does not change the mark.
    for (auto& d : dirs) directories_[std::move(d)] = true;
    return {};
}

Status LandingPlan::add_file(const std::string& raw, const std::string& from) {
    // emplace leaves an entry that is there untouched, so `at` still names the first source and
    // the message can give both.
    auto [at, fresh] = new_files_.emplace(raw, from);
    if (!fresh)
        return Error(fmt::format("{} and {} would both be copied to {}", at->second, from, (dir_ / raw).string()));
    return {};
}

Status LandingPlan::add_tree(const fs::path& source, const std::string& raw) {
    std::vector<std::string> files, dirs;
    directories_.emplace(raw, false);  // one there already stays marked so
    if (auto st = list_tree(source, raw + "/", files, dirs); !st) return st;
    // The source kept for each file is the root of the tree, so a later clash in add_file names
    // the tree and not the single file.
    for (auto& f : files) new_files_.emplace(std::move(f), source.string());
    for (auto& d : dirs) directories_.emplace(std::move(d), false);
    return {};
}

std::set<std::string> LandingPlan::all_files() const {
    // A path that exists and is also copied by the run appears once, so replacing a file is not a
    // clash.
    std::set<std::string> files = existing_files_;
    for (const auto& [raw, from] : new_files_) files.insert(raw);
    return files;
}

Status LandingPlan::check_directory() const {
    const auto there = [&](bool already) {
        return already ? "in the " + dir_word_ : "copied by " + run_word_;
    };
    for (const auto& raw : all_files()) {
        auto dir = directories_.find(raw);
        if (dir == directories_.end()) continue;
        return Error(fmt::format(
            "the file \"{}\" ({}) and the directory \"{}\" ({}) would both be at {}; remove or rename one of them",
            shown_path(raw), there(existing_files_.count(raw) > 0), shown_path(raw), there(dir->second),
            (dir_ / raw).string()));
    }
    return {};
}

Status LandingPlan::check_archive(std::string_view prefix, const fs::path& zip, bool directory_entries) const {
    const std::set<std::string> files = all_files();

    // Each file's archive name, and each directory's, with the path it came from.
    std::map<std::string, std::string> entries, directories;
    for (const auto& raw : files) {
        const std::string name = archive_path(raw);
        // The names a\xFE and a\xFF both convert to a followed by U+FFFD. The second emplace then
        // fails, with `at` holding the raw path of the first.
        auto [at, fresh] = entries.emplace(name, raw);
        if (!fresh)
            return Error(fmt::format("\"{}\" and \"{}\" in the {} would both be stored as \"{}/{}\" in {}",
                                     shown_path(at->second), shown_path(raw), dir_word_, prefix, name, zip.string()));
        // For "a/b/c" this adds "a" and "a/b". Repeats are expected, as many files share a parent,
        // so a failed emplace is not an error here.
        if (!directory_entries)
            for (size_t slash = raw.find('/'); slash != std::string::npos; slash = raw.find('/', slash + 1))
                directories.emplace(archive_path(std::string_view(raw).substr(0, slash)), raw.substr(0, slash));
    }
    if (directory_entries) {
        for (const auto& [raw, already] : directories_) {
            const std::string name = archive_path(raw);
            auto [at, fresh] = directories.emplace(name, raw);
            if (!fresh)
                return Error(fmt::format(
                    "the directories \"{}\" and \"{}\" in the {} would both be stored as \"{}/{}/\" in {}",
                    shown_path(at->second), shown_path(raw), dir_word_, prefix, name, zip.string()));
        }
    }
    for (const auto& [name, raw] : entries) {
        auto dir = directories.find(name);
        // Equal raw paths mean one path is both file and directory, which is what check_directory
        // reports; here only names that became equal by conversion count.
        if (dir != directories.end() && dir->second != raw)
            return Error(fmt::format(
                "the file \"{}\" and the directory \"{}\" in the {} would both be stored as \"{}/{}\" in {}",
                shown_path(raw), shown_path(dir->second), dir_word_, prefix, name, zip.string()));
    }
    return {};
}

}  // namespace support

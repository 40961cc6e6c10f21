/*
 * Works out file names, picks temporary names for a change of several files, makes directories and
 * words the errors. choose_temporaries writes its choice into the list of files, trying the name
 * from tmp_path_for before the others it makes up. replace_error reads the names back from such a
 * list, so it needs the list that the failed change used. The functions keep no state between
 * calls.
 */
#include "util.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>

#include "support/fs.hpp"
#include "support/path_component.hpp"
#include "support/utf8.hpp"

namespace kq::registry {

std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path) {
    const std::string& s = path.native();
    std::string_view last;
    bool have = false;
    size_t i = 0;
    // Runs up to i == s.size(), where the rest is empty and is skipped, so a trailing slash adds
    // nothing: "a/b/" and "a/b/." both give "b". A ".." does count as a part, so "a/.." is refused
    // after the loop.
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos) j = s.size();
        std::string_view part(s.data() + i, j - i);
        if (!part.empty() && part != ".") {
            last = part;
            have = true;
        }
        i = j + 1;
    }
    if (!have || last == "..") return std::nullopt;
    return std::filesystem::path(std::string(last));
}

std::filesystem::path tmp_path_for(const std::filesystem::path& path) {
    std::filesystem::path out = path;
    out.replace_extension("tmp");
    return out;
}

void choose_temporaries(std::vector<support::FileReplacement>& files) {
    // Names compared as the change itself compares them.
    std::vector<std::string> used;
    auto name_of = [](const std::filesystem::path& path) { return path.lexically_normal().string(); };
    auto is_used = [&](const std::filesystem::path& path) {
        return std::find(used.begin(), used.end(), name_of(path)) != used.end();
    };
    // The targets are reserved before the first choice, so a temporary cannot take the name of a
    // file later in the list. With plugin.toml and plugin.wasm, the first gets plugin.tmp and the
    // second has to move on to the tmp_sibling name.
    for (const auto& file : files) used.push_back(name_of(file.target));
    for (auto& file : files) {
        std::vector<std::filesystem::path> candidates;
        if (!file.temp.empty()) candidates.push_back(file.temp);
        candidates.push_back(tmp_path_for(file.target));
        candidates.push_back(support::tmp_sibling(file.target));
        std::filesystem::path chosen;
        for (const auto& candidate : candidates) {
            if (!is_used(candidate)) {
                chosen = candidate;
                break;
            }
        }
        // An empty path means that no candidate was free. The loop ends because `used` is finite
        // and the number gives a new name each time.
        for (unsigned n = 1; chosen.empty(); ++n) {
            std::filesystem::path numbered = file.target;
            numbered += "." + std::to_string(n) + ".tmp";
            if (!is_used(numbered)) chosen = std::move(numbered);
        }
        file.temp = std::move(chosen);
        used.push_back(name_of(file.temp));
    }
}

std::filesystem::path current_dir_or_dot() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec || cwd.empty()) return ".";
    return cwd;
}

support::Status check_dir_name(std::string_view field, std::string_view value) {
    const char* why = support::path_component_problem(value);
    if (why == nullptr) return {};
    std::string shown = support::utf8_lossy(value);
    // A NUL would end the message early wherever it is read as a C string.
    for (auto& c : shown)
        if (c == '\0') c = '?';
    return support::Error("unusable plugin " + std::string(field) + " '" + shown +
                          "': " + why + ", so it cannot be used as a directory name");
}

support::Status create_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};  // the current directory
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return support::Error(support::os_error_text(ec.value()));
    return {};
}

support::Error replace_error(const std::vector<support::FileReplacement>& files,
                             const support::ReplaceFailure& failure) {
    // `at` throws for an index outside the list and runs before the step is looked at, so
    // failure.file must be valid even for Journal and Sync, whose texts use failure.path.
    const auto& file = files.at(failure.file);
    switch (failure.step) {
        case support::ReplaceStep::Write:
            return failure.error.context("writing " + support::display_path(file.temp));
        case support::ReplaceStep::Replace:
            return failure.error.context("renaming " + support::display_path(file.temp) + " to " +
                                         support::display_path(file.target));
        case support::ReplaceStep::Journal:
            return failure.error.context("writing " + support::display_path(failure.path));
        case support::ReplaceStep::Sync: break;
    }
    return failure.error.context("flushing directory " + support::display_path(failure.path));
}

}  // namespace kq::registry

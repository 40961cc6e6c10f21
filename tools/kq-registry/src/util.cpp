#include "util.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::registry {

support::Result<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) return support::Error("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return support::Error("invalid digit found in string");
    std::uint64_t value = 0;
    // Left to right, as the digits come: a bad digit or an overflow is
    // reported where it is met first.
    for (char c : digits) {
        if (c < '0' || c > '9') return support::Error("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10)
            return support::Error("number too large to fit in target type");
        value = value * 10 + d;
    }
    return value;
}

std::optional<std::filesystem::path> file_name_of(const std::filesystem::path& path) {
    const std::string& s = path.native();
    std::string_view last;
    bool have = false;
    size_t i = 0;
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

std::filesystem::path current_dir_or_dot() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec || cwd.empty()) return ".";
    return cwd;
}

support::Status check_dir_name(std::string_view field, std::string_view value) {
    std::string why;
    if (value.empty()) why = "it is empty";
    else if (value == "." || value == "..") why = "it is \".\" or \"..\"";
    else if (value.find('/') != std::string_view::npos) why = "it contains \"/\"";
    else if (value.find('\\') != std::string_view::npos) why = "it contains \"\\\"";
    else if (value.find('\0') != std::string_view::npos) why = "it contains a NUL character";
    if (why.empty()) return {};
    std::string shown = support::utf8_lossy(value);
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

}  // namespace kq::registry

#include "writer.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "parallel.hpp"
#include "support/crypto.hpp"
#include "support/fs.hpp"

namespace kq::apidocs {

namespace fs = std::filesystem;

namespace {

struct Section {
    const char* heading;
    GuideEntryKind kind;
};
constexpr Section kSections[] = {
    {"## Structs", GuideEntryKind::Struct},   {"## Enums", GuideEntryKind::Enum},
    {"## Traits", GuideEntryKind::Trait},     {"## Functions", GuideEntryKind::Fn},
    {"## Type Aliases", GuideEntryKind::Type}, {"## Constants", GuideEntryKind::Const},
};

std::string module_page(const GuideModule& module) {
    const auto parts = module_parts(module.name);
    std::string page = "# " + std::string(parts.rest) + "\n\n";
    page += "**Source:** `" + support::display_path(module.path) + "`\n\n";
    for (const auto& section : kSections) {
        bool heading = false;
        for (const auto& entry : module.entries) {
            if (entry.kind != section.kind) continue;
            if (!heading) page += std::string(section.heading) + "\n\n";
            heading = true;
            page += render_markdown_item(entry);
        }
    }
    return page;
}

std::string namespace_page(const std::string& ns, const std::vector<EventKind>& kinds) {
    std::string page = "# " + ns + " Events\n\n";
    page += "Event namespace `" + ns + "` \xE2\x80\x94 " + std::to_string(kinds.size()) + " event kind(s) discovered.\n\n";
    page += "| Event | Source | Line |\n|-------|--------|------|\n";
    for (const auto& k : kinds)
        page += "| `" + k.kind + "` | `" + support::display_path(k.file) + "` | " + std::to_string(k.line) + " |\n";
    page += "\n";
    return page;
}

}  // namespace

namespace {

constexpr size_t kPageBuffer = size_t{1} << 20;

}  // namespace

PageFile::PageFile(fs::path target) : target_(std::move(target)), temp_(support::tmp_sibling(target_)) {
    // O_NOFOLLOW: a link planted at the temporary's name is not written through.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) error_ = support::Error(support::os_error_text(errno));
}

PageFile::~PageFile() { discard(); }

void PageFile::fail(int err) {
    if (!error_) error_ = support::Error(support::os_error_text(err));
    buffer_.clear();
    buffer_.shrink_to_fit();
}

void PageFile::discard() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
}

bool PageFile::write_out(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fail(n < 0 ? errno : EIO);
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool PageFile::flush() {
    if (!write_out(buffer_)) return false;
    buffer_.clear();
    return true;
}

bool PageFile::append(std::string_view text) {
    if (error_) return false;
    // Small pieces are gathered; large ones go out as they are.
    if (buffer_.size() + text.size() < kPageBuffer) {
        buffer_.append(text);
        return true;
    }
    if (!flush()) return false;
    if (text.size() < kPageBuffer) {
        buffer_.append(text);
        return true;
    }
    return write_out(text);
}

support::Status PageFile::commit() {
    if (!error_) flush();
    if (!error_ && ::close(std::exchange(fd_, -1)) != 0) fail(errno);
    if (!error_) {
        // A page from an earlier run trades places with the new one in one
        // step, and then goes: renaming over it would make the file system
        // write the whole new page out at once (hundreds of milliseconds for
        // a large page); where trading places is not supported, the rename.
        struct stat st{};
        bool placed = false;
        if (::lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
                ::unlink(temp_.c_str());
                placed = true;
            } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                fail(errno);
            }
        }
        if (!error_ && !placed && ::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    }
    if (error_) {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        ::unlink(temp_.c_str());
        return support::Error("Failed to write " + support::display_path(target_) + ": " + error_->message());
    }
    return {};
}

namespace {

// Writes `text` over the page at `path` where it is, when that is a regular
// file of one name that can be opened for writing: true when done, with
// `status` telling how it went. False leaves the page alone.
bool write_over(const fs::path& path, std::string_view text, support::Status& status) {
    // O_NOFOLLOW, O_NONBLOCK: a link or a FIFO at the page's name is left
    // to the other way, and never waited on. (Not O_TRUNC: a file of several
    // names is left whole for the other way too.)
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    support::UniqueFd closer(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    // The earlier page goes before anything is written, so a failed write
    // can leave the start of the new page but never the old one's end after
    // it. One byte of it is kept, which the first byte written replaces: a
    // file cut to nothing makes the file system flush it when it is closed
    // (hundreds of milliseconds over thousands of pages). When the earlier
    // page cannot be cut, it stays whole.
    int err = 0;
    const off_t keep = text.empty() ? 0 : 1;
    if (st.st_size > keep && ::ftruncate(fd, keep) != 0) err = errno;
    const bool cut = !err;
    size_t written = 0;
    while (!err && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // Nothing written: the byte kept goes too.
    if (err && cut && written == 0 && st.st_size > 0) (void)::ftruncate(fd, 0);
    if (::close(closer.release()) != 0 && !err) err = errno;
    if (err)
        status = support::Error("Failed to write " + support::display_path(path) + ": " + support::os_error_text(err));
    return true;
}

}  // namespace

support::Status write_page(const fs::path& path, std::string_view text) {
    // A page from an earlier run is written over where it is: a new file
    // takes the lock of the directory (which every page writer shares) to
    // remove the old name and again to make the new one, and thousands of
    // pages then wait on one another.
    support::Status status;
    if (write_over(path, text, status)) return status;
    // Otherwise the page is written as a new file; a regular file of several
    // names there is removed first, so its other names keep what they held.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    if (auto written = support::write_file(path, text); !written)
        return support::Error("Failed to write " + support::display_path(path) + ": " + written.error().message());
    return {};
}

ModuleParts module_parts(std::string_view name) {
    size_t slash = name.find('/');
    if (slash == std::string_view::npos) return {"kernel", name};
    return {name.substr(0, slash), name.substr(slash + 1)};
}

std::string module_stem(std::string_view rest) {
    std::string stem(rest);
    for (char& c : stem)
        if (c == '/') c = '_';
    return stem;
}

std::vector<std::string> module_page_stems(const std::vector<std::string_view>& names) {
    // Keys are "<group>/<stem>": a group word holds no "/".
    auto key = [](std::string_view group, std::string_view stem) {
        std::string k(group);
        k += '/';
        k += stem;
        return k;
    };
    std::vector<std::string> stems;
    stems.reserve(names.size());
    std::unordered_set<std::string> natural;
    natural.reserve(names.size());
    for (const auto name : names) {
        const auto parts = module_parts(name);
        stems.push_back(module_stem(parts.rest));
        natural.insert(key(parts.group, stems.back()));
    }
    std::unordered_set<std::string> taken;
    taken.reserve(names.size());
    // Per shared stem, the number to try next: numbers passed over stay taken.
    std::unordered_map<std::string, size_t> next;
    for (size_t i = 0; i < names.size(); ++i) {
        const auto group = module_parts(names[i]).group;
        std::string own = key(group, stems[i]);
        if (taken.insert(own).second) continue;
        size_t& n = next.try_emplace(std::move(own), 2).first->second;
        for (;; ++n) {
            std::string stem = stems[i] + "~" + std::to_string(n);
            std::string k = key(group, stem);
            if (natural.contains(k) || !taken.insert(std::move(k)).second) continue;
            stems[i] = std::move(stem);
            ++n;
            break;
        }
    }
    return stems;
}

namespace {

bool plain_stem_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The longest stem written as it is: "events/<stem>.md" stays well inside
// the 255 bytes a file name may take.
constexpr size_t kLongestStem = 200;
// What is kept of a stem that is too long, before its digest.
constexpr size_t kCutStem = 160;

}  // namespace

std::string namespace_stem(std::string_view namespace_) {
    if (namespace_.size() <= kLongestStem && std::all_of(namespace_.begin(), namespace_.end(), plain_stem_byte))
        return std::string(namespace_);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string stem;
    for (char c : namespace_) {
        if (plain_stem_byte(c)) {
            stem += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            stem += '~';
            stem += kDigits[b >> 4];
            stem += kDigits[b & 15];
        }
    }
    if (stem.size() <= kLongestStem) return stem;
    // Cut between characters, never inside a "~XX".
    size_t cut = kCutStem;
    if (stem[cut - 1] == '~')
        cut -= 1;
    else if (stem[cut - 2] == '~')
        cut -= 2;
    stem.resize(cut);
    stem += "~~";
    stem += support::to_hex(support::sha256(namespace_)).substr(0, 32);
    return stem;
}

std::string render_markdown_item(const GuideEntry& entry) {
    std::string block = "### `";
    block += entry.name;
    block += "`\n\n```rust\n";
    block += entry.signature;
    block += "\n```\n\n";
    if (!entry.doc.empty()) {
        block += entry.doc;
        block += "\n\n";
    }
    block += "*Line " + std::to_string(entry.line) + "*\n\n---\n\n";
    return block;
}

support::Status write_all(const fs::path& out, const std::vector<GuideModule>& modules, const EventMap& events) {
    for (const char* dir : {"kernel", "sdk", "events"}) {
        std::error_code ec;
        fs::create_directories(out / dir, ec);
        if (ec)
            return support::Error("Failed to create " + support::display_path(out) + "/" + dir + ": " +
                                  support::os_error_text(ec.value()));
    }
    size_t items = 0;
    std::vector<std::string_view> names;
    names.reserve(modules.size());
    for (const auto& module : modules) {
        items += module.entries.size();
        names.push_back(module.name);
    }
    const std::vector<std::string> stems = module_page_stems(names);
    std::vector<fs::path> pages;
    pages.reserve(modules.size());
    for (size_t i = 0; i < modules.size(); ++i)
        pages.push_back(out / std::string(module_parts(names[i]).group) / (stems[i] + ".md"));
    // The pages are built and written on all cores; the first failure in
    // page order is the one reported, and no later page is begun once a
    // failure is known (on whichever thread it happened).
    std::string failure;  // the message of the first failure
    std::atomic<size_t> failed_at{SIZE_MAX};  // the first page known to have failed
    run_in_order<int>(
        modules.size(),
        [&](size_t i, int&) -> std::string {
            if (i > failed_at.load()) return {};
            auto st = write_page(pages[i], module_page(modules[i]));
            if (st) return {};
            for (size_t seen = failed_at.load(); i < seen && !failed_at.compare_exchange_weak(seen, i);) {
            }
            return st.error().message();
        },
        [&](size_t, std::string&& message) {
            if (message.empty()) return true;
            failure = std::move(message);
            return false;
        });
    if (!failure.empty()) return support::Error(failure);
    size_t kinds = 0;
    for (const auto& [ns, list] : events) {
        kinds += list.size();
        if (auto st = write_page(out / "events" / (namespace_stem(ns) + ".md"), namespace_page(ns, list)); !st)
            return st;
    }

    std::string index = "# API Reference\n\nAuto-generated API documentation for the Zandrel engine.\n\n";
    for (const auto& [prefix, heading] : {std::pair{"kernel/", "## Kernel Modules"}, std::pair{"sdk/", "## SDK Modules"}}) {
        std::string lines;
        for (size_t i = 0; i < modules.size(); ++i) {
            if (!names[i].starts_with(prefix)) continue;
            const auto parts = module_parts(names[i]);
            lines += "- [" + std::string(parts.rest) + "](" + std::string(parts.group) + "/" + stems[i] +
                     ".md) \xE2\x80\x94 " + std::to_string(modules[i].entries.size()) + " item(s)\n";
        }
        if (!lines.empty()) index += std::string(heading) + "\n\n" + lines + "\n";
    }
    if (!events.empty()) {
        index += "## Event Namespaces\n\n";
        for (const auto& [ns, list] : events)
            index += "- [" + ns + "](events/" + namespace_stem(ns) + ".md) \xE2\x80\x94 " + std::to_string(list.size()) +
                     " event(s)\n";
        index += "\n";
    }
    index += "---\n\n*" + std::to_string(modules.size()) + " modules, " + std::to_string(items) + " API items, " +
             std::to_string(events.size()) + " event namespaces, " + std::to_string(kinds) + " event kinds.*\n";
    return write_page(out / "index.md", index);
}

}  // namespace kq::apidocs

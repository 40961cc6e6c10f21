// The Markdown reference: one page per source module and per event
// namespace, and an index page, in the output directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events.hpp"
#include "scanner.hpp"
#include "support/error.hpp"

namespace kq::apidocs {

// A module name split at its first "/" (a name without one is in "kernel").
struct ModuleParts {
    std::string_view group;
    std::string_view rest;
};
ModuleParts module_parts(std::string_view name);

// The page stem of a module: the path with every "/" replaced by "_".
std::string module_stem(std::string_view rest);

// The page stems of the modules named `names` (group word, "/", path), in
// that order: each module's module_stem, except where several modules of one
// group share it (kernel/a/b and kernel/a_b, or one name from two files).
// The first of those keeps it; each later one takes the stem followed by
// "~2", "~3", ... (the smallest number giving a stem no other module of the
// group has, its own or assigned), so every module has a page of its own.
std::vector<std::string> module_page_stems(const std::vector<std::string_view>& names);

// The page stem of an event namespace. A namespace of ASCII letters, digits,
// "_" and "-" only is its own stem. In any other, each byte outside those is
// written "~" and two upper-case hexadecimal digits ("a.b" gives "a~2Eb"), so
// no stem holds "/" or is "." or "..": the page stays in events/, and two
// namespaces never share a page (no plain stem holds "~"; "~" and "." are
// left alone in links, so they lead to the page as it is named). A stem that
// would be too long for a file name is cut and ends in "~~" and 32 digits
// of the namespace's SHA-256.
std::string namespace_stem(std::string_view namespace_);

// A page written as it is produced: the text goes to a temporary sibling
// (the page's name with ".tmp" appended), which takes the page's place only
// when all of it is written. A failure leaves the page as it was and removes
// the temporary. Errors name the page: "Failed to write {}: {}".
class PageFile {
public:
    explicit PageFile(std::filesystem::path target);
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;
    ~PageFile();  // an uncommitted temporary is removed

    // False once anything failed (the text is then dropped).
    bool append(std::string_view text);
    // Writes what is buffered and puts the page in place.
    support::Status commit();

private:
    bool write_out(std::string_view data);
    bool flush();
    void fail(int err);
    void discard();

    std::filesystem::path target_, temp_;
    int fd_ = -1;
    std::string buffer_;
    std::optional<support::Error> error_;
};

// Writes one Markdown page whole ("Failed to write {}: {}" on failure); a
// regular file already there is replaced by a new one.
support::Status write_page(const std::filesystem::path& path, std::string_view text);

// The Markdown block of one item.
std::string render_markdown_item(const GuideEntry& entry);

// Writes the module pages, the namespace pages and index.md, in that order.
// Errors: "Failed to create {}/{}: {}" and "Failed to write {}: {}".
support::Status write_all(const std::filesystem::path& out, const std::vector<GuideModule>& modules,
                          const EventMap& events);

}  // namespace kq::apidocs

#include "writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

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

support::Status write_page(const fs::path& path, std::string_view text) {
    // A page from an earlier run is removed first and written as a new file:
    // truncating and rewriting thousands of files makes the file system
    // flush each one as it is closed, which made a second run many times
    // slower than the first.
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

std::string namespace_stem(std::string_view namespace_) {
    std::string stem(namespace_);
    for (char& c : stem) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (!keep) c = '_';
    }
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
    for (const auto& module : modules) {
        const auto parts = module_parts(module.name);
        items += module.entries.size();
        fs::path page = out / std::string(parts.group) / (module_stem(parts.rest) + ".md");
        if (auto st = write_page(page, module_page(module)); !st) return st;
    }
    size_t kinds = 0;
    for (const auto& [ns, list] : events) {
        kinds += list.size();
        if (auto st = write_page(out / "events" / (namespace_stem(ns) + ".md"), namespace_page(ns, list)); !st)
            return st;
    }

    std::string index = "# API Reference\n\nAuto-generated API documentation for the Zandrel engine.\n\n";
    for (const auto& [prefix, heading] : {std::pair{"kernel/", "## Kernel Modules"}, std::pair{"sdk/", "## SDK Modules"}}) {
        std::string lines;
        for (const auto& module : modules) {
            if (!std::string_view(module.name).starts_with(prefix)) continue;
            const auto parts = module_parts(module.name);
            lines += "- [" + std::string(parts.rest) + "](" + std::string(parts.group) + "/" + module_stem(parts.rest) +
                     ".md) \xE2\x80\x94 " + std::to_string(module.entries.size()) + " item(s)\n";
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

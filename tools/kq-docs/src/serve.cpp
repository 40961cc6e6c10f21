#include "serve.hpp"

#include <algorithm>
#include <iostream>
#include <set>
#include <system_error>

#include "guide.hpp"
#include "render.hpp"
#include "support/fs.hpp"
#include "support/http_server.hpp"
#include "support/number.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"
#include "validate.hpp"

namespace kq::docs {

namespace fs = std::filesystem;

namespace {

// The server listens on the loopback interface only: it serves the
// project's documents to this machine's browser, with no login.
constexpr const char* kBindHost = "127.0.0.1";
constexpr const char* kHtmlType = "text/html; charset=utf-8";

// One selector with its declarations, written on several lines or on one.
struct CssRule {
    const char* selector;
    std::vector<const char*> declarations;
    bool multi_line;
};

std::string stylesheet() {
    const std::vector<CssRule> rules = {
        {"*", {"margin: 0", "padding: 0", "box-sizing: border-box"}, false},
        {"body",
         {"background: #1a1a2e", "color: #e0e0e0", "font-family: 'Segoe UI', system-ui, sans-serif", "display: flex",
          "min-height: 100vh"},
         true},
        {"nav",
         {"width: 240px", "background: #16213e", "padding: 1.5rem 1rem", "position: fixed", "top: 0", "left: 0",
          "height: 100vh", "overflow-y: auto", "border-right: 1px solid #0f3460"},
         true},
        {".nav-title",
         {"font-size: 1.2rem", "font-weight: bold", "color: #4fc3f7", "margin-bottom: 1.5rem",
          "padding-bottom: 0.5rem", "border-bottom: 1px solid #0f3460"},
         true},
        {".nav-section",
         {"font-size: 0.85rem", "color: #888", "text-transform: uppercase", "margin-top: 1rem",
          "margin-bottom: 0.5rem"},
         true},
        {".nav-item",
         {"display: block", "color: #b0bec5", "text-decoration: none", "padding: 0.3rem 0.5rem",
          "border-radius: 4px", "font-size: 0.9rem"},
         true},
        {".nav-item:hover", {"background: #0f3460", "color: #4fc3f7"}, false},
        {"main", {"margin-left: 240px", "padding: 2rem 3rem", "max-width: 900px", "flex: 1"}, true},
        {"h1", {"color: #4fc3f7", "margin: 1.5rem 0 1rem", "font-size: 1.8rem"}, false},
        {"h2", {"color: #81d4fa", "margin: 1.2rem 0 0.8rem", "font-size: 1.4rem"}, false},
        {"h3", {"color: #b3e5fc", "margin: 1rem 0 0.6rem", "font-size: 1.1rem"}, false},
        {"p", {"margin: 0.6rem 0", "line-height: 1.6"}, false},
        {"ul, ol", {"margin: 0.5rem 0 0.5rem 1.5rem"}, false},
        {"li", {"margin: 0.3rem 0"}, false},
        {"blockquote",
         {"border-left: 3px solid #4fc3f7", "padding: 0.5rem 1rem", "margin: 0.8rem 0", "color: #b0bec5",
          "font-style: italic"},
         true},
        {"pre",
         {"background: #0d1117", "padding: 1rem", "border-radius: 6px", "overflow-x: auto", "margin: 0.8rem 0"},
         true},
        {"code", {"font-family: 'Fira Code', 'Consolas', monospace", "font-size: 0.9em"}, true},
        {"p code, li code", {"background: #0d1117", "padding: 0.15rem 0.4rem", "border-radius: 3px"}, true},
        {"table", {"border-collapse: collapse", "margin: 0.8rem 0", "width: 100%"}, true},
        {"th, td", {"border: 1px solid #0f3460", "padding: 0.5rem 0.8rem", "text-align: left"}, true},
        {"th", {"background: #16213e", "color: #4fc3f7"}, false},
        {"tr:nth-child(even)", {"background: rgba(15,52,96,0.3)"}, false},
        {"hr", {"border: none", "border-top: 1px solid #0f3460", "margin: 2rem 0"}, false},
        {"strong", {"color: #fff"}, false},
        {"em", {"color: #b0bec5"}, false},
        {".error", {"color: #ef5350"}, false},
    };
    std::string css = "\n";
    for (const auto& rule : rules) {
        css += rule.selector;
        if (rule.multi_line) {
            css += " {\n";
            for (const char* d : rule.declarations) css += std::string("    ") + d + ";\n";
            css += "}\n";
        } else {
            css += " {";
            for (const char* d : rule.declarations) css += std::string(" ") + d + ";";
            css += " }\n";
        }
    }
    return css;
}

const std::string& cached_stylesheet() {
    static const std::string css = stylesheet();
    return css;
}

// The names of `dir`'s readable entries with the extension, in byte order;
// nothing when it cannot be listed.
std::vector<std::string> sorted_names(const fs::path& dir, std::string_view extension) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (has_extension(name, extension)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Whether the page's id of `name` leads back to it alone: a lower-case name
// whose only dot starts its extension ("a-b.md", not "a.b.md" or "A-b.md").
bool is_plain_anchor(const std::string& name) {
    return name.find('.') == name.rfind('.') && support::to_lower(name) == name;
}

// The ids of `names` (in their order), each its own: the id of the page's
// form (`prefix` and `anchor_id`) unless another name already has it; a
// plain name keeps it before all others, and the others that would share it
// get "-2", "-3", ... after it, in byte order. `taken` holds the ids given
// so far on the page.
std::vector<std::string> unique_ids(const std::vector<std::string>& names, std::string_view prefix,
                                    std::set<std::string>& taken) {
    std::vector<std::string> ids(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        std::string id = std::string(prefix) + anchor_id(names[i]);
        if (is_plain_anchor(names[i]) && taken.insert(id).second) ids[i] = std::move(id);
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (!ids[i].empty()) continue;
        const std::string base = std::string(prefix) + anchor_id(names[i]);
        std::string id = base;
        for (int n = 2; !taken.insert(id).second; ++n) id = base + "-" + std::to_string(n);
        ids[i] = std::move(id);
    }
    return ids;
}

// Adds the link of every file, and the section of every file that reads as
// UTF-8 text. File names are written escaped: a name may hold markup.
template <typename Body>
void add_entries(std::string& nav, std::string& content, std::set<std::string>& taken, const fs::path& dir,
                 std::string_view extension, std::string_view id_prefix, Body body) {
    const std::vector<std::string> raw_names = sorted_names(dir, extension);
    std::vector<std::string> names;
    for (const auto& raw_name : raw_names) names.push_back(support::utf8_lossy(raw_name));
    const std::vector<std::string> ids = unique_ids(names, id_prefix, taken);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string id = escape_html(ids[i]);
        nav += "<a href=\"#" + id + "\" class=\"nav-item\">" + escape_html(name) + "</a>\n";
        auto text = support::read_file(dir / raw_names[i]);
        if (!text || !support::is_valid_utf8(*text)) continue;
        content += "<section id=\"" + id + "\">\n";
        content += body(name, *text);
        content += "\n</section>\n<hr>\n";
    }
}

}  // namespace

std::string anchor_id(std::string_view file_name) {
    std::string dashed(file_name);
    std::replace(dashed.begin(), dashed.end(), '.', '-');
    return support::to_lower(dashed);
}

std::string build_index_page(const fs::path& project_dir) {
    std::string nav, content;
    std::set<std::string> taken;  // the page's ids
    std::error_code ec;
    const fs::path docs = project_dir / "docs";
    if (fs::is_directory(docs, ec))
        add_entries(nav, content, taken, docs, "md", "",
                    [](const std::string&, const std::string& text) { return markdown_to_html(text); });
    const fs::path specs = project_dir / "specs";
    if (fs::is_directory(specs, ec)) {
        nav += "<div class=\"nav-section\">Specs</div>\n";
        add_entries(nav, content, taken, specs, "toml", "spec-", [](const std::string& name, const std::string& text) {
            return toml_to_html_table(name, text);
        });
    }
    std::string page;
    page.reserve(nav.size() + content.size() + 4096);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>Quennet's Guide</title>\n<style>\n";
    page += cached_stylesheet();
    page += "\n</style>\n</head>\n<body>\n<nav>\n<div class=\"nav-title\">Quennet's Guide</div>\n";
    page += nav;
    page += "\n</nav>\n<main>\n";
    page += content;
    page += "\n</main>\n</body>\n</html>\n";
    return page;
}

std::string not_found_page() {
    return "<!DOCTYPE html>\n"
           "<html><head><title>404 \xE2\x80\x94 " +
           std::string(kMotto) +
           "</title></head>\n"
           "<body style=\"background:#1a1a2e;color:#e0e0e0;font-family:monospace;padding:2rem;text-align:center\">\n"
           "<h1>404 \xE2\x80\x94 Page Not Found</h1>\n"
           "<p>The Guide doesn't have an entry for that. Yet.</p>\n"
           "<p><a href=\"/\" style=\"color:#4fc3f7\">Return to the Guide</a></p>\n"
           "</body></html>\n";
}

support::Status serve_docs(std::uint16_t port) {
    // Every connection holds a descriptor, and the server caps its
    // connections below the soft limit of open files: raised to the hard
    // limit first, so that many idle clients do not keep others waiting.
    support::raise_open_file_limit();
    // Support's server with its defaults: deadlines for slow and idle
    // clients, bodies up to 1 MiB, keep-alive and pipelining; send failures
    // pass silently.
    support::http::Server server;
    if (auto bound = server.bind(kBindHost, port); !bound) return bound;
    // The port bound, which differs from the one asked for when that was 0.
    std::cout << "Quennet's Guide is serving on http://localhost:" << server.port() << "/\n"
              << "Press Ctrl+C to stop. " << kMotto << ".\n"
              << std::flush;
    // By the target alone, exactly as received; the page is built anew for
    // every request.
    server.run([](support::http::ServerRequest& request) {
        if (request.target == "/" || request.target == "/index.html")
            return support::http::ServerResponse{200, kHtmlType, build_index_page()};
        return support::http::ServerResponse{404, kHtmlType, not_found_page()};
    });
    return {};
}

int run_serve(const std::vector<std::string>& args) {
    std::uint16_t port = 4242;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (args[i] != "--port")
            return error_block("unknown option '" + args[i] + "'", "Run `kq-docs --help` for usage.");
        if (i + 1 >= args.size())
            return error_block("missing required value for `--port`", "Run `kq-docs serve --port 4242`.");
        auto value = support::parse_count(args[i + 1]);
        if (!value || *value > 65535)
            return error_block("invalid port '" + args[i + 1] + "'",
                               "Pass a valid port number, for example `kq-docs serve --port 4242`.");
        port = static_cast<std::uint16_t>(*value);
    }
    if (auto st = serve_docs(port); !st)
        return error_block("failed to serve docs: " + st.error().message(),
                           "Check whether the port is already in use, then retry with `kq-docs serve --port <port>`.");
    return 0;
}

}  // namespace kq::docs

/*
 * Builds one HTML page out of scanned modules and an event map. render_page makes the page as a
 * row of pieces (head with sidebar and totals, a section per module, a table per event namespace,
 * closing tags with the script) and passes them in that order to a callback. The two public
 * writers share it and differ in the callback: one appends to a string, the other to an output
 * file. Module sections are built on several threads but handed over on the calling one. Sidebar
 * links and section ids are made in separate functions and have to be derived alike, or the links
 * lead nowhere.
 */
#include "renderer.hpp"

#include "parallel.hpp"
#include "support/fs.hpp"
#include "support/html.hpp"
#include "support/unicode.hpp"
#include "writer.hpp"

namespace kq::apidocs {

namespace fs = std::filesystem;

namespace {

// The sidebar is fixed and takes no room in the layout, so the left margin of #content must equal
// its 260px width: change both together. The rule for narrow screens undoes both. The raw string
// ends at the delimiter CSS, so quotes and brackets inside need no escapes.
constexpr const char* kStylesheet = R"CSS(* { margin: 0; padding: 0; box-sizing: border-box; }
:root {
  --background: #0d1117;
  --sidebar-bg: #010409;
  --card-bg: #161b22;
  --text: #e6edf3;
  --text-secondary: #8b949e;
  --text-muted: #484f58;
  --accent: #58a6ff;
  --accent-hover: #79c0ff;
  --border: #21262d;
  --green: #3fb950;
  --yellow: #d29922;
  --red: #f85149;
  --purple: #a78bfa;
  --font: -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif;
  --mono: "JetBrains Mono", "Fira Code", "Cascadia Code", "Consolas", monospace;
}
body { background: var(--background); color: var(--text); font-family: var(--font); display: flex; min-height: 100vh; line-height: 1.6; }
#sidebar { width: 260px; min-width: 260px; background: var(--sidebar-bg); padding: 1.5rem 1rem; position: fixed; top: 0; left: 0; height: 100vh; overflow-y: auto; border-right: 1px solid var(--border); z-index: 10; }
.nav-title { font-size: 1.1rem; font-weight: 700; color: var(--accent); margin-bottom: 0.25rem; }
.nav-subtitle { font-size: 0.8rem; color: var(--text-muted); margin-bottom: 1.5rem; padding-bottom: 0.75rem; border-bottom: 1px solid var(--border); }
.nav-section { font-size: 0.75rem; font-weight: 600; color: var(--text-muted); text-transform: uppercase; letter-spacing: 0.05em; margin-top: 1.2rem; margin-bottom: 0.4rem; padding-left: 0.5rem; }
.nav-link { display: block; color: var(--text-secondary); text-decoration: none; padding: 0.25rem 0.5rem; border-radius: 6px; font-size: 0.85rem; transition: background 150ms ease, color 150ms ease; }
.nav-link:hover, .nav-link.active { background: var(--card-bg); color: var(--accent); }
#content { margin-left: 260px; padding: 2rem 3rem; max-width: 920px; flex: 1; }
h1 { color: var(--accent); font-size: 1.6rem; margin: 1.5rem 0 0.75rem; }
h1:first-child { margin-top: 0; }
h3 { color: var(--text); font-size: 1rem; margin: 1rem 0 0.5rem; }
.summary { color: var(--text-secondary); font-size: 0.95rem; }
.source-path { color: var(--text-muted); font-size: 0.85rem; margin-bottom: 1rem; }
.entry { background: var(--card-bg); border: 1px solid var(--border); border-radius: 8px; padding: 1rem 1.25rem; margin: 0.75rem 0; }
.badge { display: inline-block; background: var(--accent); color: var(--background); font-size: 0.7rem; font-weight: 700; padding: 0.1rem 0.4rem; border-radius: 4px; text-transform: uppercase; margin-right: 0.4rem; vertical-align: middle; }
pre { background: var(--background); border: 1px solid var(--border); padding: 0.75rem 1rem; border-radius: 6px; overflow-x: auto; margin: 0.5rem 0; }
code { font-family: var(--mono); font-size: 0.85em; }
.doc { color: var(--text-secondary); margin: 0.5rem 0; font-size: 0.9rem; line-height: 1.5; }
.line-ref { color: var(--text-muted); font-size: 0.75rem; }
table { border-collapse: collapse; margin: 0.75rem 0; width: 100%; }
th, td { border: 1px solid var(--border); padding: 0.5rem 0.75rem; text-align: left; font-size: 0.9rem; }
th { background: var(--card-bg); color: var(--accent); font-weight: 600; }
tr:nth-child(even) { background: rgba(22, 27, 34, 0.5); }
hr { border: none; border-top: 1px solid var(--border); margin: 2rem 0; }
::-webkit-scrollbar { width: 8px; }
::-webkit-scrollbar-track { background: var(--background); }
::-webkit-scrollbar-thumb { background: var(--border); border-radius: 4px; }
::-webkit-scrollbar-thumb:hover { background: var(--text-muted); }
@media (max-width: 768px) {
  #sidebar { width: 100%; height: auto; position: static; border-right: none; border-bottom: 1px solid var(--border); }
  #content { margin-left: 0; padding: 1rem; }
  body { flex-direction: column; }
}
)CSS";

// The listeners are attached to the links present when the script runs, so it has to come after
// the sidebar in the page.
constexpr const char* kScript =
    "<script>\n"
    "// Sidebar link highlighting\n"
    "document.querySelectorAll('.nav-link').forEach(a => {\n"
    "  a.addEventListener('click', () => {\n"
    "    document.querySelectorAll('.nav-link').forEach(l => l.classList.remove('active'));\n"
    "    a.classList.add('active');\n"
    "  });\n"
    "});\n"
    "</script>\n";

// Appends straight to the output, with no string made for each fragment. Apostrophes stay as they
// are, so an attribute filled through this must be in double quotes.
void esc(std::string& out, std::string_view text) {
    support::append_escaped_html(out, text, support::HtmlApostrophe::Keep);
}

// Drops one leading group prefix, as the sidebar heading already names the group: "kernel/mm/page"
// becomes "mm/page". The numbers 7 and 4 are the lengths of the prefixes and must change with
// them.
std::string label_of(std::string_view name) {
    if (name.starts_with("kernel/")) return std::string(name.substr(7));
    if (name.starts_with("sdk/")) return std::string(name.substr(4));
    return std::string(name);
}

}  // namespace

std::string escape_html(std::string_view text) { return support::escape_html(text, support::HtmlApostrophe::Keep); }

std::string slug_from_name(std::string_view name) {
    std::string dashed(name);
    // Going byte by byte is fine for UTF-8 names: the bytes of "/" and the blank do not occur
    // inside a longer sequence. "kernel/Page Table" ends up as "kernel-page-table". The result is
    // not escaped for HTML; callers here pass it through esc.
    for (char& c : dashed)
        if (c == '/' || c == ' ') c = '-';
    return support::to_lower(dashed);
}

namespace {

// The page from its start to the end of the overview section.
std::string page_head(const std::vector<GuideModule>& modules, const EventMap& events) {
    // The links are built before the page so that their size is known when the page reserves its
    // memory.
    std::string nav;
    size_t items = 0, kinds = 0;
    for (const auto& m : modules) items += m.entries.size();
    for (const auto& [ns, list] : events) kinds += list.size();

    // Anchors come from file names and source text and may hold any
    // character: escaped in attributes too.
    auto module_link = [&](const GuideModule& m) {
        // Must give the same text as the id in append_module_section: slug first, then escaping.
        nav += "<a href=\"#";
        esc(nav, slug_from_name(m.name));
        nav += "\" class=\"nav-link\">";
        esc(nav, label_of(m.name));
        nav += "</a>\n";
    };
    // One pass over all modules per prefix, so kernel links come before SDK links whatever the
    // order of the list. A module with neither prefix gets no link here, but still has its section
    // and counts in the totals.
    for (const auto& [prefix, heading] : {std::pair{"kernel/", "Kernel"}, std::pair{"sdk/", "SDK"}}) {
        bool any = false;
        for (const auto& m : modules) {
            if (!std::string_view(m.name).starts_with(prefix)) continue;
            // Written at the first match, so a group without modules leaves no empty heading. The
            // std::string is needed because two character pointers cannot be added.
            if (!any) nav += std::string("<div class=\"nav-section\">") + heading + "</div>\n";
            any = true;
            module_link(m);
        }
    }
    if (!events.empty()) {
        nav += "<div class=\"nav-section\">Events</div>\n";
        for (const auto& [ns, list] : events) {
            // The namespace is escaped but not turned into a slug, just as in namespace_section;
            // both must stay alike.
            nav += "<a href=\"#event-";
            esc(nav, ns);
            nav += "\" class=\"nav-link\">";
            esc(nav, ns);
            nav += "</a>\n";
        }
    }

    std::string page;
    // The extra room is for the stylesheet and fixed markup; too low a figure would cost a
    // reallocation, nothing more.
    page.reserve(nav.size() + 8192);
    page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>API Reference \xE2\x80\x94 Zandrel</title>\n<style>\n\n";
    // Goes in unescaped: browsers do not decode entities inside a style element, so escaped quotes
    // would spoil the font names.
    page += kStylesheet;
    page += "\n</style>\n</head>\n<body>\n<nav id=\"sidebar\">\n<div class=\"nav-title\">API Reference</div>\n"
            "<div class=\"nav-subtitle\">Zandrel Engine</div>\n";
    page += nav;
    // The main element stays open across the following pieces until kPageTail closes it.
    page += "\n</nav>\n<main id=\"content\">\n";
    page += "<section id=\"overview\">\n<h1>API Reference</h1>\n";
    page += "<p class=\"summary\">" + std::to_string(modules.size()) + " modules &middot; " + std::to_string(items) +
            " API items &middot; " + std::to_string(events.size()) + " event namespaces &middot; " +
            std::to_string(kinds) + " events</p>\n</section>\n<hr>\n";
    return page;
}

// Appends the section of one module.
void append_module_section(std::string& content, const GuideModule& m) {
    content += "<section id=\"";
    esc(content, slug_from_name(m.name));
    content += "\">\n<h1>";
    esc(content, m.name);
    content += "</h1>\n<p class=\"source-path\"><code>";
    esc(content, support::display_path(m.path));
    content += "</code></p>\n";
    for (const auto& e : m.entries) {
        content += "<div class=\"entry\">\n<h3><span class=\"badge\">";
        // Not escaped, unlike the fields around it, so the words must hold no markup characters.
        content += kind_word(e.kind);
        content += "</span> ";
        esc(content, e.name);
        content += "</h3>\n<pre><code>";
        // Line feeds can stay in the signature, since the pre element shows them.
        esc(content, e.signature);
        content += "</code></pre>\n";
        if (!e.doc.empty()) {
            // Escaping leaves line feeds as they are: each line is escaped
            // and the line feeds become "<br>".
            content += "<div class=\"doc\">";
            std::string_view rest = e.doc;
            // The text "a\n\nb" comes out as "a<br><br>b". What follows the last line feed,
            // possibly nothing, is added after the loop.
            for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
                esc(content, rest.substr(0, nl));
                content += "<br>";
                // The line feed itself must go too, or the next search would find it again and the
                // loop would not end.
                rest.remove_prefix(nl + 1);
            }
            esc(content, rest);
            content += "</div>\n";
        }
        content += "<span class=\"line-ref\">Line " + std::to_string(e.line) + "</span>\n</div>\n";
    }
    content += "</section>\n<hr>\n";
}

// The section of one event namespace.
std::string namespace_section(const std::string& ns, const std::vector<EventKind>& list) {
    std::string content;
    content += "<section id=\"event-";
    esc(content, ns);
    content += "\">\n<h1>";
    esc(content, ns);
    content += " Events</h1>\n<p>" + std::to_string(list.size()) + " event kind(s) in the <code>";
    esc(content, ns);
    content += "</code> namespace.</p>\n<table>\n<thead><tr><th>Event</th><th>Source</th><th>Line</th></tr></thead>\n"
               "<tbody>\n";
    for (const auto& k : list) {
        content += "<tr><td><code>";
        esc(content, k.kind);
        content += "</code></td><td><code>";
        esc(content, support::display_path(k.file));
        content += "</code></td><td>" + std::to_string(k.line) + "</td></tr>\n";
    }
    content += "</tbody>\n</table>\n</section>\n<hr>\n";
    return content;
}

constexpr std::string_view kPageTail = "\n</main>\n";

// Hands the page to `emit` piece by piece, in order; the module sections
// are built on all cores. Stops early when `emit` returns false.
template <typename Emit>
void render_page(const std::vector<GuideModule>& modules, const EventMap& events, Emit&& emit) {
    // When the head is refused, no section is built.
    if (!emit(page_head(modules, events))) return;
    // A few sections built ahead per worker keep the writer busy without
    // holding much of the page.
    bool going = true;
    // The same choice run_in_order makes for itself; here it sizes the window.
    const unsigned workers = Crew::current() ? Crew::current()->size() : worker_count();
    Spares<std::string> spares;
    // The int is an unused per-thread state, which the template asks for.
    run_in_order<int>(
        modules.size(),
        [&](size_t i, int&) {
            std::string section = spares.take();
            // A spare still holds the text of an earlier section, and the builder appends.
            section.clear();
            append_module_section(section, modules[i]);
            return section;
        },
        [&](size_t, std::string&& section) {
            // Runs on the calling thread, so neither going nor emit needs a lock. The section must
            // be emitted before it is given back, because giving it back moves the text away.
            going = emit(section);
            spares.give(std::move(section));
            return going;
        },
        8 * size_t{workers});
    // run_in_order does not report an early stop, so the flag carries it here. With no modules it
    // stays true, and the events and tail are still written.
    if (!going) return;
    for (const auto& [ns, list] : events)
        if (!emit(namespace_section(ns, list))) return;
    std::string tail(kPageTail);
    tail += kScript;
    tail += "</body>\n</html>\n";
    emit(tail);
}

}  // namespace

std::string render_html(const std::vector<GuideModule>& modules, const EventMap& events) {
    std::string page;
    // The callback accepts each piece, so the run is not cut short. It copies the text, as a
    // section's buffer is reused afterwards.
    render_page(modules, events, [&](std::string_view piece) {
        page += piece;
        return true;
    });
    return page;
}

support::Status write_html(const fs::path& out, const std::vector<GuideModule>& modules, const EventMap& events) {
    // Written as it is built, so the page is never held whole in memory.
    PageFile page(out / "index.html");
    // Pieces must be appended on the calling thread: crew threads with their own descriptor table
    // do not see a file opened after the crew started. A false from append ends the rendering
    // early; commit is called in that case too, and its status is what the caller gets.
    render_page(modules, events, [&](std::string_view piece) { return page.append(piece); });
    return page.commit();
}

}  // namespace kq::apidocs

/*
 * Asks the marketplace over HTTP for plugin records, version lists and module bytes, and lays out
 * the text printed for them. Searches, single records and version lists go through fetch_json,
 * which runs fetch and hands the body to json_records::read. A module download searches by name
 * first, then calls fetch directly on the URL in the matching record. fetch folds transport
 * failures and statuses of 400 and up into one Fetched, which its callers turn into an Error under
 * their own context message.
 */
#include "remote.hpp"

#include <memory>

#include "remote_json.hpp"
#include "table.hpp"
#include "support/http.hpp"

namespace kq::registry::remote {

using support::Error;
using support::Result;
namespace http = support::http;

namespace {

// Compares the first six characters with "https:" after lowering ASCII letters, because URL
// schemes ignore case: "HTTPS:" passes, while a plain http URL yields "http:/" and fails.
bool starts_with_https(std::string_view url) {
    if (url.size() < 6) return false;
    std::string scheme(url.substr(0, 6));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "https:";
}

// What became of one GET: the answer, or why it failed. A failure after
// the answer's head arrived (a broken or stalled body) is a body failure.
struct Fetched {
    // Set on success alone; otherwise cause holds the text and body_failed picks the message a
    // caller wraps around it.
    std::optional<http::Response> response;
    std::string cause;
    bool body_failed = false;
};

std::string status_cause(const std::string& url, long status, const std::string& first_url, bool redirected) {
    std::string cause = url + ": status code " + std::to_string(status);
    if (redirected) cause += " (redirected from " + first_url + ")";
    return cause;
}

Fetched fetch(const std::string& url, std::chrono::milliseconds read, std::uint64_t cap, const Limits& limits) {
    http::Options options;
    options.connect_timeout = limits.connect;
    options.idle_timeout = read;
    options.max_redirects = limits.max_redirects;
    options.max_body_bytes = cap;
    options.accept_gzip = true;
    options.ca_file = limits.ca_file;
    auto outcome = http::send({"GET", url}, options);
    Fetched out;
    if (!outcome) {
        const http::Failure& f = outcome.failure();
        // A failure can itself carry an error status; it gets the same wording as the status check
        // on a delivered answer below, with a changed URL standing for a redirect.
        if (f.status >= 400) {
            out.cause = status_cause(f.url, f.status, url, f.url != url);
            return out;
        }
        out.cause = f.url + ": " + std::string(f.kind_name()) + ": " + f.detail;
        // A nonzero status means the head had arrived, so the body broke off. An oversized body is
        // left out, so callers report it under their fetch or download message, not as a read or
        // parse failure.
        out.body_failed = f.status != 0 && f.kind != http::FailureKind::BodyTooLarge;
        return out;
    }
    if (outcome->status >= 400) {
        out.cause = status_cause(outcome->url, outcome->status, outcome->first_url, outcome->redirected());
        return out;
    }
    out.response = std::move(outcome.value());
    return out;
}

// GET and read one JSON value of type T, with the operation's two messages.
template <typename T>
Result<T> fetch_json(const std::string& request_url, const std::string& shown_url, const char* fetch_message,
                     const char* parse_message, const Limits& limits) {
    Fetched got = fetch(request_url, limits.read, limits.json_cap, limits);
    if (!got.response) {
        // A body that broke off is reported like unreadable JSON, under parse_message; other
        // failures name shown_url, which for a search lacks the query.
        if (got.body_failed) return Error(got.cause).context(parse_message);
        return Error(got.cause).context(fetch_message + shown_url);
    }
    auto value = json_records::read<T>(got.response->body);
    if (!value) return Error("Failed to read JSON: " + value.error().message()).context(parse_message);
    return std::move(*value);
}

// The URL with "search={query}" added, parsed and written again; a URL that
// does not parse is returned unchanged (and then fails as a request).
std::string with_search_parameter(const std::string& url, const std::string& query) {
    return http::with_query_parameter(url, "search=" + form_urlencode(query)).value_or(url);
}

}  // namespace

// Callers append paths beginning with "/", so "host/api//" must become "host/api" to avoid a
// doubled slash. An input of slashes only becomes empty.
std::string trim_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

std::string form_urlencode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the cast a byte above 127 could be negative where char is signed, and hex[c >>
        // 4] would index before the table. Byte 0xC3 gives 12 and 3, hence "%C3".
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<std::vector<RemotePlugin>> remote_search(std::string_view base, const std::optional<std::string>& query,
                                                const Limits& limits) {
    const std::string url = trim_base(base) + "/plugins";
    // An empty query counts as none, so the plain list is requested.
    const std::string request = query && !query->empty() ? with_search_parameter(url, *query) : url;
    return fetch_json<std::vector<RemotePlugin>>(request, url, "failed to fetch remote plugins from ",
                                                 "failed to parse remote plugin list", limits);
}

Result<RemotePlugin> remote_info(std::string_view base, std::uint64_t id, const Limits& limits) {
    const std::string url = trim_base(base) + "/plugins/" + std::to_string(id);
    return fetch_json<RemotePlugin>(url, url, "failed to fetch remote plugin info from ",
                                    "failed to parse remote plugin info", limits);
}

Result<std::vector<RemoteVersion>> remote_versions(std::string_view base, std::uint64_t id, const Limits& limits) {
    const std::string url = trim_base(base) + "/plugins/" + std::to_string(id) + "/versions";
    return fetch_json<std::vector<RemoteVersion>>(url, url, "failed to fetch remote versions from ",
                                                  "failed to parse remote version list", limits);
}

Result<RemoteDownload> remote_download_plugin(std::string_view base, const std::string& name,
                                              const std::optional<std::string>& version, const Limits& limits) {
    auto plugins = remote_search(base, name, limits);
    if (!plugins) return std::move(plugins).error();
    // Points into plugins, and url below refers to the same record, so that vector must stay alive
    // and unchanged until the return.
    const RemotePlugin* match = nullptr;
    // The answer's order decides among several matches, not the greatest version. Versions compare
    // as plain text, so "1.0" does not find "1.0.0" and ends in the same not-found error as an
    // unknown name.
    for (const auto& p : *plugins)
        if (p.name == name && (!version || p.version == *version)) {
            match = &p;
            break;
        }
    if (match == nullptr) return Error("Plugin '" + name + "' not found in Kestrowan marketplace");
    if (!match->download_url) return Error("Plugin '" + name + "' has no download URL");
    const std::string& url = *match->download_url;
    const std::string download_message = "failed to download remote plugin from " + url;
    // No downgrade: a marketplace reached over https hands out https downloads only.
    if (starts_with_https(trim_base(base)) && !starts_with_https(url) && http::is_http_url(url))
        return Error(url + ": Bad URL: a plain http download is refused while the marketplace is reached over https")
            .context(download_message);
    Fetched got = fetch(url, limits.download_read, limits.module_cap, limits);
    if (!got.response) {
        if (got.body_failed) return Error(got.cause).context("failed to read remote plugin bytes from " + url);
        return Error(got.cause).context(download_message);
    }
    return RemoteDownload{match->name, match->version, std::move(got.response->body), std::nullopt, url};
}

std::string format_remote_table(const std::vector<RemotePlugin>& plugins) {
    std::vector<table::Row> rows;
    rows.reserve(plugins.size());
    for (const auto& p : plugins) rows.push_back({p.name, p.version, p.description, p.author});
    return table::format(rows);
}

std::string format_remote_info(const RemotePlugin& plugin, const std::vector<RemoteVersion>& versions) {
    const std::string dash = "-";
    // The marketplace table's price wins over the record's own, and "-" stands in when both are
    // missing. The three choices are named strings, so the reference does not bind to a temporary.
    const std::string& price = plugin.marketplace.price ? *plugin.marketplace.price : plugin.price ? *plugin.price : dash;
    std::string out;
    out += "Name:         " + plugin.name + "\n";
    out += "Version:      " + plugin.version + "\n";
    out += "Type:         " + plugin.plugin_type.value_or(dash) + "\n";
    out += "Price:        " + price + "\n";
    out += "Author:       " + plugin.author + "\n";
    out += "Description:  " + plugin.description + "\n";
    out += "Version History:\n";
    if (versions.empty()) out += "  No version history\n";
    for (const auto& v : versions)
        out += "  v" + v.version + "  " + v.published_at.value_or(dash) + "  " + v.changelog.value_or(dash) + "\n";
    return out;
}

bool has_wasm_header(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the length: as a plain C string each literal would end at its leading
    // zero byte and become an empty prefix that matches everything. Fewer than eight bytes never
    // match.
    return bytes.starts_with("\0asm\x01\0\0\0"sv) || bytes.starts_with("\0asm\x0d\0\x01\0"sv);
}

}  // namespace kq::registry::remote

// The read-only client of the remote Kestrowan marketplace: search, one
// plugin's record, its version history, and the download of its module;
// the texts the remote commands print.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.hpp"
#include "support/error.hpp"

namespace kq::registry::remote {

struct RemotePlugin {
    std::uint64_t id = 0;
    std::string name;
    std::string version;
    std::string description;
    std::string author;
    std::optional<std::string> plugin_type;
    std::optional<std::string> download_url;
    std::optional<std::string> price;
    registry::MarketplaceMetadata marketplace;

    bool operator==(const RemotePlugin&) const = default;
};

struct RemoteVersion {
    std::string version;
    std::optional<std::string> changelog;
    std::optional<std::string> published_at;
    std::optional<std::string> download_url;

    bool operator==(const RemoteVersion&) const = default;
};

struct RemoteDownload {
    std::string name;
    std::string version;
    std::string wasm_bytes;
    std::optional<std::string> manifest_toml;  // never set by a download
    std::string url;                           // the download URL that was fetched
};

// The limits of every request; tests shorten them or trust their own certificate.
struct Limits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds read{10'000};           // the longest wait for the next byte
    std::chrono::milliseconds download_read{30'000};  // the same for a module download
    int max_redirects = 5;
    std::uint64_t json_cap = std::uint64_t{64} << 20;     // answer bytes after gzip decoding
    std::uint64_t module_cap = std::uint64_t{256} << 20;
    std::optional<std::filesystem::path> ca_file;
};

// The base URL with every trailing "/" removed.
std::string trim_base(std::string_view base);

// application/x-www-form-urlencoded: a space becomes "+", ASCII letters,
// digits and "*-._" stay, every other byte becomes "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

// GET {base}/plugins, with "search" when the query is present and not empty.
support::Result<std::vector<RemotePlugin>> remote_search(std::string_view base, const std::optional<std::string>& query,
                                                         const Limits& limits = {});
// GET {base}/plugins/{id}.
support::Result<RemotePlugin> remote_info(std::string_view base, std::uint64_t id, const Limits& limits = {});
// GET {base}/plugins/{id}/versions.
support::Result<std::vector<RemoteVersion>> remote_versions(std::string_view base, std::uint64_t id,
                                                            const Limits& limits = {});
// Searches by name, takes the first record of exactly that name (and
// version, when given) and downloads its module. A download URL with the
// http scheme is refused while the base URL is https.
support::Result<RemoteDownload> remote_download_plugin(std::string_view base, const std::string& name,
                                                       const std::optional<std::string>& version,
                                                       const Limits& limits = {});

// NAME / VERSION / DESCRIPTION / AUTHOR; "No plugins found." when empty.
std::string format_remote_table(const std::vector<RemotePlugin>& plugins);
// Seven labelled lines and the version lines, each ended by a line feed.
std::string format_remote_info(const RemotePlugin& plugin, const std::vector<RemoteVersion>& versions);

// Whether `bytes` begin with a WebAssembly header: a core module
// ("\0asm" 01 00 00 00) or a component ("\0asm" 0d 00 01 00).
bool has_wasm_header(std::string_view bytes);

}  // namespace kq::registry::remote

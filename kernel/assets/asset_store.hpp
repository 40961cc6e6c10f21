// AssetStore: the kernel's registry of whole-file assets. "asset:load" reads
// a file at once, on the caller's thread, and keeps its bytes, its path and a
// MIME type taken from the file name under an id the caller chooses;
// "asset:unload" forgets it. Loading in the background is StreamingAssetStore's
// business (streaming.hpp); both read files through read_asset_file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kq::assets {

// One loaded file.
struct Asset {
    uint32_t id = 0;
    std::string path;                      // exactly as it came in the load event
    std::string data;                      // the file's bytes, complete
    std::optional<std::string> mime_type;  // from the path; absent when the extension is unknown
};

// One record per asset for the editor's asset views.
struct AssetSnapshot {
    uint32_t id = 0;
    std::string path;
    std::optional<std::string> mime_type;
    uint64_t size_bytes = 0;
    bool operator==(const AssetSnapshot&) const = default;
};

// Replies of AssetStore::process_event.
struct AssetLoaded {
    uint32_t id = 0;
    bool operator==(const AssetLoaded&) const = default;
};
struct AssetFailed {
    uint32_t id = 0;
    std::string error;  // the system's description of the failed read
    bool operator==(const AssetFailed&) const = default;
};
using AssetEvent = std::variant<AssetLoaded, AssetFailed>;

class AssetStore {
public:
    AssetStore() = default;

    // "asset:load" (u32 id, then the path as UTF-8 to the end of the payload,
    // at least 5 bytes) answers one AssetLoaded or AssetFailed; "asset:unload"
    // (u32 id, at least 4 bytes) answers nothing. Any other name, a short
    // payload or a path that is not UTF-8: no reply, no change.
    std::vector<AssetEvent> process_event(std::string_view name, std::span<const uint8_t> payload);

    // Forgets the asset and the path-index entry under its path (whatever id
    // that entry holds); an id that is not loaded is no error.
    void unload(uint32_t id);

    const Asset* get(uint32_t id) const;
    bool is_loaded(uint32_t id) const { return assets_.count(id) != 0; }
    // The id that the path index holds for exactly this path. A replaced
    // asset's older path keeps its entry, so this can name an id whose asset
    // now has another path.
    std::optional<uint32_t> find_by_path(std::string_view path) const;

    // One record per asset, ascending id.
    std::vector<AssetSnapshot> snapshot() const;

private:
    AssetEvent load(uint32_t id, std::string path);

    std::unordered_map<uint32_t, Asset> assets_;
    std::unordered_map<std::string, uint32_t> paths_;
};

// The MIME type for a path: the text after its last "." (the whole path when
// it has none), ASCII letters lower-cased, looked up in a fixed table of
// image, audio and text types.
std::optional<std::string> mime_type_for_path(std::string_view path);

// The whole file at `path` (relative paths against the current directory),
// read through the support library's whole-file read without a size limit:
// only regular files; failures carry the system's text, "... (os error N)".
support::Result<std::string> read_asset_file(std::string_view path);

// The loaded-asset payload: u32 id, u32 n, then n data bytes (later bytes
// ignored). Nothing when the payload is shorter than 8 or 8 + n bytes.
struct LoadedPayload {
    uint32_t id = 0;
    support::Bytes data;
    bool operator==(const LoadedPayload&) const = default;
};
std::optional<LoadedPayload> decode_loaded_payload(std::span<const uint8_t> payload);

}  // namespace kq::assets

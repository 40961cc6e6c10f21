/*
 * Turns load and unload events into changes to two maps, one holding assets by id and the other
 * mapping a path to an id. A load reads the complete file first and touches the maps only on
 * success, then answers with one reply. An unload removes from both maps and answers nothing.
 * Lookups and snapshots read the maps without changing them.
 */
#include "kernel/assets/asset_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <new>
#include <utility>

#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::assets {

namespace {

constexpr std::string_view kLoadEvent = "asset:load";
constexpr uint64_t kNoSizeLimit = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kUnloadEvent = "asset:unload";

struct MimeEntry {
    std::string_view extension;
    std::string_view mime_type;
};
constexpr std::array<MimeEntry, 11> kMimeTable{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp3", "audio/mpeg"},
    {"txt", "text/plain"},
    {"json", "application/json"},
    {"toml", "application/toml"},
}};

// Reads the first four bytes and ignores later ones; a shorter payload gives nothing.
std::optional<uint32_t> read_id(std::span<const uint8_t> payload) {
    support::ByteReader reader(payload);
    return reader.u32();
}

}  // namespace

std::optional<std::string> mime_type_for_path(std::string_view path) {
    // The search covers the whole path, not just its last component. "photo.JPG" gives "jpg" after
    // lower-casing and a bare "png" counts as its own extension, while "dir.v2/readme" gives
    // "v2/readme", which is too long to match.
    size_t dot = path.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
    // No table word is longer than four letters.
    if (extension.empty() || extension.size() > 4) return std::nullopt;
    std::string lower(extension);
    // Only A to Z change, so the result does not depend on the locale and bytes of multi-byte
    // characters stay as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& entry : kMimeTable)
        if (entry.extension == lower) return std::string(entry.mime_type);
    return std::nullopt;
}

support::Result<std::string> read_asset_file(std::string_view path) {
    // The system call would stop at an embedded NUL and read another file.
    if (path.find('\0') != std::string_view::npos)
        return support::Error("file name contains a NUL byte");
    try {
        // Assets have no size limit of their own: memory is the only bound.
        return support::read_file(std::filesystem::path(std::string(path)), kNoSizeLimit);
    } catch (const std::bad_alloc&) {
        // A file larger than the memory the system will give.
        return support::Error(support::os_error_text(ENOMEM));
    }
}

std::vector<AssetEvent> AssetStore::process_event(std::string_view name, std::span<const uint8_t> payload) {
    if (name == kLoadEvent) {
        // Four id bytes and at least one path byte; this also guarantees that read_id has a value
        // to dereference.
        if (payload.size() < 5) return {};
        uint32_t id = *read_id(payload);
        std::string_view path(reinterpret_cast<const char*>(payload.data()) + 4, payload.size() - 4);
        if (!support::is_valid_utf8(path)) return {};
        return {load(id, std::string(path))};
    }
    if (name == kUnloadEvent) {
        if (auto id = read_id(payload)) unload(*id);
        return {};
    }
    return {};
}

AssetEvent AssetStore::load(uint32_t id, std::string path) {
    auto data = read_asset_file(path);
    // Returning here leaves both maps alone, so a failed reload keeps the asset already held under
    // this id.
    if (!data.ok()) return AssetFailed{id, data.error().message()};
    // The path is copied into the asset and used for the MIME type here, before the index below
    // takes the string by move.
    Asset asset{id, path, std::move(*data), mime_type_for_path(path)};
    assets_.insert_or_assign(id, std::move(asset));
    // An older path of a replaced asset keeps its index entry.
    paths_.insert_or_assign(std::move(path), id);
    return AssetLoaded{id};
}

void AssetStore::unload(uint32_t id) {
    auto it = assets_.find(id);
    if (it == assets_.end()) return;
    // The index entry must go first, because its key is read from the asset that the next line
    // destroys.
    paths_.erase(it->second.path);
    assets_.erase(it);
}

// The pointer stays usable while other ids are loaded, even if the map rehashes. Reloading this id
// replaces the contents behind it, and unloading it leaves the pointer dangling.
const Asset* AssetStore::get(uint32_t id) const {
    auto it = assets_.find(id);
    return it == assets_.end() ? nullptr : &it->second;
}

std::optional<uint32_t> AssetStore::find_by_path(std::string_view path) const {
    // The index has no lookup by string_view, so a temporary string is built for the key.
    auto it = paths_.find(std::string(path));
    if (it == paths_.end()) return std::nullopt;
    return it->second;
}

std::vector<AssetSnapshot> AssetStore::snapshot() const {
    std::vector<AssetSnapshot> out;
    out.reserve(assets_.size());
    for (const auto& [id, asset] : assets_)
        out.push_back(AssetSnapshot{id, asset.path, asset.mime_type, asset.data.size()});
    // The map's iteration order is unspecified. Ids are unique keys, so sorting by id alone gives
    // one definite order.
    std::sort(out.begin(), out.end(), [](const AssetSnapshot& a, const AssetSnapshot& b) { return a.id < b.id; });
    return out;
}

std::optional<LoadedPayload> decode_loaded_payload(std::span<const uint8_t> payload) {
    support::ByteReader reader(payload);
    auto id = reader.u32();
    auto length = reader.u32();
    if (!id || !length) return std::nullopt;
    // The announced length must fit in what remains: with a length of 3, an 11-byte payload
    // decodes and a 10-byte one gives nothing.
    auto data = reader.bytes(*length);
    if (!data) return std::nullopt;
    return LoadedPayload{*id, support::Bytes(data->begin(), data->end())};
}

}  // namespace kq::assets

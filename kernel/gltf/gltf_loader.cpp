#include "kernel/gltf/gltf_loader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "support/parallel.hpp"
#include "support/utf8.hpp"

namespace kq::gltf {

namespace {

constexpr std::string_view kLoadEvent = "gltf:load";
constexpr std::string_view kUnloadEvent = "gltf:unload";

// How many parts to split `items` small units of work into: one below 2^19.
size_t parts_for(size_t items) {
    if (items < size_t{1} << 19) return 1;
    return std::clamp<size_t>(items / (size_t{1} << 18), 1, std::min<size_t>(support::worker_count(), 8));
}

// Where an accessor's elements lie, once they are known to be there.
struct ElementSource {
    const uint8_t* base = nullptr;  // the first element; null: all zeros (sparse only)
    uint64_t stride = 0;
};

// The elements of an accessor can be read when it has a buffer view whose
// bytes hold every element (stride included), or sparse data alone.
std::optional<ElementSource> element_source(const Document& doc, const Accessor& a) {
    if (!a.buffer_view) {
        if (!a.sparse) return std::nullopt;
        return ElementSource{};
    }
    const BufferView& view = doc.buffer_views[*a.buffer_view];
    uint64_t size = a.element_size();
    uint64_t stride = view.byte_stride != 0 ? view.byte_stride : size;
    if (a.byte_offset > view.byte_length) return std::nullopt;
    uint64_t room = view.byte_length - a.byte_offset;
    if (a.count > 0) {
        if (size > room) return std::nullopt;
        if ((a.count - 1) > (room - size) / stride) return std::nullopt;
    }
    const uint8_t* base = doc.buffer_data[view.buffer].data() + view.byte_offset + a.byte_offset;
    return ElementSource{base, stride};
}

// Calls `apply(element index, element bytes)` for each sparse substitution,
// in file order (validated at import: in bounds, indices below the count).
template <typename Apply>
void for_each_sparse(const Document& doc, const Accessor& a, Apply apply) {
    if (!a.sparse) return;
    const SparseStorage& s = *a.sparse;
    const BufferView& iv = doc.buffer_views[s.indices_view];
    const BufferView& vv = doc.buffer_views[s.values_view];
    const uint8_t* indices = doc.buffer_data[iv.buffer].data() + iv.byte_offset + s.indices_offset;
    const uint8_t* values = doc.buffer_data[vv.buffer].data() + vv.byte_offset + s.values_offset;
    uint32_t isize = component_size(s.indices_component_type);
    uint64_t esize = a.element_size();
    for (uint64_t k = 0; k < s.count; ++k) {
        uint64_t index = 0;
        std::memcpy(&index, indices + k * isize, isize);
        apply(index, values + k * esize);
    }
}

float component_as_float(const uint8_t* p, uint32_t type, bool normalized) {
    switch (type) {
        case kFloat: {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        case kByte: {
            auto v = static_cast<int8_t>(*p);
            return normalized ? std::max(static_cast<float>(v) / 127.0f, -1.0f) : static_cast<float>(v);
        }
        case kUnsignedByte: return normalized ? static_cast<float>(*p) / 255.0f : static_cast<float>(*p);
        case kShort: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return normalized ? std::max(static_cast<float>(v) / 32767.0f, -1.0f) : static_cast<float>(v);
        }
        case kUnsignedShort: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return normalized ? static_cast<float>(v) / 65535.0f : static_cast<float>(v);
        }
        default: return 0.0f;
    }
}

void read_position(Vertex& v, const uint8_t* p, const Accessor& a) {
    if (a.component_type == kFloat) {
        std::memcpy(v.position, p, 12);
        return;
    }
    uint32_t size = component_size(a.component_type);
    for (int c = 0; c < 3; ++c) v.position[c] = component_as_float(p + c * size, a.component_type, a.normalized);
}

std::optional<std::vector<Vertex>> read_positions(const Document& doc, const Accessor& a) {
    auto source = element_source(doc, a);
    if (!source) return std::nullopt;
    // The count is backed by the bytes checked above (or capped at import).
    std::vector<Vertex> out(a.count);
    if (source->base) {
        const size_t parts = parts_for(out.size());
        const size_t per_part = (out.size() + parts - 1) / parts;
        support::parallel_for(parts, static_cast<unsigned>(parts), [&](size_t part) {
            size_t first = std::min(out.size(), part * per_part), last = std::min(out.size(), first + per_part);
            const uint8_t* p = source->base + first * source->stride;
            for (size_t i = first; i < last; ++i, p += source->stride) read_position(out[i], p, a);
        });
    }
    for_each_sparse(doc, a, [&](uint64_t index, const uint8_t* bytes) { read_position(out[index], bytes, a); });
    return out;
}

uint32_t read_index(const uint8_t* p, uint32_t type) {
    switch (type) {
        case kUnsignedByte: return *p;
        case kUnsignedShort: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        default: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
}

template <uint32_t Size>
void read_triangles_packed(const uint8_t* p, uint64_t stride, uint64_t count, Triangle* out) {
    // Indices narrowed to their low 16 bits.
    for (uint64_t t = 0; t < count; ++t, ++out) {
        for (int k = 0; k < 3; ++k, p += stride) {
            if constexpr (Size == 1) {
                (*out)[k] = *p;
            } else {
                uint16_t low;  // little-endian: the low half comes first
                std::memcpy(&low, p, 2);
                (*out)[k] = low;
            }
        }
    }
}

// An edge as one sortable key: the smaller index in the high half.
inline uint32_t edge_key(uint32_t a, uint32_t b) { return a < b ? (a << 16) | b : (b << 16) | a; }

// Sorts keys that share their top byte on their low 24 bits: least
// significant digit first, 12 bits a pass, a pass skipped when every key
// has the same digit. `counts` holds 2 x 4096 entries. Returns where the
// sorted keys ended up (`keys` or `scratch`).
uint32_t* sort_low_24(uint32_t* keys, uint32_t* scratch, size_t n, size_t* counts) {
    if (n <= 256) {
        std::sort(keys, keys + n);
        return keys;
    }
    size_t* low = counts;
    size_t* high = counts + 4096;
    std::fill(counts, counts + 2 * 4096, size_t{0});
    for (size_t i = 0; i < n; ++i) {
        uint32_t k = keys[i];
        ++low[k & 0xFFF];
        ++high[(k >> 12) & 0xFFF];
    }
    uint32_t* src = keys;
    uint32_t* dst = scratch;
    for (unsigned shift : {0u, 12u}) {
        size_t* c = shift == 0 ? low : high;
        if (c[(src[0] >> shift) & 0xFFF] == n) continue;  // one digit for all: already in order
        size_t sum = 0;
        for (size_t d = 0; d < 4096; ++d) {
            size_t v = c[d];
            c[d] = sum;
            sum += v;
        }
        for (size_t i = 0; i < n; ++i) {
            uint32_t k = src[i];
            dst[c[(k >> shift) & 0xFFF]++] = k;
        }
        std::swap(src, dst);
    }
    return src;
}

// Up to this many edge keys (three per triangle) a plain sort is quicker
// than setting up the tables of the bucketed radix sort.
constexpr size_t kSmallEdgeKeys = 3072;

constexpr unsigned kRecentBits = 14;
constexpr uint32_t kNoKey = 0x00010000;  // (1, 0): never a key, whose smaller index comes first

}  // namespace

std::vector<Edge> build_edges(std::span<const Triangle> triangles) {
    const size_t n = triangles.size() * 3;
    if (n == 0) return {};
    if (n <= kSmallEdgeKeys) {
        // Few keys: sorted directly, without the tables the large path sets up.
        std::vector<uint32_t> keys;
        keys.reserve(n);
        for (const Triangle& t : triangles) {
            keys.push_back(edge_key(t[0], t[1]));
            keys.push_back(edge_key(t[1], t[2]));
            keys.push_back(edge_key(t[2], t[0]));
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        std::vector<Edge> edges(keys.size());
        for (size_t i = 0; i < keys.size(); ++i)
            edges[i] = Edge{static_cast<uint16_t>(keys[i] >> 16), static_cast<uint16_t>(keys[i] & 0xFFFF)};
        return edges;
    }
    const size_t parts = parts_for(n);
    const size_t per_part = (triangles.size() + parts - 1) / parts;

    // 1. Each part's keys, less most repeats: neighbouring triangles share
    //    edges, so a small direct-mapped table of recent keys drops most
    //    second sightings (a key is dropped only when it was kept before).
    //    Part p writes from raw[3 * p * per_part] and counts its top bytes.
    std::unique_ptr<uint32_t[]> raw(new uint32_t[n]);
    std::vector<size_t> kept(parts);
    std::vector<std::array<size_t, 256>> bucket_counts(parts);
    support::parallel_for(parts, static_cast<unsigned>(parts), [&](size_t p) {
        size_t first = std::min(triangles.size(), p * per_part);
        size_t last = std::min(triangles.size(), first + per_part);
        std::vector<uint32_t> recent(size_t{1} << kRecentBits, kNoKey);
        uint32_t* out = raw.get() + 3 * first;
        size_t m = 0;
        auto& counts = bucket_counts[p];
        counts.fill(0);
        auto emit = [&](uint32_t k) {
            uint32_t& slot = recent[(k * 0x9E3779B1u) >> (32 - kRecentBits)];
            if (slot == k) return;
            slot = k;
            out[m++] = k;
            ++counts[k >> 24];
        };
        for (size_t t = first; t < last; ++t) {
            const Triangle& tri = triangles[t];
            emit(edge_key(tri[0], tri[1]));
            emit(edge_key(tri[1], tri[2]));
            emit(edge_key(tri[2], tri[0]));
        }
        kept[p] = m;
    });

    // 2. Scattered into 256 buckets by their top byte, each part into its
    //    own slice of every bucket.
    std::array<size_t, 257> starts{};
    std::vector<std::array<size_t, 256>> next(parts);
    {
        size_t at = 0;
        for (size_t b = 0; b < 256; ++b) {
            starts[b] = at;
            for (size_t p = 0; p < parts; ++p) {
                next[p][b] = at;
                at += bucket_counts[p][b];
            }
        }
        starts[256] = at;
    }
    const size_t m = starts[256];
    std::unique_ptr<uint32_t[]> keys(new uint32_t[m]);
    support::parallel_for(parts, static_cast<unsigned>(parts), [&](size_t p) {
        const uint32_t* in = raw.get() + 3 * std::min(triangles.size(), p * per_part);
        auto& slots = next[p];
        for (size_t i = 0; i < kept[p]; ++i) {
            uint32_t k = in[i];
            keys[slots[k >> 24]++] = k;
        }
    });

    // 3. Each bucket sorted on its low 24 bits while it is small enough to
    //    stay in cache (its own stretch of `raw` serves as scratch), repeats
    //    dropped in place; then the buckets' distinct keys become edges.
    std::array<size_t, 256> distinct{};
    std::atomic<size_t> next_bucket{0};
    support::parallel_for(parts, static_cast<unsigned>(parts), [&](size_t) {
        std::vector<size_t> counts(2 * 4096);
        for (size_t b; (b = next_bucket.fetch_add(1)) < 256;) {
            size_t begin = starts[b], size = starts[b + 1] - begin;
            if (size == 0) continue;
            uint32_t* bucket = keys.get() + begin;
            const uint32_t* sorted = sort_low_24(bucket, raw.get() + begin, size, counts.data());
            size_t u = 0;
            for (size_t i = 0; i < size; ++i)
                if (u == 0 || bucket[u - 1] != sorted[i]) bucket[u++] = sorted[i];
            distinct[b] = u;
        }
    });
    std::array<size_t, 257> out_at{};
    for (size_t b = 0; b < 256; ++b) out_at[b + 1] = out_at[b] + distinct[b];
    std::vector<Edge> edges(out_at[256]);
    for (size_t b = 0; b < 256; ++b) {
        const uint32_t* bucket = keys.get() + starts[b];
        Edge* out = edges.data() + out_at[b];
        for (size_t i = 0; i < distinct[b]; ++i)
            out[i] = Edge{static_cast<uint16_t>(bucket[i] >> 16), static_cast<uint16_t>(bucket[i] & 0xFFFF)};
    }
    return edges;
}

support::Result<MeshData> build_mesh(const Document& doc) {
    if (doc.meshes.empty()) return support::Error("glTF file contains no meshes");
    const Mesh& mesh = doc.meshes.front();
    if (mesh.primitives.empty()) return support::Error("glTF mesh contains no primitives");
    const Primitive& prim = mesh.primitives.front();

    MeshData out;
    if (!prim.position) return support::Error("primitive has no POSITION attribute");
    auto vertices = read_positions(doc, doc.accessors[*prim.position]);
    if (!vertices) return support::Error("primitive has no POSITION attribute");
    if (vertices->empty()) return support::Error("mesh has zero vertices");
    out.vertices = std::move(*vertices);

    const Accessor* indices = prim.indices ? &doc.accessors[*prim.indices] : nullptr;
    std::optional<ElementSource> source = indices ? element_source(doc, *indices) : std::nullopt;
    if (source) {
        uint64_t count = indices->count;
        if (count % 3 != 0) return support::Error("index count " + std::to_string(count) + " is not a multiple of 3");
        out.triangles.resize(count / 3);
        if (!indices->sparse) {
            const bool bytes = component_size(indices->component_type) == 1;
            const size_t triangles = out.triangles.size();
            const size_t parts = parts_for(triangles);
            const size_t per_part = (triangles + parts - 1) / parts;
            support::parallel_for(parts, static_cast<unsigned>(parts), [&](size_t part) {
                size_t first = std::min(triangles, part * per_part), last = std::min(triangles, first + per_part);
                const uint8_t* p = source->base + 3 * first * source->stride;
                Triangle* t = out.triangles.data() + first;
                if (bytes)
                    read_triangles_packed<1>(p, source->stride, last - first, t);
                else
                    read_triangles_packed<2>(p, source->stride, last - first, t);
            });
        } else {
            std::vector<uint32_t> values(count, 0);
            if (source->base)
                for (uint64_t i = 0; i < count; ++i)
                    values[i] = read_index(source->base + i * source->stride, indices->component_type);
            for_each_sparse(doc, *indices, [&](uint64_t index, const uint8_t* bytes) {
                values[index] = read_index(bytes, indices->component_type);
            });
            for (uint64_t t = 0; t < count / 3; ++t)
                for (int k = 0; k < 3; ++k) out.triangles[t][k] = static_cast<uint16_t>(values[3 * t + k]);
        }
    } else {
        // No readable index accessor: consecutive vertices, counted in 16 bits.
        uint64_t n = out.vertices.size();
        out.triangles.reserve(n / 3);
        for (uint64_t k = 0; 3 * k + 2 < n; ++k) {
            uint16_t first = static_cast<uint16_t>(3 * k);
            out.triangles.push_back(Triangle{first, static_cast<uint16_t>(first + 1), static_cast<uint16_t>(first + 2)});
        }
    }
    out.edges = build_edges(out.triangles);
    return out;
}

support::Result<MeshData> load_mesh(const std::filesystem::path& path) {
    auto doc = import_file(path);
    if (!doc.ok()) return support::Error("gltf import error: " + doc.error().message());
    return build_mesh(*doc);
}

std::vector<GltfEvent> GltfStore::process_event(std::string_view name, std::span<const uint8_t> payload) {
    if (name == kLoadEvent) {
        if (payload.size() < 4) return {};
        support::ByteReader reader(payload);
        uint32_t id = *reader.u32();
        std::string_view path(reinterpret_cast<const char*>(payload.data()) + 4, payload.size() - 4);
        if (path.empty() || !support::is_valid_utf8(path)) return {GltfFailed{id, "invalid payload"}};
        return {load(id, path)};
    }
    if (name == kUnloadEvent) {
        support::ByteReader reader(payload);
        if (auto id = reader.u32()) unload(*id);
        return {};
    }
    return {};
}

GltfEvent GltfStore::load(uint32_t id, std::string_view path) {
    // The system call would stop at an embedded NUL and read another file.
    if (path.find('\0') != std::string_view::npos)
        return GltfFailed{id, "gltf import error: file name contains a NUL byte"};
    auto mesh = load_mesh(std::filesystem::path(std::string(path)));
    if (!mesh.ok()) return GltfFailed{id, mesh.error().message()};
    meshes_.insert_or_assign(id, std::move(*mesh));
    paths_.insert_or_assign(id, std::string(path));
    return GltfLoaded{id};
}

void GltfStore::unload(uint32_t id) {
    meshes_.erase(id);
    paths_.erase(id);
}

const MeshData* GltfStore::get(uint32_t id) const {
    auto it = meshes_.find(id);
    return it == meshes_.end() ? nullptr : &it->second;
}

const std::string* GltfStore::path(uint32_t id) const {
    auto it = paths_.find(id);
    return it == paths_.end() ? nullptr : &it->second;
}

std::vector<uint32_t> GltfStore::loaded_ids() const {
    std::vector<uint32_t> ids;
    ids.reserve(meshes_.size());
    for (const auto& entry : meshes_) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<GltfMeshSnapshot> GltfStore::snapshot() const {
    std::vector<GltfMeshSnapshot> out;
    out.reserve(meshes_.size());
    for (uint32_t id : loaded_ids()) {
        const MeshData& m = meshes_.at(id);
        out.push_back(GltfMeshSnapshot{id, m.vertices.size(), m.triangles.size()});
    }
    return out;
}

support::Bytes encode_loaded_payload(uint32_t id, uint32_t a, uint32_t b) {
    support::ByteWriter w;
    w.u32(id).u32(a).u32(b);
    return w.take();
}

std::optional<std::array<uint32_t, 3>> decode_loaded_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto id = r.u32();
    auto a = r.u32();
    auto b = r.u32();
    if (!id || !a || !b) return std::nullopt;
    return std::array<uint32_t, 3>{*id, *a, *b};
}

support::Bytes encode_failed_payload(uint32_t id, std::string_view message) {
    support::ByteWriter w;
    w.u32(id).bytes(message);
    return w.take();
}

std::optional<FailedPayload> decode_failed_payload(std::span<const uint8_t> payload) {
    support::ByteReader r(payload);
    auto id = r.u32();
    if (!id) return std::nullopt;
    std::string message = r.rest_string();
    if (!support::is_valid_utf8(message)) return std::nullopt;
    return FailedPayload{*id, std::move(message)};
}

}  // namespace kq::gltf

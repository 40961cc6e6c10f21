/*
 * Turns the bytes of a glTF 2.x file, plain JSON or GLB, into a Document whose tables hold indices
 * and sizes that have been checked. A single pass parses the JSON, fills buffers, views, accessors
 * and meshes in that order because each table is checked against the ones before it, and only then
 * loads the bytes that URIs name. Checks that need those bytes run last. Faults travel as a thrown
 * Fault and become an error value in import_stored, so callers see either a whole Document or one
 * message. Buffer data is kept as spans into storage that the Document owns.
 */
#include "kernel/gltf/importer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

#include "support/base64.hpp"
#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

namespace kq::gltf {

namespace {

using Json = support::json::Value;

// A fault found while reading; thrown inside the reader and turned into an
// error value at its entry points.
struct Fault {
    // The complete text for the user, built where the fault is found and including the JSON path
    // of the offending value; import_stored passes it on unchanged.
    std::string message;
};

// Does not return, so callers can use a value straight after the check that guards it. Fault has
// no standard exception base, so a catch of std::exception would miss it; code that calls this
// must run under import_stored's handler.
[[noreturn]] void fail(std::string message) { throw Fault{std::move(message)}; }

// These tags are compared with read_u32 results, which put the first file byte lowest: 'g' is
// 0x67, so it ends the constant rather than starting it.
constexpr uint32_t kGlbMagic = 0x46546C67;  // "glTF"
constexpr uint32_t kChunkJson = 0x4E4F534A;  // "JSON"
constexpr uint32_t kChunkBin = 0x004E4942;   // "BIN\0"
// An accessor without a buffer view is all zeros but for its sparse values;
// its count is backed by no bytes, so it is capped.
constexpr uint64_t kMaxUnbackedElements = uint64_t{1} << 24;
// Models and their buffers have no size limit of their own: memory is the only bound.
constexpr uint64_t kNoSizeLimit = std::numeric_limits<uint64_t>::max();

// Builds the value from the highest byte down, which gives little-endian order on any host. The
// bytes 02 00 00 00 give 2. There is no bounds check: the caller must know that offset + 4 lies
// within the view.
uint32_t read_u32(std::string_view bytes, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes[offset + static_cast<size_t>(i)]);
    return v;
}

std::string indexed(std::string_view name, size_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

// Extends a JSON path for messages: "buffers[0]" and "byteLength" give "buffers[0].byteLength". An
// empty path stands for the root, so a top-level key appears without a leading dot.
std::string field(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// The pointer leads into the parsed tree and is good only while read() holds that tree. What the
// Document keeps is therefore copied out as numbers and strings.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing key is reported against the object that lacks it, while the helpers built on this
// report a wrong value against the key itself.
const Json& require(const Json& object, const char* key, const std::string& where) {
    const Json* v = member(object, key);
    if (!v) fail((where.empty() ? "" : where + ": ") + "missing required \"" + key + "\"");
    return *v;
}

// Tests how the number is stored instead of converting it, so a negative or fractional value is
// refused rather than wrapped or cut to some other index or size.
uint64_t as_uint(const Json& v, const std::string& where) {
    if (!v.is_number_unsigned()) fail(where + ": expected a non-negative integer");
    return v.get<uint64_t>();
}

// Absent and wrong are kept apart: an absent key gives nullopt, for which callers choose a
// default, but a key with an unusable value is still a fault.
std::optional<uint64_t> optional_uint(const Json& object, const char* key, const std::string& where) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    return as_uint(*v, field(where, key));
}

uint64_t require_uint(const Json& object, const char* key, const std::string& where) {
    return as_uint(require(object, key, where), field(where, key));
}

// The result is below count, so callers may index the table with it unchecked. An empty table
// refuses any index, including 0. The plural only words the message, as in "index 5 is out of
// range (3 buffers)".
uint32_t as_index(const Json& v, const std::string& where, size_t count, std::string_view plural) {
    uint64_t i = as_uint(v, where);
    if (i >= count)
        fail(where + ": index " + std::to_string(i) + " is out of range (" + std::to_string(count) + " " +
             std::string(plural) + ")");
    return static_cast<uint32_t>(i);
}

uint32_t require_index(const Json& object, const char* key, const std::string& where, size_t count,
                       std::string_view plural) {
    return as_index(require(object, key, where), field(where, key), count, plural);
}

std::optional<uint32_t> optional_index(const Json& object, const char* key, const std::string& where, size_t count,
                                       std::string_view plural) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    return as_index(*v, field(where, key), count, plural);
}

std::optional<std::string> optional_string(const Json& object, const char* key, const std::string& where) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(field(where, key) + ": expected a string");
    return v->get<std::string>();
}

// A top-level array of objects; absent is empty.
const Json::array_t& object_array(const Json& root, const char* key) {
    // The function returns a reference, so the absent case needs an array that outlives the call.
    static const Json::array_t empty;
    const Json* v = member(root, key);
    if (!v) return empty;
    if (!v->is_array()) fail(std::string(key) + ": expected an array");
    // Checking the items here lets callers look up members of each one without testing its kind
    // again.
    const auto& items = v->get_ref<const Json::array_t&>();
    for (size_t i = 0; i < items.size(); ++i)
        if (!items[i].is_object()) fail(indexed(key, i) + ": expected an object");
    return items;
}

const Json& require_object(const Json& object, const char* key, const std::string& where) {
    const Json& v = require(object, key, where);
    if (!v.is_object()) fail(field(where, key) + ": expected an object");
    return v;
}

// a + b <= limit, without overflow.
bool fits(uint64_t a, uint64_t b, uint64_t limit) { return b <= limit && a <= limit - b; }

// The scheme of a URI reference ("http" in "http://x"), if it has one.
std::optional<std::string_view> uri_scheme(std::string_view uri) {
    // Only the first colon counts, and what precedes it must start with a letter and hold only
    // letters, digits, '+', '-' or '.'. So "a/b:c" has no scheme, because '/' breaks the rule, and
    // is taken as a relative path, while "C:mesh.bin" has the scheme "C" and load_uri refuses it.
    size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(uri[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        char c = uri[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return uri.substr(0, colon);
}

// Extensions that, when required, leave buffers, accessors and positions as
// the core format stores them, so the mesh import can honour the file.
bool geometry_neutral_extension(std::string_view name) {
    // A prefix admits a whole family of names. A name in neither list, such as
    // KHR_draco_mesh_compression, stops the import when the file requires it, but is passed over
    // when the file merely lists it as used.
    static constexpr std::string_view prefixes[] = {"KHR_materials_", "KHR_texture_", "EXT_texture_"};
    for (auto p : prefixes)
        if (name.substr(0, p.size()) == p) return true;
    static constexpr std::string_view names[] = {"KHR_mesh_quantization", "KHR_lights_punctual",
                                                 "EXT_mesh_gpu_instancing", "KHR_xmp_json_ld",
                                                 "KHR_animation_pointer", "EXT_lights_image_based"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// "2.0" -> {2, 0}; nothing when the text is not "<major>.<minor>".
std::optional<std::pair<uint64_t, uint64_t>> parse_version(std::string_view text) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
    // The limit of nine digits keeps v below 10^9, so the multiplication cannot overflow. A second
    // dot lands in the minor part and fails the digit test, so "2.0.1" is no version.
    auto number = [](std::string_view digits) -> std::optional<uint64_t> {
        if (digits.empty() || digits.size() > 9) return std::nullopt;
        uint64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        return v;
    };
    auto major = number(text.substr(0, dot));
    auto minor = number(text.substr(dot + 1));
    if (!major || !minor) return std::nullopt;
    return std::make_pair(*major, *minor);
}

// Returns the number of components and sets columns alongside. The matrix cases use the comma
// operator: columns is assigned first, then the number after the comma is returned, so "MAT3"
// gives 3 columns and 9 components.
std::optional<uint32_t> component_count(std::string_view type, uint32_t& columns) {
    // Columns tell MAT2 from VEC4, which both have 4 components but can differ in size, since
    // element_size pads matrix columns. Vectors and scalars count as one column.
    columns = 1;
    if (type == "SCALAR") return 1;
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4") return 4;
    if (type == "MAT2") return columns = 2, 4;
    if (type == "MAT3") return columns = 3, 9;
    if (type == "MAT4") return columns = 4, 16;
    return std::nullopt;
}

// Must run before component_size is relied on, because that function gives 4 for any value it does
// not know.
bool valid_component_type(uint64_t t) {
    return t == kByte || t == kUnsignedByte || t == kShort || t == kUnsignedShort || t == kUnsignedInt || t == kFloat;
}

// Performs one import into a Document it only refers to. It keeps no result of its own, so the
// Document must outlive it, and a thrown Fault leaves that Document partly filled; import_stored
// discards it then.
class Reader {
public:
    Reader(Document& doc, std::filesystem::path base_dir) : doc_(doc), base_dir_(std::move(base_dir)) {}

    // Reads the document whose bytes `file` views (storage the document owns).
    void read(std::string_view file) {
        // A file without the GLB magic is treated as JSON text from its first byte. The size test
        // comes first because read_u32 does not check bounds, and a shorter file simply goes to
        // the parser.
        std::string_view json_text = file;
        if (file.size() >= 4 && read_u32(file, 0) == kGlbMagic) json_text = split_glb(file);

        // The quick reader takes plain documents; the strict one gives the
        // same value for the rest, or the error and its place.
        const support::json::ParseOptions options{.report_position = true};
        std::optional<Json> parsed = support::json::parse_quick(json_text, options);
        if (!parsed) {
            auto strict = support::json::parse(json_text, options);
            if (!strict.ok()) fail("invalid JSON: " + strict.error().message());
            parsed = std::move(*strict);
        }
        const Json& root = *parsed;
        if (!root.is_object()) fail("the document is not a JSON object");

        // The order matters. The extension check sets mesh_quantization, which check_position
        // reads during read_meshes. Views need the buffer count, accessors the views, and meshes
        // the accessors. Every check on the JSON alone precedes load_buffers, so a malformed
        // description is refused before any file it names is opened. The sparse check needs the
        // loaded bytes.
        check_asset(root);
        check_extensions(root);
        read_buffers(root);
        read_buffer_views(root);
        read_accessors(root);
        read_meshes(root);
        check_other_references(root);
        load_buffers();
        check_sparse_data();
        load_images(root);
    }

private:
    // The JSON chunk's text; remembers the BIN chunk.
    std::string_view split_glb(std::string_view file) {
        // The header is 12 bytes: magic, version and total length. Later reads at offsets 4 and 8
        // rely on this test.
        if (file.size() < 12) fail("GLB header is cut short: " + std::to_string(file.size()) + " of 12 bytes");
        uint32_t version = read_u32(file, 4);
        if (version != 2) fail("GLB version " + std::to_string(version) + " is not supported (only 2)");
        // Held in 64 bits so that the offset sums below cannot wrap, even with a chunk length near
        // 2^32. The length must equal the file size exactly, so trailing bytes are refused as well
        // as missing ones.
        uint64_t length = read_u32(file, 8);
        if (length != file.size())
            fail("GLB length " + std::to_string(length) + " does not match the file size " + std::to_string(file.size()));
        std::optional<std::string_view> json;
        size_t index = 0;
        // The body moves offset and the loop header only counts chunks. With a first chunk of 20
        // bytes, its header is at 12, its data at 20 and the next header at 40. The loop ends when
        // offset reaches length exactly.
        for (uint64_t offset = 12; offset < length; ++index) {
            // Offset is below length here, so the subtraction cannot wrap. Passing this test also
            // puts data at or below length, which the next subtraction depends on.
            if (length - offset < 8) fail("GLB chunk header at offset " + std::to_string(offset) + " is cut short");
            uint64_t chunk_length = read_u32(file, offset);
            uint32_t type = read_u32(file, offset + 4);
            uint64_t data = offset + 8;
            if (chunk_length > length - data)
                fail("GLB chunk at offset " + std::to_string(offset) + " runs past the end of the file (" +
                     std::to_string(chunk_length) + " bytes)");
            if (chunk_length % 4 != 0)
                fail("GLB chunk at offset " + std::to_string(offset) + " is not padded to 4 bytes (" +
                     std::to_string(chunk_length) + " bytes)");
            std::string_view bytes = file.substr(data, chunk_length);
            // The JSON chunk must come first, so json is set in the first round or the import
            // fails. It can still be empty after the loop when the file is a bare 12-byte header.
            if (index == 0) {
                if (type != kChunkJson) fail("GLB first chunk is not the JSON chunk");
                json = bytes;
            } else if (type == kChunkJson) {
                fail("GLB holds a second JSON chunk");
            } else if (type == kChunkBin) {
                if (index != 1) fail("GLB BIN chunk is not the second chunk");
                // Only a view is kept, with no copy. It points into the file bytes the Document
                // owns, so the span that load_buffers makes from it outlives this reader.
                bin_ = bytes;
            }
            // Chunks of other types are skipped, as the container allows.
            offset = data + chunk_length;
        }
        if (!json) fail("GLB holds no JSON chunk");
        glb_ = true;
        return *json;
    }

    void check_asset(const Json& root) {
        const Json& asset = require_object(root, "asset", "");
        auto version = optional_string(asset, "version", "asset");
        if (!version) fail("asset: missing required \"version\"");
        // Any minor version of 2 is taken, so "2.1" passes here. The minVersion test is stricter:
        // a file that says it needs at least 2.1 is refused, while one that merely was written as
        // 2.1 is read.
        auto v = parse_version(*version);
        if (!v || v->first != 2) fail("glTF version \"" + *version + "\" is not supported (only 2.x)");
        if (auto min = optional_string(asset, "minVersion", "asset")) {
            auto m = parse_version(*min);
            if (!m || m->first != 2 || m->second != 0) fail("glTF minVersion \"" + *min + "\" is not supported (only 2.0)");
        }
    }

    // Copies the strings of a top-level array in file order. An absent key gives an empty list, so
    // the extension loops need no special case.
    static std::vector<std::string> string_list(const Json& root, const char* key) {
        std::vector<std::string> out;
        const Json* v = member(root, key);
        if (!v) return out;
        if (!v->is_array()) fail(std::string(key) + ": expected an array");
        for (size_t i = 0; i < v->size(); ++i) {
            if (!(*v)[i].is_string()) fail(indexed(key, i) + ": expected a string");
            out.push_back((*v)[i].get<std::string>());
        }
        return out;
    }

    void check_extensions(const Json& root) {
        // Being listed as used is enough to turn quantized positions on. The same name is looked
        // for among the required extensions, so a file that lists it only there is treated alike.
        for (const auto& name : string_list(root, "extensionsUsed"))
            if (name == "KHR_mesh_quantization") doc_.mesh_quantization = true;
        for (const auto& name : string_list(root, "extensionsRequired")) {
            if (!geometry_neutral_extension(name)) fail("required extension \"" + name + "\" is not supported");
            if (name == "KHR_mesh_quantization") doc_.mesh_quantization = true;
        }
    }

    void read_buffers(const Json& root) {
        const auto& items = object_array(root, "buffers");
        for (size_t i = 0; i < items.size(); ++i) {
            std::string where = indexed("buffers", i);
            Buffer b;
            b.uri = optional_string(items[i], "uri", where);
            b.byte_length = require_uint(items[i], "byteLength", where);
            if (b.byte_length == 0) fail(where + ".byteLength: must be at least 1");
            // Entries are appended in JSON order without skipping any, so an index found in the
            // file is also the index in the Document. The other tables keep the same rule. A
            // missing uri is accepted for now and settled in load_buffers.
            doc_.buffers.push_back(std::move(b));
        }
    }

    void read_buffer_views(const Json& root) {
        const auto& items = object_array(root, "bufferViews");
        for (size_t i = 0; i < items.size(); ++i) {
            std::string where = indexed("bufferViews", i);
            const Json& item = items[i];
            BufferView v;
            // The range check here allows doc_.buffers to be indexed directly a few lines down.
            v.buffer = require_index(item, "buffer", where, doc_.buffers.size(), "buffers");
            v.byte_offset = optional_uint(item, "byteOffset", where).value_or(0);
            v.byte_length = require_uint(item, "byteLength", where);
            if (v.byte_length == 0) fail(where + ".byteLength: must be at least 1");
            // A stride of 0 means tightly packed, as an absent one does.
            if (auto stride = optional_uint(item, "byteStride", where); stride && *stride != 0) {
                if (*stride < 4 || *stride > 252)
                    fail(where + ".byteStride: " + std::to_string(*stride) + " is not between 4 and 252");
                // Stays 0 when the file gives none or gives 0. Readers then step by the element
                // size, so 0 must not be used as a step as it stands.
                v.byte_stride = static_cast<uint32_t>(*stride);
            }
            // Checked against the declared length, before any bytes exist. load_buffers later cuts
            // each buffer to exactly that length, which carries this check over to the real data.
            // A view of 40 bytes at offset 70 fails in a buffer of 100, since 70 exceeds 100 - 40.
            uint64_t buffer_length = doc_.buffers[v.buffer].byte_length;
            if (!fits(v.byte_offset, v.byte_length, buffer_length))
                fail(where + ": " + std::to_string(v.byte_length) + " bytes from offset " +
                     std::to_string(v.byte_offset) + " lie outside buffer " + std::to_string(v.buffer) + " (" +
                     std::to_string(buffer_length) + " bytes)");
            doc_.buffer_views.push_back(v);
        }
    }

    // Checks each accessor's description, but not that its count fits its view: element_source
    // makes that test when the elements are about to be read. An accessor that no mesh import
    // reads can therefore overrun its view without failing the file.
    void read_accessors(const Json& root) {
        const auto& items = object_array(root, "accessors");
        const size_t views = doc_.buffer_views.size();
        for (size_t i = 0; i < items.size(); ++i) {
            std::string where = indexed("accessors", i);
            const Json& item = items[i];
            Accessor a;
            a.buffer_view = optional_index(item, "bufferView", where, views, "bufferViews");
            a.byte_offset = optional_uint(item, "byteOffset", where).value_or(0);
            uint64_t component_type = require_uint(item, "componentType", where);
            if (!valid_component_type(component_type))
                fail(where + ".componentType: " + std::to_string(component_type) + " is not a component type");
            a.component_type = static_cast<uint32_t>(component_type);
            if (const Json* n = member(item, "normalized")) {
                if (!n->is_boolean()) fail(where + ".normalized: expected a boolean");
                a.normalized = n->get<bool>();
            }
            a.count = require_uint(item, "count", where);
            const Json& type = require(item, "type", where);
            if (!type.is_string()) fail(where + ".type: expected a string");
            auto components = component_count(type.get_ref<const std::string&>(), a.columns);
            if (!components) fail(where + ".type: \"" + type.get<std::string>() + "\" is not an accessor type");
            a.components = *components;

            // Runs after the component type, components and columns are set, since element_size is
            // worked out from all three. A FLOAT VEC3 takes 12 bytes, so a stride of 8 would make
            // neighbours overlap and is refused.
            if (a.buffer_view) {
                const BufferView& view = doc_.buffer_views[*a.buffer_view];
                if (view.byte_stride != 0 && view.byte_stride < a.element_size())
                    fail(where + ": elements of " + std::to_string(a.element_size()) +
                         " bytes do not fit the byteStride " + std::to_string(view.byte_stride) + " of bufferViews[" +
                         std::to_string(*a.buffer_view) + "]");
            }
            if (const Json* sparse = member(item, "sparse")) {
                std::string sw = where + ".sparse";
                if (!sparse->is_object()) fail(sw + ": expected an object");
                SparseStorage s;
                s.count = require_uint(*sparse, "count", sw);
                if (s.count == 0) fail(sw + ".count: must be at least 1");
                // Together with the test for 0 this keeps the number of substitutions between 1
                // and the number of elements. Whether their bytes exist is left to
                // check_sparse_data, once the buffers are loaded.
                if (s.count > a.count)
                    fail(sw + ".count: " + std::to_string(s.count) + " exceeds the accessor's count " +
                         std::to_string(a.count));
                const Json& indices = require_object(*sparse, "indices", sw);
                std::string iw = sw + ".indices";
                s.indices_view = require_index(indices, "bufferView", iw, views, "bufferViews");
                s.indices_offset = optional_uint(indices, "byteOffset", iw).value_or(0);
                uint64_t ict = require_uint(indices, "componentType", iw);
                if (ict != kUnsignedByte && ict != kUnsignedShort && ict != kUnsignedInt)
                    fail(iw + ".componentType: " + std::to_string(ict) + " is not an unsigned integer type");
                s.indices_component_type = static_cast<uint32_t>(ict);
                const Json& values = require_object(*sparse, "values", sw);
                std::string vw = sw + ".values";
                s.values_view = require_index(values, "bufferView", vw, views, "bufferViews");
                s.values_offset = optional_uint(values, "byteOffset", vw).value_or(0);
                // Without a view, read_positions would allocate count vertices on the word of the
                // JSON alone. With a view, element_source ties count to real bytes first. An
                // accessor with neither view nor sparse data needs no cap, because element_source
                // gives nothing for it.
                if (!a.buffer_view && a.count > kMaxUnbackedElements)
                    fail(where + ": " + std::to_string(a.count) + " elements without a buffer view exceed the limit of " +
                         std::to_string(kMaxUnbackedElements));
                a.sparse = s;
            }
            doc_.accessors.push_back(a);
        }
    }

    // Tests every value of an attribute or morph target object and drops the results. Attributes
    // the import has no use for are covered too, so a bad reference fails the file wherever it
    // stands.
    void check_accessor_list(const Json& object, const std::string& where) {
        if (!object.is_object()) fail(where + ": expected an object");
        for (const auto& [name, value] : object.items())
            as_index(value, where + "." + name, doc_.accessors.size(), "accessors");
    }

    void read_meshes(const Json& root) {
        const auto& items = object_array(root, "meshes");
        for (size_t m = 0; m < items.size(); ++m) {
            std::string where = indexed("meshes", m);
            // The key is required but its array may be empty, and a primitive may lack POSITION.
            // Both are refused by build_mesh, and only for the mesh it picks, so such entries
            // elsewhere do not stop the import.
            const Json& primitives = require(items[m], "primitives", where);
            if (!primitives.is_array()) fail(where + ".primitives: expected an array");
            Mesh mesh;
            for (size_t p = 0; p < primitives.size(); ++p) {
                std::string pw = where + "." + indexed("primitives", p);
                const Json& item = primitives[p];
                if (!item.is_object()) fail(pw + ": expected an object");
                const Json& attributes = require(item, "attributes", pw);
                check_accessor_list(attributes, pw + ".attributes");
                Primitive prim;
                if (const Json* position = member(attributes, "POSITION")) {
                    // Needs no further check, as check_accessor_list has already shown this value
                    // to be an unsigned integer below the accessor count.
                    prim.position = static_cast<uint32_t>(position->get<uint64_t>());
                    check_position(*prim.position, pw + ".attributes.POSITION");
                }
                prim.indices = optional_index(item, "indices", pw, doc_.accessors.size(), "accessors");
                if (prim.indices) check_indices(*prim.indices, pw + ".indices");
                if (const Json* targets = member(item, "targets")) {
                    if (!targets->is_array()) fail(pw + ".targets: expected an array");
                    for (size_t t = 0; t < targets->size(); ++t)
                        check_accessor_list((*targets)[t], pw + "." + indexed("targets", t));
                }
                mesh.primitives.push_back(prim);
            }
            doc_.meshes.push_back(std::move(mesh));
        }
    }

    // Guarantees what read_position assumes: three components, each a float or an 8- or 16-bit
    // integer. Integers pass only when the file names the quantization extension. Unsigned 32-bit
    // values stay out even then, since component_as_float has no case for them and would give 0.
    void check_position(uint32_t index, const std::string& where) {
        const Accessor& a = doc_.accessors[index];
        bool ok = a.components == 3 && a.columns == 1 &&
                  (a.component_type == kFloat ||
                   (doc_.mesh_quantization && a.component_type != kUnsignedInt));
        if (!ok)
            fail(where + ": accessor " + std::to_string(index) +
                 (doc_.mesh_quantization ? " is not a VEC3 of FLOAT or of 8- or 16-bit integers"
                                         : " is not a VEC3 of FLOAT"));
    }

    // Leaves three widths, 1, 2 and 4 bytes, which are the ones read_index distinguishes. Signed
    // and float types are refused here.
    void check_indices(uint32_t index, const std::string& where) {
        const Accessor& a = doc_.accessors[index];
        bool ok = a.components == 1 &&
                  (a.component_type == kUnsignedByte || a.component_type == kUnsignedShort ||
                   a.component_type == kUnsignedInt);
        if (!ok) fail(where + ": accessor " + std::to_string(index) + " is not a SCALAR of unsigned integers");
    }

    // Indices of other objects that point into meshes and accessors.
    void check_other_references(const Json& root) {
        // The indices returned in this function are dropped, because nothing in the Document
        // records nodes, skins or animations. The calls matter only for the fault they raise when
        // a reference is out of range.
        const auto& nodes = object_array(root, "nodes");
        for (size_t i = 0; i < nodes.size(); ++i)
            optional_index(nodes[i], "mesh", indexed("nodes", i), doc_.meshes.size(), "meshes");
        const auto& skins = object_array(root, "skins");
        for (size_t i = 0; i < skins.size(); ++i)
            optional_index(skins[i], "inverseBindMatrices", indexed("skins", i), doc_.accessors.size(), "accessors");
        const auto& animations = object_array(root, "animations");
        for (size_t i = 0; i < animations.size(); ++i) {
            std::string where = indexed("animations", i);
            const Json* samplers = member(animations[i], "samplers");
            // An animation without samplers is accepted, but a sampler that is present must name
            // both its accessors.
            if (!samplers) continue;
            if (!samplers->is_array()) fail(where + ".samplers: expected an array");
            for (size_t s = 0; s < samplers->size(); ++s) {
                std::string sw = where + "." + indexed("samplers", s);
                const Json& sampler = (*samplers)[s];
                if (!sampler.is_object()) fail(sw + ": expected an object");
                require_index(sampler, "input", sw, doc_.accessors.size(), "accessors");
                require_index(sampler, "output", sw, doc_.accessors.size(), "accessors");
            }
        }
        const auto& images = object_array(root, "images");
        for (size_t i = 0; i < images.size(); ++i) {
            std::string where = indexed("images", i);
            auto uri = optional_string(images[i], "uri", where);
            auto view = optional_index(images[i], "bufferView", where, doc_.buffer_views.size(), "bufferViews");
            // Exactly one source is allowed. This also settles that each uri is a string, so
            // load_images can read it again without a path for the message.
            if (uri && view) fail(where + ": has both a uri and a bufferView");
            if (!uri && !view) fail(where + ": has neither a uri nor a bufferView");
        }
    }

    // The bytes a uri names: a Base64 data URI or a relative file reference.
    std::variant<std::string, support::FileBytes> load_uri(const std::string& uri, const std::string& where) {
        auto scheme = uri_scheme(uri);
        if (scheme && support::ascii_iequals(*scheme, "data")) {
            size_t comma = uri.find(',');
            if (comma == std::string::npos) fail(where + ": data URI has no \",\"");
            // The 5 skips "data:". The comma must lie beyond it, since a scheme holds no comma.
            // From "data:application/octet-stream;base64,AAEC" the header is
            // "application/octet-stream;base64" and the payload "AAEC". Only the ending is
            // compared, so the media type may be anything or empty.
            std::string_view header = std::string_view(uri).substr(5, comma - 5);
            constexpr std::string_view base64_tag = ";base64";
            if (header.size() < base64_tag.size() ||
                !support::ascii_iequals(header.substr(header.size() - base64_tag.size()), base64_tag))
                fail(where + ": data URI is not Base64");
            // Missing '=' at the end is tolerated, so a payload of two Base64 digits still gives
            // its one byte.
            auto decoded = support::base64_decode(std::string_view(uri).substr(comma + 1), {.padding_required = false});
            if (!decoded.ok()) fail(where + ": data URI: " + decoded.error().message());
            return std::move(*decoded);
        }
        if (scheme) fail(where + ": URI scheme \"" + std::string(*scheme) + ":\" is not supported (only data: URIs and relative paths)");
        if (uri.empty()) fail(where + ": empty URI");
        if (uri[0] == '/') fail(where + ": absolute path \"" + uri + "\" is not supported (only relative paths)");
        // File names are decoded only after the scheme and leading-slash tests, which look at the
        // URI as written. "my%20mesh.bin" names the file "my mesh.bin". Data URIs returned earlier
        // and do not pass through here.
        auto decoded = percent_decode(uri);
        if (!decoded.ok()) fail(where + ": " + decoded.error().message());
        // With an empty base directory the path is left relative, so the system resolves it
        // against the process's working directory.
        std::filesystem::path path = base_dir_.empty() ? std::filesystem::path(*decoded) : base_dir_ / *decoded;
        auto data = support::read_file_bytes(path, kNoSizeLimit);
        if (!data.ok()) fail(where + ": failed to read " + support::display_path(path) + ": " + data.error().message());
        return std::move(*data);
    }

    // Adds one span per buffer, in the order of doc_.buffers, so the same index serves both
    // tables. view_bytes and the mesh loader count on that.
    void load_buffers() {
        for (size_t i = 0; i < doc_.buffers.size(); ++i) {
            const Buffer& b = doc_.buffers[i];
            std::string where = indexed("buffers", i);
            std::string_view data;
            if (!b.uri) {
                // Only buffer 0 of a GLB may go without a uri, and only when a BIN chunk was
                // found. Any other buffer without one has no bytes to stand for it.
                if (!glb_ || i != 0 || !bin_) fail(where + ": has no uri and no GLB BIN chunk stands for it");
                data = *bin_;
            } else {
                auto bytes = load_uri(*b.uri, where);
                // Each string gets its own heap object before a view is taken. A short string
                // keeps its characters inside itself, so moving it when the container grows would
                // leave the view dangling; moving the pointer does not.
                if (auto* text = std::get_if<std::string>(&bytes))
                    data = *doc_.storage.emplace_back(std::make_unique<const std::string>(std::move(*text)));
                else
                    data = doc_.files.emplace_back(std::move(std::get<support::FileBytes>(bytes))).view();
            }
            if (data.size() < b.byte_length)
                fail(where + ": holds " + std::to_string(data.size()) + " bytes, fewer than its byteLength " +
                     std::to_string(b.byte_length));
            // The span is cut to the declared length, not the length found. A BIN chunk padded to
            // 12 bytes for a byteLength of 10 gives a span of 10, so padding cannot be read as
            // data.
            doc_.buffer_data.emplace_back(reinterpret_cast<const uint8_t*>(data.data()), b.byte_length);
        }
    }

    // The bytes of a buffer view.
    std::span<const uint8_t> view_bytes(uint32_t view) const {
        const BufferView& v = doc_.buffer_views[view];
        return doc_.buffer_data[v.buffer].subspan(v.byte_offset, v.byte_length);
    }

    // This is the only bounds check for sparse data. for_each_sparse reads the indices and values,
    // and its callers write to the element each index names, without testing again.
    void check_sparse_data() {
        for (size_t i = 0; i < doc_.accessors.size(); ++i) {
            const Accessor& a = doc_.accessors[i];
            if (!a.sparse) continue;
            const SparseStorage& s = *a.sparse;
            std::string where = indexed("accessors", i) + ".sparse";
            uint32_t isize = component_size(s.indices_component_type);
            auto indices = view_bytes(s.indices_view);
            // The division comes first to keep the product from overflowing: a count of 2^63 with
            // 2-byte indices would multiply to 0 and seem to fit. With 10 bytes, 2-byte indices
            // and a count of 4, an offset of 2 fits and an offset of 3 does not.
            if (s.count > indices.size() / isize || !fits(s.indices_offset, s.count * isize, indices.size()))
                fail(where + ".indices: " + std::to_string(s.count) + " indices from offset " +
                     std::to_string(s.indices_offset) + " run past the end of bufferViews[" +
                     std::to_string(s.indices_view) + "]");
            auto values = view_bytes(s.values_view);
            uint64_t esize = a.element_size();
            // The same test for the values, which are packed one element_size apart; the view's
            // stride plays no part. The divisor cannot be 0, since each accessor type has at least
            // one component.
            if (s.count > values.size() / esize || !fits(s.values_offset, s.count * esize, values.size()))
                fail(where + ".values: " + std::to_string(s.count) + " values from offset " +
                     std::to_string(s.values_offset) + " run past the end of bufferViews[" +
                     std::to_string(s.values_view) + "]");
            const uint8_t* p = indices.data() + s.indices_offset;
            for (uint64_t k = 0; k < s.count; ++k, p += isize) {
                // Cleared each round because the copy fills only the low 1, 2 or 4 bytes, and
                // leftovers above them would change the number.
                uint64_t index = 0;
                std::memcpy(&index, p, isize);  // little-endian host
                if (index >= a.count)
                    fail(where + ".indices: index " + std::to_string(index) + " is not below the accessor's count " +
                         std::to_string(a.count));
            }
        }
    }

    // Runs last, so an unreadable image fails the import even though the mesh itself is complete.
    // Each result is dropped at the end of its statement, and the Document gains nothing from it.
    void load_images(const Json& root) {
        const auto& images = object_array(root, "images");
        for (size_t i = 0; i < images.size(); ++i) {
            // Buffer-view images lie inside their loaded buffer already; a
            // uri's bytes are loaded to prove they load, then released.
            if (auto uri = optional_string(images[i], "uri", "")) (void)load_uri(*uri, indexed("images", i));
        }
    }

    Document& doc_;
    std::filesystem::path base_dir_;
    bool glb_ = false;
    // Empty optional means no BIN chunk, which differs from a chunk of 0 bytes. The latter reaches
    // load_buffers as data and fails there for being shorter than byteLength.
    std::optional<std::string_view> bin_;
};

}  // namespace

uint32_t component_size(uint32_t component_type) {
    switch (component_type) {
        case kByte:
        case kUnsignedByte: return 1;
        case kShort:
        case kUnsignedShort: return 2;
        // Covers FLOAT and UNSIGNED_INT, and also any unknown code, so the type has to be
        // validated beforehand.
        default: return 4;
    }
}

uint64_t Accessor::element_size() const {
    uint64_t size = component_size(component_type);
    // Vectors and scalars are packed without padding: a VEC3 of shorts takes 6 bytes.
    if (columns == 1) return size * components;
    // Each matrix column starts on a 4-byte boundary.
    uint64_t column = (size * columns + 3) / 4 * 4;
    // The matrices are square, so columns also gives the rows. A MAT3 of bytes has 3 bytes per
    // column, rounded up to 4, so 12 in all instead of 9. With floats nothing is added: 12 bytes
    // per column and 36 in all.
    return column * columns;
}

// Replaces each %XX by its byte and copies the rest, '+' included. Returns an error value instead
// of throwing Fault, so it can be called outside the reader; load_uri turns the error into a Fault
// with the URI's place in front.
support::Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist before they are read. In "%41" at offset 0 the last digit is at
        // 2, below the size of 3, so it passes; "%4" fails the test and is reported as a bad
        // escape. "%2F" gives 2 * 16 + 15 = 47, the slash.
        int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) return support::Error("invalid percent-encoding at offset " + std::to_string(i));
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Checked on the result, so both "%00" and a raw NUL are caught. System calls end a name at
    // the first NUL and would open a different file from the one named.
    if (out.find('\0') != std::string::npos) return support::Error("URI names a path with a NUL byte");
    return out;
}

namespace {

// Reads the document in `doc`'s storage that `file` views.
support::Result<Document> import_stored(Document doc, std::string_view file, const std::filesystem::path& base_dir) {
    // The boundary between exceptions and error values. Both handlers leave by returning an error,
    // and the half-filled doc, a by-value parameter, is destroyed with the call. Running out of
    // memory is reported in the system's own words for ENOMEM.
    try {
        Reader(doc, base_dir).read(file);
    } catch (const Fault& fault) {
        return support::Error(fault.message);
    } catch (const std::bad_alloc&) {
        return support::Error(support::os_error_text(ENOMEM));
    }
    return doc;
}

}  // namespace

support::Result<Document> import_bytes(std::string bytes, const std::filesystem::path& base_dir) {
    Document doc;
    std::string_view file;
    try {
        // The string is put on the heap before it is viewed, because doc is moved into
        // import_stored next and the view must still point at the same characters. The allocation
        // sits in its own try since import_stored's handlers do not cover it.
        file = *doc.storage.emplace_back(std::make_unique<const std::string>(std::move(bytes)));
    } catch (const std::bad_alloc&) {
        return support::Error(support::os_error_text(ENOMEM));
    }
    return import_stored(std::move(doc), file, base_dir);
}

support::Result<Document> import_file(const std::filesystem::path& path) {
    Document doc;
    std::string_view file;
    try {
        auto read = support::read_file_bytes(path, kNoSizeLimit);
        if (!read.ok()) return support::Error("failed to read " + support::display_path(path) + ": " + read.error().message());
        // The file's bytes go to the Document first and the view is taken from there, since JSON
        // text and a GLB's BIN data are read through it after this function's locals are gone.
        file = doc.files.emplace_back(std::move(*read)).view();
    } catch (const std::bad_alloc&) {
        return support::Error(support::os_error_text(ENOMEM));
    }
    // Relative URIs are resolved against the directory of the model file. For a bare file name the
    // parent path is empty, which load_uri handles as the working directory.
    return import_stored(std::move(doc), file, path.parent_path());
}

}  // namespace kq::gltf

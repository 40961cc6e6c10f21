// WebAssembly binary reader: walks core modules and components section by
// section, decodes the core import and export sections in full and steps
// over everything else after checking its header.
#include "kernel/wasm_scanner/binary_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "support/utf8.hpp"

namespace kq::wasm {
namespace {

// Upper bounds on what one file may make the reader hold. A count in the file
// is never trusted to size anything, but the grouped import forms repeat one
// module name for every name in the group, so a small file could otherwise
// ask for gigabytes of copies. Engines refuse modules with more than 100,000
// imports or exports, so no real plugin comes near these.
constexpr size_t kMaxImports = 100'000;
constexpr size_t kMaxExports = 100'000;
// This is 67,108,864 bytes. A group's module name is charged again for each import, because each
// WasmImport holds its own copy: a 1,000-byte module name with empty import names allows 67,108
// imports before the limit stops the reader.
constexpr size_t kMaxNameBytes = size_t{64} << 20;  // all import and export texts together

// Section ids of a core module.
enum ModuleSection : uint8_t {
    kCustom = 0,
    kType = 1,
    kImport = 2,
    kFunction = 3,
    kTable = 4,
    kMemory = 5,
    kGlobal = 6,
    kExport = 7,
    kStart = 8,
    kElement = 9,
    kCode = 10,
    kData = 11,
    kDataCount = 12,
    kTag = 13,
};

// Section ids of a component.
enum ComponentSection : uint8_t {
    kCompCustom = 0,
    kCompCoreModule = 1,
    kCompCoreInstance = 2,
    kCompCoreType = 3,
    kCompComponent = 4,
    kCompInstance = 5,
    kCompAlias = 6,
    kCompType = 7,
    kCompCanon = 8,
    kCompStart = 9,
    kCompImport = 10,
    kCompExport = 11,
    kCompValue = 12,
};

// The part of the input being read. The reader keeps it in stage_ and error() turns it into the
// heading of the message, so it has to be set before the reads it should describe.
enum class Stage : uint8_t { Payload, ImportGroup, CompactImport, Compact2Import, ExportEntry };

// What the enclosing section demands of a unit's header. The outermost unit may be either kind, so
// it is read with Any.
enum class Expect : uint8_t { Any, Module, Component };

std::string_view stage_text(Stage stage) {
    switch (stage) {
        case Stage::Payload: return kPayloadError;
        case Stage::ImportGroup: return kImportGroupError;
        case Stage::CompactImport: return kCompactImportError;
        case Stage::Compact2Import: return kCompact2ImportError;
        case Stage::ExportEntry: return kExportEntryError;
    }
    // Reached only for a value outside the enumerators; without it the function could end without
    // returning anything.
    return kPayloadError;
}

// A window of the input: [p, end).
struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    size_t remaining() const { return static_cast<size_t>(end - p); }
    bool at_end() const { return p >= end; }
};

// Read as one-byte signed LEB128 numbers these codes are negative (0x70 is -16), so they cannot be
// confused with a type index, which is never negative.
bool is_abstract_heap_type(uint8_t b) {
    // cont 0x68, exn 0x69, array 0x6A, struct 0x6B, i31 0x6C, eq 0x6D, any 0x6E,
    // extern 0x6F, func 0x70, none 0x71, noextern 0x72, nofunc 0x73,
    // noexn 0x74, nocont 0x75
    return b >= 0x68 && b <= 0x75;
}

// Holds the state of one pass over one input: call run() once and, if it returns false, error().
// Helpers that take a Cursor by reference advance the caller's position, while the section readers
// take a copy and leave it alone. The input is borrowed and must outlive the reader.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : base_(bytes.data()) {
        // An empty span may carry a null pointer; keep the arithmetic defined.
        static const uint8_t kNothing = 0;
        if (!base_) base_ = &kNothing;
        end_ = base_ + bytes.size();
    }

    // On failure `out` keeps the entries collected so far, so the caller must discard it. Depth
    // counts from 1 for the outermost unit.
    bool run(ModuleInterface& out) {
        out_ = &out;
        return read_unit(Cursor{base_, end_}, Expect::Any, 1);
    }

    // Meaningful only after run() has returned false, since cause_ and offset_ are filled in by
    // fail().
    support::Error error() const {
        return support::Error(fmt::format("{} (at offset 0x{:x})", cause_, offset_))
            .context(std::string(stage_text(stage_)));
    }

private:
    // ---- failures ------------------------------------------------------------

    bool fail(const uint8_t* at, std::string cause) {
        cause_ = std::move(cause);
        // Counted from the start of the whole input even inside a nested module, because nested
        // windows point into the same bytes.
        offset_ = static_cast<size_t>(at - base_);
        return false;
    }
    bool eof(const Cursor& c) { return fail(c.p, "unexpected end-of-file"); }

    // ---- primitives ----------------------------------------------------------

    bool read_byte(Cursor& c, uint8_t& out) {
        if (c.at_end()) return eof(c);
        out = *c.p++;
        return true;
    }

    // Unsigned LEB128: seven bits per byte, lowest first, with the top bit set while more bytes
    // follow. For 0xAC 0x02 the first byte gives 44 and the second adds 2 << 7 = 256, making 300.
    // Values below 128 take the short way out.
    bool read_u32(Cursor& c, uint32_t& out) {
        if (c.at_end()) return eof(c);
        uint8_t b = *c.p++;
        if (b < 0x80) {
            out = b;
            return true;
        }
        uint32_t result = b & 0x7F;
        for (unsigned shift = 7;; shift += 7) {
            const uint8_t* at = c.p;
            if (c.at_end()) return eof(c);
            b = *c.p++;
            // The fifth byte has room for only four bits, since 28 + 4 = 32. A set top bit would
            // ask for a sixth byte, and any of the bits 0x70 would be lost in the shift. FF FF FF
            // FF 0F is the largest value, 4294967295; zero padded to 80 80 80 80 00 is still
            // accepted.
            if (shift == 28) {
                if (b & 0x80) return fail(at, "invalid var_u32: integer representation too long");
                if (b & 0x70) return fail(at, "invalid var_u32: integer too large");
                result |= static_cast<uint32_t>(b) << 28;
                break;
            }
            result |= static_cast<uint32_t>(b & 0x7F) << shift;
            if (b < 0x80) break;
        }
        out = result;
        return true;
    }

    // Same encoding as read_u32, but up to ten bytes long. Nine bytes supply 63 bits, so the tenth
    // may only be 0 or 1.
    bool read_u64(Cursor& c, uint64_t& out) {
        uint64_t result = 0;
        for (unsigned shift = 0;; shift += 7) {
            const uint8_t* at = c.p;
            uint8_t b;
            if (!read_byte(c, b)) return false;
            if (shift == 63) {
                if (b & 0x80) return fail(at, "invalid var_u64: integer representation too long");
                if (b & 0x7E) return fail(at, "invalid var_u64: integer too large");
                result |= static_cast<uint64_t>(b) << 63;
                break;
            }
            result |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (b < 0x80) break;
        }
        out = result;
        return true;
    }

    // A signed 33-bit LEB128 number (heap type indices).
    bool read_s33(Cursor& c, int64_t& out) {
        const uint8_t* start = c.p;
        uint64_t result = 0;
        unsigned shift = 0;
        uint8_t b;
        for (;;) {
            if (!read_byte(c, b)) return false;
            result |= static_cast<uint64_t>(b & 0x7F) << shift;
            shift += 7;
            if (!(b & 0x80)) break;
            // Five bytes supply 35 bits, enough for 33, so a fifth byte that announces another is
            // refused. c.p has already moved on, hence the step back to report that byte.
            if (shift >= 35) return fail(c.p - 1, "invalid var_s33: integer representation too long");
        }
        // Sign extension: the last bit read is moved up to bit 63, and the arithmetic shift back
        // copies it downwards. For the single byte 0x7F, shift is 7, so the value goes up and down
        // by 57 bits and becomes -1.
        int64_t value = static_cast<int64_t>(result << (64 - shift)) >> (64 - shift);
        // A five-byte number can still carry two bits more than the 33 allowed, so the range is
        // checked on the finished value.
        if (value < -(int64_t{1} << 32) || value >= (int64_t{1} << 32))
            return fail(start, "invalid var_s33: integer too large");
        out = value;
        return true;
    }

    // A name: a u32 byte length and that many bytes of UTF-8.
    bool read_name(Cursor& c, std::string_view& out) {
        uint32_t len;
        if (!read_u32(c, len)) return false;
        // The length comes from the file, so it is compared with the bytes left before any pointer
        // is moved by it. This also keeps the check below inside the window.
        if (len > c.remaining()) return fail(c.p, "unexpected end-of-file: name runs past its section");
        const char* text = reinterpret_cast<const char*>(c.p);
        std::string_view name(text, len);
        // Most names are ASCII; only the rest need the full check.
        bool ascii = true;
        for (char ch : name)
            if (static_cast<unsigned char>(ch) >= 0x80) {
                ascii = false;
                break;
            }
        if (!ascii && !support::is_valid_utf8(name)) {
            return fail(c.p + support::utf8_valid_prefix(name), "malformed UTF-8 encoding");
        }
        c.p += len;
        // A view into the input, not a copy; add_import and add_export make the strings that
        // outlive it.
        out = name;
        return true;
    }

    // For sections decoded to their last item: bytes left over mean that the declared count or
    // size does not match the contents.
    bool expect_end(const Cursor& c, const char* what) {
        if (!c.at_end()) return fail(c.p, fmt::format("unexpected data at the end of the {}", what));
        return true;
    }

    // ---- types ---------------------------------------------------------------

    bool read_heap_type(Cursor& c) {
        if (c.at_end()) return eof(c);
        // Only peeked at, because a byte that is no type code may be the first byte of an index,
        // which read_s33 must see from its start.
        uint8_t b = *c.p;
        if (is_abstract_heap_type(b)) {
            ++c.p;
            return true;
        }
        // As a one-byte signed number 0x65 is -27, so this prefix cannot be the start of a valid
        // index either.
        if (b == 0x65) {  // shared abstract heap type
            ++c.p;
            if (c.at_end()) return eof(c);
            if (!is_abstract_heap_type(*c.p)) return fail(c.p, fmt::format("invalid heap type 0x{:02x}", *c.p));
            ++c.p;
            return true;
        }
        const uint8_t* at = c.p;
        int64_t index;
        if (!read_s33(c, index)) return false;
        // The negative numbers with a meaning were handled above, so one that arrives here is an
        // unknown code: 0x40, for example, decodes to -64.
        if (index < 0) return fail(at, fmt::format("invalid heap type 0x{:02x}", b));
        return true;
    }

    // Nothing about the type is kept; what matters is where it ends. A nullable func reference is
    // one byte in the short form (0x70) and two in the long form (0x63 0x70).
    bool read_ref_type(Cursor& c) {
        const uint8_t* at = c.p;
        uint8_t b;
        if (!read_byte(c, b)) return false;
        if (is_abstract_heap_type(b)) return true;     // nullable shorthand
        if (b == 0x63 || b == 0x64) return read_heap_type(c);  // (ref null ht) / (ref ht)
        return fail(at, fmt::format("invalid reference type 0x{:02x}", b));
    }

    // Peeks at the first byte so that read_ref_type can consume it again and decide by itself
    // whether a heap type follows.
    bool read_val_type(Cursor& c) {
        if (c.at_end()) return eof(c);
        uint8_t b = *c.p;
        if (b >= 0x7B && b <= 0x7F) {  // i32 i64 f32 f64 v128
            ++c.p;
            return true;
        }
        if (is_abstract_heap_type(b) || b == 0x63 || b == 0x64) return read_ref_type(c);
        return fail(c.p, fmt::format("invalid value type 0x{:02x}", b));
    }

    // Limits of a table or memory: a flags byte, the minimum, the optional
    // maximum (both 64-bit when the 64-bit flag is set).
    bool read_limits(Cursor& c, uint8_t flags, bool is64) {
        // The caller has already consumed and checked the flags byte. The numbers are read only to
        // move past them: with flags 0x01, the bytes 0x01 0x10 are a minimum of 1 and a maximum of
        // 16.
        if (is64) {
            uint64_t v;
            if (!read_u64(c, v)) return false;
            if (flags & 0x01) return read_u64(c, v);
            return true;
        }
        uint32_t v;
        if (!read_u32(c, v)) return false;
        if (flags & 0x01) return read_u32(c, v);
        return true;
    }

    bool read_table_type(Cursor& c) {
        if (!read_ref_type(c)) return false;
        const uint8_t* at = c.p;
        uint8_t flags;
        if (!read_byte(c, flags)) return false;
        // 0x01 maximum present, 0x02 shared, 0x04 64-bit indices
        if (flags & ~0x07) return fail(at, fmt::format("invalid table limits flags 0x{:02x}", flags));
        return read_limits(c, flags, (flags & 0x04) != 0);
    }

    bool read_memory_type(Cursor& c) {
        const uint8_t* at = c.p;
        uint8_t flags;
        if (!read_byte(c, flags)) return false;
        // 0x01 maximum present, 0x02 shared, 0x04 64-bit, 0x08 custom page size
        if (flags & ~0x0F) return fail(at, fmt::format("invalid memory limits flags 0x{:02x}", flags));
        if (!read_limits(c, flags, (flags & 0x04) != 0)) return false;
        // The custom page size comes after the limits, as an exponent of two. It must be consumed,
        // or the next import would be read from the wrong position.
        if (flags & 0x08) {
            uint32_t page_size_log2;
            if (!read_u32(c, page_size_log2)) return false;
        }
        return true;
    }

    bool read_global_type(Cursor& c) {
        if (!read_val_type(c)) return false;
        const uint8_t* at = c.p;
        uint8_t mut;
        if (!read_byte(c, mut)) return false;
        // bit 0 mutable, bit 1 shared
        if (mut > 0x03) return fail(at, fmt::format("invalid global mutability 0x{:02x}", mut));
        return true;
    }

    // The type of an import: func, table, memory, global or tag.
    bool read_extern_type(Cursor& c) {
        // Entries of an import section carry no byte length, so the type has to be decoded in full
        // to find where the next entry begins. For the same reason an unknown kind is an error and
        // cannot be stepped over.
        const uint8_t* at = c.p;
        uint8_t kind;
        if (!read_byte(c, kind)) return false;
        uint32_t index;
        switch (kind) {
            case 0x00: return read_u32(c, index);  // function type index
            case 0x01: return read_table_type(c);
            case 0x02: return read_memory_type(c);
            case 0x03: return read_global_type(c);
            case 0x04: {
                const uint8_t* attr_at = c.p;
                uint8_t attribute;
                if (!read_byte(c, attribute)) return false;
                if (attribute != 0) return fail(attr_at, fmt::format("invalid tag attribute 0x{:02x}", attribute));
                return read_u32(c, index);
            }
            default: return fail(at, fmt::format("invalid leading byte (0x{:02x}) for external kind", kind));
        }
    }

    // ---- collected entries ---------------------------------------------------

    bool add_import(const Cursor& c, std::string_view module, std::string_view name) {
        // Tested before the insertion, so exactly kMaxImports entries are accepted. The list is
        // shared by all nested modules, and the limit therefore holds for the whole input.
        if (out_->imports.size() >= kMaxImports)
            return fail(c.p, fmt::format("too many imports (more than {})", kMaxImports));
        // Charged before the strings are built, so text beyond the limit is never copied.
        if (!charge_text(c, module.size() + name.size())) return false;
        out_->imports.push_back(WasmImport{std::string(module), std::string(name)});
        return true;
    }

    bool add_export(const Cursor& c, std::string_view name) {
        if (out_->exports.size() >= kMaxExports)
            return fail(c.p, fmt::format("too many exports (more than {})", kMaxExports));
        if (!charge_text(c, name.size())) return false;
        out_->exports.emplace_back(name);
        return true;
    }

    bool charge_text(const Cursor& c, size_t bytes) {
        // text_bytes_ never exceeds kMaxNameBytes, so the subtraction cannot wrap around, whereas
        // adding `bytes` to the total first might.
        if (bytes > kMaxNameBytes - text_bytes_)
            return fail(c.p, fmt::format("import and export names exceed {} bytes in all", kMaxNameBytes));
        text_bytes_ += bytes;
        return true;
    }

    // ---- sections ------------------------------------------------------------

    bool read_import_section(Cursor c) {
        stage_ = Stage::Payload;
        uint32_t count;
        if (!read_u32(c, count)) return false;
        // The count only bounds the loop and reserves nothing. Each round consumes at least one
        // byte, so an inflated count soon ends in an end-of-file error.
        for (uint32_t i = 0; i < count; ++i) {
            stage_ = Stage::ImportGroup;
            std::string_view module;
            if (!read_name(c, module)) return false;
            // Tells a group from a plain entry. In a plain entry 0x00 is the length of an empty
            // import name and the next byte is the kind, which is at most 0x04; 0x7F and 0x7E are
            // therefore free to mark groups. After 0x7F each name has its own type; after 0x7E one
            // type, placed before the count, serves all the names.
            if (c.remaining() >= 2 && c.p[0] == 0x00 && (c.p[1] == 0x7F || c.p[1] == 0x7E)) {
                const bool shared_type = c.p[1] == 0x7E;
                c.p += 2;
                if (shared_type && !read_extern_type(c)) return false;
                uint32_t n;
                if (!read_u32(c, n)) return false;
                // Switched only now, so a bad shared type or group count is still reported as a
                // fault of the import group.
                stage_ = shared_type ? Stage::Compact2Import : Stage::CompactImport;
                // With a shared type an item can be as short as one byte, an empty name, yet it
                // still adds a full copy of the module name. This is the case the limits in
                // add_import are there for.
                for (uint32_t j = 0; j < n; ++j) {
                    std::string_view name;
                    if (!read_name(c, name)) return false;
                    if (!shared_type && !read_extern_type(c)) return false;
                    if (!add_import(c, module, name)) return false;
                }
            } else {
                std::string_view name;
                if (!read_name(c, name)) return false;
                if (!read_extern_type(c)) return false;
                if (!add_import(c, module, name)) return false;
            }
        }
        // Bytes after the last entry are reported under the group heading, whichever form that
        // entry had.
        stage_ = Stage::ImportGroup;
        if (!expect_end(c, "import section")) return false;
        stage_ = Stage::Payload;
        return true;
    }

    // Only the name is kept; kind and index are read to reach the next entry. The accepted kinds
    // are the same five as for imports, 0x00 to 0x04.
    bool read_export_section(Cursor c) {
        stage_ = Stage::Payload;
        uint32_t count;
        if (!read_u32(c, count)) return false;
        stage_ = Stage::ExportEntry;
        for (uint32_t i = 0; i < count; ++i) {
            std::string_view name;
            if (!read_name(c, name)) return false;
            const uint8_t* at = c.p;
            uint8_t kind;
            if (!read_byte(c, kind)) return false;
            if (kind > 0x04) return fail(at, fmt::format("invalid leading byte (0x{:02x}) for external kind", kind));
            uint32_t index;
            if (!read_u32(c, index)) return false;
            if (!add_export(c, name)) return false;
        }
        if (!expect_end(c, "export section")) return false;
        stage_ = Stage::Payload;
        return true;
    }

    // Sections read only as far as their item count.
    bool read_count(Cursor c) {
        // The items themselves are not examined, and the cursor is a copy, so the unread rest does
        // no harm: read_unit has already moved past the section. A section with an empty body
        // fails here, as it lacks even the count.
        uint32_t count;
        return read_u32(c, count);
    }

    // Whatever follows the name is free-form data and is left unread, so there is no expect_end
    // here.
    bool read_custom(Cursor c) {
        std::string_view name;
        return read_name(c, name);
    }

    bool read_single_index(Cursor c, const char* what) {
        uint32_t index;
        if (!read_u32(c, index)) return false;
        return expect_end(c, what);
    }

    // The layout is a function index, a counted list of argument value indices and the number of
    // results. All of it is consumed so that expect_end can check the section's size.
    bool read_component_start(Cursor c) {
        uint32_t func, args, results;
        if (!read_u32(c, func) || !read_u32(c, args)) return false;
        for (uint32_t i = 0; i < args; ++i) {
            uint32_t value;
            if (!read_u32(c, value)) return false;
        }
        if (!read_u32(c, results)) return false;
        return expect_end(c, "component start section");
    }

    // Each section is handled by its id alone, without regard to the ones before it. Imports and
    // exports are appended in the order they stand in the file.
    bool module_section(uint8_t id, Cursor body) {
        switch (id) {
            case kCustom: return read_custom(body);
            case kImport: return read_import_section(body);
            case kExport: return read_export_section(body);
            case kStart: return read_single_index(body, "start section");
            case kDataCount: return read_single_index(body, "data count section");
            // Function bodies are never looked at: the code section, usually
            // the bulk of a plugin, is passed over after its count.
            case kType:
            case kFunction:
            case kTable:
            case kMemory:
            case kGlobal:
            case kElement:
            case kCode:
            case kData:
            case kTag: return read_count(body);
            default: return true;  // unknown sections are stepped over
        }
    }

    // Component ids overlap the core ones with other meanings: 1 is the type section in a core
    // module but an embedded core module here. The component's own imports and exports are only
    // counted, so the collected names come from the core modules inside it.
    bool component_section(uint8_t id, Cursor body, int depth) {
        switch (id) {
            case kCompCustom: return read_custom(body);
            case kCompCoreModule: return read_unit(body, Expect::Module, depth + 1);
            case kCompComponent: return read_unit(body, Expect::Component, depth + 1);
            case kCompStart: return read_component_start(body);
            case kCompCoreInstance:
            case kCompCoreType:
            case kCompInstance:
            case kCompAlias:
            case kCompType:
            case kCompCanon:
            case kCompImport:
            case kCompExport:
            case kCompValue: return read_count(body);
            default: return true;
        }
    }

    // One core module or component occupying exactly the window `c`.
    bool read_unit(Cursor c, Expect expect, int depth) {
        stage_ = Stage::Payload;
        // Bounds the recursion through component_section, so the input cannot exhaust the stack by
        // nesting. The outermost unit is at depth 1, so kMaxWasmNesting levels are accepted.
        if (depth > kMaxWasmNesting)
            return fail(c.p, fmt::format("modules and components nested deeper than {} levels", kMaxWasmNesting));

        static constexpr uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
        // Compares only the bytes present, so that a truncated file is told apart from a foreign
        // one: 00 61 73 passes here and fails below as an incomplete header, while 00 62 fails as
        // bad magic. Empty input also ends up as an incomplete header.
        const size_t have = std::min<size_t>(c.remaining(), 4);
        if (std::memcmp(c.p, kMagic, have) != 0) return fail(c.p, "magic header not detected: bad magic number");
        if (c.remaining() < 8) return fail(c.end, "unexpected end-of-file: incomplete header");
        // Two little-endian halves: version, then layer. A core module has 01 00 00 00 (version 1,
        // layer 0), a component 0D 00 01 00 (version 13, layer 1).
        const uint16_t version = static_cast<uint16_t>(c.p[4] | (c.p[5] << 8));
        const uint16_t layer = static_cast<uint16_t>(c.p[6] | (c.p[7] << 8));
        bool component;
        if (layer == 0) {
            if (version != 1) return fail(c.p + 4, fmt::format("unknown binary version: 0x{:x}", version));
            component = false;
        } else if (layer == 1) {
            if (version != 0x0d) return fail(c.p + 4, fmt::format("unknown component version: 0x{:x}", version));
            component = true;
        } else {
            return fail(c.p + 6, fmt::format("unknown binary layer: 0x{:x}", layer));
        }
        if (expect == Expect::Module && component)
            return fail(c.p + 4, "a component where a core module section expects a core module");
        if (expect == Expect::Component && !component)
            return fail(c.p + 4, "a core module where a component section expects a component");
        c.p += 8;

        // A unit that ends right after its eight header bytes is valid and adds nothing.
        while (!c.at_end()) {
            stage_ = Stage::Payload;
            const uint8_t id = *c.p++;
            uint32_t size;
            if (!read_u32(c, size)) return false;
            // Checked before c.p + size is formed, so the body window cannot reach beyond the
            // enclosing one.
            if (size > c.remaining())
                return fail(c.p, fmt::format("section 0x{:x} of {} bytes runs past the end of its {}", id, size,
                                             depth == 1 ? "input" : "enclosing section"));
            Cursor body{c.p, c.p + size};
            // The walk moves on by the declared size before the body is read, so a reader may stop
            // early without upsetting the next section header.
            c.p += size;
            const bool ok = component ? component_section(id, body, depth) : module_section(id, body);
            if (!ok) return false;
        }
        return true;
    }

    const uint8_t* base_;
    const uint8_t* end_;
    // Borrowed from the caller of run(), which sets it before any section is read.
    ModuleInterface* out_ = nullptr;
    // Running total for the whole input; it is not reset between sections or nested modules.
    size_t text_bytes_ = 0;

    Stage stage_ = Stage::Payload;
    std::string cause_;
    size_t offset_ = 0;
};

}  // namespace

// The result owns its strings, so `bytes` may be released after the return. It is all or nothing:
// on failure the entries gathered so far are dropped together with `out` and only the error is
// returned.
support::Result<ModuleInterface> read_module_interface(std::span<const uint8_t> bytes) {
    Reader reader(bytes);
    ModuleInterface out;
    if (!reader.run(out)) return reader.error();
    return out;
}

}  // namespace kq::wasm

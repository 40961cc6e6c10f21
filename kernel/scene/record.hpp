// Declarative record forms: each record type states its fields once, as a
// table of key, what its absence means, and the reader and writer of the
// member it fills. One generic routine reads any record from a JSON object
// or from the array form (its values in table order), and one writes it.
//
// Reading rules, the same for every record:
// - object form: keys outside the table are skipped whatever their value; a
//   table key given twice fails ("duplicate field `k` in R"); after the
//   object the first missing required key in table order fails
//   ("missing field `k` in R"); the other absent keys keep their defaults;
// - array form: the values in table order; values may be left off only at
//   the end and only for keys whose absence gives a default value (a key
//   whose absence means "no value" must be present, possibly as null); more
//   values than keys fail;
// - any other JSON type fails with "invalid type: ..., expected struct R".
// Writing gives every key in table order.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/scene/json_reader.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kq::scene::records {

using json_reader::Reader;

// What the absence of a key means.
enum class Absent {
    Required,  // an error
    Default,   // the member keeps its default; may be left off at the end of the array form
    NoValue,   // the member has no value (as null); must be present in the array form
};

// The JSON writer of the records: compact (no white space) or pretty (two
// spaces per level, one member or element per line, ": " after keys, empty
// lists as [], no line feed at the end).
class Writer {
public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void begin_object() { open('{'); }
    void key(std::string_view k) {
        item();
        out_.push_back('"');
        out_.append(k);  // table keys need no escaping
        out_.append(pretty_ ? "\": " : "\":");
    }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void element() { item(); }
    void end_array() { close(']'); }

    void null() { out_.append("null"); }
    void boolean(bool v) { out_.append(v ? "true" : "false"); }
    void u32(uint32_t v) {
        char buf[16];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, res.ptr);
    }
    void string(std::string_view s) { support::json::append_string(out_, s); }

private:
    void open(char c) {
        out_.push_back(c);
        ++level_;
        first_ = true;
    }
    void item() {
        if (!first_) out_.push_back(',');
        first_ = false;
        if (pretty_) newline(level_);
    }
    void close(char c) {
        --level_;
        if (!first_ && pretty_) newline(level_);
        first_ = false;
        out_.push_back(c);
    }
    void newline(size_t level) {
        out_.push_back('\n');
        out_.append(level * 2, ' ');
    }

    std::string& out_;
    bool pretty_;
    size_t level_ = 0;
    bool first_ = true;
};

template <typename T>
struct Field {
    std::string_view key;
    Absent absent;
    bool (*read)(Reader&, T&);
    void (*write)(Writer&, const T&);
};

// Specialised beside each record type:
//   template <> struct Record<T> {
//       static constexpr std::string_view name = "T";
//       static constexpr std::array<Field<T>, N> fields{...};
//   };
template <typename T>
struct Record;

template <typename T>
concept IsRecord = requires { Record<T>::fields; };

// Readers and writers of member values, chosen by the member's type.
inline bool read_value(Reader& r, uint32_t& v) { return r.read_u32(v); }
inline bool read_value(Reader& r, bool& v) { return r.read_bool(v); }
inline bool read_value(Reader& r, std::string& v) { return r.read_string(v); }
inline bool read_value(Reader& r, std::optional<uint32_t>& v) { return r.read_optional_u32(v); }
inline bool read_value(Reader& r, std::optional<std::string>& v) { return r.read_optional_string(v); }
template <IsRecord T>
bool read_value(Reader& r, T& out);
template <typename T>
bool read_value(Reader& r, std::vector<T>& out);

inline void write_value(Writer& w, uint32_t v) { w.u32(v); }
inline void write_value(Writer& w, bool v) { w.boolean(v); }
inline void write_value(Writer& w, const std::string& v) { w.string(v); }
inline void write_value(Writer& w, const std::optional<uint32_t>& v) { v ? w.u32(*v) : w.null(); }
inline void write_value(Writer& w, const std::optional<std::string>& v) { v ? w.string(*v) : w.null(); }
template <IsRecord T>
void write_value(Writer& w, const T& record);
template <typename T>
void write_value(Writer& w, const std::vector<T>& list);

template <IsRecord T>
bool read_value(Reader& r, T& out) {
    using Spec = Record<T>;
    constexpr size_t n = Spec::fields.size();
    static_assert(n <= 64);
    switch (r.peek()) {
        case Reader::Kind::Object: {
            if (!r.begin_object()) return false;
            uint64_t seen = 0;
            bool first = true;
            std::string_view key;
            for (;;) {
                Reader::Step step = r.next_member(first, key);
                if (step == Reader::Step::End) break;
                if (step == Reader::Step::Failed) return false;
                size_t i = 0;
                while (i < n && Spec::fields[i].key != key) ++i;
                if (i == n) {
                    if (!r.skip_value()) return false;
                    continue;
                }
                const Field<T>& f = Spec::fields[i];
                if (seen & (uint64_t(1) << i))
                    return r.fail("duplicate field `" + std::string(f.key) + "` in " + std::string(Spec::name));
                seen |= uint64_t(1) << i;
                if (!f.read(r, out)) {
                    r.note_key(f.key);
                    return false;
                }
            }
            for (size_t i = 0; i < n; ++i) {
                const Field<T>& f = Spec::fields[i];
                if (f.absent == Absent::Required && !(seen & (uint64_t(1) << i)))
                    return r.fail("missing field `" + std::string(f.key) + "` in " + std::string(Spec::name));
            }
            return true;
        }
        case Reader::Kind::Array: {
            if (!r.begin_array()) return false;
            size_t i = 0;
            bool first = true;
            for (;;) {
                Reader::Step step = r.next_element(first);
                if (step == Reader::Step::End) break;
                if (step == Reader::Step::Failed) return false;
                if (i == n)
                    return r.fail("too many values for " + std::string(Spec::name) + ": expected at most " +
                                  std::to_string(n));
                const Field<T>& f = Spec::fields[i];
                if (!f.read(r, out)) {
                    r.note_key(f.key);
                    return false;
                }
                ++i;
            }
            for (; i < n; ++i) {
                const Field<T>& f = Spec::fields[i];
                if (f.absent != Absent::Default)
                    return r.fail("missing field `" + std::string(f.key) + "` in " + std::string(Spec::name));
            }
            return true;
        }
        default: return r.type_error("struct " + std::string(Spec::name));
    }
}

template <typename T>
bool read_value(Reader& r, std::vector<T>& out) {
    out.clear();
    if (!r.begin_array()) return false;
    bool first = true;
    for (;;) {
        Reader::Step step = r.next_element(first);
        if (step == Reader::Step::End) return true;
        if (step == Reader::Step::Failed) return false;
        out.emplace_back();
        if (!read_value(r, out.back())) {
            r.note_index(out.size() - 1);
            return false;
        }
    }
}

template <IsRecord T>
void write_value(Writer& w, const T& record) {
    w.begin_object();
    for (const Field<T>& f : Record<T>::fields) {
        w.key(f.key);
        f.write(w, record);
    }
    w.end_object();
}

template <typename T>
void write_value(Writer& w, const std::vector<T>& list) {
    w.begin_array();
    for (const T& item : list) {
        w.element();
        write_value(w, item);
    }
    w.end_array();
}

// Table entries for a plain member: `member<&T::m>("m", Absent::...)`.
template <typename P>
struct MemberPointer;
template <typename C, typename M>
struct MemberPointer<M C::*> {
    using Class = C;
};

template <auto P>
bool read_member(Reader& r, typename MemberPointer<decltype(P)>::Class& record) {
    return read_value(r, record.*P);
}
template <auto P>
void write_member(Writer& w, const typename MemberPointer<decltype(P)>::Class& record) {
    write_value(w, record.*P);
}
template <auto P>
constexpr Field<typename MemberPointer<decltype(P)>::Class> member(std::string_view key, Absent absent) {
    return {key, absent, &read_member<P>, &write_member<P>};
}

// A whole text or payload holding exactly one value of type T (white space
// around it allowed).
template <typename T>
support::Result<T> read_document(Reader& r) {
    T out{};
    if (!read_value(r, out) || !r.finish()) return r.error();
    return out;
}
template <typename T>
support::Result<T> read_text(std::string_view text) {
    Reader r(text);
    return read_document<T>(r);
}

template <typename T>
std::string write_text(const T& value, bool pretty) {
    std::string out;
    Writer w(out, pretty);
    write_value(w, value);
    return out;
}

}  // namespace kq::scene::records

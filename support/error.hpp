// Error values with a chain of context messages, and a result type that
// carries either a value or such an error. Failures are values: library
// code returns them, programs report them once at their entry point.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace support {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error under a new outer message; the old one becomes its cause.
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(outer));
    }

    // The outermost message (what the error shows when printed plainly).
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // Outermost message first, then each cause from the outside inward.
    const std::vector<std::string>& chain() const { return chain_; }
    // The causes alone (the chain without the outermost message).
    std::vector<std::string> causes() const {
        return chain_.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>(chain_.begin() + 1, chain_.end());
    }
    // All messages joined with `sep`, outermost first.
    std::string joined(const std::string& sep = ": ") const {
        std::string out;
        for (size_t i = 0; i < chain_.size(); ++i) {
            if (i) out += sep;
            out += chain_[i];
        }
        return out;
    }
    // "Error: <message>" followed by a "Caused by:" list, as most programs
    // print a failure at their entry point.
    std::string report() const;

    // A numeric code the failing library gave beside its text (an SQLite
    // extended result code, say); wrapping in context keeps it.
    Error with_code(long code) && {
        code_ = code;
        return std::move(*this);
    }
    std::optional<long> code() const { return code_; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;
    std::optional<long> code_;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(data_); }
    const T& value() const& { assert(ok()); return std::get<0>(data_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(data_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

    // Adds an outer context message to a failure; a success passes through.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(std::get<1>(data_)).context(std::move(outer));
    }

private:
    std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(!ok()); return *error_; }
    Error&& error() && { assert(!ok()); return std::move(*error_); }
    Result context(std::string outer) && {
        if (ok()) return {};
        return std::move(*error_).context(std::move(outer));
    }

private:
    std::optional<Error> error_;
};

using Status = Result<void>;

// The end of a program's entry: flushes standard output, prints a failure's
// report ("Error: …" with its causes) on standard error, and gives the exit
// status (0 or 1).
int exit_code_after(const Status& status);

}  // namespace support

// Whole files loaded without blocking the caller. RawAssetLoader starts one
// detached worker thread per request; the worker reads the file and sends
// the outcome over a channel, and `poll` applies what has arrived without
// ever waiting. StreamingAssetStore adds a store's bookkeeping: pending
// loads, the final status of each id, typed replies and a snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "support/bytes.hpp"
#include "support/error.hpp"

namespace kq::assets {

// A file's bytes, immutable once read, shared by the loader's handle and the
// events that report it: copying one is cheap and no holder ever sees a
// change. An empty value holds no bytes.
class SharedBytes {
public:
    SharedBytes() = default;
    explicit SharedBytes(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

    size_t size() const { return bytes_ ? bytes_->size() : 0; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
    std::span<const uint8_t> span() const {
        auto v = view();
        return {reinterpret_cast<const uint8_t*>(v.data()), v.size()};
    }
    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }

private:
    std::shared_ptr<const std::string> bytes_;
};

// What a worker sends back: the file's bytes or the failed read's text.
struct LoadResult {
    uint32_t id = 0;
    std::variant<SharedBytes, std::string> result;  // bytes, or the error text
};

// The state of one handle, generic over the kind of loaded value.
template <typename T>
class LoadState {
public:
    static LoadState loading() { return LoadState(); }
    static LoadState ready(T value) { return LoadState(Value{std::move(value)}); }
    static LoadState failed(std::string error) { return LoadState(Failure{std::move(error)}); }

    bool is_loading() const { return std::holds_alternative<std::monostate>(state_); }
    bool is_ready() const { return std::holds_alternative<Value>(state_); }
    bool is_failed() const { return std::holds_alternative<Failure>(state_); }
    // The loaded value (Ready only) and the error text (Failed only).
    const T* value() const {
        auto* v = std::get_if<Value>(&state_);
        return v ? &v->value : nullptr;
    }
    const std::string* error() const {
        auto* f = std::get_if<Failure>(&state_);
        return f ? &f->error : nullptr;
    }

private:
    struct Value {
        T value;
    };
    struct Failure {
        std::string error;
    };
    LoadState() = default;
    explicit LoadState(Value v) : state_(std::move(v)) {}
    explicit LoadState(Failure f) : state_(std::move(f)) {}

    std::variant<std::monostate, Value, Failure> state_;
};

// One requested file; the handle owns (a share of) its bytes.
template <typename T>
struct AssetHandle {
    uint32_t id = 0;
    std::string path;  // as requested
    LoadState<T> state = LoadState<T>::loading();
};

namespace detail {
// The loader's unbounded first-in first-out channel. Workers and the loader
// share it; once the loader is gone (the receiver closed) a send is dropped.
class LoadChannel {
public:
    // False when the receiving side no longer exists; the outcome is dropped.
    bool send(LoadResult result);
    // Everything that has arrived, in arrival order; never waits for a worker.
    std::vector<LoadResult> take_all();
    void close_receiver();

private:
    std::mutex mutex_;
    std::vector<LoadResult> queue_;
    bool receiver_open_ = true;
};
}  // namespace detail

class RawAssetLoader {
public:
    RawAssetLoader();
    ~RawAssetLoader();
    RawAssetLoader(const RawAssetLoader&) = delete;
    RawAssetLoader& operator=(const RawAssetLoader&) = delete;

    // Records a Loading handle (replacing any handle under the id, bytes
    // included) and starts a detached worker that reads the file. Never
    // waits. When the system refuses to start the thread the handle is
    // Failed at once with the system's text, so the next poll reports it.
    uint32_t request(uint32_t id, std::string_view path);
    // Applies every outcome that has already arrived, matched by id alone in
    // arrival order; an outcome without a handle is discarded. Never waits.
    void poll();
    const AssetHandle<SharedBytes>* get(uint32_t id) const;

    // As poll, and returns the ids whose handles may have left Loading since
    // the previous call: those an outcome arrived for, and those whose worker
    // could not start (ids may repeat).
    std::vector<uint32_t> poll_changed();

private:
    std::shared_ptr<detail::LoadChannel> channel_;
    std::unordered_map<uint32_t, AssetHandle<SharedBytes>> handles_;
    std::vector<uint32_t> not_started_;  // requests whose worker the system refused
};

// The status of one stream load, with its word.
class StreamStatus {
public:
    enum class Kind { Loading, Ready, Failed, Unknown };

    static StreamStatus loading() { return StreamStatus(Kind::Loading, {}); }
    static StreamStatus ready() { return StreamStatus(Kind::Ready, {}); }
    static StreamStatus failed(std::string error) { return StreamStatus(Kind::Failed, std::move(error)); }
    static StreamStatus unknown() { return StreamStatus(Kind::Unknown, {}); }

    Kind kind() const { return kind_; }
    // "loading", "ready", "failed" or "unknown".
    std::string_view word() const;
    // The read error of a Failed status; empty otherwise.
    const std::string& error() const { return error_; }
    bool operator==(const StreamStatus&) const = default;

private:
    StreamStatus(Kind kind, std::string error) : kind_(kind), error_(std::move(error)) {}
    Kind kind_;
    std::string error_;
};

// Replies of the streaming store.
struct StreamRequested {
    uint32_t id = 0;
    std::string path;
    bool operator==(const StreamRequested&) const = default;
};
struct StreamLoaded {
    uint32_t id = 0;
    SharedBytes data;  // the file's contents
    bool operator==(const StreamLoaded&) const = default;
};
struct StreamFailed {
    uint32_t id = 0;
    std::string error;
    bool operator==(const StreamFailed&) const = default;
};
struct StreamStatusReply {
    uint32_t id = 0;
    std::string status;  // a status word
    bool operator==(const StreamStatusReply&) const = default;
};
using StreamAssetEvent = std::variant<StreamRequested, StreamLoaded, StreamFailed, StreamStatusReply>;

// One record for the editor's streaming-asset view.
struct StreamAssetSnapshot {
    uint32_t id = 0;
    std::string path;    // empty for a finished load
    std::string status;  // a status word
    bool operator==(const StreamAssetSnapshot&) const = default;
};

class StreamingAssetStore {
public:
    StreamingAssetStore() = default;

    // u32 id, then the path as UTF-8 to the end (at least 5 bytes): starts a
    // load, records it as pending and answers one StreamRequested.
    std::vector<StreamAssetEvent> process_stream_load(std::span<const uint8_t> payload);
    // u32 id (at least 4 bytes): answers one StreamStatusReply.
    std::vector<StreamAssetEvent> process_stream_status(std::span<const uint8_t> payload);

    // Loading while pending, else the recorded final status, else Unknown.
    StreamStatus get_status(uint32_t id) const;
    // Polls the loader and turns each pending load that has finished into a
    // StreamLoaded or StreamFailed reply, recording its final status.
    std::vector<StreamAssetEvent> poll();
    // Pending loads ("loading", with their path) and finished ones (empty
    // path), ascending id; for an id in both, the pending record first.
    std::vector<StreamAssetSnapshot> snapshot() const;

private:
    RawAssetLoader loader_;
    std::unordered_map<uint32_t, std::string> pending_;
    std::unordered_map<uint32_t, StreamStatus> statuses_;
};

// u32 id, then the path bytes to the end.
support::Bytes encode_async_load_payload(uint32_t id, std::string_view path);
struct AsyncLoadRequest {
    uint32_t id = 0;
    std::string path;
    bool operator==(const AsyncLoadRequest&) const = default;
};
// The same layout: at least 5 bytes whose remainder is valid UTF-8.
std::optional<AsyncLoadRequest> decode_async_load_payload(std::span<const uint8_t> payload);
// u32 id, u32 data length, then the data: the layout decode_loaded_payload
// reads. Data longer than a u32 can count is refused (nothing), never cut.
std::optional<support::Bytes> encode_stream_loaded_payload(uint32_t id, std::span<const uint8_t> data);

}  // namespace kq::assets

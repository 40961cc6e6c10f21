#include "kernel/assets/streaming.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <pthread.h>

#include "kernel/assets/asset_store.hpp"
#include "support/fs.hpp"
#include "support/utf8.hpp"

namespace kq::assets {

namespace detail {

bool LoadChannel::send(LoadResult result) {
    std::lock_guard lock(mutex_);
    if (!receiver_open_) return false;
    queue_.push_back(std::move(result));
    return true;
}

std::vector<LoadResult> LoadChannel::take_all() {
    std::vector<LoadResult> out;
    std::lock_guard lock(mutex_);
    out.swap(queue_);
    return out;
}

void LoadChannel::close_receiver() {
    std::vector<LoadResult> dropped;
    {
        std::lock_guard lock(mutex_);
        receiver_open_ = false;
        dropped.swap(queue_);
    }
    // `dropped` releases the undelivered bytes outside the lock.
}

}  // namespace detail

namespace {

// What a worker owns: the id, its own copy of the path and a sending end.
struct WorkerJob {
    uint32_t id;
    std::string path;
    std::shared_ptr<detail::LoadChannel> channel;
};

void* run_worker(void* arg) {
    std::unique_ptr<WorkerJob> job(static_cast<WorkerJob*>(arg));
    LoadResult outcome{job->id, {}};
    auto data = read_asset_file(job->path);
    if (data.ok())
        outcome.result = SharedBytes(std::move(*data));
    else
        outcome.result = data.error().message();
    // A loader that no longer exists has closed the channel: the outcome is
    // dropped here.
    job->channel->send(std::move(outcome));
    return nullptr;
}

// Starts a detached thread for the job; 0, or the system's error number.
// The stack is small (a worker only reads one file), so the C library can
// keep many finished stacks for reuse instead of mapping a new one each time.
int start_detached_worker(WorkerJob* job) {
    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr)) return err;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, size_t{256} << 10);
    pthread_t thread;
    int err = pthread_create(&thread, &attr, run_worker, job);
    pthread_attr_destroy(&attr);
    return err;
}

}  // namespace

RawAssetLoader::RawAssetLoader() : channel_(std::make_shared<detail::LoadChannel>()) {}

RawAssetLoader::~RawAssetLoader() { channel_->close_receiver(); }

uint32_t RawAssetLoader::request(uint32_t id, std::string_view path) {
    auto& handle = handles_[id];
    handle = AssetHandle<SharedBytes>{id, std::string(path), LoadState<SharedBytes>::loading()};
    auto job = std::make_unique<WorkerJob>(WorkerJob{id, std::string(path), channel_});
    int err = start_detached_worker(job.get());
    if (err == 0) {
        job.release();  // the worker owns it now
    } else {
        handle.state = LoadState<SharedBytes>::failed(support::os_error_text(err));
        not_started_.push_back(id);
    }
    return id;
}

void RawAssetLoader::poll() { poll_changed(); }

std::vector<uint32_t> RawAssetLoader::poll_changed() {
    std::vector<uint32_t> changed;
    changed.swap(not_started_);
    for (auto& outcome : channel_->take_all()) {
        auto it = handles_.find(outcome.id);
        if (it == handles_.end()) continue;
        if (auto* bytes = std::get_if<SharedBytes>(&outcome.result))
            it->second.state = LoadState<SharedBytes>::ready(std::move(*bytes));
        else
            it->second.state = LoadState<SharedBytes>::failed(std::move(std::get<std::string>(outcome.result)));
        changed.push_back(outcome.id);
    }
    return changed;
}

const AssetHandle<SharedBytes>* RawAssetLoader::get(uint32_t id) const {
    auto it = handles_.find(id);
    return it == handles_.end() ? nullptr : &it->second;
}

std::string_view StreamStatus::word() const {
    switch (kind_) {
        case Kind::Loading: return "loading";
        case Kind::Ready: return "ready";
        case Kind::Failed: return "failed";
        case Kind::Unknown: break;
    }
    return "unknown";
}

std::vector<StreamAssetEvent> StreamingAssetStore::process_stream_load(std::span<const uint8_t> payload) {
    auto request = decode_async_load_payload(payload);
    if (!request) return {};
    loader_.request(request->id, request->path);
    pending_.insert_or_assign(request->id, request->path);
    return {StreamRequested{request->id, std::move(request->path)}};
}

std::vector<StreamAssetEvent> StreamingAssetStore::process_stream_status(std::span<const uint8_t> payload) {
    support::ByteReader reader(payload);
    auto id = reader.u32();
    if (!id) return {};
    return {StreamStatusReply{*id, std::string(get_status(*id).word())}};
}

StreamStatus StreamingAssetStore::get_status(uint32_t id) const {
    if (pending_.count(id)) return StreamStatus::loading();
    if (auto it = statuses_.find(id); it != statuses_.end()) return it->second;
    return StreamStatus::unknown();
}

std::vector<StreamAssetEvent> StreamingAssetStore::poll() {
    // A pending load can only have finished when its handle changed in this
    // poll (its handle was Loading when the load was recorded), so only
    // those ids are looked at, not every pending one.
    std::vector<StreamAssetEvent> out;
    for (uint32_t id : loader_.poll_changed()) {
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;  // not pending, or reported already in this poll
        const auto* handle = loader_.get(id);
        if (!handle || handle->state.is_loading()) continue;
        pending_.erase(it);
        if (const auto* bytes = handle->state.value()) {
            statuses_.insert_or_assign(id, StreamStatus::ready());
            out.push_back(StreamLoaded{id, *bytes});
        } else {
            const std::string& error = *handle->state.error();
            statuses_.insert_or_assign(id, StreamStatus::failed(error));
            out.push_back(StreamFailed{id, error});
        }
    }
    return out;
}

std::vector<StreamAssetSnapshot> StreamingAssetStore::snapshot() const {
    std::vector<StreamAssetSnapshot> out;
    out.reserve(pending_.size() + statuses_.size());
    for (const auto& [id, path] : pending_) out.push_back(StreamAssetSnapshot{id, path, "loading"});
    for (const auto& [id, status] : statuses_) out.push_back(StreamAssetSnapshot{id, "", std::string(status.word())});
    // Stable: an id both pending again and finished keeps its pending record first.
    std::stable_sort(out.begin(), out.end(),
                     [](const StreamAssetSnapshot& a, const StreamAssetSnapshot& b) { return a.id < b.id; });
    return out;
}

support::Bytes encode_async_load_payload(uint32_t id, std::string_view path) {
    support::ByteWriter writer;
    writer.u32(id).bytes(path);
    return writer.take();
}

std::optional<AsyncLoadRequest> decode_async_load_payload(std::span<const uint8_t> payload) {
    if (payload.size() < 5) return std::nullopt;
    support::ByteReader reader(payload);
    uint32_t id = *reader.u32();
    std::string path = reader.rest_string();
    if (!support::is_valid_utf8(path)) return std::nullopt;
    return AsyncLoadRequest{id, std::move(path)};
}

std::optional<support::Bytes> encode_stream_loaded_payload(uint32_t id, std::span<const uint8_t> data) {
    if (data.size() > 0xFFFFFFFFull) return std::nullopt;
    support::Bytes out(8 + data.size());
    uint32_t length = static_cast<uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(id >> (8 * i));
        out[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    std::copy(data.begin(), data.end(), out.begin() + 8);
    return out;
}

}  // namespace kq::assets

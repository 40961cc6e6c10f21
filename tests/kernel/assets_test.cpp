/*
 * Checks the two asset stores, a raw loader and the payload layouts, using real files in a
 * directory made for each fixture test. AssetStore reads during the event call and answers at once
 * with loaded or failed. StreamingAssetStore answers a load with a request notice, leaves the read
 * to a worker, and reports the outcome through poll. Streaming tests therefore poll until the
 * status leaves loading and then compare replies, records and bytes. In both stores a failed read
 * is an ordinary event with a text, while a malformed payload gets no answer.
 */
#include "kernel/assets/asset_store.hpp"
#include "kernel/assets/streaming.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.hpp"

namespace fs = std::filesystem;
using namespace kq::assets;
using support::Bytes;

namespace {

Bytes payload(uint32_t id, std::string_view path) { return encode_async_load_payload(id, path); }
// Four bytes of id: a complete unload or status payload, but an incomplete load, since the path is
// missing.
Bytes id_only(uint32_t id) {
    support::ByteWriter w;
    w.u32(id);
    return w.take();
}

class AssetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests that run in parallel processes out
        // of each other's directories.
        dir_ = fs::temp_directory_path() /
               ("kq-assets-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string put(const std::string& name, const std::string& bytes) {
        auto p = dir_ / name;
        fs::create_directories(p.parent_path());
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test loads it. Binary mode keeps line endings as written.
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    std::string fifo(const std::string& name) {
        auto p = dir_ / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
        return p.string();
    }
    std::vector<AssetEvent> load(AssetStore& store, uint32_t id, std::string_view path) {
        return store.process_event("asset:load", payload(id, path));
    }

    fs::path dir_;
};

// Polls the streaming store until `done` holds, with a generous deadline;
// returns every reply seen on the way.
template <typename Done>
std::vector<StreamAssetEvent> poll_until(StreamingAssetStore& store, Done done) {
    std::vector<StreamAssetEvent> seen;
    // The steady clock is not moved by changes of the system time. Running out of time records a
    // failure without ending the test, so callers that index into the result check its size first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "load did not finish";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // An outcome is returned by one poll only, so replies have to be gathered here or they are
        // lost to the test.
        for (auto& e : store.poll()) seen.push_back(std::move(e));
    }
    return seen;
}

}  // namespace

TEST(AssetMime, TakesTheTextAfterTheLastDotOfTheWholePath) {
    // A null type means that no type is expected. The search for the dot ignores directories:
    // cfg.d/settings has the extension d/settings and dir.png/file has png/file, and neither is
    // known. Letter case does not matter.
    const std::pair<const char*, const char*> cases[] = {
        {"a.png", "image/png"},          {"PHOTO.JPEG", "image/jpeg"},   {"x/y.Jpg", "image/jpeg"},
        {"anim.gif", "image/gif"},       {"t.webp", "image/webp"},       {"s.WAV", "audio/wav"},
        {"m.ogg", "audio/ogg"},          {"m.mp3", "audio/mpeg"},        {"notes.txt", "text/plain"},
        {"d.json", "application/json"},  {"c.toml", "application/toml"},
        {"json", "application/json"},  // no dot: the whole path is the extension
        {"archive.tar.gz", nullptr},     {"README", nullptr},            {"ends.", nullptr},
        {"cfg.d/settings", nullptr},     {"dir.png/file", nullptr},      {"a.pngx", nullptr},
        {"", nullptr},                   {"a.p\xc3\xa9g", nullptr},
    };
    for (const auto& [path, mime] : cases) {
        SCOPED_TRACE(path);
        auto got = mime_type_for_path(path);
        if (mime)
            EXPECT_EQ(got, std::optional<std::string>(mime));
        else
            EXPECT_EQ(got, std::nullopt);
    }
}

TEST_F(AssetsTest, LoadKeepsBytesPathAndMimeType) {
    AssetStore store;
    // The explicit length of 10 is needed because the data contains a NUL, where a plain C string
    // would end after 8 bytes.
    std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
    auto path = put("Sprite.PNG", bytes);
    auto empty = put("empty.txt", "");
    auto plain = put("LICENSE", "mit");

    EXPECT_EQ(load(store, 7, path), std::vector<AssetEvent>{AssetLoaded{7}});
    EXPECT_EQ(load(store, 3, empty), std::vector<AssetEvent>{AssetLoaded{3}});
    EXPECT_EQ(load(store, 5, plain), std::vector<AssetEvent>{AssetLoaded{5}});

    const Asset* a = store.get(7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->id, 7u);
    EXPECT_EQ(a->path, path);
    EXPECT_EQ(a->data, bytes);
    EXPECT_EQ(a->mime_type, "image/png");
    EXPECT_TRUE(store.is_loaded(3));
    EXPECT_FALSE(store.is_loaded(4));
    EXPECT_EQ(store.get(4), nullptr);
    EXPECT_EQ(store.find_by_path(path), 7u);

    // Ascending id, whatever the order of loading; the empty file has size 0.
    EXPECT_EQ(store.snapshot(), (std::vector<AssetSnapshot>{
                                    {3, empty, "text/plain", 0},
                                    {5, plain, std::nullopt, 3},
                                    {7, path, "image/png", 10},
                                }));
}

TEST_F(AssetsTest, MalformedEventsAnswerNothingAndChangeNothing) {
    AssetStore store;
    auto path = put("a.txt", "x");
    ASSERT_EQ(load(store, 1, path).size(), 1u);
    // Malformed input is answered with no event at all, not even a failure, and event names must
    // match exactly, including case and trailing space. The load payloads that carry a path use id
    // 2, so a wrong load would show up as a second asset.
    const std::pair<const char*, Bytes> cases[] = {
        {"asset:load", id_only(2)},                  // id without a path
        {"asset:load", Bytes{1, 0, 0}},
        {"asset:load", payload(2, "\xff\xfe")},      // path not UTF-8
        {"asset:load", payload(2, "a\xc3")},
        {"asset:unload", Bytes{1, 0, 0}},            // too short to name id 1
        {"asset:loaded", payload(2, path)},
        {"asset:load ", payload(2, path)},
        {"ASSET:LOAD", payload(2, path)},
        {"", {}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(store.process_event(name, bytes).empty());
    }
    EXPECT_EQ(store.snapshot().size(), 1u);
    EXPECT_TRUE(store.is_loaded(1));
    // Bytes after the id of an unload are ignored.
    Bytes unload = id_only(1);
    unload.push_back(9);
    EXPECT_TRUE(store.process_event("asset:unload", unload).empty());
    EXPECT_FALSE(store.is_loaded(1));
    EXPECT_TRUE(store.process_event("asset:unload", id_only(1)).empty());  // unknown id: no error
}

TEST_F(AssetsTest, ReplacementKeepsTheOlderPathInTheIndex) {
    AssetStore store;
    auto a = put("a.png", "A");
    auto b = put("b.png", "BB");
    load(store, 1, a);
    load(store, 1, b);
    ASSERT_NE(store.get(1), nullptr);
    EXPECT_EQ(store.get(1)->path, b);
    EXPECT_EQ(store.get(1)->data, "BB");
    EXPECT_EQ(store.find_by_path(b), 1u);
    EXPECT_EQ(store.find_by_path(a), 1u);  // stale, as the index keeps it
    EXPECT_EQ(store.snapshot().size(), 1u);

    // Unloading drops only the entry under the asset's own path.
    store.unload(1);
    EXPECT_EQ(store.find_by_path(b), std::nullopt);
    EXPECT_EQ(store.find_by_path(a), 1u);
}

TEST_F(AssetsTest, UnloadDropsThePathEntryWhateverIdItHolds) {
    AssetStore store;
    auto p = put("shared.ogg", "o");
    load(store, 1, p);
    // The second load overwrites the index entry, so p now leads to 2. Unloading 1 erases the
    // entry by path without comparing ids, and asset 2 stays loaded but can no longer be found by
    // path.
    load(store, 2, p);
    EXPECT_EQ(store.find_by_path(p), 2u);
    store.process_event("asset:unload", id_only(1));
    EXPECT_EQ(store.find_by_path(p), std::nullopt);
    EXPECT_TRUE(store.is_loaded(2));
    EXPECT_EQ(store.get(2)->path, p);
    // Paths are exact byte strings.
    load(store, 3, p);
    // The load of id 3 put p back into the index, so these misses are due to the spelling alone: a
    // trailing slash or another letter case is a different key.
    EXPECT_EQ(store.find_by_path(p + "/"), std::nullopt);
    EXPECT_EQ(store.find_by_path((dir_ / "SHARED.ogg").string()), std::nullopt);
}

TEST_F(AssetsTest, FailedReadsCarryTheSystemTextAndKeepTheEarlierAsset) {
    AssetStore store;
    auto good = put("good.json", "{}");
    load(store, 4, good);
    // The loop loads these under id 4, which already holds good.json, so a failed read that
    // replaced or removed the asset would be noticed below. The text is the system's message
    // followed by the errno value, for example 2 for a missing file.
    const std::pair<std::string, std::string> cases[] = {
        {(dir_ / "missing.png").string(), "No such file or directory (os error 2)"},
        {dir_.string(), "Is a directory (os error 21)"},
        {(dir_ / "missing" / "x.png").string(), "No such file or directory (os error 2)"},
        {good + "/x", "Not a directory (os error 20)"},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(load(store, 4, path), (std::vector<AssetEvent>{AssetFailed{4, text}}));
    }
    ASSERT_NE(store.get(4), nullptr);
    EXPECT_EQ(store.get(4)->path, good);
    EXPECT_EQ(store.get(4)->data, "{}");
    EXPECT_EQ(store.find_by_path(good), 4u);
    EXPECT_EQ(store.find_by_path(dir_.string()), std::nullopt);

    // A NUL inside the path would make the system read a shorter path.
    auto events = load(store, 4, good + std::string("\0.png", 5));
    // Cut at the NUL, the path would be that of good.json and the load would succeed; the whole
    // string must be refused instead, leaving asset 4 under its original path.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<AssetFailed>(events[0]));
    EXPECT_EQ(store.get(4)->path, good);
}

TEST_F(AssetsTest, RelativePathsResolveAgainstTheCurrentDirectory) {
    auto old = fs::current_path();
    // The current directory belongs to the whole process, so it is restored before anything is
    // checked. The store keeps the path as given, relative, and does not rewrite it to an absolute
    // one.
    fs::current_path(dir_);
    put("rel/x.txt", "hello");
    AssetStore store;
    auto events = load(store, 1, "rel/x.txt");
    fs::current_path(old);
    EXPECT_EQ(events, std::vector<AssetEvent>{AssetLoaded{1}});
    EXPECT_EQ(store.get(1)->path, "rel/x.txt");
    EXPECT_EQ(store.get(1)->data, "hello");
}

TEST(AssetPayloads, LoadedLayoutRoundTripsAndRejectsShortInput) {
    Bytes data{1, 2, 3};
    // The layout is a little-endian u32 id, a little-endian u32 data length and the data.
    // 0x01020304 becomes 4, 3, 2, 1, and the length 3 becomes 3, 0, 0, 0.
    auto encoded = encode_stream_loaded_payload(0x01020304, data);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, (Bytes{4, 3, 2, 1, 3, 0, 0, 0, 1, 2, 3}));
    EXPECT_EQ(decode_loaded_payload(*encoded), (LoadedPayload{0x01020304, data}));

    Bytes trailing = *encoded;
    trailing.push_back(99);
    EXPECT_EQ(decode_loaded_payload(trailing), (LoadedPayload{0x01020304, data}));
    EXPECT_EQ(decode_loaded_payload(Bytes{9, 0, 0, 0, 0, 0, 0, 0}), (LoadedPayload{9, Bytes{}}));

    // The last case claims 0xffffffff bytes. In 32-bit arithmetic 8 + n would wrap to 7 and the 9
    // bytes present would seem enough, so the check must hold without that wrap.
    const Bytes short_cases[] = {
        {},
        {4, 3, 2, 1, 3, 0, 0},            // under 8 bytes
        {4, 3, 2, 1, 3, 0, 0, 0, 1, 2},   // under 8 + n
        {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1},
    };
    for (const auto& bytes : short_cases) EXPECT_EQ(decode_loaded_payload(bytes), std::nullopt);
}

TEST(AssetPayloads, LoadedLayoutRefusesDataBeyondAU32Length) {
    // 4 GiB + 1 of untouched, unreserved zero pages: the encoder must refuse
    // before reading any of it.
    const size_t size = 0x100000001ull;
    // Only the length matters: cut to 32 bits, 0x100000001 would become 1 and the payload would
    // look valid. Pages that are never touched cost almost no memory, despite the size of the
    // mapping.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto encoded = encode_stream_loaded_payload(1, std::span<const uint8_t>(static_cast<const uint8_t*>(map), size));
    ::munmap(map, size);
    EXPECT_EQ(encoded, std::nullopt);
}

TEST(AssetPayloads, AsyncLoadLayout) {
    // The path has no length field; it takes up the rest of the payload, so trailing bytes would
    // become part of it. An id with no path bytes is rejected.
    EXPECT_EQ(encode_async_load_payload(0x0a0b0c0d, "p/q"), (Bytes{0x0d, 0x0c, 0x0b, 0x0a, 'p', '/', 'q'}));
    EXPECT_EQ(decode_async_load_payload(encode_async_load_payload(5, "a\xc3\xa9.png")),
              (AsyncLoadRequest{5, "a\xc3\xa9.png"}));
    EXPECT_EQ(decode_async_load_payload(id_only(5)), std::nullopt);
    EXPECT_EQ(decode_async_load_payload(encode_async_load_payload(5, "\xc3")), std::nullopt);
}

TEST_F(AssetsTest, StreamStatusGoesFromUnknownThroughLoadingToReadyOrFailed) {
    StreamingAssetStore store;
    std::string bytes("level\0data", 10);
    auto path = put("level.bin", bytes);
    auto missing = (dir_ / "nope.bin").string();

    EXPECT_EQ(store.process_stream_status(id_only(1)),
              std::vector<StreamAssetEvent>{(StreamStatusReply{1, "unknown"})});
    EXPECT_EQ(store.get_status(1), StreamStatus::unknown());

    EXPECT_EQ(store.process_stream_load(payload(1, path)),
              std::vector<StreamAssetEvent>{(StreamRequested{1, path})});
    EXPECT_EQ(store.process_stream_load(payload(2, missing)),
              std::vector<StreamAssetEvent>{(StreamRequested{2, missing})});
    // Nothing is finished until a poll reports it.
    EXPECT_EQ(store.process_stream_status(id_only(1)),
              std::vector<StreamAssetEvent>{(StreamStatusReply{1, "loading"})});
    EXPECT_EQ(store.snapshot(), (std::vector<StreamAssetSnapshot>{{1, path, "loading"}, {2, missing, "loading"}}));

    auto seen = poll_until(store, [&] { return store.get_status(1) != StreamStatus::loading() &&
                                               store.get_status(2) != StreamStatus::loading(); });
    ASSERT_EQ(seen.size(), 2u);
    // Workers may finish in either order, so each reply is matched by its type and not by its
    // position.
    for (const auto& e : seen) {
        if (auto* loaded = std::get_if<StreamLoaded>(&e)) {
            EXPECT_EQ(loaded->id, 1u);
            EXPECT_EQ(loaded->data.view(), bytes);
        } else {
            EXPECT_EQ(std::get<StreamFailed>(e), (StreamFailed{2, "No such file or directory (os error 2)"}));
        }
    }
    EXPECT_EQ(store.get_status(1), StreamStatus::ready());
    EXPECT_EQ(store.get_status(2), StreamStatus::failed("No such file or directory (os error 2)"));
    EXPECT_EQ(store.process_stream_status(id_only(2)),
              std::vector<StreamAssetEvent>{(StreamStatusReply{2, "failed"})});
    // Finished records carry no path.
    EXPECT_EQ(store.snapshot(), (std::vector<StreamAssetSnapshot>{{1, "", "ready"}, {2, "", "failed"}}));
    // Nothing more to report: an empty poll changes nothing.
    EXPECT_TRUE(store.poll().empty());
    EXPECT_EQ(store.snapshot().size(), 2u);
    // The loaded payload a host would send for the reply.
    auto loaded = std::get<StreamLoaded>(seen[0].index() == 1 ? seen[0] : seen[1]);
    auto encoded = encode_stream_loaded_payload(loaded.id, loaded.data.span());
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(decode_loaded_payload(*encoded), (LoadedPayload{1, Bytes(bytes.begin(), bytes.end())}));
}

TEST_F(AssetsTest, StreamMalformedPayloadsStartNothing) {
    StreamingAssetStore store;
    EXPECT_TRUE(store.process_stream_load(id_only(1)).empty());
    EXPECT_TRUE(store.process_stream_load(Bytes{}).empty());
    EXPECT_TRUE(store.process_stream_load(payload(1, "\xff.png")).empty());
    EXPECT_TRUE(store.process_stream_status(Bytes{1, 0, 0}).empty());
    EXPECT_EQ(store.get_status(1), StreamStatus::unknown());
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_TRUE(store.poll().empty());
    // Further bytes after a status id are ignored.
    EXPECT_EQ(store.process_stream_status(Bytes{1, 0, 0, 0, 7}),
              std::vector<StreamAssetEvent>{(StreamStatusReply{1, "unknown"})});
}

TEST_F(AssetsTest, ReloadingAFinishedIdListsThePendingRecordFirst) {
    StreamingAssetStore store;
    auto a = put("a.txt", "first");
    auto b = put("b.txt", "second");
    store.process_stream_load(payload(9, a));
    store.process_stream_load(payload(3, a));
    poll_until(store, [&] { return store.get_status(9) == StreamStatus::ready() &&
                                   store.get_status(3) == StreamStatus::ready(); });

    // The finished record of 9 stays while the new load is pending, so the snapshot shows id 9
    // twice, pending first. The status follows the pending record, and once the reload finishes
    // only one record of 9 is left.
    store.process_stream_load(payload(9, b));
    EXPECT_EQ(store.get_status(9), StreamStatus::loading());
    EXPECT_EQ(store.snapshot(),
              (std::vector<StreamAssetSnapshot>{{3, "", "ready"}, {9, b, "loading"}, {9, "", "ready"}}));
    auto seen = poll_until(store, [&] { return store.get_status(9) != StreamStatus::loading(); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<StreamLoaded>(seen[0]).data.view(), "second");
    EXPECT_EQ(store.snapshot(), (std::vector<StreamAssetSnapshot>{{3, "", "ready"}, {9, "", "ready"}}));
}

TEST_F(AssetsTest, TwoLoadsOfOneIdShareOneHandleAndOneReport) {
    StreamingAssetStore store;
    auto missing = (dir_ / "missing.txt").string();
    auto present = put("present.txt", "ok");
    // Both loads start, one bound to fail and one to succeed, and which finishes first depends on
    // the scheduler. The test accepts either outcome but requires that exactly one is reported and
    // that the status agrees with it.
    store.process_stream_load(payload(5, missing));
    store.process_stream_load(payload(5, present));
    // The second load replaced the pending path.
    EXPECT_EQ(store.snapshot(), (std::vector<StreamAssetSnapshot>{{5, present, "loading"}}));

    auto seen = poll_until(store, [&] { return store.get_status(5) != StreamStatus::loading(); });
    // Whichever outcome the first finishing poll saw is reported, once.
    ASSERT_EQ(seen.size(), 1u);
    if (auto* loaded = std::get_if<StreamLoaded>(&seen[0])) {
        EXPECT_EQ(loaded->data.view(), "ok");
        EXPECT_EQ(store.get_status(5), StreamStatus::ready());
    } else {
        EXPECT_EQ(std::get<StreamFailed>(seen[0]).error, "No such file or directory (os error 2)");
        EXPECT_EQ(store.get_status(5).word(), "failed");
    }
    // A later outcome only updates the loader's handle: no second report.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(store.poll().empty());
}

TEST_F(AssetsTest, RawLoaderReplacesHandlesAndKeepsFinishedOnes) {
    RawAssetLoader loader;
    auto p = put("x.bin", "xyz");
    EXPECT_EQ(loader.get(1), nullptr);
    EXPECT_EQ(loader.request(1, p), 1u);
    ASSERT_NE(loader.get(1), nullptr);
    EXPECT_EQ(loader.get(1)->path, p);
    // poll_until takes a streaming store, so the raw loader gets its own loop. The handle is
    // looked up again on each pass instead of keeping a pointer across poll.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loader.get(1)->state.is_loading() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        loader.poll();
    }
    ASSERT_TRUE(loader.get(1)->state.is_ready());
    EXPECT_EQ(loader.get(1)->state.value()->view(), "xyz");
    EXPECT_EQ(loader.get(1)->state.error(), nullptr);
    loader.poll();
    EXPECT_TRUE(loader.get(1)->state.is_ready());  // kept, bytes included

    // A new request replaces the finished handle under the same id, path and state together. No
    // poll follows, so the handle must still be loading whether or not the worker has ended.
    loader.request(1, "elsewhere");
    EXPECT_EQ(loader.get(1)->path, "elsewhere");
    EXPECT_TRUE(loader.get(1)->state.is_loading());
}

TEST_F(AssetsTest, LoadersDroppedWhileWorkersReadAreSafe) {
    // Workers still reading when their loader goes finish and drop their
    // outcome; the sanitizer build checks nothing is touched after release.
    auto p = put("big.bin", std::string(1 << 20, 'b'));
    for (int round = 0; round < 20; ++round) {
        StreamingAssetStore store;
        for (uint32_t id = 0; id < 8; ++id) store.process_stream_load(payload(id, p));
    }
    StreamingAssetStore store;
    store.process_stream_load(payload(1, p));
    auto seen = poll_until(store, [&] { return store.get_status(1) != StreamStatus::loading(); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<StreamLoaded>(seen[0]).data.size(), 1u << 20);
}

TEST_F(AssetsTest, SpecialFilesFailAtOnceInBothStores) {
    // Opening a pipe for reading normally blocks until a writer appears, and none does here;
    // /dev/zero opens but never ends. Both loads have to fail without waiting for data, or the
    // test would hang.
    auto pipe = fifo("queue.png");
    const std::string expected = "not a regular file";
    AssetStore store;
    auto events = load(store, 1, pipe);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<AssetFailed>(events[0]));
    EXPECT_NE(std::get<AssetFailed>(events[0]).error.find(expected), std::string::npos)
        << std::get<AssetFailed>(events[0]).error;
    EXPECT_FALSE(store.is_loaded(1));
    events = load(store, 2, "/dev/zero");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<AssetFailed>(events[0]));

    StreamingAssetStore streaming;
    streaming.process_stream_load(payload(1, pipe));
    streaming.process_stream_load(payload(2, "/dev/zero"));
    auto seen = poll_until(streaming, [&] { return streaming.get_status(1) != StreamStatus::loading() &&
                                                   streaming.get_status(2) != StreamStatus::loading(); });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(streaming.get_status(1).word(), "failed");
    EXPECT_NE(streaming.get_status(1).error().find(expected), std::string::npos);
    EXPECT_EQ(streaming.get_status(2).word(), "failed");
}

TEST_F(AssetsTest, FilesLargerThanConfigurationFilesLoadWhole) {
    // Assets have no size limit of their own: a 72 MiB file (sparse on
    // disk, so cheap to make) loads whole in both stores.
    auto p = (dir_ / "big.pak").string();
    // Creating the file empty and then resizing it leaves a hole of 72 MiB, or 75,497,280 bytes,
    // that reads back as zeros without being written.
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, 72u << 20);
    AssetStore store;
    EXPECT_EQ(load(store, 1, p), std::vector<AssetEvent>{AssetLoaded{1}});
    EXPECT_EQ(store.snapshot().at(0).size_bytes, 72u << 20);

    StreamingAssetStore streaming;
    streaming.process_stream_load(payload(1, p));
    auto seen = poll_until(streaming, [&] { return streaming.get_status(1) != StreamStatus::loading(); });
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<StreamLoaded>(seen[0])) << streaming.get_status(1).error();
    EXPECT_EQ(std::get<StreamLoaded>(seen[0]).data.size(), 72u << 20);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define KQ_CAN_LIMIT_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define KQ_CAN_LIMIT_ADDRESS_SPACE 1
#endif
#endif

TEST_F(AssetsTest, AThreadTheSystemRefusesIsReportedAsAFailedLoad) {
#ifndef KQ_CAN_LIMIT_ADDRESS_SPACE
    GTEST_SKIP() << "the sanitizer's shadow memory rules out an address-space limit";
#else
    auto p = put("x.txt", "x");
    // In a fresh child process (no cached thread stacks to reuse): the
    // address-space limit leaves no room for a new thread's stack, so the
    // system refuses to start the worker.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The return value becomes the exit code of the child: 0 for success, and 10 to 14 for the
    // step that went wrong, so a failure in the parent's report points to its cause.
    auto child = [&]() -> int {
        StreamingAssetStore store;
        auto request = payload(1, p);
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0;
        // The first number in statm is the total size of the process in pages, so used is its
        // present address space in bytes.
        statm >> pages;
        size_t used = pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        // Soft and hard limit equal the present size, so no new mapping fits, while small
        // allocations can still be served from heap memory already held.
        struct rlimit limit{used, used};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 10;
        // The load is still answered with one event; the refused thread shows up as a failed
        // outcome in the poll that follows.
        auto requested = store.process_stream_load(request);
        if (requested.size() != 1) return 11;
        auto events = store.poll();  // reported at once: no worker to wait for
        if (events.size() != 1) return 12;
        auto* failed = std::get_if<StreamFailed>(&events[0]);
        // Error 11 is EAGAIN on Linux, the code reported when a thread cannot be created for lack
        // of resources.
        if (!failed || failed->error != "Resource temporarily unavailable (os error 11)") return 13;
        if (store.get_status(1).word() != "failed") return 14;
        return 0;
    };
    EXPECT_EXIT(::_exit(child()), ::testing::ExitedWithCode(0), "");
#endif
}

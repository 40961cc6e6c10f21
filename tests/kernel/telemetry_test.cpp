/*
 * Checks how telemetry settings are stored on disk and how events are buffered in memory. The
 * config tests put a telemetry.json into a throwaway directory, load it and compare; text that is
 * refused yields a default with consent denied and a newly made id. The manager tests feed events
 * in with record and take them out with flush, which empties the buffer and so resets it for the
 * next step of the same test. Consent decides at record time what enters the buffer, and copies of
 * a manager share one buffer.
 */
#include "kernel/telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/fs.hpp"

using namespace kq::telemetry;
namespace fs = std::filesystem;

namespace {

// Gives one test its own directory and deletes it when the test's scope ends, also when an ASSERT
// leaves the test early.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable,
        // zero-terminated buffer; a string literal or a temporary path would not do.
        std::string tmpl = (fs::temp_directory_path() / "kq-telemetry-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights come back first, so that a directory made read-only during a test can still
        // be emptied. The error_code overloads keep this destructor from throwing on file system
        // errors.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The third group must start with 4 (the version) and the fourth with 8, 9, a or b (the variant
// bits). Upper-case hex digits do not match. The pattern is static, so it is compiled once.
bool looks_like_v4_uuid(const std::string& id) {
    static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(id, re);
}

// ASSERT_TRUE returns from the function it stands in, which therefore has to be void. A failed
// write marks the test as failed, but the caller carries on.
void write(const fs::path& path, std::string_view text) { ASSERT_TRUE(support::write_file(path, text).ok()); }

}  // namespace

TEST(TelemetryConfig, InstallIdGenerator) {
    // Fixed inputs give fixed identifiers (values worked out independently).
    EXPECT_EQ(install_id_from(0, 0), "0058c0cb-c730-409a-90ab-6c88b470a8fd");
    // Both fixed ids have the version 4 shape too: the third groups 409a and 4361 start with 4,
    // the fourth groups 90ab and 8716 with 9 and 8.
    EXPECT_EQ(install_id_from(1700000000123456789ull, 4242), "1e6e92ac-8ca7-4361-8716-57f4085bf0db");
    EXPECT_TRUE(looks_like_v4_uuid(generate_install_id()));
}

TEST(TelemetryConfig, LoadWithoutFileGivesFreshDefault) {
    TempDir dir;
    auto a = TelemetryConfig::load(dir.path());
    EXPECT_EQ(a.consent, TelemetryConsent::Denied);
    EXPECT_FALSE(a.endpoint.has_value());
    EXPECT_TRUE(looks_like_v4_uuid(a.install_id)) << a.install_id;
    EXPECT_FALSE(fs::exists(dir.path() / "telemetry.json"));  // the default is not saved
}

TEST(TelemetryConfig, LoadAcceptsAndRejects) {
    TempDir dir;
    auto file = dir.path() / "telemetry.json";
    // Accepted rows avoid Denied and use the id abc, so a loaded value cannot be mistaken for the
    // default. The rows show that consent names must match exactly, consent and install_id are
    // both required, endpoint may be absent, null or a string, and unknown keys are ignored.
    // Duplicate keys, text after the object and bytes that are not UTF-8 spoil the whole file.
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {R"({"consent":"Full","install_id":"abc"})", true},
        {R"(  {"consent":"Anonymous","install_id":"abc","endpoint":null,"extra":[1,2]}  )", true},
        {R"({"consent":"Full","install_id":"abc","endpoint":"https://t.example"})", true},
        {R"({"consent":"Full ","install_id":"abc"})", false},
        {R"({"consent":"denied","install_id":"abc"})", false},
        {R"({"install_id":"abc"})", false},
        {R"({"consent":"Full"})", false},
        {R"({"consent":"Full","install_id":5})", false},
        {R"({"consent":"Full","install_id":"abc","endpoint":7})", false},
        {R"({"consent":"Full","install_id":"abc","install_id":"def"})", false},
        {R"({"consent":"Full","install_id":"abc"} x)", false},
        {R"(["Full","abc"])", false},
        {"{\"consent\":\"Full\",\"install_id\":\"a\xff\"}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        write(file, c.text);
        auto config = TelemetryConfig::load(dir.path());
        if (c.accepted) {
            EXPECT_NE(config.consent, TelemetryConsent::Denied) << c.text;
            EXPECT_EQ(config.install_id, "abc") << c.text;
        } else {
            EXPECT_EQ(config.consent, TelemetryConsent::Denied) << c.text;
            // Needed beside the consent check: had the row with "denied" been accepted, consent
            // would still read Denied, but the id would be abc, which is no UUID.
            EXPECT_TRUE(looks_like_v4_uuid(config.install_id)) << c.text;
            EXPECT_FALSE(config.endpoint) << c.text;
        }
    }
    // Compares the whole struct, including the endpoint value, which the loop leaves unchecked for
    // accepted rows.
    write(file, R"({"consent":"Anonymous","install_id":"abc","endpoint":"https://t.example"})");
    EXPECT_EQ(TelemetryConfig::load(dir.path()),
              (TelemetryConfig{TelemetryConsent::Anonymous, "abc", "https://t.example"}));
}

TEST(TelemetryConfig, SaveWritesExactTextAndRoundTrips) {
    TempDir dir;
    // Neither a nor b exists yet, so save has to create both levels.
    auto nested = dir.path() / "a" / "b";
    TelemetryConfig config{TelemetryConsent::Full, "0058c0cb-c730-409a-90ab-6c88b470a8fd", std::nullopt};
    ASSERT_TRUE(config.save(nested).ok());
    auto text = support::read_file(nested / "telemetry.json");
    ASSERT_TRUE(text.ok());
    // The endpoint is written as null when unset, not left out, and no newline follows the closing
    // brace.
    EXPECT_EQ(*text,
              "{\n"
              "  \"consent\": \"Full\",\n"
              "  \"install_id\": \"0058c0cb-c730-409a-90ab-6c88b470a8fd\",\n"
              "  \"endpoint\": null\n"
              "}");
    EXPECT_FALSE(fs::exists(nested / "telemetry.json.tmp"));
    EXPECT_EQ(TelemetryConfig::load(nested), config);

    // The quotes in the endpoint must be escaped by save and unescaped by load. This second save
    // also has to replace a file that is already there.
    config.endpoint = "https://t.example/\"q\"";
    config.consent = TelemetryConsent::Anonymous;
    ASSERT_TRUE(config.save(nested).ok());
    EXPECT_EQ(TelemetryConfig::load(nested), config);
}

TEST(TelemetryConfig, SaveFailureIsReported) {
    TempDir dir;
    // A plain file stands where save needs a directory, so creating the subdirectory fails and the
    // system's error text must reach the message.
    auto blocker = dir.path() / "file";
    write(blocker, "x");
    TelemetryConfig config{TelemetryConsent::Full, "id", std::nullopt};
    auto status = config.save(blocker / "sub");
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().message().find("os error"), std::string::npos) << status.error().message();
}

TEST(TelemetryManager, ConsentGatesRecording) {
    TelemetryManager manager(TelemetryConfig{TelemetryConsent::Denied, "id", std::nullopt});
    manager.record(SessionStart{"0.2.0"});
    EXPECT_TRUE(manager.flush().empty());

    manager.set_consent(TelemetryConsent::Full);
    manager.record(SessionStart{"0.2.0"});
    manager.record(PluginLoaded{42, 7});
    manager.set_consent(TelemetryConsent::Denied);  // keeps what is buffered
    manager.record(SessionEnd{"quit"});
    auto events = manager.flush();
    // Two of four events: the SessionStart before consent and the SessionEnd after its withdrawal
    // were dropped by record, not held back for later.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], TelemetryEvent(SessionStart{"0.2.0"}));
    EXPECT_EQ(events[1], TelemetryEvent(PluginLoaded{42, 7}));
    EXPECT_TRUE(manager.flush().empty());

    manager.set_consent(TelemetryConsent::Anonymous);
    manager.record(ErrorOccurred{"trap"});
    EXPECT_EQ(manager.flush().size(), 1u);
}

TEST(TelemetryManager, RingKeepsLatestHundred) {
    TelemetryManager manager(TelemetryConfig{TelemetryConsent::Full, "id", std::nullopt});
    // One event more than fits: hash 0 is pushed out, so events[0] holds hash 1 and events[99]
    // holds hash 100.
    for (uint32_t i = 0; i < 101; ++i) manager.record(PluginLoaded{i, 0});
    auto events = manager.flush();
    ASSERT_EQ(events.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(events[i], TelemetryEvent(PluginLoaded{i + 1, 0}));
}

TEST(TelemetryManager, SetConsentSavesOnlyWithConfigDir) {
    TempDir dir;
    TelemetryManager manager(TelemetryConfig{TelemetryConsent::Denied, "id", std::nullopt});
    manager.set_consent(TelemetryConsent::Full);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    manager.set_config_dir(dir.path() / "cfg");
    manager.set_consent(TelemetryConsent::Anonymous);
    EXPECT_EQ(TelemetryConfig::load(dir.path() / "cfg"),
              (TelemetryConfig{TelemetryConsent::Anonymous, "id", std::nullopt}));

    // A failed save is ignored; the consent holds in memory.
    auto blocker = dir.path() / "file";
    write(blocker, "x");
    manager.set_config_dir(blocker / "cfg");
    manager.set_consent(TelemetryConsent::Full);
    EXPECT_EQ(manager.config().consent, TelemetryConsent::Full);
}

TEST(TelemetryManager, RecordFromSeveralThreads) {
    TelemetryManager manager(TelemetryConfig{TelemetryConsent::Full, "id", std::nullopt});
    // Calling through a const reference requires record and flush to be const members even though
    // they change the shared buffer.
    const TelemetryManager& shared = manager;
    constexpr uint32_t kThreads = 8, kPerThread = 500;
    std::vector<std::thread> threads;
    std::vector<TelemetryEvent> drained;
    std::mutex drained_mutex;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kPerThread; ++i) {
                shared.record(PluginLoaded{t, i});
                // True at i = 99, 199, 299, 399 and 499, so each thread drains five times while
                // the others keep recording.
                if (i % 100 == 99) {
                    auto part = shared.flush();
                    std::lock_guard lock(drained_mutex);
                    drained.insert(drained.end(), part.begin(), part.end());
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    auto rest = manager.flush();
    EXPECT_LE(rest.size(), TelemetryBuffer::kCapacity);
    drained.insert(drained.end(), rest.begin(), rest.end());
    // Nothing is duplicated or torn.
    std::set<std::pair<uint64_t, uint32_t>> seen;
    for (const auto& e : drained) {
        // The hash carries the thread number and the time carries the counter, so each pair is
        // recorded once; a failed insertion means that an event was handed out twice.
        auto& loaded = std::get<PluginLoaded>(e);
        ASSERT_LT(loaded.plugin_hash, kThreads);
        EXPECT_TRUE(seen.emplace(loaded.plugin_hash, loaded.load_time_ms).second);
    }
    // At most 8 * 500 = 4000. The exact number depends on timing, because events pushed out of the
    // ring before a flush are lost.
    EXPECT_LE(drained.size(), size_t{kThreads} * kPerThread);
    EXPECT_GT(drained.size(), 0u);
}

TEST(TelemetryManager, FailedHolderLeavesBufferUnusable) {
    TelemetryManager manager(TelemetryConfig{TelemetryConsent::Full, "id", std::nullopt});
    manager.record(SessionStart{"a"});
    auto copy = manager;  // copies share the buffer
    // The exception passes through with_events to the caller but marks the buffer unusable. As the
    // buffer is shared, the original manager sees this as well, and the event "a" recorded earlier
    // is no longer handed out.
    EXPECT_THROW(copy.buffer()->with_events([](auto&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
    EXPECT_FALSE(manager.buffer()->usable());
    manager.record(SessionStart{"b"});  // discarded, no failure
    EXPECT_TRUE(manager.flush().empty());
    EXPECT_TRUE(copy.flush().empty());
}

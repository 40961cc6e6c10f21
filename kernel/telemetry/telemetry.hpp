// Telemetry settings (`telemetry.json`: consent, installation identifier,
// optional endpoint) and an in-memory ring of the latest telemetry events,
// filled while consent allows it and drained by the host. Nothing is sent
// from here; delivery is the host's business.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace kq::telemetry {

enum class TelemetryConsent : uint8_t { Denied, Anonymous, Full };

// "Denied", "Anonymous", "Full".
std::string_view consent_text(TelemetryConsent consent);
// Exact names only ("denied" or "Full " are not consents).
std::optional<TelemetryConsent> parse_consent(std::string_view text);

struct TelemetryConfig {
    static constexpr const char* kFileName = "telemetry.json";

    TelemetryConsent consent = TelemetryConsent::Denied;
    std::string install_id;
    std::optional<std::string> endpoint;  // kept and saved, never used here

    // Consent Denied, no endpoint, a freshly generated installation id.
    static TelemetryConfig make_default();

    // Reads `telemetry.json` in `dir`; a missing, unreadable or unacceptable
    // file gives make_default() (which is not saved). Never writes.
    static TelemetryConfig load(const std::filesystem::path& dir);

    // The settings as `telemetry.json` text: pretty, two-space indentation,
    // keys consent, install_id, endpoint; no line break after the brace.
    std::string to_json_text() const;
    // Parses `telemetry.json` text; nothing when it is not acceptable.
    static std::optional<TelemetryConfig> from_json_text(std::string_view text);

    // Creates `dir` as needed and replaces `telemetry.json` there through
    // its ".tmp" sibling.
    support::Status save(const std::filesystem::path& dir) const;

    bool operator==(const TelemetryConfig&) const = default;
};

// A version-4 UUID text from the clock and the process id.
std::string generate_install_id();
// The generator with its inputs given: `nanos` since the Unix epoch and the
// process id.
std::string install_id_from(uint64_t nanos, uint32_t pid);

struct SessionStart {
    std::string engine_version;
    bool operator==(const SessionStart&) const = default;
};
struct PluginLoaded {
    uint64_t plugin_hash = 0;    // anonymous: a hash, never the plugin's name
    uint32_t load_time_ms = 0;
    bool operator==(const PluginLoaded&) const = default;
};
struct SessionEnd {
    std::string reason;
    bool operator==(const SessionEnd&) const = default;
};
struct ErrorOccurred {
    std::string error_kind;
    bool operator==(const ErrorOccurred&) const = default;
};
using TelemetryEvent = std::variant<SessionStart, PluginLoaded, SessionEnd, ErrorOccurred>;

// The shared event ring: at most kCapacity events, oldest first, behind one
// mutex. A holder that fails (throws) while holding the lock leaves the
// buffer unusable: later pushes are discarded and drains come back empty.
class TelemetryBuffer {
public:
    static constexpr size_t kCapacity = 100;

    // Appends, dropping the oldest event when full. No-op when unusable.
    void push(TelemetryEvent event);
    // Takes every buffered event, oldest first. Empty when unusable.
    std::vector<TelemetryEvent> drain();
    size_t size() const;
    bool usable() const;

    // Runs `fn(events)` under the lock. If `fn` throws, the buffer is marked
    // unusable and the exception passes on. Returns false, without calling
    // `fn`, when the buffer is already unusable.
    template <typename Fn>
    bool with_events(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (failed_) return false;
        try {
            fn(events_);
        } catch (...) {
            failed_ = true;
            throw;
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::deque<TelemetryEvent> events_;
    bool failed_ = false;  // a holder failed while holding the lock
};

class TelemetryManager {
public:
    explicit TelemetryManager(TelemetryConfig config);

    const TelemetryConfig& config() const { return config_; }
    const std::optional<std::filesystem::path>& config_dir() const { return config_dir_; }
    // Where set_consent saves the settings; none (the default) saves nothing.
    void set_config_dir(std::optional<std::filesystem::path> dir) { config_dir_ = std::move(dir); }

    // Changes consent and, when a config directory is set, saves there
    // (a failed save is ignored). Needs exclusive access to the manager.
    void set_consent(TelemetryConsent consent);

    // Thread-safe: keeps the event when consent is Anonymous or Full.
    void record(TelemetryEvent event) const;
    // Thread-safe: every buffered event, oldest first; the buffer is emptied.
    std::vector<TelemetryEvent> flush() const;

    // The shared buffer handle (copies of the manager share it too).
    const std::shared_ptr<TelemetryBuffer>& buffer() const { return buffer_; }

private:
    TelemetryConfig config_;
    std::optional<std::filesystem::path> config_dir_;
    std::shared_ptr<TelemetryBuffer> buffer_;
};

}  // namespace kq::telemetry

/*
 * Decides whether telemetry events are kept, holds them in a bounded buffer and stores the
 * settings as JSON. An event passes the manager's consent check before it reaches the buffer, and
 * a flush empties the buffer to the caller. Loading settings falls back to denied consent with a
 * newly generated install id when the file cannot be read or parsed.
 */
#include "kernel/telemetry/telemetry.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "support/fs.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace kq::telemetry {

std::string_view consent_text(TelemetryConsent consent) {
    switch (consent) {
        case TelemetryConsent::Denied: return "Denied";
        case TelemetryConsent::Anonymous: return "Anonymous";
        case TelemetryConsent::Full: return "Full";
    }
    // A value outside the three enumerators is reported as the most restrictive consent.
    return "Denied";
}

// The match is exact, so "denied" in lower case yields none.
std::optional<TelemetryConsent> parse_consent(std::string_view text) {
    if (text == "Denied") return TelemetryConsent::Denied;
    if (text == "Anonymous") return TelemetryConsent::Anonymous;
    if (text == "Full") return TelemetryConsent::Full;
    return std::nullopt;
}

// Depends only on its arguments, so equal inputs give equal ids. Each step of the linear
// congruential generator supplies one byte, taken from the top of the state because the low bits
// of such a generator repeat after short periods.
std::string install_id_from(uint64_t nanos, uint32_t pid) {
    uint64_t s = nanos ^ static_cast<uint64_t>(pid);
    std::array<uint8_t, 16> bytes{};
    for (auto& b : bytes) {
        s = s * 6364136223846793005ull + 1;
        b = static_cast<uint8_t>(s >> 56);
    }
    // These two lines set the UUID version 4 and variant bits and keep the rest: byte 6 of 0xAB
    // becomes 0x4B, and byte 8 of 0xFF becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes give the 8-4-4-4-12 grouping: 32 hex digits and 4 dashes, the
        // 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        // Two digits and the terminating zero that snprintf writes.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        out += hex;
    }
    return out;
}

std::string generate_install_id() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    uint64_t nanos = 0;
    // A clock set before the epoch leaves nanos at 0 instead of converting a negative count to a
    // huge unsigned one; the id then rests on the process id alone.
    if (since.count() >= 0) {
        auto secs = duration_cast<seconds>(since);
        auto sub = duration_cast<nanoseconds>(since - secs);
        nanos = static_cast<uint64_t>(secs.count()) * 1000000000ull + static_cast<uint64_t>(sub.count());
    }
    return install_id_from(nanos, static_cast<uint32_t>(::getpid()));
}

TelemetryConfig TelemetryConfig::make_default() {
    return TelemetryConfig{TelemetryConsent::Denied, generate_install_id(), std::nullopt};
}

std::optional<TelemetryConfig> TelemetryConfig::from_json_text(std::string_view text) {
    if (!support::is_valid_utf8(text)) return std::nullopt;
    auto parsed = support::json::parse(text);
    if (!parsed) return std::nullopt;
    const auto& doc = *parsed;
    if (!doc.is_object()) return std::nullopt;
    auto consent_it = doc.find("consent");
    auto id_it = doc.find("install_id");
    if (consent_it == doc.end() || id_it == doc.end()) return std::nullopt;
    if (!consent_it->is_string() || !id_it->is_string()) return std::nullopt;
    auto consent = parse_consent(consent_it->get_ref<const std::string&>());
    if (!consent) return std::nullopt;
    // The install id is taken as it stands; any string is accepted, whatever its shape.
    TelemetryConfig config{*consent, id_it->get<std::string>(), std::nullopt};
    auto endpoint_it = doc.find("endpoint");
    // A missing endpoint and a null one mean the same, but any other non-string type rejects the
    // whole configuration.
    if (endpoint_it != doc.end() && !endpoint_it->is_null()) {
        if (!endpoint_it->is_string()) return std::nullopt;
        config.endpoint = endpoint_it->get<std::string>();
    }
    return config;
}

TelemetryConfig TelemetryConfig::load(const std::filesystem::path& dir) {
    auto text = support::read_file(dir / kFileName);
    // The default is not written back here, so its install id lasts across loads only if the
    // caller saves it.
    if (!text) return make_default();
    auto config = from_json_text(*text);
    if (!config) return make_default();
    return std::move(*config);
}

std::string TelemetryConfig::to_json_text() const {
    support::json::OrderedValue doc = support::json::OrderedValue::object();
    doc["consent"] = std::string(consent_text(consent));
    doc["install_id"] = install_id;
    // The key is written even without an endpoint, as null, which from_json_text reads back as
    // none.
    doc["endpoint"] = endpoint ? support::json::OrderedValue(*endpoint) : support::json::OrderedValue(nullptr);
    return support::json::dump(doc, support::json::Style::Pretty);
}

support::Status TelemetryConfig::save(const std::filesystem::path& dir) const {
    // An empty path names no directory to create; the target is then the bare file name.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return support::Error(support::os_error_text(ec.value()));
    }
    auto target = dir / kFileName;
    return support::write_file_atomic(target, support::tmp_sibling(target), to_json_text());
}

void TelemetryBuffer::push(TelemetryEvent event) {
    with_events([&](std::deque<TelemetryEvent>& events) {
        // When the buffer is full, the oldest event gives way to the new one.
        if (events.size() >= kCapacity) events.pop_front();
        events.push_back(std::move(event));
    });
}

std::vector<TelemetryEvent> TelemetryBuffer::drain() {
    std::vector<TelemetryEvent> out;
    with_events([&](std::deque<TelemetryEvent>& events) {
        // Reserving first puts any allocation failure ahead of the moves, while the queued events
        // are still whole.
        out.reserve(events.size());
        for (auto& e : events) out.push_back(std::move(e));
        events.clear();
    });
    return out;
}

size_t TelemetryBuffer::size() const {
    std::lock_guard lock(mutex_);
    // A failed buffer reports 0 even if events remain in it, so usable() is needed to tell it from
    // an empty one.
    return failed_ ? 0 : events_.size();
}

bool TelemetryBuffer::usable() const {
    std::lock_guard lock(mutex_);
    return !failed_;
}

TelemetryManager::TelemetryManager(TelemetryConfig config)
    : config_(std::move(config)), buffer_(std::make_shared<TelemetryBuffer>()) {}

void TelemetryManager::set_consent(TelemetryConsent consent) {
    // The new consent governs later record calls whether or not the save succeeds; without a
    // config directory it lives in memory only.
    config_.consent = consent;
    if (config_dir_) (void)config_.save(*config_dir_);
}

void TelemetryManager::record(TelemetryEvent event) const {
    // Consent is checked when an event is recorded, so a denied event is dropped and does not
    // appear if consent is given later.
    if (config_.consent == TelemetryConsent::Denied) return;
    buffer_->push(std::move(event));
}

std::vector<TelemetryEvent> TelemetryManager::flush() const { return buffer_->drain(); }

}  // namespace kq::telemetry

// A loopback stand-in for the chat-completions service, and the settings
// that point the assistant at it.
#pragma once

#include <nlohmann/json.hpp>

#include "support/http.hpp"
#include "support/json.hpp"
#include "test_support.hpp"
#include "tests/common/fake_http_server.hpp"

namespace kq_assist_test {

// A loopback chat-completions service that answers every request with one
// answer and records what it was sent.
class FakeLlm {
public:
    explicit FakeLlm(std::string answer = "The answer.") : answer_(std::move(answer)) {
        server_.on("/v1/chat/completions", [this](const kq_test::RecordedRequest&) {
            std::string content = support::json::quote(answer_);
            return kq_test::Reply::json("{\"choices\":[{\"message\":{\"role\":\"assistant\",\"content\":" + content +
                                        "}}]}");
        });
    }
    std::string base_url() const { return server_.url("/v1"); }
    kq_test::FakeHttpServer& server() { return server_; }
    size_t request_count() const { return server_.request_count(); }
    // The messages of the last request, as (role, content) pairs.
    std::vector<std::pair<std::string, std::string>> last_messages() const {
        std::vector<std::pair<std::string, std::string>> out;
        auto requests = server_.requests();
        if (requests.empty()) return out;
        auto body = nlohmann::json::parse(requests.back().body);
        for (const auto& m : body["messages"]) out.emplace_back(m["role"], m["content"]);
        return out;
    }
    std::string last_system() const {
        auto m = last_messages();
        return m.size() == 2 ? m[0].second : "<no request>";
    }
    std::string last_user() const {
        auto m = last_messages();
        return m.size() == 2 ? m[1].second : "<no request>";
    }

private:
    std::string answer_;
    kq_test::FakeHttpServer server_;
};

// ~/.kq/assist.toml pointing the provider at `base_url`, plus `extra` TOML.
inline void write_settings(const std::filesystem::path& home, const std::string& base_url,
                           const std::string& extra = "") {
    put(home / ".kq" / "assist.toml", "[provider]\nbase_url = \"" + base_url + "\"\n" + extra);
}

// Whether something listens on the editor shell's fixed port (tests that expect
// no engine context hold back their assertion then).
inline bool engine_port_in_use() {
    auto r = support::http::send({"GET", "http://127.0.0.1:4242/", {}, ""},
                                 [] {
                                     support::http::Options o;
                                     o.connect_timeout = std::chrono::milliseconds(1000);
                                     o.total_timeout = std::chrono::milliseconds(2000);
                                     return o;
                                 }());
    return r.ok();
}

}  // namespace kq_assist_test

namespace kq_assist_test {

// The real editor shell on a loopback port (0: an ephemeral one) over a plugins
// directory; stopped when the holder goes. `port()` is 0 when it did not start.
class RunningShell {
public:
    RunningShell(const std::filesystem::path& plugins_dir, const std::filesystem::path& home, int port = 0) {
        support::SpawnOptions options;
        options.out = support::Stdio::Pipe;
        options.err = support::Stdio::Null;
        options.env["HOME"] = home.string();
        auto child = support::spawn({std::string(KQ_BIN_DIR) + "/kq-editor-shell", "--port", std::to_string(port),
                                     "--plugins-dir", plugins_dir.string()},
                                    options);
        if (!child) return;
        child_ = std::move(*child);
        support::LineReader reader(child_.stdout_fd());
        auto outcome = reader.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        const std::string prefix = "kq-editor-shell running at http://127.0.0.1:";
        if (outcome.state == support::LineReader::State::Line && outcome.line.rfind(prefix, 0) == 0)
            port_ = std::stoi(outcome.line.substr(prefix.size()));
    }
    ~RunningShell() {
        (void)child_.kill();
        (void)child_.wait();
    }
    RunningShell(const RunningShell&) = delete;
    RunningShell& operator=(const RunningShell&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    support::Child child_;
    int port_ = 0;
};

}  // namespace kq_assist_test

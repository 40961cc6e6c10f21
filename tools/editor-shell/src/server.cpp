#include "server.hpp"

#include <httplib.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <thread>

#include "support/fs.hpp"
#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace kq::editor {

namespace {

constexpr const char* kAllowOrigin = "Access-Control-Allow-Origin";

// Requests with a body go through the server library's pattern routing,
// whose matcher recurses once per character of the path; longer targets are
// refused before it runs.
constexpr size_t kMaxRoutedTargetBytes = 1024;

bool is_port_text(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_loopback_authority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view rest;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            rest = authority.substr(colon);
        }
    }
    if (!rest.empty() && (rest.front() != ':' || !is_port_text(rest.substr(1)))) return false;
    return support::ascii_lower(host) == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

bool is_loopback_host(std::string_view host_header) { return is_loopback_authority(host_header); }

bool is_loopback_origin(std::string_view origin) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (origin.starts_with(scheme)) return is_loopback_authority(origin.substr(scheme.size()));
    }
    return false;
}

namespace {

// The hand-over between the server library's threads and the dispatching
// thread. Each waiting request has its own signal, so finishing one wakes
// only its own thread; both sides hold the job, so it outlives the signal.
class Channel {
public:
    struct Job {
        ServerRequest request;
        Response response;
        std::binary_semaphore done{0};
    };

    // Queues the job and waits for its answer; false when the channel is closed.
    bool submit_and_wait(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            jobs_.push_back(job);
        }
        ready_.notify_one();
        job->done.acquire();
        return true;
    }

    // The next job in arrival order; null once the channel is closed and empty.
    std::shared_ptr<Job> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty() || closed_; });
        if (jobs_.empty()) return nullptr;
        std::shared_ptr<Job> job = std::move(jobs_.front());
        jobs_.pop_front();
        return job;
    }

    static void finish(Job& job) { job.done.release(); }

    // Answers every waiting job with 503 and refuses new ones.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& job : jobs_) {
            job->response = error_response(503, "server is stopping");
            job->done.release();
        }
        jobs_.clear();
        ready_.notify_all();
    }

    void reopen() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool closed_ = false;
};

std::string status_text(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 413: return "request body too large";
        case 414: return "request target too long";
        case 416: return "range not satisfiable";
        case 500: return "internal server error";
        default: return "request failed";
    }
}

// Sends the dispatcher's answer: exactly one Content-Type and the CORS header.
void write_response(httplib::Response& res, Response answer) {
    res.status = answer.status;
    res.set_header(kAllowOrigin, "*");
    auto body = std::make_shared<std::string>(std::move(answer.body));
    if (body->empty()) {
        res.set_content("", std::string(answer.content_type));
        return;
    }
    res.set_content_provider(body->size(), std::string(answer.content_type),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 errno = 0;
                                 if (!sink.write(body->data() + offset, length)) {
                                     int err = errno;
                                     std::cerr << "Failed to send response: "
                                               << (err ? support::os_error_text(err)
                                                       : std::string("connection closed"))
                                               << std::endl;
                                     return false;
                                 }
                                 return true;
                             });
}

bool expects_body(const httplib::Request& req) {
    if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH" && req.method != "DELETE")
        return false;
    if (req.has_header("Transfer-Encoding")) return true;
    auto length = req.get_header_value("Content-Length");
    return !length.empty() && length.find_first_not_of('0') != std::string::npos;
}

}  // namespace

struct EditorServer::Impl {
    httplib::Server server;
    Channel channel;
    int port = 0;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> loop_active{false};
    std::atomic<bool> listener_done{false};

    Impl() {
        server.set_payload_max_length(kMaxBodyBytes);
        server.set_keep_alive_max_count(1000);
        // Head and body go out in separate writes: without this, the body
        // waits for the client's delayed acknowledgement of the head.
        server.set_tcp_nodelay(true);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            return pre_route(req, res);
        });
        auto with_body = [this](const httplib::Request& req, httplib::Response& res) {
            forward(req, res, req.method == "POST" ? req.body : std::string());
        };
        const std::string any = "[\\s\\S]*";
        server.Post(any, with_body);
        server.Put(any, with_body);
        server.Patch(any, with_body);
        server.Delete(any, with_body);
        server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                          httplib::Response& res) {
            // Answers that the server library made itself (malformed requests,
            // oversized bodies) get the API's error object and headers too.
            if (res.has_header(kAllowOrigin)) return httplib::Server::HandlerResponse::Unhandled;
            res.set_header(kAllowOrigin, "*");
            res.set_content(support::json::dump(error_object(status_text(res.status))),
                            std::string(kJsonType));
            return httplib::Server::HandlerResponse::Handled;
        }));
    }

    httplib::Server::HandlerResponse pre_route(const httplib::Request& req, httplib::Response& res) {
        using HR = httplib::Server::HandlerResponse;
        // No login guards this server and it writes files: only pages and
        // tools on this machine may talk to it.
        if (!is_loopback_host(req.get_header_value("Host"))) {
            write_response(res, error_response(403, "host not allowed"));
            return HR::Handled;
        }
        if ((req.method == "POST" || req.method == "DELETE") && req.has_header("Origin") &&
            !is_loopback_origin(req.get_header_value("Origin"))) {
            write_response(res, error_response(403, "origin not allowed"));
            return HR::Handled;
        }
        if (!expects_body(req)) {
            forward(req, res, std::string());
            return HR::Handled;
        }
        if (req.target.size() > kMaxRoutedTargetBytes) {
            write_response(res, error_response(414, "request target too long"));
            return HR::Handled;
        }
        return HR::Unhandled;
    }

    void forward(const httplib::Request& req, httplib::Response& res, std::string body) {
        if (!support::is_valid_utf8(body)) body.clear();
        auto job = std::make_shared<Channel::Job>();
        job->request = ServerRequest{req.method, req.target, std::move(body)};
        if (!channel.submit_and_wait(job)) job->response = error_response(503, "server is stopping");
        write_response(res, std::move(job->response));
    }
};

EditorServer::EditorServer() : impl_(std::make_unique<Impl>()) {}
EditorServer::~EditorServer() { stop(); }

support::Status EditorServer::bind(const std::string& host, uint16_t port) {
    errno = 0;
    int bound = -1;
    if (port == 0) {
        bound = impl_->server.bind_to_any_port(host);
    } else if (impl_->server.bind_to_port(host, port)) {
        bound = port;
    }
    if (bound < 0) {
        int err = errno;
        return support::Error(err ? support::os_error_text(err) : std::string("cannot bind the address"));
    }
    impl_->port = bound;
    return {};
}

uint16_t EditorServer::port() const { return static_cast<uint16_t>(impl_->port); }

void EditorServer::run(const Dispatch& dispatch) {
    impl_->channel.reopen();
    impl_->listener_done = false;
    impl_->loop_active = true;
    std::thread listener([this] {
        if (!impl_->stop_requested) impl_->server.listen_after_bind();
        impl_->listener_done = true;
        impl_->channel.close();
    });
    while (std::shared_ptr<Channel::Job> job = impl_->channel.next()) {
        job->response = dispatch(job->request);
        Channel::finish(*job);
    }
    listener.join();
    impl_->loop_active = false;
}

void EditorServer::stop() {
    impl_->stop_requested = true;
    // The listener may not have started listening yet: wait until it does
    // (or gives up) so that the stop is not lost.
    while (impl_->loop_active && !impl_->listener_done) {
        if (impl_->server.is_running()) {
            impl_->server.stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kq::editor

#include "http_server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/parallel.hpp"

namespace support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

using Message = bhttp::request<bhttp::string_body>;

beast::string_view to_beast(std::string_view text) { return {text.data(), text.size()}; }
std::string_view to_std(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

struct RequestHead::Source {
    const Message& message;
};

std::string_view RequestHead::method() const { return to_std(source_->message.method_string()); }
std::string_view RequestHead::target() const { return to_std(source_->message.target()); }
size_t RequestHead::count(std::string_view name) const { return source_->message.count(to_beast(name)); }
std::string_view RequestHead::field(std::string_view name) const {
    auto it = source_->message.find(to_beast(name));
    return it == source_->message.end() ? std::string_view() : to_std(it->value());
}

unsigned ServerLimits::default_network_threads() {
    return std::clamp(worker_count() / 4, 1u, 4u);
}

namespace {

ServerResponse plain_refusal(uint16_t status, std::string_view message) {
    return ServerResponse{status, "text/plain; charset=utf-8", std::string(message) + "\n"};
}

// One complete request on its way to the dispatching thread, and the way its
// answer gets back to its connection.
struct Job {
    ServerRequest request;
    std::function<void(ServerResponse)> answer;
};

// How long a thread that ran out of work keeps looking for more before it
// sleeps: while requests come back to back, the hand-overs between the
// network threads and the dispatching thread then cost no wake-up.
constexpr auto kSpin = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// The hand-over from the network threads to the dispatching thread: first
// in, first out. The dispatching thread takes every waiting request at once.
class Channel {
public:
    // False once the channel is closed.
    bool push(Job job) {
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            jobs_.push_back(std::move(job));
            waiting_.store(jobs_.size(), std::memory_order_release);
            wake = sleeping_;
        }
        if (wake) ready_.notify_one();
        return true;
    }

    // Moves every waiting job, in arrival order, into `out`; false once the
    // channel is closed.
    bool take_all(std::deque<Job>& out) {
        auto until = std::chrono::steady_clock::now() + kSpin;
        while (waiting_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
            cpu_relax();
        std::unique_lock lock(mutex_);
        while (jobs_.empty() && !closed_) {
            sleeping_ = true;
            ready_.wait(lock);
            sleeping_ = false;
        }
        if (closed_) return false;
        out.swap(jobs_);
        waiting_.store(0, std::memory_order_release);
        return true;
    }

    // Answers every waiting job with `refusal` and refuses new ones.
    void close(const ServerResponse& refusal) {
        std::deque<Job> left;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            left.swap(jobs_);
            waiting_.store(0, std::memory_order_release);
        }
        ready_.notify_all();
        for (auto& job : left) job.answer(refusal);
    }

    void reopen() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::atomic<size_t> waiting_{0};
    bool sleeping_ = false;
    bool closed_ = false;
};

// Runs a network thread's handlers until its context stops, looking for
// more work for a moment before it sleeps.
void run_network_thread(asio::io_context& io) {
    auto busy = std::chrono::steady_clock::now();
    while (!io.stopped()) {
        if (io.poll() > 0) {
            busy = std::chrono::steady_clock::now();
            continue;
        }
        if (std::chrono::steady_clock::now() - busy < kSpin) {
            cpu_relax();
            continue;
        }
        if (io.run_one() == 0) break;
        busy = std::chrono::steady_clock::now();
    }
}

// Accept failures that pass (too many open files, a connection that went
// away before it was taken): the server waits a moment and accepts again.
bool is_passing_accept_failure(const beast::error_code& ec) {
    return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
           ec != asio::error::not_socket && ec != asio::error::operation_not_supported;
}

bool is_connection_gone(const beast::error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
           ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::connection_aborted;
}

std::string error_text(const beast::error_code& ec) {
    if (ec.category() == asio::error::get_system_category()) return os_error_text(ec.value());
    return ec.message();
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

// The network side's state: the listening socket, the connections' context
// and the hand-over to the dispatching thread.
struct ServerCore {
    using Work = asio::executor_work_guard<asio::io_context::executor_type>;

    ServerOptions options;
    std::string extra_headers;  // the application's header lines, ready to send
    Channel channel;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> connections{0};
    size_t connection_cap = 0;
    std::atomic<bool> accept_paused{false};
    size_t next_context = 0;  // accepting thread only
    // Declared after the state their handlers use: destroying a context
    // destroys the connections still waiting in it. The first context also
    // accepts; connections are shared out over all of them in turn.
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<Work> work;
    tcp::acceptor acceptor;
    asio::steady_timer accept_retry;

    explicit ServerCore(ServerOptions o)
        : options(std::move(o)),
          connection_cap(options.limits.max_connections),
          contexts(make_contexts(options.limits.network_threads)),
          acceptor(*contexts.front()),
          accept_retry(*contexts.front()) {
        if (!options.refusal) options.refusal = plain_refusal;
        for (const auto& header : options.headers) extra_headers += header.name + ": " + header.value + "\r\n";
    }

    const ServerLimits& limits() const { return options.limits; }
    ServerResponse refusal(uint16_t status, std::string_view message) const {
        return options.refusal(status, message);
    }

    static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned count) {
        std::vector<std::unique_ptr<asio::io_context>> out;
        for (unsigned i = 0; i < std::max(1u, count); ++i) out.push_back(std::make_unique<asio::io_context>(1));
        return out;
    }

    void close_channel() { channel.close(refusal(503, "server is stopping")); }
    void accept_next();
    void connection_closed();
};

namespace {

// One client connection: read a request, hand it over, write its answer,
// and again while the client keeps the connection.
// Room in a connection's read buffer beyond the head limit: at least the
// largest piece read at once (16 KiB while draining).
constexpr size_t kReadSlack = 64 * 1024;

class Session : public std::enable_shared_from_this<Session> {
public:
    // The read buffer is capped too: the parser keeps a chunk's size line
    // and the trailers there until their line ends, and neither limit
    // counts those bytes. A read that would pass the cap ends in an error
    // (answered 400).
    Session(tcp::socket socket, ServerCore& server)
        : stream_(std::move(socket)), server_(server), buffer_(server.limits().max_head_bytes + kReadSlack) {}
    ~Session() { server_.connection_closed(); }

    void start() { read_request(true); }

private:
    using Parser = bhttp::request_parser<bhttp::string_body>;

    void read_request(bool first) {
        const ServerLimits& limits = server_.limits();
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.max_head_bytes, UINT32_MAX)));
        parser_->body_limit(limits.max_body_bytes);
        if (first || buffer_.size() > 0) {
            read_head();
            return;
        }
        // A kept-alive connection waits silent for a while at most; the head
        // deadline starts with the next request's first byte.
        stream_.expires_after(limits.idle_timeout);
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    if (ec) return self->close();
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void read_head() {
        stream_.expires_after(server_.limits().head_deadline);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, size_t) { self->on_head(ec); });
    }

    void on_head(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return refuse(server_.refusal(431, "request head too large"));
        if (ec == bhttp::error::body_limit) return refuse(server_.refusal(413, "request body too large"));
        if (is_connection_gone(ec)) return close();
        if (ec) return refuse(server_.refusal(400, "bad request"));

        const auto& req = parser_->get();
        // Two lengths leave the body's end in doubt: refused whatever they say.
        if (req.count(bhttp::field::content_length) > 1)
            return refuse(server_.refusal(400, "repeated Content-Length header"));
        // A Transfer-Encoding whose last coding is not chunked (over all its
        // lines) leaves the body's end unknown: taken as no body, its bytes
        // would be read as the next request. Refused, and the connection
        // ends. (The parser marks the body chunked only when chunked is the
        // last coding, and once.)
        if (req.count(bhttp::field::transfer_encoding) > 0 && !parser_->chunked())
            return refuse(server_.refusal(400, "Transfer-Encoding does not end in chunked"));
        if (server_.options.screen) {
            RequestHead::Source source{req};
            if (auto refusal = server_.options.screen(RequestHead(source))) return refuse(std::move(*refusal));
        }

        if (parser_->is_done()) return hand_over();
        if (beast::iequals(req[bhttp::field::expect], "100-continue")) {
            stream_.expires_after(server_.limits().write_deadline);
            asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                  if (ec) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        stream_.expires_after(server_.limits().body_deadline);
        bhttp::async_read(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->on_body(ec); });
    }

    void on_body(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) return refuse(server_.refusal(413, "request body too large"));
        if (is_connection_gone(ec)) return close();
        if (ec) return refuse(server_.refusal(400, "bad request"));
        hand_over();
    }

    // The complete request goes to the dispatching thread; its answer comes
    // back to this connection's network thread, which sends it. (Sending
    // over loopback costs more than most answers take to make: it is kept
    // off the one dispatching thread.)
    void hand_over() {
        auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        version_ = req.version();
        head_only_ = req.method_string() == "HEAD";
        ServerRequest request{std::string(req.method_string()), std::string(req.target()), std::move(req.body())};
        parser_.reset();
        stream_.expires_never();
        Job job{std::move(request), [self = shared_from_this()](ServerResponse answer) {
                    auto executor = self->stream_.get_executor();
                    asio::post(executor, [self, answer = std::move(answer)]() mutable {
                        self->write(std::move(answer));
                    });
                }};
        if (!server_.channel.push(std::move(job))) write(server_.refusal(503, "server is stopping"));
    }

    // Answers that the server makes itself end the connection.
    void refuse(ServerResponse answer) {
        keep_alive_ = false;
        if (parser_ && parser_->is_header_done()) {
            version_ = parser_->get().version();
            head_only_ = parser_->get().method_string() == "HEAD";
        }
        write(std::move(answer));
    }

    // On the network thread.
    void write(ServerResponse answer) {
        out_ = serialize(std::move(answer));
        send_rest();
    }

    void send_rest() {
        stream_.expires_after(server_.limits().write_deadline);
        asio::async_write(stream_, asio::buffer(out_.data(), out_.size()),
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->on_written(ec); });
    }

    // The status line, exactly one Content-Type, the application's headers,
    // the length, the connection's fate, and the body (none for HEAD).
    std::string serialize(ServerResponse answer) const {
        const std::string& extra = server_.extra_headers;
        std::string out;
        out.reserve(128 + answer.content_type.size() + extra.size() + (head_only_ ? 0 : answer.body.size()));
        out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(answer.status);
        out += ' ';
        auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(answer.status));
        out.append(reason.data(), reason.size());
        out += "\r\nContent-Type: ";
        out += answer.content_type;
        out += "\r\n";
        out += extra;
        out += "Content-Length: ";
        out += std::to_string(answer.body.size());
        if (!keep_alive_) out += "\r\nConnection: close";
        else if (version_ == 10) out += "\r\nConnection: keep-alive";
        out += "\r\n\r\n";
        if (!head_only_) out += answer.body;
        return out;
    }

    void on_written(beast::error_code ec) {
        out_.clear();
        if (ec) {
            if (server_.options.report_send_failures) log_line("Failed to send response: " + error_text(ec));
            return close();
        }
        if (!keep_alive_) return linger();
        read_request(false);
    }

    // Ends the connection after an answer: stop sending, then read and drop
    // what the client still sends for a moment, so that closing with unread
    // bytes does not reset the connection before the client has read the answer.
    void linger() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    ServerCore& server_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::string out_;  // the answer being sent
    bool keep_alive_ = false;
    bool head_only_ = false;
    unsigned version_ = 11;
};

}  // namespace

void ServerCore::accept_next() {
    if (stopping || !acceptor.is_open()) return;
    if (connections.load() >= connection_cap) {
        // Full: further clients wait in the listen backlog until one goes.
        accept_paused = true;
        if (connections.load() >= connection_cap || !accept_paused.exchange(false)) return;
    }
    asio::io_context& target = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    acceptor.async_accept(target, [this](beast::error_code ec, tcp::socket socket) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) {
            if (!is_passing_accept_failure(ec)) {
                // The listening socket failed: no more requests will come.
                close_channel();
                return;
            }
            accept_retry.expires_after(std::chrono::milliseconds(50));
            accept_retry.async_wait([this](beast::error_code wait_ec) {
                if (!wait_ec) accept_next();
            });
            return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        ++connections;
        std::make_shared<Session>(std::move(socket), *this)->start();
        accept_next();
    });
}

void ServerCore::connection_closed() {
    --connections;
    if (!stopping && accept_paused.exchange(false))
        asio::post(*contexts.front(), [this] { accept_next(); });
}

struct Server::Impl : ServerCore {
    using ServerCore::ServerCore;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

Status Server::bind(const std::string& host, uint16_t port) {
    auto failed = [&](const beast::error_code& ec) {
        return Error("Failed to bind to " + host + ":" + std::to_string(port) + ": " + error_text(ec));
    };
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return failed(ec);
    tcp::endpoint endpoint(address, port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR only: a restart binds past connections still closing,
    // while a second listener on the port is refused.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(std::max(128, static_cast<int>(asio::socket_base::max_listen_connections)), ec);
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        return failed(ec);
    }
    // Leave room for the files that the application opens.
    size_t cap = impl_->limits().max_connections;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        cap = std::min<size_t>(cap, limit.rlim_cur > 128 ? limit.rlim_cur - 64 : limit.rlim_cur / 2);
    impl_->connection_cap = std::max<size_t>(cap, 1);
    return {};
}

uint16_t Server::port() const {
    beast::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void Server::run(const Dispatch& dispatch) {
    Impl& impl = *impl_;
    // A stop that comes before this point is not lost: the flag is read
    // after the contexts and the channel were made ready.
    for (auto& io : impl.contexts) io->restart();
    impl.channel.reopen();
    if (impl.stopping) return;
    impl.work.clear();
    for (auto& io : impl.contexts) impl.work.push_back(asio::make_work_guard(*io));
    asio::post(*impl.contexts.front(), [&impl] { impl.accept_next(); });
    std::vector<std::thread> network;
    for (auto& io : impl.contexts) {
        network.emplace_back([&impl, &io] {
            run_network_thread(*io);
            impl.close_channel();
        });
    }
    std::deque<Job> batch;
    while (impl.channel.take_all(batch)) {
        for (Job& job : batch) {
            ServerResponse answer;
            try {
                answer = dispatch(job.request);
            } catch (const std::exception& e) {
                answer = impl.refusal(500, e.what());
            }
            job.answer(std::move(answer));
        }
        batch.clear();
    }
    for (auto& io : impl.contexts) io->stop();
    for (auto& t : network) t.join();
}

void Server::stop() {
    impl_->stopping = true;
    for (auto& io : impl_->contexts) io->stop();
    impl_->close_channel();
}

}  // namespace support::http

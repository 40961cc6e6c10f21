/*
 * Serves canned or computed replies over HTTP or HTTPS on a loopback port, and records each parsed
 * request for tests to look at. One thread accepts connections and gives each its own thread,
 * which reads requests in a loop, looks up a handler by path and writes the reply. Routes,
 * recorded requests, open descriptors and the stop flag are shared under one mutex. Destruction
 * sets the flag, shuts the sockets down to wake blocked calls, and joins the threads.
 */
#include "fake_http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/http.hpp"
#include "support/process.hpp"
#include "support/unicode.hpp"

namespace kq_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // Sized for the worst case, so that a single deflate call can finish; any result but
    // Z_STREAM_END is an error.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// Frames data as one piece of a chunked body, with its length in hex: 26 bytes are announced as
// 1a. Empty data would give a zero length, which ends the body, so callers must not pass it by
// accident.
std::string chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// A self-signed certificate and its key in a fresh temporary directory, removed on destruction.
// Creating it runs the openssl command, so HTTPS tests need that installed.
struct Certificate {
    std::filesystem::path dir, cert, key;
    Certificate() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/kq-fake-tls-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        dir = pattern;
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        auto r = support::run_capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                       cert.string(), "-days", "3650", "-subj", "/CN=127.0.0.1", "-addext",
                                       "subjectAltName=IP:127.0.0.1,DNS:localhost"});
        if (!r.ok() || !r->status.success())
            throw std::runtime_error("openssl req failed: " + (r.ok() ? r->err : r.error().message()));
    }
    ~Certificate() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// Made at the first call and shared by later ones in the process, so servers present the same
// certificate and openssl runs once. C++ makes the initialization of the static thread-safe.
const Certificate& certificate() {
    static Certificate c;
    return c;
}

}  // namespace

// Compares names without regard to ASCII case and returns the first match when a header is
// repeated.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (support::ascii_iequals(k, name)) return v;
    return std::nullopt;
}

// Leaves content_type at the default of Reply, which is why text() sets its own after calling
// this.
Reply Reply::json(std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::text(std::string body, int status) {
    Reply r = json(std::move(body), status);
    r.content_type = "text/plain; charset=utf-8";
    return r;
}

Reply Reply::redirect(std::string location, int status) {
    Reply r;
    r.status = status;
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

struct FakeHttpServer::Impl {
    bool secure = false;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::optional<asio::ssl::context> tls;
    std::thread accept_thread;

    // Guards the members below it. Handlers run, and sockets are read and written, without it.
    mutable std::mutex mu;
    std::condition_variable cv;
    bool stopping = false;
    std::vector<std::thread> connections;
    std::vector<int> open_fds;
    std::map<std::string, Handler> routes;
    Handler fallback = [](const RecordedRequest&) { return Reply::json("{}", 404); };
    std::vector<RecordedRequest> requests;

    // Waits up to `d` (forever when `forever`); false once the server stops.
    bool wait(std::chrono::milliseconds d, bool forever = false) {
        // The condition variable is signalled only by the destructor, so a delay lasts its full
        // time unless the server stops. Waiting releases the mutex, so other connections go on.
        std::unique_lock lock(mu);
        if (forever) cv.wait(lock, [&] { return stopping; });
        else cv.wait_for(lock, d, [&] { return stopping; });
        return !stopping;
    }

    // Sends all of the data or returns false, as when the client has gone or the destructor has
    // shut the socket down.
    template <typename Stream>
    bool write(Stream& stream, const std::string& data) {
        beast::error_code ec;
        asio::write(stream, asio::buffer(data), ec);
        return !ec;
    }

    // Handles the requests of one connection until it closes, an error occurs or a reply rules out
    // reuse. It is a template so that plain sockets and TLS streams share the code.
    template <typename Stream>
    void serve(Stream& stream) {
        // Kept across requests because a read can take in the start of the next one; a new buffer
        // for each would lose those bytes. The parser, in contrast, serves a single message.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            // Raises Beast's default limits to 1 MiB of headers and 256 MiB of body, so that large
            // uploads can be tested.
            parser.header_limit(1 << 20);
            parser.body_limit(std::uint64_t{256} << 20);
            beast::error_code ec;
            bhttp::read(stream, buffer, parser, ec);
            if (ec) return;
            const auto& req = parser.get();
            RecordedRequest r;
            r.method = std::string(req.method_string());
            r.target = std::string(req.target());
            auto q = r.target.find('?');
            // For "/a?x=1" the path is "/a" and the query "x=1". Without a question mark the path
            // is the whole target.
            r.path = r.target.substr(0, q);
            if (q != std::string::npos) r.query = r.target.substr(q + 1);
            for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            r.body = req.body();
            Handler handler;
            {
                std::lock_guard lock(mu);
                // Recorded before the reply is made, so a test that has its answer will find the
                // request in the list.
                requests.push_back(r);
                auto it = routes.find(r.path);
                // The handler is copied under the lock and called after it is released. It can
                // therefore call the server's own methods without a deadlock, and a slow one does
                // not hold up other connections. Handlers may run on several threads at once.
                handler = it != routes.end() ? it->second : fallback;
            }
            Reply reply = handler(r);
            if (reply.never_answer) {
                // Keeps the connection open and silent until the server stops, which lets a test
                // exercise a client's timeout.
                wait({}, true);
                return;
            }
            if (reply.delay.count() > 0 && !wait(reply.delay)) return;

            const bool head = r.method == "HEAD";
            // These bodies have no length to announce, so they are sent chunked and the connection
            // is not reused.
            const bool streaming = reply.stall_after_body || !reply.endless_chunk.empty();
            std::string body = reply.gzip ? gzip(reply.body) : reply.body;
            std::string out = "HTTP/1.1 " + std::to_string(reply.status);
            auto phrase = support::http::reason_phrase(reply.status);
            out += phrase.empty() ? std::string(" Unknown") : " " + std::string(phrase);
            out += "\r\n";
            bool have_type = false;
            for (const auto& [k, v] : reply.headers) {
                // A Content-Type among the reply's own headers takes precedence over content_type,
                // so the field is not sent twice.
                have_type = have_type || support::ascii_iequals(k, "Content-Type");
                out += k + ": " + v + "\r\n";
            }
            if (!have_type && !reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
            if (reply.gzip) out += "Content-Encoding: gzip\r\n";
            if (streaming) out += "Transfer-Encoding: chunked\r\n";
            else out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            const bool keep = req.keep_alive() && !streaming;
            out += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
            // A HEAD reply carries the headers a GET would have, Content-Length included, but no
            // body.
            if (head) {
                write(stream, out);
            } else if (!streaming) {
                write(stream, out + body);
            } else {
                // An empty body is left out, since its chunk would be the end marker and the
                // client would take the reply as complete.
                if (!body.empty()) out += chunk(body);
                if (!write(stream, out)) return;
                if (reply.stall_after_body) {
                    // The closing zero-length chunk is never sent, so the client has a partial
                    // body and waits for more.
                    wait({}, true);
                    return;
                }
                const std::string piece = chunk(reply.endless_chunk);
                // Repeats the piece until the client disconnects or the server stops.
                while (!stopped() && write(stream, piece)) {
                }
                return;
            }
            if (!keep) return;
        }
    }

    bool stopped() const {
        std::lock_guard lock(mu);
        return stopping;
    }

    void connection(tcp::socket socket) {
        const int fd = socket.native_handle();
        if (secure) {
            // The TLS stream holds the socket by reference, so the socket must outlive it. A
            // failed handshake, as from a client that does not trust the certificate, just ends
            // the connection.
            asio::ssl::stream<tcp::socket&> stream(socket, *tls);
            beast::error_code ec;
            stream.handshake(asio::ssl::stream_base::server, ec);
            if (!ec) serve(stream);
        } else {
            serve(socket);
        }
        std::lock_guard lock(mu);
        std::erase(open_fds, fd);  // before the socket closes and its number can be reused
    }

    void accept_loop() {
        for (;;) {
            tcp::socket socket(ioc);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            // The destructor sets `stopping` and walks open_fds under this same lock. A new
            // connection is thus either listed in time to be shut down or dropped here, and none
            // is left for the join to wait on.
            std::lock_guard lock(mu);
            if (stopping) return;
            if (ec) continue;
            open_fds.push_back(socket.native_handle());
            connections.emplace_back([this, s = std::move(socket)]() mutable { connection(std::move(s)); });
        }
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(false) {}

FakeHttpServer::FakeHttpServer(bool secure) : impl_(std::make_unique<Impl>()), secure_(secure) {
    impl_->secure = secure;
    if (secure) {
        const auto& c = certificate();
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(c.cert.string());
        impl_->tls->use_private_key_file(c.key.string(), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so servers in parallel tests do not collide; the
    // chosen number is read back after binding.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen(128);
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, as it uses all that is set up above. The socket already listens, so clients
    // can connect as soon as the constructor returns.
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

std::unique_ptr<FakeHttpServer> FakeHttpServer::https() {
    return std::unique_ptr<FakeHttpServer>(new FakeHttpServer(true));
}

FakeHttpServer::~FakeHttpServer() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->cv.notify_all();
    // Once this thread has ended, no connection can be added, so the list moved out below is
    // complete.
    impl_->accept_thread.join();
    {
        std::lock_guard lock(impl_->mu);
        threads = std::move(impl_->connections);
    }
    // Joined without the lock, because each connection thread takes it at its end to remove its
    // descriptor; holding it here would deadlock.
    for (auto& t : threads) t.join();
}

void FakeHttpServer::on(const std::string& path, Reply reply) {
    on(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Replaces an earlier handler for the path and applies from the next request on. The path is
// matched exactly and without the query string.
void FakeHttpServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[path] = std::move(handler);
}

void FakeHttpServer::otherwise(Handler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(handler);
}

// Appends `path` unchanged, so it must begin with a slash.
std::string FakeHttpServer::url(const std::string& path) const {
    return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy, which stays valid and unchanged while connection threads go on recording.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->requests.clear();
}

// For clients that are to trust the HTTPS server. It creates the certificate if none exists yet,
// so it can be called before https().
std::filesystem::path FakeHttpServer::certificate_file() { return certificate().cert; }

}  // namespace kq_test

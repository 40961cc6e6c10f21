/*
 * Runs blocking HTTP exchanges on libcurl and answers questions about URLs with the same libcurl
 * parser. send checks the headers, method and URL first, then loops once per hop: it resets one
 * easy handle, sets its options and lets the callbacks fill a Transfer that belongs to that hop. A
 * followed redirect rewrites the method, body, headers and URL for the next turn; otherwise the
 * Transfer becomes the Response. A callback that aborts leaves a flag in the Transfer, which send
 * reads before it turns libcurl's error code into a failure kind. The functions that create
 * handles call global_init first.
 */
#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/unicode.hpp"

namespace support::http {

namespace {

using Clock = std::chrono::steady_clock;

// The once_flag makes the first caller initialise libcurl while callers on other threads wait, so
// it can be called at the top of every entry point at no real cost.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters let unique_ptr own libcurl's handles, so the many early returns in send release
// them without cleanup code of their own.
struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlFree {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using HeaderList = std::unique_ptr<curl_slist, ListFree>;

// Touches ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One URL taken apart by libcurl's own parser, so the client and the
// transfer agree on what the URL means.
struct ParsedUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 in brackets
    std::string port;    // explicit or the scheme's default
    std::string full;    // the URL as libcurl writes it back
};

// An absent part and a failed read both come back as an empty string. The text belongs to
// libcurl's allocator, so it is copied and then released with curl_free.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string out = value;
    curl_free(value);
    return out;
}

// Reads `url` (resolved against the URL already in `u` when it is relative).
std::optional<ParsedUrl> parse_into(CURLU* u, std::string_view url, std::string& why) {
    const std::string text(url);
    // Checked before the call below because c_str() would end at the first NUL and libcurl would
    // parse only the part in front of it.
    if (text.find('\0') != std::string::npos) {
        why = "the URL holds a NUL byte";
        return std::nullopt;
    }
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        why = curl_url_strerror(rc);
        return std::nullopt;
    }
    ParsedUrl p;
    p.scheme = lower(url_part(u, CURLUPART_SCHEME));
    p.host = lower(url_part(u, CURLUPART_HOST));
    p.port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    p.full = url_part(u, CURLUPART_URL);
    return p;
}

// Parses in a new handle, so there is no base URL and a relative one is refused.
std::optional<ParsedUrl> parse_url(std::string_view url, std::string& why) {
    global_init();
    UrlHandle u(curl_url());
    if (!u) {
        why = "out of memory";
        return std::nullopt;
    }
    return parse_into(u.get(), url, why);
}

bool allowed_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted decimal, as libcurl normalises IPv4 hosts.
    if (host.rfind("127.", 0) != 0) return false;
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t j = host.find('.', i);
        if (j == std::string::npos) j = host.size();
        // At most three digits per part keeps value at 999 or less, so it cannot overflow before
        // the 255 check.
        if (j == i || j - i > 3) return false;
        int value = 0;
        for (size_t k = i; k < j; ++k) {
            if (host[k] < '0' || host[k] > '9') return false;
            value = value * 10 + (host[k] - '0');
        }
        if (value > 255) return false;
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}

// Relies on parse_into having lower-cased scheme and host and filled in the port. A change from
// http to https on the same host is a different origin, since scheme and port both differ.
bool same_origin(const ParsedUrl& a, const ParsedUrl& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool has_line_break_or_nul(std::string_view text) {
    // The explicit length 3 is needed: without it the view would end before the NUL and that byte
    // would not be searched for.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Accepts only the characters of an HTTP token, which keeps spaces and line breaks out of the
// request line. Lower-case letters pass, and the method is sent in the case given.
bool valid_method(std::string_view method) {
    if (method.empty()) return false;
    for (char c : method) {
        bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        // strchr also finds the terminating NUL of its string, so a NUL in the method would count
        // as a token character without the second test.
        if (!token || c == '\0') return false;
    }
    return true;
}

// What one exchange (one hop of a redirect chain) collects.
struct Transfer {
    std::vector<Header> headers;
    std::string body;
    // Copied from the options by send; when absent, on_body collects without a limit.
    std::optional<std::uint64_t> max_body;
    bool body_too_large = false;
    std::optional<Clock::duration> idle;
    bool idle_expired = false;
    // Tells on_progress which connect time to read: the TLS handshake's for https, the TCP
    // connection's for http.
    bool secure = false;
    CURL* handle = nullptr;
    Clock::time_point last_activity = Clock::now();
    // The byte counts seen by the previous on_progress call; a change in either one counts as
    // activity.
    curl_off_t last_dl = 0, last_ul = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    // A body of exactly the limit is kept: with a limit of 10 and 6 bytes stored, a chunk of 4
    // passes and a chunk of 5 aborts. The flag lets send tell this abort from other write errors.
    if (t->max_body && t->body.size() + n > *t->max_body) {
        t->body_too_large = true;
        return 0;  // aborts the transfer with a write error
    }
    t->body.append(data, n);
    return n;
}

// Receives one header line per call, the status line and the closing blank line included. It
// returns n even for lines it ignores, because any other count would make libcurl abort the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_activity = Clock::now();
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        t->headers.clear();  // a new answer (an interim 1xx before the final one)
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

// libcurl calls this regularly even when no data moves, which is how a silent connection gets
// noticed. It reads *t->idle without a test, so send must install it only when an idle limit is
// set.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    // The idle limit counts from the moment the connection (and its TLS) is up.
    curl_off_t connected = 0;
    // For plain http the TLS time would stay 0 and the idle clock would be restarted on every
    // call, hence the choice by t->secure.
    curl_easy_getinfo(t->handle, t->secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected);
    if (connected == 0 || dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->last_activity = now;
        return 0;
    }
    // on_header and on_body also move last_activity, so a header line restarts the wait even if
    // neither counter has changed.
    if (now - t->last_activity > *t->idle) {
        t->idle_expired = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

// Maps libcurl's codes to the coarser kinds callers see. Aborts made by the callbacks must be
// handled before this is called, since their codes would fall to Other.
FailureKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT: return FailureKind::BadUrl;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return FailureKind::DnsFailed;
        case CURLE_OPERATION_TIMEDOUT: return FailureKind::TimedOut;
        case CURLE_TOO_MANY_REDIRECTS: return FailureKind::TooManyRedirects;
        case CURLE_BAD_CONTENT_ENCODING: return FailureKind::DecodingFailed;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED: return FailureKind::TlsFailed;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_QUIC_CONNECT_ERROR: return FailureKind::ConnectionFailed;
        default: return FailureKind::Other;
    }
}

// Whole seconds are shortened: 30000 gives "30 s", while 1500 stays "1500 ms".
std::string describe_ms(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

// Other 3xx codes, such as 300 and 304, are not followed and reach the caller as ordinary
// responses.
bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view Response::reason() const { return reason_phrase(status); }

std::string Response::status_line() const {
    std::string out = std::to_string(status);
    if (auto phrase = reason(); !phrase.empty()) {
        out += ' ';
        out += phrase;
    }
    return out;
}

// A header that is present with an empty value gives an empty string, which differs from nullopt
// for an absent one.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::string_view Failure::kind_name() const {
    switch (kind) {
        case FailureKind::BadUrl: return "Bad URL";
        case FailureKind::BadHeader: return "Bad Header";
        case FailureKind::DnsFailed: return "Dns Failed";
        case FailureKind::ConnectionFailed: return "Connection Failed";
        case FailureKind::TlsFailed: return "Tls Failed";
        case FailureKind::TimedOut: return "Timed Out";
        case FailureKind::TooManyRedirects: return "Too Many Redirects";
        case FailureKind::BodyTooLarge: return "Body Too Large";
        case FailureKind::DecodingFailed: return "Decoding Failed";
        // Leaves the switch for the shared text below. With no default label, a compiler can warn
        // when a new kind is missing here.
        case FailureKind::Other: break;
    }
    return "Request Failed";
}

std::string Failure::message() const { return std::string(kind_name()) + ": " + detail; }

std::optional<std::string> unsafe_header(const std::vector<Header>& headers) {
    for (const auto& h : headers) {
        // An empty name or one with a colon is refused too, because a colon would move the point
        // where name and value are split. The faulty name is not repeated in the result.
        if (h.name.empty() || has_line_break_or_nul(h.name) || h.name.find(':') != std::string::npos)
            return std::string("a header name");
        // The name has passed the test above by now, so it can go into an error text; the value is
        // never returned.
        if (has_line_break_or_nul(h.value)) return h.name;
    }
    return std::nullopt;
}

bool is_http_url(std::string_view url) {
    std::string why;
    auto parsed = parse_url(url, why);
    // The scheme test is needed because parse_into also accepts schemes other than http and https.
    return parsed && allowed_scheme(parsed->scheme) && !parsed->host.empty();
}

std::optional<std::string> with_query_parameter(std::string_view url, std::string_view parameter) {
    global_init();
    UrlHandle u(curl_url());
    std::string why;
    if (!u || !parse_into(u.get(), url, why)) return std::nullopt;
    const std::string text(parameter);
    if (text.find('\0') != std::string::npos) return std::nullopt;
    // The parameter is joined on by hand: libcurl's own query setter would
    // write its percent-escapes again, in lower case, and the caller's
    // encoding must go out exactly as it was built.
    char* part = nullptr;
    std::optional<std::string> fragment;
    // Read without url_part so that an absent fragment stays distinct from an empty one. When the
    // read fails, part is still null, which curl_free accepts.
    if (curl_url_get(u.get(), CURLUPART_FRAGMENT, &part, 0) == CURLUE_OK && part != nullptr) fragment = part;
    curl_free(part);
    const std::string query = url_part(u.get(), CURLUPART_QUERY);
    // A null value removes the part. Both must be gone before the URL is read back, so that the
    // text ends with the path and the query can be appended to it.
    if (curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK)
        return std::nullopt;
    std::string out = url_part(u.get(), CURLUPART_URL);
    if (out.empty()) return std::nullopt;
    out += '?';
    if (!query.empty()) out += query + "&";
    out += text;
    if (fragment) out += "#" + *fragment;
    // The joined text is parsed once more in a new handle, and a result libcurl would not accept
    // is dropped. The joined text itself is returned, not libcurl's rewritten form, which keeps
    // the parameter's encoding.
    UrlHandle check(curl_url());
    if (!check || !parse_into(check.get(), out, why)) return std::nullopt;
    return out;
}

bool url_may_carry_secret(std::string_view url) {
    std::string why;
    auto parsed = parse_url(url, why);
    if (!parsed || parsed->host.empty()) return false;
    if (parsed->scheme == "https") return true;
    return parsed->scheme == "http" && is_loopback_host(parsed->host);
}

Outcome send(const Request& request, const Options& options) {
    global_init();
    // Shared by all the error returns: the loop keeps its url at the current hop, and a failed
    // transfer adds the status before fail copies it into the Outcome.
    Failure failure;
    failure.url = request.url;
    auto fail = [&](FailureKind kind, std::string detail) {
        failure.kind = kind;
        failure.detail = std::move(detail);
        return Outcome(failure);
    };

    if (auto bad = unsafe_header(request.headers))
        return fail(FailureKind::BadHeader,
                    *bad + " holds a line break, a NUL or (in a name) a colon; nothing was sent");
    if (!valid_method(request.method)) return fail(FailureKind::Other, "not a valid request method");

    // Holds the URL of the current hop for the whole call. Each redirect target is parsed into it,
    // which is what resolves a relative Location.
    UrlHandle cursor(curl_url());
    Easy easy(curl_easy_init());
    if (!cursor || !easy) return fail(FailureKind::Other, "out of memory");

    std::string why;
    auto current = parse_into(cursor.get(), request.url, why);
    if (!current) return fail(FailureKind::BadUrl, why);
    if (!allowed_scheme(current->scheme))
        return fail(FailureKind::BadUrl, "only http and https URLs are requested, not " +
                                             (current->scheme.empty() ? std::string("this one") : current->scheme + ":"));
    if (current->host.empty()) return fail(FailureKind::BadUrl, "the URL has no host");

    // Working copies, because a redirect may change the method, clear the body and remove headers
    // while the request itself stays as the caller gave it.
    std::string method = request.method;
    std::string body = request.body;
    std::vector<Header> headers = request.headers;
    std::string url_text = request.url;  // the first URL goes out as given
    // Taken once, outside the loop, so that the total limit covers all hops together.
    const auto start = Clock::now();
    int redirects = 0;
    char errbuf[CURL_ERROR_SIZE];

    for (;;) {
        failure.url = url_text;
        CURL* h = easy.get();
        // Clears the options of the previous hop, among them pointers to a Transfer and a header
        // list that no longer exist, and the method settings. Open connections survive a reset and
        // can be used again.
        curl_easy_reset(h);
        // An empty buffer means libcurl wrote no message; the error path below tests for that, and
        // a text left from an earlier hop would mislead it.
        errbuf[0] = '\0';

        // New for each hop, so the headers and body of a redirect answer do not end up in the
        // final response.
        Transfer t;
        t.max_body = options.max_body_bytes;
        if (options.idle_timeout) t.idle = *options.idle_timeout;
        t.secure = current->scheme == "https";
        t.handle = h;

        curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // The loop follows redirects itself, so that its checks on scheme, origin and headers run
        // before each new request.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for its timeouts, which matters in a program with
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 is the one that requires the certificate to match the host name.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
        // An empty string switches proxies off, including one named by an environment variable
        // such as http_proxy. It is decided anew for each hop from the current host.
        if (is_loopback_host(current->host)) curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        if (options.total_timeout) {
            // What earlier hops used is subtracted: of 10 s with 4 s gone, 6000 ms remain. The
            // cast drops fractions, so less than 1 ms counts as 0. Zero must not reach libcurl,
            // which takes it as no limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*options.total_timeout -
                                                                              (Clock::now() - start));
            if (left.count() <= 0)
                return fail(FailureKind::TimedOut,
                            "no complete answer within " + describe_ms(*options.total_timeout));
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        // This also turns on decoding, so on_body receives decoded bytes and the body limit
        // applies to the unpacked size.
        if (options.accept_gzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        if (t.idle) {
            // Progress calls are off by default; without this line on_progress would not run and
            // the idle limit would have no effect.
            curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        }

        const bool sends_body = method != "GET" && method != "HEAD";
        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            // Makes libcurl send HEAD and finish after the headers, without waiting for a body.
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            // libcurl keeps this pointer and does not copy the data, so body must stay unchanged
            // until the transfer is over.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
            // The explicit size lets the body hold NUL bytes and makes an empty one go out with
            // length 0.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // The other methods, PUT for example, are sent as a POST with the method name
            // replaced.
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        // libcurl does not copy the list, so it has to live until curl_easy_perform returns.
        HeaderList list;
        auto add = [&](const std::string& line) {
            // On failure the old list is untouched and still owned. On success the result is
            // usually the same head pointer, so ownership is released first; a plain reset would
            // free the list it was about to keep.
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next != nullptr) {
                (void)list.release();
                list.reset(next);
            }
            return next != nullptr;
        };
        bool have_type = false, have_expect = false;
        for (const auto& header : headers) {
            have_type = have_type || ascii_iequals(header.name, "Content-Type");
            have_expect = have_expect || ascii_iequals(header.name, "Expect");
            // "Name;" is libcurl's form for a header sent with an empty value.
            if (!add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value))
                return fail(FailureKind::Other, "out of memory");
        }
        // No form type made up for a body, no "100-continue" round trip.
        if (sends_body && !have_type) add("Content-Type:");
        // A name with nothing after the colon removes the header libcurl would add by itself. A
        // caller's own Expect header is left in place.
        if (sends_body && !have_expect) add("Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

        // Blocks until the hop is done, with the callbacks running inside it. A status such as 404
        // is still CURLE_OK here, because an answer arrived.
        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            // Stays 0 when the failure came before any status line.
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &failure.status);
            // The flags are tested before rc because a callback's abort shows up only as a general
            // write or callback error.
            if (t.body_too_large)
                return fail(FailureKind::BodyTooLarge,
                            "the answer body is larger than " + std::to_string(*t.max_body) + " bytes");
            if (t.idle_expired)
                return fail(FailureKind::TimedOut, "no data received for " + describe_ms(*options.idle_timeout));
            std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return fail(kind_of(rc), detail);
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        std::optional<std::string> location;
        for (const auto& header : t.headers)
            if (ascii_iequals(header.name, "Location")) {
                // The first Location header wins if the answer has several.
                location = header.value;
                break;
            }
        if (options.max_redirects > 0 && is_followed_redirect(status) && location) {
            // With a limit of 3, three redirects are followed and a fourth one fails.
            if (redirects >= options.max_redirects)
                return fail(FailureKind::TooManyRedirects,
                            "more than " + std::to_string(options.max_redirects) + " redirects");
            // The target, resolved against the current URL.
            auto next = parse_into(cursor.get(), *location, why);
            // From here cursor holds the new target while current still describes the hop just
            // made, which the two comparisons below need.
            if (!next) return fail(FailureKind::BadUrl, "the redirect target does not parse: " + why);
            if (!allowed_scheme(next->scheme))
                return fail(FailureKind::BadUrl,
                            "a redirect may only lead to an http or https URL, not " + next->scheme + ":");
            if (current->scheme == "https" && next->scheme == "http")
                return fail(FailureKind::BadUrl, "a redirect from https to http is refused (" + next->full + ")");
            // The headers are removed for the rest of the call: a chain that leads back to the
            // first origin does not get them again.
            if (!same_origin(*current, *next))
                std::erase_if(headers, [](const Header& header) {
                    return ascii_iequals(header.name, "Authorization") || ascii_iequals(header.name, "Cookie") ||
                           ascii_iequals(header.name, "Proxy-Authorization");
                });
            // 303, and 301/302 after a POST, continue as GET without a body.
            if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
                // 307 and 308 repeat the request with its method and body, and so do 301 and 302
                // for a PUT. A 303 turns PUT or DELETE into GET, while HEAD stays HEAD.
                method = "GET";
                body.clear();
                // These headers described the body just cleared; an old Content-Length would
                // announce bytes that are not sent.
                std::erase_if(headers, [](const Header& header) {
                    return ascii_iequals(header.name, "Content-Type") ||
                           ascii_iequals(header.name, "Content-Length");
                });
            }
            ++redirects;
            // Done last, since next is moved from here and the checks above compare it with the
            // old current.
            current = std::move(next);
            url_text = current->full;
            continue;
        }

        // Reached for any status not followed, including a 3xx without Location or with
        // max_redirects at 0.
        Response response;
        response.status = status;
        response.headers = std::move(t.headers);
        response.body = std::move(t.body);
        response.url = url_text;
        response.first_url = request.url;
        response.redirects = redirects;
        return response;
    }
}

// Returns views of string literals, so they stay valid for the life of the program. A code not
// listed, such as 299, gives an empty view, which makes status_line print the number alone.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

}  // namespace support::http

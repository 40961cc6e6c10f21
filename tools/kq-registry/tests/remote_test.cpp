// The marketplace client in process: the typed record reader, the search
// parameter, the two text forms, and the client's limits against loopback
// servers of our own (redirects, TLS, a stalled or endless answer, gzip).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_http_server.hpp"
#include "install.hpp"
#include "remote.hpp"
#include "remote_json.hpp"
#include "test_util.hpp"

using namespace kq::registry;
using kq_test::FakeHttpServer;
using kq_test::RecordedRequest;
using kq_test::Reply;
using namespace std::chrono_literals;

namespace {

// Holds an unknown key at both levels, "unknown" inside the marketplace and "extra" outside, each
// with nested values, so the reader must skip whole subtrees. The null download_url must read as
// absent.
const std::string kFoo =
    R"({"id":7,"name":"foo","version":"1.0","description":"Foo plugin","author":"ann",)"
    R"("download_url":null,"marketplace":{"price":"Free","tags":["x"],"unknown":[{"deep":1}]},"extra":{"a":[1,2]}})";

// The "<ok>" mark equals none of the expected messages, so a text that is accepted by mistake
// fails the comparison and shows up clearly.
std::string error_of_plugins(const std::string& text) {
    auto r = json_records::read<std::vector<remote::RemotePlugin>>(text);
    return r.ok() ? "<ok>" : r.error().message();
}

}  // namespace

// Fixes the typed reader's rules: unknown keys are skipped, optional fields may be null or absent,
// and a wrong type, a missing field or a repeated field is an error with its line and column.
TEST(RemoteRecords, ReadingRules) {
    auto one = json_records::read<remote::RemotePlugin>(kFoo);
    ASSERT_TRUE(one.ok()) << one.error().message();
    EXPECT_EQ(one->id, 7u);
    EXPECT_EQ(one->author, "ann");
    EXPECT_FALSE(one->download_url.has_value());
    EXPECT_EQ(one->marketplace.price, "Free");
    EXPECT_EQ(one->marketplace.tags, std::vector<std::string>{"x"});

    // Without "marketplace": empty metadata.
    auto bare = json_records::read<remote::RemotePlugin>(
        R"({"id":1,"name":"a","version":"1","description":"","author":""})");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->marketplace, registry::MarketplaceMetadata{});

    struct Case {
        std::string text;
        std::string message;
    };
    // 57 characters long, so with the opening "[" the next text starts at column 59. The columns
    // below are counted from there and shift when this text changes.
    const std::string head = R"({"name":"a","version":"1","description":"d","author":"z",)";
    // For example, "id": ends at column 63, so -5 fills 64 and 65 and the error sits at 66, the
    // character after the number. The string "7" also gives 66, as its closing quote stands there.
    // 18446744073709551616 is one above the largest u64 and is therefore reported as a floating
    // point value, not as an integer.
    const Case cases[] = {
        // Placed at the object's closing brace, a wrong value at its end (after a number: the next character).
        {"[{\"id\":1,\"name\":\"a\",\"version\":\"1\",\"description\":\"d\"}]",
         "missing field `author` at line 1 column 52"},
        {"[" + head + "\"id\":1,\n\"name\":\"b\"}]", "duplicate field `name` at line 2 column 6"},
        {"[" + head + "\"id\":-5}]", "invalid value: integer `-5`, expected u64 at line 1 column 66"},
        {"[" + head + "\"id\":1.5}]", "invalid type: floating point `1.5`, expected u64 at line 1 column 67"},
        {"[" + head + "\"id\":1e3}]", "invalid type: floating point `1e3`, expected u64 at line 1 column 67"},
        {"[" + head + "\"id\":18446744073709551616}]",
         "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 84"},
        {"[" + head + "\"id\":\"7\"}]", "invalid type: string \"7\", expected u64 at line 1 column 66"},
        {"[" + head + "\"id\":1,\"marketplace\":null}]",
         "invalid type: null, expected struct MarketplaceMetadata at line 1 column 83"},
        {"[" + head + "\"id\":1,\"marketplace\":{\"tags\":null}}]",
         "invalid type: null, expected a sequence at line 1 column 91"},
        {"[" + head + "\"id\":1,\"marketplace\":{\"tags\":[1]}}]",
         "invalid type: integer `1`, expected a string at line 1 column 90"},
        {"[" + head + "\"id\":1,\"price\":true}]", "invalid type: boolean `true`, expected a string at line 1 column 77"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
        {"[] x", "syntax error while parsing value - invalid literal; last read: '[] x'; expected end of input at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of_plugins(c.text), c.message) << c.text;

    // The second record has neither changelog nor published_at and still reads, with its unknown
    // key skipped.
    auto versions = json_records::read<std::vector<remote::RemoteVersion>>(
        R"([{"version":"2","changelog":null,"published_at":"2024-01-02"},{"version":"1","x":null}])");
    ASSERT_TRUE(versions.ok());
    ASSERT_EQ(versions->size(), 2u);
    EXPECT_EQ((*versions)[0].published_at, "2024-01-02");
    EXPECT_FALSE((*versions)[0].changelog.has_value());
}

// Covers the pure text helpers, with no server involved: query encoding, trimming of the base URL,
// the table and the info page.
TEST(RemoteText, SearchParameterAndTables) {
    EXPECT_EQ(remote::form_urlencode("a b&c"), "a+b%26c");
    // Of these characters, * - . _ stay as they are and the rest are percent-encoded, including ~.
    // A literal + must become %2B because + already stands for a space.
    EXPECT_EQ(remote::form_urlencode("*-._~!'()/?=+"), "*-._%7E%21%27%28%29%2F%3F%3D%2B");
    // Encoding works on bytes, so the two UTF-8 bytes of this letter give two escapes.
    EXPECT_EQ(remote::form_urlencode("é"), "%C3%A9");
    EXPECT_EQ(remote::trim_base("http://h/api///"), "http://h/api");

    EXPECT_EQ(remote::format_remote_table({}), "No plugins found.");
    // Filled by position: id, name, version, description, author, then four empty members. A field
    // added among the first five would shift these values.
    remote::RemotePlugin ab{1, "ab", "1.0", "d", "me", {}, {}, {}, {}};
    remote::RemotePlugin uni{2, "é", "10.20.30", "ünïcode", "them", {}, {}, {}, {}};
    // "10.20.30" sets the version column to 8, while the other columns take their header's width.
    // The accented letter is two bytes but gets three spaces of padding to reach 4, so padding
    // counts characters. The last column is padded too, which explains the trailing spaces.
    EXPECT_EQ(remote::format_remote_table({ab, uni}),
              "NAME  VERSION   DESCRIPTION  AUTHOR\n"
              "----  --------  -----------  ------\n"
              "ab    1.0       d            me    \n"
              "é     10.20.30  ünïcode      them  \n");

    remote::RemotePlugin p = ab;
    p.price = "5";
    p.marketplace.price = "Free";
    // Both prices are set here and the one inside the marketplace wins. The next steps clear one
    // after the other: first the record's own price "5" appears, then "-".
    EXPECT_EQ(remote::format_remote_info(p, {}),
              "Name:         ab\nVersion:      1.0\nType:         -\nPrice:        Free\nAuthor:       me\n"
              "Description:  d\nVersion History:\n  No version history\n");
    p.marketplace.price.reset();
    p.plugin_type = "tool";
    EXPECT_NE(remote::format_remote_info(p, {}).find("Price:        5\nAuthor"), std::string::npos);
    p.price.reset();
    EXPECT_NE(remote::format_remote_info(p, {}).find("Type:         tool\nPrice:        -\n"), std::string::npos);
    // Members are version, changelog, date, but the page prints the date before the changelog.
    // Each missing part becomes its own "-".
    std::vector<remote::RemoteVersion> versions = {{"2.0", "fixes", "2024-05-01", {}}, {"1.0", {}, {}, {}}};
    EXPECT_EQ(remote::format_remote_info(p, versions),
              "Name:         ab\nVersion:      1.0\nType:         tool\nPrice:        -\nAuthor:       me\n"
              "Description:  d\nVersion History:\n  v2.0  2024-05-01  fixes\n  v1.0  -  -\n");
}

// Pins the redirect limit at five and the wording of the error chain: the first entry names the
// URL first asked for, the second the URL whose answer ended the request.
TEST(RemoteClient, RedirectsUpToFiveAndTheirCauses) {
    FakeHttpServer server;
    server.otherwise([&](const RecordedRequest& r) {
        // /hopN/plugins -> /hop(N-1)/plugins; /hop0/plugins answers; /gone answers 404 after a redirect.
        if (r.path == "/moved/plugins/3") return Reply::redirect("/gone/plugins/3");
        if (r.path.rfind("/hop", 0) != 0) return Reply::json("{}", 404);
        // Reads a single digit, so the hop number in a path must stay between 0 and 9.
        int n = r.path[4] - '0';
        if (n == 0) return Reply::json("[]");
        return Reply::redirect("/hop" + std::to_string(n - 1) + "/plugins");
    });
    // /hop5 leads through 4, 3, 2 and 1 to 0, which is exactly five redirects, and the empty list
    // arrives.
    auto five = remote::remote_search(server.url("/hop5"), std::nullopt);
    ASSERT_TRUE(five.ok()) << five.error().joined();
    EXPECT_TRUE(five->empty());

    auto six = remote::remote_search(server.url("/hop6"), std::nullopt);
    ASSERT_FALSE(six.ok());
    // From /hop6 the fifth redirect leads to /hop1. Its answer asks for a sixth, so the cause
    // names /hop1 and /hop0 is not requested.
    EXPECT_EQ(six.error().chain(),
              (std::vector<std::string>{"failed to fetch remote plugins from " + server.url("/hop6/plugins"),
                                        server.url("/hop1/plugins") + ": Too Many Redirects: more than 5 redirects"}));

    auto gone = remote::remote_info(server.url("/moved"), 3);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().chain(),
              (std::vector<std::string>{"failed to fetch remote plugin info from " + server.url("/moved/plugins/3"),
                                        server.url("/gone/plugins/3") + ": status code 404 (redirected from " +
                                            server.url("/moved/plugins/3") + ")"}));
}

// An https marketplace must not lead the client to plain http, neither through a download_url nor
// through a redirect. The plain server offers a valid module, so a client that followed would
// succeed and the test would notice.
TEST(RemoteClient, NoDowngradeFromHttps) {
    auto secure = FakeHttpServer::https();
    FakeHttpServer plain;
    plain.on("/foo.wasm", Reply::text(std::string("\0asm\x01\0\0\0", 8)));
    secure->on("/api/plugins", [&](const RecordedRequest&) {
        return Reply::json(R"([{"id":1,"name":"foo","version":"1","description":"","author":"",)"
                           R"("download_url":")" + plain.url("/foo.wasm") + R"("},)"
                           R"({"id":2,"name":"bar","version":"1","description":"","author":"",)"
                           R"("download_url":")" + secure->url("/bar.wasm") + R"("}])");
    });
    secure->on("/bar.wasm", Reply::redirect(plain.url("/foo.wasm")));
    remote::Limits limits;
    // Gives the client the test server's certificate, so the requests get past TLS and reach the
    // rule under test.
    limits.ca_file = FakeHttpServer::certificate_file();

    // An http download URL in an https marketplace's record.
    auto foo = remote::remote_download_plugin(secure->url("/api"), "foo", std::nullopt, limits);
    ASSERT_FALSE(foo.ok());
    EXPECT_EQ(foo.error().message(), "failed to download remote plugin from " + plain.url("/foo.wasm"));
    EXPECT_NE(foo.error().joined().find("Bad URL"), std::string::npos) << foo.error().joined();
    // An https download redirected to http.
    auto bar = remote::remote_download_plugin(secure->url("/api"), "bar", std::nullopt, limits);
    ASSERT_FALSE(bar.ok());
    // Just the start is compared, since more text follows the reason. The cause names the https
    // URL that sent the redirect, not its target.
    EXPECT_EQ(bar.error().causes().at(0).rfind(secure->url("/bar.wasm") + ": Bad URL: a redirect from https to http", 0),
              0u)
        << bar.error().joined();
    // Must stand before the local part below, which does download from the plain server. Zero
    // requests shows that both refusals came before a connection was used.
    EXPECT_EQ(plain.request_count(), 0u);

    // Over http alone (a local marketplace) http downloads stay allowed.
    FakeHttpServer local;
    local.on("/api/plugins", [&](const RecordedRequest&) {
        return Reply::json(R"([{"id":1,"name":"foo","version":"1","description":"","author":"","download_url":")" +
                           plain.url("/foo.wasm") + R"("}])");
    });
    local.on("/empty.wasm", Reply::text(""));
    auto ok = remote::remote_download_plugin(local.url("/api"), "foo", std::nullopt);
    ASSERT_TRUE(ok.ok()) << ok.error().joined();
    EXPECT_EQ(ok->wasm_bytes.size(), 8u);
    EXPECT_TRUE(remote::has_wasm_header(ok->wasm_bytes));
    // Registers the same path a second time; the new answer has to take over, because the next
    // download looks for "e", which the first list lacks.
    local.on("/api/plugins", [&](const RecordedRequest&) {
        return Reply::json(R"([{"id":1,"name":"e","version":"1","description":"","author":"","download_url":")" +
                           local.url("/empty.wasm") + R"("}])");
    });
    // An empty module comes back as it is; only the install refuses it.
    auto empty = remote::remote_download_plugin(local.url("/api"), "e", std::nullopt);
    ASSERT_TRUE(empty.ok()) << empty.error().joined();
    EXPECT_EQ(empty->wasm_bytes, "");
    EXPECT_FALSE(remote::has_wasm_header(empty->wasm_bytes));
    // The last four bytes differ from the module served above and the header is still accepted.
    // The explicit length 8 is needed as the text holds NUL bytes, where a C string would end.
    EXPECT_TRUE(remote::has_wasm_header(std::string("\0asm\x0d\0\x01\0", 8)));

    // A base URL of another scheme is never requested.
    auto file = remote::remote_search("file:///etc", std::nullopt);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().causes().at(0).rfind("file:///etc/plugins: Bad URL: ", 0), 0u) << file.error().joined();
}

// Sets the time limit and the size limits against servers that would otherwise keep the client
// waiting or reading forever.
TEST(RemoteClient, ReadLimitGzipAndBodyCaps) {
    FakeHttpServer server;
    // The lambda is called on the spot, so one finished Reply is registered rather than a handler
    // that runs per request.
    server.on("/stall/plugins", [] {
        Reply r = Reply::text("[");
        r.content_type = "application/octet-stream";
        r.stall_after_body = true;
        return r;
    }());
    server.on("/gz/plugins", [] {
        Reply r = Reply::json(R"([{"id":1,"name":"z","version":"1","description":"zipped","author":"a"}])");
        r.gzip = true;
        return r;
    }());
    server.on("/endless/plugins", [] {
        Reply r;
        r.content_type = "application/octet-stream";
        // Spaces may stand before a JSON value, and the data keeps flowing, so neither the content
        // nor the read timeout ends this answer. The size cap has to.
        r.endless_chunk = std::string(65536, ' ');
        return r;
    }());
    server.on("/endless.wasm", [] {
        Reply r;
        r.content_type = "application/octet-stream";
        r.endless_chunk = std::string(65536, 'w');
        return r;
    }());
    server.on("/dl/plugins", [&](const RecordedRequest&) {
        return Reply::json(R"([{"id":1,"name":"big","version":"1","description":"","author":"","download_url":")" +
                           server.url("/endless.wasm") + R"("}])");
    });

    remote::Limits limits;
    // Limits the silence between pieces of data. Short, so the stalled answer fails quickly.
    limits.read = 300ms;
    // The answer's head came, then nothing: the body could not be read.
    auto stalled = remote::remote_search(server.url("/stall"), std::nullopt, limits);
    ASSERT_FALSE(stalled.ok());
    // A body that breaks off after the head is reported under the parsing context, whereas the
    // oversized body below is reported under the fetching one.
    EXPECT_EQ(stalled.error().chain(),
              (std::vector<std::string>{"failed to parse remote plugin list",
                                        server.url("/stall/plugins") + ": Timed Out: no data received for 300 ms"}));

    auto zipped = remote::remote_search(server.url("/gz"), std::nullopt, limits);
    ASSERT_TRUE(zipped.ok()) << zipped.error().joined();
    EXPECT_EQ(zipped->at(0).description, "zipped");
    // Reads the newest request, so it must come before the next search adds another.
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"), "gzip");

    // 1 << 20 is 1048576 bytes, or 16 of the 65536-byte chunks; the module cap of 2 << 20 is 32
    // chunks. The caps are separate, so each of the two endless answers tests its own.
    limits.json_cap = 1 << 20;
    limits.module_cap = 2 << 20;
    auto endless = remote::remote_search(server.url("/endless"), std::nullopt, limits);
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().message(), "failed to fetch remote plugins from " + server.url("/endless/plugins"));
    EXPECT_EQ(endless.error().causes().at(0),
              server.url("/endless/plugins") + ": Body Too Large: the answer body is larger than 1048576 bytes");
    auto module = remote::remote_download_plugin(server.url("/dl"), "big", std::nullopt, limits);
    ASSERT_FALSE(module.ok());
    EXPECT_EQ(module.error().message(), "failed to download remote plugin from " + server.url("/endless.wasm"));
}

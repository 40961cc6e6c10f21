/*
 * Runs the built kq-assetgen against a fake image service on this machine and checks what is sent,
 * what is printed and what is left on disk. Each test prepares the server's answer and the
 * directory first, then starts the tool with an environment that holds the key and the server's
 * address. Afterwards the recorded requests show whether the service was contacted, and the list
 * of files shows whether a temporary remained. The tests cover successful writes, failures of the
 * service, key and address problems, and outputs that cannot be written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "run_tool.hpp"
#include "support/base64.hpp"
#include "support/unicode.hpp"
#include "tests/common/fake_http_server.hpp"

using namespace kq_assetgen_test;

namespace {

// Spelled out rather than taken from kGenerationsPath, so a change of the endpoint in the tool
// makes these tests fail.
const char* kPath = "/v1/images/generations";

// Bytes 0..255 over and over: every value, not a PNG (the tool writes what it gets).
std::string image_bytes(size_t size) {
    std::string bytes(size, '\0');
    // 7 has no common factor with 256, so each run of 256 bytes holds every value once, in the
    // order 0, 7, 14 and so on; at i = 37 it wraps to 259 % 256 = 3. Zero bytes and bytes above
    // 127 would expose any handling of the image as text.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
    return bytes;
}

std::string image_reply(const std::string& bytes) {
    // The second element is not valid Base64, so a run succeeds only if the tool takes the first
    // image and leaves the rest undecoded. The additional members check that unknown ones are
    // ignored.
    return "{\"created\":1700000000,\"data\":[{\"b64_json\":\"" + support::base64_encode(bytes) +
           "\",\"revised_prompt\":\"r\"},{\"b64_json\":\"not base64!\"}],\"usage\":{\"total_tokens\":5}}";
}

// Every test gets its own server and directory, so request counts start at zero and file lists
// hold only what that test made.
class Generate : public ::testing::Test {
protected:
    void SetUp() override { dir_ = temp_dir("assetgen_gen"); }
    void TearDown() override { fs::remove_all(dir_); }

    // The base address points at the fake server. The key can be replaced to try an empty or
    // malformed one, and nullopt is passed for the case that expects the missing key message.
    Env env(std::optional<std::string> key = std::string("sk-test")) const {
        return {{"OPENAI_API_KEY", key}, {"KQ_ASSETGEN_API_BASE", server_.url()}};
    }

    kq_test::FakeHttpServer server_;
    fs::path dir_;
};

}  // namespace

TEST_F(Generate, WritesTheDecodedImage) {
    // 1536 bytes are one and a half KB, reported as "1 KB": the size is rounded down.
    const std::string bytes = image_bytes(1536);
    server_.on(kPath, kq_test::Reply::json(image_reply(bytes)));

    // Neither out nor out/gen exists yet, so the run also has to make the directories.
    auto r = assetgen({"sprite", "a red knight", "--style", "cartoon", "--transparent", "-o", "out/gen/knight.png",
                       "--size", "1024x1024"},
                      dir_, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Generated: out/gen/knight.png (1 KB)\n");
    EXPECT_EQ(slurp(dir_ / "out/gen/knight.png"), bytes);
    EXPECT_EQ(files_below(dir_), std::vector<std::string>{"out/gen/knight.png"});

    auto requests = server_.requests();
    // Ends the test when the count is wrong, before requests[0] is read.
    ASSERT_EQ(requests.size(), 1u);
    const auto& q = requests[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, kPath);
    EXPECT_EQ(q.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("Content-Length"), std::to_string(q.body.size()));
    // Compared as text, not as parsed JSON, so the order of the members and the absence of spaces
    // are fixed too. "low" is the quality that belongs to sprites.
    EXPECT_EQ(q.body,
              "{\"prompt\":\"A game sprite of a red knight. cartoon style, bold outlines, vibrant colors art style. "
              "transparent background, isolated object. Game-ready asset, clean edges, suitable for a 2D game.\","
              "\"model\":\"gpt-image-1\",\"n\":1,\"size\":\"1024x1024\",\"quality\":\"low\",\"output_format\":\"png\"}");
}

TEST_F(Generate, ReplacesAnExistingFileWhole) {
    // One byte short of a full KB, so the reports below say "0 KB".
    const std::string bytes = image_bytes(1023);
    server_.on(kPath, kq_test::Reply::json(image_reply(bytes)));
    // Longer than the new image of 1023 bytes, so a write over the old content that did not
    // shorten the file would leave a visible tail of 'o'.
    put(dir_ / "assets/textures/stone-wall.png", std::string(5000, 'o'));
    put(dir_ / "wall.png", "old");
    fs::create_directories(dir_ / "store");
    fs::create_symlink("store/real.png", dir_ / "link.png");
    put(dir_ / "store/real.png", "old through the link");
    // The target does not exist yet; writing through this link has to create store/new.png.
    fs::create_symlink("store/new.png", dir_ / "dangling.png");

    // Default path, the base given with a trailing slash, an empty key (sent as it is).
    Env e = env(std::string(""));
    // The endpoint must drop this slash before adding its path; the target of requests[0] below
    // would otherwise begin with two.
    e["KQ_ASSETGEN_API_BASE"] = server_.url("/");
    auto r = assetgen({"texture", "  __Stone   Wall__ ", "--tileable"}, dir_, e);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Generated: assets/textures/stone-wall.png (0 KB)\n");
    EXPECT_EQ(slurp(dir_ / "assets/textures/stone-wall.png"), bytes);

    // No directory part: the current directory.
    r = assetgen({"texture", "wall", "--output", "wall.png", "--style", "stylized"}, dir_, env());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Generated: wall.png (0 KB)\n");
    EXPECT_EQ(slurp(dir_ / "wall.png"), bytes);

    // A link is written through; it stays a link.
    for (const char* link : {"link.png", "dangling.png"}) {
        r = assetgen({"texture", "wall", "-o", link}, dir_, env());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("Generated: ") + link + " (0 KB)\n");
        EXPECT_TRUE(fs::is_symlink(dir_ / link));
    }
    EXPECT_EQ(slurp(dir_ / "store/real.png"), bytes);
    EXPECT_EQ(slurp(dir_ / "store/new.png"), bytes);
    // No temporary file is left anywhere.
    EXPECT_EQ(files_below(dir_), (std::vector<std::string>{"assets/textures/stone-wall.png", "dangling.png", "link.png",
                                                           "store/new.png", "store/real.png", "wall.png"}));

    // One request for each run above: the default path, wall.png and the two links. They are kept
    // in order, so requests[0] belongs to the run with the empty key.
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, kPath);
    ASSERT_TRUE(requests[0].header("Authorization").has_value());
    // Trimmed because an empty key leaves nothing after "Bearer " but the space, which may or may
    // not survive the header's transport.
    EXPECT_EQ(support::trim(*requests[0].header("Authorization")), "Bearer");
    // Without options the size is 512x512, and a texture asks for "high" quality.
    EXPECT_EQ(requests[0].body,
              "{\"prompt\":\"A   __Stone   Wall__  game texture. pixel art style, crisp, game-ready. seamlessly tileable, "
              "no visible seams, repeating pattern. Suitable for use as a 2D game surface material.\",\"model\":"
              "\"gpt-image-1\",\"n\":1,\"size\":\"512x512\",\"quality\":\"high\",\"output_format\":\"png\"}");
}

TEST_F(Generate, ServiceFailuresLeaveTheFileAlone) {
    const std::string error_body = R"({"error":{"message":"Invalid size","type":"invalid_request_error"}})";
    struct Case {
        kq_test::Reply reply;
        // The message without the "kq-assetgen: " prefix and the line end, which the loop adds.
        std::string err;
    };
    // Some answers are nearly right. 599 has no standard reason phrase, so only the number is
    // shown, and the byte \xff comes out as the UTF-8 replacement character. A valid image in the
    // second element does not make up for a first one without it. "QUJD" decodes to "ABC", but the
    // decoder must refuse it with a trailing "!", an inner space or characters of the URL-safe
    // alphabet, and must refuse "QUI" for its missing padding.
    std::vector<Case> cases = {
        {kq_test::Reply::json(error_body, 400), "OpenAI API error 400 Bad Request: " + error_body},
        {kq_test::Reply::text("invalid key", 401), "OpenAI API error 401 Unauthorized: invalid key"},
        {kq_test::Reply::text("", 503), "OpenAI API error 503 Service Unavailable: "},
        {kq_test::Reply::text("odd", 599), "OpenAI API error 599: odd"},
        {kq_test::Reply::text("bad \xff byte", 500), "OpenAI API error 500 Internal Server Error: bad \xEF\xBF\xBD byte"},
        {kq_test::Reply::redirect("https://elsewhere.example/"), "OpenAI API error 302 Found: "},
        {kq_test::Reply::json(R"({"data":[]})"), "OpenAI API returned no image data"},
        {kq_test::Reply::json(R"({"data":[{"url":"https://x"},{"b64_json":"QUJD"}]})"),
         "OpenAI API returned no image data"},
        {kq_test::Reply::json(R"({"data":[{"b64_json":null}]})"), "OpenAI API returned no image data"},
        {kq_test::Reply::json(R"({"data":[{"b64_json":""}]})"), "OpenAI API returned no image data"},
        {kq_test::Reply::json(R"({"data":[{"b64_json":"QUJD!"}]})"), "Failed to decode base64 image data"},
        {kq_test::Reply::json(R"({"data":[{"b64_json":"QUI"}]})"), "Failed to decode base64 image data"},
        {kq_test::Reply::json(R"({"data":[{"b64_json":"QU JD"}]})"), "Failed to decode base64 image data"},
        {kq_test::Reply::json(R"({"data":[{"b64_json":"QUJD_-=="}]})"), "Failed to decode base64 image data"},
        {kq_test::Reply::text("<html>busy</html>"), "Failed to parse OpenAI API response"},
        {kq_test::Reply::json(""), "Failed to parse OpenAI API response"},
        {kq_test::Reply::json(R"({"images":[]})"), "Failed to parse OpenAI API response"},
        {kq_test::Reply::json(R"({"data":{"b64_json":"QUJD"}})"), "Failed to parse OpenAI API response"},
    };
    // An error answer whose body never ends: read up to the body cap, then shown as empty.
    kq_test::Reply endless = kq_test::Reply::text("", 500);
    endless.endless_chunk = std::string(64 * 1024, 'e');
    cases.push_back({endless, "OpenAI API error 500 Internal Server Error: "});
    // This is the default path for the description "knight", so each run below would replace this
    // file if it got as far as writing.
    put(dir_ / "assets/sprites/knight.png", "keep me");
    for (const auto& c : cases) {
        server_.on(kPath, c.reply);
        auto r = assetgen({"sprite", "knight"}, dir_, env());
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "kq-assetgen: " + c.err + "\n");
    }
    // Exactly one request per case: the tool neither repeats a failed request nor returns to the
    // server after the redirect.
    EXPECT_EQ(server_.request_count(), cases.size());
    EXPECT_EQ(slurp(dir_ / "assets/sprites/knight.png"), "keep me");
    EXPECT_EQ(files_below(dir_), std::vector<std::string>{"assets/sprites/knight.png"});
}

TEST_F(Generate, NothingIsSentWithoutASafeKey) {
    // The server would answer with a valid image, so a request sent by mistake would show up as a
    // success, a recorded request and a written file.
    server_.on(kPath, kq_test::Reply::json(image_reply(image_bytes(10))));
    const std::string no_key = "kq-assetgen: Set OPENAI_API_KEY to use AI asset generation\n";
    const std::string no_connection = "kq-assetgen: Failed to connect to OpenAI API\n";
    struct Case {
        Env env;
        std::string err;
    };
    // The refused addresses use the live server's port, so a closed port cannot be the reason for
    // the failure.
    const std::string port = std::to_string(server_.port());
    // A key that is not valid UTF-8 is reported like a missing one. A key with line breaks and an
    // unacceptable base address give the connection message, although nothing is sent.
    const std::vector<Case> cases = {
        {env(std::nullopt), no_key},
        {env(std::string("sk-\xff")), no_key},
        // A key that would add header lines.
        {env(std::string("sk-test\r\nX-Injected: 1")), no_connection},
        {env(std::string("sk-test\nX-Injected: 1")), no_connection},
        // Plain HTTP to a host that is not a loopback name or address (0.0.0.0
        // would reach this machine's loopback server if it were tried).
        {{{"OPENAI_API_KEY", "sk-test"}, {"KQ_ASSETGEN_API_BASE", "http://0.0.0.0:" + port}}, no_connection},
        {{{"OPENAI_API_KEY", "sk-test"}, {"KQ_ASSETGEN_API_BASE", "ftp://127.0.0.1:" + port}}, no_connection},
        {{{"OPENAI_API_KEY", "sk-test"}, {"KQ_ASSETGEN_API_BASE", "not a url"}}, no_connection},
    };
    for (const auto& c : cases) {
        auto r = assetgen({"sprite", "knight", "-o", "k.png"}, dir_, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(files_below(dir_).empty());

    // Nobody listening.
    std::string closed_base;
    {
        // The server lives only inside this block. Its address is kept, and by the time the tool
        // runs the port has been closed, so the connection is refused.
        kq_test::FakeHttpServer gone;
        closed_base = gone.url();
    }
    auto r = assetgen({"sprite", "knight", "-o", "k.png"}, dir_,
                      {{"OPENAI_API_KEY", "sk-test"}, {"KQ_ASSETGEN_API_BASE", closed_base}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, no_connection);
    EXPECT_TRUE(files_below(dir_).empty());
}

// An output that cannot be written fails before the request is sent (so
// before the image is paid for), with the cause, and leaves nothing behind.
TEST_F(Generate, OutputPlaceFailures) {
    // A good answer is ready, so the failures below can come only from the output path.
    server_.on(kPath, kq_test::Reply::json(image_reply(image_bytes(2048))));
    put(dir_ / "blocker", "a file where a directory should be");
    fs::create_directories(dir_ / "taken.png");
    // The two links point at each other, so following either one never reaches a file.
    fs::create_symlink("loop-b.png", dir_ / "loop-a.png");
    fs::create_symlink("loop-a.png", dir_ / "loop-b.png");
    // Longer than the 255 bytes that common Linux file systems allow for one name. As a
    // description it passes into the slug unshortened and makes the default file name too long.
    const std::string long_name(300, 'k');
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string too_long = "File name too long (os error 36)";
    // The numbers are Linux errno values. The wording tells the stages apart: "create output
    // directory" when a parent is the obstacle, "write output file" when the output's own name is.
    // "made/" ends in a slash and so names a directory rather than a file.
    std::vector<Case> cases = {
        {{"sprite", "knight", "-o", "blocker/sub/knight.png"},
         "Failed to create output directory: Not a directory (os error 20)"},
        {{"sprite", "knight", "-o", "taken.png"}, "Failed to write output file: Is a directory (os error 21)"},
        {{"sprite", "knight", "-o", ""}, "Failed to write output file: No such file or directory (os error 2)"},
        {{"sprite", "knight", "-o", "made/"}, "Failed to write output file: Is a directory (os error 21)"},
        {{"sprite", "knight", "-o", "loop-a.png"},
         "Failed to write output file: Too many levels of symbolic links (os error 40)"},
        // A description too long for a file name: its default path.
        {{"sprite", long_name}, "Failed to write output file: " + too_long},
        {{"sprite", "knight", "-o", "new/" + long_name + "/knight.png"}, "Failed to create output directory: " + too_long},
    };
    const bool locked = ::geteuid() != 0;  // root writes anywhere
    if (locked) {
        fs::create_directories(dir_ / "locked");
        // Reading and entering are allowed but writing is not, so the directory is found and
        // creating a file in it fails.
        fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({{"sprite", "knight", "-o", "locked/knight.png"},
                         "Failed to write output file: Permission denied (os error 13)"});
    }
    for (const auto& c : cases) {
        // Each case runs for real and as a dry run, since both are expected to report the same
        // cause.
        for (bool dry : {false, true}) {
            if (dry && c.err.find("Permission denied") != std::string::npos) continue;  // only a real run writes
            auto args = c.args;
            if (dry) args.push_back("--dry-run");
            auto r = assetgen(args, dir_, env());
            EXPECT_EQ(r.status, 1) << c.err << (dry ? " (dry run)" : "");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "kq-assetgen: " + c.err + "\n") << (dry ? " (dry run)" : "");
        }
    }
    // Counts across all cases and both modes: not one of them may reach the service.
    EXPECT_EQ(server_.request_count(), 0u);
    EXPECT_TRUE(fs::is_directory(dir_ / "taken.png"));
    // Nothing left behind: no temporary, no directory made for the output.
    EXPECT_EQ(files_below(dir_), (std::vector<std::string>{"blocker", "loop-a.png", "loop-b.png"}));
    // files_below does not list directories (taken.png exists but is missing from the list above),
    // so directories left behind need their own check. "new" matters most: its parent part is
    // valid and only the name below it is too long.
    for (const char* dir : {"assets", "made", "new"}) EXPECT_FALSE(fs::exists(dir_ / dir)) << dir;
    if (locked) fs::permissions(dir_ / "locked", fs::perms::owner_all, fs::perm_options::add);
}

// A failed request takes back what was made ready for the output.
TEST_F(Generate, FailedRequestLeavesNoDirectoryOrTemporary) {
    // The output path is fine here, so the run gets past the checks and fails only at the
    // service's answer.
    server_.on(kPath, kq_test::Reply::text("down", 503));
    auto r = assetgen({"sprite", "knight", "-o", "out/gen/knight.png"}, dir_, env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kq-assetgen: OpenAI API error 503 Service Unavailable: down\n");
    // Shows that the failure came after the request was sent, when the directories for the output
    // had already been made.
    EXPECT_EQ(server_.request_count(), 1u);
    // Checking the topmost directory is enough: if out is gone, so are out/gen and anything in it.
    EXPECT_FALSE(fs::exists(dir_ / "out"));
    EXPECT_TRUE(files_below(dir_).empty());
}

// kq-inspector's live views as a user meets them: the real binary against a
// fake editor shell on loopback serving fixture answers, and once against the
// real kq-editor-shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fake_http_server.hpp"
#include "support/process.hpp"
#include "tests/common/loopback.hpp"
#include "tests/common/tool_test.hpp"

namespace {

namespace fs = std::filesystem;
using kq_test::FakeHttpServer;
using kq_test::Reply;

// A code of -1 marks a run that never happened; it differs from the statuses 0 and 1 that the
// tests expect, so a failed start cannot pass for a result.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs the program to its end and collects both streams. NO_COLOR is set so that the expected
// texts need no escape codes.
Outcome inspector(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(fs::path(KQ_BIN_DIR) / "kq-inspector").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    support::SpawnOptions options;
    options.env["NO_COLOR"] = "1";
    auto r = support::run_capture(argv, options);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns one.
    // The check records the failure, and the next line leaves before r is dereferenced.
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    return {r->status.shell_code(), r->out, r->err};
}

const std::string kEcsHead = "=== Total Perspective Vortex \xE2\x80\x94 Live Entity State ===\n";
const std::string kSceneHead = "=== Earth Mark II \xE2\x80\x94 Scene Graph ===\n";
const std::string kAssetHead = "=== Dodedavira \xE2\x80\x94 Asset Store ===\n";

// Each test gets its own fake shell. A test registers the answer for a path first and then runs
// the inspector with --url pointing at that server, so the answer must be in place before the run
// starts.
class LiveViews : public ::testing::Test {
protected:
    FakeHttpServer shell_;
    // The caller has to pair the flag with the path that view requests; on a mismatch the body
    // would be registered where the inspector does not ask for it.
    Outcome view(const std::string& flag, const std::string& path, const std::string& body, bool json = false) {
        shell_.on(path, Reply::json(body));
        std::vector<std::string> args{flag, "--url", shell_.url()};
        if (json) args.push_back("--json");
        return inspector(args);
    }
    // The hint names the base URL as given to --url, while the message before it may name the full
    // URL of the request.
    std::string failure(const std::string& message) {
        return "Error: " + message + "\nIs kq-editor-shell running at " + shell_.url() + "?\n";
    }
};

TEST_F(LiveViews, Entities) {
    struct Case {
        std::string body, out;
    };
    const std::vector<Case> cases = {
        {R"({"count":0,"entities":[]})", kEcsHead + "---\n0 entities tracked.\n"},
        {R"({"entities":[{"entity_id":7,"components":[{"type_hash":255,"label":"Pos"},{"type_hash":4294967551},
           {"type_hash":-1,"label":5}]},{"entity_id":"x"}],"count":2})",
         kEcsHead + "Entity #7 \xE2\x80\x94 3 component(s)\n  [0x000000ff] Pos\n  [0x000000ff] ???\n"
                    "  [0x00000000] ???\nEntity #0 \xE2\x80\x94 0 component(s)\n---\n2 entities tracked.\n"},
        {R"({"entities":[],"count":1.5})", kEcsHead + "---\n0 entities tracked.\n"},
        {R"([1,2])", kEcsHead + "(no entity data)\n"},
        {R"("text")", kEcsHead + "(no entity data)\n"},
        {R"({"entities":{}})", kEcsHead + "(no entity data)\n"},
    };
    for (const auto& c : cases) {
        auto r = view("--ecs", "/api/ecs/entities", c.body);
        EXPECT_EQ(r.code, 0) << c.body << r.err;
        EXPECT_EQ(r.out, c.out) << c.body;
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(LiveViews, SceneTree) {
    // Each piece is four columns wide. Below a child drawn with T the next level is prefixed with
    // V, so the line runs on to the next sibling; below one drawn with L it is prefixed with four
    // spaces.
    const std::string T = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";  // ├──
    const std::string L = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";  // └──
    const std::string V = "\xE2\x94\x82   ";                          // │
    struct Case {
        std::string name, body, out;
    };
    // Nodes whose parent is null or absent start a tree. The connector follows the position in the
    // children list, not what gets printed: with [2,99] and no node 99, node 2 keeps T. A node
    // with children is expanded once and marked "(subtree shown above)" on later visits, whereas a
    // repeated leaf is printed plainly. In a loop, a node met again below itself is printed
    // without the mark and not expanded. An unusable id prints as 0 but is matched by
    // 18446744073709551615, which is 2^64 - 1. The footer repeats the answer's count, even 3 for
    // an empty list.
    const std::vector<Case> cases = {
        {"tree",
         R"({"nodes":[{"entity_id":1,"parent":null,"depth":0,"children":[2,3]},
                      {"entity_id":2,"parent":1,"depth":1,"children":[4]},
                      {"entity_id":3,"parent":1,"depth":1,"children":[]},
                      {"entity_id":4,"parent":2,"depth":2,"children":[]}],"count":4})",
         kSceneHead + "[1] (depth 0)\n" + T + "[2] (depth 1)\n" + V + L + "[4] (depth 2)\n" + L +
             "[3] (depth 1)\n---\n4 nodes tracked.\n"},
        {"unmatched last child keeps the sibling's connector",
         R"({"nodes":[{"entity_id":1,"children":[2,99]},{"entity_id":2,"parent":1}],"count":2})",
         kSceneHead + "[1] (depth 0)\n" + T + "[2] (depth 0)\n---\n2 nodes tracked.\n"},
        {"shared child printed under both parents",
         R"({"nodes":[{"entity_id":1,"children":[3]},{"entity_id":2,"children":[3]},{"entity_id":3,"parent":1,"depth":1}],"count":3})",
         kSceneHead + "[1] (depth 0)\n" + L + "[3] (depth 1)\n[2] (depth 0)\n" + L + "[3] (depth 1)\n---\n3 nodes tracked.\n"},
        {"a shared subtree is printed once and referred to afterwards",
         R"({"nodes":[{"entity_id":1,"children":[2,2]},{"entity_id":5,"children":[2]},
                      {"entity_id":2,"parent":1,"depth":1,"children":[3]},{"entity_id":3,"parent":2,"depth":2}],"count":4})",
         kSceneHead + "[1] (depth 0)\n" + T + "[2] (depth 1)\n" + V + L + "[3] (depth 2)\n" + L +
             "[2] (depth 1) (subtree shown above)\n[5] (depth 0)\n" + L +
             "[2] (depth 1) (subtree shown above)\n---\n4 nodes tracked.\n"},
        {"a root printed below another root is referred to",
         R"({"nodes":[{"entity_id":1,"children":[2]},{"entity_id":2,"children":[3]},{"entity_id":3,"parent":2}],"count":3})",
         kSceneHead + "[1] (depth 0)\n" + L + "[2] (depth 0)\n    " + L +
             "[3] (depth 0)\n[2] (depth 0) (subtree shown above)\n---\n3 nodes tracked.\n"},
        {"a loop ends",
         R"({"nodes":[{"entity_id":1,"children":[2]},{"entity_id":2,"parent":1,"children":[1,2]}],"count":2})",
         kSceneHead + "[1] (depth 0)\n" + L + "[2] (depth 0)\n    " + T + "[1] (depth 0)\n    " + L +
             "[2] (depth 0)\n---\n2 nodes tracked.\n"},
        {"a node without a usable id is found by the largest id",
         R"({"nodes":[{"entity_id":1,"children":[18446744073709551615]},{"entity_id":"n","parent":1,"depth":3}],"count":2})",
         kSceneHead + "[1] (depth 0)\n" + L + "[0] (depth 3)\n---\n2 nodes tracked.\n"},
        {"empty", R"({"nodes":[],"count":3})", kSceneHead + "(empty scene)\n3 nodes tracked.\n"},
        {"no data", R"({"nodes":null})", kSceneHead + "(no scene data)\n"},
    };
    for (const auto& c : cases) {
        auto r = view("--scene", "/api/scene/nodes", c.body);
        EXPECT_EQ(r.code, 0) << c.name << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
    }
}

// Each of 41 nodes lists its one child twice: printed in full, each child
// under both positions would make 2^41 lines. The output stays in proportion
// to the answer (the run is bounded so that a runaway printer fails fast).
TEST_F(LiveViews, RepeatedSubtreesStayInProportionToTheAnswer) {
    // The count in the body below and the footer expected at the end spell out 41, so they must
    // change along with n.
    const int n = 41;
    std::string body = R"({"count":41,"nodes":[)";
    for (int i = 0; i < n; ++i) {
        if (i) body += ",";
        body += R"({"entity_id":)" + std::to_string(i) + R"(,"depth":)" + std::to_string(i);
        body += i == 0 ? R"(,"parent":null)" : R"(,"parent":)" + std::to_string(i - 1);
        // The last node, number 40, gets no children, which leaves 40 lists of two equal ids. The
        // first position is printed with its subtree and the second as a single line.
        if (i + 1 < n) body += R"(,"children":[)" + std::to_string(i + 1) + "," + std::to_string(i + 1) + "]";
        body += "}";
    }
    body += "]}";
    shell_.on("/api/scene/nodes", Reply::json(body));
    support::SpawnOptions options;
    options.env["NO_COLOR"] = "1";
    // Called directly rather than through view(), which sets no bounds: this run ends after 20
    // seconds or 2^20 bytes of output, so a printer that expands everything fails instead of
    // filling memory.
    auto r = support::run_capture_for({(fs::path(KQ_BIN_DIR) / "kq-inspector").string(), "--scene", "--url",
                                       shell_.url()},
                                      options, std::chrono::seconds(20), {}, 1 << 20);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->output_truncated);
    ASSERT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.shell_code(), 0) << r->err;
    // The heading, the root, two lines per child list, "---" and the count.
    EXPECT_EQ(std::count(r->out.begin(), r->out.end(), '\n'), 1 + 1 + 2 * (n - 1) + 2);
    const std::string T = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
    const std::string L = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";
    const std::string V = "\xE2\x94\x82   ";
    // Each first child has a sibling after it, so each level adds one more V to the prefix: node 3
    // stands behind two of them.
    const std::string start =
        kSceneHead + "[0] (depth 0)\n" + T + "[1] (depth 1)\n" + V + T + "[2] (depth 2)\n" + V + V + T + "[3] (depth 3)\n";
    EXPECT_EQ(r->out.substr(0, start.size()), start);
    // The root's second position comes last, after the whole nested part, and must be the
    // reference and not a second expansion.
    EXPECT_NE(r->out.find("\n" + L + "[1] (depth 1) (subtree shown above)\n---\n41 nodes tracked.\n"),
              std::string::npos);
}

TEST_F(LiveViews, Assets) {
    struct Case {
        std::string body, out;
    };
    // A missing MIME type shows as ? and a missing size as 0. An empty list prints 0 in the footer
    // even though the answer says 5, unlike the scene view, which repeats the count. Without an
    // assets array there is no footer.
    const std::vector<Case> cases = {
        {R"({"assets":[{"id":3,"path":"a/b.png","size_bytes":1536,"mime_type":"image/png"},{"id":4,"path":"c"}],"count":2})",
         kAssetHead + "  #3  [image/png]  a/b.png  (1536 B)\n  #4  [?]  c  (0 B)\n---\n2 assets loaded.\n"},
        {R"({"assets":[],"count":5})", kAssetHead + "(no assets loaded)\n---\n0 assets loaded.\n"},
        {R"({"count":5})", kAssetHead + "(no asset data)\n"},
    };
    for (const auto& c : cases) {
        auto r = view("--assets", "/api/assets", c.body);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.body;
    }
}

TEST_F(LiveViews, JsonIsReencodedWithSortedKeys) {
    // The bytes EF BF BD are U+FFFD, the replacement character, which stands in for the invalid
    // byte FF in both bodies. The number 1e2 is written as 100.0 and stays a floating-point value.
    const std::string pretty = "{\n  \"count\": 1,\n  \"entities\": [\n    {\n      \"a\": 100.0,\n      \"b\": \"\xEF\xBF\xBD\"\n    }\n  ]\n}\n";
    // Two spellings of one document must give the same text. The second has its keys in another
    // order and count twice, where the later value, 1, wins over 0.
    for (std::string body : {std::string(R"({"count":1,"entities":[{"b":")") + "\xff" + R"(","a":1e2}]})",
                             std::string(R"({"entities":[{"a":100.0,"b":")") + "\xff" + R"("}],"count":0,"count":1})"}) {
        auto r = view("--ecs", "/api/ecs/entities", body, true);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, pretty);
    }
}

TEST_F(LiveViews, FailuresEndWithTheHint) {
    struct Case {
        std::string name;
        Reply reply;
        std::string message;
    };
    const std::string url = shell_.url("/api/assets");
    // A 404, a 500 and an endless redirect are reported as connection failures, but a 204 is a
    // success status other than 200 and has its own message. The large body is 10,485,760 spaces
    // plus two brackets, two bytes over the limit of 10 MiB, and fails while being read, before it
    // is parsed.
    const std::vector<Case> cases = {
        {"404", Reply::json("{}", 404), "failed to connect to " + url},
        {"500", Reply::json("{}", 500), "failed to connect to " + url},
        {"204", Reply::text("", 204), "editor-shell returned status 204 \xE2\x80\x94 is kq-editor-shell running?"},
        {"malformed", Reply::json("{\"assets\":["), "failed to parse JSON response"},
        {"too large", Reply::json("[" + std::string(10'485'760, ' ') + "]"), "failed to read response body"},
        {"redirect loop", Reply::redirect("/api/assets"), "failed to connect to " + url},
    };
    for (const auto& c : cases) {
        shell_.on("/api/assets", c.reply);
        auto r = inspector({"--assets", "--url", shell_.url()});
        EXPECT_EQ(r.code, 1) << c.name;
        // Nothing may appear on standard output, not even the heading, so the view has to fetch
        // and parse the answer before it prints.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, failure(c.message)) << c.name;
    }
    // Exactly 10 MiB is read; a redirect to a second path is followed.
    shell_.on("/api/assets", Reply::redirect("/moved"));
    // 10,485,758 spaces and two brackets make 10,485,760 bytes, exactly the limit. The body is an
    // empty array and not an object, hence "(no asset data)" below.
    shell_.on("/moved", Reply::json("[" + std::string(10'485'758, ' ') + "]"));
    auto r = inspector({"--assets", "--url", shell_.url()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kAssetHead + "(no asset data)\n");
}

TEST_F(LiveViews, BaseUrlIsJoinedAsTyped) {
    // Answers with an assets list only for the doubled slash. A tidied path would get {} and print
    // "(no asset data)", so the output already shows which path was asked for.
    shell_.otherwise([](const kq_test::RecordedRequest& req) {
        return Reply::json(req.target == "//api/assets" ? R"({"assets":[],"count":0})" : "{}", 200);
    });
    auto r = inspector({"--assets", "--url", shell_.url("/")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kAssetHead + "(no assets loaded)\n---\n0 assets loaded.\n");
    auto requests = shell_.requests();
    // Asserted because back() on an empty list is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().target, "//api/assets");
    EXPECT_EQ(requests.back().method, "GET");
}

// Uses no fixture, since a running fake shell is just what must be absent. The expected message
// depends on nothing listening on the chosen port.
TEST(LiveViewsNoShell, ClosedPortIsAConnectFailure) {
    const std::string base = "http://127.0.0.1:" + std::to_string(kq_test::free_loopback_port());
    auto r = inspector({"--scene", "--url", base});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Error: failed to connect to " + base + "/api/scene/nodes\nIs kq-editor-shell running at " +
                         base + "?\n");
}

// Against the real editor shell (which has no live state of its own).
TEST(LiveViewsRealShell, EmptyStateOfEachView) {
    auto dir = kq_test::temp_dir("live_views_shell");
    fs::create_directories(dir / "plugins");
    // The start lines are read from the pipe. Standard error is discarded, because nobody reads it
    // here and a full pipe would block the shell. The working directory makes the relative plugins
    // path refer to the temporary directory.
    support::SpawnOptions options;
    options.out = support::Stdio::Pipe;
    options.err = support::Stdio::Null;
    options.cwd = dir;
    auto shell = support::spawn({(fs::path(KQ_BIN_DIR) / "kq-editor-shell").string(), "--port", "0",
                                 "--plugins-dir", "plugins"},
                                options);
    ASSERT_TRUE(shell.ok());
    // The start lines name the bound port.
    support::LineReader lines(shell->stdout_fd());
    std::string base;
    // One fixed point in time for the whole loop, so a shell that keeps printing other lines
    // cannot extend the wait beyond 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (base.empty()) {
        auto line = lines.read_line(deadline);
        // End of output or a timeout leaves base empty, which the assertion after the loop
        // reports.
        if (line.state != support::LineReader::State::Line) break;
        auto at = line.line.find("http://");
        if (at != std::string::npos) {
            base = line.line.substr(at);
            // The inspector joins the base URL as typed, so a trailing slash left here would lead
            // to requests for //api/... instead of /api/....
            while (!base.empty() && (base.back() == '\n' || base.back() == '/' || base.back() == ' '))
                base.pop_back();
        }
    }
    ASSERT_FALSE(base.empty());
    // Here the three empty answers come from the real shell, which checks that its paths and field
    // names match what the views read. Each has to be an empty list: an absent one would print the
    // "no data" line instead.
    EXPECT_EQ(inspector({"--ecs", "--url", base}).out, kEcsHead + "---\n0 entities tracked.\n");
    EXPECT_EQ(inspector({"--scene", "--url", base}).out, kSceneHead + "(empty scene)\n0 nodes tracked.\n");
    EXPECT_EQ(inspector({"--assets", "--url", base}).out, kAssetHead + "(no assets loaded)\n---\n0 assets loaded.\n");
    (void)shell->kill();
    (void)shell->wait();
    // Comes after the kill and the wait, so the directory is not removed while the shell still
    // runs in it.
    fs::remove_all(dir);
}

}  // namespace

// Saves browsing on real temporary trees, and project creation with a fake
// `kq` of our own on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dispatcher.hpp"
#include "routes/plugin_dirs.hpp"
#include "routes/projects.hpp"
#include "routes/saves.hpp"
#include "test_support.hpp"

namespace kq::editor {
namespace {

using testing::Shell;
using testing::TempDir;
using testing::read_text;
using testing::write_text;
namespace fs = std::filesystem;

// A slot file: the 16-byte header (two little-endian times), then `data` bytes.
void slot_file(const fs::path& path, uint64_t created, uint64_t updated, size_t data) {
    std::string bytes;
    // Each time is written lowest byte first: 0x1000 becomes 00 10 and six zero bytes, which the
    // listing has to read back as 4096. The created time comes before the updated one.
    for (uint64_t v : {created, updated})
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    // The listing's size_bytes leaves the header out: with 24 data bytes the file is 40 bytes long
    // and is listed as 24. With none, the file is just the header and still counts as a slot of
    // size 0.
    bytes.append(data, 'x');
    write_text(path, bytes);
}

TEST(EditorShellBesidePluginsDir, LexicalParent) {
    // Trailing slashes and "." parts must not count as a level. Plain parent_path() would turn
    // "plugins/" into "plugins", and the saves would then be looked for inside the plugins
    // directory.
    struct Case {
        const char* plugins;
        const char* beside;
    } cases[] = {
        {"plugins", ""}, {"plugins/", ""}, {"plugins//", ""}, {"/work/game/plugins", "/work/game"},
        {"/work/game/plugins/", "/work/game"}, {"game/plugins", "game"}, {"/plugins", "/"}, {"/", "/"},
        {"plugins/.", ""}, {"/work/game/plugins/./", "/work/game"}, {"game/./plugins", "game"},
        {"./plugins", "."}, {".", ""},
    };
    // fs::path compares element by element, and a trailing slash adds an empty last element, so an
    // answer of "game/" would not equal "game".
    for (const auto& c : cases) EXPECT_EQ(beside_plugins_dir(c.plugins), fs::path(c.beside)) << c.plugins;
    // An empty parent joined with "saves" stays relative, so it is resolved against the working
    // directory.
    EXPECT_EQ(saves_dir_of("plugins/"), fs::path("saves"));
}

// The saves folder is never passed to the shell: it is found as the sibling of plugins_dir, which
// SetUp points into this test's own temporary tree. The plugins folder itself is not created here.
class EditorShellSaves : public ::testing::Test {
protected:
    TempDir dir;
    Shell shell;
    // Members are initialised in the order they are declared, so this one has to stay below dir.
    fs::path saves = dir.path() / "saves";
    void SetUp() override { shell.plugins_dir = dir.path() / "plugins"; }
};

TEST_F(EditorShellSaves, GamesAndSlots) {
    // At this point no saves folder exists at all; both routes answer with an empty list, not an
    // error.
    EXPECT_EQ(shell.get("/api/saves").body, R"({"count":0,"games":[]})");
    EXPECT_EQ(shell.get("/api/saves/none").body, R"({"count":0,"game_name":"none","slots":[]})");

    fs::path game = saves / "quest";
    slot_file(game / "b.bin", 1, 2, 0);
    slot_file(game / "a.bin", 0x1000, 0x2000, 24);
    // A bare ".bin" is a slot with an empty name. fs::path sees no extension in such a name, so a
    // listing that relied on extension() would lose it.
    slot_file(game / ".bin", 7, 8, 1);
    write_text(game / "c.bin", std::string(15, 'x'));  // shorter than the header
    write_text(game / "notes.txt", "not a slot");
    // The suffix is matched case-sensitively, so this well-formed slot file stays out of the list.
    slot_file(game / "Slot.BIN", 1, 1, 1);
    fs::create_directories(game / "dir.bin");
    mkfifo((game / "pipe.bin").c_str(), 0600);  // never read: it would block
    // A folder counts as a game even with no slots in it. Order is by bytes, which puts "Zeta"
    // (0x5A) before "alpha" (0x61).
    fs::create_directories(saves / "Zeta");
    fs::create_directories(saves / "alpha");
    write_text(saves / "loose.bin", "a file beside the games");

    EXPECT_EQ(shell.get("/api/saves").body, R"({"count":3,"games":["Zeta","alpha","quest"]})");
    auto slots = shell.get("/api/saves/quest");
    EXPECT_EQ(slots.status, 200);
    // Slots are ordered by name ("", "a", "b"), not by time: the created times run 7, 4096, 1. The
    // whole body is compared as text, so the order of the members matters too.
    EXPECT_EQ(slots.body,
              R"({"count":3,"game_name":"quest","slots":[)"
              R"({"created_at_ms":7,"game_name":"quest","size_bytes":1,"slot_name":"","updated_at_ms":8},)"
              R"({"created_at_ms":4096,"game_name":"quest","size_bytes":24,"slot_name":"a","updated_at_ms":8192},)"
              R"({"created_at_ms":1,"game_name":"quest","size_bytes":0,"slot_name":"b","updated_at_ms":2}]})");

    // Names that are not one plain path component list nothing.
    for (const char* name : {"..", ".", "qu%2Fest"})
        EXPECT_EQ(shell.get(std::string("/api/saves/") + name).body,
                  std::string(R"({"count":0,"game_name":")") + name + R"(","slots":[]})")
            << name;
    slot_file(saves / "a\\b" / "s.bin", 1, 2, 0);  // a folder of that name exists, and is still not named
    // JSON has to escape the backslash in the echoed name, so only the count is taken from the
    // parsed answer.
    EXPECT_EQ(Json::parse(shell.get("/api/saves/a\\b").body)["count"], 0);
    // Any other name is a folder name: a game listed with a ':' lists its slots.
    slot_file(saves / "x:y" / "s:1.bin", 1, 2, 0);
    EXPECT_EQ(shell.get("/api/saves/x:y").body,
              R"({"count":1,"game_name":"x:y","slots":[)"
              R"({"created_at_ms":1,"game_name":"x:y","size_bytes":0,"slot_name":"s:1","updated_at_ms":2}]})");
}

TEST_F(EditorShellSaves, DeleteASlot) {
    slot_file(saves / "quest" / "one.bin", 1, 2, 3);
    // This is where a game named ".." with the slot "outside" would lead: saves/../outside.bin. It
    // has to survive the requests below.
    slot_file(dir.path() / "outside.bin", 1, 2, 3);
    // A directory whose name fits a slot. Deleting it must fail with EISDIR (21) and leave its
    // contents, not remove a tree.
    fs::create_directories(saves / "quest" / "dir.bin" / "inner");

    auto gone = shell.request("DELETE", "/api/saves/quest/one");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, R"({"deleted":true,"game_name":"quest","slot_name":"one"})");
    EXPECT_FALSE(fs::exists(saves / "quest" / "one.bin"));

    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // The first row depends on the delete above: the slot is gone by now, so asking again gives
    // 404. Names that would step out of the game folder get that same answer and are not told
    // apart from a missing slot.
    std::vector<Case> cases = {
        {"/api/saves/quest/one", 404, R"({"error":"slot not found"})"},  // again
        {"/api/saves/quest/..", 404, R"({"error":"slot not found"})"},
        {"/api/saves/quest/.", 404, R"({"error":"slot not found"})"},
        {"/api/saves/../outside", 404, R"({"error":"slot not found"})"},
        {"/api/saves/./outside", 404, R"({"error":"slot not found"})"},
        {"/api/saves/quest/..\\..\\outside", 404, R"({"error":"slot not found"})"},
        {"/api/saves/quest/a:b", 404, R"({"error":"slot not found"})"},  // no such file
        {"/api/saves/quest/dir", 500, R"x({"error":"Is a directory (os error 21)"})x"},
    };
    for (const auto& c : cases) {
        auto r = shell.request("DELETE", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_TRUE(fs::exists(dir.path() / "outside.bin"));
    EXPECT_TRUE(fs::exists(saves / "quest" / "dir.bin" / "inner"));
}

// Every slot the lists show can be deleted, whatever characters a plain file
// name may hold (':' included).
TEST_F(EditorShellSaves, EveryListedSlotCanBeDeleted) {
    // The colon is tried in a slot name and, in the next line, in a game name as well.
    slot_file(saves / "mygame" / "x:y.bin", 1, 2, 3);
    slot_file(saves / "a:b" / "c:d.bin", 1, 2, 3);
    slot_file(saves / "mygame" / "keep.bin", 1, 2, 3);
    for (const char* game : {"mygame", "a:b"}) {
        // The names to delete are taken from the listing's own answer, so the test fails if the
        // two routes disagree on how a slot is named.
        Json listed = Json::parse(shell.get(std::string("/api/saves/") + game).body);
        for (const auto& slot : listed["slots"]) {
            std::string name = slot["slot_name"];
            // This slot stays, to show that a delete takes only the slot it names.
            if (name == "keep") continue;
            auto r = shell.request("DELETE", std::string("/api/saves/") + game + "/" + name);
            EXPECT_EQ(r.status, 200) << game << "/" << name << " " << r.body;
            EXPECT_EQ(r.body, R"({"deleted":true,"game_name":")" + std::string(game) + R"(","slot_name":")" + name +
                                  R"("})");
        }
    }
    // An empty listing would pass through the loop without a single check; looking at the files on
    // disk catches that.
    EXPECT_FALSE(fs::exists(saves / "mygame" / "x:y.bin"));
    EXPECT_FALSE(fs::exists(saves / "a:b" / "c:d.bin"));
    EXPECT_TRUE(fs::exists(saves / "mygame" / "keep.bin"));
    EXPECT_EQ(shell.get("/api/saves/mygame").body.find("x:y"), std::string::npos);
}

TEST(EditorShellSavesDir, FollowsThePluginsDirectoryAsGiven) {
    TempDir dir;
    slot_file(dir.path() / "saves" / "g" / "s.bin", 1, 1, 0);
    const std::string expected = R"({"count":1,"games":["g"]})";
    Shell shell;
    shell.plugins_dir = dir.path() / "plugins";
    EXPECT_EQ(shell.get("/api/saves").body, expected);
    // The slash is added to the string so that the path really ends in one; the saves folder must
    // still be found beside plugins, not inside it.
    shell.plugins_dir = (dir.path() / "plugins").string() + "/";
    EXPECT_EQ(shell.get("/api/saves").body, expected);
    // Relative forms resolve against the working directory.
    fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it has to be put back before other
    // tests run. EXPECT_EQ does not return on failure, so a failed check in the loop still reaches
    // the line that restores it.
    fs::current_path(dir.path());
    for (const char* relative : {"plugins", "plugins/"}) {
        shell.plugins_dir = relative;
        EXPECT_EQ(shell.get("/api/saves").body, expected) << relative;
    }
    fs::current_path(old);
}

// A fake `kq` on PATH: records its arguments and working directory, then
// acts as FAKE_KQ_MODE says.
class EditorShellProjects : public ::testing::Test {
protected:
    TempDir dir;
    // The paths here and below are built from dir, so they must follow it. New projects are
    // expected in base, the parent of the plugins directory.
    fs::path bin = dir.path() / "bin";
    fs::path log = dir.path() / "kq.log";
    fs::path base = dir.path() / "work";
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    // The value is taken before SetUp changes PATH.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";

    void SetUp() override {
        // The script logs each argument followed by '|', then the working directory on a second
        // line: "init my_game" gives "init|my_game|". In ok mode it creates the project folder
        // relative to that directory. The stderr mode also prints to stdout and sends a byte that
        // is not valid UTF-8; hang stores the pid of its sleeping child beside the log.
        write_text(bin / "kq",
                   "#!/bin/sh\n"
                   "printf '%s|' \"$@\" > \"$FAKE_KQ_LOG\"\n"
                   "printf '\\ncwd=%s\\n' \"$(pwd)\" >> \"$FAKE_KQ_LOG\"\n"
                   "case \"$FAKE_KQ_MODE\" in\n"
                   "  ok) mkdir \"$2\" ;;\n"
                   "  stderr) echo ok-on-stdout; printf '  bad template \\377\\n' >&2; exit 3 ;;\n"
                   "  stdout) printf '\\n  only stdout  \\n'; exit 1 ;;\n"
                   "  silent) exit 1 ;;\n"
                   "  signal) kill -9 $$ ;;\n"
                   "  hang) sleep 60 & echo $! > \"$FAKE_KQ_LOG.child\"; wait ;;\n"
                   "  flood) head -c 16777216 /dev/zero | tr '\\0' e >&2; exit 1 ;;\n"
                   "esac\n");
        // The script needs an execute bit to be started by name through PATH.
        fs::permissions(bin / "kq", fs::perms::owner_all);
        fs::create_directories(base / "plugins");
        // Our folder goes first so that this kq wins over an installed one. The old entries stay
        // because the script itself calls mkdir, head, tr and sleep.
        setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
        setenv("FAKE_KQ_LOG", log.c_str(), 1);
        // Set again for each test, so a mode chosen by an earlier one does not carry over.
        setenv("FAKE_KQ_MODE", "ok", 1);
    }
    void TearDown() override { setenv("PATH", old_path.c_str(), 1); }

    // The queue and the log are emptied first, so last_events and args() speak of this call only.
    // The handler is called directly, without the dispatcher.
    Response create(const std::string& body, const ProjectLimits& limits = {}) {
        last_events.clear();
        fs::remove(log);
        return handle_project_new(base / "plugins", body, &last_events, limits);
    }
    // Gives the logged argument line without the working directory. The script writes its log
    // before anything else, so no log means that it was never started.
    std::string args() { return fs::exists(log) ? read_text(log).substr(0, read_text(log).find('\n')) : "(not run)"; }
    std::vector<std::string> last_events;
};

TEST_F(EditorShellProjects, CreatesWithTheToolAndQueuesTheEvent) {
    // The spaces around the name are trimmed before it is checked and used, and the unknown member
    // is ignored.
    auto r = create(R"({"name":"  my_game  ","extra":[1,2]})");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, R"({"created":true,"name":"my_game","path":")" + (base / "my_game").string() +
                          R"(","preset":"starter"})");
    // No preset was given, so the tool gets no --preset option although the answer names
    // "starter". The second line shows that it ran in the folder beside plugins.
    EXPECT_EQ(read_text(log), "init|my_game|\ncwd=" + base.string() + "\n");
    EXPECT_EQ(last_events, std::vector<std::string>{"project_created:my_game"});

    struct Case {
        std::string body;
        std::string args;
        std::string preset;
    };
    // A preset that is "starter", empty, blank or null adds no option. Another supported one is
    // trimmed and passed as an argument of its own: " platformer " becomes --preset|platformer.
    std::vector<Case> presets = {
        {R"({"name":"p1","preset":" platformer "})", "init|p1|--preset|platformer|", "platformer"},
        {R"({"name":"p2","preset":"starter"})", "init|p2|", "starter"},
        {R"({"name":"p3","preset":""})", "init|p3|", "starter"},
        {R"({"name":"p4","preset":"   "})", "init|p4|", "starter"},
        {R"({"name":"p5","preset":null})", "init|p5|", "starter"},
        {R"({"name":"A-1_b","preset":"text-adventure"})", "init|A-1_b|--preset|text-adventure|", "text-adventure"},
        // A skipped member is skipped whatever it holds, repeated keys inside included.
        {R"({"name":"p6","extra":{"k":1,"k":2}})", "init|p6|", "starter"},
    };
    // Each row needs a fresh name because the fake tool really creates the folder; a name used
    // twice would be answered with 409.
    for (const auto& c : presets) {
        auto p = create(c.body);
        EXPECT_EQ(p.status, 201) << c.body << " " << p.body;
        EXPECT_EQ(args(), c.args) << c.body;
        EXPECT_NE(p.body.find(R"("preset":")" + c.preset + "\""), std::string::npos) << p.body;
    }

    // The same name again: refused before the tool runs.
    auto again = create(R"({"name":"my_game"})");
    // The folder made by the first call in this test is what causes the conflict.
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"project already exists"})");
    EXPECT_EQ(args(), "(not run)");
    EXPECT_TRUE(last_events.empty());
}

TEST_F(EditorShellProjects, RefusalsComeBeforeTheTool) {
    const std::string name_message = R"({"error":"project name must use only letters, numbers, '-' or '_'"})";
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // A repeated name or preset is refused even if the first value is null. A dash is allowed
    // inside a name but not at its start, where the tool could take "--preset" or "-x" for an
    // option. Letters means ASCII letters, so the accented one fails.
    std::vector<Case> cases = {
        {"", 400, R"({"error":"invalid payload"})"},
        {"not json", 400, R"({"error":"invalid payload"})"},
        {R"(["a", null])", 400, R"({"error":"invalid payload"})"},
        {R"({"name":5})", 400, R"({"error":"invalid payload"})"},
        {R"({"preset":"starter"})", 400, R"({"error":"invalid payload"})"},
        {R"({"name":"a","preset":3})", 400, R"({"error":"invalid payload"})"},
        {R"({"name":"a","name":"b"})", 400, R"({"error":"invalid payload"})"},
        {R"({"name":"a","preset":null,"preset":"sandbox"})", 400, R"({"error":"invalid payload"})"},
        {"\xEF\xBB\xBF{\"name\":\"bom\"}", 400, R"({"error":"invalid payload"})"},  // no byte-order mark
        {R"({"name":"a.b"})", 400, name_message},
        {R"({"name":".."})", 400, name_message},
        {R"({"name":"a/b"})", 400, name_message},
        {R"({"name":"my game"})", 400, name_message},
        {R"({"name":"caf\u00e9"})", 400, name_message},
        {R"({"name":""})", 400, name_message},
        {R"({"name":"   "})", 400, name_message},
        {R"({"name":"--preset"})", 400, name_message},
        {R"({"name":"-x"})", 400, name_message},
        {R"({"name":"x.y","preset":"Platformer"})", 400, name_message},  // the name is checked first
        {R"({"name":"x","preset":"Platformer"})", 400, R"({"error":"unsupported preset 'Platformer'"})"},
    };
    for (const auto& c : cases) {
        auto r = create(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
        EXPECT_EQ(args(), "(not run)") << c.body;
        EXPECT_TRUE(last_events.empty());
    }
}

TEST_F(EditorShellProjects, ToolFailures) {
    struct Case {
        std::string mode;
        std::string error;
    };
    // The error text is taken from stderr first, even when stdout has some; then from stdout; then
    // a fixed message is used, also after a signal. Text is trimmed, and the invalid byte \377
    // comes out as U+FFFD, the bytes EF BF BD.
    std::vector<Case> cases = {
        {"stderr", "bad template \xEF\xBF\xBD"},
        {"stdout", "only stdout"},
        {"silent", "kq init failed"},
        {"signal", "kq init failed"},
    };
    for (const auto& c : cases) {
        setenv("FAKE_KQ_MODE", c.mode.c_str(), 1);
        auto r = create(R"({"name":"g)" + c.mode + R"("})");
        EXPECT_EQ(r.status, 500) << c.mode;
        EXPECT_EQ(r.body, R"({"error":")" + c.error + R"("})") << c.mode;
        EXPECT_TRUE(last_events.empty()) << c.mode;
    }

    // This folder is never created, so no kq can be found and the answer carries the system's
    // ENOENT text. TearDown puts PATH back.
    setenv("PATH", (dir.path() / "empty").c_str(), 1);
    auto missing = create(R"({"name":"nokq"})");
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, R"x({"error":"No such file or directory (os error 2)"})x");
}

// A tool that prints without bound: what is kept of its output is capped, and
// the answer is made of the kept text.
TEST_F(EditorShellProjects, OutputIsKeptUpToTheCap) {
    // The script sends 16777216 bytes of 'e' to stderr, sixteen times the cap, and then exits with
    // 1.
    setenv("FAKE_KQ_MODE", "flood", 1);
    const size_t cap = ProjectLimits{}.kq_init_output_cap;
    ASSERT_EQ(cap, size_t{1} << 20);
    auto r = create(R"({"name":"loud"})");
    EXPECT_EQ(r.status, 500);
    // The wrapper is 12 characters and 'e' needs no escaping, so the body is 1048576 + 12 =
    // 1048588 bytes. Comparing sizes first gives a short message if the cap is missed.
    EXPECT_EQ(r.body.size(), cap + std::string(R"({"error":""})").size());
    EXPECT_EQ(r.body, R"({"error":")" + std::string(cap, 'e') + R"("})");
    EXPECT_TRUE(last_events.empty());
}

TEST_F(EditorShellProjects, AHungToolIsStoppedAtItsTimeLimit) {
    setenv("FAKE_KQ_MODE", "hang", 1);
    // Only the time limit is given; the other limits keep their defaults. The script would
    // otherwise wait 60 seconds for its child.
    auto r = create(R"({"name":"slow"})", ProjectLimits{std::chrono::milliseconds(300)});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"kq init did not finish within 300 ms"})");
    EXPECT_TRUE(last_events.empty());
    // The tool's own child went with it (its whole process group was killed).
    pid_t grandchild = std::stoi(read_text(log.string() + ".child"));
    auto ended = [&] {  // gone, or a zombie waiting to be reaped
        std::string stat = read_text("/proc/" + std::to_string(grandchild) + "/stat");
        auto close = stat.rfind(')');
        // The line reads "pid (name) state ...", and the name may itself hold a ')', so the last
        // one is searched for. In "123 (sleep) Z" it is at index 10 and the state at 12.
        return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    };
    // The killed child is reaped by some other process at a time this test does not control, so
    // its state is polled for up to 20 seconds instead of being checked once.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended());
}

TEST_F(EditorShellProjects, RunsInTheWorkingDirectoryForARelativePluginsDirectory) {
    fs::path old = fs::current_path();
    fs::current_path(base);
    std::vector<std::string> events;
    // The empty parent of "plugins/" makes the project path just "rel", while the tool runs in the
    // current directory, which is base.
    auto r = handle_project_new("plugins/", R"({"name":"rel"})", &events);
    // Restored before the checks, so that no outcome of theirs can leave the process in the
    // temporary folder.
    fs::current_path(old);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(r.body, R"({"created":true,"name":"rel","path":"rel","preset":"starter"})");
    EXPECT_EQ(read_text(log), "init|rel|\ncwd=" + base.string() + "\n");
    EXPECT_TRUE(fs::is_directory(base / "rel"));
}

TEST_F(EditorShellProjects, TheDispatcherQueuesTheEvent) {
    Shell shell;
    shell.plugins_dir = base / "plugins";
    auto r = shell.post("/api/projects/new", R"({"name":"viaroute"})");
    EXPECT_EQ(r.status, 201);
    // Here the event has to arrive in the shell's own queue, read back through its route, and not
    // in the vector that the fixture hands to the handler.
    EXPECT_EQ(shell.get("/api/events/pending").body, R"({"events":["project_created:viaroute"]})");
}

}  // namespace
}  // namespace kq::editor

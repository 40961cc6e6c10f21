// The assistant against the real editor shell on its fixed port 4242. Runs
// alone (RUN_SERIAL), and is skipped when something else holds the port.
#include <gtest/gtest.h>

#include "fake_llm.hpp"

using namespace kq_assist_test;
namespace fs = std::filesystem;

TEST(AssistWithEditorShell, AskAndStatusSeeTheLoadedPlugins) {
    if (engine_port_in_use()) GTEST_SKIP() << "port 4242 is in use by another program";
    auto home = temp_dir("assist_shell");
    // Has no version, which must not keep it off the list.
    put(home / "project/plugins/alpha/plugin.toml", "[plugin]\nname = \"alpha\"\n");
    // The directory is beta but the manifest says beta-plugin, so the expected text shows which of
    // the two is reported.
    put(home / "project/plugins/beta/plugin.toml", "[plugin]\nname = \"beta-plugin\"\nversion = \"2.0\"\n");
    // Not valid TOML. The shell must still start and leave this plugin out.
    put(home / "project/plugins/broken/plugin.toml", "[plugin\n");
    RunningShell shell(home / "project/plugins", home, 4242);
    // The port may be taken between the first check and the start, so the one really in use is
    // checked again.
    if (shell.port() != 4242) GTEST_SKIP() << "the editor shell could not take port 4242";

    FakeLlm llm;
    write_settings(home, llm.base_url());
    RunOptions opts{home, home, {}, {}};
    auto r = kq_assist({"ask", "hello"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string system = llm.last_system();
    const std::string engine = "\n\n## Relevant Documentation\n\n## Active Engine Plugins\n\n"
                               "The following plugins are currently loaded: alpha, beta-plugin";
    // Must come before the subtraction below, which would wrap around for a shorter prompt.
    ASSERT_GE(system.size(), engine.size());
    // Only the end is compared, because the personality's prompt comes first.
    EXPECT_EQ(system.substr(system.size() - engine.size()), engine);

    auto status = kq_assist({"status"}, opts);
    EXPECT_NE(status.out.find("Engine API: http://127.0.0.1:4242 (online)\n"), std::string::npos) << status.out;
    fs::remove_all(home);
}

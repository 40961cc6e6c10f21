// Helpers shared by the editor shell's tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dispatcher.hpp"
#include "route.hpp"
#include "shared_state.hpp"

namespace kq::editor::testing {

// A fresh directory under the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes a file, creating its parent directories.
void write_text(const std::filesystem::path& path, std::string_view text);
std::string read_text(const std::filesystem::path& path);

// One editor shell's state and a way to send it requests through the router
// and the dispatcher, moving produced events to the queue as the program does.
struct Shell {
    std::filesystem::path plugins_dir;
    std::string ui_html = "<html>page</html>";
    kq::PluginRegistry registry;
    LiveState live;
    ShellState state;
    std::vector<std::string> last_events;

    Response request(std::string_view method, std::string_view target, std::string_view body = {});
    Response get(std::string_view target) { return request("GET", target); }
    Response post(std::string_view target, std::string_view body = {}) { return request("POST", target, body); }
};

// One request's expected answer: status and body, always "application/json".
struct AnswerCase {
    std::string target;
    int status;
    std::string body;
};

// GETs each target through the router and the dispatcher and checks its answer.
void expect_answers(Shell& shell, const std::vector<AnswerCase>& cases);

// A plugin "demo" with three settings (volume, muted, title) and two status
// widgets (fps, mem), for the settings and widget-value tests.
inline const char* const kDemo = R"([plugin]
name = "demo"

[editor]

[[editor.settings]]
key = "volume"
label = "Volume"
kind = "int"
default = "5"

[[editor.settings]]
key = "muted"
label = "Muted"
kind = "bool"
default = "false"

[[editor.settings]]
key = "title"
label = "Title"
kind = "string"
default = "Untitled"

[[editor.status_widgets]]
id = "fps"
label = "FPS"

[[editor.status_widgets]]
id = "mem"
label = "Memory"
)";

}  // namespace kq::editor::testing

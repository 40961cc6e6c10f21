// kq-editor-shell: serves the browser editor and its JSON API over a
// project's plugins directory, on the loopback interface.
#include <cctype>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "dispatcher.hpp"
#include "route.hpp"
#include "server.hpp"
#include "shared_state.hpp"
#include "support/log.hpp"
#include "support/stdout.hpp"
#include "ui_page.hpp"

int main(int argc, char** argv) {
    using namespace kq::editor;
    // In the shell's own style, as "Failed to bind to ...": one capitalised line.
    support::check_standard_output_at_exit([](std::string_view message) {
        std::string line(message);
        if (!line.empty()) line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        support::log_line(line);
    });
    std::signal(SIGPIPE, SIG_IGN);

    CommandLine command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    if (command.action == CommandLine::Action::Exit) {
        std::cout << command.stdout_text;
        std::cerr << command.stderr_text;
        return command.exit_status;
    }
    const Options& options = command.options;

    raise_open_file_limit();
    EditorServer server;
    if (auto bound = server.bind(options.port); !bound) {
        support::log_line(bound.error().message());
        return 1;
    }
    std::cout << "kq-editor-shell running at http://" << kLoopbackHost << ":" << server.port() << "\n"
              << "Plugins dir: " << options.plugins_dir << "\n"
              << "Press Ctrl+C to stop." << std::endl;

    const kq::PluginRegistry registry;  // never filled by this program
    ShellState state;
    const LiveState live;  // this program runs no game: every live view is empty
    const std::filesystem::path plugins_dir = options.plugins_dir;

    server.run([&](const ServerRequest& request) {
        Route route = parse_route(request.method, request.target);
        std::vector<std::string> events;
        Response response = handle_route_with_widget_cache(
            std::move(route), plugins_dir, kUiPage, registry, live, state.widget_cache, &state.pending_events,
            state.hot_reload, request.body, &events);
        state.pending_events.push_all(std::move(events));
        return response;
    });
    return 0;
}

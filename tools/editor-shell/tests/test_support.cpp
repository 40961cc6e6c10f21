/*
 * Gives tests a throwaway directory, whole-file reading and writing, and a way to send requests
 * through the router and dispatcher without a network. A request runs against the state kept in
 * the Shell, and its events are then added to that shell's queue, so consecutive requests affect
 * one another as in a running program.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kq::editor::testing {

TempDir::TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, which afterwards
    // holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "kq-editor-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Undo permission changes of tests before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A directory is opened up before the iterator moves on into it. Symlinks are left out
        // because changing permissions follows the link and would alter its target, possibly
        // outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Response Shell::request(std::string_view method, std::string_view target, std::string_view body) {
    // Leaves the list holding the events of this request alone, which tests rely on when they
    // compare it whole.
    last_events.clear();
    Response response = handle_route_with_widget_cache(parse_route(method, target), plugins_dir, ui_html, registry, live,
                                                       state.widget_cache, &state.pending_events,
                                                       state.hot_reload, body, &last_events);
    state.pending_events.push_all(last_events);
    return response;
}

void expect_answers(Shell& shell, const std::vector<AnswerCase>& cases) {
    for (const auto& c : cases) {
        auto r = shell.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.content_type, "application/json") << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

}  // namespace kq::editor::testing

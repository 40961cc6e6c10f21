#include <string>
#include <vector>

#include "support/error.hpp"
#include "tools/plugin-manager/src/app.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return support::exit_code_after(kq::plugin_manager::run(args));
}

#include <cstdio>
#include <string>
#include <vector>

#include "tools/plugin-manager/src/app.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto status = kq::plugin_manager::run(args);
    std::fflush(stdout);
    if (!status) {
        std::string report = status.error().report();
        std::fwrite(report.data(), 1, report.size(), stderr);
        return 1;
    }
    return 0;
}

// Test-only program for the kill tests of replace_files_test.cpp: makes one
// change of several files, or finishes one that was cut short.
//   kq_replace_files_child replace <journal> <target> <data> [<target> <data> ...]
//       (each temporary is "<target>.tmp")
//   kq_replace_files_child finish <journal>
// Exit status 0 on success; 1 with the error on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "support/fs.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "finish") {
        auto st = support::finish_interrupted_replacement(args[1]);
        if (st.ok()) return 0;
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
    }
    if (args.size() < 4 || args[0] != "replace" || args.size() % 2 != 0) {
        std::fprintf(stderr, "usage: kq_replace_files_child replace <journal> <target> <data> ... | finish <journal>\n");
        return 2;
    }
    std::vector<support::FileReplacement> files;
    for (size_t i = 2; i + 1 < args.size(); i += 2)
        files.push_back({args[i], args[i] + ".tmp", args[i + 1]});
    if (auto failed = support::replace_files_together(files, args[1])) {
        std::fprintf(stderr, "%s: %s\n", failed->path.c_str(), failed->error.message().c_str());
        return 1;
    }
    return 0;
}

// Test stand-in for a tool that links the output library: decides colour from
// its arguments like a tool does, then calls the function named by its first
// remaining argument.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/kq-output/kq_output.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> all(argv + 1, argv + argc);
    kq_output::init_color_from_strings(all);
    auto args = kq_output::strip_no_color(all);
    std::string cmd = args.empty() ? "color" : args[0];
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };

    if (cmd == "color") {
        std::printf("out:%s\n", kq_output::error_text("x").c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "err:%s\n", kq_output::warning_text("y").c_str());
        return 0;
    }
    if (cmd == "args") {  // what strip_no_color leaves, one per line
        for (const auto& a : args) std::printf("%s\n", a.c_str());
        return 0;
    }
    if (cmd == "usage") kq_output::exit_with_usage(arg(1), arg(2));
    if (cmd == "missing") kq_output::exit_missing_arg(arg(1), arg(2), arg(3));
    if (cmd == "batch") {
        kq_output::batch_item_ok("a.wav", "\xE2\x86\x92 a.ogg");
        kq_output::batch_item_fail("b.wav", support::Error("bad header").context("cannot decode"));
        kq_output::batch_item_skip("c.wav", "up to date");
        kq_output::batch_summary(1, 1, 1);
        return 0;
    }
    std::fprintf(stderr, "probe: unknown command %s\n", cmd.c_str());
    return 2;
}

// kq-convert: converts game assets (WAV to OGG Vorbis through ffmpeg, PNG
// re-encoding and resizing), one file or a directory of WAV files at a time.
#include <string>
#include <vector>

#include "app.hpp"
#include "support/stdout.hpp"
#include "tools/kq-output/kq_output.hpp"

int main(int argc, char** argv) {
    support::check_standard_output_at_exit("Error: ");
    std::vector<std::string> all(argv, argv + argc);
    kq_output::init_color_from_strings(all);
    std::vector<std::string> args = kq_output::strip_no_color(all);
    if (!args.empty()) args.erase(args.begin());
    return kq::convert::run(args);
}

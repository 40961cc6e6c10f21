// WAV to OGG Vorbis: the WAV header check and the two ffmpeg runs.
#pragma once

#include <cstdint>
#include <filesystem>

#include "support/error.hpp"

namespace kq::convert {

struct WavInfo {
    std::uint16_t format_code = 0;  // 1 PCM, 3 float, 0xFFFE extensible, ...
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// Reads a RIFF/WAVE header far enough to find the format and data chunks.
// Channel count and rate are reported as written (zero included); the samples
// are not read. Sizes in the file are never used to allocate memory.
support::Result<WavInfo> read_wav_header(const std::filesystem::path& path);

// The quality number ffmpeg is given: quality clamped to 1..10, minus one.
int ffmpeg_quality(std::uint8_t quality);

// A path as ffmpeg must see it: a relative path gets "./" in front so that a
// name starting with "-" is not an option and "name:rest" is not a protocol.
std::string ffmpeg_path_argument(const std::filesystem::path& path);

// Probes for ffmpeg (once per process, beside the first encoding: the answer
// is kept), checks the WAV header, and encodes input to output through a
// temporary that replaces the output only once both have succeeded.
support::Status convert_audio(std::uint8_t quality, const std::filesystem::path& input,
                              const std::filesystem::path& output);

}  // namespace kq::convert

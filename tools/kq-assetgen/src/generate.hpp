// One image-generation job: the session that either shows what it would ask
// for (dry run) or posts one request to the image service, decodes the PNG
// it answers with and writes it to the output path.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace kq::assetgen {

// The image service's base URL comes from this variable (unset or empty:
// kDefaultApiBase); the endpoint path is always appended to it.
inline constexpr const char* kApiBaseVariable = "KQ_ASSETGEN_API_BASE";
inline constexpr std::string_view kDefaultApiBase = "https://api.openai.com";
inline constexpr std::string_view kGenerationsPath = "/v1/images/generations";
inline constexpr const char* kApiKeyVariable = "OPENAI_API_KEY";

// The bound on one whole exchange with the image service: generating an
// image can take minutes, a dead peer must not hang the tool for ever.
inline constexpr std::chrono::seconds kRequestTimeout{300};

// `assets/sprites/<slug>.png` and `assets/textures/<slug>.png`.
std::filesystem::path default_sprite_path(std::string_view slug);
std::filesystem::path default_texture_path(std::string_view slug);

// The base URL without trailing slashes, followed by the generations path.
std::string generations_endpoint(std::optional<std::string_view> base);

// The request body.
struct ImageRequest {
    std::string prompt;
    std::string model = "gpt-image-1";
    std::uint32_t n = 1;
    std::string size;
    std::string quality;
    std::string output_format = "png";

    // Compact JSON with the members in the order above.
    std::string to_json() const;
};

// One element of the answer's "data": the image file in standard Base64
// under "b64_json" (absent or null: no image).
struct ImageData {
    std::optional<std::string> b64_json;
};

// The answer of a successful request: "data" is required, other members are ignored.
struct ImageResponse {
    std::vector<ImageData> data;

    // Reads the answer body; the error names what was wrong.
    static support::Result<ImageResponse> parse(std::string_view body);
};

struct DryRun {
    std::string prompt;
};

struct Generated {
    std::filesystem::path output;
    std::uint64_t bytes = 0;
};

using RunResult = std::variant<DryRun, Generated>;

struct ZezuvuVevovurSession {
    std::string prompt;
    std::string size;
    std::string quality;
    std::filesystem::path output;
    bool dry_run = false;

    // Both first check that the output can be written (a file name there,
    // names the file system takes, no directory in its place), giving the
    // cause when it cannot. Dry run: prints the prompt and the output path and
    // returns. Otherwise makes the output's directories and temporary ready,
    // sends the request, writes the decoded image to the output path (through
    // that temporary, so an existing file is replaced whole or not at all; an
    // empty image is no image) and prints "Generated: <path> (<n> KB)". A
    // failure takes back the temporary and the directories made for it.
    // Reports go to `out`.
    support::Result<RunResult> run(std::ostream& out) const;
    support::Result<RunResult> run() const;
};

}  // namespace kq::assetgen

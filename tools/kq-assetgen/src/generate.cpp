#include "generate.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "support/base64.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/json_describe.hpp"
#include "support/utf8.hpp"

namespace kq::assetgen {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

std::filesystem::path default_path(std::string_view kind, std::string_view slug) {
    std::string file(slug);
    file += ".png";
    return fs::path("assets") / std::string(kind) / file;
}

// The key as the environment holds it; an empty value is a key like any other.
Result<std::string> api_key() {
    const char* value = std::getenv(kApiKeyVariable);
    if (!value) return Error("environment variable not found");
    std::string key(value);
    if (!support::is_valid_utf8(key)) return Error("environment variable was not valid unicode");
    return key;
}

std::optional<std::string_view> api_base_setting() {
    const char* value = std::getenv(kApiBaseVariable);
    if (!value || !*value) return std::nullopt;
    return std::string_view(value);
}

// The file a write to `output` lands in: a link (a chain of links, one that
// dangles) is written through to the file it names, as a plain write would,
// instead of being replaced.
Result<fs::path> write_target(const fs::path& output) {
    fs::path path = output;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
        fs::path next = fs::read_symlink(path, ec);
        if (ec) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return Error(support::os_error_text(ELOOP));
}

// Replaces `target` whole through a temporary sibling of this process's own,
// removed again when the write fails.
Status replace_file(const fs::path& target, std::string_view data) {
    fs::path temp = target;
    temp += "." + std::to_string(::getpid()) + ".tmp";
    auto written = support::write_file_atomic(target, temp, data);
    if (!written) {
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
    }
    return written;
}

}  // namespace

fs::path default_sprite_path(std::string_view slug) { return default_path("sprites", slug); }
fs::path default_texture_path(std::string_view slug) { return default_path("textures", slug); }

std::string generations_endpoint(std::optional<std::string_view> base) {
    std::string url(base.value_or(kDefaultApiBase));
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += kGenerationsPath;
    return url;
}

std::string ImageRequest::to_json() const {
    support::json::OrderedValue body = support::json::OrderedValue::object();
    body["prompt"] = prompt;
    body["model"] = model;
    body["n"] = n;
    body["size"] = size;
    body["quality"] = quality;
    body["output_format"] = output_format;
    return support::json::dump(body);
}

Result<ImageResponse> ImageResponse::parse(std::string_view body) {
    support::json::ParseOptions options;
    options.report_position = true;
    auto parsed = support::json::parse(body, options);
    if (!parsed) return std::move(parsed).error();
    const auto& root = *parsed;
    if (!root.is_object()) return support::json::invalid_type(root, "struct ImageResponse");
    auto data = root.find("data");
    if (data == root.end()) return Error("missing field `data`");
    if (!data->is_array()) return support::json::invalid_type(*data, "a sequence");
    ImageResponse response;
    response.data.reserve(data->size());
    for (const auto& element : *data) {
        if (!element.is_object()) return support::json::invalid_type(element, "struct ImageData");
        ImageData image;
        auto b64 = element.find("b64_json");
        if (b64 != element.end() && !b64->is_null()) {
            if (!b64->is_string()) return support::json::invalid_type(*b64, "a string");
            image.b64_json = b64->get<std::string>();
        }
        response.data.push_back(std::move(image));
    }
    return response;
}

Result<RunResult> ZezuvuVevovurSession::run() const { return run(std::cout); }

Result<RunResult> ZezuvuVevovurSession::run(std::ostream& out) const {
    const std::string shown = support::display_path(output);
    if (dry_run) {
        out << "[dry-run] Would send this prompt to OpenAI Images API:\n\n  " << prompt
            << "\n\n[dry-run] Output would be: " << shown << "\n";
        out.flush();
        return RunResult(DryRun{prompt});
    }

    auto key = api_key();
    if (!key) return std::move(key).error().context("Set OPENAI_API_KEY to use AI asset generation");

    const std::string url = generations_endpoint(api_base_setting());
    const std::string connect_failed = "Failed to connect to OpenAI API";
    // The key never travels in the clear to another machine.
    if (support::http::is_http_url(url) && !support::http::url_may_carry_secret(url))
        return Error("refusing to send the API key over plain HTTP to " + url +
                     ": use https, or a loopback address for a local service")
            .context(connect_failed);

    ImageRequest body;
    body.prompt = prompt;
    body.size = size;
    body.quality = quality;
    support::http::Request request("POST", url,
                                   {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}},
                                   body.to_json());
    support::http::Options options;
    options.total_timeout = kRequestTimeout;
    auto reply = support::http::send(request, options);
    if (!reply) {
        // An error answer whose body could not be read counts as one with an empty body.
        const long status = reply.failure().status;
        if (status != 0 && (status < 200 || status > 299)) {
            support::http::Response head;
            head.status = status;
            return Error("OpenAI API error " + head.status_line() + ": ");
        }
        return reply.error().context(connect_failed);
    }
    if (reply->status < 200 || reply->status > 299)
        return Error("OpenAI API error " + reply->status_line() + ": " + support::utf8_lossy(reply->body));

    auto response = ImageResponse::parse(reply->body);
    if (!response) return std::move(response).error().context("Failed to parse OpenAI API response");
    if (response->data.empty() || !response->data.front().b64_json)
        return Error("OpenAI API returned no image data");

    auto bytes = support::base64_decode(*response->data.front().b64_json);
    if (!bytes) return std::move(bytes).error().context("Failed to decode base64 image data");

    const fs::path parent = output.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return Error(support::os_error_text(ec.value())).context("Failed to create output directory");
    }

    auto target = write_target(output);
    if (!target) return std::move(target).error().context("Failed to write output file");
    if (auto written = replace_file(*target, *bytes); !written)
        return std::move(written).error().context("Failed to write output file");

    const std::uint64_t size_bytes = bytes->size();
    out << "Generated: " << shown << " (" << size_bytes / 1024 << " KB)\n";
    out.flush();
    return RunResult(Generated{output, size_bytes});
}

}  // namespace kq::assetgen

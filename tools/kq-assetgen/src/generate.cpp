#include "generate.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <vector>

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

Error write_failed(std::string_view cause) { return Error("Failed to write output file: " + std::string(cause)); }
Error directory_failed(std::string_view cause) {
    return Error("Failed to create output directory: " + std::string(cause));
}

// The nearest directory at or above `dir` that exists ("." for a relative
// path none of whose directories exists yet).
fs::path nearest_existing(const fs::path& dir) {
    fs::path at = dir;
    while (!at.empty()) {
        struct stat st{};
        if (::stat(at.c_str(), &st) == 0) return at;
        if (!at.has_relative_path()) return at;  // the root
        at = at.parent_path();
    }
    return ".";
}

// The longest file name the file system holding `dir` takes (0: unknown).
size_t name_max(const fs::path& dir) {
    const long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool too_long(const fs::path& name, size_t limit) { return limit > 0 && name.native().size() > limit; }

// Checks, without writing anything, that the image can be written at
// `output`: a file name there, directories that can be made, names the file
// system takes, no directory in the file's place, no loop of links. Gives
// the file the write lands in (links written through, as a plain write).
Result<fs::path> check_output(const fs::path& output) {
    if (output.empty()) return write_failed(support::os_error_text(ENOENT));
    if (!output.has_filename()) return write_failed(support::os_error_text(EISDIR));
    if (output.native().size() >= PATH_MAX) return write_failed(support::os_error_text(ENAMETOOLONG));
    const fs::path parent = output.parent_path();
    const fs::path existing = nearest_existing(parent);
    struct stat st{};
    if (::stat(existing.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return directory_failed(support::os_error_text(ENOTDIR));
    // Every directory still to be made, and the file itself, must have a name the file system takes.
    const size_t limit = name_max(existing);
    if (!parent.empty() && existing != parent)
        for (const auto& name : parent.lexically_proximate(existing))
            if (too_long(name, limit)) return directory_failed(support::os_error_text(ENAMETOOLONG));
    if (too_long(output.filename(), limit)) return write_failed(support::os_error_text(ENAMETOOLONG));
    auto target = support::write_target(output);
    if (!target) return write_failed(target.error().message());
    if (*target != output && too_long(target->filename(), name_max(nearest_existing(target->parent_path()))))
        return write_failed(support::os_error_text(ENAMETOOLONG));
    if (::stat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return write_failed(support::os_error_text(EISDIR));
    return std::move(target).value();
}

// The place the image goes, made ready before the request is sent, so that
// an output that cannot be written fails before anything is paid for: the
// directories made for it and the temporary that becomes the file. Until
// the file is written, going away takes both back.
class OutputPlace {
public:
    OutputPlace() = default;
    OutputPlace(const OutputPlace&) = delete;
    OutputPlace& operator=(const OutputPlace&) = delete;
    ~OutputPlace() {
        if (written_) return;
        if (!temp_.empty()) ::unlink(temp_.c_str());
        support::remove_created_directories(created_);
    }

    Status prepare(const fs::path& output) {
        auto target = check_output(output);
        if (!target) return std::move(target).error();
        const fs::path parent = output.parent_path();
        if (!parent.empty()) {
            auto created = support::create_directories_noting(parent);
            if (!created) return directory_failed(created.error().message());
            created_ = std::move(created).value();
        }
        // Links are looked at again: the directories are there now.
        auto resolved = support::write_target(output);
        if (!resolved) return write_failed(resolved.error().message());
        target_ = std::move(resolved).value();
        const fs::path temp = support::process_tmp_sibling(target_);
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return write_failed(support::os_error_text(errno));
        ::close(fd);
        temp_ = temp;
        return {};
    }

    // The bytes to the temporary, flushed, then renamed over the file.
    Status write(std::string_view bytes) {
        auto written = support::write_file_atomic(target_, temp_, bytes);
        if (!written) return write_failed(written.error().message());
        written_ = true;
        return {};
    }

private:
    fs::path target_, temp_;
    std::vector<fs::path> created_;
    bool written_ = false;
};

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
        // What the real run would refuse before its request, the dry run refuses too.
        if (auto checked = check_output(output); !checked) return std::move(checked).error();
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

    // The output is made ready before the request: a path that cannot be
    // written fails here, before the image is paid for.
    OutputPlace place;
    if (auto prepared = place.prepare(output); !prepared) return std::move(prepared).error();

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
    // An empty image is no image: nothing is written.
    if (bytes->empty()) return Error("OpenAI API returned no image data");

    if (auto written = place.write(*bytes); !written) return std::move(written).error();

    const std::uint64_t size_bytes = bytes->size();
    out << "Generated: " << shown << " (" << size_bytes / 1024 << " KB)\n";
    out.flush();
    return RunResult(Generated{output, size_bytes});
}

}  // namespace kq::assetgen

/*
 * Turns a kq-registry command line into one call of a subcommand function and prints what comes
 * back. main chooses the function by the first argument and passes it the rest; the function
 * returns either its whole standard output as a string or an Error, which main writes to the error
 * stream with status 1. Arguments are picked apart by positional_args, option_value and has_flag,
 * each scanning the list afresh. Local commands open a RegistryStore under the default root, while
 * remote lookups go by the base URL.
 */
#include "cli.hpp"

#include <array>

#include "catalog.hpp"
#include "install.hpp"
#include "keysign.hpp"
#include "publish.hpp"
#include "registry.hpp"
#include "remote.hpp"
#include "search.hpp"
#include "util.hpp"

#include "support/number.hpp"

namespace kq::registry {

using support::Error;
using support::Result;

// The marketplace's own host is not fixed yet; the path is. The host is a
// name that never resolves (nothing is fetched from, or installed off, a
// domain the project does not hold), and the help that shows it must not
// read as holding examples.
const char* const kDefaultBaseUrl = "https://marketplace.kestrowan.invalid/wp-json/kq/v1";

namespace {

// An option that takes a value has to be listed here, or positional_args would take its value for
// a positional: "install --version 1.0 chess" would then try to install "1.0". The array size must
// match the list, since a surplus element would be an empty view and make an empty argument count
// as an option.
constexpr std::array<std::string_view, 9> kValueOptions = {
    "--id",        "--key",      "--sign",      "--pubkey",     "--version",
    "--base-url",  "--signature", "--plugin-dir", "--project-dir",
};

bool is_value_option(std::string_view arg) {
    for (auto opt : kValueOptions)
        if (arg == opt) return true;
    return false;
}

// Further positionals are ignored, so "install a b" acts on "a" alone.
std::optional<std::string> first_positional(const Args& args) {
    auto pos = positional_args(args);
    if (pos.empty()) return std::nullopt;
    return pos.front();
}

// The "--base-url" value, else the default marketplace endpoint.
std::string base_url(const Args& args) { return option_value(args, "--base-url").value_or(kDefaultBaseUrl); }

// Serves install, search and info. publish and remove, which change the registry, call
// open_for_update instead.
Result<registry::RegistryStore> open_store() {
    return registry::RegistryStore::open(registry::default_registry_root());
}

// The plugin directory defaults to the current one, and without --sign the key stays unset.
Result<std::string> cmd_publish(const Args& args) {
    std::filesystem::path plugin_dir = current_dir_or_dot();
    if (auto v = option_value(args, "--plugin-dir")) plugin_dir = *v;
    std::optional<std::filesystem::path> key;
    if (auto v = option_value(args, "--sign")) key = *v;
    auto store = registry::RegistryStore::open_for_update(registry::default_registry_root());
    if (!store) return std::move(store).error();
    auto result = publish::publish_plugin(*store, plugin_dir, key);
    if (!result) {
        // Opening for update can create the registry's directories; a publish that fails takes
        // them away again, so that it leaves no empty registry behind.
        store->remove_created_directories();
        return std::move(result).error();
    }
    return "Published " + result->name + " v" + result->version + " to local registry\n";
}

// The name is checked before any store is opened, so a usage error touches nothing. A version that
// was not given is passed on as nullopt, leaving the choice to the install function.
Result<std::string> cmd_install(const Args& args) {
    auto name = first_positional(args);
    if (!name)
        return Error(
            "Usage: kq-registry install <name> [--version <ver>] [--project-dir <path>] "
            "[--remote] [--base-url <url>]");
    auto version = option_value(args, "--version");
    std::filesystem::path project_dir = current_dir_or_dot();
    if (auto v = option_value(args, "--project-dir")) project_dir = *v;
    // The remote branch returns before the local registry is opened, so it does not depend on that
    // registry being readable.
    if (has_flag(args, "--remote")) {
        auto result = install::install_plugin_remote(base_url(args), *name, version, project_dir);
        if (!result) return std::move(result).error();
        return "Installed " + result->name + " v" + result->version + " into " + result->path + "\n";
    }
    auto store = open_store();
    if (!store) return std::move(store).error();
    auto result = install::install_plugin(*store, *name, version, project_dir);
    if (!result) return std::move(result).error();
    return "Installed " + result->name + " v" + result->version + " into " + result->path + "\n";
}

// Serves both "search" and "list", so "list chess" filters just as "search chess" does.
Result<std::string> cmd_search(const Args& args) {
    const bool json = has_flag(args, "--json");
    if (has_flag(args, "--remote")) {
        // Refused before the request is made, so the unsupported combination costs no network
        // access.
        if (json) return Error("Remote search does not support --json output");
        auto plugins = remote::remote_search(base_url(args), first_positional(args));
        if (!plugins) return std::move(plugins).error();
        return remote::format_remote_table(*plugins);
    }
    auto query = first_positional(args);
    auto store = open_store();
    if (!store) return std::move(store).error();
    auto selection = search::search_plugins(*store, query);
    if (json) return search::format_json(selection) + "\n";
    return search::format_table(selection);
}

// The plugin is chosen by --id alone; a name on the command line is not looked at. --remote is not
// needed either, since this command has no local form.
Result<std::string> cmd_versions(const Args& args) {
    auto id = parse_plugin_id(args);
    if (!id) return std::move(id).error();
    auto versions = remote::remote_versions(base_url(args), *id);
    if (!versions) return std::move(versions).error();
    if (versions->empty()) return std::string("No version history.\n");
    std::string out;
    // A missing date or changelog shows as "-", which keeps three parts on each line.
    for (const auto& v : *versions)
        out += "v" + v.version + "  " + v.published_at.value_or("-") + "  " + v.changelog.value_or("-") + "\n";
    return out;
}

Result<std::string> cmd_sign(const Args& args) {
    auto module = first_positional(args);
    auto key = option_value(args, "--key");
    if (!module || !key) return Error("Usage: kq-registry sign <file.wasm> --key <private.key>");
    return keysign::cmd_sign(*module, *key);
}

// Without a positional the subcommand is "search". The first positional is taken as the
// subcommand, so "catalog chess" reports an unknown subcommand and "catalog search chess" is the
// way to filter. The second is the query for search and list, and the plugin name for versions.
Result<std::string> cmd_catalog(const Args& args) {
    const Args positional = positional_args(args);
    const std::string subcommand = positional.empty() ? "search" : positional[0];
    std::optional<std::string> second;
    if (positional.size() > 1) second = positional[1];
    // The catalog loads before the subcommand is looked at.
    auto loaded = catalog::Catalog::load(catalog::bundled_catalog_path());
    // Because of that order, a damaged catalog file is reported even when the subcommand is
    // unknown or lacks its name.
    if (!loaded) return std::move(loaded).error();
    // The selection points into loaded, so it has to be formatted before this function returns.
    if (subcommand == "search" || subcommand == "list") return catalog::format_table(loaded->search(second));
    if (subcommand == "versions") {
        if (!second) return Error("Usage: kq-registry catalog versions <plugin-name>");
        auto history = loaded->version_history(*second);
        // An unknown name is an ordinary answer here and not an Error, so the exit status is 0.
        if (history.empty()) return "No version history for '" + *second + "'.\n";
        std::string out;
        for (const auto* entry : history)
            out += "v" + entry->version + "  " + entry->published_at + "  " + entry->author + "\n";
        return out;
    }
    return Error("kq-registry catalog: unknown subcommand '" + subcommand +
                 "'\n\nAvailable: search, list, versions <name>");
}

}  // namespace

// Gathers what is neither an option nor an option's value. From "chess --version 1.2 --json -x" it
// keeps "chess" and "-x": --version takes 1.2 with it, --json is dropped for its two dashes, and a
// single dash does not make an option.
Args positional_args(const Args& args) {
    Args out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (is_value_option(arg)) {
            // A value option at the very end has nothing to skip, and nothing follows it, so the
            // scan is over.
            if (i + 1 >= args.size()) break;
            ++i;  // its value goes with it, whatever it looks like
            continue;
        }
        if (arg.size() >= 2 && arg.compare(0, 2, "--") == 0) continue;
        out.push_back(arg);
    }
    return out;
}

// The first occurrence decides, and a later repeat is not consulted. The argument after it is the
// value even when it starts with dashes. An option in last place gives nullopt, which callers
// cannot tell from an absent option.
std::optional<std::string> option_value(const Args& args, std::string_view option) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != option) continue;
        if (i + 1 >= args.size()) return std::nullopt;
        return args[i + 1];
    }
    return std::nullopt;
}

// The whole argument must match, so "--json=1" does not switch on --json.
bool has_flag(const Args& args, std::string_view flag) {
    for (const auto& arg : args)
        if (arg == flag) return true;
    return false;
}

// Shared by versions and remote info, which look plugins up by number and not by name. The error
// for a malformed number quotes the given text and adds the reason from parse_count.
Result<std::uint64_t> parse_plugin_id(const Args& args) {
    auto value = option_value(args, "--id");
    if (!value) return Error("Missing required --id <n> for remote plugin lookup");
    auto id = support::parse_count(*value);
    if (!id) return Error("Invalid plugin id '" + *value + "': " + id.error().message());
    return *id;
}

// The text ends without a newline, and both places in main that print it add one.
std::string help_text() {
    std::string text =
        "kq-registry — Local plugin registry for the Zandrel Engine\n"
        "\n"
        "USAGE:\n"
        "    kq-registry <COMMAND> [OPTIONS]\n"
        "\n"
        "COMMANDS:\n"
        "    publish    Publish a plugin to the local registry\n"
        "    install    Install a plugin from the local registry or remote marketplace\n"
        "    search     Search the local plugin registry\n"
        "    list       List all plugins in the registry\n"
        "    info       Show details for a plugin\n"
        "    versions   List version history for a remote plugin\n"
        "    remove     Remove a plugin from the registry\n"
        "    keygen     Generate an Ed25519 signing keypair\n"
        "    sign       Sign a .wasm plugin file\n"
        "    verify     Verify a plugin signature\n"
        "    catalog    Show the Kestrowan Marketplace catalog (registry.json)\n"
        "    help       Print this help\n"
        "\n"
        "PUBLISH:\n"
        "    kq-registry publish [--plugin-dir <path>] [--sign <private.key>]\n"
        "\n"
        "INSTALL:\n"
        "    kq-registry install <name> [--version <ver>] [--project-dir <path>] [--remote] "
        "[--base-url <url>]\n"
        "\n"
        "SEARCH:\n"
        "    kq-registry search [query] [--json] [--remote] [--base-url <url>]\n"
        "\n"
        "INFO:\n"
        "    kq-registry info <name> [--remote] [--base-url <url>] [--id <n>]\n"
        "\n"
        "VERSIONS:\n"
        "    kq-registry versions <name> --id <plugin_id> [--base-url <url>]\n"
        "\n"
        "REMOVE:\n"
        "    kq-registry remove <name> [--version <ver>]\n"
        "\n"
        "KEYGEN:\n"
        "    kq-registry keygen [output-dir]\n"
        "    Generates a new Ed25519 keypair (private.key + public.key).\n"
        "\n"
        "SIGN:\n"
        "    kq-registry sign <file.wasm> --key <private.key>\n"
        "    Signs a .wasm file and prints the hex signature.\n"
        "\n"
        "VERIFY:\n"
        "    kq-registry verify <file.wasm> --signature <hex> --pubkey <public.key>\n"
        "    Verifies a signature against a .wasm file and public key.\n"
        "\n"
        "OPTIONS (for search/install/info/versions):\n"
        "    --remote           Query the remote Kestrowan Marketplace instead of local registry\n"
        "    --base-url <url>   Override the remote base URL (default: ";
    // Spliced in from the constant that base_url falls back on, so the help and the actual default
    // cannot drift apart.
    text += kDefaultBaseUrl;
    text +=
        ")\n"
        "    --id <n>           Plugin ID for remote info/versions lookup";
    return text;
}

Result<std::string> cmd_remove(const Args& args) {
    auto name = first_positional(args);
    if (!name) return Error("Usage: kq-registry remove <name> [--version <ver>]");
    auto version = option_value(args, "--version");
    auto store = registry::RegistryStore::open_for_update(registry::default_registry_root());
    if (!store) return std::move(store).error();
    size_t count = store->remove(*name, version);
    // Nothing matched, so there is nothing to save: directories made by opening are removed again,
    // and the reply is ordinary output with status 0.
    if (count == 0) {
        store->remove_created_directories();
        return "No matching entries found for '" + *name + "'.\n";
    }
    // The count is reported only once the save has succeeded; a failed save becomes the command's
    // error.
    if (auto st = store->save(); !st) return std::move(st).error();
    return "Removed " + std::to_string(count) + " entr" + (count == 1 ? "y" : "ies") + " for '" +
           *name + "' from index (files not deleted).\n";
}

// The two forms identify the plugin differently: --remote needs --id and ignores a name, while the
// local form needs a name and ignores --id.
Result<std::string> cmd_info(const Args& args) {
    if (has_flag(args, "--remote")) {
        auto id = parse_plugin_id(args);
        if (!id) return std::move(id).error();
        auto plugin = remote::remote_info(base_url(args), *id);
        if (!plugin) return std::move(plugin).error();
        // The version list is a second request. If it fails, the details already fetched are
        // dropped and only the error is shown.
        auto versions = remote::remote_versions(base_url(args), *id);
        if (!versions) return std::move(versions).error();
        return remote::format_remote_info(*plugin, *versions);
    }
    auto name = first_positional(args);
    if (!name) return Error("Usage: kq-registry info <name>");
    auto store = open_store();
    if (!store) return std::move(store).error();
    const auto* entry = store->find_latest(*name);
    // Unlike remove, which answers an unknown name with ordinary output, info treats it as an
    // error and so ends with status 1.
    if (entry == nullptr) return Error("Plugin '" + *name + "' not found in registry");
    return search::format_info(*entry) + "\n";
}

// The output directory is the first positional, or the current directory when there is none.
Result<std::string> cmd_keygen(const Args& args) {
    std::filesystem::path dir = current_dir_or_dot();
    if (auto first = first_positional(args)) dir = *first;
    return keysign::cmd_keygen(dir);
}

Result<std::string> cmd_verify_wasm(const Args& args) {
    auto module = first_positional(args);
    auto signature = option_value(args, "--signature");
    auto pubkey = option_value(args, "--pubkey");
    // All three parts are required, and one usage message covers whichever is missing.
    if (!module || !signature || !pubkey)
        return Error(
            "Usage: kq-registry verify <file.wasm> --signature <hex> --pubkey <public.key>");
    return keysign::cmd_verify(*module, *signature, *pubkey);
}

// Output is collected as a string before anything is printed, so a command that fails leaves
// standard output empty. No arguments at all prints the help with status 0. That check also has to
// come first because front() and begin() + 1 below need at least one argument.
int main(const Args& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        out << help_text() << '\n';
        return 0;
    }
    const std::string& command = args.front();
    const Args rest(args.begin() + 1, args.end());
    Result<std::string> result = std::string();
    if (command == "help" || command == "--help" || command == "-h") {
        result = help_text() + "\n";
    } else if (command == "publish") {
        result = cmd_publish(rest);
    } else if (command == "install") {
        result = cmd_install(rest);
    } else if (command == "search" || command == "list") {
        result = cmd_search(rest);
    } else if (command == "info") {
        result = cmd_info(rest);
    } else if (command == "versions") {
        result = cmd_versions(rest);
    } else if (command == "remove") {
        result = cmd_remove(rest);
    } else if (command == "keygen") {
        result = cmd_keygen(rest);
    } else if (command == "sign") {
        result = cmd_sign(rest);
    } else if (command == "verify") {
        result = cmd_verify_wasm(rest);
    } else if (command == "catalog") {
        result = cmd_catalog(rest);
    } else {
        // Returns at once with its own two-part message instead of going through the error branch
        // below.
        err << "kq-registry: unknown command '" << command
            << "'\n\nRun `kq-registry help` for usage.\n";
        err.flush();
        return 1;
    }
    if (!result) {
        // Joins the error's message with the context added on its way up, such as the "reading
        // catalog" note from Catalog::load, into one line.
        err << "kq-registry: " << result.error().joined(": ") << '\n';
        err.flush();
        return 1;
    }
    out << *result;
    out.flush();
    return 0;
}

}  // namespace kq::registry

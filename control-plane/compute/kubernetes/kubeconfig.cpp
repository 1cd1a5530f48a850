/*
 * Merges the kubeconfig files the environment points at into one checked KubeconfigConnection,
 * then derives the proxy and the impersonation headers a client of that connection uses.
 * load_kubeconfig follows the chosen context to its cluster and user, loads certificates and keys
 * into memory, and resolves relative paths against the file that defined the entry. kube_proxy_for
 * takes the loaded connection and relies on its server already being an https URL.
 * impersonation_headers expects an Impersonation with a user, which the loader guarantees for
 * those it returns. Nothing is kept between calls, so each load reads the environment and the
 * files afresh.
 */
#include "compute/kubernetes/kubeconfig.hpp"

#include <yaml-cpp/yaml.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "portable/base64.hpp"
#include "sigv4.hpp"

namespace quvela::compute::kubernetes {
namespace fs = std::filesystem;
namespace {

// One named entry (a cluster, user or context) and the directory of the
// file that defined it, against which its relative paths are read.
struct Entry {
    // A YAML::Node is a handle onto a shared tree, so this copy keeps the parsed content alive
    // after read_all has let go of the document.
    YAML::Node body;
    // The path of the file itself; resolve takes its parent directory.
    fs::path file;
};

// The three maps are separate name spaces, so a cluster, a user and a context may share a name.
// They are filled in file order and an entry already present is never replaced.
struct Merged {
    std::string current_context;
    std::map<std::string, Entry> clusters, users, contexts;
};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Being noreturn, it lets callers use a value straight after the check that guards it. Messages
// name fields, entries and files but must not carry tokens, keys or passwords, since Shown marks
// text meant to be seen.
[[noreturn]] void config_fail(const std::string& message) { throw Shown<RuntimeError>("Kubernetes " + message); }

// A text field of a mapping; absent or null reads as empty. A field that is
// not text fails without showing its value.
std::string text_field(const YAML::Node& map, const char* name, const std::string& where) {
    // The map is const, so looking up a missing key yields an undefined node and does not insert
    // one.
    const YAML::Node value = map[name];
    if (!value || value.IsNull()) return {};
    if (!value.IsScalar()) config_fail(where + " has a " + name + " that is not text");
    // The scalar comes back as written, with no type conversion: as-uid: 1000 reads as the text
    // "1000".
    return value.Scalar();
}

// Absent or null reads as false. Other spellings yaml-cpp knows, such as yes and on, count as
// true, while a word it cannot decode fails rather than passing for false.
bool bool_field(const YAML::Node& map, const char* name, const std::string& where) {
    const YAML::Node value = map[name];
    if (!value || value.IsNull()) return false;
    bool out = false;
    if (!value.IsScalar() || !YAML::convert<bool>::decode(value, out))
        config_fail(where + " has a " + name + " that is not true or false");
    return out;
}

// Turns a FileError into an empty optional so that the caller can report the failure with its own
// context; other exceptions pass through.
std::optional<std::string> read_file(const fs::path& path) {
    try {
        return files::read_file(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// Adds the named entries of one list of one file to the merged map. Because the first definition
// wins, the calls must follow the order of the path list.
void merge_list(const YAML::Node& document, const char* list, const char* body_key, const fs::path& file,
                std::map<std::string, Entry>& into) {
    const YAML::Node entries = document[list];
    if (!entries || entries.IsNull()) return;
    const std::string where = "kubeconfig " + file.string();
    if (!entries.IsSequence()) config_fail(where + " has " + list + " that are not a list");
    // The set belongs to this one file: a name repeated within it is an error, while a name
    // already known from an earlier file is ordinary merging.
    std::set<std::string> seen;
    for (const YAML::Node& entry : entries) {
        if (!entry.IsMap()) config_fail(where + " has " + list + " that are not named entries");
        const std::string name = text_field(entry, "name", where);
        if (name.empty()) config_fail(where + " has an entry of " + list + " without a name");
        if (!seen.insert(name).second) config_fail(where + " names " + in_quotes(name) + " twice among its " + list);
        // A missing or null body is accepted here and stored as an empty mapping, so that later
        // field lookups find nothing and report the missing field by name.
        YAML::Node body = entry[body_key];
        if (body && !body.IsNull() && !body.IsMap())
            config_fail(where + " has " + list + " entry " + in_quotes(name) + " whose " + body_key + " is not a mapping");
        // The first file to name an entry keeps it whole; later files add
        // nothing to it.
        into.try_emplace(name, Entry{body && body.IsMap() ? body : YAML::Node(YAML::NodeType::Map), file});
    }
}

// Reads the files in list order and merges them. A file that does not exist is passed over, but
// one that exists and cannot be read or parsed stops the load, since skipping it could silently
// select another cluster or user.
Merged read_all(const process::Environment& environment) {
    const auto paths = kubeconfig_paths(environment);
    if (paths.empty()) config_fail("configuration was not found: neither KUBECONFIG nor HOME is set");
    Merged merged;
    bool any = false;
    for (const fs::path& path : paths) {
        std::error_code error;
        if (!fs::exists(path, error)) continue;  // missing files of the list are skipped, as kubectl does
        const auto text = read_file(path);
        if (!text) config_fail("kubeconfig " + path.string() + " could not be read");
        // Set before parsing, so an empty file counts as found; the load then fails later for want
        // of a context and not with a message that no file exists.
        any = true;
        YAML::Node document;
        try {
            document = YAML::Load(*text);
        } catch (const YAML::Exception& parse) {
            // The mark only: the message may quote the file's content.
            config_fail("kubeconfig " + path.string() + " is not valid YAML (line " + std::to_string(parse.mark.line + 1) +
                 ", column " + std::to_string(parse.mark.column + 1) + ")");
        }
        // An empty file, or one holding only comments, parses to a null document and contributes
        // nothing.
        if (!document || document.IsNull()) continue;
        if (!document.IsMap()) config_fail("kubeconfig " + path.string() + " is not a mapping");
        const std::string where = "kubeconfig " + path.string();
        // The first file with a non-empty current-context decides. If the first file leaves it out
        // and the second says "dev", the result is "dev", whatever a third one says.
        if (merged.current_context.empty()) merged.current_context = text_field(document, "current-context", where);
        merge_list(document, "clusters", "cluster", path, merged.clusters);
        merge_list(document, "users", "user", path, merged.users);
        merge_list(document, "contexts", "context", path, merged.contexts);
    }
    if (!any) {
        // Without KUBECONFIG the single path can only be the default below HOME, so the message
        // can name that file.
        if (paths.size() == 1 && !process::find_variable(environment, "KUBECONFIG"))
            config_fail("configuration was not found: " + paths.front().string() + " does not exist and KUBECONFIG is not set");
        config_fail("configuration was not found: none of the files KUBECONFIG names exists");
    }
    return merged;
}

// Joins a relative path to the directory of the defining file, not to the working directory. For
// the file /home/a/.kube/config, "../pki/ca.pem" becomes /home/a/pki/ca.pem. The ".." is removed
// by text alone, without looking at symbolic links.
fs::path resolve(const std::string& path, const fs::path& file) {
    const fs::path given(path);
    return given.is_absolute() ? given : (file.parent_path() / given).lexically_normal();
}

// The -data field decoded, else the file's content, else nothing.
std::optional<std::string> data_or_file(const YAML::Node& body, const std::string& field, const fs::path& file,
                                        const std::string& where) {
    // Inline data takes precedence: when it is present, the plain field is not looked at, so a
    // stale file path beside it does no harm.
    const std::string data = text_field(body, (field + "-data").c_str(), where);
    if (!data.empty()) {
        // Base64 as Go decodes a -data field: line breaks are skipped.
        auto decoded = base64_decode(data, Base64Alphabet::standard, Base64LineBreaks::skipped);
        if (!decoded) config_fail(where + " has a " + field + "-data that is not Base64");
        return decoded;
    }
    const std::string path = text_field(body, field.c_str(), where);
    // Neither form is given. This is not an error here; the caller decides whether the value is
    // required, as with the certificate and key pair.
    if (path.empty()) return std::nullopt;
    const fs::path resolved = resolve(path, file);
    auto content = read_file(resolved);
    // A file that is named but unreadable fails the load, so that the connection does not quietly
    // go on without its authority or credentials.
    if (!content) config_fail(where + " names a " + field + " file " + resolved.string() + " that could not be read");
    return content;
}

// Checks and copies the description of a credential plugin; nothing is run here. Failing at load
// time reports an unusable plugin before a request depends on it.
ExecPlugin read_exec(const YAML::Node& exec, const fs::path& file, const std::string& where) {
    if (!exec.IsMap()) config_fail(where + " has an exec entry that is not a mapping");
    ExecPlugin plugin;
    plugin.api_version = text_field(exec, "apiVersion", where);
    // An absent apiVersion reads as empty and is refused like an unknown one.
    if (plugin.api_version != "client.authentication.k8s.io/v1" &&
        plugin.api_version != "client.authentication.k8s.io/v1beta1")
        config_fail(where + " has an exec credential plugin of apiVersion " + in_quotes(plugin.api_version) +
             "; client.authentication.k8s.io/v1 and v1beta1 are supported");
    // A bare name such as "get-token" is kept unchanged, while "./bin/get-token" becomes an
    // absolute path if the kubeconfig's own path is absolute.
    plugin.command = text_field(exec, "command", where);
    if (plugin.command.empty()) config_fail(where + " has an exec credential plugin without a command");
    // A command with a separator is a path, relative to the file's directory.
    if (plugin.command.find('/') != std::string::npos) plugin.command = resolve(plugin.command, file).string();
    if (const YAML::Node args = exec["args"]; args && !args.IsNull()) {
        if (!args.IsSequence()) config_fail(where + " has exec args that are not a list");
        for (const YAML::Node& arg : args) {
            // Numbers and booleans are scalars too and pass as their written text; only nested
            // lists, mappings and nulls are refused.
            if (!arg.IsScalar()) config_fail(where + " has an exec argument that is not text");
            plugin.args.push_back(arg.Scalar());
        }
    }
    if (const YAML::Node env = exec["env"]; env && !env.IsNull()) {
        if (!env.IsSequence()) config_fail(where + " has an exec env that is not a list");
        for (const YAML::Node& entry : env) {
            if (!entry.IsMap()) config_fail(where + " has an exec env entry that is not a name and a value");
            const std::string name = text_field(entry, "name", where);
            // An environment entry has the form NAME=value, so a "=" inside the name would move
            // the boundary between the two. An empty value is allowed.
            if (name.empty() || name.find('=') != std::string::npos)
                config_fail(where + " has an exec env entry without a usable name");
            plugin.env.emplace_back(name, text_field(entry, "value", where));
        }
    }
    plugin.install_hint = text_field(exec, "installHint", where);
    plugin.provide_cluster_info = bool_field(exec, "provideClusterInfo", where);
    // The control plane has no terminal to offer a plugin that insists on one.
    if (text_field(exec, "interactiveMode", where) == "Always")
        config_fail(where + " has an exec credential plugin that needs an interactive terminal (interactiveMode Always), "
                     "which the control plane does not have");
    return plugin;
}

// A value that an HTTP header can carry: no control character but the tab.
bool header_safe(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Without the cast, a platform with signed char would see bytes from 0x80 up as negative,
        // hence below 0x20, and UTF-8 text would be refused.
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// Absent, null and empty lists all give an empty vector, so callers cannot tell them apart.
std::vector<std::string> text_list(const YAML::Node& map, const char* name, const std::string& where) {
    std::vector<std::string> out;
    const YAML::Node list = map[name];
    if (!list || list.IsNull()) return out;
    if (!list.IsSequence()) config_fail(where + " has an " + name + " that is not a list");
    for (const YAML::Node& item : list) {
        if (!item.IsScalar()) config_fail(where + " has an " + name + " entry that is not text");
        out.push_back(item.Scalar());
    }
    return out;
}

// Gathers the as fields of a user entry. Returns nothing when none is set, and fails when the
// others are set without a user, so a returned Impersonation has a non-empty user.
std::optional<Impersonation> read_impersonation(const YAML::Node& u, const std::string& where) {
    Impersonation out;
    out.user = text_field(u, "as", where);
    if (auto uid = text_field(u, "as-uid", where); !uid.empty()) out.uid = uid;
    out.groups = text_list(u, "as-groups", where);
    if (const YAML::Node extra = u["as-user-extra"]; extra && !extra.IsNull()) {
        if (!extra.IsMap()) config_fail(where + " has an as-user-extra that is not a mapping of keys to lists");
        for (const auto& entry : extra) {
            if (!entry.first.IsScalar() || entry.first.Scalar().empty())
                config_fail(where + " has an as-user-extra key that is empty or not text");
            const std::string key = entry.first.Scalar();
            std::vector<std::string> values;
            // A single text is taken as a list of one. A null value leaves the list empty: the key
            // is kept in extra but later produces no header.
            if (entry.second.IsScalar()) {
                values.push_back(entry.second.Scalar());
            } else if (entry.second.IsSequence()) {
                for (const YAML::Node& value : entry.second) {
                    if (!value.IsScalar()) config_fail(where + " has an as-user-extra value that is not text");
                    values.push_back(value.Scalar());
                }
            } else if (!entry.second.IsNull()) {
                config_fail(where + " has an as-user-extra value that is not text");
            }
            out.extra.emplace_back(key, std::move(values));
        }
        // Orders the extras by key, then by values, so that the same settings written in another
        // order give the same result and the same header sequence.
        std::sort(out.extra.begin(), out.extra.end());
    }
    // An extra key without values also counts here, so it needs a user as well; an empty as-groups
    // list does not.
    const bool narrowed = out.uid || !out.groups.empty() || !out.extra.empty();
    if (out.user.empty()) {
        // The API server impersonates groups, a UID or extras only on behalf
        // of a user; sent alone they would be refused on every request.
        if (narrowed)
            config_fail(where + " sets " + (out.uid ? "as-uid" : !out.groups.empty() ? "as-groups" : "as-user-extra") +
                        " without as; Kubernetes impersonates only together with a user, so add as: with the user "
                        "name to act as");
        return std::nullopt;
    }
    // These values become HTTP header values, where a line break would end the header and let the
    // remainder be read as another one. Checking at load time names the field at fault.
    auto check = [&](const std::string& value, const char* field) {
        if (!header_safe(value))
            config_fail(where + " has an " + field + " value with a control character, which an HTTP header cannot "
                                "carry");
    };
    check(out.user, "as");
    if (out.uid) check(*out.uid, "as-uid");
    for (const std::string& group : out.groups) check(group, "as-groups");
    for (const auto& [key, values] : out.extra) {
        check(key, "as-user-extra");
        for (const std::string& value : values) check(value, "as-user-extra");
    }
    return out;
}

}  // namespace

// Lists the files to read, highest precedence first. A non-empty KUBECONFIG replaces the default
// below HOME entirely, even if none of its files exists.
std::vector<fs::path> kubeconfig_paths(const process::Environment& environment) {
    std::vector<fs::path> out;
    if (const std::string* list = process::find_variable(environment, "KUBECONFIG"); list && !list->empty()) {
        std::set<std::string> seen;
        std::size_t start = 0;
        // Empty items are dropped and repeats keep their first place: "a::b:a" gives a, b. The
        // last item sets end to the size, so start becomes size + 1 and the loop ends.
        while (start <= list->size()) {
            std::size_t end = list->find(':', start);
            if (end == std::string::npos) end = list->size();
            std::string item = list->substr(start, end - start);
            if (!item.empty() && seen.insert(item).second) out.emplace_back(item);
            start = end + 1;
        }
        return out;
    }
    if (const std::string* home = process::find_variable(environment, "HOME"); home && !home->empty())
        out.push_back(fs::path(*home) / ".kube" / "config");
    return out;
}

// The lookups run context, cluster, user, because each supplies the name needed for the next.
// Either a fully checked connection is returned or the call throws.
KubeconfigConnection load_kubeconfig(const std::optional<std::string>& context,
                                     const process::Environment& environment) {
    const Merged merged = read_all(environment);
    KubeconfigConnection out;
    // A context passed by the caller overrides current-context, and the files are not changed.
    out.context = context.value_or(merged.current_context);
    if (out.context.empty())
        config_fail("kubeconfig has no current context; set one (kubectl config use-context) or name a context in the "
             "profile");
    const auto found = merged.contexts.find(out.context);
    if (found == merged.contexts.end()) config_fail("kubeconfig has no context " + in_quotes(out.context));
    const std::string context_where = "kubeconfig context " + in_quotes(out.context);
    out.cluster = text_field(found->second.body, "cluster", context_where);
    out.user = text_field(found->second.body, "user", context_where);

    const auto cluster = merged.clusters.find(out.cluster);
    if (out.cluster.empty() || cluster == merged.clusters.end())
        config_fail(context_where + " names the cluster " + in_quotes(out.cluster) + ", which the kubeconfig does not have");
    const std::string cluster_where = "kubeconfig cluster " + in_quotes(out.cluster);
    const YAML::Node& c = cluster->second.body;
    // The https check below also matters to server_host and server_port, which cut off that prefix
    // by its length without testing for it again.
    out.server = text_field(c, "server", cluster_where);
    if (out.server.empty()) config_fail(cluster_where + " has no server");
    // Tokens and keys travel to this server: never in clear.
    if (!out.server.starts_with("https://"))
        config_fail(cluster_where + " has a server that is not an https URL");
    // A server whose certificate is not checked could be anyone.
    if (bool_field(c, "insecure-skip-tls-verify", cluster_where))
        config_fail(cluster_where + " sets insecure-skip-tls-verify, which Quvela refuses: give the cluster's "
                             "certificate-authority instead");
    // Relative paths use the cluster entry's own file; the user entry may come from another file
    // and is resolved against that one.
    out.ca_pem = data_or_file(c, "certificate-authority", cluster->second.file, cluster_where);
    if (auto name = text_field(c, "tls-server-name", cluster_where); !name.empty()) out.tls_server_name = name;
    if (auto proxy = text_field(c, "proxy-url", cluster_where); !proxy.empty()) out.proxy_url = proxy;

    // Returning here leaves the credential and impersonation fields unset, as they all belong to a
    // user entry.
    if (out.user.empty()) return out;  // no credentials: anonymous
    const auto user = merged.users.find(out.user);
    if (user == merged.users.end())
        config_fail(context_where + " names the user " + in_quotes(out.user) + ", which the kubeconfig does not have");
    const std::string user_where = "kubeconfig user " + in_quotes(out.user);
    const YAML::Node& u = user->second.body;
    // Refused even when other credentials stand beside it. The name is only for the message and
    // stays empty if the entry is not a mapping.
    if (const YAML::Node provider = u["auth-provider"]; provider && !provider.IsNull()) {
        const std::string name = provider.IsMap() ? text_field(provider, "name", user_where) : std::string();
        config_fail(user_where + " uses the legacy auth-provider " + in_quotes(name) +
             ", which Quvela does not support; configure an exec credential plugin instead");
    }
    if (!text_field(u, "username", user_where).empty() || !text_field(u, "password", user_where).empty())
        config_fail(user_where + " uses a username and password, which Quvela does not support; use a client "
                          "certificate, a token or an exec credential plugin");
    out.client_certificate_pem = data_or_file(u, "client-certificate", user->second.file, user_where);
    out.client_key_pem = data_or_file(u, "client-key", user->second.file, user_where);
    // A client certificate can be used in TLS only together with its private key, so both or
    // neither must be present.
    if (out.client_certificate_pem.has_value() != out.client_key_pem.has_value())
        config_fail(user_where + " has a client certificate without its key, or a key without its certificate");
    // Token, token file and plugin do not exclude one another here: each one set is carried over,
    // and the choice is left to the user of the connection. The token file is recorded by path and
    // not read.
    if (auto token = text_field(u, "token", user_where); !token.empty()) out.token = token;
    if (auto file = text_field(u, "tokenFile", user_where); !file.empty())
        out.token_file = resolve(file, user->second.file);
    if (const YAML::Node exec = u["exec"]; exec && !exec.IsNull()) out.exec = read_exec(exec, user->second.file, user_where);
    out.impersonate = read_impersonation(u, user_where);
    return out;
}

namespace {

// Tells which bytes may stand unescaped in a header name. The percent sign is left out although
// HTTP allows it there, because it introduces an escape and must itself be written as %25.
bool token_byte(unsigned char b) {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
    return std::string_view("!#$&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
}

// The user information of a URL as written: "%XX" read as its byte.
std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The host of an https server URL, without brackets.
std::string server_host(const std::string& server) {
    std::string_view rest = std::string_view(server).substr(std::string_view("https://").size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

unsigned server_port(const std::string& server) {
    std::string_view rest = std::string_view(server).substr(std::string_view("https://").size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const auto close = rest.rfind(']');
    const auto colon = rest.rfind(':');
    // A last colon that lies before the closing bracket is part of an IPv6 address and not a port
    // separator, so "[::1]" gives 443 and "[::1]:6443" gives 6443.
    if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return 443;
    try {
        return static_cast<unsigned>(std::stoul(std::string(rest.substr(colon + 1))));
    } catch (const std::exception&) {
        return 443;
    }
}

// Decides from the text alone, without a name lookup: a name that merely resolves to a loopback
// address does not count.
bool loopback(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    return !error && address.is_loopback();
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether one NO_PROXY entry exempts host:port: "*"; an address or a CIDR
// block; a name, which covers its subdomains too (a leading "." only the
// subdomains); each optionally with ":PORT".
bool exempts(std::string entry, const std::string& host, unsigned port) {
    if (entry == "*") return true;
    if (entry.empty()) return false;
    std::optional<unsigned> entry_port;
    // A port after a name or an IPv4 address or a bracketed IPv6 one.
    if (const auto colon = entry.rfind(':'); colon != std::string::npos &&
                                             (entry.front() == '[' || entry.find(':') == colon)) {
        // In "[::1]" the last colon is inside the brackets and is followed by "1]", which is not
        // all digits, so no port is taken. "[::1]:8443" gives port 8443 and leaves "[::1]".
        const std::string digits = entry.substr(colon + 1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && digits.size() <= 5) {
            entry_port = static_cast<unsigned>(std::stoul(digits));
            entry.erase(colon);
        }
    }
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    // An entry without a port covers every port; one with a port covers only that port.
    if (entry_port && *entry_port != port) return false;
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    if (entry.find('/') != std::string::npos) {
        // A block is compared only with a literal address. Host names are not resolved, so a named
        // server never matches a block.
        if (error) return false;
        boost::system::error_code bad;
        if (address.is_v4()) {
            const auto network = boost::asio::ip::make_network_v4(entry, bad);
            return !bad && network.hosts().find(address.to_v4()) != network.hosts().end();
        }
        const auto network = boost::asio::ip::make_network_v6(entry, bad);
        if (bad) return false;
        // Cuts the host address to the block's prefix length and compares the networks:
        // 2001:db8:7::5 under 2001:db8::/32 gives 2001:db8::/32, a match.
        return boost::asio::ip::make_network_v6(address.to_v6(), network.prefix_length()).canonical() ==
               network.canonical();
    }
    boost::system::error_code entry_error;
    const auto entry_address = boost::asio::ip::make_address(entry, entry_error);
    // An entry that is an address matches by value, so different spellings of one IPv6 address are
    // equal. It never goes on to the suffix comparison meant for names.
    if (!entry_error) return !error && entry_address == address;
    const std::string name = lower(host);
    const bool subdomains_only = entry.front() == '.';
    std::string domain = lower(subdomains_only ? entry.substr(1) : entry);
    if (!domain.empty() && domain.front() == '*') domain = domain.substr(domain.front() == '*' && domain.size() > 1 && domain[1] == '.' ? 2 : 1);
    if (!subdomains_only && name == domain) return true;
    // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "myexample.com".
    return name.size() > domain.size() && name.ends_with("." + domain);
}

// Splits a proxy URL into host, port and credentials and builds the form libcurl gets. The origin
// says where the setting came from and stands in for the URL in messages, so that a password in it
// is not shown.
KubeProxy parse_proxy(std::string url, const std::string& origin) {
    auto unusable = [&](const std::string& why) -> void {
        config_fail("cannot use " + origin + ": " + why);
    };
    // Only the start is lowered, for the scheme comparison; the rest must keep its case because it
    // may hold credentials.
    std::string lowered = lower(url.substr(0, std::min<std::size_t>(url.size(), 12)));
    if (url.find("://") == std::string::npos) {
        url = "http://" + url;  // a bare host:port, as Go reads one
        lowered = "http://";
    }
    if (!lowered.starts_with("http://")) {
        const std::string scheme = url.substr(0, url.find("://"));
        unusable("Quvela tunnels through http:// proxies only, and this one is " + scheme +
                 "://; give the proxy's http:// address");
    }
    std::string_view rest = std::string_view(url).substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    KubeProxy out;
    out.origin = origin;
    std::string_view authority = rest;
    // The last "@" ends the user information, so a password may contain one unescaped.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // The split at the first colon comes before decoding, so an escaped colon (%3A) in the
        // user name does not count as the separator.
        const auto colon = info.find(':');
        const std::string user = percent_decode(info.substr(0, colon));
        const std::string password = colon == std::string_view::npos ? "" : percent_decode(info.substr(colon + 1));
        out.authorization = "Basic " + quvela::base64_encode(user + ":" + password);
    }
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) unusable("its address is unreadable");
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') unusable("its address is unreadable");
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) unusable("it names no host");
    // A missing or empty port leaves out.port untouched. At most five digits are accepted, which
    // keeps stoul from overflowing before the range check.
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            unusable("its port is unreadable");
        out.port = static_cast<unsigned>(std::stoul(std::string(port)));
        if (out.port == 0 || out.port > 65535) unusable("its port is unreadable");
    }
    out.host = std::string(host);
    // Only a host taken out of brackets can contain a colon, so this puts back the brackets
    // removed above.
    const std::string bracketed = out.host.find(':') != std::string::npos ? "[" + out.host + "]" : out.host;
    // libcurl reads the credentials from the URL as it is written.
    out.curl_url = "http://" + std::string(rest.substr(0, rest.size() - authority.size())) + bracketed + ":" +
                   std::to_string(out.port);
    return out;
}

}  // namespace

std::optional<KubeProxy> kube_proxy_for(const KubeconfigConnection& connection,
                                        const process::Environment& environment) {
    // The cluster's own proxy-url wins over the environment, and neither the loopback test nor
    // NO_PROXY applies to it.
    if (connection.proxy_url)
        return parse_proxy(*connection.proxy_url, "the proxy-url of kubeconfig cluster " + in_quotes(connection.cluster));
    const std::string host = server_host(connection.server);
    if (loopback(host)) return std::nullopt;
    const std::string* proxy = nullptr;
    std::string name;
    // The upper-case name is tried first, and an empty variable counts as unset. The name found is
    // kept as the origin for error messages.
    for (const char* variable : {"HTTPS_PROXY", "https_proxy"})
        if (const std::string* value = process::find_variable(environment, variable); value && !value->empty()) {
            proxy = value;
            name = variable;
            break;
        }
    if (!proxy) return std::nullopt;
    // Only the first non-empty variable is read: once NO_PROXY has entries, no_proxy is ignored,
    // even if nothing matched.
    for (const char* variable : {"NO_PROXY", "no_proxy"}) {
        const std::string* list = process::find_variable(environment, variable);
        if (!list || list->empty()) continue;
        const unsigned port = server_port(connection.server);
        std::size_t start = 0;
        while (start <= list->size()) {
            std::size_t end = list->find(',', start);
            if (end == std::string::npos) end = list->size();
            std::string entry = list->substr(start, end - start);
            entry.erase(0, entry.find_first_not_of(" \t"));
            // For an entry of blanks only, the line above has emptied it; find_last_not_of then
            // gives npos, which plus one wraps to 0, so this erase is harmless.
            entry.erase(entry.find_last_not_of(" \t") + 1);
            if (exempts(entry, host, port)) return std::nullopt;
            start = end + 1;
        }
        break;
    }
    return parse_proxy(*proxy, name);
}

// Returns a list of pairs and not a map because names repeat: each group and each value of an
// extra key gets its own header. Callers must send them all rather than keep one per name.
std::vector<std::pair<std::string, std::string>> impersonation_headers(const Impersonation& impersonation) {
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("Impersonate-User", impersonation.user);
    if (impersonation.uid) out.emplace_back("Impersonate-Uid", *impersonation.uid);
    for (const std::string& group : impersonation.groups) out.emplace_back("Impersonate-Group", group);
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const auto& [key, values] : impersonation.extra) {
        std::string name = "Impersonate-Extra-";
        // Escapes the bytes a header name cannot hold: "example.com/team" gives the suffix
        // "example.com%2Fteam", since "/" is 0x2F, whose halves index "2" and "F".
        for (const char c : key) {
            const auto b = static_cast<unsigned char>(c);
            if (token_byte(b)) {
                name.push_back(c);
            } else {
                name.push_back('%');
                name.push_back(HEX[b >> 4]);
                name.push_back(HEX[b & 0xf]);
            }
        }
        for (const std::string& value : values) out.emplace_back(name, value);
    }
    return out;
}

}  // namespace quvela::compute::kubernetes

/*
 * Turns a kubeconfig context into authenticated HTTPS calls to its API server. The factory loads a
 * context on first use and hands the same client to each API group made for it, unless a fresh one
 * is asked for. A group puts its prefix before the call's path; the client then adds the base URL,
 * the query, a bearer token and the impersonation headers. The token comes from an exec credential
 * plugin, else a token file, else the kubeconfig itself, and is kept under the client's mutex. A
 * 401 marks that state as stale, so the next call, not the failed one, fetches the token anew.
 */
#include "compute/kubernetes/client_factory.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "portable/base64.hpp"
#include "sigv4.hpp"

namespace quvela::compute::kubernetes {
namespace {

// A token file is read again at most this often (kubectl's period): a
// rotated projected token is picked up within it.
constexpr std::int64_t TOKEN_FILE_PERIOD_MICROS = 60'000'000;

// Does not return, so code after a failed check may use the checked value without a branch of its
// own.
[[noreturn]] void api_fail(const std::string& message) { throw Shown<RuntimeError>("Kubernetes " + message); }

std::string as_quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Token files commonly end in a newline, which must not get into the Authorization header: "
// file-token\n" becomes "file-token".
std::string trim_space(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    // Text of blanks alone comes back empty, which bearer_token treats like a file that could not
    // be read.
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// A "/" is encoded as well, so "a/b" becomes "a%2Fb"; api_path relies on this to keep a name
// inside its segment.
std::string percent_encode(std::string_view text) { return signing::uri_encode(text, false); }

// Without an expiry the token is used until the server refuses it with 401.
struct ExecAnswer {
    std::string token;
    std::optional<Time> expires;
};

// Runs the plugin once and checks its answer in steps, throwing at the first one that fails.
// connection.exec must be set, as it is dereferenced unchecked. bearer_token calls this with its
// mutex held, so other calls of the same client wait while the plugin runs.
ExecAnswer run_exec_plugin(const KubeconfigConnection& connection, const process::Environment& variables) {
    const ExecPlugin& plugin = *connection.exec;
    const std::string named = "exec credential plugin " + as_quoted(plugin.command) + " of user " +
                              as_quoted(connection.user);
    JsonObject spec{{"interactive", Json(false)}};
    if (plugin.provide_cluster_info) {
        JsonObject cluster{{"server", Json(connection.server)}};
        if (connection.tls_server_name) cluster.emplace_back("tls-server-name", Json(*connection.tls_server_name));
        // The connection holds the decoded PEM, while this field carries Base64, so the CA is
        // encoded again.
        if (connection.ca_pem) cluster.emplace_back("certificate-authority-data", Json(quvela::base64_encode(*connection.ca_pem)));
        spec.emplace_back("cluster", Json(std::move(cluster)));
    }
    const Json info = Json::object(
        {{"apiVersion", Json(plugin.api_version)}, {"kind", Json("ExecCredential")}, {"spec", Json(std::move(spec))}});

    process::Options options;
    options.executable = plugin.command;
    options.arguments = plugin.args;
    options.environment = variables;
    for (const auto& [name, value] : plugin.env) process::set_variable(*options.environment, name, value);
    // Set last, after the user's variables and the plugin's own entries, so that neither of them
    // decides what the plugin reads here.
    process::set_variable(*options.environment, "KUBERNETES_EXEC_INFO", write_json(info, JsonFormat::compact_utf8()));
    // No terminal: the plugin must not wait for input. Its standard error
    // may hold what the user's tooling prints about accounts: not kept.
    options.standard_output = process::Stream::pipe();
    // A plugin may be a script that starts further processes; in a group of their own they can be
    // signalled together.
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    limits.time_limit = EXEC_PLUGIN_TIME_LIMIT;
    limits.max_output_bytes = EXEC_PLUGIN_OUTPUT_CAP;
    // A plugin that prints without end is stopped for its output at 1 MiB instead of running on to
    // the time limit.
    limits.end_when_capped = true;
    process::Completed done;
    try {
        done = process::run(options, limits);
    } catch (const FileError&) {
        api_fail(named + " could not be started" + (plugin.install_hint.empty() ? "" : ": " + plugin.install_hint));
    }
    // Both limits are checked before the exit status, since the status of a process that was
    // stopped from outside says nothing about the plugin's own result.
    if (done.timed_out) api_fail(named + " did not finish in time");
    if (done.capped) api_fail(named + " printed more than its output limit");
    if (done.exit_status != 0) api_fail(named + " failed with exit status " + std::to_string(done.exit_status));
    Json answer;
    try {
        answer = parse_json(done.output);
    } catch (const Error&) {
        // The parser's error is replaced rather than passed on, so that no piece of the output can
        // travel in its text.
        api_fail(named + " did not print an ExecCredential as JSON");
    }
    // Nothing of the answer is quoted below: it holds the token.
    auto text_at = [](const Json* object, std::string_view name) -> std::string {
        // A null object, a missing member and a value that is no string all give an empty text, so
        // the checks below need one comparison each. A token given as the number 42 thus ends as
        // "answered no token".
        const Json* value = object && object->is_object() ? object->find(name) : nullptr;
        return value && value->is_string() ? value->as_string() : std::string();
    };
    if (text_at(&answer, "kind") != "ExecCredential") api_fail(named + " did not print an ExecCredential");
    // The answer must use the very version the kubeconfig configured: with v1beta1 configured, an
    // answer in v1 is refused even if it holds a token.
    if (text_at(&answer, "apiVersion") != plugin.api_version)
        api_fail(named + " answered another apiVersion than " + plugin.api_version);
    const Json* status = answer.is_object() ? answer.find("status") : nullptr;
    if (!status || !status->is_object()) api_fail(named + " answered no status");
    // Refused even when a token comes along with the certificate, so that half of the credentials
    // is not dropped silently.
    if (!text_at(status, "clientCertificateData").empty() || !text_at(status, "clientKeyData").empty())
        api_fail(named + " answered a client certificate; Quvela takes tokens from exec credential plugins");
    ExecAnswer out;
    out.token = text_at(status, "token");
    if (out.token.empty()) api_fail(named + " answered no token");
    // An absent expiry is allowed and leaves the field empty, but one that cannot be read is an
    // error: taken as absent, it would keep the token in use past its end.
    if (const std::string expiration = text_at(status, "expirationTimestamp"); !expiration.empty()) {
        out.expires = parse_rfc3339(expiration);
        if (!out.expires) api_fail(named + " answered an unreadable expirationTimestamp");
    }
    return out;
}

// The reason of a Kubernetes Status reply ("NotFound", "AlreadyExists").
std::optional<std::string> status_reason(long, const https::Headers&, std::string_view body) {
    // Serves failures that are already being reported, so a body that is not JSON, such as a
    // proxy's HTML page, gives no reason instead of a second error hiding the first.
    try {
        const Json status = parse_json(body);
        const Json* reason = status.is_object() ? status.find("reason") : nullptr;
        if (reason && reason->is_string()) return reason->as_string();
    } catch (const Error&) {
    }
    return std::nullopt;
}

struct Server {
    std::string host;  // as written, IPv6 in brackets
    unsigned port = 443;
    std::string path;  // without a trailing "/"
};

Server parse_server(const KubeconfigConnection& connection) {
    std::string_view rest = std::string_view(connection.server).substr(std::string_view("https://").size());
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    Server out;
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto bad = [&] { api_fail("kubeconfig cluster " + as_quoted(connection.cluster) + " has an unusable server URL"); };
    // Refusing an empty authority here is also what makes the call of front() below valid.
    if (authority.empty() || authority.find('@') != std::string_view::npos || path.find_first_of("?#") == 0) bad();
    std::string_view host = authority, port;
    // The colons inside an IPv6 address are no port separator, so the host ends at the bracket:
    // "[fd00::1]:6443" gives "[fd00::1]" and "6443". Behind the bracket only a colon may follow.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) bad();
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') bad();
            port = authority.substr(close + 2);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so an IPv6 address without brackets fails: "fd00::1" leaves
        // ":1" as its port, which is not all digits.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!port.empty()) {
        // At most five digits keep std::stoul from overflowing; 99999 passes here and is refused
        // by the range check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) bad();
        out.port = static_cast<unsigned>(std::stoul(std::string(port)));
        if (out.port == 0 || out.port > 65535) bad();
    }
    out.host = std::string(host);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Without the trailing slash, appending "/api/v1" cannot give a double one; a path of "/"
    // alone becomes empty.
    out.path = std::string(path);
    return out;
}

}  // namespace

std::optional<Time> parse_rfc3339(std::string text) {
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        auto end = dot + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // For ".123456789" the end lies ten places past the dot, so three characters are erased
        // from the seventh place on, leaving ".123456".
        if (end - dot - 1 > 6) text.erase(dot + 7, end - dot - 7);
    }
    try {
        Time parsed = Time::parse(text);
        // A time without a zone names no fixed instant and could not be compared with the clock to
        // tell whether a token has expired.
        if (!parsed.is_aware()) return std::nullopt;
        return parsed;
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Status 0 means that no HTTP answer came, as when the certificate check fails, and is turned into
// nothing rather than returned as a code.
std::optional<long> api_status(const std::exception& error) {
    if (const auto* http = dynamic_cast<const https::ProviderHttpError*>(&error); http && http->status() != 0)
        return http->status();
    return std::nullopt;
}

// Fixes what stays the same for the client's life, so an unusable server URL fails here and not at
// the first call. No token is fetched yet. The parameters are moved from in the initialiser list,
// so the body must read the members instead.
KubernetesApiClient::KubernetesApiClient(KubeconfigConnection connection, KubeconfigEnvironment environment)
    : connection_(std::move(connection)), environment_(std::move(environment)) {
    const Server server = parse_server(connection_);
    https::PeerTls tls;
    tls.ca_pem = connection_.ca_pem;
    tls.certificate_pem = connection_.client_certificate_pem;
    tls.key_pem = connection_.client_key_pem;
    // The certificate's name is a TLS name only: the URL, and so where the
    // token goes, is the kubeconfig's server whatever the name holds.
    tls.server_name = connection_.tls_server_name;
    proxy_ = kube_proxy_for(connection_, environment_.variables);
    tls.proxy = proxy_ ? proxy_->curl_url : std::string();
    if (connection_.impersonate) impersonation_ = impersonation_headers(*connection_.impersonate);
    base_url_ = "https://" + server.host + ":" + std::to_string(server.port) + server.path;
    http_ = std::make_unique<https::Client>(std::move(tls));
}

KubernetesApiClient::~KubernetesApiClient() = default;

// Parses the same stored text as the constructor did, so a server URL that made a client does not
// fail here.
KubernetesApiClient::Endpoint KubernetesApiClient::endpoint() const {
    const Server server = parse_server(connection_);
    Endpoint out;
    out.host = server.host;
    // "[fd00::1]" becomes "fd00::1" for connecting, while the authority below keeps the brackets,
    // without which its port could not be told from the address.
    if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
    out.port = server.port;
    out.path = server.path;
    out.authority = server.host + ":" + std::to_string(server.port);
    out.server_name = connection_.tls_server_name.value_or(out.host);
    return out;
}

// Holds the lock while the plugin runs or the file is read, so calls that wait find the new token
// when their turn comes. The result is a copy and stays valid after the unlock. Nothing means that
// the request goes out without an Authorization header, as with a client certificate.
std::optional<std::string> KubernetesApiClient::bearer_token() const {
    std::lock_guard lock(mutex_);
    if (connection_.exec) {
        // Asked again once the token has expired, as kubectl does.
        if (!exec_token_ || (exec_expires_ && environment_.now() >= *exec_expires_)) {
            // Cleared before the run: if the plugin fails, the exception leaves no old token
            // behind and the next call runs it again.
            exec_token_.reset();
            ExecAnswer answer = run_exec_plugin(connection_, environment_.variables);
            exec_token_ = std::move(answer.token);
            // Overwritten even when the answer has no expiry, or the previous token's would be
            // applied to the new one.
            exec_expires_ = answer.expires;
        }
        return exec_token_;
    }
    if (connection_.token_file) {
        const Time now = environment_.now();
        // The difference is in microseconds: after a read at 12:00:00, a call at 12:00:59 uses the
        // kept token and one at 12:01:00 reads again.
        if (!file_read_at_ || now.micros() - file_read_at_->micros() >= TOKEN_FILE_PERIOD_MICROS) {
            std::string token;
            try {
                token = trim_space(files::read_file(*connection_.token_file));
            } catch (const FileError&) {
            }
            // The last token read stays in use while the file cannot be read.
            if (!token.empty()) {
                file_token_ = std::move(token);
                // Moved forward only by a successful read, so a file that failed is tried again at
                // the next call and not a minute later.
                file_read_at_ = now;
            } else if (!file_token_ && !connection_.token) {
                // Fails only when nothing else can be used: no token read earlier and none written
                // in the kubeconfig.
                api_fail("token file " + connection_.token_file->string() + " of user " +
                     as_quoted(connection_.user) + " could not be read or is empty");
            }
        }
        if (file_token_) return file_token_;
    }
    return connection_.token;
}

// The file's token itself is kept and only its age forgotten: the next call reads the file again
// but can fall back on the old token. A token written in the kubeconfig cannot be renewed and is
// sent again.
void KubernetesApiClient::forget_token() const {
    std::lock_guard lock(mutex_);
    exec_token_.reset();
    file_read_at_.reset();
}

https::Response KubernetesApiClient::send(const ApiCall& call) const {
    https::Request request;
    request.method = call.method;
    // The path is appended as it stands, so names in it must have been escaped before, as api_path
    // does.
    request.url = base_url_ + call.path;
    // The first pair follows "?" and later ones "&", so the pairs a=1 and b=2 give "?a=1&b=2".
    char separator = '?';
    for (const auto& [name, value] : call.query) {
        request.url += separator + percent_encode(name) + "=" + percent_encode(value);
        separator = '&';
    }
    request.headers.emplace_back("Accept", "application/json");
    if (call.body) {
        request.headers.emplace_back("Content-Type", call.content_type);
        request.body = write_json(*call.body, JsonFormat::compact_utf8());
    }
    // Asked for on each request, since the token may have expired or rotated; this can run the
    // plugin, and its failure ends the call before anything is sent.
    if (auto token = bearer_token()) request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.insert(request.headers.end(), impersonation_.begin(), impersonation_.end());
    request.response_cap = call.response_cap;
    request.repeat = call.repeat;
    request.service_code = status_reason;
    // A failure names the method and the path: the namespace, the claim or
    // the object that is missing or denied.
    request.service = "Kubernetes API server";
    try {
        return http_->perform(request);
    } catch (const https::ProviderHttpError& error) {
        // A refused token is asked for again on the next call.
        if (error.status() == 401) forget_token();
        throw;
    }
}

// HTTP failures pass through from send unchanged; only a reply that came but cannot be parsed
// becomes a RuntimeError here.
Json KubernetesApiClient::call(const ApiCall& call) const {
    const https::Response response = send(call);
    try {
        return parse_json(response.body);
    } catch (const Error&) {
        api_fail("API server answered unreadable JSON");
    }
}

std::string api_path(std::initializer_list<std::string_view> segments) {
    std::string path;
    for (const std::string_view segment : segments) {
        path += '/';
        // Dots are unreserved and pass percent_encode unchanged, so these two segments need a case
        // of their own; "..." is an ordinary name and stays.
        if (segment == "." || segment == "..")
            path += segment.size() == 1 ? "%2E" : "%2E%2E";
        else
            path += percent_encode(segment);
    }
    return path;
}

// Takes the call by value, so the prefix goes into a copy and the caller's can be used again. An
// empty path reaches the prefix itself, which is how VersionApi asks for "/version".
Json ApiGroup::call(ApiCall call) const {
    call.path = prefix_ + call.path;
    return client_->call(call);
}

https::Response ApiGroup::send(ApiCall call) const {
    call.path = prefix_ + call.path;
    return client_->send(call);
}

OfficialKubernetesClientFactory::OfficialKubernetesClientFactory(KubeconfigEnvironment environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<const KubernetesApiClient> OfficialKubernetesClientFactory::api_client(
    const KubernetesProfileConfig& config, bool fresh) {
    auto make = [&] {
        return std::make_shared<const KubernetesApiClient>(load_kubeconfig(config.context, environment_.variables),
                                                           environment_);
    };
    // A fresh client touches neither the lock nor the map, so cached() does not count it.
    if (fresh) return make();
    // Held while the kubeconfig loads, so two first calls for one context make one client; calls
    // for other contexts wait as well.
    std::lock_guard lock(mutex_);
    if (auto found = clients_.find(config.context); found != clients_.end()) return found->second;
    auto made = make();
    // Reached only if loading did not throw, so a failure leaves no entry. The key is the
    // profile's own context: one that names the current context and one that names none get
    // separate clients.
    clients_.emplace(config.context, made);
    return made;
}

// The wrapper is new at each call, but the client below it, with its token, is shared.
std::shared_ptr<BatchApi> OfficialKubernetesClientFactory::batch(const KubernetesProfileConfig& config) {
    return std::make_shared<BatchApi>(api_client(config));
}
std::shared_ptr<CoreApi> OfficialKubernetesClientFactory::core(const KubernetesProfileConfig& config, bool fresh) {
    return std::make_shared<CoreApi>(api_client(config, fresh));
}
std::shared_ptr<VersionApi> OfficialKubernetesClientFactory::version(const KubernetesProfileConfig& config) {
    return std::make_shared<VersionApi>(api_client(config));
}
std::shared_ptr<AuthorizationApi> OfficialKubernetesClientFactory::authorization(
    const KubernetesProfileConfig& config) {
    return std::make_shared<AuthorizationApi>(api_client(config));
}

std::size_t OfficialKubernetesClientFactory::cached() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

}  // namespace quvela::compute::kubernetes

#include "compute/cloud/azure/credentials.hpp"

#include <ctime>

#include "compute/cloud/azure/errors.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "https/oauth.hpp"
#include "json.hpp"
#include "sigv4.hpp"

namespace quvela::compute::cloud::azure {
namespace {

std::optional<std::string> variable(const process::Environment& environment, std::string_view name) {
    const std::string* value = process::find_variable(environment, name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

std::string form_value(std::string_view value) { return signing::uri_encode(value, false); }

// A tenant and a scope reach the token URL and the CLI's arguments: their
// own characters only.
bool plain_word(std::string_view text, std::string_view extra) {
    if (text.empty() || text.size() > 256) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos))
            return false;
    return true;
}

std::string authority_of(const process::Environment& variables) {
    std::string host =
        variable(variables, "AZURE_AUTHORITY_HOST").value_or("https://" + std::string(AZURE_AUTHORITY_HOST));
    // A secret or a federated token goes only to a verified HTTPS endpoint.
    if (!host.starts_with("https://") || host.find_first_of("?#@") != std::string::npos)
        throw Shown<RuntimeError>("AZURE_AUTHORITY_HOST must be an HTTPS URL");
    while (host.ends_with("/")) host.pop_back();
    return host;
}

std::optional<std::chrono::system_clock::time_point> epoch_seconds(const Json& value) {
    std::int64_t seconds = 0;
    if (value.is_int64()) {
        seconds = value.as_int64();
    } else if (value.is_string() && !value.as_string().empty() && value.as_string().size() <= 12 &&
               value.as_string().find_first_not_of("0123456789") == std::string::npos) {
        seconds = std::stoll(value.as_string());
    } else {
        return std::nullopt;
    }
    if (seconds <= 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The CLI's older "expiresOn": local time, "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::optional<std::chrono::system_clock::time_point> local_time(const std::string& text) {
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (!end || (*end != '\0' && *end != '.')) return std::nullopt;
    parts.tm_isdst = -1;
    const std::time_t at = std::mktime(&parts);
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    return std::chrono::system_clock::from_time_t(at);
}

constexpr const char* NO_CREDENTIAL =
    "no Microsoft Entra ID credential was found: set AZURE_TENANT_ID, AZURE_CLIENT_ID and AZURE_CLIENT_SECRET "
    "(or AZURE_FEDERATED_TOKEN_FILE), or sign in with \"az login\"";

}  // namespace

EntraCredential::EntraCredential(std::shared_ptr<const https::Client> http, CredentialEnvironment environment)
    : http_(std::move(http)), environment_(std::move(environment)) {}

std::string EntraCredential::access_token(std::string_view scope) {
    std::lock_guard lock(mutex_);
    const std::string key(scope);
    auto found = cached_.find(key);
    if (found == cached_.end() || environment_.now() + REFRESH_BEFORE_EXPIRY >= found->second.expires) {
        Token fresh = fetch(key);
        found = cached_.insert_or_assign(key, std::move(fresh)).first;
    }
    return found->second.value;
}

EntraCredential::Token EntraCredential::fetch(const std::string& scope) {
    if (!plain_word(scope, ":/.-_")) throw ValueError("invalid Microsoft Entra ID scope");
    const auto& variables = environment_.variables;
    // Kinds of credential the environment can name that are not offered:
    // refused by name rather than passed over for another identity.
    for (const char* name : {"AZURE_CLIENT_CERTIFICATE_PATH", "AZURE_USERNAME"})
        if (variable(variables, name))
            throw Shown<RuntimeError>(std::string("the Azure credential that ") + name +
                               " names is not supported; use a client secret, a federated token or \"az login\"");
    const auto tenant = variable(variables, "AZURE_TENANT_ID");
    const auto client_id = variable(variables, "AZURE_CLIENT_ID");
    const auto secret = variable(variables, "AZURE_CLIENT_SECRET");
    const auto token_file = variable(variables, "AZURE_FEDERATED_TOKEN_FILE");
    if ((secret || token_file) && (!tenant || !client_id))
        throw Shown<RuntimeError>("Azure credentials in the environment need AZURE_TENANT_ID and AZURE_CLIENT_ID");
    if (tenant && !plain_word(*tenant, ".-")) throw Shown<RuntimeError>("AZURE_TENANT_ID is not a tenant id or domain");
    const std::string common = "grant_type=client_credentials&client_id=" + form_value(client_id.value_or("")) +
                               "&scope=" + form_value(scope);
    if (secret && client_id && tenant)
        return grant(*tenant, common + "&client_secret=" + form_value(*secret));
    if (token_file && client_id && tenant) {
        // Re-read at every purchase: the platform rotates the file.
        std::string assertion;
        try {
            assertion = files::read_file(*token_file);
        } catch (const FileError&) {
            throw Shown<RuntimeError>("the federated token file that AZURE_FEDERATED_TOKEN_FILE names could not be read");
        }
        while (!assertion.empty() && (assertion.back() == '\n' || assertion.back() == '\r' || assertion.back() == ' '))
            assertion.pop_back();
        if (assertion.empty()) throw Shown<RuntimeError>("the federated token file is empty");
        return grant(*tenant, common + "&client_assertion_type=" + form_value(FEDERATED_ASSERTION_TYPE) +
                                  "&client_assertion=" + form_value(assertion));
    }
    return from_cli(scope);
}

EntraCredential::Token EntraCredential::grant(const std::string& tenant, const std::string& form) {
    const https::OAuthToken token =
        https::grant_oauth_token(*http_, authority_of(environment_.variables) + "/" + tenant + "/oauth2/v2.0/token",
                                 form, oauth_error_code, environment_.now(), "the Microsoft Entra ID token endpoint");
    return {token.value, token.expires};
}

EntraCredential::Token EntraCredential::from_cli(const std::string& scope) {
    const auto& variables = environment_.variables;
    const std::string* path = process::find_variable(variables, "PATH");
    const auto cli = process::find_on_search_path("az", path ? std::optional<std::string>(*path) : std::nullopt);
    if (!cli) throw Shown<RuntimeError>(NO_CREDENTIAL);
    process::Options options;
    options.executable = cli->string();
    options.arguments = {"account", "get-access-token", "--output", "json", "--scope", scope};
    options.environment = variables;
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    limits.time_limit = CLI_TIME_LIMIT;
    limits.max_output_bytes = 256 * 1024;
    const process::Completed done = process::run(options, limits);
    // The CLI's own words may quote a token or an account: not passed on.
    if (done.exit_status != 0)
        throw Shown<RuntimeError>("the Azure CLI gave no access token; sign in with \"az login\"");
    Json answer;
    try {
        answer = parse_json(done.output);
    } catch (const std::exception&) {
        throw Shown<RuntimeError>("the Azure CLI answered unreadable JSON");
    }
    const Json* token = answer.is_object() ? answer.find("accessToken") : nullptr;
    std::optional<std::chrono::system_clock::time_point> expires;
    if (const Json* on = answer.is_object() ? answer.find("expires_on") : nullptr) expires = epoch_seconds(*on);
    if (const Json* on = answer.is_object() ? answer.find("expiresOn") : nullptr; !expires && on && on->is_string())
        expires = local_time(on->as_string());
    if (!token || !token->is_string() || token->as_string().empty() || !expires)
        throw Shown<RuntimeError>("the Azure CLI answered no access token and expiry");
    return {token->as_string(), *expires};
}

}  // namespace quvela::compute::cloud::azure

#include "compute/cloud/gcp/credentials.hpp"

#include "compute/transfer/strict_base64.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>


#include "compute/cloud/gcp/errors.hpp"
#include "errors.hpp"
#include "files.hpp"
#include "https/oauth.hpp"
#include "json.hpp"
#include "sigv4.hpp"

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> variable(const process::Environment& environment, std::string_view name) {
    const std::string* value = process::find_variable(environment, name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// Follows links: key files are often linked in (mounted secrets, a user's
// own links).
std::optional<std::string> read_file(const fs::path& path) {
    try {
        return files::read_file(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// A member that must be a non-empty string.
std::optional<std::string> text(const Json& object, std::string_view name) {
    const Json* value = object.find(name);
    if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
    return value->as_string();
}

// A refresh token or an assertion goes only to a verified HTTPS endpoint.
std::string token_url_of(const Json& file) {
    const Json* named = file.find("token_uri");
    if (!named) return std::string(GOOGLE_TOKEN_URL);
    if (!named->is_string() || !named->as_string().starts_with("https://"))
        throw Shown<RuntimeError>("Google Cloud credentials name a token_uri that is not an HTTPS URL");
    return named->as_string();
}

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string sign_rs256(std::string_view pem_private_key, std::string_view data) {
    const auto unreadable = [] { return RuntimeError("Google Cloud service account private_key could not be read"); };
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size())), &BIO_free);
    if (!bio) throw unreadable();
    // No passphrase callback: a key file's key is never encrypted, and the
    // default callback would prompt on the terminal.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(
            bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
        &EVP_PKEY_free);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw unreadable();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw Shown<RuntimeError>("signing the Google Cloud service account assertion failed");
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw Shown<RuntimeError>("signing the Google Cloud service account assertion failed");
    signature.resize(length);
    return signature;
}

// Form values: every byte but the unreserved ones percent-encoded, as
// request signing encodes a query value.
std::string form_encode(std::string_view value) { return signing::uri_encode(value, false); }

fs::path credentials_file(const process::Environment& variables) {
    if (auto named = variable(variables, "GOOGLE_APPLICATION_CREDENTIALS")) return *named;
    fs::path folder;
    if (auto config = variable(variables, "CLOUDSDK_CONFIG"))
        folder = *config;
    else if (auto home = variable(variables, "HOME"))
        folder = fs::path(*home) / ".config" / "gcloud";
    else
        return {};
    fs::path file = folder / "application_default_credentials.json";
    std::error_code error;
    return fs::is_regular_file(file, error) ? file : fs::path();
}

ApplicationDefaultCredentials::ApplicationDefaultCredentials(std::shared_ptr<const https::Client> http,
                                                             CredentialEnvironment environment)
    : http_(std::move(http)), environment_(std::move(environment)) {}

std::string ApplicationDefaultCredentials::access_token() {
    std::lock_guard lock(mutex_);
    if (!cached_ || environment_.now() + REFRESH_BEFORE_EXPIRY >= cached_->expires) cached_ = fetch();
    return cached_->value;
}

ApplicationDefaultCredentials::Token ApplicationDefaultCredentials::fetch() {
    const fs::path path = credentials_file(environment_.variables);
    if (path.empty())
        throw Shown<RuntimeError>(
            "no Google Cloud Application Default Credentials were found: set "
            "GOOGLE_APPLICATION_CREDENTIALS to a key file or run \"gcloud auth application-default "
            "login\"");
    const auto content = read_file(path);
    if (!content) throw Shown<RuntimeError>("the Google Cloud credentials file could not be read: " + path.string());
    // The file holds secrets: a parser's message could quote them.
    Json file;
    try {
        file = parse_json(*content);
    } catch (const std::exception&) {
        throw Shown<RuntimeError>("the Google Cloud credentials file is not valid JSON: " + path.string());
    }
    if (!file.is_object())
        throw Shown<RuntimeError>("the Google Cloud credentials file is not a JSON object: " + path.string());
    const auto type = text(file, "type");
    if (!type) throw Shown<RuntimeError>("the Google Cloud credentials file names no type: " + path.string());

    if (*type == "authorized_user") {
        auto client_id = text(file, "client_id");
        auto client_secret = text(file, "client_secret");
        auto refresh_token = text(file, "refresh_token");
        if (!client_id || !client_secret || !refresh_token)
            throw Shown<RuntimeError>(
                "Google Cloud authorized_user credentials need client_id, client_secret and "
                "refresh_token");
        return grant(token_url_of(file), "grant_type=refresh_token&client_id=" + form_encode(*client_id) +
                                             "&client_secret=" + form_encode(*client_secret) +
                                             "&refresh_token=" + form_encode(*refresh_token));
    }
    if (*type == "service_account") {
        auto client_email = text(file, "client_email");
        auto private_key = text(file, "private_key");
        if (!client_email || !private_key)
            throw Shown<RuntimeError>("Google Cloud service_account credentials need client_email and private_key");
        const std::string token_url = token_url_of(file);
        JsonObject header{{"alg", "RS256"}, {"typ", "JWT"}};
        if (auto key_id = text(file, "private_key_id")) header.emplace_back("kid", *key_id);
        const auto issued = environment_.now();
        const Json claims = Json::object({
            {"iss", *client_email},
            {"scope", CLOUD_PLATFORM_SCOPE},
            {"aud", token_url},
            {"iat", Json(static_cast<long long>(seconds_since_epoch(issued)))},
            {"exp", Json(static_cast<long long>(seconds_since_epoch(issued + ASSERTION_LIFETIME)))},
        });
        const std::string signing_input = transfer::base64url_unpadded(write_json(Json(header), JsonFormat::compact_utf8())) + "." +
                                          transfer::base64url_unpadded(write_json(claims, JsonFormat::compact_utf8()));
        const std::string assertion = signing_input + "." + transfer::base64url_unpadded(sign_rs256(*private_key, signing_input));
        return grant(token_url, "grant_type=" + form_encode(JWT_BEARER_GRANT) + "&assertion=" + assertion);
    }
    throw Shown<RuntimeError>("Google Cloud credentials of type \"" + *type +
                       "\" are not supported; use authorized_user or service_account credentials");
}

ApplicationDefaultCredentials::Token ApplicationDefaultCredentials::grant(const std::string& token_url,
                                                                          const std::string& form) {
    const https::OAuthToken token = https::grant_oauth_token(*http_, token_url, form, google_service_code,
                                                             environment_.now(), "the Google token endpoint");
    return {token.value, token.expires};
}

}  // namespace quvela::compute::cloud::gcp

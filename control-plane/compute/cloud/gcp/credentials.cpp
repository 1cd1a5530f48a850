/*
 * Turns the Application Default Credentials found in the environment or the gcloud folder into an
 * access token. access_token hands out the token kept in held_; when that needs a new one, fetch
 * finds and parses the file and sign_in picks the exchange by the file's "type". User and service
 * account files go straight to the token endpoint through grant, while external accounts trade a
 * subject token for a federated one. Impersonation is a second step on top: the token of the first
 * sign-in becomes the bearer of a generateAccessToken call. Settings are checked before the
 * exchange that uses them, and failures are thrown as errors that leave secrets out.
 */
#include "compute/cloud/gcp/credentials.hpp"

#include "portable/base64.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>


#include "compute/cloud/gcp/errors.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/lazy_regex.hpp"
#include "portable/encoding.hpp"
#include "sigv4.hpp"
#include "core/time.hpp"
#include "https/oauth.hpp"
#include "portable/json.hpp"
#include "sigv4.hpp"

#include <algorithm>
#include <cctype>

namespace quvela::compute::cloud::gcp {
namespace {

namespace fs = std::filesystem;

// A workforce pool's provider (people of an organization), as opposed to a
// workload pool's (programs).
const LazyRegex WORKFORCE_AUDIENCE("//iam\\.googleapis\\.com/locations/[^/]+/workforcePools/[^/]+/providers/.+");

// An empty variable counts as unset, so GOOGLE_APPLICATION_CREDENTIALS="" falls through to the
// gcloud folder instead of naming an empty path.
std::optional<std::string> variable(const process::Environment& environment, std::string_view name) {
    const std::string* value = process::find_variable(environment, name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// Follows links: key files are often linked in (mounted secrets, a user's
// own links).
std::optional<std::string> read_file(const fs::path& path) {
    // A FileError becomes nullopt so that each caller can word its own message; other exceptions
    // pass through.
    try {
        return files::read_file(path);
    } catch (const FileError&) {
        return std::nullopt;
    }
}

// A member that must be a non-empty string.
std::optional<std::string> text(const Json& object, std::string_view name) {
    // Missing, null, of another type and empty all give the same nullopt. A caller that must tell
    // "absent" from "malformed" has to use find itself, as token_url_of does.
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

// A URL that a token is sent to: HTTPS only.
std::string https_url(const Json& file, std::string_view name, std::string_view type) {
    // There is no default here: absent and malformed both throw. Callers for whom the member is
    // optional test for it with find first. `type` serves only to word the message.
    const Json* named = file.find(name);
    if (!named || !named->is_string() || !named->as_string().starts_with("https://"))
        throw Shown<RuntimeError>("Google Cloud " + std::string(type) + " credentials need a " + std::string(name) +
                                  " that is an HTTPS URL");
    return named->as_string();
}

// Whole seconds, the fraction cut off, for the "iat" and "exp" claims: 1700000000.9 gives
// 1700000000.
std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

// Returns the raw signature bytes (RSASSA-PKCS1-v1_5 over SHA-256, which JWTs call RS256); the
// caller applies base64url. Each OpenSSL object sits in a unique_ptr with its own free function,
// so every throw below releases what was made before it.
std::string sign_rs256(std::string_view pem_private_key, std::string_view data) {
    const auto unreadable = [] { return RuntimeError("Google Cloud service account private_key could not be read"); };
    // The BIO reads the caller's buffer in place without a copy, so the PEM text must outlive it,
    // as it does within this call.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size())), &BIO_free);
    if (!bio) throw unreadable();
    // No passphrase callback: a key file's key is never encrypted, and the
    // default callback would prompt on the terminal.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(
            bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr),
        &EVP_PKEY_free);
    // RS256 needs a plain RSA key. An EC key parses well but is refused here, before it could
    // produce a signature of another algorithm under an RS256 header.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) throw unreadable();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    // Signing takes two calls. With a null buffer EVP_DigestSign only reports the largest size the
    // signature can have, 256 bytes for a 2048-bit key; the second call writes into a buffer of
    // that size.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw Shown<RuntimeError>("signing the Google Cloud service account assertion failed");
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw Shown<RuntimeError>("signing the Google Cloud service account assertion failed");
    // The second call sets `length` to the bytes really written, which may be fewer than the first
    // call's upper bound.
    signature.resize(length);
    return signature;
}

// Form values: every byte but the unreserved ones percent-encoded, as
// request signing encodes a query value.
std::string form_encode(std::string_view value) { return encoding::uri_encode(value, false); }

// An explicitly named file is returned without a check, so a wrong path fails later in fetch with
// its name in the message. The gcloud file is returned only if it exists; an empty path means that
// no credentials were found. CLOUDSDK_CONFIG takes the place of HOME: when it is set but its
// folder has no file, HOME is not tried. With only HOME=/home/u the result is
// /home/u/.config/gcloud/application_default_credentials.json.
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
    // The error_code overload reports a folder that cannot be searched as "no file" instead of
    // throwing.
    return fs::is_regular_file(file, error) ? file : fs::path();
}

// No file is read here; fetch runs only when held_ calls the lambda. The lambda keeps `this`, so
// the object must stay at its address. held_ is given environment_.now from the member, as the
// parameter has been moved from by then, which requires environment_ to be initialized before
// held_.
ApplicationDefaultCredentials::ApplicationDefaultCredentials(std::shared_ptr<const https::Client> http,
                                                             CredentialEnvironment environment)
    : http_(std::move(http)),
      environment_(std::move(environment)),
      held_(
          [this] {
              Token token = fetch();
              return renewal::Expiring<std::string>{std::move(token.value), token.expires};
          },
          environment_.now) {}

// The lock covers the whole of current(), including a fetch it runs. Threads that ask during a
// renewal therefore wait for its result instead of each signing in.
std::string ApplicationDefaultCredentials::access_token() {
    std::lock_guard lock(mutex_);
    return held_.current();
}

// The file is located and read again on each call, so a key file that was added or replaced takes
// effect at the next renewal without a restart.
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
    // The parser's exception is dropped and only the path is reported.
    try {
        file = parse_json(*content);
    } catch (const std::exception&) {
        throw Shown<RuntimeError>("the Google Cloud credentials file is not valid JSON: " + path.string());
    }
    if (!file.is_object())
        throw Shown<RuntimeError>("the Google Cloud credentials file is not a JSON object: " + path.string());
    return sign_in(file, path, false);
}

// `as_source` is true for the source_credentials nested in an impersonating file. It changes the
// wording of the missing type error and bars a second impersonation, so the recursion goes one
// level deep at most. `path` appears only in messages.
ApplicationDefaultCredentials::Token ApplicationDefaultCredentials::sign_in(const Json& file, const fs::path& path,
                                                                            bool as_source) {
    const auto type = text(file, "type");
    if (!type)
        throw Shown<RuntimeError>(as_source ? "the source_credentials of the Google Cloud credentials file name no "
                                              "type: " + path.string()
                                            : "the Google Cloud credentials file names no type: " + path.string());

    if (*type == "authorized_user") {
        auto client_id = text(file, "client_id");
        auto client_secret = text(file, "client_secret");
        auto refresh_token = text(file, "refresh_token");
        if (!client_id || !client_secret || !refresh_token)
            throw Shown<RuntimeError>(
                "Google Cloud authorized_user credentials need client_id, client_secret and "
                "refresh_token");
        // Each value is encoded on its own, since a "&", "+" or "/" in a secret would otherwise
        // change the form: a refresh token "1//a" is sent as "1%2F%2Fa".
        return grant(token_url_of(file), "grant_type=refresh_token&client_id=" + form_encode(*client_id) +
                                             "&client_secret=" + form_encode(*client_secret) +
                                             "&refresh_token=" + form_encode(*refresh_token));
    }
    if (*type == "service_account") {
        auto client_email = text(file, "client_email");
        auto private_key = text(file, "private_key");
        if (!client_email || !private_key)
            throw Shown<RuntimeError>("Google Cloud service_account credentials need client_email and private_key");
        // One value serves as both the "aud" claim and the address of the POST. They must agree,
        // because the token endpoint accepts only an assertion made out to itself.
        const std::string token_url = token_url_of(file);
        JsonObject header{{"alg", "RS256"}, {"typ", "JWT"}};
        if (auto key_id = text(file, "private_key_id")) header.emplace_back("kid", *key_id);
        // The clock is read once, so that "exp" lies exactly ASSERTION_LIFETIME after "iat".
        const auto issued = environment_.now();
        const Json claims = Json::object({
            {"iss", *client_email},
            {"scope", CLOUD_PLATFORM_SCOPE},
            {"aud", token_url},
            {"iat", Json(static_cast<long long>(seconds_since_epoch(issued)))},
            {"exp", Json(static_cast<long long>(seconds_since_epoch(issued + ASSERTION_LIFETIME)))},
        });
        // The signature covers these exact characters, header and claims each in unpadded
        // base64url and joined by a dot. The same string must go into the assertion; writing the
        // JSON a second time could change the bytes and void the signature.
        const std::string signing_input = base64url_unpadded(write_json(Json(header), JsonFormat::compact_utf8())) + "." +
                                          base64url_unpadded(write_json(claims, JsonFormat::compact_utf8()));
        const std::string assertion = signing_input + "." + base64url_unpadded(sign_rs256(*private_key, signing_input));
        // The assertion needs no form encoding: base64url letters, digits, "-", "_" and the
        // joining dots are all unreserved.
        return grant(token_url, "grant_type=" + form_encode(JWT_BEARER_GRANT) + "&assertion=" + assertion);
    }
    if (*type == "external_account") return external_account(file);
    if (*type == "impersonated_service_account" && !as_source) {
        const std::string url = https_url(file, "service_account_impersonation_url", "impersonated_service_account");
        const Json* source = file.find("source_credentials");
        if (!source || !source->is_object())
            throw Shown<RuntimeError>(
                "Google Cloud impersonated_service_account credentials need source_credentials and "
                "service_account_impersonation_url");
        JsonArray delegates;
        // An absent or null member means no delegates, and the request then carries an empty list.
        if (const Json* named = file.find("delegates"); named && !named->is_null()) {
            bool readable = named->is_array();
            if (readable)
                for (const Json& delegate : named->as_array()) {
                    // Once one entry fails, `readable` stays false: for ["a", 5, "b"] the 5 clears
                    // it, "b" is not added, and the check after the loop throws.
                    readable = readable && delegate.is_string() && !delegate.as_string().empty();
                    if (readable) delegates.push_back(delegate);
                }
            if (!readable)
                throw Shown<RuntimeError>(
                    "the delegates of Google Cloud impersonated_service_account credentials must be a list of "
                    "service accounts");
        }
        // The source signs in only after the URL and the delegates have been checked, so a
        // malformed file costs no token request. Its token is used once, as the bearer of the
        // impersonation call, and is not kept.
        const Token from = sign_in(*source, path, true);
        // The API takes the lifetime as text with a unit: 3600 seconds would be written "3600s".
        const Json body = Json::object({{"delegates", Json(std::move(delegates))},
                                        {"scope", Json::array({Json(CLOUD_PLATFORM_SCOPE)})},
                                        {"lifetime", Json(std::to_string(IMPERSONATION_LIFETIME.count()) + "s")}});
        return impersonate(url, from.value, body);
    }
    // Reached only with `as_source` set, as the branch above takes the other case. It gives nested
    // impersonation its own message in place of the general one for unsupported types.
    if (*type == "impersonated_service_account")
        throw Shown<RuntimeError>(
            "the source_credentials of Google Cloud impersonated_service_account credentials cannot be impersonated "
            "themselves; use authorized_user, service_account or external_account source credentials");
    throw Shown<RuntimeError>("Google Cloud credentials of type \"" + *type +
                              "\" are not supported; use authorized_user, service_account, "
                              "impersonated_service_account or external_account credentials");
}

// Works in up to three steps: subject_token gets the outside identity's token, the token service
// exchanges it for a federated token, and impersonate trades that for a service account's token if
// the file names an impersonation URL.
ApplicationDefaultCredentials::Token ApplicationDefaultCredentials::external_account(const Json& file) {
    const auto audience = text(file, "audience");
    const auto subject_token_type = text(file, "subject_token_type");
    const Json* source = file.find("credential_source");
    if (!audience || !subject_token_type || !source || !source->is_object())
        throw Shown<RuntimeError>(
            "Google Cloud external_account credentials need audience, subject_token_type and credential_source");
    // Our services are the public ones: a file for another universe would
    // send its tokens to hosts it never named.
    if (const Json* universe = file.find("universe_domain");
        universe && !(universe->is_string() && universe->as_string() == "googleapis.com"))
        throw Shown<RuntimeError>(
            "Google Cloud external_account credentials of a universe other than googleapis.com are not supported");
    // The audience's path decides.
    // "//iam.googleapis.com/locations/global/workforcePools/P/providers/X" is a workforce pool's;
    // a workload pool's has "/projects/NUMBER" straight after the host and does not match.
    const bool workforce = WORKFORCE_AUDIENCE.matches(*audience);
    const auto user_project = text(file, "workforce_pool_user_project");
    if (user_project && !workforce)
        throw Shown<RuntimeError>(
            "the workforce_pool_user_project of Google Cloud external_account credentials is only for a workforce "
            "pool's audience");
    // Presence is tested with find, not text, so a token_url that is null or empty throws instead
    // of falling back to the default.
    const std::string token_url =
        file.find("token_url") ? https_url(file, "token_url", "external_account") : std::string(STS_TOKEN_URL);
    std::optional<std::string> impersonation_url;
    // Here too a malformed value throws. Treating it as absent would return the federated
    // identity's token where the file asked for a service account's.
    if (file.find("service_account_impersonation_url"))
        impersonation_url = https_url(file, "service_account_impersonation_url", "external_account");
    std::int64_t lifetime = IMPERSONATION_LIFETIME.count();
    if (const Json* settings = file.find("service_account_impersonation"); settings && settings->is_object()) {
        if (const Json* seconds = settings->find("token_lifetime_seconds")) {
            // The type is tested before as_int64 reads the value. Both ends are allowed: 1 and
            // 43200 pass, while 0, 43201 and the text "3600" throw.
            if (!seconds->is_int64() || seconds->as_int64() < 1 ||
                seconds->as_int64() > LONGEST_IMPERSONATION_LIFETIME.count())
                throw Shown<RuntimeError>(
                    "the token_lifetime_seconds of Google Cloud external_account credentials must be a whole number "
                    "of seconds from 1 to 43200");
            lifetime = seconds->as_int64();
        }
    }
    https::Headers headers;
    // With a client_id the exchange is authenticated by HTTP Basic. A missing secret counts as
    // empty, so the encoded pair is then "ID:" with nothing after the colon.
    const auto client_id = text(file, "client_id");
    if (client_id)
        headers.emplace_back("Authorization",
                             "Basic " + quvela::base64_encode(*client_id + ":" + text(file, "client_secret").value_or("")));

    // Fetched after the file's own settings have passed, and anew for each exchange, so a subject
    // token that its issuer has since replaced is picked up.
    const std::string token = subject_token(*source);
    std::string form = "grant_type=" + form_encode(TOKEN_EXCHANGE_GRANT) + "&audience=" + form_encode(*audience) +
                       "&scope=" + form_encode(CLOUD_PLATFORM_SCOPE) +
                       "&requested_token_type=" + form_encode(ACCESS_TOKEN_TYPE) +
                       "&subject_token=" + form_encode(token) + "&subject_token_type=" + form_encode(*subject_token_type);
    // A workforce pool bills the project the user names, unless an OAuth
    // client of the pool authenticates the exchange.
    if (user_project && !client_id)
        form += "&options=" + form_encode(write_json(Json::object({{"userProject", *user_project}}),
                                                     JsonFormat::compact_utf8()));
    const https::OAuthToken federated = https::grant_oauth_token(
        *http_, token_url, std::move(form), google_service_code, environment_.now(), "the Google Security Token Service",
        headers);
    // Without impersonation the federated token is itself the access token, with the expiry of the
    // exchange.
    if (!impersonation_url) return {federated.value, federated.expires};
    const Json body = Json::object({{"scope", Json::array({Json(CLOUD_PLATFORM_SCOPE)})},
                                    {"lifetime", Json(std::to_string(lifetime) + "s")}});
    return impersonate(*impersonation_url, federated.value, body);
}

// Returns a non-empty token or throws. The unsupported kinds of source are refused first, by the
// presence of their key, so that they get a message of their own instead of the "either a file or
// a url" one.
std::string ApplicationDefaultCredentials::subject_token(const Json& source) {
    if (source.find("environment_id"))
        throw Shown<RuntimeError>(
            "Google Cloud external_account credentials sourced from AWS are not supported; use a credential_source "
            "with a file or a url");
    if (source.find("executable"))
        throw Shown<RuntimeError>(
            "Google Cloud external_account credentials sourced from an executable are not supported; use a "
            "credential_source with a file or a url");
    const auto file = text(source, "file");
    const auto url = text(source, "url");
    if (file.has_value() == url.has_value())
        throw Shown<RuntimeError>(
            "the credential_source of Google Cloud external_account credentials must name either a file or a url");
    std::string format = "text";
    std::optional<std::string> field;
    if (const Json* named = source.find("format"); named && named->is_object()) {
        if (const auto type = text(*named, "type")) format = *type;
        field = text(*named, "subject_token_field_name");
    }
    if (format != "text" && format != "json")
        throw Shown<RuntimeError>(
            "the credential_source format of Google Cloud external_account credentials must be text or json");
    // From here on a json format implies that `field` holds a value, which the dereference in the
    // parsing step below relies on.
    if (format == "json" && !field)
        throw Shown<RuntimeError>(
            "a json credential_source of Google Cloud external_account credentials needs a subject_token_field_name");

    std::string content;
    // Used in the error for an empty token. A file is named by its path; a URL is not quoted.
    const std::string origin = file ? "the subject token file " + *file : "the credential source URL";
    if (file) {
        auto read = read_file(*file);
        if (!read) throw Shown<RuntimeError>("the subject token file could not be read: " + *file);
        content = std::move(*read);
    } else {
        if (!url->starts_with("https://") && !url->starts_with("http://"))
            throw Shown<RuntimeError>(
                "the credential_source url of Google Cloud external_account credentials is not an HTTP or HTTPS URL");
        https::Request request;
        request.url = *url;
        if (const Json* headers = source.find("headers"); headers && !headers->is_null()) {
            if (!headers->is_object())
                throw Shown<RuntimeError>(
                    "the credential_source headers of Google Cloud external_account credentials must be an object of "
                    "texts");
            for (const auto& [name, value] : headers->as_object()) {
                if (!value.is_string())
                    throw Shown<RuntimeError>(
                        "the credential_source headers of Google Cloud external_account credentials must be an object "
                        "of texts");
                request.headers.emplace_back(name, value.as_string());
            }
        }
        request.response_cap = 64 * 1024;
        request.service = "The credential source URL";
        request.operation = "a subject token";
        content = http_->perform(request).body;
    }
    // The token is a secret: no message shows the content around it.
    std::string token;
    // The text format takes the content whole, without trimming: a newline at the end of the file
    // is part of the token.
    if (format == "text") {
        token = std::move(content);
    } else {
        // Broken JSON, a value that is not an object, and a field that is missing, empty or not a
        // string all leave `token` empty, so they end in the one error below.
        try {
            const Json parsed = parse_json(content);
            if (parsed.is_object()) token = text(parsed, *field).value_or("");
        } catch (const std::exception&) {
        }
    }
    if (token.empty()) throw Shown<RuntimeError>(origin + " held no subject token");
    return token;
}

// Exchanges `bearer` for a service account's token at `url`. The callers build the body, since
// only the impersonated_service_account type sends delegates and only external_account can choose
// a lifetime.
ApplicationDefaultCredentials::Token ApplicationDefaultCredentials::impersonate(const std::string& url,
                                                                                const std::string& bearer,
                                                                                const Json& body) {
    https::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}};
    request.body = write_json(body, JsonFormat::compact_utf8());
    request.response_cap = 64 * 1024;
    // A token more is all a repeat costs.
    request.repeat = https::Repeat::safe;
    request.service_code = google_service_code;
    request.service = "The IAM Service Account Credentials API";
    request.operation = "generateAccessToken";
    const https::Response response = http_->perform(request);
    // One message for every unusable answer, none of which is quoted because it may contain the
    // token.
    const auto unreadable = [] {
        return Shown<RuntimeError>("the IAM Service Account Credentials API answered no access token and expiry time");
    };
    Json answer;
    try {
        answer = parse_json(response.body);
    } catch (const std::exception&) {
        throw unreadable();
    }
    const auto token = answer.is_object() ? text(answer, "accessToken") : std::nullopt;
    auto expire_time = answer.is_object() ? text(answer, "expireTime") : std::nullopt;
    // Both members are required: without an expiry the caller could not tell when to renew the
    // token.
    if (!token || !expire_time) throw unreadable();
    // Nanoseconds, as the API writes them, are more than a time holds.
    if (const auto dot = expire_time->find('.'); dot != std::string::npos) {
        auto end = dot + 1;
        while (end < expire_time->size() && std::isdigit(static_cast<unsigned char>((*expire_time)[end]))) ++end;
        // Keeps six digits of the fraction and whatever follows it. In
        // "2030-01-02T03:04:05.123456789Z" the dot is at 19 and `end` at 29, so three characters
        // from 26 on are erased, leaving "05.123456Z". A fraction of six digits or fewer stays as
        // it is.
        if (end - dot - 1 > 6) expire_time->erase(dot + 7, end - dot - 7);
    }
    std::optional<Time> expires;
    try {
        expires = Time::parse(*expire_time);
    } catch (const Error&) {
    }
    // A time without a zone does not fix an instant, so it is refused like one that does not
    // parse.
    if (!expires || !expires->is_aware()) throw unreadable();
    return {*token, std::chrono::system_clock::time_point(std::chrono::microseconds(expires->micros()))};
}

// The shared last step of the user and service account sign-ins. `form` must arrive fully encoded,
// as it is passed on unchanged; google_service_code lets a refusal be classed by Google's status
// name.
ApplicationDefaultCredentials::Token ApplicationDefaultCredentials::grant(const std::string& token_url,
                                                                          const std::string& form,
                                                                          const https::Headers& headers) {
    const https::OAuthToken token = https::grant_oauth_token(*http_, token_url, form, google_service_code,
                                                             environment_.now(), "the Google token endpoint", headers);
    return {token.value, token.expires};
}

}  // namespace quvela::compute::cloud::gcp

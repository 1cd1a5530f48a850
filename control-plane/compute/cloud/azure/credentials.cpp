/*
 * Gets Microsoft Entra ID bearer tokens for a scope from one of five sources and holds one
 * renewing slot per scope. Callers enter through access_token or renewed_token, which lock the
 * mutex and use the scope's slot; the slot's callback runs fetch. The first fetch tries the
 * sources in a fixed order, and the one that gives a token is pinned for later fetches of every
 * scope. Sources buy a token over HTTP or run a command line tool and read its JSON. The free
 * functions check text bound for URLs, parse expiry times, load the certificate and sign the
 * client assertion.
 */
#include "compute/cloud/azure/credentials.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "compute/cloud/azure/errors.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "https/oauth.hpp"
#include "portable/encoding.hpp"
#include "portable/endpoints.hpp"
#include "portable/json.hpp"
#include "sigv4.hpp"
#include "core/uuid.hpp"
#include "https/oauth.hpp"
#include "portable/base64.hpp"
#include "portable/json.hpp"
#include "sigv4.hpp"

namespace quvela::compute::cloud::azure {
namespace {

using Clock = std::chrono::system_clock;

// A variable set to the empty string counts as unset, so an empty AZURE_CLIENT_SECRET does not
// select the secret route and an empty AZURE_AUTHORITY_HOST gives the default host.
std::optional<std::string> variable(const process::Environment& environment, std::string_view name) {
    const std::string* value = process::find_variable(environment, name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// Escapes a value for a form body or a query, so that a "&" or "=" inside a secret cannot end its
// field and begin another.
std::string form_value(std::string_view value) { return encoding::uri_encode(value, false); }

// A tenant and a scope reach the token URL and the CLIs' arguments: their
// own characters only.
bool plain_word(std::string_view text, std::string_view extra) {
    // Empty text is refused, so a caller may build on at least one character. With the extra
    // characters ".-" a tenant "contoso.com" passes, while "a/b" or "a?b" is refused because it
    // would change the path or query of the token URL.
    if (text.empty() || text.size() > 256) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos))
            return false;
    return true;
}

// "https://storage.azure.com/.default" asks for the resource
// "https://storage.azure.com", as the managed identity endpoints and the
// Azure CLI name it.
std::string resource_of(const std::string& scope) {
    // A scope without the suffix is returned as it came, so a plain resource URL can be passed
    // too.
    constexpr std::string_view suffix = "/.default";
    return scope.ends_with(suffix) ? scope.substr(0, scope.size() - suffix.size()) : scope;
}

std::string authority_of(const process::Environment& variables) {
    std::string host =
        variable(variables, "AZURE_AUTHORITY_HOST").value_or("https://" + std::string(endpoints::AZURE_AUTHORITY_HOST));
    // A secret or an assertion goes only to a verified HTTPS endpoint.
    if (!host.starts_with("https://") || host.find_first_of("?#@") != std::string::npos)
        throw Shown<RuntimeError>("AZURE_AUTHORITY_HOST must be an HTTPS URL");
    while (host.ends_with("/")) host.pop_back();
    return host;
}

// Takes a JSON integer or a string of digits, as the endpoints differ in which they send. Zero,
// negative numbers and other kinds of value give nothing, which callers treat as no expiry.
std::optional<Clock::time_point> epoch_seconds(const Json& value) {
    std::int64_t seconds = 0;
    if (value.is_int64()) {
        seconds = value.as_int64();
    } else if (value.is_string() && !value.as_string().empty() && value.as_string().size() <= 12 &&
               value.as_string().find_first_not_of("0123456789") == std::string::npos) {
        // At most 12 digits reach this call, so stoll can neither overflow nor meet a sign or a
        // space.
        seconds = std::stoll(value.as_string());
    } else {
        return std::nullopt;
    }
    if (seconds <= 0) return std::nullopt;
    // The same function reads durations: "3600" becomes the point 3600 seconds after the epoch,
    // and managed_identity_token takes time_since_epoch() of it to get the 3600 seconds back.
    return Clock::time_point(std::chrono::seconds(seconds));
}

// The Azure CLI's older "expiresOn": local time, "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::optional<Clock::time_point> local_time(const std::string& text) {
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    // A fraction may follow and is ignored, which puts the expiry less than a second early rather
    // than late.
    if (!end || (*end != '\0' && *end != '.')) return std::nullopt;
    // Lets mktime work out whether summer time applies on that date. The zero from the initialiser
    // would mean standard time and shift a summer expiry by an hour.
    parts.tm_isdst = -1;
    const std::time_t at = std::mktime(&parts);
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    return Clock::from_time_t(at);
}

// The Azure Developer CLI's "expiresOn": RFC 3339, "2026-05-01T12:00:00Z"
// or with fractions of a second and an offset.
std::optional<Clock::time_point> rfc3339_time(const std::string& text) {
    // Reads the clock fields first, skips a fraction, then requires a zone. For
    // "2026-05-01T12:00:00.25+02:00" strptime stops at the ".", the loop moves on to "+02:00", the
    // offset becomes 7200 seconds, and 12:00 read as UTC less 7200 seconds gives 10:00 UTC.
    std::tm parts{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (!end) return std::nullopt;
    if (*end == '.')
        for (++end; *end >= '0' && *end <= '9';) ++end;
    long offset = 0;
    // A time without a zone is refused rather than taken as UTC or local. The length test in the
    // next branch also keeps the reads of end[1] to end[5] inside the string.
    if (*end == 'Z' || *end == 'z') {
        ++end;
    } else if ((*end == '+' || *end == '-') && std::strlen(end) == 6 && end[3] == ':') {
        // A character that is not a digit counts as -100, which no neighbour can outweigh: the
        // largest sum with one is 9 * 10 - 100 = -10. The sign test on hours and minutes therefore
        // catches a bad character in either position.
        const auto digit = [&](int i) { return end[i] >= '0' && end[i] <= '9' ? end[i] - '0' : -100; };
        const long hours = digit(1) * 10 + digit(2);
        const long minutes = digit(4) * 10 + digit(5);
        if (hours < 0 || minutes < 0) return std::nullopt;
        // Positive for zones ahead of UTC, so it is subtracted at the end: "-05:00" gives -18000,
        // and subtracting that moves the time five hours later.
        offset = (hours * 60 + minutes) * 60 * (*end == '-' ? -1 : 1);
        end += 6;
    } else {
        return std::nullopt;
    }
    if (*end != '\0') return std::nullopt;
    // timegm reads the fields as UTC whatever the process's time zone is, unlike the mktime in
    // local_time; mktime here would apply the local offset on top of the one parsed above.
    const std::time_t at = ::timegm(&parts);
    if (at == static_cast<std::time_t>(-1)) return std::nullopt;
    return Clock::from_time_t(at - offset);
}

// ---- Certificates -------------------------------------------------------

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// Owns the private key, so it can be moved but not copied. While load_certificate works, an empty
// der means that no certificate matching the key has been found yet.
struct SigningCertificate {
    Key key{nullptr, &EVP_PKEY_free};
    std::string der;  // the certificate, whose digest names it to Entra ID
};

// Shared by der_of and load_certificate for every failure after the file was read, which is why
// the text names both a wrong content and a wrong password. It does not return, so the code after
// a call may rely on the condition it tested.
[[noreturn]] void unusable_certificate() {
    throw Shown<RuntimeError>(
        "the certificate that AZURE_CLIENT_CERTIFICATE_PATH names holds no RSA private key with its certificate, "
        "or AZURE_CLIENT_CERTIFICATE_PASSWORD does not open it");
}

// Encodes in two passes: a null output asks for the length, then the second call writes into a
// buffer of that size. The second call moves its pointer past the written bytes, so it gets a
// separate variable instead of the string's own data pointer.
std::string der_of(X509* certificate) {
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) unusable_certificate();
    std::string out(static_cast<std::size_t>(length), '\0');
    auto* at = reinterpret_cast<unsigned char*>(out.data());
    if (i2d_X509(certificate, &at) != length) unusable_certificate();
    return out;
}

// OpenSSL calls this when the PEM key is encrypted. Without a callback it would ask for the
// password on the terminal, which would stall a service. The result is the number of bytes copied,
// with no terminator; -1 makes the read fail, here when the password is longer than OpenSSL's
// buffer.
int pem_password(char* buffer, int size, int, void* password) {
    const auto* text = static_cast<const std::string*>(password);
    if (!text || text->size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, text->data(), text->size());
    return static_cast<int>(text->size());
}

// PEM (the private key and its certificate in one file, the key encrypted
// or not) or PKCS#12, as the identity libraries read the file.
SigningCertificate load_certificate(const std::string& path, const std::optional<std::string>& password) {
    std::string bytes;
    try {
        bytes = files::read_file(path);
    } catch (const FileError&) {
        throw Shown<RuntimeError>("the certificate that AZURE_CLIENT_CERTIFICATE_PATH names could not be read");
    }
    SigningCertificate out;
    // Searched for anywhere in the file, not just at its start, because tools may write plain text
    // before the first PEM block. A file without the marker is parsed as binary PKCS#12.
    if (bytes.find("-----BEGIN") != std::string::npos) {
        // Has to outlive the read below, which hands its address to pem_password; that callback
        // only reads it, hence the const_cast.
        const std::string secret = password.value_or("");
        // The BIO reads from bytes in place without a copy, so bytes must stay unchanged while it
        // is in use. The PEM reader skips blocks of other types until it meets a private key.
        std::unique_ptr<BIO, decltype(&BIO_free)> keys(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                      &BIO_free);
        out.key.reset(keys ? PEM_read_bio_PrivateKey(keys.get(), nullptr, pem_password,
                                                     const_cast<std::string*>(&secret))
                           : nullptr);
        if (!out.key) unusable_certificate();
        // The certificate of that key, wherever the file has it.
        std::unique_ptr<BIO, decltype(&BIO_free)> certificates(
            BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free);
        // The second BIO starts again at the beginning, because the first has already read past
        // anything that stands before the key. The loop ends at the first certificate that fits
        // the key, or when no further one can be read, and der then stays empty.
        while (certificates) {
            Certificate next(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr), &X509_free);
            if (!next) break;
            // A file may also hold issuer certificates. Comparing public keys picks the one that
            // belongs to this key; the thumbprint of an issuer would not match the signature.
            if (X509_check_private_key(next.get(), out.key.get()) == 1) {
                out.der = der_of(next.get());
                break;
            }
        }
    } else {
        // d2i_PKCS12 moves the pointer it is given, so it works on a copy of the data pointer.
        const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
        std::unique_ptr<PKCS12, decltype(&PKCS12_free)> bundle(d2i_PKCS12(nullptr, &at, static_cast<long>(bytes.size())),
                                                             &PKCS12_free);
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        STACK_OF(X509)* chain = nullptr;
        if (!bundle || PKCS12_parse(bundle.get(), password.value_or("").c_str(), &key, &certificate, &chain) != 1)
            unusable_certificate();
        // PKCS12_parse hands over ownership of all three results, so each is wrapped or freed
        // here. The chain is dropped because the assertion names just the key's own certificate.
        out.key.reset(key);
        Certificate held(certificate, &X509_free);
        sk_X509_pop_free(chain, X509_free);
        if (held && out.key && X509_check_private_key(held.get(), out.key.get()) == 1) out.der = der_of(held.get());
    }
    // Both formats end in this one test. The key must be RSA because the assertion's header
    // promises RS256; an elliptic curve key would load without trouble but yield a signature of
    // another kind.
    if (!out.key || out.der.empty() || EVP_PKEY_get_base_id(out.key.get()) != EVP_PKEY_RSA) unusable_certificate();
    return out;
}

// Signs with SHA-256 and RSA's default PKCS#1 v1.5 padding, which together are RS256. The first
// EVP_DigestSign call, with a null output, only reports the room needed: 256 bytes for a 2048-bit
// key.
std::string sign_rs256(EVP_PKEY* key, std::string_view data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw Shown<RuntimeError>("signing the Microsoft Entra ID client assertion failed");
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw Shown<RuntimeError>("signing the Microsoft Entra ID client assertion failed");
    // The second call sets length to the bytes really written, which may be fewer than the upper
    // bound reported first.
    signature.resize(length);
    return signature;
}

// Returns the 20 raw digest bytes, not hex, since "x5t" is the base64url form of the raw digest,
// 27 characters without padding. The digest only names the certificate; the signature uses
// SHA-256.
std::string sha1_raw(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw Shown<RuntimeError>("signing the Microsoft Entra ID client assertion failed");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The client assertion of RFC 7523 as the identity library signs it: RS256,
// the certificate named by its SHA-1 thumbprint ("x5t"), the token endpoint
// as its audience, the application as issuer and subject.
std::string client_assertion(const SigningCertificate& certificate, const std::string& client_id,
                             const std::string& audience, Clock::time_point now) {
    // Whole seconds, as JWT times are written here. The same value serves as "iat" and "nbf", and
    // "exp" is counted from it.
    const std::int64_t issued = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const JsonObject header{{"alg", Json("RS256")},
                            {"typ", Json("JWT")},
                            {"x5t", Json(base64url_unpadded(sha1_raw(certificate.der)))}};
    // The audience has to be the URL the assertion is posted to, and the random "jti" makes two
    // assertions issued in the same second differ.
    const JsonObject claims{{"aud", Json(audience)},
                            {"exp", Json(issued + CLIENT_ASSERTION_LIFETIME.count())},
                            {"iss", Json(client_id)},
                            {"sub", Json(client_id)},
                            {"nbf", Json(issued)},
                            {"iat", Json(issued)},
                            {"jti", Json(Uuid::random_v4().str())}};
    // The signature covers exactly these characters, so the text is built once and then both
    // signed and sent. Base64url has no ".", so the two dots split the result into header, claims
    // and signature.
    const std::string input = base64url_unpadded(write_json(Json(header), JsonFormat::compact_utf8())) +
                              "." +
                              base64url_unpadded(write_json(Json(claims), JsonFormat::compact_utf8()));
    return input + "." + base64url_unpadded(sign_rs256(certificate.key.get(), input));
}

// ---- Answers ------------------------------------------------------------

// {"access_token", "expires_on" (epoch seconds) or "expires_in"}, as the
// managed identity endpoints answer.
EntraCredential::Token managed_identity_token(const std::string& body, Clock::time_point asked_at) {
    Json answer;
    try {
        answer = parse_json(body);
    } catch (const std::exception&) {
        // The message leaves out the body, which could hold a token.
        throw Shown<RuntimeError>("the managed identity endpoint answered unreadable JSON");
    }
    const Json* token = answer.is_object() ? answer.find("access_token") : nullptr;
    std::optional<Clock::time_point> expires;
    // An absolute expiry is preferred. The relative one below is used when "expires_on" is absent
    // or unreadable: asked at 12:00:00 with "expires_in" of "3600", the token counts as expiring
    // at 13:00:00.
    if (const Json* on = answer.is_object() ? answer.find("expires_on") : nullptr) expires = epoch_seconds(*on);
    if (const Json* in = answer.is_object() ? answer.find("expires_in") : nullptr; !expires && in)
        if (const auto seconds = epoch_seconds(*in)) expires = asked_at + seconds->time_since_epoch();
    if (!token || !token->is_string() || token->as_string().empty() || !expires)
        throw Shown<RuntimeError>("the managed identity endpoint answered no access token and expiry");
    return {token->as_string(), *expires};
}

// One of the two CLIs, run with the environment's PATH and variables; its
// own words are never passed on (they may quote a token or an account).
struct CliRun {
    // False when the program is not on the search path; done is then just default-made and says
    // nothing about a run.
    bool installed = false;
    process::Completed done;
};

CliRun run_cli(const process::Environment& variables, const char* program, std::vector<std::string> arguments) {
    const std::string* path = process::find_variable(variables, "PATH");
    // The search uses PATH from the given variables, not from this process, so the program found
    // is the one that the environment passed to it below would find.
    const auto cli = process::find_on_search_path(program, path ? std::optional<std::string>(*path) : std::nullopt);
    if (!cli) return {};
    process::Options options;
    options.executable = cli->string();
    options.arguments = std::move(arguments);
    options.environment = variables;
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    options.grouping = process::Grouping::process_group;
    process::Limits limits;
    // The credential's mutex is held while a source is asked, so a tool that hangs would also
    // block other callers. These limits bound its time and the output kept in memory.
    limits.time_limit = CLI_TIME_LIMIT;
    limits.max_output_bytes = 256 * 1024;
    return {true, process::run(options, limits)};
}

constexpr const char* NO_CREDENTIAL = "no Microsoft Entra ID credential was found: ";

// The texts are worded to follow "tokens came from" in fetch's message. A new source needs a case
// here, in from and in the list that fetch walks.
const char* source_name(EntraSource source) {
    switch (source) {
        case EntraSource::environment: return "the environment's application";
        case EntraSource::workload_identity: return "the workload identity";
        case EntraSource::managed_identity: return "the managed identity";
        case EntraSource::azure_cli: return "the Azure CLI";
        case EntraSource::developer_cli: return "the Azure Developer CLI";
    }
    return "";
}

}  // namespace

// Makes no request and looks at no variable; problems in the environment show up at the first
// fetch.
EntraCredential::EntraCredential(std::shared_ptr<const https::Client> http, CredentialEnvironment environment)
    : http_(std::move(http)), environment_(std::move(environment)) {}

// The caller must hold the mutex, as this may add to held_. The callback keeps its own copy of the
// scope but a plain pointer to this object, so the credential must stay at its address while the
// slots live. If making a slot throws, the entry stays null and the next call tries again.
renewal::Renewing<std::string>& EntraCredential::held(const std::string& scope) {
    auto& slot = held_[scope];
    if (!slot)
        slot = std::make_unique<renewal::Renewing<std::string>>(
            [this, scope] {
                Token fresh = fetch(scope);
                return renewal::Expiring<std::string>{std::move(fresh.value), fresh.expires};
            },
            environment_.now);
    return *slot;
}

std::string EntraCredential::access_token(std::string_view scope) {
    // Held for the whole call and not just for the lookup, because fetch reads and sets chosen_
    // without taking a lock of its own. A fetch must not call back into the public methods, which
    // would lock the mutex again.
    std::lock_guard lock(mutex_);
    return held(std::string(scope)).current();
}

// Uses the same slot as access_token but calls renew on it, so both methods work on one held token
// per scope.
std::string EntraCredential::renewed_token(std::string_view scope) {
    std::lock_guard lock(mutex_);
    return held(std::string(scope)).renew();
}

// Empty until some fetch has succeeded. It takes the same mutex as the token calls, so it can wait
// for a fetch in progress.
std::optional<EntraSource> EntraCredential::source() const {
    std::lock_guard lock(mutex_);
    return chosen_;
}

EntraCredential::Token EntraCredential::fetch(const std::string& scope) {
    if (!plain_word(scope, ":/.-_")) throw ValueError("invalid Microsoft Entra ID scope");
    std::string unavailable;
    // Once a member gave a token, it alone gives the later ones: another
    // member would be another identity.
    if (chosen_) {
        // The pin holds across scopes: if the Azure CLI gave the storage token, the Batch token
        // must come from it too. A source that has none left ends in the error below instead of a
        // new walk through the chain.
        if (auto token = from(*chosen_, scope, unavailable)) return std::move(*token);
        throw Shown<RuntimeError>(std::string("Microsoft Entra ID tokens came from ") + source_name(*chosen_) +
                                  ", which gives no more: " + unavailable);
    }
    std::string tried;
    // The order decides who the process is when several sources are set up: explicit settings come
    // before the machine's identity, and a developer's own sign-in comes last. An exception from a
    // source leaves the loop with nothing pinned, so the next fetch starts at the top again.
    for (EntraSource source : {EntraSource::environment, EntraSource::workload_identity, EntraSource::managed_identity,
                               EntraSource::azure_cli, EntraSource::developer_cli}) {
        unavailable.clear();
        if (auto token = from(source, scope, unavailable)) {
            // Set after the token is in hand, so a source that failed is not pinned.
            chosen_ = source;
            return std::move(*token);
        }
        // Collects one reason per source, as in "first reason; second reason", for the final
        // message if none gives a token.
        tried += (tried.empty() ? "" : "; ") + unavailable;
    }
    throw Shown<RuntimeError>(NO_CREDENTIAL + tried);
}

// A member either gives a token, or says in `unavailable` why it has none
// here (the chain goes on), or throws: it is set up and failed, and the
// chain stops rather than pass to another identity.
std::optional<EntraCredential::Token> EntraCredential::from(EntraSource source, const std::string& scope,
                                                            std::string& unavailable) {
    switch (source) {
        case EntraSource::environment: return from_environment(scope, unavailable);
        case EntraSource::workload_identity: return from_workload_identity(scope, unavailable);
        case EntraSource::managed_identity: return from_managed_identity(scope, unavailable);
        case EntraSource::azure_cli: return from_azure_cli(scope, unavailable);
        case EntraSource::developer_cli: return from_developer_cli(scope, unavailable);
    }
    // Reached only by a value outside the enumeration, as each case above returns.
    return std::nullopt;
}

std::optional<EntraCredential::Token> EntraCredential::from_environment(const std::string& scope,
                                                                        std::string& unavailable) {
    // Handles a client secret or a certificate. A federated token file is checked here for
    // completeness but left to from_workload_identity, which comes next in the chain.
    const auto& variables = environment_.variables;
    const auto tenant = variable(variables, "AZURE_TENANT_ID");
    const auto client_id = variable(variables, "AZURE_CLIENT_ID");
    const auto secret = variable(variables, "AZURE_CLIENT_SECRET");
    const auto certificate = variable(variables, "AZURE_CLIENT_CERTIFICATE_PATH");
    const auto token_file = variable(variables, "AZURE_FEDERATED_TOKEN_FILE");
    // A user's password is a kind of credential not offered: refused by name
    // rather than passed over for another identity.
    if (!secret && !certificate && variable(variables, "AZURE_USERNAME"))
        throw Shown<RuntimeError>(
            "the Azure credential that AZURE_USERNAME names is not supported; use a client secret or certificate, a "
            "federated token, a managed identity or \"az login\"");
    // AZURE_CLIENT_ID on its own is accepted, because it may select a user-assigned managed
    // identity further down the chain. Once a secret, certificate or token file is set, a missing
    // tenant or client id stops the chain.
    if ((secret || certificate || token_file) && (!tenant || !client_id))
        throw Shown<RuntimeError>("Azure credentials in the environment need AZURE_TENANT_ID and AZURE_CLIENT_ID");
    if (tenant && !plain_word(*tenant, ".-")) throw Shown<RuntimeError>("AZURE_TENANT_ID is not a tenant id or domain");
    // Built before it is known to be needed. The empty fallback for the client id is not sent,
    // since both branches that use this text have passed the check above.
    const std::string common = "grant_type=client_credentials&client_id=" + form_value(client_id.value_or("")) +
                               "&scope=" + form_value(scope);
    // With both a secret and a certificate set, the secret wins and the certificate file is not
    // read.
    if (secret) return grant(*tenant, common + "&client_secret=" + form_value(*secret));
    if (certificate) {
        // Loaded at each fetch, so a certificate replaced on disk is used from the next purchase
        // on.
        const SigningCertificate loaded =
            load_certificate(*certificate, variable(variables, "AZURE_CLIENT_CERTIFICATE_PASSWORD"));
        // Must be built just as grant builds the URL it posts to, or the assertion would name an
        // audience other than its receiver.
        const std::string audience = authority_of(variables) + "/" + *tenant + "/oauth2/v2.0/token";
        return grant(*tenant, common + "&client_assertion_type=" + form_value(FEDERATED_ASSERTION_TYPE) +
                                  "&client_assertion=" +
                                  // Its times are judged by the service's clock.
                                  form_value(client_assertion(loaded, *client_id, audience, Clock::now())));
    }
    unavailable = "AZURE_CLIENT_SECRET and AZURE_CLIENT_CERTIFICATE_PATH are not set";
    return std::nullopt;
}

std::optional<EntraCredential::Token> EntraCredential::from_workload_identity(const std::string& scope,
                                                                              std::string& unavailable) {
    const auto& variables = environment_.variables;
    const auto token_file = variable(variables, "AZURE_FEDERATED_TOKEN_FILE");
    const auto tenant = variable(variables, "AZURE_TENANT_ID");
    const auto client_id = variable(variables, "AZURE_CLIENT_ID");
    // A missing token file is the one case that lets the chain go on; the failures after it throw,
    // because the file's variable shows that this identity was meant to be used.
    if (!token_file) {
        unavailable = "AZURE_FEDERATED_TOKEN_FILE is not set";
        return std::nullopt;
    }
    // Repeated from from_environment, because a fetch pinned to this source comes here directly.
    if (!tenant || !client_id)
        throw Shown<RuntimeError>("Azure credentials in the environment need AZURE_TENANT_ID and AZURE_CLIENT_ID");
    if (!plain_word(*tenant, ".-")) throw Shown<RuntimeError>("AZURE_TENANT_ID is not a tenant id or domain");
    // Re-read at every purchase: the platform rotates the file.
    std::string assertion;
    try {
        assertion = files::read_file(*token_file);
    } catch (const FileError&) {
        throw Shown<RuntimeError>("the federated token file that AZURE_FEDERATED_TOKEN_FILE names could not be read");
    }
    // A line end left by whoever wrote the file would be encoded into the form and become part of
    // the assertion, which would then no longer be a well-formed JWT.
    while (!assertion.empty() && (assertion.back() == '\n' || assertion.back() == '\r' || assertion.back() == ' '))
        assertion.pop_back();
    if (assertion.empty()) throw Shown<RuntimeError>("the federated token file is empty");
    // The same grant as with a certificate, except that the assertion comes ready-signed from the
    // file.
    return grant(*tenant, "grant_type=client_credentials&client_id=" + form_value(*client_id) +
                              "&scope=" + form_value(scope) + "&client_assertion_type=" +
                              form_value(FEDERATED_ASSERTION_TYPE) + "&client_assertion=" + form_value(assertion));
}

std::optional<EntraCredential::Token> EntraCredential::from_managed_identity(const std::string& scope,
                                                                             std::string& unavailable) {
    // Uses the endpoint named by the environment when it is given, and otherwise probes for the
    // instance metadata service before asking it. Both take a resource instead of a scope.
    const auto& variables = environment_.variables;
    // A user-assigned identity is chosen by its client id.
    const auto client_id = variable(variables, "AZURE_CLIENT_ID");
    const std::string resource = resource_of(scope);
    const std::string client = client_id ? "&client_id=" + form_value(*client_id) : "";
    https::Request request;
    request.response_cap = 64 * 1024;
    request.service = "The managed identity endpoint";
    request.operation = "a token request";
    const auto endpoint = variable(variables, "IDENTITY_ENDPOINT");
    const auto header = variable(variables, "IDENTITY_HEADER");
    // Needs both variables; with just one of them the code goes on to the metadata service.
    // Failures in this branch are not caught, so an endpoint that is set up but refuses stops the
    // chain.
    if (endpoint && header) {
        if (!http::plain_http_allowed(*endpoint) || endpoint->find_first_of("?#@") != std::string::npos)
            throw Shown<RuntimeError>("IDENTITY_ENDPOINT must be https or on this machine");
        // A line break in the value would end this header and begin another in the request.
        if (header->find_first_of("\r\n") != std::string::npos)
            throw Shown<RuntimeError>("IDENTITY_HEADER is not one line");
        request.url = *endpoint + "?resource=" + form_value(resource) + "&api-version=2019-08-01" + client;
        request.headers = {{"Accept", "application/json"}, {"X-IDENTITY-HEADER", *header}};
        // Taken before the request, so that an expiry reckoned from "expires_in" falls slightly
        // early rather than late by the time the call took.
        const auto asked_at = environment_.now();
        return managed_identity_token(http_->perform(request).body, asked_at);
    }
    // Is a metadata service there at all? Without the Metadata header it
    // refuses at once; where there is none, nothing answers.
    https::Request probe;
    probe.url = std::string(IMDS_TOKEN_URL);
    // One attempt under the short limits below, so a machine without the service loses little time
    // before the command line tools are tried.
    probe.repeat = https::Repeat::never;
    probe.connect_timeout = IMDS_PROBE_TIME_LIMIT;
    probe.overall_timeout = IMDS_PROBE_TIME_LIMIT;
    probe.response_cap = 64 * 1024;
    probe.fresh_connection = true;
    try {
        http_->perform(probe);
    } catch (const https::ProviderHttpError& failed) {
        // Status 0 means that no HTTP reply came. Any other status, even a refusal, proves that
        // something answers there, so the code falls through to the real request.
        if (failed.status() == 0) {
            unavailable = "IDENTITY_ENDPOINT is not set and no instance metadata service answered";
            return std::nullopt;
        }
    }
    request.url = std::string(IMDS_TOKEN_URL) + "?resource=" + form_value(resource) + "&api-version=2018-02-01" + client;
    request.headers = {{"Accept", "application/json"}, {"Metadata", "true"}};
    request.service = "The instance metadata service";
    const auto asked_at = environment_.now();
    try {
        return managed_identity_token(http_->perform(request).body, asked_at);
    } catch (const https::ProviderHttpError& failed) {
        // The service's answer when the machine has no identity (or not the
        // one AZURE_CLIENT_ID names).
        if (failed.status() != 400) throw;
        unavailable = "the instance metadata service has no managed identity for this machine";
        return std::nullopt;
    }
}

std::optional<EntraCredential::Token> EntraCredential::from_azure_cli(const std::string& scope,
                                                                      std::string& unavailable) {
    // This command is given the resource, so "/.default" is cut off first.
    const CliRun run = run_cli(environment_.variables, "az",
                               {"account", "get-access-token", "--output", "json", "--resource", resource_of(scope)});
    if (!run.installed) {
        unavailable = "the Azure CLI is not installed";
        return std::nullopt;
    }
    // Unlike a refused secret, a failed run lets the chain go on. The tool's error text is
    // searched for a hint but not quoted.
    if (run.done.exit_status != 0) {
        unavailable = run.done.error.find("az login") != std::string::npos
                          ? "the Azure CLI is not signed in (run \"az login\")"
                          : "the Azure CLI gave no access token";
        return std::nullopt;
    }
    // If parsing throws, answer stays default-made, is not an object, and ends in the same "no
    // access token and expiry" reason as an incomplete reply.
    Json answer;
    try {
        answer = parse_json(run.done.output);
    } catch (const std::exception&) {
    }
    const Json* token = answer.is_object() ? answer.find("accessToken") : nullptr;
    std::optional<Clock::time_point> expires;
    // Epoch seconds are preferred, because the local time in "expiresOn" is ambiguous in the hour
    // that repeats when clocks go back.
    if (const Json* on = answer.is_object() ? answer.find("expires_on") : nullptr) expires = epoch_seconds(*on);
    if (const Json* on = answer.is_object() ? answer.find("expiresOn") : nullptr; !expires && on && on->is_string())
        expires = local_time(on->as_string());
    if (!token || !token->is_string() || token->as_string().empty() || !expires) {
        unavailable = "the Azure CLI answered no access token and expiry";
        return std::nullopt;
    }
    return Token{token->as_string(), *expires};
}

std::optional<EntraCredential::Token> EntraCredential::from_developer_cli(const std::string& scope,
                                                                          std::string& unavailable) {
    // This tool gets the whole scope, with its "/.default".
    const CliRun run =
        run_cli(environment_.variables, "azd", {"auth", "token", "--output", "json", "--scope", scope});
    if (!run.installed) {
        unavailable = "the Azure Developer CLI is not installed";
        return std::nullopt;
    }
    if (run.done.exit_status != 0) {
        unavailable = run.done.error.find("azd auth login") != std::string::npos
                          ? "the Azure Developer CLI is not signed in (run \"azd auth login\")"
                          : "the Azure Developer CLI gave no access token";
        return std::nullopt;
    }
    Json answer;
    try {
        answer = parse_json(run.done.output);
    } catch (const std::exception&) {
    }
    const Json* token = answer.is_object() ? answer.find("token") : nullptr;
    const Json* on = answer.is_object() ? answer.find("expiresOn") : nullptr;
    // The expiry must be a string with a zone; a missing or unreadable one makes the token
    // unusable here, since the holder could not tell when to renew it.
    const auto expires = on && on->is_string() ? rfc3339_time(on->as_string()) : std::nullopt;
    if (!token || !token->is_string() || token->as_string().empty() || !expires) {
        unavailable = "the Azure Developer CLI answered no access token and expiry";
        return std::nullopt;
    }
    return Token{token->as_string(), *expires};
}

// The form must arrive already encoded and the tenant already checked, as neither is done here.
// The authority is read and checked again on each grant, so a host that is not HTTPS throws before
// the secret or assertion is sent.
EntraCredential::Token EntraCredential::grant(const std::string& tenant, const std::string& form) {
    const https::OAuthToken token =
        https::grant_oauth_token(*http_, authority_of(environment_.variables) + "/" + tenant + "/oauth2/v2.0/token",
                                 form, oauth_error_code, environment_.now(), "the Microsoft Entra ID token endpoint");
    return {token.value, token.expires};
}

}  // namespace quvela::compute::cloud::azure

/*
 * Finds the AWS credentials that requests are signed with, in environment variables, the shared
 * AWS files, STS, IAM Identity Center or a credential_process. CredentialChain keeps them in
 * held_, guarded by a mutex, and gives held_ its resolve method for getting new ones. When no
 * profile is named, resolve tries the environment's keys first; otherwise it builds a Resolution,
 * which reads both shared files and walks from one profile to its source. For a role, the source
 * credentials are settled first and then sign the STS call. A half-configured source throws and
 * does not fall through to the next one.
 */
#include "compute/cloud/aws/credentials.hpp"

#include <openssl/evp.h>
#include <pugixml.hpp>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "compute/cloud/aws/errors.hpp"
#include "compute/cloud/endpoints.hpp"
#include "core/text.hpp"
#include "portable/json.hpp"
#include "portable/sha256.hpp"

namespace quvela::compute::cloud::aws {
namespace {

// Bounds one run of a credential_process. The resolution runs under the CredentialChain's mutex,
// so other callers of the same chain wait while the program runs.
constexpr Duration PROCESS_TIME_LIMIT = std::chrono::seconds(60);

// The carriage return is in the set so that files with CRLF line ends parse the same. Newlines are
// not, and text made of blanks alone gives an empty string.
std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

// A variable that is set but empty counts as unset, so an empty AWS_PROFILE, for example, still
// leads to "default".
std::optional<std::string> variable(const process::Environment& environment, std::string_view name) {
    const std::string* value = process::find_variable(environment, name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

// A file that cannot be opened gives nullopt and an empty file gives an empty string.
// Resolution::top relies on the difference to tell "no files at all" from "profile not found".
std::optional<std::string> read_optional_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The variable names the whole path, not a directory. With neither the variable nor HOME the path
// is empty, which read_optional_file cannot open and so reports as no file.
std::filesystem::path aws_file(const process::Environment& environment, std::string_view variable_name,
                               std::string_view default_name) {
    if (auto named = variable(environment, variable_name)) return *named;
    auto home = variable(environment, "HOME");
    if (!home) return {};
    return std::filesystem::path(*home) / ".aws" / std::string(default_name);
}

// Words of a credential_process line as a POSIX shell would split them,
// without running a shell: spaces separate, quotes group, a backslash
// escapes outside single quotes.
std::vector<std::string> split_command(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0;
            else word += c;
        } else if (c == '\\' && i + 1 < line.size() && (quote == 0 || line[i + 1] == '"' || line[i + 1] == '\\')) {
            // Inside double quotes only a quote or a backslash can be escaped; before any other
            // character the backslash stays in the word.
            word += line[++i];
            in_word = true;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            // An opening quote starts a word even if nothing follows inside it, so '' yields an
            // empty argument instead of vanishing.
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) throw Shown<ValueError>("AWS credential_process has an unterminated quote");
    if (in_word) words.push_back(std::move(word));
    // from_process takes the first word as the program, so the list must not be empty.
    if (words.empty()) throw Shown<ValueError>("AWS credential_process is empty");
    return words;
}

// "2026-12-17T01:00:00Z" or with fractional seconds or "+00:00".
std::optional<std::chrono::system_clock::time_point> parse_expiration(const std::string& text) {
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The scan stops after the seconds, so a fraction, "Z" or "+00:00" behind them is not looked
    // at. Fewer than six numbers make the text unreadable.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // timegm reads the fields as UTC, as the text means them; mktime would shift them by the
    // computer's time zone.
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

// Sections of the same name are merged and a later key replaces an earlier one. Lines that are
// neither a header nor a key with "=" are skipped, so an odd line does not make the whole file
// unusable.
std::map<std::string, IniSection> parse_aws_ini(std::string_view text) {
    std::map<std::string, IniSection> sections;
    IniSection* current = nullptr;
    std::string last_key;
    std::size_t start = 0;
    // The comparison includes the end of the text so that a last line without a newline is still
    // read. There `end` becomes text.size() and `start` moves one past it, which ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(start, end - start);
        start = end + 1;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string name = trim(std::string_view(line).substr(1, line.size() - 2));
            // "profile   x" names the profile "x"; inner spaces are not kept.
            if (name.starts_with("profile ") || name.starts_with("profile\t"))
                name = "profile " + trim(std::string_view(name).substr(8));
            // The pointer stays valid while further sections are added, because a std::map does
            // not move its entries.
            current = &sections[name];
            // Without this, an indented first line of the new section would be appended to the
            // last key of the previous one's name.
            last_key.clear();
            continue;
        }
        // An indented line continues a nested block (s3 = ...); its keys
        // are not credentials and are kept as the parent's text.
        bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
        // Lines before the first header belong to no section.
        if (!current) continue;
        // For "s3 =" followed by an indented "max_queue_size = 5", the value of s3 becomes a
        // newline and that text. A nested name can therefore not pass for a key of the profile.
        if (indented && !last_key.empty()) {
            (*current)[last_key] += "\n" + line;
            continue;
        }
        // The first "=" splits the line, so the "=" signs that Base64 secrets and tokens may end
        // in stay in the value.
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Keys are stored in lower case because the lookups use lower-case names; values keep
        // their case.
        last_key = text::ascii_lower(trim(std::string_view(line).substr(0, equals)));
        (*current)[last_key] = trim(std::string_view(line).substr(equals + 1));
    }
    return sections;
}


// The Chinese regions are a partition of their own with a different domain, and their names start
// with "cn-". STS and the sign-in portal both build their hosts with this.
std::string_view endpoint_domain(std::string_view region) {
    return region.starts_with("cn-") ? AWS_CHINA_ENDPOINT_DOMAIN : AWS_ENDPOINT_DOMAIN;
}

namespace {

using Credentials = Expiring<signing::Credentials>;

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// An empty value counts as absent, as it does for environment variables.
std::optional<std::string> value_of(const IniSection& section, std::string_view key) {
    auto it = section.find(std::string(key));
    if (it == section.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Unlike value_of, this also counts a key whose value is empty. It decides which kind of profile
// this is; value_of then decides whether the value can be used.
bool has(const IniSection& section, std::string_view key) { return section.contains(std::string(key)); }

// The hash only forms the file name of a cached sign-in, 40 hex digits for SHA-1's 20 bytes. `aws
// sso login` writes that file, so another hash would no longer find it.
std::string sha1_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        throw RuntimeError("SHA-1 digest failed");
    return signing::hex(std::string(reinterpret_cast<const char*>(digest), length));
}

// Names and values are both encoded, so a "&" or "=" inside a token cannot split the form.
std::string form_encode(const signing::Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += "&";
        out += signing::uri_encode(name, false) + "=" + signing::uri_encode(value, false);
    }
    return out;
}

// One resolution: the files read once, the chain walked from one profile.
class Resolution {
public:
    // The config file is read before the credentials file because the second one overwrites the
    // keys of the first.
    Resolution(const CredentialEnvironment& environment, const https::Client& http, const std::string& region)
        : environment_(environment), http_(http), region_(region) {
        const auto& variables = environment_.variables;
        config_text_ = read_optional_file(aws_file(variables, "AWS_CONFIG_FILE", "config"));
        if (config_text_) {
            for (auto& [name, section] : parse_aws_ini(*config_text_)) {
                // The map is walked in name order, so "default" comes before "profile default" and
                // the check below already sees it. Sections under other names, such as a bare
                // "[dev]" in the config file, are not profiles and are left out.
                if (name == "default") profiles_[name] = section;
                else if (name.starts_with("profile ")) {
                    std::string profile = name.substr(8);
                    // "[default]" wins over "[profile default]".
                    if (profile == "default" && profiles_.contains("default")) continue;
                    profiles_[profile] = section;
                } else if (name.starts_with("sso-session ")) {
                    // The prefix "sso-session " is 12 characters long. The parser tidies the
                    // spaces of profile names only, so the rest is trimmed here.
                    sso_sessions_[trim(std::string_view(name).substr(12))] = section;
                }
            }
        }
        credentials_text_ = read_optional_file(aws_file(variables, "AWS_SHARED_CREDENTIALS_FILE", "credentials"));
        // Sections here have bare names, so "[dev]" adds to the entry that "[profile dev]" of the
        // config file made. A key set only in the config file, such as role_arn, stays beside keys
        // from this file.
        if (credentials_text_) {
            // The credentials file wins over the config file, key by key.
            for (const auto& [name, section] : parse_aws_ini(*credentials_text_))
                for (const auto& [key, value] : section) profiles_[name][key] = value;
        }
    }

    // The default chain after the environment's keys, or the named profile.
    Credentials top(const std::string& profile, bool named) {
        // The starting profile counts as passed, so a chain that leads back to it is seen as a
        // loop.
        visited_ = {profile};
        const IniSection* section = find(profile);
        const IniSection empty;
        // A profile that was not found is carried on as an empty section, because the
        // environment's web identity can work without any shared file.
        const IniSection& config = section ? *section : empty;
        // A role_arn next to a token file belongs to the web identity and is left for the next
        // step. Otherwise the role comes first here, even if the profile also holds keys of its
        // own.
        if (has(config, "role_arn") && !has(config, "web_identity_token_file")) return assume_role(profile);
        // A named profile is the user's explicit choice: the environment's
        // web identity applies only to the default chain.
        if (auto found = web_identity(profile, config, !named)) return *found;
        // The first message is for a computer with no AWS setup at all. A named profile, or an
        // existing file without the profile, gets the message with the profile's name.
        if (!section) {
            if (!config_text_ && !credentials_text_ && !named)
                throw Shown<RuntimeError>("no AWS credentials were found in the environment or the shared AWS files; "
                                          "the container and instance metadata identities are not used by the "
                                          "control plane");
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) + " was not found in the shared AWS files");
        }
        // The web identity is looked at again in there, but it found nothing just now, so the
        // search goes on to the sign-in, the static keys and the process.
        if (auto found = profile_sources(profile, config)) return *found;
        throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) + " holds no credentials");
    }

private:
    // The pointers stay good for the life of the object, since profiles_ is filled in the
    // constructor and not changed later.
    const IniSection* find(const std::string& profile) const {
        auto it = profiles_.find(profile);
        return it == profiles_.end() ? nullptr : &it->second;
    }

    std::optional<std::string> variable_of(std::string_view name) const {
        return variable(environment_.variables, name);
    }

    // What a profile itself holds, in the SDKs' order: a web identity, an
    // IAM Identity Center sign-in, static keys, a credential_process.
    std::optional<Credentials> profile_sources(const std::string& profile, const IniSection& config) {
        // The environment is not asked here, so a source profile cannot pick up a token meant for
        // the default chain.
        if (auto found = web_identity(profile, config, false)) return found;
        // One of the two keys is enough to choose the sign-in; single_sign_on then names whatever
        // is lacking.
        if (has(config, "sso_account_id") || has(config, "sso_role_name")) return single_sign_on(profile, config);
        auto key = value_of(config, "aws_access_key_id");
        auto secret = value_of(config, "aws_secret_access_key");
        // No expiry is set, because static keys do not run out by themselves.
        if (key && secret) return Credentials{{*key, *secret, value_of(config, "aws_session_token")}, std::nullopt};
        // Half a pair is more likely a mistake than a wish to use the credential_process, so the
        // search stops with an error.
        if (key || secret)
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) +
                                      " holds only one of aws_access_key_id and aws_secret_access_key");
        if (auto command = value_of(config, "credential_process")) return from_process(*command);
        return std::nullopt;
    }

    // The profile must exist and have a role_arn, which both callers check first. The call
    // recurses along source_profile: if app names base and base holds keys, those keys sign the
    // AssumeRole for app.
    Credentials assume_role(const std::string& profile) {
        const IniSection& config = *find(profile);
        const std::string role_arn = config.at("role_arn");
        auto source_profile = value_of(config, "source_profile");
        auto credential_source = value_of(config, "credential_source");
        if (source_profile && credential_source)
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) +
                                      " names both source_profile and credential_source; keep one of them");
        if (!source_profile && !credential_source)
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) +
                                      " names a role_arn but neither source_profile nor credential_source");
        // Refused before the source is resolved, so no STS call is spent on a role that cannot be
        // assumed.
        if (has(config, "mfa_serial"))
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) +
                                      " asks for an MFA code (mfa_serial), which the control plane cannot prompt "
                                      "for; use a profile without mfa_serial");
        signing::Credentials source;
        if (credential_source) {
            source = from_credential_source(profile, *credential_source);
        } else {
            const std::string& name = *source_profile;
            const IniSection* next = find(name);
            if (!next)
                throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) + " names the source_profile " +
                                          in_quotes(name) + ", which the shared AWS files do not hold");
            // A profile may name itself to take the keys it holds; any
            // other return to a profile already passed is a loop.
            const bool seen = std::find(visited_.begin(), visited_.end(), name) != visited_.end();
            // A profile dev with a role_arn, its own keys and source_profile = dev is allowed: the
            // keys are taken below and sign the call for the role.
            const bool self_with_keys =
                name == profile && (has(*next, "aws_access_key_id") || has(*next, "aws_secret_access_key"));
            if (seen && !self_with_keys) {
                // The message shows the whole way round, for instance "a" -> "b" -> "a".
                std::string path;
                for (const auto& step : visited_) path += in_quotes(step) + " -> ";
                throw Shown<RuntimeError>("AWS profiles " + path + in_quotes(name) +
                                          " form a loop of source_profile; end the chain at a profile with keys");
            }
            visited_.push_back(name);
            // A source's own keys go before its role_arn, the reverse of the order in `top`. This
            // is also what ends the recursion for a profile that names itself.
            const bool with_keys = has(*next, "aws_access_key_id") || has(*next, "aws_secret_access_key");
            if (!with_keys && has(*next, "role_arn") && !has(*next, "web_identity_token_file")) {
                // Only the keys are carried on. The source signs just this one call, so the expiry
                // that counts is that of the role assumed last.
                source = assume_role(name).value;
            } else {
                auto found = profile_sources(name, *next);
                if (!found)
                    throw Shown<RuntimeError>("AWS source profile " + in_quotes(name) + " holds no credentials");
                source = found->value;
            }
        }
        signing::Pairs form = {{"Action", "AssumeRole"}, {"Version", "2011-06-15"}, {"RoleArn", role_arn},
                               {"RoleSessionName", session_name(config)}};
        if (auto external = value_of(config, "external_id")) form.emplace_back("ExternalId", *external);
        if (auto duration = value_of(config, "duration_seconds")) {
            // Only plain digits, six at most, are passed on. "3600" is sent, while "1h" is left
            // out and STS applies its own default duration.
            if (duration->find_first_not_of("0123456789") == std::string::npos && duration->size() <= 6)
                form.emplace_back("DurationSeconds", *duration);
        }
        return sts("AssumeRole", form, &source);
    }

    // The result has no expiry because the caller uses it to sign a single AssumeRole call.
    signing::Credentials from_credential_source(const std::string& profile, const std::string& source) {
        if (source == "Environment") {
            auto key = variable_of("AWS_ACCESS_KEY_ID");
            auto secret = variable_of("AWS_SECRET_ACCESS_KEY");
            if (!key || !secret)
                throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) +
                                          " takes its source credentials from the environment, where "
                                          "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not both set");
            // The session token may be absent, since long-term keys have none.
            return {*key, *secret, variable_of("AWS_SESSION_TOKEN")};
        }
        // These two are valid values in the AWS files, so they get a message that says what to use
        // instead, while a misspelled value is told the accepted names.
        if (source == "EcsContainer" || source == "Ec2InstanceMetadata")
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) + " takes its source credentials from " +
                                      source +
                                      ", which the control plane does not use; use source_profile or "
                                      "credential_source = Environment");
        throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) + " names the credential_source " + in_quotes(source) +
                                  ", which is not one of Environment, EcsContainer and Ec2InstanceMetadata");
    }

    // STS requires a session name, so one is made from the clock if the profile has none: at
    // 1700000000 seconds it is "quvela-1700000000".
    std::string session_name(const IniSection& config) const {
        if (auto name = value_of(config, "role_session_name")) return *name;
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(environment_.now().time_since_epoch()).count();
        return "quvela-" + std::to_string(seconds);
    }

    // AssumeRoleWithWebIdentity when the profile (or, in the default chain,
    // the environment) names a token file; the token is read afresh at
    // every renewal, since the system that writes it rotates it.
    std::optional<Credentials> web_identity(const std::string& profile, const IniSection& config, bool environment) {
        // Each setting is picked by itself, the environment before the profile if it is allowed at
        // all. A token file named in the environment can thus go with a role_arn from the profile.
        auto pick = [&](std::string_view key, std::string_view variable_name) -> std::optional<std::string> {
            if (environment)
                if (auto value = variable_of(variable_name)) return value;
            return value_of(config, key);
        };
        auto token_file = pick("web_identity_token_file", "AWS_WEB_IDENTITY_TOKEN_FILE");
        // Nothing is configured, so the caller tries its next source. From here on a gap throws,
        // because a token file shows that a web identity was intended.
        if (!token_file) return std::nullopt;
        auto role_arn = pick("role_arn", "AWS_ROLE_ARN");
        if (!role_arn)
            throw Shown<RuntimeError>("AWS web identity of profile " + in_quotes(profile) +
                                      " has a token file but no role_arn (AWS_ROLE_ARN)");
        auto token = read_optional_file(*token_file);
        // The file often ends in a newline, which is not part of the token.
        while (token && !token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
        if (!token || trim(*token).empty())
            throw Shown<RuntimeError>("the AWS web identity token file " + *token_file + " cannot be read or is empty");
        // The name goes into a copy of the section so that session_name can prefer it and still
        // fall back to the clock.
        IniSection named = config;
        if (auto name = pick("role_session_name", "AWS_ROLE_SESSION_NAME")) named["role_session_name"] = *name;
        signing::Pairs form = {{"Action", "AssumeRoleWithWebIdentity"}, {"Version", "2011-06-15"},
                               {"RoleArn", *role_arn}, {"RoleSessionName", session_name(named)},
                               {"WebIdentityToken", trim(*token)}};
        if (auto duration = value_of(config, "duration_seconds")) {
            if (duration->find_first_not_of("0123456789") == std::string::npos && duration->size() <= 6)
                form.emplace_back("DurationSeconds", *duration);
        }
        // Without a source the request goes out unsigned.
        return sts("AssumeRoleWithWebIdentity", form, nullptr);
    }

    // One STS call: signed with `source`, or unsigned (a web identity
    // token is its own proof).
    Credentials sts(const std::string& operation, const signing::Pairs& form, const signing::Credentials* source) {
        // The regional STS endpoint is used, and the same region goes into the signature's scope
        // below; the two have to agree.
        const std::string host = "sts." + region_ + "." + std::string(endpoint_domain(region_));
        // The form is encoded once, because the hash that gets signed must be of exactly the bytes
        // that are sent.
        const std::string body = form_encode(form);
        https::Request request;
        request.method = "POST";
        request.url = "https://" + host + "/";
        signing::Pairs headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
        if (source) {
            signing::Request unsigned_request;
            unsigned_request.method = "POST";
            unsigned_request.host = host;
            unsigned_request.headers = headers;
            unsigned_request.payload_hash = quvela::sha256_hex(body);
            signing::Signed signed_request;
            try {
                // The date comes from the real clock and not from environment_.now, since AWS
                // refuses signatures whose date is far from its own time.
                signed_request = signing::sign(unsigned_request, *source, {region_, "sts"},
                                               signing::amz_date(std::chrono::system_clock::now()));
            } catch (const std::invalid_argument& error) {
                throw ValueError(std::string("AWS STS request cannot be signed: ") + error.what());
            }
            headers.clear();
            // The host is part of the signature but not passed on as a header, as the HTTP client
            // derives it from the URL.
            for (const auto& [name, value] : signed_request.headers)
                if (text::ascii_lower(name) != "host") headers.emplace_back(name, value);
        }
        request.headers = headers;
        request.body = body;
        // Asking again only hands out other credentials.
        request.repeat = https::Repeat::safe;
        request.service = "AWS STS";
        request.operation = operation;
        request.service_code = xml_service_code;
        const https::Response response = http_.perform(request);
        pugi::xml_document document;
        if (!document.load_buffer(response.body.data(), response.body.size(),
                                  pugi::parse_default & ~pugi::parse_doctype))
            throw Shown<RuntimeError>("AWS STS answered " + operation + " with unreadable XML");
        // For AssumeRole the path is AssumeRoleResponse, AssumeRoleResult, Credentials. In pugixml
        // a missing node gives an empty node and an empty text, so a gap at any level ends in the
        // check below.
        pugi::xml_node credentials = document.child((operation + "Response").c_str())
                                         .child((operation + "Result").c_str())
                                         .child("Credentials");
        const std::string key = credentials.child_value("AccessKeyId");
        const std::string secret = credentials.child_value("SecretAccessKey");
        const std::string token = credentials.child_value("SessionToken");
        auto expires = parse_expiration(credentials.child_value("Expiration"));
        // STS credentials are temporary, so the token and the expiry are required as well. Without
        // an expiry they would look like static keys that need no renewal.
        if (key.empty() || secret.empty() || token.empty() || !expires)
            throw Shown<RuntimeError>("AWS STS answered " + operation + " without complete credentials");
        return {{key, secret, token}, expires};
    }

    // IAM Identity Center: the portal's role credentials for the token
    // that `aws sso login` cached under a name made from the sso-session's
    // name (or, for the older profiles, the start URL).
    Credentials single_sign_on(const std::string& profile, const IniSection& config) {
        IniSection resolved = config;
        std::optional<std::string> session = value_of(config, "sso_session");
        if (session) {
            auto it = sso_sessions_.find(*session);
            if (it == sso_sessions_.end())
                throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) + " names the sso-session " +
                                          in_quotes(*session) + ", which the config file does not hold");
            for (const auto& [key, value] : it->second) {
                // The profile may repeat a setting of its sso-session with the same value. Two
                // different values are refused, since either could be the one meant.
                if (auto mine = resolved.find(key); mine != resolved.end() && mine->second != value)
                    throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) + " and its sso-session " +
                                              in_quotes(*session) + " disagree on " + key);
                resolved[key] = value;
            }
        }
        // The gaps are collected before throwing, so one message can read "sso_start_url,
        // sso_region".
        std::string missing;
        for (const char* key : {"sso_role_name", "sso_account_id", "sso_start_url", "sso_region"}) {
            if (!value_of(resolved, key)) missing += std::string(missing.empty() ? "" : ", ") + key;
        }
        if (!missing.empty())
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) +
                                      " signs in through IAM Identity Center but lacks " + missing);
        const std::string sign_in = "run `aws sso login --profile " + profile + "`.";
        const std::string start_url = resolved.at("sso_start_url");
        const std::string sso_region = resolved.at("sso_region");
        auto home = variable_of("HOME");
        const std::string cache_name = sha1_hex(session ? *session : start_url) + ".json";
        std::optional<std::string> cached;
        // Without HOME there is no cache to look in, which ends in the same message as a missing
        // sign-in.
        if (home) cached = read_optional_file(std::filesystem::path(*home) / ".aws" / "sso" / "cache" / cache_name);
        if (!cached)
            throw Shown<RuntimeError>("AWS profile " + in_quotes(profile) +
                                      " has no IAM Identity Center sign-in on this computer; " + sign_in);
        std::string access_token;
        std::optional<std::chrono::system_clock::time_point> token_expires;
        // Broken JSON, a missing field and a field of the wrong type each leave a variable empty,
        // so the check after this block reports them with one message.
        try {
            const Json token = parse_json(*cached);
            const Json* value = token.is_object() ? token.find("accessToken") : nullptr;
            const Json* expires_at = token.is_object() ? token.find("expiresAt") : nullptr;
            if (value && value->is_string()) access_token = value->as_string();
            if (expires_at && expires_at->is_string()) token_expires = parse_expiration(expires_at->as_string());
        } catch (const Error&) {
        }
        if (access_token.empty() || !token_expires)
            throw Shown<RuntimeError>("The IAM Identity Center sign-in that `aws sso login` cached for AWS profile " +
                                      in_quotes(profile) + " is unreadable; " + sign_in);
        const std::string expired =
            "The IAM Identity Center sign-in of AWS profile " + in_quotes(profile) + " has expired; " + sign_in;
        // Checked before the request, and the moment of expiry itself already counts as expired.
        // Nothing here refreshes the token, so the user has to sign in again.
        if (environment_.now() >= *token_expires) throw Shown<RuntimeError>(expired);

        https::Request request;
        // The portal is addressed in the sso_region, which may differ from the region the requests
        // are signed for.
        request.url = "https://portal.sso." + sso_region + "." + std::string(endpoint_domain(sso_region)) +
                      "/federation/credentials?" +
                      signing::wire_query({{"account_id", resolved.at("sso_account_id")},
                                           {"role_name", resolved.at("sso_role_name")}});
        // The sign-in token proves the identity here, so this request has no AWS signature.
        request.headers = {{"x-amz-sso_bearer_token", access_token}};
        request.service = "AWS IAM Identity Center";
        request.operation = "GetRoleCredentials";
        request.service_code = json_service_code;
        https::Response response;
        try {
            response = http_.perform(request);
        } catch (const https::ProviderHttpError& error) {
            // The portal refuses a token signed out or revoked before its end.
            if (error.service_code() == "UnauthorizedException" || error.status() == 401)
                throw Shown<RuntimeError>(expired);
            // Other failures keep their own status and code, as a new sign-in would not cure them.
            throw;
        }
        Json answer;
        try {
            answer = parse_json(response.body);
        } catch (const Error&) {
            throw Shown<RuntimeError>("AWS IAM Identity Center answered GetRoleCredentials with unreadable JSON");
        }
        const Json* role = answer.is_object() ? answer.find("roleCredentials") : nullptr;
        // A missing field or one of another type becomes an empty string, so a single check below
        // covers the three texts.
        auto text = [&](std::string_view name) -> std::string {
            const Json* value = role && role->is_object() ? role->find(name) : nullptr;
            return value && value->is_string() ? value->as_string() : std::string();
        };
        const Json* expiration = role && role->is_object() ? role->find("expiration") : nullptr;
        const std::string key = text("accessKeyId"), secret = text("secretAccessKey"), token = text("sessionToken");
        if (key.empty() || secret.empty() || token.empty() || !expiration || !expiration->is_integer())
            throw Shown<RuntimeError>("AWS IAM Identity Center answered GetRoleCredentials without complete "
                                      "credentials");
        // The portal gives the expiry as milliseconds since 1970, not as text like STS:
        // 1700000000000 means 1700000000 seconds.
        const auto ends = std::chrono::system_clock::time_point(std::chrono::milliseconds(expiration->as_int64()));
        return {{key, secret, token}, ends};
    }

    Credentials from_process(const std::string& command) {
        auto words = split_command(command);
        process::Options options;
        options.executable = words.front();
        options.arguments.assign(words.begin() + 1, words.end());
        // The program gets the variables this chain was built with, the same ones the rest of the
        // resolution reads.
        options.environment = environment_.variables;
        options.standard_output = process::Stream::pipe();
        options.standard_error = process::Stream::pipe();
        process::Limits limits;
        limits.time_limit = PROCESS_TIME_LIMIT;
        // One MiB is far more than the expected JSON object needs, and it limits what a runaway
        // program can make the control plane hold.
        limits.max_output_bytes = 1024 * 1024;
        auto done = process::run(options, limits);
        // Its standard error may hold secrets of the user's tooling: not shown.
        if (done.timed_out) throw Shown<RuntimeError>("AWS credential_process did not finish in time");
        if (done.exit_status != 0)
            throw Shown<RuntimeError>("AWS credential_process failed with exit status " +
                                      std::to_string(done.exit_status));
        Json answer;
        try {
            answer = parse_json(done.output);
        } catch (const Error&) {
            throw Shown<RuntimeError>("AWS credential_process did not print a JSON object");
        }
        auto text = [&](std::string_view name) -> std::optional<std::string> {
            const Json* value = answer.is_object() ? answer.find(name) : nullptr;
            if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
            return value->as_string();
        };
        const Json* version = answer.is_object() ? answer.find("Version") : nullptr;
        // The format is defined with Version 1, so a missing, non-integer or other version is
        // refused before its fields are read.
        if (!version || !version->is_integer() || version->as_int64() != 1)
            throw Shown<RuntimeError>("AWS credential_process answered an unsupported Version");
        auto key = text("AccessKeyId");
        auto secret = text("SecretAccessKey");
        if (!key || !secret)
            throw Shown<RuntimeError>("AWS credential_process answered no AccessKeyId and SecretAccessKey");
        Credentials out{{*key, *secret, text("SessionToken")}, std::nullopt};
        if (auto expiration = text("Expiration")) {
            out.expires = parse_expiration(*expiration);
            // An unreadable Expiration must not pass as none, because the credentials would then
            // be kept like static keys after they had run out.
            if (!out.expires) throw Shown<RuntimeError>("AWS credential_process answered an unreadable Expiration");
        }
        return out;
    }

    // The three references belong to the caller, so a Resolution must not outlive them;
    // CredentialChain::resolve uses it as a local.
    const CredentialEnvironment& environment_;
    const https::Client& http_;
    const std::string& region_;
    std::optional<std::string> config_text_;
    std::optional<std::string> credentials_text_;
    std::map<std::string, IniSection> profiles_;
    std::map<std::string, IniSection> sso_sessions_;
    // The profiles passed so far, in order: it serves both the loop check and the path in the
    // loop's message.
    std::vector<std::string> visited_;
};

}  // namespace

// Members are initialised in the order the class declares them, so environment_ has to be declared
// before held_, which takes its clock. The lambda captures `this`, which ties held_ to this very
// object. A null client is replaced by one of the chain's own.
CredentialChain::CredentialChain(std::optional<std::string> sdk_profile, CredentialEnvironment environment,
                                 std::shared_ptr<const https::Client> http, std::string region)
    : sdk_profile_(std::move(sdk_profile)),
      environment_(std::move(environment)),
      http_(http ? std::move(http) : std::make_shared<const https::Client>()),
      region_(std::move(region)),
      held_([this] { return resolve(); }, environment_.now) {}

// The lock spans the whole call, so threads sharing a chain do not resolve side by side; one waits
// until the other is done.
signing::Credentials CredentialChain::credentials() {
    std::lock_guard lock(mutex_);
    return held_.current();
}

signing::Credentials CredentialChain::renew() {
    std::lock_guard lock(mutex_);
    return held_.renew();
}

bool CredentialChain::expires() {
    std::lock_guard lock(mutex_);
    return held_.expires();
}

int CredentialChain::renewals() {
    std::lock_guard lock(mutex_);
    return held_.renewals();
}

// Called by held_ while mutex_ is locked, so it must not go through the locking methods above.
Expiring<signing::Credentials> CredentialChain::resolve() {
    const auto& variables = environment_.variables;
    // A named profile is the user's explicit choice; the environment's keys
    // come first only when none is named.
    if (!sdk_profile_) {
        auto key = variable(variables, "AWS_ACCESS_KEY_ID");
        auto secret = variable(variables, "AWS_SECRET_ACCESS_KEY");
        // A complete pair of keys ends the search, even if AWS_PROFILE is set too.
        if (key && secret) return {{*key, *secret, variable(variables, "AWS_SESSION_TOKEN")}, std::nullopt};
        if (key || secret)
            throw Shown<RuntimeError>("AWS credentials in the environment are incomplete: both AWS_ACCESS_KEY_ID and "
                                      "AWS_SECRET_ACCESS_KEY are needed");
    }
    // AWS_PROFILE chooses the profile but does not count as a named one: `top` gets false and
    // still considers the environment's web identity.
    const std::string profile = sdk_profile_ ? *sdk_profile_ : variable(variables, "AWS_PROFILE").value_or("default");
    // A new Resolution for each call reads the files again, so a renewal sees keys that were
    // changed on disk in the meantime.
    Resolution resolution(environment_, *http_, region_);
    return resolution.top(profile, sdk_profile_.has_value());
}

}  // namespace quvela::compute::cloud::aws

#include "compute/cloud/aws/credentials.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

#include "json.hpp"
#include "text.hpp"

namespace quvela::compute::cloud::aws {
namespace {

constexpr Duration REFRESH_BEFORE_EXPIRY = std::chrono::minutes(5);
constexpr Duration PROCESS_TIME_LIMIT = std::chrono::seconds(60);

std::string trim(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r");
    return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::string> variable(const process::Environment& environment, std::string_view name) {
    const std::string* value = process::find_variable(environment, name);
    if (!value || value->empty()) return std::nullopt;
    return *value;
}

std::optional<std::string> read_optional_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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
            word += line[++i];
            in_word = true;
        } else if (quote == '"') {
            if (c == '"') quote = 0;
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) throw Shown<ValueError>("AWS credential_process has an unterminated quote");
    if (in_word) words.push_back(std::move(word));
    if (words.empty()) throw Shown<ValueError>("AWS credential_process is empty");
    return words;
}

// "2026-12-17T01:00:00Z" or with fractional seconds or "+00:00".
std::optional<std::chrono::system_clock::time_point> parse_expiration(const std::string& text) {
    std::tm parts{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return std::nullopt;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// Ways of obtaining credentials that the SDKs know and we do not follow.
constexpr std::string_view UNSUPPORTED_SOURCES[] = {
    "role_arn", "web_identity_token_file", "sso_session", "sso_start_url", "credential_source", "source_profile",
};

}  // namespace

std::map<std::string, IniSection> parse_aws_ini(std::string_view text) {
    std::map<std::string, IniSection> sections;
    IniSection* current = nullptr;
    std::string last_key;
    std::size_t start = 0;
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
            current = &sections[name];
            last_key.clear();
            continue;
        }
        // An indented line continues a nested block (s3 = ...); its keys
        // are not credentials and are kept as the parent's text.
        bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
        if (!current) continue;
        if (indented && !last_key.empty()) {
            (*current)[last_key] += "\n" + line;
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        last_key = text::ascii_lower(trim(std::string_view(line).substr(0, equals)));
        (*current)[last_key] = trim(std::string_view(line).substr(equals + 1));
    }
    return sections;
}

CredentialChain::CredentialChain(std::optional<std::string> sdk_profile, CredentialEnvironment environment)
    : sdk_profile_(std::move(sdk_profile)), environment_(std::move(environment)) {}

signing::Credentials CredentialChain::credentials() {
    std::lock_guard lock(mutex_);
    if (cached_ && (!expires_ || environment_.now() + REFRESH_BEFORE_EXPIRY < *expires_)) return *cached_;
    expires_.reset();
    cached_ = resolve();
    return *cached_;
}

signing::Credentials CredentialChain::resolve() {
    const auto& variables = environment_.variables;
    // A named profile is the user's explicit choice; the environment's keys
    // come first only when none is named.
    if (!sdk_profile_) {
        auto key = variable(variables, "AWS_ACCESS_KEY_ID");
        auto secret = variable(variables, "AWS_SECRET_ACCESS_KEY");
        if (key && secret) return {*key, *secret, variable(variables, "AWS_SESSION_TOKEN")};
        if (key || secret)
            throw Shown<RuntimeError>("AWS credentials in the environment are incomplete: both AWS_ACCESS_KEY_ID and "
                               "AWS_SECRET_ACCESS_KEY are needed");
    }
    std::string profile = sdk_profile_ ? *sdk_profile_ : variable(variables, "AWS_PROFILE").value_or("default");

    IniSection merged;
    auto config_text = read_optional_file(aws_file(variables, "AWS_CONFIG_FILE", "config"));
    if (config_text) {
        auto sections = parse_aws_ini(*config_text);
        auto it = sections.find(profile == "default" ? "default" : "profile " + profile);
        if (it == sections.end() && profile == "default") it = sections.find("profile default");
        if (it != sections.end()) merged = it->second;
    }
    bool in_credentials = false;
    auto credentials_text = read_optional_file(aws_file(variables, "AWS_SHARED_CREDENTIALS_FILE", "credentials"));
    if (credentials_text) {
        auto sections = parse_aws_ini(*credentials_text);
        if (auto it = sections.find(profile); it != sections.end()) {
            in_credentials = true;
            // The credentials file wins over the config file, key by key.
            for (const auto& [key, value] : it->second) merged[key] = value;
        }
    }

    auto key = merged.find("aws_access_key_id");
    auto secret = merged.find("aws_secret_access_key");
    if (key != merged.end() && secret != merged.end() && !key->second.empty() && !secret->second.empty()) {
        std::optional<std::string> token;
        if (auto it = merged.find("aws_session_token"); it != merged.end() && !it->second.empty()) token = it->second;
        return {key->second, secret->second, token};
    }
    if (auto it = merged.find("credential_process"); it != merged.end() && !it->second.empty())
        return from_process(it->second);
    for (auto source : UNSUPPORTED_SOURCES) {
        if (merged.contains(std::string(source)))
            throw Shown<RuntimeError>("AWS profile \"" + profile + "\" obtains credentials through " + std::string(source) +
                               ", which Quvela does not support; use access keys, a session token or "
                               "credential_process");
    }
    if (!config_text && !credentials_text && !sdk_profile_)
        throw Shown<RuntimeError>("no AWS credentials were found in the environment or the shared AWS files; the container "
                           "and instance metadata identities are not used by the control plane");
    if (merged.empty() && !in_credentials)
        throw Shown<RuntimeError>("AWS profile \"" + profile + "\" was not found in the shared AWS files");
    throw Shown<RuntimeError>("AWS profile \"" + profile + "\" holds no credentials");
}

signing::Credentials CredentialChain::from_process(const std::string& command) {
    auto words = split_command(command);
    process::Options options;
    options.executable = words.front();
    options.arguments.assign(words.begin() + 1, words.end());
    options.environment = environment_.variables;
    options.standard_output = process::Stream::pipe();
    options.standard_error = process::Stream::pipe();
    process::Limits limits;
    limits.time_limit = PROCESS_TIME_LIMIT;
    limits.max_output_bytes = 1024 * 1024;
    auto done = process::run(options, limits);
    // Its standard error may hold secrets of the user's tooling: not shown.
    if (done.timed_out) throw Shown<RuntimeError>("AWS credential_process did not finish in time");
    if (done.exit_status != 0)
        throw Shown<RuntimeError>("AWS credential_process failed with exit status " + std::to_string(done.exit_status));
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
    if (!version || !version->is_integer() || version->as_int64() != 1)
        throw Shown<RuntimeError>("AWS credential_process answered an unsupported Version");
    auto key = text("AccessKeyId");
    auto secret = text("SecretAccessKey");
    if (!key || !secret) throw Shown<RuntimeError>("AWS credential_process answered no AccessKeyId and SecretAccessKey");
    if (auto expiration = text("Expiration")) {
        expires_ = parse_expiration(*expiration);
        if (!expires_) throw Shown<RuntimeError>("AWS credential_process answered an unreadable Expiration");
    }
    return {*key, *secret, text("SessionToken")};
}

}  // namespace quvela::compute::cloud::aws

// Where the control plane finds an AWS identity: the environment's keys, or
// the user's shared files (~/.aws/credentials and ~/.aws/config, or the files
// their variables name) under the profile's `sdk_profile`, with static keys,
// session tokens or a `credential_process`. Nothing is stored; any other way
// of obtaining credentials fails with a message naming it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "errors.hpp"
#include "process.hpp"
#include "sigv4.hpp"

namespace quvela::compute::cloud::aws {

// One section of an INI-style AWS file: keys in lower case, values trimmed.
using IniSection = std::map<std::string, std::string>;
// The sections of a file by their names as written ("default", "profile x").
std::map<std::string, IniSection> parse_aws_ini(std::string_view text);

// What a resolution reads: the variables (AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_PROFILE,
// AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, HOME) and a clock.
struct CredentialEnvironment {
    process::Environment variables = process::inherited_environment();
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Resolves and caches credentials for one `sdk_profile` (absent: the
// environment's keys, else AWS_PROFILE or "default"). Thread-safe: clients
// sign from several worker threads. Credentials from a credential_process
// are asked again five minutes before their Expiration.
class CredentialChain {
public:
    CredentialChain(std::optional<std::string> sdk_profile, CredentialEnvironment environment);
    signing::Credentials credentials();

private:
    signing::Credentials resolve();
    signing::Credentials from_process(const std::string& command);

    std::optional<std::string> sdk_profile_;
    CredentialEnvironment environment_;
    std::mutex mutex_;
    std::optional<signing::Credentials> cached_;
    std::optional<std::chrono::system_clock::time_point> expires_;
};

}  // namespace quvela::compute::cloud::aws

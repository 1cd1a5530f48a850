// Where the control plane finds an AWS identity, as the AWS SDKs resolve it:
// the environment's keys, then the user's shared files (~/.aws/credentials
// and ~/.aws/config, or the files their variables name) under the profile's
// `sdk_profile`: a role taken through STS from a source profile or the
// environment (chained, with a loop check), a web identity token exchanged
// with STS (also named by AWS_ROLE_ARN and AWS_WEB_IDENTITY_TOKEN_FILE), an
// IAM Identity Center profile whose portal turns the token `aws sso login`
// cached into role credentials, static keys or session tokens, and a
// `credential_process`. Temporary credentials are held in memory and
// renewed before they expire; nothing is stored.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "compute/cloud/credential_environment.hpp"
#include "compute/cloud/renewing.hpp"
#include "core/errors.hpp"
#include "https/client.hpp"
#include "core/process.hpp"
#include "sigv4.hpp"

namespace quvela::compute::cloud::aws {

// One section of an INI-style AWS file: keys in lower case, values trimmed.
using IniSection = std::map<std::string, std::string>;
// The sections of a file by their names as written ("default", "profile x").
std::map<std::string, IniSection> parse_aws_ini(std::string_view text);

// The public domain of a region's service hosts: the China partition
// ("cn-...") has its own.
std::string_view endpoint_domain(std::string_view region);

// The variables a resolution reads from its CredentialEnvironment (beside its
// clock): AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN,
// AWS_PROFILE, AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, AWS_ROLE_ARN,
// AWS_WEB_IDENTITY_TOKEN_FILE, AWS_ROLE_SESSION_NAME, HOME.

// Resolves and holds credentials for one `sdk_profile` (absent: the
// environment's keys, else AWS_PROFILE or "default"). `http` reaches STS in
// `region` and the IAM Identity Center portal of the profile's sso_region.
// Thread-safe: clients sign from several worker threads. Credentials with
// an end are taken again five minutes before it (at half their life when
// they live less than ten minutes), through the whole chain.
class CredentialChain {
public:
    CredentialChain(std::optional<std::string> sdk_profile, CredentialEnvironment environment,
                    std::shared_ptr<const https::Client> http = {}, std::string region = "us-east-1");
    signing::Credentials credentials();
    // After a service refused the current credentials as expired.
    signing::Credentials renew();
    // Whether the current credentials have an end.
    bool expires();
    // How often the credentials were taken again after the first time.
    int renewals();

private:
    Expiring<signing::Credentials> resolve();

    std::optional<std::string> sdk_profile_;
    CredentialEnvironment environment_;
    std::shared_ptr<const https::Client> http_;
    std::string region_;
    std::mutex mutex_;
    Renewing<signing::Credentials, Error> held_;
};

}  // namespace quvela::compute::cloud::aws

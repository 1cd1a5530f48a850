// The custom-site backend: stages the bundle with run.sh into the
// checksum-bound stage directory and leaves all scheduler work to the
// site's four wrapper commands, run over SSH with fixed argument vectors.
// Every answer must carry the identity the user reviewed, the optional
// Ed25519 attestation of that identity is verified, and before the probe,
// every submit and a restored job's first wrapper call the installed wrapper
// files are hashed on the host and must add up to the reviewed wrapper
// digest (see wrapper_package_digest).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compute/custom/site_profile.hpp"
#include "compute/scheduler/polling_backend.hpp"
#include "compute/ssh/workspace.hpp"

namespace quvela::compute::custom {

// Wrapper submits wait for the site's scheduler at least this long.
inline constexpr double WRAPPER_SUBMIT_TIMEOUT_SECONDS = 75;

// The digest of an installed wrapper package: SHA-256 over one line per
// role, in the order probe, submit, status, cancel, of the file's lower-case
// SHA-256, two spaces, the command name and a line feed. It is what
//   sha256sum quvela-site-probe quvela-site-submit quvela-site-status quvela-site-cancel | sha256sum
// prints in the directory that holds the four commands.
std::string wrapper_package_digest(const std::vector<std::string>& commands,
                                   const std::vector<std::string>& file_digests);

// The argument vector of one wrapper call: the command, the common identity
// arguments, then the role's own.
std::vector<std::string> wrapper_argv(const CustomSiteProfileConfig& config, const std::string& command,
                                      std::vector<std::string> role_arguments = {});

// The installed wrapper files do not add up to the reviewed digest; with
// the SHA-256 each of the four files has now, in the order probe, submit,
// status, cancel.
class WrapperFilesChangedError : public ValueError {
public:
    explicit WrapperFilesChangedError(std::vector<std::string> file_digests);
    const std::vector<std::string>& file_digests() const noexcept { return file_digests_; }

private:
    std::vector<std::string> file_digests_;
};

class CustomSiteSshBackend final : public scheduler::SchedulerSshBackend {
public:
    CustomSiteSshBackend(std::shared_ptr<const ssh::SshRunner> runner,
                         std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing = {});

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;

    // The exact stage directory and fingerprint of the bundle (with its
    // attempt id) under the profile, without contacting the site or
    // validating beyond reading the configuration. ValueError.
    static ssh::RemoteStagePlan plan_stage(const JobBundle& bundle, const domain::ComputeProfile& profile);

protected:
    // The wrapper's own sequence numbers, not a count of changes.
    asio::awaitable<bool> poll_stream(const JobContext& context, const Submission& submission,
                                      StreamPosition& position, const EventSink& sink) override;
    asio::awaitable<BackendStatus> read_status(const JobContext& context, std::string provider_job_id) override;
    asio::awaitable<bool> request_cancel(const JobContext& context, std::string provider_job_id) override;

private:
    asio::awaitable<CustomSiteProfileConfig> require_valid(const domain::ComputeProfile& profile);
    // Hashes the four installed commands on the host and returns their
    // digests; WrapperFilesChangedError when they do not add up to the
    // reviewed digest.
    asio::awaitable<std::vector<std::string>> verify_installed_wrappers(const CustomSiteProfileConfig& config,
                                                                        ssh::SshConnectionConfig connection) const;
    asio::awaitable<CustomSiteStatus> read_document(const JobContext& context, const std::string& provider_job_id);
    // verify_installed_wrappers before the job's first wrapper call since
    // its submit or restore in this process.
    asio::awaitable<void> verify_once(const JobContext& context, const std::string& provider_job_id);

    // The end of a job that can no longer be followed safely (the host's
    // key refused, or the installed wrappers changed since the review): its
    // sentence says whether the job was stopped at the site and, if not, how
    // to stop it. `installed` holds the wrapper files' digests now, when
    // they were hashed.
    asio::awaitable<std::string> stop_unfollowable(const JobContext& context, const std::string& provider_job_id,
                                                   std::string reason,
                                                   std::optional<std::vector<std::string>> installed);

    // Jobs whose installed wrappers were hashed in this process.
    std::unordered_set<std::string> verified_jobs_;
    // The digests of the reviewed wrapper files of each job, once known
    // (from a hashing that added up to the reviewed digest, here or in the
    // submission's metadata).
    std::unordered_map<std::string, std::vector<std::string>> reviewed_files_;
};

}  // namespace quvela::compute::custom

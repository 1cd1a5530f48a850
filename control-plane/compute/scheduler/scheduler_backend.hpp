// The one backend for every batch scheduler reached over SSH, on the polling
// base: profile checks, capability discovery, staging, the guarded submit and
// restore are the same for each; what differs is the scheduler's dialect (its
// profile record, job files, submit answer, queue listing, status reads and
// cancel command). Each scheduler adds only its dialect: slurm.hpp, pbs.hpp,
// lsf.hpp, sge.hpp, htcondor.hpp.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include "compute/scheduler/polling_backend.hpp"
#include "compute/ssh/host_discovery.hpp"

namespace quvela::compute::scheduler {

class SchedulerBackend;

// What a scheduler's submit answer names: the job, and what the
// submission's metadata keeps beside the remote root.
struct SubmitAnswer {
    std::string provider_job_id;
    std::vector<std::pair<std::string, Json>> metadata;
};

// What a dialect read of a job: its status, and whether the scheduler
// answered and lists the job nowhere, neither among its live jobs nor in any
// history it keeps (a read that could not be made is not such an answer).
// The backend judges a job that stays so by its stage.
struct SchedulerReading {
    BackendStatus status;
    bool gone = false;
};

class SchedulerDialect {
public:
    // The texts the backend reports in the scheduler's name.
    struct Texts {
        SchedulerTexts backend;
        std::string display_name;  // "Slurm": the scheduler as its users name it
        ProfileCheckTexts profile;
        std::string invalid_profile;  // the ValueError of a profile that does not validate
        std::string estimate_assumption;
        std::set<std::string> features;  // of the capability snapshot
    };

    explicit SchedulerDialect(Texts texts) : texts_(std::move(texts)) {}
    virtual ~SchedulerDialect() = default;

    const Texts& texts() const { return texts_; }

    // The profile's configuration read under the scheduler's record, with
    // its connection: ValidationError or ValueError as the record and the
    // connection refuse it.
    virtual std::shared_ptr<const SchedulerJobSettings> read_settings(const Json& config) const = 0;
    // The files a stage holds beside the bundle, by name: the job file(s)
    // and the submit guard submit-once.sh.
    virtual ssh::ExtraFiles job_files(const JobBundle& bundle, const SchedulerJobSettings& settings) const = 0;
    // The stage id of the bundle's execution under the profile: by default a
    // version-5 UUID of the scheduler, the profile, the execution identity
    // and the manifest digest.
    virtual Uuid stage_id(const Uuid& profile_id, const JobBundle& bundle) const;
    // By default the scheduler, the profile and the execution identity.
    virtual std::string idempotency_key(const Uuid& profile_id, const JobBundle& bundle) const;
    // The submit guard's answer; ValueError for an answer that names no job.
    virtual SubmitAnswer parse_submit(std::string_view output) const = 0;

    // The queues (partitions, schedds) discovery names, in order, once each.
    virtual asio::awaitable<std::vector<std::string>> queues(const SchedulerBackend& on,
                                                             const SchedulerJobSettings& settings) const = 0;
    // How discovery reads `nvidia-smi -L` on the login host; nothing: not at all.
    virtual std::optional<ssh::AcceleratorLines> accelerator_lines() const { return std::nullopt; }

    // The polling base's status read and cancel command (see
    // SchedulerSshBackend::read_status, request_cancel, confirmed_cancel).
    virtual asio::awaitable<SchedulerReading> read_status(const SchedulerBackend& on,
                                                          const SchedulerJobSettings& settings,
                                                          std::string provider_job_id) = 0;
    virtual asio::awaitable<bool> request_cancel(const SchedulerBackend& on, const SchedulerJobSettings& settings,
                                                 std::string provider_job_id) = 0;
    virtual BackendStatus confirmed_cancel(BackendStatus last) const { return last; }

private:
    Texts texts_;
};

// "quvela-" and the first eight characters of the bundle's run spec id.
std::string scheduler_job_name(const JobBundle& bundle);
// The default stage id of a scheduler named `scheduler`.
Uuid scheduler_stage_id(std::string_view scheduler, const Uuid& profile_id, const JobBundle& bundle);

class SchedulerBackend final : public SchedulerSshBackend {
public:
    SchedulerBackend(std::unique_ptr<SchedulerDialect> dialect, std::shared_ptr<const ssh::SshRunner> runner,
                     std::shared_ptr<const ssh::RemoteWorkspace> workspace, Timing timing = {});

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;

    const SchedulerDialect& dialect() const { return *dialect_; }

    // What a dialect's commands run through.
    using SchedulerSshBackend::run_checked;
    using SchedulerSshBackend::run_unchecked;
    using SchedulerSshBackend::runner;
    using SchedulerSshBackend::steady_now;
    using SchedulerSshBackend::unknown_status;

protected:
    asio::awaitable<BackendStatus> read_status(const JobContext& context, std::string provider_job_id) override;
    asio::awaitable<bool> request_cancel(const JobContext& context, std::string provider_job_id) override;
    BackendStatus confirmed_cancel(BackendStatus last) const override;

private:
    ValidationReport report(const domain::ComputeProfile& profile) const;
    std::shared_ptr<const SchedulerJobSettings> require_valid(const domain::ComputeProfile& profile) const;
    // Whether the job's stage holds its result manifest; nothing when the
    // host could not say.
    asio::awaitable<std::optional<bool>> stage_holds_result_manifest(const JobContext& context) const;
    // The end of a job its scheduler lists nowhere, from its stage.
    BackendStatus judged_from_stage(const std::string& provider_job_id, bool finished, bool cancel_asked) const;

    std::unique_ptr<SchedulerDialect> dialect_;
    // By job id and stage directory (a job id names a job on one cluster
    // only), touched on the event loop only: since when a job has been
    // listed nowhere, its end once judged from its stage (kept, so that
    // every later read agrees), and the jobs this process asked to stop.
    std::unordered_map<std::string, SteadyTime> gone_since_;
    std::unordered_map<std::string, BackendStatus> judged_;
    std::unordered_set<std::string> cancel_asked_;
};

}  // namespace quvela::compute::scheduler

// The backend for SSH workstations without a batch scheduler: the bundle is
// staged into a checksum-bound stage directory with four adapter files of
// its own (run.sh, the remote supervisor, its control document and the
// launcher), the launcher starts the supervisor there exactly once, and from
// then on everything is learnt from the supervisor's status document and
// numbered event journal, read over SSH. The host keeps running the job while
// the control plane is stopped; its files carry the state across a restart.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "compute/protocol/contract.hpp"
#include "compute/ssh/connection.hpp"
#include "compute/ssh/runner.hpp"
#include "compute/ssh/supervisor_script.hpp"
#include "compute/ssh/workspace.hpp"
#include "core/sleep.hpp"
#include "core/time.hpp"

namespace quvela::compute::ssh {

namespace checks {
void python_command(std::string& value);
}

// The `config` of an ssh compute profile.
struct SshWorkstationProfileConfig : SshLoginProfileFields, SshTransferProfileFields {
    std::string python_command = "python3";
    double poll_interval_seconds = 0.5;
    double cancel_timeout_seconds = 15;

    bool operator==(const SshWorkstationProfileConfig&) const = default;
    static constexpr auto schema();

    // The connection, with its record rules applied (ValidationError with
    // the locations of the fields above).
    SshConnectionConfig connection_config() const;
};

constexpr auto SshWorkstationProfileConfig::schema() {
    using R = SshWorkstationProfileConfig;
    using domain::field;
    return domain::record<R>(
        "SshWorkstationProfileConfig", domain::splice<R, SshLoginProfileFields>(),
        field("python_command", &R::python_command,
              {.min_length = 1, .max_length = 255, .check = checks::python_command}),
        field("poll_interval_seconds", &R::poll_interval_seconds, {.ge = 0.05, .le = 300.0}),
        field("cancel_timeout_seconds", &R::cancel_timeout_seconds, {.ge = 0.1, .le = 600.0}),
        domain::splice<R, SshTransferProfileFields>());
}

// File names in the stage directory.
inline constexpr std::string_view SSH_RUN_SCRIPT = "run.sh";
inline constexpr std::string_view SSH_SUPERVISOR_SCRIPT = "remote-supervisor.py";
inline constexpr std::string_view SSH_CONTROL_FILE = ".quvela-ssh-control.json";
inline constexpr std::string_view SSH_LAUNCH_SCRIPT = "launch-once.sh";
inline constexpr std::string_view SSH_STATUS_FILE = ".quvela-ssh-status.json";
inline constexpr std::string_view SSH_EVENTS_FILE = ".quvela-ssh-events.jsonl";
inline constexpr std::string_view SSH_CANCEL_FILE = ".quvela-ssh-cancel.request";
inline constexpr std::string_view SSH_RECORD_FILE = ".quvela-ssh-provider-job-id";
inline constexpr std::string_view SSH_LAUNCH_LOCK = ".quvela-ssh-launch-lock";

// The oldest interpreter the remote supervisor runs on; the launcher checks
// it before it starts the supervisor, which would otherwise die unseen.
inline constexpr int SSH_SUPERVISOR_MIN_PYTHON_MAJOR = 3;
inline constexpr int SSH_SUPERVISOR_MIN_PYTHON_MINOR = 6;

// Events one page reads at most, and the bytes of output it may give: the
// page is cut there, and the line cut through is read again by the next
// page. A journal line holds at most 10,000 code points of message, each
// at most 12 bytes escaped (a surrogate pair), so a page always carries
// whole lines and the stream always moves on.
inline constexpr std::int64_t SSH_EVENT_PAGE_LINES = 500;
inline constexpr std::int64_t SSH_EVENT_PAGE_MAX_BYTES = 4000000;

// "ssh-" and the stage id; ValueError "invalid SSH provider identifier".
void require_ssh_provider_job_id(std::string_view provider_job_id);
// The launcher: starts the supervisor once per stage directory.
std::string render_ssh_launch_script(std::string_view provider_job_id, std::string_view python_command);
// The supervisor's control document: bash run.sh, canonical JSON.
std::string render_ssh_control_document(std::string_view provider_job_id);
// The workstation's run.sh: the job entry script, which also hands the job
// the run's CPU cores (JOB_CPUS_VARIABLE), as nothing on a host without a
// scheduler grants them.
std::string render_workstation_run_script(const JobBundle& bundle);

// Identities of a bundle on a profile.
Uuid ssh_stage_id(const JobBundle& bundle, const Uuid& profile_id);
std::string ssh_provider_job_id(const Uuid& stage_id);
std::string ssh_idempotency_key(const JobBundle& bundle, const Uuid& profile_id);

class SshWorkstationBackend : public ComputeBackend {
public:
    struct Settings {
        // The remote supervisor's bytes, uploaded into every stage.
        std::string supervisor_script = std::string(remote_supervisor_script());
        // Every wait between two looks at the host.
        Sleep sleep = timer_sleep();
        // The wall clock the start-up deadline is read on (it counts from the
        // stored submission time).
        Clock clock = system_clock();
        // The clock cancel deadlines are read on.
        SteadyClock steady_clock = real_steady_clock();
        // How long a launched job may go without a status document before it
        // is failed: a supervisor that died before its first write (an
        // interpreter it cannot run on, a full disk) never writes one.
        Duration startup_deadline = std::chrono::seconds(300);
    };

    SshWorkstationBackend(std::shared_ptr<const SshRunner> runner, std::shared_ptr<const RemoteWorkspace> workspace,
                          Settings settings);

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;
    asio::awaitable<BackendStatus> status(Submission submission) override;
    asio::awaitable<void> stream_events(Submission submission, Integer cursor, EventSink sink) override;
    asio::awaitable<CancelResult> cancel(Submission submission) override;
    asio::awaitable<SyncResult> fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                std::filesystem::path destination) override;
    asio::awaitable<CleanupResult> cleanup(Submission submission) override;

    // One page of the journal after `cursor`: at most SSH_EVENT_PAGE_LINES
    // events, in file order; nothing when the host could not be read (the
    // connection failed or timed out), which is not a page without events.
    asio::awaitable<std::optional<std::vector<BackendEvent>>> event_page(Submission submission, Nat cursor);

    // The adapter files of a bundle on a profile, in upload order.
    ExtraFiles adapter_files(const JobBundle& bundle, const domain::ComputeProfile& profile) const;

private:
    struct JobContext {
        SshWorkstationProfileConfig config;
        SshConnectionConfig connection;
        std::string remote_root;
    };
    JobContext context_of(const Submission& submission) const;
    asio::awaitable<SshWorkstationProfileConfig> require_valid(const domain::ComputeProfile& profile);
    asio::awaitable<BackendStatus> read_status(Submission submission, JobContext context);

    std::shared_ptr<const SshRunner> runner_;
    std::shared_ptr<const RemoteWorkspace> workspace_;
    Settings settings_;
    std::map<std::string, SshWorkstationProfileConfig> jobs_;  // by provider job id
};

}  // namespace quvela::compute::ssh

extern template struct quvela::domain::RecordIo<quvela::compute::ssh::SshWorkstationProfileConfig>;

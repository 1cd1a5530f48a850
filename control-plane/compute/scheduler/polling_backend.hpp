// What every batch-scheduler backend reached over SSH shares: the per-job
// settings map filled by submit and restore, the submit guard run, the
// status read that never fails the stream (an unreachable host or a command
// that timed out is a not-yet-known state), the change-driven stream of
// "state" events, the cancel loop, fetch and cleanup through the workspace,
// and the profile checks common to all schedulers. The scheduler backend
// (scheduler_backend.hpp) and the custom site's are the two on this base.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compute/protocol/contract.hpp"
#include "domain/record.hpp"
#include "compute/ssh/connection.hpp"
#include "compute/ssh/runner.hpp"
#include "compute/ssh/workspace.hpp"
#include "core/duration.hpp"
#include "core/sleep.hpp"

namespace quvela::compute::scheduler {

// The status message's bound (BackendStatus.message): scheduler texts such
// as a pending reason or a job comment are cut to it, never refused.
inline constexpr std::size_t STATUS_MESSAGE_LIMIT = 4000;
// Submission guards wait up to 60 s for a concurrent guard's record.
inline constexpr double SUBMIT_TIMEOUT_SECONDS = 75;
// The bound of an event's message (BackendEvent.message): longer texts are
// cut to it where the event is built.
inline constexpr std::size_t EVENT_MESSAGE_LIMIT = 10000;

// A status with its message cut to STATUS_MESSAGE_LIMIT code points.
BackendStatus make_status(std::string provider_job_id, JobState state, std::string provider_state,
                          std::optional<std::int64_t> exit_code, std::string_view message);
// A built event of a job (a state event carries its state), its message cut
// to EVENT_MESSAGE_LIMIT code points.
BackendEvent job_event(Nat sequence, std::string provider_job_id, BackendEventKind kind,
                       std::optional<JobState> state, std::string_view message);

// The submit guard `submit-once.sh` of the PBS, LSF, Grid Engine and HTCondor
// stages: runs `command invocation` once per stage directory and prints its
// answer, however often it is run.
std::string render_submit_guard(std::string_view command, std::string_view invocation);

// A walltime field: the number in decimal, at least two digits.
std::string two_digit_field(std::int64_t value);

// An ASCII letter or digit, then at most 254 of [A-Za-z0-9_.:+@/-].
bool has_directive_shape(std::string_view value);
// 1 to 255 of [A-Za-z0-9_./+-]: a command name or an absolute path.
bool has_command_shape(std::string_view value);
// A decimal integer, optionally negative, that fits int64.
std::optional<std::int64_t> parse_decimal_integer(std::string_view text);
// The text's lines, trimmed, without blank ones.
std::vector<std::string> nonblank_lines(std::string_view text);

// What a backend remembers of a job between calls: the connection and the
// two timings every scheduler profile has. Schedulers derive their own to
// keep their parsed configuration beside it.
struct SchedulerJobSettings {
    virtual ~SchedulerJobSettings() = default;
    ssh::SshConnectionConfig connection;
    double poll_interval_seconds = 2.0;
    double cancel_timeout_seconds = 30.0;
};

// The settings of a job under a profile configuration Config (a
// SchedulerProfileFields): the polling base's, with the configuration.
template <class Config>
struct ProfileJobSettings final : SchedulerJobSettings {
    Config config;
};

template <class Config>
std::shared_ptr<const ProfileJobSettings<Config>> profile_job_settings(Config config) {
    auto settings = std::make_shared<ProfileJobSettings<Config>>();
    settings->connection = config.connection_config();
    settings->poll_interval_seconds = config.poll_interval_seconds;
    settings->cancel_timeout_seconds = config.cancel_timeout_seconds;
    settings->config = std::move(config);
    return settings;
}

// The configuration of settings that profile_job_settings<Config> made.
template <class Config>
const Config& profile_config(const SchedulerJobSettings& settings) {
    return static_cast<const ProfileJobSettings<Config>&>(settings).config;
}

// The texts a scheduler backend reports in its own name.
struct SchedulerTexts {
    std::string scheduler_name;          // "slurm": the capability snapshot's scheduler
    std::string state_prefix;            // "SLURM state: "
    std::string nonterminal_cleanup;     // "Cannot clean up a nonterminal SLURM job."
    std::string missing_context;         // the lookup error of an unrestored job
    std::string missing_remote_root;     // the value error of metadata without remote_root
    std::string unavailable_status;      // the message of a status read that could not run
};

class SchedulerSshBackend : public ComputeBackend {
public:
    struct Timing {
        Sleep sleep = timer_sleep();
        SteadyClock now = real_steady_clock();
        // A stream whose job's state cannot be read for this long says so
        // once, with the cause, in a warning event.
        Duration unknown_warning_after{std::chrono::minutes(5)};
        // A job its scheduler no longer lists anywhere (a finished job it
        // has purged, a cluster that keeps no history) is judged by its stage
        // once it has stayed unlisted this long: long enough for an
        // accounting record that is written late, or a result file that a
        // shared file system shows the login host late, to arrive first.
        Duration gone_wait{std::chrono::minutes(2)};
    };

    SchedulerSshBackend(std::shared_ptr<const ssh::SshRunner> runner,
                        std::shared_ptr<const ssh::RemoteWorkspace> workspace, SchedulerTexts texts,
                        Timing timing);

    asio::awaitable<BackendStatus> status(Submission submission) override;
    asio::awaitable<void> stream_events(Submission submission, Integer cursor, EventSink sink) override;
    asio::awaitable<CancelResult> cancel(Submission submission) override;
    asio::awaitable<SyncResult> fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                std::filesystem::path destination) override;
    asio::awaitable<CleanupResult> cleanup(Submission submission) override;

    // How many jobs have settings in this process.
    std::size_t remembered_jobs() const { return jobs_.size(); }

protected:
    struct JobContext {
        std::shared_ptr<const SchedulerJobSettings> settings;
        std::string remote_root;
    };

    // What one event stream keeps between its polls: the last sequence it
    // handed over, and what the polling base's change detection remembers.
    struct StreamPosition {
        Nat sequence;
        std::optional<std::tuple<JobState, std::string, std::optional<std::int64_t>>> last;
        // Since when the job's state has not been readable, and whether that
        // was said.
        std::optional<SteadyTime> unknown_since;
        bool unknown_reported = false;
    };
    // One poll of a stream: reads the job, hands the sink what is new and
    // says whether the stream has ended; stream_events sleeps a poll
    // interval between polls. The base reports each change of the status;
    // a backend whose provider numbers its own events overrides it.
    virtual asio::awaitable<bool> poll_stream(const JobContext& context, const Submission& submission,
                                              StreamPosition& position, const EventSink& sink);

    // The scheduler's own status read; may return any status, and may throw
    // only for a reply it must refuse. SSH time-outs and connection failures
    // are turned into the unknown state by status().
    virtual asio::awaitable<BackendStatus> read_status(const JobContext& context,
                                                       std::string provider_job_id) = 0;
    // Runs the scheduler's cancel command; true when it accepted the request.
    virtual asio::awaitable<bool> request_cancel(const JobContext& context, std::string provider_job_id) = 0;
    // The last status of an accepted cancel, as the scheduler reports it or
    // as this scheduler reads it (a job that a scheduler ends as failed once
    // it was told to stop was canceled).
    virtual BackendStatus confirmed_cancel(BackendStatus last) const { return last; }

    void remember(const std::string& provider_job_id, std::shared_ptr<const SchedulerJobSettings> settings);
    JobContext context_of(const Submission& submission) const;

    // "sh submit-once.sh" in the stage directory, checked, with at least
    // SUBMIT_TIMEOUT_SECONDS; its standard output.
    asio::awaitable<std::string> run_submit_guard(ssh::SshConnectionConfig connection, std::string stage_root) const;
    // An unchecked command in the stage directory (or none).
    asio::awaitable<ssh::SshCommandResult> run_unchecked(ssh::SshConnectionConfig connection,
                                                         std::vector<std::string> argv,
                                                         std::optional<std::string> cwd = {}) const;
    asio::awaitable<ssh::SshCommandResult> run_checked(ssh::SshConnectionConfig connection,
                                                       std::vector<std::string> argv) const;

    // The status of a job whose state cannot be read now.
    BackendStatus unknown_status(const std::string& provider_job_id, std::string_view message) const;

    const ssh::SshRunner& runner() const { return *runner_; }
    const ssh::RemoteWorkspace& workspace() const { return *workspace_; }
    const SchedulerTexts& texts() const { return texts_; }
    SteadyTime steady_now() const { return timing_.now(); }
    const Timing& timing() const { return timing_; }

private:
    std::shared_ptr<const ssh::SshRunner> runner_;
    std::shared_ptr<const ssh::RemoteWorkspace> workspace_;
    SchedulerTexts texts_;
    Timing timing_;
    // Touched on the event loop only.
    std::unordered_map<std::string, std::shared_ptr<const SchedulerJobSettings>> jobs_;
    // Jobs this process asked the scheduler to stop: their stream reads the
    // end as confirmed_cancel does.
    std::unordered_set<std::string> cancel_requested_;
};

// The profile checks every scheduler backend makes before its config's own:
// backend type, enabled, and credential references (ssh_agent only).
struct ProfileCheckTexts {
    ComputeBackendType backend_type;
    std::string type_code;     // "slurm.backend_type"
    std::string type_message;  // "SlurmSshBackend requires a slurm compute profile."
    std::string config_code;   // "slurm.profile_config"
    std::string credential_code = "ssh.credential_provider";
    std::string credential_message = "This backend currently accepts only OpenSSH agent credential references.";
};
// Appends the issues of those checks, then runs `parse_config` (which reads
// the config record and builds its connection) and turns each field error
// it throws into one config issue; last the known-hosts file check.
ValidationReport validate_scheduler_profile(
    const domain::ComputeProfile& profile, const ProfileCheckTexts& texts,
    const std::function<ssh::SshConnectionConfig(const Json& config)>& parse_config);

}  // namespace quvela::compute::scheduler

// The compute backend for runs on this computer: a bundle is copied into a
// private stage directory, the control-plane program is started again as its
// detached supervisor, and from then on the two talk only through the stage
// directory's files, so a run survives a restart of the control plane.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "compute/protocol/contract.hpp"
#include "compute/local/journal.hpp"
#include "compute/local/scientific_runtime.hpp"
#include "core/sleep.hpp"

namespace quvela::compute::local {

struct LocalProfileConfig {
    // The interpreter of the scientific environment; absolute after "~".
    std::optional<std::string> scientific_python;

    bool operator==(const LocalProfileConfig&) const = default;
    static constexpr auto schema();
};

namespace checks {
void scientific_python(std::string& value);
}

constexpr auto LocalProfileConfig::schema() {
    using R = LocalProfileConfig;
    return domain::record<R>("LocalProfileConfig",
                             domain::field("scientific_python", &R::scientific_python,
                                           {.check = checks::scientific_python}));
}

// The environment variable that carries a run's CPU cores (its resources'
// `cpus`) to the job, whose engines take it as their thread count.
inline constexpr std::string_view LOCAL_CPUS_VARIABLE = JOB_CPUS_VARIABLE;

// The interpreter runs use: the configured one alone when set, else
// QUVELA_SCIENTIFIC_PYTHON, the known locations, then python3 (or python) on
// the search path. Nothing when none is usable.
std::optional<std::filesystem::path> find_scientific_python(const LocalProfileConfig& config);

class LocalBackend : public ComputeBackend {
public:
    struct Settings {
        // Where stage directories live; created with its parents.
        std::filesystem::path work_root;
        // The program started as `PROGRAM --local-supervisor STAGE_DIR`; this
        // process's own executable when empty.
        std::filesystem::path supervisor_program;
        // Where installers are looked for and how long each may run.
        InstallSettings install = {};
        // How much of the event journal one read of the stream takes.
        JournalReader::Limits journal = {};
        // Every wait between two looks at a stage's files.
        Sleep sleep = timer_sleep();
        // The clock the start-up, final-event and cancel deadlines are read on.
        SteadyClock now = real_steady_clock();
    };
    explicit LocalBackend(Settings settings);

    const std::filesystem::path& work_root() const { return work_root_; }

    asio::awaitable<ValidationReport> validate_profile(domain::ComputeProfile profile) override;
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override;
    asio::awaitable<Estimate> estimate(domain::RunSpec run_spec, domain::CapabilitySnapshot capabilities) override;
    asio::awaitable<StagedJob> stage(JobBundle bundle, domain::ComputeProfile profile) override;
    asio::awaitable<Submission> submit(StagedJob staged, domain::ComputeProfile profile) override;
    asio::awaitable<void> restore_submission(Submission submission, domain::ComputeProfile profile) override;
    asio::awaitable<BackendStatus> status(Submission submission) override;
    asio::awaitable<void> stream_events(Submission submission, Integer cursor,
                                        EventSink sink) override;
    asio::awaitable<CancelResult> cancel(Submission submission) override;
    asio::awaitable<SyncResult> fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                std::filesystem::path destination) override;
    asio::awaitable<CleanupResult> cleanup(Submission submission) override;
    // The stage of the attempt is found by its id alone: a stage directory
    // named for the attempt and the digest of the manifest it holds at its
    // root. A supervisor was started there when the status file exists.
    asio::awaitable<std::optional<Submission>> find_unrecorded_submission(Uuid attempt_id,
                                                                          domain::ComputeProfile profile) override;

    // Installs allow-listed packages into the profile's scientific Python
    // environment: conda packages first, then pip requirements. Gives the
    // interpreter's path.
    // (No default arguments: g++ 12 destroys a coroutine's default argument
    // twice.)
    asio::awaitable<std::string> install_scientific_dependencies(domain::ComputeProfile profile,
                                                                 std::vector<std::string> pip_packages,
                                                                 std::vector<std::string> conda_packages,
                                                                 std::vector<std::string> conda_channels);

private:
    struct ProcessRecord {
        Submission submission;
        std::filesystem::path stage_dir;
    };
    const ProcessRecord& record_of(const Submission& submission) const;
    asio::awaitable<void> require_valid(const domain::ComputeProfile& profile);
    asio::awaitable<void> wait_for_status(std::filesystem::path stage_dir, void* process);

    std::filesystem::path work_root_;
    std::filesystem::path supervisor_program_;
    InstallSettings install_settings_;
    JournalReader::Limits journal_limits_;
    Sleep sleep_;
    SteadyClock now_;
    std::map<std::string, ProcessRecord> records_;      // by provider job id
    std::map<std::string, Submission> by_idempotency_;  // by staged job idempotency key
};

}  // namespace quvela::compute::local

extern template struct quvela::domain::RecordIo<quvela::compute::local::LocalProfileConfig>;

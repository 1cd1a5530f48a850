// The contract suite run against a scripted in-memory backend, so that the
// suite itself is exercised before a real backend exists. The "provider"
// keeps its jobs across restarts of the backend object; the backend keeps
// only its per-job contexts, as a real one does.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <map>

#include "compute/protocol/identity.hpp"
#include "compute/resume/local_filesystem_transport.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "support/compute/backend_contract_suite.hpp"

namespace quvela::compute {
namespace {

namespace fs = std::filesystem;
using domain::ComputeProfile;

bool is_terminal(JobState state) {
    return state == JobState::succeeded || state == JobState::failed || state == JobState::canceled;
}

// Names are relative to the staged root. submit writes these files and finishing_outputs returns
// the same list, so what is produced and what is expected cannot differ.
const std::vector<std::pair<std::string, std::string>> OUTPUTS = {
    {"outputs/result.json", "{\"energy\": -1.5}\n"},
    {"logs/run.log", "step 1\nstep 2\n"},
};

// Jobs have no clock of their own: they move when status, stream_events or cancel calls advance.
// Backends hold this object by shared pointer, which is why jobs and idempotency keys outlive a
// restart.
struct ScriptedProvider {
    struct Job {
        Submission submission;
        fs::path staged_root;
        std::vector<BackendEvent> script;  // what the job will do
        // Counts the script entries visible from the front; it never passes script.size(), because
        // advance stops there.
        std::size_t revealed = 0;          // how much of it has happened
        bool runs_until_canceled = false;
        bool cancel_requested = false;
    };
    fs::path stage_area;
    std::map<std::string, Job> jobs;              // by provider job id
    std::map<std::string, std::string> by_key;    // idempotency key to provider job id
    int next_number = 1;

    static BackendEvent event(std::uint64_t sequence, const std::string& job, BackendEventKind kind,
                              std::optional<JobState> state, std::string message) {
        BackendEvent e;
        e.sequence = Nat(sequence);
        e.provider_job_id = job;
        e.kind = kind;
        e.state = state;
        e.message = std::move(message);
        return domain::build(e);
    }

    // Time passes by one step for the job.
    void advance(Job& job) {
        // The unseen rest of the script is dropped and a canceled event takes its place. The new
        // sequence is read before the cut, because with nothing revealed the cut empties the
        // script. With events 2, 5, 6 and one revealed, next is 6 + 3 = 9, the script becomes 2, 9
        // and the step below reveals the 9.
        if (job.cancel_requested && job.runs_until_canceled) {
            const std::uint64_t next = *job.script.back().sequence.to_uint64() + 3;
            job.script.resize(job.revealed);
            job.script.push_back(event(next, job.submission.provider_job_id, BackendEventKind::state,
                                       JobState::canceled, "canceled"));
            // Without this, each later step would append another canceled event.
            job.runs_until_canceled = false;
        }
        if (job.revealed < job.script.size()) ++job.revealed;
    }

    // The last revealed event that carries a state wins; text events leave it alone. With queued,
    // running and the text line revealed, the state is running. A job with nothing revealed is
    // submitted, with provider state PENDING.
    BackendStatus status_of(const Job& job) const {
        BackendStatus status;
        status.provider_job_id = job.submission.provider_job_id;
        status.state = JobState::submitted;
        status.provider_state = "PENDING";
        for (std::size_t i = 0; i < job.revealed; ++i)
            if (job.script[i].state) {
                status.state = *job.script[i].state;
                status.provider_state = std::string(domain::to_text(status.state));
            }
        return domain::build(status);
    }
};

class ScriptedBackend : public ComputeBackend {
public:
    explicit ScriptedBackend(std::shared_ptr<ScriptedProvider> provider) : provider_(std::move(provider)) {}

    asio::awaitable<ValidationReport> validate_profile(ComputeProfile profile) override {
        co_return report_for(profile);
    }

    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(ComputeProfile profile) override {
        require_valid(profile);
        domain::CapabilitySnapshot snapshot;
        snapshot.profile_id = profile.id;
        co_return domain::build(snapshot);
    }

    asio::awaitable<Estimate> estimate(domain::RunSpec, domain::CapabilitySnapshot) override {
        Estimate estimate;
        estimate.assumptions = {"the scripted backend does not estimate runs"};
        co_return domain::build(estimate);
    }

    // Staging the same bundle again for the same profile gives the same id and so the same
    // directory. The files are then left as they are and the record is rebuilt from the bundle.
    asio::awaitable<StagedJob> stage(JobBundle bundle, ComputeProfile profile) override {
        require_valid(profile);
        const StageIdentityParts parts = stage_identity_parts(bundle, profile.id);
        const Uuid id = stage_id(ComputeBackendType::ssh, parts);
        const fs::path root = provider_->stage_area / id.str();
        const fs::path seal = root / ".quvela-stage-manifest";
        // The seal is written after the copy has returned, so finding one means that an earlier
        // call got through the copy.
        if (fs::exists(seal)) {
            std::ifstream in(seal);
            std::string sealed;
            in >> sealed;
            // The digest already feeds the stage id, so this catches a seal whose content is
            // something else, such as an empty file.
            if (sealed != bundle.manifest_sha256) throw ValueError("existing stage does not match the bundle");
        } else {
            reject_symlinks(bundle.root);
            fs::create_directories(root);
            fs::copy(bundle.root, root, fs::copy_options::recursive);
            std::ofstream(seal) << bundle.manifest_sha256;
        }
        StagedJob staged;
        staged.id = id;
        staged.bundle_id = bundle.id;
        staged.run_spec_id = bundle.run_spec_id;
        staged.idempotency_key = idempotency_key(ComputeBackendType::ssh, parts);
        staged.staged_root = root.string();
        staged.command = bundle.command;
        staged.resources = bundle.resources;
        staged.environment = bundle.environment;
        co_return domain::build(staged);
    }

    // The idempotency key decides whether a job is created. A known key returns the recorded
    // submission and starts nothing, also after a restart, since the key map belongs to the
    // provider.
    asio::awaitable<Submission> submit(StagedJob staged, ComputeProfile profile) override {
        require_valid(profile);
        if (auto found = provider_->by_key.find(staged.idempotency_key); found != provider_->by_key.end()) {
            ScriptedProvider::Job& job = provider_->jobs.at(found->second);
            if (job.submission.staged_job_id != staged.id) throw ValueError("idempotency key reused by another stage");
            // Lets a restarted backend use the job without restore_submission.
            contexts_[job.submission.provider_job_id] = job.staged_root;
            co_return job.submission;
        }
        const std::string id = "scripted-" + std::to_string(provider_->next_number++);
        ScriptedProvider::Job job;
        job.staged_root = staged.staged_root;
        job.runs_until_canceled = staged.command.executable == "run-until-canceled";
        using K = BackendEventKind;
        // The sequences rise with gaps, so a reader cannot treat them as indexes or count on the
        // next number. The text event has no state and leaves the status at running.
        job.script = {ScriptedProvider::event(2, id, K::state, JobState::queued, "queued"),
                      ScriptedProvider::event(5, id, K::state, JobState::running, "running"),
                      ScriptedProvider::event(6, id, K::stdout_text, std::nullopt, "step 1 password=hunter2")};
        // A finishing job's files are written at submission, before its succeeded event is
        // revealed. The other kind gets neither files nor a terminal event and stays at running
        // until it is canceled.
        if (!job.runs_until_canceled) {
            for (const auto& [name, content] : OUTPUTS) {
                fs::create_directories((job.staged_root / name).parent_path());
                std::ofstream(job.staged_root / name, std::ios::binary) << content;
            }
            job.script.push_back(ScriptedProvider::event(9, id, K::state, JobState::succeeded, "done"));
        }
        Submission submission;
        submission.staged_job_id = staged.id;
        submission.provider_job_id = id;
        // restore_submission rebuilds the context from this entry, so the two must agree on the
        // key.
        submission.metadata = Json::object({{"remote_root", staged.staged_root}});
        job.submission = domain::build(submission);
        provider_->by_key[staged.idempotency_key] = id;
        provider_->jobs[id] = job;
        contexts_[id] = job.staged_root;
        co_return job.submission;
    }

    // Rebuilds the context from the submission alone. The provider is not asked, so a job id it
    // does not hold is noticed later, when job_of looks it up.
    asio::awaitable<void> restore_submission(Submission submission, ComputeProfile profile) override {
        require_valid(profile);
        const Json* root = submission.metadata.find("remote_root");
        if (!root || !root->is_string() || root->as_string().empty())
            throw ValueError("submission metadata lacks remote_root");
        contexts_[submission.provider_job_id] = root->as_string();
        co_return;
    }

    // Each poll moves the job one step before reporting, so the first poll of a new job already
    // says queued. Polling alone is enough to bring a finishing job to its end.
    asio::awaitable<BackendStatus> status(Submission submission) override {
        ScriptedProvider::Job& job = job_of(submission);
        provider_->advance(job);
        co_return provider_->status_of(job);
    }

    // The cursor is exclusive: it names the last sequence already seen. On a finishing job, cursor
    // 5 delivers 6 and 9 and then returns.
    asio::awaitable<void> stream_events(Submission submission, Integer cursor,
                                        EventSink sink) override {
        Nat position = require_event_cursor(cursor);
        ScriptedProvider::Job& job = job_of(submission);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
            provider_->advance(job);
            for (std::size_t i = 0; i < job.revealed; ++i) {
                const BackendEvent& event = job.script[i];
                if (event.sequence <= position) continue;
                position = event.sequence;
                co_await sink(event);
                if (event.state && is_terminal(*event.state)) co_return;
            }
            // Reached when the cursor is at or past the terminal event, for instance 9 on a
            // succeeded job. Nothing is left to send, and without this the loop would not end.
            if (is_terminal(provider_->status_of(job).state)) co_return;
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // accepted tells whether a request was made, confirmed whether the job has ended. A job that
    // ended earlier gives false and true. A finishing job that is still running ignores the
    // request and goes on to succeeded, which also counts as confirmed.
    asio::awaitable<CancelResult> cancel(Submission submission) override {
        ScriptedProvider::Job& job = job_of(submission);
        CancelResult result;
        result.status = provider_->status_of(job);
        if (is_terminal(result.status.state)) {
            result.accepted = false;
            result.confirmed = true;
            co_return result;
        }
        // Must precede the polling, since advance acts on this flag. For a job that runs until
        // canceled, the first poll then reveals the canceled event.
        job.cancel_requested = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int poll = 0; poll < 100 && !is_terminal(result.status.state); ++poll) {
            provider_->advance(job);
            result.status = provider_->status_of(job);
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        result.accepted = true;
        result.confirmed = is_terminal(result.status.state);
        co_return result;
    }

    asio::awaitable<SyncResult> fetch_artifacts(Submission submission, ArtifactSelection selection,
                                                fs::path destination) override {
        const fs::path root = context_of(submission);
        std::vector<std::string> names = selection.logical_names;
        if (selection.include_all) {
            for (const auto& entry : fs::recursive_directory_iterator(root))
                if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(root).string());
            // Directory iteration has no specified order; sorting makes the order of the result
            // repeatable.
            std::sort(names.begin(), names.end());
        }
        LocalFilesystemTransport transport({.source_root = root, .destination_root = destination});
        SyncResult total;
        for (const std::string& name : names) {
            SyncResult one = co_await transport.copy_verified(root / name, destination / name);
            total.transferred.push_back(one.transferred.front());
            total.bytes_transferred += one.bytes_transferred;
        }
        co_return total;
    }

    // A refusal is returned as a message, not thrown. The provider keeps the job and this backend
    // its context, so a second cleanup still finds the job but reports removed as false, because
    // remove_all then deletes nothing.
    asio::awaitable<CleanupResult> cleanup(Submission submission) override {
        ScriptedProvider::Job& job = job_of(submission);
        CleanupResult result;
        if (!is_terminal(provider_->status_of(job).state)) {
            result.message = "a non-terminal job cannot be cleaned up";
            co_return result;
        }
        result.path = job.staged_root.string();
        result.removed = fs::remove_all(job.staged_root) > 0;
        co_return result;
    }

private:
    ValidationReport report_for(const ComputeProfile& profile) const {
        ValidationReport report;
        auto issue = [&](std::string code, std::string message, std::string field) {
            ValidationIssue i;
            i.code = std::move(code);
            i.message = std::move(message);
            i.field = std::move(field);
            report.issues.push_back(i);
        };
        if (profile.backend_type != ComputeBackendType::ssh)
            issue("ssh.backend_type", "The profile is not an SSH profile.", "backend_type");
        if (!profile.enabled) issue("profile.disabled", "The compute profile is disabled.", "enabled");
        // Issues name the setting by its dotted path, so a host of 22 is reported under
        // config.host, the field that misconfigured_profile returns.
        for (const auto& [key, value] : profile.config.as_object()) {
            if (key != "host")
                issue("ssh.profile_config", "unknown setting", "config." + key);
            else if (!value.is_string())
                issue("ssh.profile_config", "host must be text", "config.host");
        }
        return report;
    }

    void require_valid(const ComputeProfile& profile) const {
        if (!report_for(profile).ok()) throw ValueError("compute profile is invalid for the ssh backend");
    }

    // Throws for a job that this object neither submitted nor restored, even if the provider knows
    // it. That is how the loss of state in a restart becomes visible.
    const fs::path& context_of(const Submission& submission) const {
        auto found = contexts_.find(submission.provider_job_id);
        if (found == contexts_.end())
            throw LookupError("submission " + submission.provider_job_id + " is unknown or must be restored first");
        return found->second;
    }

    // The reference points into the provider's map and stays valid while other jobs are added, so
    // coroutines can hold it across their waits.
    ScriptedProvider::Job& job_of(const Submission& submission) {
        // Called for its check alone: without it a restarted backend would reach provider jobs it
        // has not restored.
        context_of(submission);
        return provider_->jobs.at(submission.provider_job_id);
    }

    std::shared_ptr<ScriptedProvider> provider_;
    std::map<std::string, fs::path> contexts_;
};

class ScriptedHarness : public testing::BackendHarness {
public:
    ScriptedHarness() : provider_(std::make_shared<ScriptedProvider>()) {
        provider_->stage_area = dir_ / "provider";
        restart();
        profile_.name = "workstation";
        profile_.backend_type = ComputeBackendType::ssh;
        profile_.config = Json::object({{"host", "gpu-box"}});
        profile_ = domain::build(profile_);
    }
    ComputeBackendType type() const override { return ComputeBackendType::ssh; }
    ComputeBackend& backend() override { return *backend_; }
    // Replaces the backend and with it contexts_, while the provider stays. A reference obtained
    // from backend() earlier is dangling afterwards.
    void restart() override { backend_ = std::make_unique<ScriptedBackend>(provider_); }
    ComputeProfile profile() override { return profile_; }
    std::optional<std::pair<ComputeProfile, std::string>> misconfigured_profile() override {
        ComputeProfile p = profile_;
        p.config = Json::object({{"host", 22}});
        return std::pair{p, std::string("config.host")};
    }
    JobBundle finishing_bundle() override { return bundle("finish"); }
    JobBundle long_running_bundle() override { return bundle("run-until-canceled"); }
    std::vector<std::pair<std::string, std::string>> finishing_outputs() override { return OUTPUTS; }

private:
    // A fresh random id gives each bundle its own stage, idempotency key and job. The executable
    // goes into the command, where submit reads it to pick the script.
    JobBundle bundle(const std::string& executable) {
        JobBundle b;
        b.run_spec_id = Uuid::random_v4();
        b.id = b.run_spec_id;
        const fs::path root = dir_ / "bundles" / b.id.str();
        fs::create_directories(root / "workflow");
        std::ofstream(root / "manifest.json") << "{\"bundle\":\"" << b.id.str() << "\"}";
        std::ofstream(root / "workflow/entrypoint.py") << "print('hello')\n";
        b.root = root.string();
        b.manifest_path = (root / "manifest.json").string();
        b.manifest_sha256 = sha256_file(root / "manifest.json");
        b.command.executable = executable;
        return domain::build(b);
    }

    quvela::testing::TempDir dir_;
    std::shared_ptr<ScriptedProvider> provider_;
    std::unique_ptr<ScriptedBackend> backend_;
    // Kept for the harness's whole life: its id is part of stage ids and keys, so a profile with a
    // new id after a restart would not lead to the old stage.
    ComputeProfile profile_;
};

using testing::BackendContract;
// The factory ignores the io_context. Each call builds a harness with its own temporary directory
// and provider, so two harnesses share no jobs.
INSTANTIATE_TEST_SUITE_P(Scripted, BackendContract,
                         ::testing::Values(testing::BackendContractParam{
                             "scripted", [](asio::io_context&) { return std::make_unique<ScriptedHarness>(); }}),
                         testing::BackendContractParam::name_of);

}  // namespace
}  // namespace quvela::compute

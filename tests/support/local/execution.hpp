// Shared by the end-to-end tests and the benchmarks of local execution: a
// data directory with a real job store and a local profile, small job
// bundles, a loop runner, a whole control plane (store, bundle builder, local
// backend, orchestrator and worker) over one data directory, and the pump
// that stores a local run's events the way a monitor does.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compute/local/local_backend.hpp"
#include "core/async.hpp"
#include "core/files.hpp"
#include "core/fs_guards.hpp"
#include "domain/records.hpp"
#include "jobs/orchestrator.hpp"
#include "jobs/worker.hpp"
#include "persistence/repository.hpp"
#include "portable/json.hpp"
#include "support/compute/script_bundle.hpp"
#include "support/programs.hpp"
#include "support/python.hpp"
#include "support/run_loop.hpp"
#include "workflows/bundle_builder.hpp"

namespace quvela::e2e {

namespace fs = std::filesystem;

inline const fs::path PROGRAM = quvela::testing::control_plane_program();

using quvela::testing::run;

inline domain::ComputeProfile local_profile() {
    domain::ComputeProfile profile;
    profile.name = "this computer";
    profile.backend_type = domain::ComputeBackendType::local;
    profile.config = Json::object({{"scientific_python", Json("/usr/bin/python3")}});
    return domain::build(profile);
}

inline std::unique_ptr<compute::local::LocalBackend> local_backend(const fs::path& data_dir) {
    return std::make_unique<compute::local::LocalBackend>(
        compute::local::LocalBackend::Settings{data_dir / "local-jobs", PROGRAM});
}

using compute::testing::script_bundle;

// One control plane over a data directory. Runs named in `scripts` get a
// bundle running that script; every other run is compiled for real.
struct ControlPlane {
    explicit ControlPlane(const fs::path& data, std::map<Uuid, std::string> scripts = {},
                          jobs::WorkerOptions worker_options = {}, jobs::OrchestratorOptions orchestrator_options = {})
        : store(data / "quvela.db"),
          builder(data / "bundles", workflows::WorkflowCompiler(), fs::path(quvela::testing::resource_dir())),
          backend(local_backend(data)),
          orchestrator(
              store,
              [this, data, scripts](const domain::RunSpec& r) {
                  auto found = scripts.find(r.id);
                  return found == scripts.end() ? builder.build(r) : script_bundle(data / "scripts", found->second);
              },
              {{domain::ComputeBackendType::local, backend}}, data / "artifacts", std::move(orchestrator_options)),
          worker(store, orchestrator, std::move(worker_options)) {}

    // A new job moved to validating for the profile.
    domain::Job validating(const domain::RunSpec& spec, const domain::ComputeProfile& profile) {
        domain::Job job = store.create_job(spec);
        return store.transition_job(job.id, domain::JobState::validating,
                                    {.event_kind = "state", .target_profile_id = profile.id});
    }
    // The same, with the event the submit route writes.
    domain::Job submit(const domain::RunSpec& spec, const domain::ComputeProfile& profile) {
        domain::Job job = store.create_job(spec);
        return store.transition_job(job.id, domain::JobState::validating,
                                    {.event_kind = "state", .event_message = "Submitted for execution.",
                                     .target_profile_id = profile.id});
    }

    persistence::SQLiteRepository store;
    workflows::BundleBuilder builder;
    std::shared_ptr<compute::local::LocalBackend> backend;
    jobs::Orchestrator orchestrator;
    jobs::OrchestrationWorker worker;
    asio::io_context loop;
};

// A job already at the provider: submitted, with its first attempt.
struct SubmittedJob {
    domain::Job job;
    domain::JobAttempt attempt;
};

inline SubmittedJob submitted_job(persistence::SQLiteRepository& store, const domain::ComputeProfile& profile) {
    domain::RunSpec spec;
    spec.project_id = Uuid::random_v4();
    spec.workflow_id = "protein.basic_md";
    spec.workflow_version = "1";
    domain::Job job = store.create_job(domain::build(spec));
    for (domain::JobState s : {domain::JobState::validating, domain::JobState::staging, domain::JobState::submitted})
        job = store.transition_job(job.id, s, {.event_kind = "state", .target_profile_id = profile.id});
    domain::JobAttempt attempt =
        store.create_attempt({job.id, profile.id, domain::ComputeBackendType::local,
                              "job:" + job.id.str() + ":profile:" + profile.id.str() + ":attempt:1"});
    return {job, attempt};
}

// The submission as it is known again after a restart: from the attempt.
inline compute::Submission submission_of(const domain::JobAttempt& attempt) {
    compute::Submission s;
    s.staged_job_id = *attempt.staged_job_id;
    s.provider_job_id = *attempt.provider_job_id;
    s.submitted_at = *attempt.submitted_at;
    s.metadata = attempt.provider_metadata;
    return domain::build(s);
}

inline void record_submission(persistence::SQLiteRepository& store, const domain::JobAttempt& attempt,
                              const compute::Submission& s) {
    store.update_attempt_provider(attempt.id, {.staged_job_id = s.staged_job_id,
                                               .provider_job_id = s.provider_job_id,
                                               .provider_metadata = s.metadata,
                                               .submitted_at = s.submitted_at});
}

// A backend event as a monitor stores it; a success report does not move
// the job (only finalisation may).
inline persistence::ProviderEvent provider_event(const compute::BackendEvent& e, const Uuid& job_id,
                                                 const Uuid& attempt_id) {
    persistence::ProviderEvent event;
    event.job_id = job_id;
    event.attempt_id = attempt_id;
    event.provider_sequence = e.sequence;
    event.provider_job_id = e.provider_job_id;
    event.kind = std::string(domain::to_text(e.kind));
    event.state = e.state;
    event.message = e.message;
    event.allow_state_transition = e.state != domain::JobState::succeeded;
    return event;
}

// Every provider event of the stream into the store, from `cursor` on.
inline asio::awaitable<void> pump_events(compute::ComputeBackend& backend, persistence::SQLiteRepository& store,
                                         compute::Submission submission, Uuid job_id, Uuid attempt_id, Nat cursor) {
    compute::EventSink sink = [&store, job_id, attempt_id](compute::BackendEvent e) -> asio::awaitable<void> {
        store.record_provider_event(provider_event(e, job_id, attempt_id));
        co_return;
    };
    co_await backend.stream_events(submission, cursor.value(), sink);
}

// The provider events the store holds for a job, in order.
inline std::vector<domain::JobEvent> provider_events(const persistence::SQLiteRepository& store, const Uuid& job_id) {
    std::vector<domain::JobEvent> out;
    for (domain::JobEvent& e : store.list_events(job_id))
        if (e.provider_payload.find("provider_sequence")) out.push_back(std::move(e));
    return out;
}

}  // namespace quvela::e2e

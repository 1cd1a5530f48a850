// The shared route helpers against a real store and a small catalogue of
// their own: the order of run_spec_from_request's answers, the views, and
// profile validation with and without a backend.
#include <gmock/gmock.h>
#include <new>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/route_helpers.hpp"
#include "https/client.hpp"
#include "persistence/repository.hpp"
#include "support/api/token.hpp"
#include "support/compute/unused_backend.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "workflows/registry.hpp"

namespace quvela::api {
namespace {

using domain::ExecutionMode;
using ::testing::HasSubstr;

using testing::TEST_TOKEN;

// Builds one catalogue entry through domain::build, with id and name the same. By default the
// workflow supports only real runs and is ready for production, so a test names just what it
// departs from. The engines land in a std::set, which sorts them: {"openmm", "gromacs"} is later
// listed in refusals as "gromacs, openmm".
domain::WorkflowDefinition workflow(std::string id, std::set<std::string> engines,
                                    std::set<ExecutionMode> modes = {ExecutionMode::real},
                                    domain::WorkflowReadiness readiness = domain::WorkflowReadiness::production) {
    domain::WorkflowDefinition definition;
    definition.id = std::move(id);
    definition.version = "2.3.0";
    definition.name = definition.id;
    definition.description = "A workflow of the helpers' tests.";
    definition.readiness = readiness;
    // A planned workflow is left without an entrypoint; the other readiness values get one.
    if (readiness != domain::WorkflowReadiness::planned) definition.entrypoint = "run.py";
    definition.checkpoint_engines = std::move(engines);
    definition.supported_modes = std::move(modes);
    // The schema is loose on purpose where other checks are under test: "engine" is a string
    // without an enumeration, so "" and "namd" satisfy it and the periodic checkpoint check has to
    // refuse them. "steps" has a minimum of 1, which makes 0 the smallest example of a schema
    // violation.
    definition.parameter_schema = parse_json(R"({"type": "object", "properties": {
        "engine": {"type": "string"}, "steps": {"type": "integer", "minimum": 1}}})");
    return domain::build(definition);
}

// A function-local static: built on the first call, then the same registry for each application
// the fixture creates. SetUp hands out its address, so it has to outlive those applications, and a
// test that changed it would change the catalogue for the tests after it.
workflows::WorkflowRegistry& test_registry() {
    static workflows::WorkflowRegistry registry({
        workflow("demo.checkpointed", {"openmm", "gromacs"}, {ExecutionMode::real, ExecutionMode::dry_run}),
        workflow("demo.plain", {}),
        workflow("demo.someday", {}, {ExecutionMode::real}, domain::WorkflowReadiness::planned),
    });
    return registry;
}

using quvela::testing::run;

// A target whose capability discovery answers what the test sets; the rest
// of the contract is never reached here.
class ScriptedBackend : public compute::testing::UnusedBackend {
public:
    // Empty until a test sets it, and calling an empty std::function throws
    // std::bad_function_call. A test that reaches discovery therefore has to assign it first; one
    // that expects an earlier answer can leave it null.
    std::function<domain::CapabilitySnapshot(const domain::ComputeProfile&)> discover;
    // Starts without issues, which lets a preflight go on to discovery. Adding an error to it
    // stops the preflight before discover is called.
    compute::ValidationReport report;

    asio::awaitable<compute::ValidationReport> validate_profile(domain::ComputeProfile) override {
        co_return report;
    }
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override {
        // What discover throws leaves through the coroutine, so the awaiting preflight sees it as
        // a failed discovery.
        co_return discover(profile);
    }
};

// Gives each test its own directory, database, scripted backend and application; only the workflow
// registry is shared between tests. The tests reach the application through state(), and steer its
// ssh backend through ssh_, which is the same object the application was given.
class RouteHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        // Held in a local as well as in the options, because the options are moved into create_app
        // and the project still has to be saved afterwards in the same store.
        auto repository = std::make_shared<persistence::SQLiteRepository>(dir_.path() / "quvela.db");
        AppOptions options;
        options.repository = repository;
        options.launch_token = TEST_TOKEN;
        options.workflow_registry = &test_registry();
        // The kubernetes type left without its backend, as a build without
        // that provider leaves it.
        options.compute_backends =
            BackendMap{{domain::ComputeBackendType::ssh, ssh_}, {domain::ComputeBackendType::kubernetes, nullptr}};
        app_ = create_app(std::move(options));
        domain::Project project;
        project.name = "Helpers";
        project = domain::build(project);
        repository->save_project(project);
        // Taken from the built record, the one that was saved, so that requests name a project the
        // store can find.
        project_id_ = project.id;
    }

    const AppState& state() const { return app_->state(); }

    // Leaves mode, checkpoint policy and seed at their defaults. The tests rely on that default
    // mode being real: "demo.plain" accepts no other, and the engine refusals are reached only by
    // real runs.
    JobCreate request(std::string workflow_id, std::string parameters = "{}") const {
        JobCreate body;
        body.project_id = project_id_;
        body.workflow_id = std::move(workflow_id);
        body.parameters = parse_json(parameters);
        return body;
    }

    // Declared first and so destroyed last: the application and its store are gone before the
    // directory that holds the database.
    quvela::testing::TempDir dir_;
    std::shared_ptr<ScriptedBackend> ssh_ = std::make_shared<ScriptedBackend>();
    std::unique_ptr<Application> app_;
    Uuid project_id_;
};

// The status and detail a call answers with.
std::pair<int, Json> answer_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const HttpError& error) {
        // Only HttpError is turned into a pair. Other exceptions pass through and fail the test,
        // so an unexpected internal error cannot be mistaken for an answer.
        return {error.status(), error.detail()};
    }
    // Status 0 with a null detail means the call returned normally. No HTTP status is 0, so a
    // missing refusal fails the status comparison.
    return {0, Json()};
}

// Pins the order of the checks: project, workflow, readiness, mode, then periodic checkpoints,
// first against the mode and then against the engine. A client sees only the first refusal, so
// swapping two checks changes the answer to a request that breaks both rules.
TEST_F(RouteHelpers, RunSpecFromRequestAnswersInOrder) {
    domain::CheckpointPolicy periodic;
    periodic.mode = domain::CheckpointMode::periodic;
    periodic.interval_minutes = 30;
    struct Case {
        std::string name;
        std::function<void(JobCreate&)> change;
        std::string workflow;
        int status;
        std::string detail;
    };
    // The first case breaks two rules at once, an unknown project and an unknown workflow, and
    // expects the project's answer. In the engine cases, a missing and an empty "engine" both read
    // as 'unspecified', while a workflow with an empty engine set lists "none" and refuses even
    // "openmm".
    const std::vector<Case> cases = {
        // The project is looked up before the workflow.
        {"unknown project", [](JobCreate& r) { r.project_id = Uuid::random_v4(); }, "no.such.workflow", 404,
         "Project not found."},
        {"unknown workflow", nullptr, "no.such.workflow", 404, "Workflow not found."},
        {"planned workflow", nullptr, "demo.someday", 409, ""},
        {"unsupported mode", [](JobCreate& r) { r.mode = ExecutionMode::dry_run; }, "demo.plain", 422,
         "Workflow does not support execution mode 'dry_run'."},
        {"periodic outside real", [&](JobCreate& r) { r.mode = ExecutionMode::dry_run, r.checkpoint_policy = periodic; },
         "demo.checkpointed", 422, "Periodic checkpoints are available only for real executions."},
        {"periodic without engine", [&](JobCreate& r) { r.checkpoint_policy = periodic; }, "demo.checkpointed", 422,
         "Workflow engine 'unspecified' does not support periodic checkpoints. Supported engines: gromacs, openmm."},
        {"periodic with an empty engine",
         [&](JobCreate& r) { r.checkpoint_policy = periodic, r.parameters = parse_json(R"({"engine": ""})"); },
         "demo.checkpointed", 422,
         "Workflow engine 'unspecified' does not support periodic checkpoints. Supported engines: gromacs, openmm."},
        {"periodic with another engine",
         [&](JobCreate& r) { r.checkpoint_policy = periodic, r.parameters = parse_json(R"({"engine": "namd"})"); },
         "demo.checkpointed", 422,
         "Workflow engine 'namd' does not support periodic checkpoints. Supported engines: gromacs, openmm."},
        {"periodic on a workflow without engines",
         [&](JobCreate& r) { r.checkpoint_policy = periodic, r.parameters = parse_json(R"({"engine": "openmm"})"); },
         "demo.plain", 422,
         "Workflow engine 'openmm' does not support periodic checkpoints. Supported engines: none."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobCreate body = request(c.workflow);
        // Cases without a change hold an empty function, which must not be called. The change runs
        // after the request is made, so it can replace the project, mode, policy or parameters set
        // there.
        if (c.change) c.change(body);
        auto [status, detail] = answer_of([&] { run_spec_from_request(state(), body); });
        EXPECT_EQ(status, c.status);
        // An empty expected detail leaves the wording open and compares the status alone, as for
        // the planned workflow's 409.
        if (!c.detail.empty()) {
            EXPECT_EQ(detail, Json(c.detail));
        }
    }
}

// Two stages refuse with 422 but different messages. The nested key is refused by the record's own
// field check, while a "steps" of 0 gets past that and is refused against the workflow's schema,
// whose minimum is 1.
TEST_F(RouteHelpers, RefusedFieldsAndInvalidParametersAnswerTheirIssues) {
    auto [status, detail] = answer_of(
        [&] { run_spec_from_request(state(), request("demo.plain", R"({"nested": {"api_key": "hunter2"}})")); });
    // An assertion rather than an expectation: without a refusal the detail is null, and the
    // lookups below would have nothing to read.
    ASSERT_EQ(status, 422);
    EXPECT_EQ(detail.at("message"), Json("Run specification contains unsafe or invalid fields."));
    const Json& issue = detail.at("issues").at(std::size_t{0});
    EXPECT_EQ(issue.at("location").at(std::size_t{0}), Json("parameters"));
    EXPECT_TRUE(issue.at("message").is_string());
    EXPECT_EQ(issue.at("type"), Json("value_error"));
    // Searches the whole serialised answer, so the submitted value may not appear in the message,
    // the location or another issue field.
    EXPECT_THAT(write_json(detail), ::testing::Not(HasSubstr("hunter2")));

    std::tie(status, detail) =
        answer_of([&] { run_spec_from_request(state(), request("demo.plain", R"({"steps": 0})")); });
    ASSERT_EQ(status, 422);
    EXPECT_EQ(detail.at("message"), Json("Workflow inputs or parameters are invalid."));
    // Only a lower bound, so the validator may report one violation as several issues.
    EXPECT_GE(detail.at("issues").size(), 1u);
}

// The request carries no version, so "2.3.0" can only come from the catalogue entry. The engine is
// one the workflow lists and the mode is real, which is what lets the periodic policy through
// unchanged.
TEST_F(RouteHelpers, RunSpecTakesTheCataloguesVersionAndIsNotStored) {
    domain::CheckpointPolicy periodic;
    periodic.mode = domain::CheckpointMode::periodic;
    periodic.interval_minutes = 30;
    JobCreate body = request("demo.checkpointed", R"({"engine": "openmm", "steps": 10})");
    body.checkpoint_policy = periodic;
    body.random_seed = 7;
    domain::RunSpec spec = run_spec_from_request(state(), body);
    EXPECT_EQ(spec.workflow_version, "2.3.0");
    EXPECT_EQ(spec.project_id, project_id_);
    EXPECT_EQ(spec.random_seed, 7);
    EXPECT_EQ(spec.checkpoint_policy, periodic);
    // Nothing was written under the new id: storing the specification is left to the caller, as
    // create_job does in the view test.
    EXPECT_FALSE(state().repository->get_run_spec(spec.id));
}

TEST_F(RouteHelpers, LookupsAnswer404) {
    const Uuid missing = Uuid::random_v4();
    const std::vector<std::pair<std::function<void()>, std::string>> lookups = {
        {[&] { project_or_404(state(), missing); }, "Project not found."},
        {[&] { molecule_or_404(state(), missing); }, "Molecule not found."},
        {[&] { profile_or_404(state(), missing); }, "Compute profile not found."},
        {[&] { job_or_404(state(), missing); }, "Job not found."},
    };
    for (const auto& [lookup, text] : lookups) {
        auto [status, detail] = answer_of(lookup);
        EXPECT_EQ(status, 404);
        EXPECT_EQ(detail, Json(text));
    }
    // The counterpart of the refusals: an id that exists is returned, so the 404s above come from
    // the missing id and not from the lookup itself.
    EXPECT_EQ(project_or_404(state(), project_id_).id, project_id_);
}

// Follows one dry run from request to stored job, attempt and artifacts, and checks that the views
// add what only the run specification knows, such as the mode, to records that do not hold it.
TEST_F(RouteHelpers, ViewsCarryWhatTheRunSpecSays) {
    JobCreate body = request("demo.checkpointed");
    body.mode = ExecutionMode::dry_run;
    domain::RunSpec spec = run_spec_from_request(state(), body);
    domain::Job job = state().repository->create_job(spec);

    // The view is made from the job read back from the store, while the plain form comes from the
    // job create_job returned, so the comparison also covers the round trip through the database.
    Json view = domain::to_json(job_view(state(), job_or_404(state(), job.id)));
    Json plain = domain::to_json(job);
    // The job's own fields first and unchanged, then the three of the run.
    std::vector<std::string> keys;
    // Keys are collected into vectors, not sets, because their order is part of what is checked.
    for (const auto& [key, value] : view.as_object()) keys.push_back(key);
    std::vector<std::string> expected;
    for (const auto& [key, value] : plain.as_object()) {
        expected.push_back(key);
        EXPECT_EQ(view.at(key), value) << key;
    }
    expected.insert(expected.end(), {"mode", "workflow_id", "workflow_version"});
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(view.at("mode"), Json("dry_run"));
    EXPECT_EQ(view.at("workflow_version"), Json("2.3.0"));

    // Comes before the artifacts because each of them names its attempt's id. The profile id is
    // random and belongs to no saved profile.
    domain::JobAttempt attempt = state().repository->create_attempt(
        {.job_id = job.id,
         .profile_id = Uuid::random_v4(),
         .idempotency_key = "job:helpers:attempt:1",
         .checkpoint_artifact_id = std::nullopt,
         .checkpoint_sha256 = std::nullopt});
    // Saved in reverse name order, so that "alpha.txt" coming first below shows sorting by logical
    // name and not the order of insertion.
    for (std::string name : {"zeta.txt", "alpha.txt"}) {
        domain::Artifact artifact;
        artifact.job_id = job.id;
        artifact.attempt_id = attempt.id;
        artifact.logical_name = name;
        artifact.artifact_type = "text";
        // Sixty-four hexadecimal characters, the length of a SHA-256 digest. No file is written at
        // local_uri; the views are made from the records alone.
        artifact.sha256 = std::string(64, 'a');
        artifact.local_uri = "file:///tmp/" + name;
        state().repository->save_artifact(domain::build(artifact));
    }
    std::vector<ArtifactView> artifacts = artifact_views(state(), job);
    ASSERT_EQ(artifacts.size(), 2u);
    EXPECT_EQ(artifacts[0].logical_name, "alpha.txt");
    EXPECT_EQ(artifacts[0].execution_mode, ExecutionMode::dry_run);
    // Output of a dry run must not be presented as scientific evidence.
    EXPECT_FALSE(artifacts[0].scientific_evidence);
}

// Validation reports problems as data and require_valid_profile turns them into an answer, so both
// halves are checked with the same report. The kubernetes entry in the fixture's map is null,
// which must give a single issue rather than a call through a null pointer.
TEST_F(RouteHelpers, ProfilesWithoutABackendAreNotImplemented) {
    domain::ComputeProfile remote;
    remote.name = "cluster";
    remote.backend_type = domain::ComputeBackendType::kubernetes;
    remote = domain::build(remote);
    compute::ValidationReport report = run(validate_profile_contract(state(), remote));
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].code, "adapter.not_implemented");
    EXPECT_EQ(report.issues[0].message, "The kubernetes adapter is planned but not implemented in this build.");
    EXPECT_FALSE(report.ok());

    auto [status, detail] = answer_of([&] { require_valid_profile(report); });
    EXPECT_EQ(status, 422);
    EXPECT_EQ(detail.at("message"), Json("Compute profile is invalid."));
    EXPECT_EQ(detail.at("issues").at(std::size_t{0}).at("code"), Json("adapter.not_implemented"));

    // The local type has its backend: a disabled profile is its own error.
    domain::ComputeProfile local;
    local.name = "workstation";
    local.enabled = false;
    local = domain::build(local);
    report = run(validate_profile_contract(state(), local));
    EXPECT_FALSE(report.ok());
    bool disabled = false;
    // Looks through all the issues, since neither their number nor their order is fixed here.
    for (const auto& issue : report.issues) disabled |= issue.code == "profile.disabled";
    EXPECT_TRUE(disabled);

    // A warning alone does not block a profile: the report is not empty, yet no 422 is thrown.
    compute::ValidationReport warnings_only;
    warnings_only.issues.push_back({compute::IssueSeverity::warning, "some.warning", "Only a warning.", std::nullopt});
    EXPECT_NO_THROW(require_valid_profile(warnings_only));
}

// Builds a profile that is never saved. The preflight takes the profile itself rather than its id,
// so it needs no stored record.
domain::ComputeProfile profile_of(domain::ComputeBackendType type) {
    domain::ComputeProfile profile;
    profile.name = "target";
    profile.backend_type = type;
    return domain::build(profile);
}

// Covers the preflight's answers in the order it reaches them: workflow, backend, profile
// validation, then discovery. The table holds the answers with a plain sentence; the host key, the
// invalid profile and the lack of memory follow separately because their results have another
// shape.
TEST_F(RouteHelpers, PreflightAnswers) {
    using domain::ComputeBackendType;
    struct Case {
        std::string name;
        std::string workflow;
        ComputeBackendType type;
        std::function<domain::CapabilitySnapshot(const domain::ComputeProfile&)> discover;
        int status;
        std::string detail;
    };
    // Makes a discovery that throws a copy of the given error. The generic parameter keeps the
    // concrete type, which matters because the answer names the kind: a RuntimeError caught as
    // such gives "(RuntimeError)". The return type is spelled out because a body that only throws
    // would otherwise deduce void and not fit discover.
    auto failing = [](auto error) {
        return [error](const domain::ComputeProfile&) -> domain::CapabilitySnapshot { throw error; };
    };
    // A null discover marks the cases that must be answered before the target is asked. Among the
    // failures, standard exceptions are told under other names: std::system_error as OSError and
    // std::out_of_range as IndexError. A refusal wrapped in Shown keeps its sentence, but the
    // value after "token=" is still replaced by [REDACTED].
    const std::vector<Case> cases = {
        {"unknown workflow", "no.such.workflow", ComputeBackendType::ssh, nullptr, 404, "Workflow not found."},
        {"planned workflow", "demo.someday", ComputeBackendType::ssh, nullptr, 409, ""},
        {"no backend for the type", "demo.plain", ComputeBackendType::kubernetes, nullptr, 501,
         "Compute adapter is not implemented in this build."},
        // The error's own text never reaches the answer, only its kind.
        {"runtime error", "demo.plain", ComputeBackendType::ssh,
         failing(RuntimeError("ssh: connect to host hpc.example.org: password=hunter2")), 502,
         "Workflow environment preflight failed (RuntimeError)."},
        {"file error", "demo.plain", ComputeBackendType::ssh, failing(FileError("/home/user/.ssh/id_ed25519")), 502,
         "Workflow environment preflight failed (FileError)."},
        {"value error", "demo.plain", ComputeBackendType::ssh, failing(ValueError("bad probe output")), 502,
         "Workflow environment preflight failed (ValueError)."},
        {"system error", "demo.plain", ComputeBackendType::ssh,
         failing(std::system_error(std::make_error_code(std::errc::connection_refused))), 502,
         "Workflow environment preflight failed (OSError)."},
        // Every failure of the target answers 502, an error of no listed kind too.
        {"lookup error", "demo.plain", ComputeBackendType::ssh, failing(LookupError("context stand-in")), 502,
         "Workflow environment preflight failed (LookupError)."},
        {"standard error", "demo.plain", ComputeBackendType::ssh, failing(std::out_of_range("index 3")), 502,
         "Workflow environment preflight failed (IndexError)."},
        // A provider's refusal, and a refusal of our own, are told as they were composed.
        {"provider refusal", "demo.plain", ComputeBackendType::ssh,
         failing(https::ProviderHttpError(https::FailureKind::refused, 403, "AccessDeniedException",
                                          {"AWS Batch", "DescribeJobQueues", "batch.us-east-1.amazonaws.com"})),
         502,
         "Workflow environment preflight failed: AWS Batch refused DescribeJobQueues: HTTP 403 "
         "AccessDeniedException."},
        {"our own refusal", "demo.plain", ComputeBackendType::ssh,
         failing(Shown<RuntimeError>("AWS profile \"lab\" holds no credentials; token=abc")), 502,
         "Workflow environment preflight failed: AWS profile \"lab\" holds no credentials; token=[REDACTED]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reaches the running application, which holds the same backend object, so one application
        // serves the whole table.
        ssh_->discover = c.discover;
        auto [status, detail] = answer_of([&] {
            run(workflow_environment_preflight(state(), c.workflow, profile_of(c.type), std::nullopt));
        });
        EXPECT_EQ(status, c.status);
        if (!c.detail.empty()) {
            EXPECT_EQ(detail, Json(c.detail));
        }
    }

    // A refused host key is answered with its audit record; a profile that
    // does not validate is refused before the target is contacted.
    ssh_->discover = failing(compute::ssh::SshHostKeyError(compute::ssh::HostKeyState::changed));
    auto [key_status, key_detail] = answer_of([&] {
        run(workflow_environment_preflight(state(), "demo.plain", profile_of(ComputeBackendType::ssh), std::nullopt));
    });
    EXPECT_EQ(key_status, 409);
    // Compares the whole object, so the detail holds exactly the message and the audit record.
    EXPECT_EQ(key_detail,
              Json::object({{"message", Json(std::string(
                                            compute::ssh::SshHostKeyError(compute::ssh::HostKeyState::changed).what()))},
                            {"host_key_audit", compute::ssh::ssh_host_key_audit_event(compute::ssh::HostKeyState::changed)}}));
    // The discovery set above still throws the host-key error. Getting 422 instead of another 409
    // therefore shows that validation comes first and that the target was not contacted.
    ssh_->report.issues.push_back({compute::IssueSeverity::error, "ssh.profile_config", "host is invalid", "config.host"});
    auto [invalid_status, invalid_detail] = answer_of([&] {
        run(workflow_environment_preflight(state(), "demo.plain", profile_of(ComputeBackendType::ssh), std::nullopt));
    });
    EXPECT_EQ(invalid_status, 422);
    EXPECT_EQ(invalid_detail.at("message"), Json("Compute profile is invalid."));
    // Cleared so that the next preflight passes validation and reaches discovery; with the error
    // left in place it would end in 422 again.
    ssh_->report = {};

    // Every other failure is the target's (the table above); only a lack of
    // memory stays internal.
    ssh_->discover = failing(std::bad_alloc());
    EXPECT_THROW(run(workflow_environment_preflight(state(), "demo.plain", profile_of(ComputeBackendType::ssh),
                                                    std::nullopt)),
                 std::bad_alloc);
}

// The path on which discovery succeeds. The snapshot holds little more than the profile's id, so
// what is checked is that the report names the requested workflow, profile and backend type, not
// whether the target is ready. Parameters are given here as an empty object, where the table above
// passes none.
TEST_F(RouteHelpers, PreflightEvaluatesTheDiscoveredCapabilities) {
    ssh_->discover = [](const domain::ComputeProfile& profile) {
        domain::CapabilitySnapshot snapshot;
        snapshot.profile_id = profile.id;
        return domain::build(snapshot);
    };
    domain::ComputeProfile profile = profile_of(domain::ComputeBackendType::ssh);
    workflows::WorkflowEnvironmentPreflight report =
        run(workflow_environment_preflight(state(), "demo.plain", profile, parse_json("{}")));
    EXPECT_EQ(report.workflow_id, "demo.plain");
    EXPECT_EQ(report.profile_id, profile.id);
    EXPECT_EQ(report.backend_type, domain::ComputeBackendType::ssh);
}

}  // namespace
}  // namespace quvela::api

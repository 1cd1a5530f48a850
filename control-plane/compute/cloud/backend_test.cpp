/*
 * Drives the AWS managed batch backend against an in-memory gateway, workspace and clock, so that
 * job statuses, event batches and waiting times are scripted and exact. The fixture owns the three
 * doubles and hands them to the backend; a test scripts the gateway, calls the backend through
 * run(), then reads the doubles' counters to see what reached the provider. Most tests begin by
 * staging and submitting a bundle, because the later job calls need the context this leaves in the
 * backend. The doubles outlive any one backend, so building a second backend over them plays a
 * restart in which the provider remembers the job and the backend does not.
 */
#include "compute/cloud/backend.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "compute/cloud/aws/requests.hpp"
#include "compute/protocol/identity.hpp"
#include "domain/state_machine.hpp"
#include "support/run_loop.hpp"

namespace quvela::compute::cloud {
namespace {

using quvela::testing::run;

// The fake submit hands out this id, and snapshot() and event() carry it by default, so answers
// match the submitted job unless a test deliberately names another.
const std::string JOB = "job-1";

// A batch service double: scripted statuses and a list of events served in
// batches of at most `batch` above the cursor it is asked with.
class FakeGateway : public ManagedBatchGateway {
public:
    // Decides who ends a stream in these tests: when false, a terminal status without a terminal
    // event yields a made-up event; when true, the stream keeps asking until the terminal event
    // itself arrives.
    bool authoritative = false;
    // The sequence a job's terminal event is known to have. A stream resumed at that cursor can
    // then end although nothing is left above it.
    std::optional<Nat> terminal_sequence;
    std::size_t batch = 1000;
    bool replays_cursor = false;  // also returns the event at the cursor
    int terminal_from_call = 1;   // terminal events are returned from this events call on
    std::vector<BackendEvent> log;
    // Must hold at least one entry before status() is called, since front() of an empty deque is
    // undefined; the fixture's constructor puts one in.
    std::deque<ManagedBatchSnapshot> statuses;  // the last one stays
    std::string submitted_id = JOB;
    bool cancel_answer = true;
    bool cleanup_answer = true;
    // Tests compare these to show that a refused call never reached the gateway, or how many
    // passes a stream made.
    int submit_calls = 0, status_calls = 0, events_calls = 0, cancel_calls = 0, cleanup_calls = 0;
    std::vector<Nat> cursors;
    std::vector<std::string> keys;

    asio::awaitable<ManagedBatchDiscovery> discover(ManagedProfileConfig) override {
        co_return ManagedBatchDiscovery{"AWS Batch", {"queue"}, {}, {"a warning"}};
    }
    Json build_request(const StagedJob& staged, const CloudStage& stage,
                       const ManagedProfileConfig& profile) const override {
        // Uses the real AWS request builder, so a submission in these tests has its request built
        // by the same code as in production. std::get throws if the profile's config is of another
        // provider.
        return aws::build_batch_request(staged, stage, std::get<AwsBatchProfileConfig>(profile));
    }
    asio::awaitable<std::string> submit(ManagedProfileConfig, Json, std::string key) override {
        ++submit_calls;
        keys.push_back(key);
        co_return submitted_id;
    }
    asio::awaitable<ManagedBatchSnapshot> status(ManagedProfileConfig, std::string) override {
        ++status_calls;
        ManagedBatchSnapshot snapshot = statuses.front();
        // Each call uses up one scripted status until a single one is left, which then answers
        // every further call. With running and succeeded scripted, the first call says running and
        // all later ones succeeded.
        if (statuses.size() > 1) statuses.pop_front();
        co_return snapshot;
    }
    asio::awaitable<std::vector<BackendEvent>> events(ManagedProfileConfig, std::string, Nat cursor) override {
        ++events_calls;
        cursors.push_back(cursor);
        std::vector<BackendEvent> out;
        for (const BackendEvent& event : log) {
            // events_calls was already raised for this call, so the first call counts as 1. With
            // terminal_from_call at 4, calls 1 to 3 hide terminal events and call 4 returns them.
            if (event.state && domain::is_terminal(*event.state) && events_calls < terminal_from_call) continue;
            // Takes the first matches in log order, so a test must list its events by rising
            // sequence. With batch 10 and cursor 1000010, a log of 1000001 to 1000035 gives
            // 1000011 to 1000020.
            if ((event.sequence > cursor || (replays_cursor && event.sequence == cursor)) && out.size() < batch)
                out.push_back(event);
        }
        co_return out;
    }
    asio::awaitable<bool> cancel(ManagedProfileConfig, std::string) override {
        ++cancel_calls;
        co_return cancel_answer;
    }
    asio::awaitable<bool> cleanup(ManagedProfileConfig, std::string) override {
        ++cleanup_calls;
        co_return cleanup_answer;
    }
    bool authoritative_terminal_events() const override { return authoritative; }
    std::optional<Nat> terminal_event_sequence() const override { return terminal_sequence; }
};

class FakeWorkspace : public CloudObjectWorkspace {
public:
    // Tells the backend that restoring a submission should also go through restore_stage; the test
    // of a refused restore turns it on.
    bool restores = false;
    // Makes stage_bundle answer with a random id in place of the one asked for, which the backend
    // must refuse.
    bool unrelated = false;
    bool cleanup_answer = true;
    int stage_calls = 0, fetch_calls = 0, cleanup_calls = 0, restore_calls = 0;

    asio::awaitable<CloudStage> stage_bundle(JobBundle bundle, ManagedProfileConfig profile, Uuid id) override {
        ++stage_calls;
        // The URI is built from the id asked for even when `unrelated` swaps the stage's own id,
        // so only the id gives the wrong stage away.
        co_return CloudStage{unrelated ? Uuid::random_v4() : id, bundle.id, stage_uri(profile, id),
                             bundle.manifest_sha256};
    }
    asio::awaitable<SyncResult> fetch_files(CloudStage, ArtifactSelection, std::filesystem::path) override {
        ++fetch_calls;
        co_return SyncResult{};
    }
    asio::awaitable<bool> cleanup_stage(CloudStage) override {
        ++cleanup_calls;
        co_return cleanup_answer;
    }
    bool restores_stages() const override { return restores; }
    void restore_stage(const CloudStage& stage, const ManagedProfileConfig& profile) override {
        // Counted before the check below can throw, so refused restores are included in the
        // number.
        ++restore_calls;
        if (stage.uri != stage_uri(profile, stage.id)) throw ValueError("cloud stage URI does not belong to this profile");
    }
};

// Sleeps advance a clock of the test's own and are counted.
struct FakeTime {
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::milliseconds> sleeps;
    // Both functions hold a pointer to this object, so it must stay in place and outlive every
    // backend built with them.
    ManagedTiming timing() {
        return {[this](std::chrono::milliseconds d) -> asio::awaitable<void> {
                    sleeps.push_back(d);
                    // Moving the clock by the slept time lets a deadline pass without any real
                    // waiting.
                    now += d;
                    co_return;
                },
                [this] { return now; }};
    }
};

// Leaving the message empty makes the backend fall back on the provider's state when it has to
// word an event.
ManagedBatchSnapshot snapshot(JobState state, std::string provider_state, std::string message = "") {
    return {JOB, state, std::move(provider_state), std::nullopt, std::move(message)};
}

// Giving a state makes a state event; giving none makes a line of standard output. The job
// parameter exists to forge an event of some other job.
BackendEvent event(const Nat& sequence, std::optional<JobState> state = std::nullopt, std::string job = JOB) {
    BackendEvent e;
    e.sequence = sequence;
    e.provider_job_id = std::move(job);
    e.kind = state ? BackendEventKind::state : BackendEventKind::stdout_text;
    e.state = state;
    e.message = "line";
    return e;
}

// Doubles a Nat step by step, because the wanted values do not fit a machine integer: an exponent
// of 3 gives 1, 2, 4, 8, and 128 already passes 64 bits.
Nat power_of_two(int exponent) {
    Nat value(1);
    for (int i = 0; i < exponent; ++i) value = value + value;
    return value;
}

domain::ComputeProfile aws_profile() {
    domain::ComputeProfile profile;
    profile.name = "aws";
    profile.backend_type = ComputeBackendType::aws_batch;
    // The two times at the end fix the sleeps that tests expect: each wait is 2000 ms, and a
    // cancel gives up once 7 s have passed.
    profile.config = Json::object({{"region", "us-east-1"},
                                   {"job_queue", "queue"},
                                   {"job_definition", "definition"},
                                   {"s3_bucket", "bucket"},
                                   {"poll_interval_seconds", 2},
                                   {"cancel_timeout_seconds", 7}});
    return profile;
}

// Each call draws a new attempt id, and stage ids derive from it. A test that wants the same stage
// twice must therefore keep one bundle and stage it again.
JobBundle bundle() {
    JobBundle b;
    b.run_spec_id = Uuid::random_v4();
    b.attempt_id = Uuid::random_v4();
    b.root = "/bundles/x";
    b.manifest_path = "/bundles/x/manifest.json";
    b.manifest_sha256 = std::string(64, 'A');
    b.command.executable = "python3";
    b.command.arguments = {"workflow/entrypoint.py"};
    return b;
}

class ManagedBackend : public ::testing::Test {
protected:
    // Members are initialized in declaration order, and make() reads the gateway, the workspace
    // and the clock, so these three must stay above `backend`. They are also destroyed after it,
    // which keeps the clock's captured pointer valid.
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    FakeTime time;
    std::unique_ptr<AwsBatchBackend> backend = make();
    domain::ComputeProfile profile = aws_profile();

    // Runs after the backend is built, which works because both share the same gateway object. It
    // leaves a running job as the state a test starts from.
    ManagedBackend() { gateway->statuses = {snapshot(JobState::running, "RUNNING")}; }

    // Called again inside a test, this gives a backend with no memory of earlier stages and
    // submissions, over the same provider and storage.
    std::unique_ptr<AwsBatchBackend> make() {
        return std::make_unique<AwsBatchBackend>(gateway, workspace, time.timing());
    }
    // Stages a new bundle and submits it on the current backend, leaving the context that status,
    // events, cancel, fetch and cleanup look up.
    Submission submitted() {
        const StagedJob staged = run(backend->stage(bundle(), profile));
        return run(backend->submit(staged, profile));
    }
    // Returns only when the stream has ended, so the scripted gateway must supply a terminal event
    // or a terminal status. The cursor is the last sequence already seen: events above it are
    // collected in the order delivered.
    std::vector<BackendEvent> stream(const Submission& submission, Integer cursor) {
        std::vector<BackendEvent> got;
        EventSink sink([&got](std::vector<BackendEvent> events) -> asio::awaitable<void> {
            for (auto& e : events) got.push_back(std::move(e));
            co_return;
        });
        // The sink refers to the local vector, which holds because run() finishes the stream
        // before this function returns.
        run(backend->stream_events(submission, cursor, sink));
        return got;
    }
    // Turns an operation's error into text such as "ValueError: invalid aws_batch profile", so
    // that one comparison checks both kind and message. Success gives an empty string, which fails
    // any comparison with an expected error. Exceptions outside the Error family are not caught
    // and fail the test.
    template <class T>
    std::string failure(asio::awaitable<T> operation) {
        try {
            // An asio coroutine does not run until it is awaited, so what it throws comes out
            // here, inside the try.
            run(std::move(operation));
        } catch (const Error& error) {
            return std::string(error.kind_name()) + ": " + error.what();
        }
        return "";
    }
};

// Breaks one profile in many ways at once and compares the whole list, so a missing, repeated or
// reordered issue fails the test.
TEST_F(ManagedBackend, ValidationIssuesComeInTheirOrder) {
    domain::ComputeProfile p = aws_profile();
    p.backend_type = ComputeBackendType::gcp_batch;
    p.enabled = false;
    domain::CredentialRef agent;
    agent.provider = domain::CredentialProvider::ssh_agent;
    agent.reference = "agent";
    agent.label = "agent";
    // Two references of the same refused kind must give a single credential issue, not one each.
    p.credential_refs = {agent, agent};
    // The region is a valid one but for its trailing newline, and `surprise` is a key the config
    // does not know. Each is reported under its own config path.
    p.config = Json::object({{"region", "us-east-1\n"}, {"job_queue", "q"}, {"job_definition", "d"},
                             {"s3_bucket", "bucket"}, {"surprise", 1}});
    // With both a threshold and a hard limit set, only the hard limit is reported. The table below
    // covers a threshold standing alone.
    p.cost_guardrail.confirmation_threshold = 5;
    p.cost_guardrail.hard_limit = 10;
    const ValidationReport report = run(backend->validate_profile(p));
    std::vector<std::string> seen;
    // An issue that names no field would show as "-", which keeps the code and field columns
    // readable in a failure.
    for (const ValidationIssue& issue : report.issues) seen.push_back(issue.code + " " + issue.field.value_or("-"));
    EXPECT_EQ(seen, (std::vector<std::string>{"aws_batch.backend_type backend_type", "profile.disabled enabled",
                                              "aws_batch.credential_provider credential_refs",
                                              "aws_batch.profile_config config.region",
                                              "aws_batch.profile_config config.surprise",
                                              "aws_batch.cost_enforcement_unavailable cost_guardrail.hard_limit"}));
    EXPECT_EQ(report.issues[0].message, "Backend requires a aws_batch compute profile.");
    EXPECT_EQ(report.issues[3].message, "invalid AWS region");
    EXPECT_FALSE(report.ok());

    struct Case {
        std::string name;
        std::function<void(domain::ComputeProfile&)> change;
        std::vector<std::string> codes;
    };
    const std::vector<Case> cases = {
        {"the defaults", [](auto&) {}, {}},
        {"a threshold alone", [](auto& q) { q.cost_guardrail.confirmation_threshold = 1; },
         {"aws_batch.cost_confirmation_unavailable"}},
        {"the accepted credential kinds",
         [](auto& q) {
             for (auto kind : {domain::CredentialProvider::environment, domain::CredentialProvider::os_keychain,
                               domain::CredentialProvider::interactive, domain::CredentialProvider::cloud_sdk}) {
                 domain::CredentialRef ref;
                 ref.provider = kind;
                 ref.reference = "ref";
                 ref.label = "label";
                 q.credential_refs.push_back(ref);
             }
         },
         {}},
    };
    for (const Case& test : cases) {
        // Every case starts from a fresh valid profile, so the codes found come from that case's
        // change alone.
        domain::ComputeProfile q = aws_profile();
        test.change(q);
        std::vector<std::string> codes;
        for (const ValidationIssue& issue : run(backend->validate_profile(q)).issues) codes.push_back(issue.code);
        EXPECT_EQ(codes, test.codes) << test.name;
    }
}

// Staging must be repeatable: ids are derived from the inputs, so a caller that tries again after
// a lost answer lands on the same stage instead of leaving a second one.
TEST_F(ManagedBackend, StagingAgainGivesTheSameStageAndSubmissionCarriesIt) {
    const JobBundle b = bundle();
    const StagedJob first = run(backend->stage(b, profile));
    const StagedJob second = run(backend->stage(b, profile));
    EXPECT_EQ(first.id, second.id);
    EXPECT_EQ(first.idempotency_key, second.idempotency_key);
    EXPECT_EQ(first.staged_root, second.staged_root);
    // The id hangs on the profile, the attempt and the manifest's hash together. Changing any of
    // them gives another stage.
    EXPECT_EQ(first.id, Uuid::v5_url("quvela-aws_batch-stage:" + profile.id.str() + ":" + b.attempt_id->str() + ":" +
                                     b.manifest_sha256));
    // The manifest's hash is left out here, unlike in the stage id, so one attempt on one profile
    // keeps its key even if its manifest changes.
    EXPECT_EQ(first.idempotency_key, "aws_batch:" + profile.id.str() + ":" + b.attempt_id->str());
    EXPECT_EQ(first.staged_root, "/managed-batch/" + first.id.str());
    const Submission submission = run(backend->submit(first, profile));
    EXPECT_EQ(submission.provider_job_id, JOB);
    EXPECT_EQ(gateway->keys, std::vector<std::string>{first.idempotency_key});
    // The stage travels inside the submission's metadata, which is where a restarted backend finds
    // it again.
    const CloudStage stage = domain::read<CloudStage>(submission.metadata.at("stage"));
    EXPECT_EQ(stage.id, first.id);
    EXPECT_EQ(stage.uri, "s3://bucket/quvela/stages/" + first.id.str());

    workspace->unrelated = true;
    // The same bundle was staged twice above, yet this call still fails, so earlier results do not
    // stand in for the workspace's answer.
    EXPECT_EQ(failure(backend->stage(b, profile)), "ValueError: cloud workspace returned an unrelated stage");
}

TEST_F(ManagedBackend, SubmitRefusesBeforeTheProviderHearsOfIt) {
    StagedJob staged = run(backend->stage(bundle(), profile));
    // Keeps everything but the id, which shows that the backend looks up its stage context by that
    // id.
    StagedJob unknown = staged;
    unknown.id = Uuid::random_v4();
    EXPECT_EQ(failure(backend->submit(unknown, profile)), "ValueError: managed batch stage context is unavailable");
    StagedJob two_nodes = staged;
    two_nodes.resources.nodes = 2;
    EXPECT_EQ(failure(backend->submit(two_nodes, profile)),
              "ValueError: AWS Batch multi-node mode is not released for this workflow");
    domain::ComputeProfile disabled = profile;
    // The profile was enabled when the job was staged; submit has to judge it again for itself.
    disabled.enabled = false;
    EXPECT_EQ(failure(backend->submit(staged, disabled)), "ValueError: invalid aws_batch profile");
    // Covers the three refusals above. It must stand before the next step, which does call the
    // gateway.
    EXPECT_EQ(gateway->submit_calls, 0);
    // The space makes the id unusable. This is the one refusal here that comes after the provider
    // has answered.
    gateway->submitted_id = "bad id";
    EXPECT_EQ(failure(backend->submit(staged, profile)),
              "ValueError: cloud gateway returned an invalid provider job identifier");
}

TEST_F(ManagedBackend, AfterARestartEveryJobCallWaitsForRestore) {
    const Submission submission = submitted();
    // Drops the backend that made the submission and starts one that knows nothing of it.
    backend = make();
    const std::string lookup = "LookupError: managed batch submission context is unavailable; restore it first";
    const ArtifactSelection all{{}, true};
    EXPECT_EQ(failure(backend->status(submission)), lookup);
    // The sink is empty, so the lookup has to fail before anything is delivered to it.
    EXPECT_EQ(failure(backend->stream_events(submission, 0, EventSink())), lookup);
    EXPECT_EQ(failure(backend->cancel(submission)), lookup);
    EXPECT_EQ(failure(backend->fetch_artifacts(submission, all, "/tmp/none")), lookup);
    EXPECT_EQ(failure(backend->cleanup(submission)), lookup);
    // No count can be negative, so a sum of zero means none of the five calls got through to the
    // gateway.
    EXPECT_EQ(gateway->status_calls + gateway->events_calls + gateway->cancel_calls + gateway->cleanup_calls, 0);

    Submission other = submission;
    // The metadata still describes the original stage, so its id no longer agrees with the
    // submission's.
    other.staged_job_id = Uuid::random_v4();
    EXPECT_EQ(failure(backend->restore_submission(other, profile)), "ValueError: cloud stage does not match submission");
    Submission bare = submission;
    // The key is present but holds text where an object is needed; this is treated like a missing
    // stage.
    bare.metadata = Json::object({{"stage", "text"}});
    EXPECT_EQ(failure(backend->restore_submission(bare, profile)),
              "ValueError: managed batch submission metadata is missing its stage");

    // The two refused restores above must not stand in the way of a correct one for the same
    // submission.
    run(backend->restore_submission(submission, profile));
    EXPECT_EQ(run(backend->status(submission)).state, JobState::running);
    EXPECT_EQ(run(backend->fetch_artifacts(submission, all, "/tmp/none")), SyncResult{});
}

// A refused restore must leave what the backend already knows of the submission usable.
TEST_F(ManagedBackend, ARestoreTheWorkspaceRefusesKeepsItsEntries) {
    const Submission submission = submitted();
    backend = make();
    workspace->restores = true;
    domain::ComputeProfile moved = profile;
    // Differs from the first profile in its bucket, so the URI worked out for the stage no longer
    // equals the stored one.
    moved.config = Json::object({{"region", "us-east-1"}, {"job_queue", "queue"}, {"job_definition", "definition"},
                                 {"s3_bucket", "another-bucket"}});
    EXPECT_EQ(failure(backend->restore_submission(submission, moved)),
              "ValueError: cloud stage URI does not belong to this profile");
    // The job still answers after the refused restore, before any restore has succeeded.
    EXPECT_EQ(run(backend->status(submission)).provider_state, "RUNNING");
    run(backend->restore_submission(submission, profile));
    EXPECT_EQ(workspace->restore_calls, 2);
}

TEST_F(ManagedBackend, CursorsOfAnyWidthPassUnchanged) {
    const Submission submission = submitted();
    // The sign is checked before the gateway is asked, as the count on the next line shows.
    EXPECT_EQ(failure(backend->stream_events(submission, -1, EventSink())), "ValueError: event cursor cannot be negative");
    EXPECT_EQ(gateway->events_calls, 0);

    // Sequences and cursors are numbers without a fixed width. This one needs more than 128 bits
    // and would be cut short by any machine integer on the way to the gateway.
    const Nat from = power_of_two(128) + Nat(5);
    const Nat end = power_of_two(256);
    gateway->authoritative = true;
    gateway->log = {event(from), event(from + Nat(1)), event(end, JobState::succeeded)};
    // The stream takes a signed Integer while events carry a Nat, so the value crosses over as
    // decimal text without loss.
    const auto got = stream(submission, Integer::from_text(from.to_string()));
    // The terminal event ends the stream within its first pass, so exactly one cursor was
    // recorded.
    ASSERT_EQ(gateway->cursors.size(), 1u);
    EXPECT_EQ(gateway->cursors[0], from);
    ASSERT_EQ(got.size(), 2u);  // the event at the cursor is skipped
    EXPECT_EQ(got[0].sequence, from + Nat(1));
    EXPECT_EQ(got[1].sequence, end);
    EXPECT_EQ(got[1].sequence.to_string(),
              "115792089237316195423570985008687907853269984665640564039457584007913129639936");
}

TEST_F(ManagedBackend, ATerminalStatusWithoutEventsEndsWithOneMadeUpEvent) {
    const Submission submission = submitted();
    struct Case {
        ManagedBatchSnapshot status;
        std::string message;
    };
    // The provider's own message is used when there is one; otherwise the text is made from its
    // state, here "Cloud state: FAILED".
    for (const Case& test : std::vector<Case>{{snapshot(JobState::failed, "FAILED", "Essential container exited"),
                                               "Essential container exited"},
                                              {snapshot(JobState::failed, "FAILED"), "Cloud state: FAILED"}}) {
        gateway->statuses = {test.status};
        gateway->log = {event(3)};
        const auto got = stream(submission, 0);
        ASSERT_EQ(got.size(), 2u);
        // The made-up event takes the sequence after the last one delivered: 3 + 1 = 4. A later
        // cursor can thus tell the two apart.
        EXPECT_EQ(got[1].sequence, Nat(4));
        EXPECT_EQ(got[1].kind, BackendEventKind::state);
        EXPECT_EQ(got[1].state, JobState::failed);
        EXPECT_EQ(got[1].message, test.message);
        EXPECT_EQ(got[1].provider_job_id, JOB);
    }
    // A terminal event returned again at the cursor is skipped, and no
    // made-up one follows it.
    gateway->log = {event(3, JobState::failed)};
    gateway->replays_cursor = true;
    EXPECT_TRUE(stream(submission, 3).empty());
}

TEST_F(ManagedBackend, AnAuthoritativeStreamEndsAtItsTerminalCursor) {
    const Submission submission = submitted();
    gateway->authoritative = true;
    // Matches the sequence of the terminal event in the log below, as the backend relies on the
    // two agreeing.
    gateway->terminal_sequence = Nat(2000000000);
    gateway->statuses = {snapshot(JobState::succeeded, "SUCCEEDED")};
    gateway->log = {event(1000001), event(2000000000, JobState::succeeded)};
    // Resumed after the terminal event was recorded: the provider has
    // nothing above the cursor, and the stream ends.
    EXPECT_TRUE(stream(submission, 2000000000).empty());
    // One empty answer is enough here, because the cursor already equals the terminal sequence.
    EXPECT_EQ(gateway->events_calls, 1);
    EXPECT_TRUE(time.sleeps.empty());
}

TEST_F(ManagedBackend, AfterATerminalStatusTheBacklogDrainsWithoutWaiting) {
    const Submission submission = submitted();
    gateway->authoritative = true;
    gateway->terminal_sequence = Nat(2000000000);
    gateway->batch = 10;
    // Sequences 1000001 to 1000035 lie far below the terminal event's 2000000000, so the terminal
    // event sorts last however many lines there are.
    for (int n = 1; n <= 35; ++n) gateway->log.push_back(event(Nat(1000000 + n)));
    gateway->log.push_back(event(2000000000, JobState::succeeded));
    // One pass while running, then the job has ended with 25 lines behind.
    gateway->statuses = {snapshot(JobState::running, "RUNNING"), snapshot(JobState::succeeded, "SUCCEEDED")};
    const auto got = stream(submission, 0);
    // 35 lines and the terminal event.
    EXPECT_EQ(got.size(), 36u);
    EXPECT_EQ(got.back().state, JobState::succeeded);
    // Batches of 10, 10, 10, then 5 and the terminal event; one wait while
    // the job ran, none once it had ended, and no status call after that.
    EXPECT_EQ(gateway->events_calls, 4);
    EXPECT_EQ(gateway->status_calls, 2);
    EXPECT_EQ(time.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
}

// A gateway that answers its last line again until the job's terminal
// event appears: each pass that delivers nothing waits a poll interval.
TEST_F(ManagedBackend, AfterATerminalStatusAPassWithOnlyEventsAlreadySeenWaits) {
    const Submission submission = submitted();
    gateway->authoritative = true;
    gateway->terminal_sequence = Nat(2000000000);
    gateway->replays_cursor = true;
    // Three passes return only the line at the cursor, which was already seen; the fourth also
    // brings the terminal event.
    gateway->terminal_from_call = 4;
    gateway->log = {event(1000001), event(2000000000, JobState::succeeded)};
    gateway->statuses = {snapshot(JobState::succeeded, "SUCCEEDED")};
    const auto got = stream(submission, 1000001);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state, JobState::succeeded);
    EXPECT_EQ(gateway->events_calls, 4);
    // One wait of 2000 ms for each of the passes 1 to 3. Without them the stream would ask the
    // provider in a tight loop.
    EXPECT_EQ(time.sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(2000)));
}

TEST_F(ManagedBackend, EventsOfAnotherJobFailTheStream) {
    const Submission submission = submitted();
    // Both events come in one batch, so the ids must be checked event by event rather than once a
    // batch.
    gateway->log = {event(1), event(2, std::nullopt, "job-2")};
    std::vector<BackendEvent> got;
    // The stream() helper would lose what it collected when the error is thrown, so this test
    // keeps its own vector outside the failing call.
    EventSink sink([&got](std::vector<BackendEvent> events) -> asio::awaitable<void> {
        for (auto& e : events) got.push_back(std::move(e));
        co_return;
    });
    EXPECT_EQ(failure(backend->stream_events(submission, 0, sink)),
              "ValueError: cloud event belongs to another provider job");
    // The event before the foreign one is still delivered; the foreign one is not.
    ASSERT_EQ(got.size(), 1u);
    gateway->statuses = {ManagedBatchSnapshot{"job-2", JobState::running, "RUNNING", std::nullopt, ""}};
    EXPECT_EQ(failure(backend->status(submission)), "ValueError: cloud gateway returned another provider job");
}

TEST_F(ManagedBackend, CancelWaitsForATerminalStatusUpToItsDeadline) {
    const Submission submission = submitted();
    // The job has already ended, so there is nothing to accept, yet its end is confirmed and the
    // provider is not asked to cancel.
    gateway->statuses = {snapshot(JobState::canceled, "FAILED")};
    CancelResult result = run(backend->cancel(submission));
    EXPECT_FALSE(result.accepted);
    EXPECT_TRUE(result.confirmed);
    EXPECT_EQ(gateway->cancel_calls, 0);

    gateway->statuses = {snapshot(JobState::running, "RUNNING")};
    result = run(backend->cancel(submission));
    EXPECT_TRUE(result.accepted);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(result.status.state, JobState::running);
    // 7 s at 2 s a wait: the fourth wait passes the deadline.
    EXPECT_EQ(time.sleeps.size(), 4u);

    // Only the record of sleeps is reset. The clock stays at 8 s, so the next deadline has to be
    // counted from the call and not from the clock's start.
    time.sleeps.clear();
    // The first status is read before the cancel request, the other three after it. Two waits
    // separate those three, and `canceling` does not yet count as an end.
    gateway->statuses = {snapshot(JobState::running, "RUNNING"), snapshot(JobState::running, "RUNNING"),
                         snapshot(JobState::canceling, "RUNNING"), snapshot(JobState::canceled, "FAILED")};
    result = run(backend->cancel(submission));
    EXPECT_TRUE(result.accepted && result.confirmed);
    EXPECT_EQ(time.sleeps.size(), 2u);

    gateway->statuses = {snapshot(JobState::running, "RUNNING")};
    // When the provider declines and the job still runs, the result is neither accepted nor
    // confirmed.
    gateway->cancel_answer = false;
    result = run(backend->cancel(submission));
    EXPECT_FALSE(result.accepted || result.confirmed);
}

TEST_F(ManagedBackend, CleanupLeavesARunningJobAlone) {
    const Submission submission = submitted();
    CleanupResult result = run(backend->cleanup(submission));
    EXPECT_EQ(result, (CleanupResult{false, submission.staged_job_id.str(),
                                     "Cannot clean up a nonterminal managed batch job."}));
    // Neither the provider's job nor the staged objects may be touched while the job could still
    // read them.
    EXPECT_EQ(gateway->cleanup_calls + workspace->cleanup_calls, 0);
    gateway->statuses = {snapshot(JobState::succeeded, "SUCCEEDED")};
    EXPECT_EQ(run(backend->cleanup(submission)).message, "Managed job and staged objects removed.");
    gateway->cleanup_answer = false;
    result = run(backend->cleanup(submission));
    EXPECT_FALSE(result.removed);
    EXPECT_EQ(result.message, "Managed batch cleanup was incomplete.");
    // One call from the complete cleanup and one from the incomplete one: the staged objects are
    // cleaned up even when the gateway reports failure.
    EXPECT_EQ(workspace->cleanup_calls, 2);
}

TEST_F(ManagedBackend, DiscoveryAndEstimate) {
    const domain::CapabilitySnapshot snapshot = run(backend->discover_capabilities(profile));
    EXPECT_EQ(snapshot.operating_system, "AWS Batch");
    EXPECT_EQ(snapshot.scheduler, "aws_batch");
    EXPECT_EQ(snapshot.queues, std::vector<std::string>{"queue"});
    EXPECT_EQ(snapshot.features, (std::set<std::string>{"managed_batch", "object_storage", "restart_recovery"}));
    EXPECT_TRUE(snapshot.engines.as_object().empty());
    domain::ComputeProfile disabled = profile;
    disabled.enabled = false;
    EXPECT_EQ(failure(backend->discover_capabilities(disabled)), "ValueError: invalid aws_batch profile");
    // Without price data the estimate says so, with unknown confidence and a stated assumption,
    // instead of failing.
    const Estimate estimate = run(backend->estimate(domain::RunSpec{}, snapshot));
    EXPECT_EQ(estimate.confidence, EstimateConfidence::unknown);
    EXPECT_EQ(estimate.assumptions, std::vector<std::string>{"Provider price catalog integration is not configured."});
    // Slurm is a valid backend type but not a managed cloud service, so the shared base class
    // refuses it at construction.
    EXPECT_THROW(ManagedBatchBackend(ComputeBackendType::slurm, gateway, workspace), ValueError);
}

}  // namespace
}  // namespace quvela::compute::cloud

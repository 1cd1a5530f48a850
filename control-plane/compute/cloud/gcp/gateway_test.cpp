// The Google Cloud Batch gateway against the fake Batch and Logging of the
// Google stand-in: the creation request and its identity, the outcomes a
// failed creation can have, the state table, task logs as events (with
// entries that arrive late), cancel and deletion. Waits and ages are
// counted on clocks the tests move.
#include "compute/cloud/gcp/gateway.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compute/cloud/gcp/errors.hpp"
#include "compute/cloud/requests.hpp"
#include "core/files.hpp"
#include "support/cloud/gcp_stand_in.hpp"
#include "support/cloud/log_steps.hpp"
#include "support/error_text.hpp"
#include "support/run_loop.hpp"
#include "support/temp_dir.hpp"
#include "core/text.hpp"

namespace quvela::compute::cloud::gcp {
namespace {
namespace batch_tests {

namespace stand_in = quvela::cloud::testing;
using quvela::testing::error_text;
using quvela::testing::run;
using stand_in::shared_gcp;
using ::testing::ElementsAre;

constexpr const char* CLIENT_ID = "764086051850-batch.apps.googleusercontent.com";
constexpr const char* CLIENT_SECRET = "batch-client-secret";
constexpr const char* REFRESH_TOKEN = "1//0quvela-batch-refresh-token";
// PROJECT and REGION build the profile and parent(), but some expectations spell the same values
// out, such as the log filter and the operation name in the cleanup cases. A change here has to be
// made there too.
constexpr const char* PROJECT = "quvela-test";
constexpr const char* REGION = "us-central1";

Json control(const std::string& path, const Json& body) { return shared_gcp().control(path, body); }

// Seconds since the epoch as Google writes times.
std::string stamp(double seconds) {
    // The cast drops anything below a microsecond. The largest times used here, about 1.8e9
    // seconds, become 1.8e15 microseconds, which a double still holds to the whole number; 5000.25
    // becomes 5000250000.
    return Time::from_utc_micros(static_cast<std::int64_t>(seconds * 1e6)).isoformat();
}

struct GcpBatch : ::testing::Test {
    quvela::testing::TempDir home;
    CredentialEnvironment environment;
    std::shared_ptr<GoogleCloudClientFactory> factory;
    // Every wait asked of a gateway made by gateway(), in order. Tests compare the whole list, so
    // an extra or missing poll shows up.
    std::vector<Duration> waits;
    // Moves only when the gateway sleeps, so a deadline measured on it depends on the waits alone
    // and not on how fast the test runs.
    SteadyTime steady{};
    // A day ahead of the real clock and not moved by sleeping. Whatever is stamped with the real
    // time during a test looks about a day old to the gateway, so tests that are not about late
    // log entries need not wait for them to settle.
    Time now = utc_now().plus_seconds(86400);
    GcpBatchProfileConfig profile;

    // The order matters: the key file has to exist and the environment has to name it before the
    // factory is built from that environment.
    GcpBatch() {
        const auto key_file = home.path() / "adc.json";
        // The file lives in a temporary directory and is read back in the same run, so it need not
        // be forced to disk.
        files::write_atomic(key_file,
                            write_json(Json::object({{"client_id", CLIENT_ID},
                                                     {"client_secret", CLIENT_SECRET},
                                                     {"refresh_token", REFRESH_TOKEN},
                                                     {"type", "authorized_user"}}),
                                       JsonFormat::compact_utf8()),
                            {.sync = false});
        // HOME points at the temporary directory as well, so a lookup that starts there does not
        // depend on the machine the test runs on.
        environment.variables = {{"HOME", home.path().string()},
                                 {"GOOGLE_APPLICATION_CREDENTIALS", key_file.string()}};
        factory = std::make_shared<GoogleCloudClientFactory>(shared_gcp().client(), environment);
        profile.project_id = PROJECT;
        profile.region = REGION;
        profile.gcs_bucket = "quvela-stages";
        profile.default_image = "us-docker.pkg.dev/quvela/runtime:1";
        // Chosen so that it is not a multiple of the one-second poll: the cleanup test sees waits
        // of 1000, 1000 and 500 milliseconds, the last one cut to fit.
        profile.cancel_timeout_seconds = 2.5;
    }
    void SetUp() override {
        shared_gcp().set_settings(Json::object(
            {{"authorized_users", Json::array({Json::object({{"client_id", CLIENT_ID},
                                                             {"client_secret", CLIENT_SECRET},
                                                             {"refresh_token", REFRESH_TOKEN}})})}}));
        shared_gcp().server->clear_faults();
        control("/_gcp_batch/settings", Json::object());
        control("/_logging/settings", Json::object());
    }
    // The timing's functions hold a pointer to the fixture, so the gateway must not be used after
    // the test body ends. Calling this again gives a gateway with a fresh log record but the same
    // clocks and the same list of waits.
    GcpBatchSdkGateway gateway(Duration margin = LOG_SETTLING_MARGIN) {
        GatewayTiming timing;
        timing.sleep = [this](Duration wait) -> asio::awaitable<void> {
            waits.push_back(wait);
            // Without this step a poll that is never answered would not reach its deadline,
            // because nothing else moves the steady clock. The wait itself returns at once.
            steady += wait;
            co_return;
        };
        timing.steady = [this] { return steady; };
        timing.now = [this] { return now; };
        // How old an entry has to be before it is given a number. A test that counts on exact ages
        // passes its own margin and does not rely on the shared default.
        timing.settling_margin = margin;
        return GcpBatchSdkGateway(factory, timing);
    }
    std::string parent() const { return std::string("projects/") + PROJECT + "/locations/" + REGION; }
    // A request as the backend builds it, in the service's camelCase.
    Json request(const std::string& job_id, const std::string& run_spec = "0123456789abcdef0123456789abcdef") const {
        // The variable names are in upper and mixed case on purpose: they must reach the service
        // unchanged although the keys around them are rewritten to snake_case.
        const Json task_spec = Json::object(
            {{"runnables", Json::array({Json::object(
                               {{"container", Json::object({{"imageUri", Json(profile.default_image)},
                                                            {"commands", Json::array({Json("quvela-cloud-entrypoint"),
                                                                                      Json("--stage-uri")})}})}})})},
             {"computeResource", Json::object({{"cpuMilli", Json(2000)}, {"memoryMib", Json(4096)}})},
             {"maxRunDuration", Json("3600s")},
             {"maxRetryCount", Json(0)},
             {"environment", Json::object({{"variables", Json::object({{"QUVELA_STAGE", Json("s")},
                                                                       {"MixedCase_Name", Json("v")}})}})}});
        // The run-spec label is the part callers vary through the second argument: another value
        // under the same job id makes a different request with a different digest.
        const Json job = Json::object(
            {{"taskGroups", Json::array({Json::object({{"taskCount", Json(1)}, {"taskSpec", task_spec}})})},
             {"allocationPolicy",
              Json::object({{"instances", Json::array({Json::object(
                                              {{"policy", Json::object({{"provisioningModel", Json("STANDARD")}})}})})}})},
             {"labels", Json::object({{"quvela-run-spec", Json(run_spec)}})},
             {"logsPolicy", Json::object({{"destination", Json("CLOUD_LOGGING")}})}});
        return Json::object({{"parent", Json(parent())}, {"jobId", Json(job_id)}, {"job", job}});
    }
    // Eight characters of a UUID stop before its first hyphen, giving ids such as
    // "quvela-1a2b3c4dt". They keep the job id rule: a lower-case letter first, a letter or digit
    // last, 16 characters in all.
    static std::string new_job_id() { return "quvela-" + Uuid::random_v4().str().substr(0, 8) + "t"; }
    Json created() const { return control("/_gcp_batch/state", Json::object()).at("created"); }
    int jobs_named(const std::string& name) const {
        int n = 0;
        const Json state = control("/_gcp_batch/state", Json::object());
        for (const auto& job : state.at("jobs").as_array())
            n += job.at("name").as_string() == name;
        return n;
    }
    // Counts requests since the last clear_requests(). The path includes the query, so a prefix
    // ending in "/jobs?" matches calls on the collection and leaves out those on one job, such as
    // ":cancel".
    int requests_to(const std::string& method, const std::string& path_prefix) const {
        int n = 0;
        for (const Json& entry : shared_gcp().server->requests())
            n += entry.at("method").as_string() == method && entry.at("path").as_string().starts_with(path_prefix);
        return n;
    }
    // A job made outside CreateJob, in the given state.
    std::string job(const std::string& state, const Json& fields = Json::object()) {
        // Takes extra job fields, for example an empty "uid" for a job that has no logs.
        const std::string name = parent() + "/jobs/" + new_job_id();
        control("/_gcp_batch/create", fields.with("name", Json(name)));
        // The state is set by a second call because that change is what leaves the message "Job
        // state is set from QUEUED to ...", which the gateway quotes. Even QUEUED gets one this
        // way.
        control("/_gcp_batch/update", Json::object({{"name", Json(name)}, {"state", Json(state)}}));
        return name;
    }
    // Gives an empty string when there is no job of that name, which cannot be told apart from a
    // job whose uid is empty.
    std::string uid_of(const std::string& name) const {
        const Json state = control("/_gcp_batch/state", Json::object());
        for (const auto& job : state.at("jobs").as_array())
            if (job.at("name").as_string() == name) return job.at("uid").as_string();
        return "";
    }
};

// Needs no fixture: the conversion is a static function of its input and talks to nothing.
TEST(GcpBatchKeys, CamelCaseBecomesSnakeCaseOutsideLabelsAndVariables) {
    struct Case {
        const char* name;
        Json in;
        Json out;
    };
    // Holds a camelCase key besides the hyphenated one. Under "labels" both must come out
    // unchanged, and only the camelCase one would show a conversion that went too deep.
    const Json kept = Json::object({{"quvela-run-spec", Json("x")}, {"camelKey", Json("y")}});
    // Only keys are rewritten: the string value "imageUri" stays as it is. In "ABc" the first
    // letter is lowered without an underscore and the next upper-case letter gains one, which
    // gives "a_bc".
    const Case cases[] = {
        {"nested, in lists",
         Json::object({{"taskGroups", Json::array({Json::object({{"taskSpec", Json::object({{"cpuMilli", Json(1)}})}})})}}),
         Json::object({{"task_groups", Json::array({Json::object({{"task_spec", Json::object({{"cpu_milli", Json(1)}})}})})}})},
        {"maps of names kept at any depth",
         Json::object({{"labels", kept},
                       {"taskSpec", Json::object({{"environment", Json::object({{"variables", Json::object({{"QUVELA_X", Json("1")}})}})}})}}),
         Json::object({{"labels", kept},
                       {"task_spec", Json::object({{"environment", Json::object({{"variables", Json::object({{"QUVELA_X", Json("1")}})}})}})}})},
        {"each upper-case letter after the first", Json::object({{"ABc", Json("imageUri")}, {"maxRunDuration", Json::array()}}),
         Json::object({{"a_bc", Json("imageUri")}, {"max_run_duration", Json::array()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GcpBatchSdkGateway::_snake_keys(c.in), c.out);
    }
}

// Follows one request through its first creation and then through four repeats, which differ in
// whether the key, the request or both have changed.
TEST_F(GcpBatch, CreateJobCarriesTheJobIdRequestIdLabelsAndSnakeCaseBody) {
    GcpBatchSdkGateway g = gateway();
    const std::string job_id = new_job_id();
    const Json body = request(job_id);
    const std::string key = "job:" + Uuid::random_v4().str() + ":attempt:1";
    const auto before = created().size();
    const std::string name = run(g.submit(profile, body, key));
    EXPECT_EQ(name, parent() + "/jobs/" + job_id);

    const Json sent = created().at(before);
    // Taken from the request as the caller passed it, in camelCase and without the request label.
    // A digest of the rewritten body would not match the label.
    const std::string digest = request_digest(body);
    // The comparison is of the whole query, so a further parameter would fail it. The request id
    // depends on the key alone, which lets a repeat with the same key be recognised by the
    // service.
    EXPECT_EQ(sent.at("query"), Json::object({{"jobId", Json(job_id)},
                                               {"requestId", Json(Uuid::v5_url("quvela:gcp:" + key).str())}}));
    const Json& job = sent.at("body");
    // The request label joins the caller's own label and does not replace it. The digest is cut to
    // 63 characters, the longest value a Google Cloud label may have.
    EXPECT_EQ(job.at("labels"), Json::object({{"quvela-run-spec", Json("0123456789abcdef0123456789abcdef")},
                                               {"quvela-request", Json(digest.substr(0, 63))}}));
    const Json& spec = job.at("task_groups").at(0).at("task_spec");
    EXPECT_EQ(spec.at("max_run_duration"), Json("3600s"));
    EXPECT_EQ(spec.at("compute_resource"), Json::object({{"cpu_milli", Json(2000)}, {"memory_mib", Json(4096)}}));
    EXPECT_EQ(spec.at("runnables").at(0).at("container").at("image_uri"), Json(profile.default_image));
    // Both names keep their case and their underscores, as environment variables must, since the
    // program in the container looks them up by exact name.
    EXPECT_EQ(spec.at("environment").at("variables"),
              Json::object({{"QUVELA_STAGE", Json("s")}, {"MixedCase_Name", Json("v")}}));
    EXPECT_EQ(job.at("allocation_policy").at("instances").at(0).at("policy"),
              Json::object({{"provisioning_model", Json("STANDARD")}}));

    // Repeats: the same key is answered by its request id; another key for
    // the same request finds the job by its label; another request under
    // the job id is refused. One job all along.
    EXPECT_EQ(run(g.submit(profile, body, key)), name);
    EXPECT_EQ(run(g.submit(profile, body, key + ":again")), name);
    // A run spec of 32 "f" characters changes the digest but not the job id, so only the label on
    // the existing job can tell the two requests apart.
    const Json edited = request(job_id, std::string(32, 'f'));
    EXPECT_EQ(error_text([&] { run(g.submit(profile, edited, key + ":other")); }),
              "ValueError: GCP idempotent job identity already exists for a different request");
    // The same key with an edited request: its request id is answered with
    // the first job, which does not count as the edited request's.
    EXPECT_EQ(error_text([&] { run(g.submit(profile, edited, key)); }),
              "ValueError: GCP idempotent job identity already exists for a different request");
    EXPECT_EQ(jobs_named(name), 1);
    // None of the repeats slept: each was settled by looking at the job that was already there.
    EXPECT_TRUE(waits.empty());
}

// Each case fails the creation in one way and then checks three things: what the caller is told,
// how many CreateJob calls were sent, and how many jobs exist under the deterministic name.
TEST_F(GcpBatch, AFailedCreationIsSettledByTheJobOrFailsClosed) {
    struct Case {
        std::string name;
        Json faults;  // on CreateJob
        std::string error;
        // CreateJob calls sent, refused ones included. It differs from the number of jobs whenever
        // a call failed before a job was made.
        int creations;
        int jobs;
        // Has a default so that the cases which need no special behaviour of the fake Batch can
        // leave it out.
        Json settings = Json::object();
    };
    // Expected in two cases: when the second attempt fails as the first did, and when the service
    // says the job exists but none can be found.
    const std::string ambiguous =
        "RuntimeError: GCP Batch submission outcome is ambiguous; the deterministic job ID and request ID were retained to prevent a "
        "duplicate.";
    auto on_create = [&](Json fault) { return fault.with("method", Json("POST")).with("path", Json("/v1/" + parent() + "/jobs?")); };
    // With a lost answer the job is found by its name, so one call is enough. After a single 503
    // no job is found and a second call makes it: two calls, one job. A 409 is not tried again, so
    // it ends after one call with no job.
    const Case cases[] = {
        {"made, then the answer lost", Json::array({on_create(Json::object({{"then_fail", Json(true)}}))}), "", 1, 1},
        {"made, answered under another name", Json::array(), "", 1, 1,
         Json::object({{"answer_other_name", Json(true)}})},
        {"a transient failure, then made", Json::array({on_create(Json::object({{"status", Json(503)}}))}), "", 2, 1},
        {"refused twice", Json::array({on_create(Json::object({{"status", Json(503)}, {"times", Json(2)}}))}), ambiguous,
         2, 0},
        {"a precondition failure without a job",
         Json::array({on_create(Json::object(
             {{"status", Json(409)},
              {"body", Json("{\"error\":{\"code\":409,\"message\":\"exists\",\"status\":\"ALREADY_EXISTS\"}}")}}))}),
         ambiguous, 1, 0},
    };
    GcpBatchSdkGateway g = gateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job_id = new_job_id();
        // The faults are set before the request log is cleared and removed before the results are
        // read, so that they touch only the submission between the two.
        shared_gcp().server->set_faults(c.faults);
        control("/_gcp_batch/settings", c.settings);
        shared_gcp().server->clear_requests();
        const auto before = created().size();
        EXPECT_EQ(error_text([&] { run(g.submit(profile, request(job_id), "key-" + job_id)); }),
                  c.error.empty() ? "no error" : c.error);
        shared_gcp().server->clear_faults();
        control("/_gcp_batch/settings", Json::object());
        EXPECT_EQ(requests_to("POST", "/v1/" + parent() + "/jobs?"), c.creations);
        // Both creations carried one request id.
        const Json all = created();
        // The loop starts at the size noted before the submission, since earlier entries belong to
        // other cases and carry other request ids.
        for (std::size_t i = before; i < all.size(); ++i)
            EXPECT_EQ(all.at(i).at("query").at("requestId"), Json(GcpBatchSdkGateway::request_id("key-" + job_id)));
        EXPECT_EQ(jobs_named(parent() + "/jobs/" + job_id), c.jobs);
    }

    // Refused before any request.
    struct Refusal {
        std::string name;
        Json body;
        std::string error;
    };
    // A valid request from which each refusal changes one part, so the error can only come from
    // that part.
    const Json good = request(new_job_id());
    const Refusal refusals[] = {
        {"another region", good.with("parent", Json(std::string("projects/") + PROJECT + "/locations/europe-west4")),
         "ValueError: GCP Batch request parent does not match the profile"},
        {"a job id outside the rule", good.with("jobId", Json("Quvela-1")), "ValueError: invalid Google Cloud Batch job ID"},
        {"no job body", good.with("job", Json("text")), "ValueError: GCP Batch request is missing the job body"},
        {"labels not a mapping", good.with("job", good.at("job").with("labels", Json::array())),
         "ValueError: GCP Batch job labels must be an object"},
    };
    // Cleared once, ahead of all the refusals and the two status calls, so the zero counts at the
    // end cover every one of them.
    shared_gcp().server->clear_requests();
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_text([&] { run(g.submit(profile, r.body, "key")); }), r.error);
    }
    EXPECT_EQ(error_text([&] { run(g.status(profile, "projects/other-project/locations/us-central1/jobs/quvela-a1")); }),
              "ValueError: GCP Batch job does not belong to the configured project and region");
    // Here the project and region match, and the job id fails the rule by its upper-case letters
    // and its underscore.
    EXPECT_EQ(error_text([&] { run(g.status(profile, parent() + "/jobs/Bad_Id")); }), "ValueError: invalid Google Cloud Batch job ID");
    // The Batch paths used here begin with "/v1/", so zero for both methods means the checks ran
    // on the arguments alone, before the service was asked anything.
    EXPECT_EQ(requests_to("GET", "/v1/"), 0);
    EXPECT_EQ(requests_to("POST", "/v1/"), 0);
}

// Runs each state through status, events and cancel, then takes up messages, refused states and
// discovery.
TEST_F(GcpBatch, StatesMapByTheTableAndCancelLeavesFinishedJobs) {
    struct Case {
        std::string state;
        JobState mapped;
        std::uint64_t sequence;  // of its event from cursor 0; 0: none before the logs
        // Also the expected return value of cancel: for a finished job it returns false and sends
        // nothing.
        bool cancel_sent;
    };
    // State events have the numbers 1 to 4, below the first log line at 1000001, and the terminal
    // event has 2000000000, above the lines. A caller that keeps the last number as its cursor
    // thus gets state, lines and end in order. Cancellation and deletion share number 4, so moving
    // from one to the other gives no new event.
    const Case cases[] = {
        {"QUEUED", JobState::queued, 1, true},
        {"SCHEDULED", JobState::queued, 2, true},
        {"RUNNING", JobState::running, 3, true},
        {"CANCELLATION_IN_PROGRESS", JobState::running, 4, true},
        {"DELETION_IN_PROGRESS", JobState::running, 4, true},
        {"SUCCEEDED", JobState::succeeded, GCP_TERMINAL_SEQUENCE, false},
        {"FAILED", JobState::failed, GCP_TERMINAL_SEQUENCE, false},
        {"CANCELLED", JobState::canceled, GCP_TERMINAL_SEQUENCE, false},
    };
    GcpBatchSdkGateway g = gateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Without a uid there are no logs: the state event alone, or the
        // terminal one at once.
        const std::string name = job(c.state, Json::object({{"uid", Json("")}}));
        const ManagedBatchSnapshot snapshot = run(g.status(profile, name));
        EXPECT_EQ(snapshot.state, c.mapped);
        EXPECT_EQ(snapshot.provider_state, c.state);
        EXPECT_EQ(snapshot.message, "Job state is set from QUEUED to " + c.state + ".");
        // A job's state alone gives no exit code, and the snapshot leaves the field empty even for
        // SUCCEEDED and FAILED.
        EXPECT_FALSE(snapshot.exit_code);
        const auto events = run(g.events(profile, name, Nat(0)));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].sequence, Nat(c.sequence));
        EXPECT_EQ(events[0].state, c.mapped);
        EXPECT_EQ(events[0].message, snapshot.message);
        // The cursor is exclusive: asking again from an event's own number does not bring that
        // event back.
        EXPECT_TRUE(run(g.events(profile, name, Nat(c.sequence))).empty());

        // The status and events calls above have sent requests too. Clearing here leaves only what
        // cancel sends.
        shared_gcp().server->clear_requests();
        EXPECT_EQ(run(g.cancel(profile, name)), c.cancel_sent);
        EXPECT_EQ(requests_to("POST", "/v1/" + name + ":cancel"), c.cancel_sent ? 1 : 0);
    }
    // A cancelled job passes through CANCELLATION_IN_PROGRESS to CANCELLED.
    const std::string running = job("RUNNING");
    EXPECT_TRUE(run(g.cancel(profile, running)));
    EXPECT_EQ(run(g.status(profile, running)).state, JobState::canceled);

    // An empty message names the state; another state is refused.
    const std::string quiet =
        job("RUNNING", Json::object({{"uid", Json("")}}));
    // Giving a whole "status" without events, and not just a "state", leaves the gateway no
    // message to quote, so it has to word one from the state.
    control("/_gcp_batch/update", Json::object({{"name", Json(quiet)},
                                                {"status", Json::object({{"state", Json("SCHEDULED")}})}}));
    EXPECT_EQ(run(g.events(profile, quiet, Nat(0))).at(0).message, "Google Cloud Batch state: SCHEDULED");
    control("/_gcp_batch/update", Json::object({{"name", Json(quiet)},
                                                {"status", Json::object({{"state", Json("STATE_UNSPECIFIED")}})}}));
    EXPECT_EQ(error_text([&] { run(g.status(profile, quiet)); }), "ValueError: unsupported Google Cloud Batch state: STATE_UNSPECIFIED");
    // Events refuses the state as status does, so a caller that polls only for events does not
    // take an unknown state for progress.
    EXPECT_EQ(error_text([&] { run(g.events(profile, quiet, Nat(0))); }),
              "ValueError: unsupported Google Cloud Batch state: STATE_UNSPECIFIED");
    // The uid goes into the quoted Cloud Logging filter, so only letters, digits, "_" and "-" are
    // accepted, and this one has "/" and "." in it.
    control("/_gcp_batch/update", Json::object({{"name", Json(quiet)}, {"uid", Json("job/../x")},
                                                {"status", Json::object({{"state", Json("RUNNING")}})}}));
    // Cursor 3 is the number of the RUNNING event itself, so that event is already delivered and
    // the log is all that is left to read.
    EXPECT_EQ(error_text([&] { run(g.events(profile, quiet, Nat(3))); }), "ValueError: Google Cloud Batch returned an unsafe job UID");

    // Discovery: one ListJobs of a single job.
    shared_gcp().server->clear_requests();
    const ManagedBatchDiscovery found = run(g.discover(profile));
    // Without a machine type in the profile the result carries a note on capacity. With one set,
    // as in the next discovery, the note is gone and the accelerator is listed.
    EXPECT_EQ(found, (ManagedBatchDiscovery{"Google Cloud Batch", {REGION}, {},
                                            {"No fixed GCP machine type is configured; Batch will select capacity."}}));
    EXPECT_EQ(requests_to("GET", "/v1/" + parent() + "/jobs?pageSize=1"), 1);
    profile.machine_type = "n2-standard-8";
    profile.accelerator_type = "nvidia-l4";
    EXPECT_EQ(run(g.discover(profile)), (ManagedBatchDiscovery{"Google Cloud Batch", {REGION}, {"nvidia-l4"}, {}}));
    // The bucket every job is staged into, looked for with one listing.
    EXPECT_EQ(requests_to("GET", "/storage/v1/b/" + profile.gcs_bucket + "/o?prefix=" + profile.object_prefix +
                                     "%2F&maxResults=1"),
              2);
    // A missing bucket is reported as a note in the result and does not fail discovery, unlike the
    // 403 further down.
    shared_gcp().set_storage_settings(Json::object({{"absent_buckets", Json::array({Json(profile.gcs_bucket)})}}));
    EXPECT_EQ(run(g.discover(profile)), (ManagedBatchDiscovery{"Google Cloud Batch", {REGION}, {"nvidia-l4"},
                                                               {"Cloud Storage bucket was not found."}}));
    // SetUp does not reset the storage settings, so leaving this out would keep the bucket absent
    // for later tests.
    shared_gcp().set_storage_settings(Json::object());
    // Any other refusal of the listing fails discovery, as a job would fail.
    shared_gcp().server->set_faults(Json::array({Json::object({{"path", Json("/storage/v1/b/")}, {"status", Json(403)}})}));
    EXPECT_THAT(error_text([&] { run(g.discover(profile)); }), ::testing::HasSubstr("HTTP 403"));
    shared_gcp().server->clear_faults();
}

// Reads a finished job's log in three calls: 2498 plain lines and 2 special entries make 2500
// events, and the terminal one makes 2501.
TEST_F(GcpBatch, TaskLogsBecomeEventsAThousandACallBeforeTheTerminalOne) {
    GcpBatchSdkGateway g = gateway();
    const std::string name = job("SUCCEEDED");
    const std::string uid = uid_of(name);
    const Json labels = Json::object({{"job_uid", Json(uid)}, {"task_id", Json("task/0")}});
    // Another job's lines and another log's lines stay out.
    control("/_logging/put", Json::object({{"project", Json(PROJECT)}, {"labels", Json::object({{"job_uid", Json("other")}})},
                                           {"count", Json(5)}, {"start", Json(1000)}}));
    control("/_logging/put", Json::object({{"project", Json(PROJECT)}, {"log", Json("other_log")}, {"labels", labels},
                                           {"count", Json(5)}, {"start", Json(1000)}}));
    control("/_logging/put", Json::object({{"project", Json(PROJECT)}, {"labels", labels}, {"count", Json(2498)},
                                           {"prefix", Json("line ")}, {"start", Json(1000)}}));
    // One entry has a JSON payload and one a text of 10001 characters. Their times, 5000.25 and
    // 5001.123456789 seconds, put them after the plain lines.
    control("/_logging/put",
            Json::object({{"project", Json(PROJECT)},
                          {"labels", labels},
                          {"entries", Json::array({Json::object({{"timestamp", Json(stamp(5000.25))},
                                                                 {"jsonPayload", Json::object({{"z", Json(1)},
                                                                                               {"a", Json("é")}})}}),
                                                   Json::object({{"timestamp", Json("1970-01-01T01:23:21.123456789Z")},
                                                                 {"textPayload", Json(std::string(10001, 'm'))}})})}}));
    // The fake gives fewer entries per page than the 1000 asked for, so no call can fill its
    // thousand events from one page and the gateway has to follow page tokens.
    control("/_logging/settings", Json::object({{"logging_page", Json(700)}}));
    shared_gcp().server->clear_requests();
    const auto lists_before = control("/_logging/state", Json::object()).at("lists").as_array().size();

    // Lies past the state events, 1 to 4, and before the first line at 1000001, so the whole log
    // is still ahead.
    Nat cursor(5);
    std::vector<std::size_t> sizes;
    std::vector<BackendEvent> all;
    for (int call = 0; call < 3; ++call) {
        auto events = run(g.events(profile, name, cursor));
        sizes.push_back(events.size());
        for (auto& event : events) all.push_back(event);
        // Continues from the last number received, as a caller does. The check is needed because
        // back() on an empty vector is undefined.
        if (!events.empty()) cursor = events.back().sequence;
    }
    // A full call returns 1000 events. The third has the 500 lines that remain and the terminal
    // event, which therefore arrives only when no line is left.
    EXPECT_THAT(sizes, ElementsAre(1000, 1000, 501));
    ASSERT_EQ(all.size(), 2501u);
    EXPECT_EQ(all.front().sequence, Nat(1000001));
    EXPECT_EQ(all.front().message, "line 1");
    EXPECT_EQ(all.front().kind, BackendEventKind::stdout_text);
    EXPECT_EQ(all.front().created_at, Time::from_utc_micros(1000000000));
    EXPECT_EQ(all[2497].message, "line 2498");
    // A JSON payload becomes compact text with its keys sorted and other than ASCII characters
    // escaped, so "a" comes before "z" although the entry gave them the other way round.
    EXPECT_EQ(all[2498].message, "{\"a\":\"\\u00e9\",\"z\":1}");
    // The marker has 12 characters, so 9988 of the text are kept and the message is exactly 10000
    // long.
    EXPECT_EQ(all[2499].message, std::string(9988, 'm') + " [truncated]");
    // 01:23:21 is 5001 seconds. The nanoseconds are cut to microseconds and not rounded:
    // .123456789 becomes 123456.
    EXPECT_EQ(all[2499].created_at, Time::from_utc_micros(5001123456));
    EXPECT_EQ(all.back().sequence, Nat(GCP_TERMINAL_SEQUENCE));
    EXPECT_EQ(all.back().state, JobState::succeeded);
    EXPECT_EQ(all.back().message, "Job state is set from QUEUED to SUCCEEDED.");
    // Strictly increasing numbers over all three calls, so no line was delivered twice where one
    // call ended and the next began.
    for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i - 1].sequence, all[i].sequence);
    EXPECT_TRUE(run(g.events(profile, name, Nat(GCP_TERMINAL_SEQUENCE))).empty());

    // The listing asked for: this job's task log, oldest first, pages of 1000.
    const Json lists = control("/_logging/state", Json::object()).at("lists");
    // Stops the test when no listing was recorded, as the lookups by index below need at least
    // one.
    ASSERT_GT(lists.as_array().size(), lists_before);
    const Json& first = lists.at(lists_before);
    EXPECT_EQ(first, Json::object({{"resourceNames", Json::array({Json("projects/quvela-test")})},
                                   {"filter", Json("logName=\"projects/quvela-test/logs/batch_task_logs\" AND "
                                                   "labels.job_uid=\"" + uid + "\"")},
                                   {"orderBy", Json("timestamp asc")},
                                   {"pageSize", Json(1000)}}));
    EXPECT_TRUE(lists.at(lists_before + 1).contains("pageToken"));
    // Every listing request sent is also one the fake recorded, so none was refused and tried
    // again.
    EXPECT_EQ(requests_to("POST", "/v2/entries:list"), static_cast<int>(lists.as_array().size() - lists_before));
}

// Entries that appear late, before others already listed or after the job
// ended: each line once, in timestamp order, before the terminal event.
TEST_F(GcpBatch, LateEntriesAreNumberedOnceTheyCanNoLongerBePreceded) {
    // A margin of 60 seconds is fixed here because the step times below are worked out from it.
    GcpBatchSdkGateway g = gateway(std::chrono::seconds(60));
    const std::string name = job("RUNNING");
    const Json labels = Json::object({{"job_uid", Json(uid_of(name))}});
    // "at" is the time the entry carries, which decides its place in the order. "received" is when
    // Cloud Logging got it, which can be much later.
    auto put = [&](const std::string& line, double at, double received) {
        control("/_logging/put",
                Json::object({{"project", Json(PROJECT)}, {"labels", labels},
                              {"entries", Json::array({Json::object({{"timestamp", Json(stamp(at))},
                                                                     {"receiveTimestamp", Json(stamp(received))},
                                                                     {"textPayload", Json(line)}})})}}));
    };
    const double t0 = 1.8e9;
    // At 400 only entries up to 340 are settled, so "a" (100) and "c" (300) come and "d" (390)
    // waits. That wait lets "b" (380), received at 420, go before "d" at 460. The job ends at 470,
    // but "e" is received at 520, so the end is held back until 580 has passed: not at 560, but at
    // 581.
    const stand_in::LogStep steps[] = {
        {"two lines settled, one too new", [&] { put("a", t0 + 100, t0 + 101); put("c", t0 + 300, t0 + 301);
                                                 put("d", t0 + 390, t0 + 391); }, 400, {"a", "c"}, false},
        {"a line that arrives late, before the newest one", [&] { put("b", t0 + 380, t0 + 420); }, 460, {"b", "d"}, false},
        {"ended, within the margin",
         [&] {
             // The end time is given explicitly, since the margin after the end is counted on the
             // test's clock and not on the real one.
             control("/_gcp_batch/update", Json::object({{"name", Json(name)}, {"state", Json("SUCCEEDED")},
                                                         {"at", Json(stamp(t0 + 470))}}));
         },
         500, {}, false},
        {"a line that lands after the end", [&] { put("e", t0 + 468, t0 + 520); }, 560, {"e"}, false},
        {"the listing still for the margin", [] {}, 581, {}, true},
    };
    const Nat end(GCP_TERMINAL_SEQUENCE);
    // Starts at cursor 3, the number of the RUNNING event, so the steps see log lines only. The
    // cursor that comes back has to be the terminal number.
    EXPECT_EQ(stand_in::check_log_steps(steps, t0, now, Nat(3), end,
                                        [&](const Nat& cursor) { return run(g.events(profile, name, cursor)); }),
              end);
}

// The shipped timing on a simulated clock, polled as the backend polls:
// entries that Cloud Logging shows only after the job's end (one back-dated
// before another already shown) are each delivered once, in timestamp
// order, and the terminal event follows the end within 15 seconds.
TEST_F(GcpBatch, EntriesShownAfterTheEndArriveOnceAndInOrderAndTheEndFollowsWithin15Seconds) {
    // This clock supplies the gateway's whole timing, so the gateway is built directly and the
    // fixture's own clocks and list of waits play no part.
    stand_in::SimulatedClock clock{.origin = 1.8e9};
    GcpBatchSdkGateway g(factory, clock.gateway_timing());
    const std::string name = job("RUNNING");
    const Json labels = Json::object({{"job_uid", Json(uid_of(name))}});
    auto put = [&](const std::string& line, double at, double received) {
        control("/_logging/put",
                Json::object({{"project", Json(PROJECT)}, {"labels", labels},
                              {"entries", Json::array({Json::object({{"timestamp", Json(stamp(clock.origin + at))},
                                                                     {"receiveTimestamp", Json(stamp(clock.origin + received))},
                                                                     {"textPayload", Json(line)}})})}}));
    };
    // Both lines were received before the simulated start, so they are there at the first poll.
    put("a", -100, -99);
    put("b", -30, -29);
    const double end = 40;
    // "e" (39.5) appears at 42, before "d" (38) at 43. Had "e" been numbered on sight, "d" could
    // only have followed it out of order. "f" appears at 47, seven seconds after the end, so the
    // terminal event must not come before it.
    clock.due = {
        {20, [&] { put("c", 19, 20); }},
        {end,
         [&] {
             control("/_gcp_batch/update", Json::object({{"name", Json(name)}, {"state", Json("SUCCEEDED")},
                                                         {"at", Json(stamp(clock.origin + end))}}));
         }},
        {42, [&] { put("e", 39.5, 42); }},
        {43, [&] { put("d", 38, 43); }},
        {47, [&] { put("f", 39.9, 47); }},
    };
    const auto streamed = stand_in::stream_job(g, profile, name, clock, Nat(GCP_TERMINAL_SEQUENCE));
    // The order is that of the entries' own times, 19, 38, 39.5 and 39.9 for the last four, and
    // not that of their arrival.
    EXPECT_THAT(streamed.lines, ElementsAre("a", "b", "c", "d", "e", "f"));
    for (std::size_t i = 1; i < streamed.sequences.size(); ++i)
        EXPECT_LT(streamed.sequences[i - 1], streamed.sequences[i]);
    // The time is optional and empty if the stream had no terminal event, so this has to hold
    // before it is read below.
    ASSERT_TRUE(streamed.terminal_at);
    // Both times count from the clock's origin: with the end at 40, the terminal event has to come
    // by 55.
    EXPECT_LE(*streamed.terminal_at - end, 15);
}

// Each case deletes a fresh finished job under one behaviour of the fake operation and compares
// the outcome, the exact waits and whether the job is still there.
TEST_F(GcpBatch, CleanupWaitsForTheDeletionUpToTheCancelTimeout) {
    using std::chrono::milliseconds;
    struct Case {
        std::string name;
        Json settings;
        std::string error;
        std::vector<Duration> waits;
        int jobs_after;
    };
    // The gateway waits first and looks after each wait. With a limit of 2.5 seconds the third
    // wait is cut from 1000 to 500 milliseconds, and the look that follows still counts: three
    // polls succeed, and only an operation unfinished then times out. The operation name with ".."
    // is refused before any wait.
    const Case cases[] = {
        {"done at the first look", Json::object(), "", {milliseconds(1000)}, 0},
        {"done at the last look before the deadline", Json::object({{"delete_polls", Json(3)}}), "",
         {milliseconds(1000), milliseconds(1000), milliseconds(500)}, 0},
        {"never done", Json::object({{"delete_polls", Json(-1)}}),
         "TimeoutError: Google Cloud Batch job deletion did not finish within 2.5 seconds",
         {milliseconds(1000), milliseconds(1000), milliseconds(500)}, 1},
        {"failed", Json::object({{"delete_error", Json::object({{"code", Json(9)}, {"message", Json("in use")}})}}),
         "FAILED_PRECONDITION", {milliseconds(1000)}, 1},
        {"an operation of another place",
         Json::object({{"operation_name", Json("projects/quvela-test/locations/us-central1/operations/../../jobs")}}),
         "ValueError: Google Cloud Batch returned an unexpected operation name", {}, 1},
    };
    // One gateway serves all the cases and the steady clock runs on between them, so each cleanup
    // has to count its deadline from its own start.
    GcpBatchSdkGateway g = gateway();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.clear();
        control("/_gcp_batch/settings", c.settings);
        const std::string name = job("SUCCEEDED");
        std::string outcome = "no failure";
        try {
            EXPECT_TRUE(run(g.cleanup(profile, name)));
        } catch (const https::ProviderHttpError& error) {
            outcome = failure_status(error);
        } catch (const std::exception& error) {
            outcome = std::string(exception_kind_name(error)) + ": " + error.what();
        }
        EXPECT_EQ(outcome, c.error.empty() ? "no failure" : c.error);
        EXPECT_EQ(waits, c.waits);
        // A cleanup that fails leaves the job in place, so the caller can try again under the same
        // name.
        EXPECT_EQ(jobs_named(name), c.jobs_after);
    }
    control("/_gcp_batch/settings", Json::object());
    // Deleting a job that does not exist throws, and the caller can tell it from other failures by
    // its class. If nothing were thrown, the text would stay "no failure" and the check below
    // would fail.
    std::string missing = "no failure";
    try {
        run(g.cleanup(profile, parent() + "/jobs/quvela-gone"));
    } catch (const std::exception& error) {
        missing = provider_failure(error) == ProviderFailure::not_found ? "not found" : error.what();
    }
    EXPECT_EQ(missing, "not found");
}

// Google's own client for Node reads the fakes as the gateway does: the
// request id answers the job made before, its task log comes page by page
// in the same order, and the deletion's operation ends with the job gone.
TEST_F(GcpBatch, GoogleApisForNodeSeesTheFakesAsTheGatewayDoes) {
    GcpBatchSdkGateway g = gateway();
    const std::string job_id = new_job_id();
    const Json body = request(job_id);
    const std::string key = "key-" + job_id;
    const std::string name = run(g.submit(profile, body, key));
    const std::string uid = uid_of(name);
    control("/_logging/put", Json::object({{"project", Json(PROJECT)},
                                           {"labels", Json::object({{"job_uid", Json(uid)}})},
                                           {"count", Json(5)}, {"prefix", Json("node ")}, {"start", Json(2000)}}));
    // Cursor 0 also brings the job's state event, which the log listing of the other client does
    // not have, so only the output lines are kept.
    JsonArray expected;
    for (const auto& event : run(g.events(profile, name, Nat(0))))
        if (event.kind == BackendEventKind::stdout_text) expected.emplace_back(event.message);
    // Without this check two empty lists would compare equal below and the test would prove
    // nothing about the log.
    EXPECT_EQ(expected.size(), 5u);

    ApplicationDefaultCredentials credentials(shared_gcp().client(), environment);
    // The job body passed on is the plain one, without the request label the gateway adds, while
    // the request id is the one the gateway used.
    const Json seen = stand_in::run_google_node_client(
        "gcp_batch_client.js", Json::object({{"token", Json(credentials.access_token())},
                                             {"parent", Json(parent())},
                                             {"job_id", Json(job_id)},
                                             {"request_id", Json(GcpBatchSdkGateway::request_id(key))},
                                             {"job", body.at("job")},
                                             {"project", Json(PROJECT)},
                                             {"page_size", Json(2)}}));
    ASSERT_TRUE(seen.contains("created"));
    EXPECT_EQ(seen.at("created").at("name"), Json(name));
    // The label can only come from the job the gateway made, so finding it shows that the request
    // id was answered with that job and no second one was created.
    EXPECT_EQ(seen.at("created").at("labels").at("quvela-request"), Json(request_digest(body).substr(0, 63)));
    EXPECT_EQ(seen.at("created").at("uid"), Json(uid));
    EXPECT_EQ(seen.at("repeated"), Json::object({{"name", Json(name)}, {"uid", Json(uid)}}));
    EXPECT_EQ(seen.at("state"), Json("QUEUED"));
    EXPECT_EQ(seen.at("lines"), Json(expected));
    // Five lines in pages of two make 2 + 2 + 1, hence three pages.
    EXPECT_EQ(seen.at("pages"), Json(3));
    EXPECT_EQ(seen.at("deleted"), Json(true));
    EXPECT_EQ(seen.at("missing"), Json::object({{"status", Json(404)}, {"reason", Json("NOT_FOUND")}}));
    // Asks the fake itself, besides the 404 the other client saw, that the deletion really removed
    // the job.
    EXPECT_EQ(jobs_named(name), 0);
}

}  // namespace batch_tests
}  // namespace
}  // namespace quvela::compute::cloud::gcp

// The job routes over real HTTP against a real store: listing and views,
// export, the events route and its stream (bytes, cursors, the terminal
// event, many streams at once) and the verified artifact download.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "api/event_stream.hpp"
#include "api/views.hpp"
#include "compute/protocol/contract.hpp"
#include "core/digest.hpp"
#include "core/fs_guards.hpp"
#include "support/api/route_fixture.hpp"
#include "support/python.hpp"

namespace quvela::api {
namespace {

using namespace domain;
using namespace std::chrono_literals;
using testing::Reply;
using testing::RouteTest;
using ::testing::HasSubstr;
using ::testing::Not;
using enum JobState;

// The states a job is walked through after its creation as a draft, which is why draft is not in
// the list. Each move leaves one event, so a job taken along RUNNING has events 1 to 4 and one
// taken along SUCCEEDED has 1 to 6. The sequence numbers and counts expected further down rest on
// these two lengths.
const std::vector<JobState> RUNNING = {validating, staging, submitted, running};
const std::vector<JobState> SUCCEEDED = {validating, staging, submitted, running, finalizing, succeeded};

using testing::body_json;

// Keeps the order of the array, so comparing the result checks the order as well as the values.
// The key must be present in each item and hold a string, because the pointer from find is used
// without a test. Some tests pass "message" to collect event messages the same way.
std::vector<std::string> ids_of(const Json& array, std::string_view key = "id") {
    std::vector<std::string> ids;
    for (const Json& item : array.as_array()) ids.push_back(item.find(key)->as_string());
    return ids;
}

// The "id:" values of a stream body, in order.
std::vector<std::string> stream_ids(const std::string& body) {
    // The search text has no quote between "id" and the colon, so JSON members such as "job_id":
    // in the data lines do not match it. Event messages in tests that use this must not hold "id:
    // " themselves, since the search is not tied to the start of a line.
    std::vector<std::string> ids;
    std::size_t at = 0;
    while ((at = body.find("id: ", at)) != std::string::npos) {
        // The value runs from four characters past the match, the length of "id: ", up to the
        // line's end: "id: 12\nevent: ..." gives "12". The next search starts at that newline, so
        // the same line is not found twice.
        std::size_t end = body.find('\n', at);
        ids.push_back(body.substr(at + 4, end - at - 4));
        at = end;
    }
    return ids;
}

class JobRoutes : public RouteTest {};

// A target whose capability discovery answers what the test sets; nothing
// else of the contract is reached by these routes.
class ScriptedTarget : public compute::ComputeBackend {
public:
    // A test that leads to a discovery has to set this first, because calling an empty
    // std::function throws std::bad_function_call. It may be replaced between requests to change
    // what the target reports.
    std::function<CapabilitySnapshot(const ComputeProfile&)> discover;

    asio::awaitable<compute::ValidationReport> validate_profile(ComputeProfile) override {
        co_return compute::ValidationReport{};
    }
    asio::awaitable<CapabilitySnapshot> discover_capabilities(ComputeProfile profile) override {
        // The profile is taken by value and so lives in the coroutine's frame, which keeps the
        // reference handed to discover valid even though the coroutine runs after the call that
        // made it.
        co_return discover(profile);
    }
    // With no co_return in its body this is a plain function and not a coroutine, so it throws at
    // the call itself and not when the result is awaited. The same goes for the other members that
    // call unused().
    asio::awaitable<compute::Estimate> estimate(RunSpec, CapabilitySnapshot) override { unused(); }
    asio::awaitable<compute::StagedJob> stage(compute::JobBundle, ComputeProfile) override { unused(); }
    asio::awaitable<compute::Submission> submit(compute::StagedJob, ComputeProfile) override { unused(); }
    asio::awaitable<void> restore_submission(compute::Submission, ComputeProfile) override { unused(); }
    asio::awaitable<compute::BackendStatus> status(compute::Submission) override { unused(); }
    asio::awaitable<void> stream_events(compute::Submission, Integer,
                                        compute::EventSink) override {
        unused();
    }
    asio::awaitable<compute::CancelResult> cancel(compute::Submission) override { unused(); }
    asio::awaitable<compute::SyncResult> fetch_artifacts(compute::Submission, compute::ArtifactSelection,
                                                         std::filesystem::path) override {
        unused();
    }
    asio::awaitable<compute::CleanupResult> cleanup(compute::Submission) override { unused(); }

private:
    // Being noreturn is what lets the callers end without a return value although they are
    // declared to give back an awaitable.
    [[noreturn]] static void unused() { throw std::logic_error("not used by the job routes"); }
};

class TargetedJobRoutes : public RouteTest {
protected:
    // The backends are part of the options the application is started with, so this calls start
    // with a hook that fills them in. The target is made by a member initializer and therefore
    // exists before SetUp runs.
    void SetUp() override {
        start([this](AppOptions& options) {
            // The map receives the shared pointer the fixture holds, so a test can change
            // target_->discover while the application is running and the next request sees the
            // change.
            options.compute_backends = BackendMap{{ComputeBackendType::ssh, target_}};
        });
    }

    // Saves the profile before giving it back, so its id can go straight into a request body and
    // be found by the route.
    ComputeProfile ssh_profile() {
        ComputeProfile p;
        p.name = "workstation";
        p.backend_type = ComputeBackendType::ssh;
        p = build(p);
        store_->save_compute_profile(p);
        return p;
    }

    std::shared_ptr<ScriptedTarget> target_ = std::make_shared<ScriptedTarget>();
};

TEST_F(TargetedJobRoutes, CreateStoresADraftWithItsRunSpecification) {
    Project p = project();
    // The stream is a temporary and is closed at the end of this statement, so the whole file is
    // on disk before the request that names it is sent.
    std::ofstream(data_ / "query.fasta") << ">query\nMKTAYIAKQRQISFVKSHFSRQ\n";
    Reply created = post("/api/v1/jobs", R"({"project_id":")" + p.id.str() +
                                             R"(","workflow_id":"protein.structure_prediction","inputs":[{"logical_name":"fasta","uri":"file://)" +
                                             (data_ / "query.fasta").string() + R"("}]})");
    ASSERT_EQ(created.status, 201) << created.body;
    Json body = body_json(created);
    EXPECT_EQ(body.find("job")->find("state")->as_string(), "draft");
    EXPECT_EQ(body.find("run_spec")->find("workflow_id")->as_string(), "protein.structure_prediction");
    EXPECT_EQ(body.find("job")->find("run_spec_id")->as_string(), body.find("run_spec")->find("id")->as_string());
    Uuid job_id = *Uuid::parse(body.find("job")->find("id")->as_string());
    // The answer alone would not show that anything was kept, so the job and the run specification
    // it points to are looked up in the store as well.
    ASSERT_TRUE(store_->get_job(job_id));
    EXPECT_TRUE(store_->get_run_spec(store_->get_job(job_id)->run_spec_id));

    // The id is well formed but belongs to no project, so the answer is 404 and not a 422 for bad
    // input. The count of one job afterwards shows that the refused request left no draft behind.
    Reply unknown = post("/api/v1/jobs", R"({"project_id":")" + Uuid::random_v4().str() +
                                             R"(","workflow_id":"protein.structure_prediction"})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Project not found."})");
    EXPECT_EQ(store_->list_jobs().size(), 1u);
}

TEST_F(TargetedJobRoutes, RealRunsNeedTheirSoftwareOnTheTarget) {
    ComputeProfile profile = ssh_profile();
    // The target reports nothing installed.
    int discoveries = 0;
    target_->discover = [&](const ComputeProfile& p) {
        ++discoveries;
        CapabilitySnapshot snapshot;
        snapshot.profile_id = p.id;
        return build(snapshot);
    };
    // This job serves as a source for a complete real-run specification. The copy gets an id of
    // its own because the original is already stored under the old one, and then another workflow,
    // from which the job under test is created.
    Job real = job_through({}, ExecutionMode::real);
    RunSpec spec = *store_->get_run_spec(real.run_spec_id);
    spec.id = Uuid::random_v4();
    spec.workflow_id = "chemistry.qmmm";
    Job prediction = store_->create_job(build(spec));
    Reply missing = post("/api/v1/jobs/" + prediction.id.str() + "/submit", R"({"profile_id":")" + profile.id.str() + R"("})");
    ASSERT_EQ(missing.status, 409) << missing.body;
    // The parsed document is kept in a named variable because detail points into it. Here the
    // detail is an object with a message and the preflight result, unlike the plain sentence of a
    // 404.
    Json answer = body_json(missing);
    const Json* detail = answer.find("detail");
    EXPECT_EQ(detail->find("message")->as_string(), "Required scientific software is missing on this compute target.");
    EXPECT_EQ(detail->find("environment_preflight")->find("can_launch")->as_bool(), false);
    EXPECT_EQ(detail->find("environment_preflight")->find("workflow_id")->as_string(), "chemistry.qmmm");
    // The check comes before any transition, so a refused submission leaves the job a draft and
    // the same job can be submitted again below.
    EXPECT_EQ(store_->get_job(prediction.id)->state, JobState::draft);
    EXPECT_EQ(discoveries, 1);

    // With its software there, a target whose discovery found that it runs
    // nothing as configured is refused by that finding's own sentence.
    target_->discover = [&](const ComputeProfile& p) {
        ++discoveries;
        CapabilitySnapshot snapshot;
        snapshot.profile_id = p.id;
        // Reporting this engine takes away the missing-software refusal that would otherwise
        // answer first, so the sentence from the warnings is what reaches the client.
        snapshot.engines = Json::object({{"xtb", Json("/usr/bin/xtb")}});
        snapshot.warnings = {"Cloud Storage bucket was not found."};
        return build(snapshot);
    };
    Reply unusable = post("/api/v1/jobs/" + prediction.id.str() + "/submit", R"({"profile_id":")" + profile.id.str() + R"("})");
    ASSERT_EQ(unusable.status, 409) << unusable.body;
    EXPECT_EQ(body_json(unusable).at("detail").at("message").as_string(), "Cloud Storage bucket was not found.");
    EXPECT_EQ(store_->get_job(prediction.id)->state, JobState::draft);
    EXPECT_EQ(discoveries, 2);
    // Back to a target with nothing installed. If the demo submission below consulted it, the
    // counter would move to 3; the preflight request after that needs this answer too, to report
    // that the workflow cannot launch.
    target_->discover = [&](const ComputeProfile& p) {
        ++discoveries;
        CapabilitySnapshot snapshot;
        snapshot.profile_id = p.id;
        return build(snapshot);
    };

    // A demo run asks the target nothing.
    Job demo = job_through({});
    Reply accepted = post("/api/v1/jobs/" + demo.id.str() + "/submit", R"({"profile_id":")" + profile.id.str() + R"("})");
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(discoveries, 2);

    // Asking for a preflight is not a submission: a run that could not launch is reported with
    // status 200 and can_launch false, where submit answers 409. A profile id that is not stored
    // is still a 404.
    Reply preflight = post("/api/v1/workflows/chemistry.qmmm/preflight",
                           R"({"profile_id":")" + profile.id.str() + R"("})");
    ASSERT_EQ(preflight.status, 200) << preflight.body;
    EXPECT_EQ(body_json(preflight).find("can_launch")->as_bool(), false);
    EXPECT_EQ(post("/api/v1/workflows/chemistry.qmmm/preflight",
                   R"({"profile_id":")" + Uuid::random_v4().str() + R"("})")
                  .status,
              404);
}

TEST_F(JobRoutes, ListIsNewestFirstWithViewsAndBounds) {
    std::vector<Job> jobs;
    // The job in the middle is the real one, so its view can be told from its two demo neighbours
    // by mode as well as by id.
    for (int i = 0; i < 3; ++i) jobs.push_back(job_through({}, i == 1 ? ExecutionMode::real : ExecutionMode::demo));
    Reply all = get("/api/v1/jobs");
    ASSERT_EQ(all.status, 200);
    Json views = body_json(all);
    EXPECT_EQ(ids_of(views), (std::vector<std::string>{jobs[2].id.str(), jobs[1].id.str(), jobs[0].id.str()}));
    const Json& middle = views.as_array()[1];
    EXPECT_EQ(middle.find("mode")->as_string(), "real");
    EXPECT_EQ(middle.find("workflow_id")->as_string(), "basic_md");
    EXPECT_EQ(middle.find("workflow_version")->as_string(), "1.0.0");
    // The job's own fields come first, the view's after them.
    const JsonObject& members = middle.as_object();
    EXPECT_EQ(members.front().first, "schema_version");
    EXPECT_EQ(members.back().first, "workflow_version");

    // The newest job is skipped and one is taken, which with three jobs is jobs[1].
    EXPECT_EQ(ids_of(body_json(get("/api/v1/jobs?limit=1&offset=1"))), (std::vector<std::string>{jobs[1].id.str()}));
    // The limits 0 and 1001 lie just outside the accepted range; 1 and 1000 are used with success
    // in this and other tests. A negative offset and a limit that is no number are refused in the
    // same way.
    for (std::string bad : {"limit=0", "limit=1001", "offset=-1", "limit=x"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(get("/api/v1/jobs?" + bad).status, 422);
    }
}

// The views of a page as the records they read as give them: what the list
// must answer whatever form a row was written in.
std::string views_of_records(persistence::SQLiteRepository& store, std::int64_t limit, std::int64_t offset) {
    // Pieces are joined by hand so the result can be compared byte for byte. The text holds just
    // the bracket before the first view, so its size is 1 and no comma is written: two views A and
    // B give "[A", then "[A,B", then "[A,B]". An empty page gives "[]".
    std::string out = "[";
    for (const persistence::JobWithRunSpec& item : store.list_jobs_with_run_specs(limit, offset)) {
        if (out.size() > 1) out += ',';
        // The value() call throws when a job has no run specification, so this helper is for pages
        // on which each job still has its own.
        out += to_json_text(JobView::of(item.job, item.run_spec.value()));
    }
    return out + "]";
}

// Direct writes to the rows, as another program or an older version of this
// one may have left them.
class StoredRows {
public:
    // A second connection to the same database file. Foreign keys are switched off so that a run
    // specification can be deleted while a job still refers to it. In SQLite the setting belongs
    // to one connection, so the store's own connection is not changed by it.
    explicit StoredRows(const std::filesystem::path& db) : connection_(persistence::Connection::open(db, {})) {
        connection_.execute("PRAGMA foreign_keys=OFF");
    }
    std::string job_text(const Uuid& id) {
        persistence::Statement read = connection_.prepare("SELECT payload_json FROM jobs WHERE id = ?");
        read.bind(1, id.str());
        EXPECT_TRUE(read.step());
        return read.text(0);
    }
    // Replaces the JSON text alone. The row's other columns stay as the store wrote them, so the
    // text can take another form, or stop being a valid job, while the row is still found and
    // ordered as before.
    void set_job_text(const Uuid& id, const std::string& text) {
        persistence::Statement write = connection_.prepare("UPDATE jobs SET payload_json = ? WHERE id = ?");
        write.bind(1, text).bind(2, id.str());
        write.run();
    }
    void drop_job(const Uuid& id) {
        persistence::Statement drop = connection_.prepare("DELETE FROM jobs WHERE id = ?");
        drop.bind(1, id.str());
        drop.run();
    }
    void drop_run_spec(const Uuid& id) {
        persistence::Statement drop = connection_.prepare("DELETE FROM run_specs WHERE id = ?");
        drop.bind(1, id.str());
        drop.run();
    }

private:
    persistence::Connection connection_;
};

// Changes the first match only. A missing match is recorded as a failure and the text comes back
// unchanged, so a case cannot quietly run on an unaltered row. EXPECT is used because ASSERT
// returns without a value and does not compile in a function that gives one back.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(JobRoutes, ListBytesAreTheViewsOfTheRecordsWhateverFormTheirRowsHave) {
    const ComputeProfile profile = local_profile();
    // A case varies the run specification, the job's target and the stored text separately. The
    // version reaches the view from the run specification, so the cases with odd versions keep the
    // job's text as written and test the escaping of that one added field.
    struct Case {
        const char* name;
        ExecutionMode mode;
        std::string workflow_version;
        bool with_profile;
        // The job's stored text as it is to stand.
        std::function<std::string(const std::string&)> stored;
    };
    // Leaves the store's own text in place, for the cases whose difference lies elsewhere than in
    // the form of the row.
    auto as_written = [](const std::string& text) { return text; };
    const std::vector<Case> cases = {
        {"as written", ExecutionMode::demo, "1.0.0", false, as_written},
        {"as written, with a target and a real run", ExecutionMode::real, "2.1", true, as_written},
        {"sorted keys", ExecutionMode::dry_run, "1.0.0", true,
         [](const std::string& text) { return write_json(parse_json(text), JsonFormat::canonical_utf8()); }},
        {"spaced separators", ExecutionMode::demo, "1.0.0", false,
         [](const std::string& text) { return write_json(parse_json(text), JsonFormat::python_default()); }},
        {"an escaped letter", ExecutionMode::demo, "1.0.0", false,
         [](const std::string& text) { return replaced(text, "\"state\":\"draft\"", "\"state\":\"\\u0064raft\""); }},
        {"an upper-case id", ExecutionMode::demo, "1.0.0", false,
         [](const std::string& text) {
             // The leading quote in the pattern keeps members such as "run_spec_id" from matching.
             // The pattern is six characters long, so adding 6 lands on the first character of the
             // id.
             std::size_t at = text.find("\"id\":\"") + 6;
             std::string out = text;
             // A UUID in text form is 36 characters, 32 digits and four hyphens. Upper-casing
             // changes the letters a to f and leaves the rest, so the text names the same id in
             // another spelling.
             for (std::size_t i = at; i < at + 36; ++i) out[i] = static_cast<char>(std::toupper(out[i]));
             return out;
         }},
        {"something after the object", ExecutionMode::demo, "1.0.0", false,
         [](const std::string& text) { return text + " "; }},
        {"a version with quotes and a backslash", ExecutionMode::demo, "2.0 \"beta\" \\ 3", false, as_written},
        {"a version beyond ASCII", ExecutionMode::demo, "\xce\xb2-1\x7f", false, as_written},
        {"a version with a tab", ExecutionMode::demo, "1\t2", false, as_written},
    };
    StoredRows rows(store_->path());
    for (const Case& c : cases) {
        RunSpec spec = run_spec(c.mode);
        spec.workflow_version = c.workflow_version;
        Job job = store_->create_job(domain::build(spec));
        // A job gets its target through a transition, which also moves it on to validating. The
        // case with an escaped letter looks for the state "draft" in the text and so must not ask
        // for a profile.
        if (c.with_profile) {
            persistence::TransitionOptions options;
            options.target_profile_id = profile.id;
            store_->transition_job(job.id, JobState::validating, options);
        }
        // Rewriting comes last, after the possible transition, so the form under test is what
        // stands in the row when the list is read.
        rows.set_job_text(job.id, c.stored(rows.job_text(job.id)));
    }
    // Taken after the rows were rewritten, so both sides start from the same stored texts. The
    // route has to give the bytes that reading each row into a record and writing its view would
    // give.
    const std::string expected = views_of_records(*store_, 1000, 0);
    // The second request must give the same bytes as the first, whatever the first one left behind
    // in the running application.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first read" : "read again");
        Reply all = get("/api/v1/jobs?limit=1000");
        ASSERT_EQ(all.status, 200);
        EXPECT_EQ(all.body, expected);
    }
    // Each case on a page of its own, past the others.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // A page of one row compared with the records' own page at the same offset, so one row's
        // form is seen without the others around it.
        Reply one = get("/api/v1/jobs?limit=1&offset=" + std::to_string(i));
        ASSERT_EQ(one.status, 200);
        EXPECT_EQ(one.body, views_of_records(*store_, 1, static_cast<std::int64_t>(i)));
    }
}

TEST_F(JobRoutes, ListOfAPageWithABrokenRowAnswersAsTheRecordsFail) {
    StoredRows rows(store_->path());
    struct Case {
        const char* name;
        // The two flags act on different jobs: the older one loses its run specification and the
        // newer one gets the broken text. With the newest first, the third case meets the broken
        // job before the lost specification.
        bool break_job, drop_run_spec;
        std::string detail;
    };
    const Case cases[] = {
        {"a job that fails its checks", true, false, "Internal server error."},
        {"a lost run specification", false, true, "Job references a missing immutable RunSpec."},
        // Every row is read before the lost one is answered.
        {"both, the failing job newer", true, true, "Internal server error."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job older = store_->create_job(run_spec());
        Job newer = store_->create_job(run_spec());
        if (c.drop_run_spec) rows.drop_run_spec(older.run_spec_id);
        // The text is still valid JSON, but "drafted" is no job state, so the failure comes when
        // the job is read from it and not from the JSON parser.
        if (c.break_job) rows.set_job_text(newer.id, replaced(rows.job_text(newer.id), "\"draft\"", "\"drafted\""));
        Reply page = get("/api/v1/jobs?limit=1000");
        EXPECT_EQ(page.status, 500);
        EXPECT_EQ(body_json(page), Json::object({{"detail", c.detail}}));
        // Mended again for the next case.
        if (c.break_job) rows.set_job_text(newer.id, to_json_text(newer));
        // The deleted run specification is not written back. Removing the job that refers to it is
        // enough to make the page readable again.
        if (c.drop_run_spec) rows.drop_job(older.id);
        // Shows that the repair worked, so a failure in the next case belongs to that case and not
        // to a row left over from this one.
        ASSERT_EQ(get("/api/v1/jobs?limit=1000").status, 200);
    }
}

TEST_F(JobRoutes, JobLookupsAnswerNotFound) {
    const std::string unknown = Uuid::random_v4().str();
    // In the last suffix both the job and the artifact are unknown, and the answer still names the
    // job: the job is looked up before the artifact.
    const std::vector<std::string> suffixes = {"", "/attempts", "/artifacts", "/export", "/events", "/events/stream",
                                               "/artifacts/" + Uuid::random_v4().str() + "/download"};
    for (const std::string& suffix : suffixes) {
        SCOPED_TRACE(suffix);
        Reply reply = get("/api/v1/jobs/" + unknown + suffix);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body, R"({"detail":"Job not found."})");
    }
    // Text that is no UUID is refused as bad input, not reported as a job that could not be found.
    EXPECT_EQ(get("/api/v1/jobs/not-a-uuid").status, 422);
}

TEST_F(JobRoutes, ExportOfADryRunIsLabelledAndCarriesEverything) {
    ComputeProfile profile = local_profile();
    Job job = job_through({validating, staging}, ExecutionMode::dry_run, profile.id);
    // The attempt is stored after the job and its profile exist, since it belongs to both. Its id
    // is then looked for in the exported list.
    JobAttempt first = attempt(job, profile);
    Reply reply = get("/api/v1/jobs/" + job.id.str() + "/export");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-disposition"),
              "attachment; filename=\"quvela-" + job.id.str() + "-dry_run.json\"");
    Json exported = body_json(reply);
    std::vector<std::string> keys;
    // Collects the member names in the order of the document, so the comparison fixes their order
    // as well as their presence.
    for (const auto& [key, value] : exported.as_object()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "export_kind", "execution_mode", "scientific_evidence",
                                              "job", "run_spec", "attempts", "artifacts"}));
    EXPECT_EQ(exported.find("export_kind")->as_string(), "quvela_job_export");
    EXPECT_EQ(exported.find("execution_mode")->as_string(), "dry_run");
    // A dry run must be marked as no scientific evidence inside the file, and the download's name
    // carries the mode too, so the label stays with the export once it is saved.
    EXPECT_EQ(exported.find("scientific_evidence")->as_bool(), false);
    EXPECT_EQ(exported.find("job")->find("state")->as_string(), "staging");
    EXPECT_EQ(exported.find("run_spec")->find("id")->as_string(), job.run_spec_id.str());
    EXPECT_EQ(ids_of(*exported.find("attempts")), (std::vector<std::string>{first.id.str()}));
}

TEST_F(JobRoutes, EventsRouteAnswersAfterTheCursor) {
    Job job = job_through(RUNNING);
    // The cursor is exclusive: after sequence 2 come events 3 and 4, which are the moves to
    // submitted and running.
    Json events = body_json(get("/api/v1/jobs/" + job.id.str() + "/events?after_sequence=2"));
    EXPECT_EQ(ids_of(events, "message"), (std::vector<std::string>{"Moved to submitted.", "Moved to running."}));
    // This number is 2 to the power of 63, one more than a signed 64-bit integer can hold. It is
    // refused with 422 like the negative cursor, and not wrapped or cut to the largest value.
    EXPECT_EQ(get("/api/v1/jobs/" + job.id.str() + "/events?after_sequence=9223372036854775808").status, 422);
    EXPECT_EQ(get("/api/v1/jobs/" + job.id.str() + "/events?after_sequence=-1").status, 422);
}

TEST_F(JobRoutes, EventsListingOverSeveralPagesIsTheRecordsAsWritten) {
    Job job = job_through(RUNNING);  // four events
    // One full page and three events more, so listing from the start has to go on to a second
    // page.
    const std::size_t total = persistence::EVENT_LISTING_PAGE + 3;
    for (std::size_t i = 4; i < total; ++i)
        store_->append_event({.job_id = job.id,
                              .kind = "provider_stdout",
                              .message = "line " + std::to_string(i) + " caf\xc3\xa9 \"q\"",
                              .provider_payload = Json::object({{"n", Json(static_cast<std::int64_t>(i))}})});
    // Builds the answer the plain way, from whole records in one list, so the comparison would
    // show a comma lost or doubled where two pages meet.
    auto expected = [&](const Nat& after) {
        JsonArray items;
        for (const JobEvent& event : store_->list_events(job.id, after)) items.push_back(to_json(event));
        return write_json(Json(std::move(items)), JsonFormat::compact_utf8());
    };
    const struct {
        std::string query;
        Nat after;
        std::size_t count;
    } cases[] = {
        {"", Nat(), total},
        {"?after_sequence=2", Nat(2), total - 2},
        // Exactly one full page: the page after it is empty.
        {"?after_sequence=3", Nat(3), total - 3},
        // A cursor on a page boundary, and one just before the last event.
        {"?after_sequence=" + std::to_string(persistence::EVENT_LISTING_PAGE), Nat(persistence::EVENT_LISTING_PAGE), 3},
        {"?after_sequence=" + std::to_string(total - 1), Nat(total - 1), 1},
        {"?after_sequence=" + std::to_string(total), Nat(total), 0},
    };
    for (const auto& c : cases) {
        Reply reply = get("/api/v1/jobs/" + job.id.str() + "/events" + c.query);
        ASSERT_EQ(reply.status, 200) << c.query;
        EXPECT_EQ(reply.header("content-type"), "application/json") << c.query;
        EXPECT_EQ(reply.body, expected(c.after)) << c.query;
        const Json listed = body_json(reply);
        ASSERT_EQ(listed.as_array().size(), c.count) << c.query;
        // Events after a cursor are numbered without a gap: with the cursor at 2, index 0 must be
        // sequence 3 and index 1 sequence 4. ASSERT stops at the first wrong one instead of
        // reporting the whole remaining list.
        for (std::size_t i = 0; i < c.count; ++i)
            ASSERT_EQ(listed.as_array()[i].find("sequence")->as_int64(),
                      static_cast<std::int64_t>(*c.after.to_uint64() + i + 1))
                << c.query;
    }
}

TEST_F(JobRoutes, StreamBytesEqualPythonJsonDumps) {
    Job job = job_through({});
    persistence::NewEvent event;
    event.job_id = job.id;
    event.kind = "provider";
    event.message = "Ångström step \xe2\x80\x94 caf\xc3\xa9 \xf0\x9f\xa7\xaa done\ttab \"quoted\" \\ /";
    // The payload brings what a rewriting of JSON text can easily spoil: characters beyond ASCII,
    // a fraction, and an integer too long for 64 bits whose digits must come through unchanged.
    event.provider_payload = Json::object({{"label", "\xe6\xb0\xb4 \xf0\x9d\x84\x9e"}, {"ratio", 0.1},
                                           {"big", Json::integer_from_text("123456789012345678901234567890")}});
    store_->append_event(event);
    Reply reply = get("/api/v1/jobs/" + job.id.str() + "/events/stream?follow=false");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    EXPECT_EQ(reply.header("x-accel-buffering"), "no");

    std::vector<JobEvent> stored = store_->list_events(job.id);
    ASSERT_EQ(stored.size(), 1u);
    // Python reads the stored text and writes it again with the defaults of json.dumps, which put
    // a space after each comma and colon and escape whatever is not ASCII. The stored text has
    // neither, so the stream cannot pass it on as it is.
    std::string dumped = quvela::testing::python_output(
        "import json, sys\nobj = json.loads(sys.stdin.buffer.read().decode('utf-8'))\n"
        "sys.stdout.write(json.dumps(obj))\n",
        to_json_text(stored[0]));
    // The whole body: one message and no keep-alive, since it does not follow.
    EXPECT_EQ(reply.body, "id: 1\nevent: provider\ndata: " + dumped + "\n\n");
    EXPECT_THAT(dumped, HasSubstr("\\ud83e\\uddea"));
}

// There are two ways to one message: from the stored text, changing separators and escapes as it
// is copied, and from the record. They must agree byte for byte, because a stream may use either
// depending on how a row was written.
TEST(EventStreamText, RewritingTheStoredTextGivesTheMessageOfTheRecord) {
    struct Case {
        const char* name;
        std::string message;
        Json payload;
    };
    // Each row aims at something that a rewriter working on text could misread: commas and colons
    // inside strings, an escaped quote that does not end its string, bytes that need escaping, and
    // numbers such as -0.0 and 1e16 whose spelling must stay the same.
    const Case cases[] = {
        {"separators inside strings", "a, b: c,:,\"x\":1", Json::object({{"k,:", Json("v:,")}})},
        {"escapes before separators", "quote \", back \\, tab\t: nl\n", Json::object({{"\"", Json("\\")}})},
        {"controls and DEL", std::string("bell \x07 unit \x1f del \x7f end"), Json::object({{"d", Json("\x7f")}})},
        {"outside ASCII", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\xa7\xaa", Json::object({{"\xe6\xb0\xb4", Json("\xf0\x9d\x84\x9e")}})},
        // Each kind of notable byte at every place within a block of sixteen.
        {"notable bytes at every alignment",
         [] {
             std::string m;
             for (int i = 0; i < 17; ++i) m += std::string(static_cast<std::size_t>(i), 'a') + "\xc3\xa9,\\:\"\x7f";
             return m;
         }(),
         Json::object({{"tail", Json("x\xf0\x9f\xa7\xaa")}})},
        {"numbers and nesting", "",
         Json::object({{"list", Json(JsonArray{Json(0.1), Json(-0.0), Json(1e16), Json(std::int64_t{-7}), Json(nullptr)})},
                       {"big", Json::integer_from_text("123456789012345678901234567890")},
                       {"empty", Json("")},
                       {"nested", Json::object({{"a", Json(JsonArray{})}, {"b", Json::object({})}})}})},
    };
    for (const Case& c : cases) {
        JobEvent event;
        event.job_id = Uuid::random_v4();
        // The same number is passed to the rewriting function below. That one takes the sequence
        // as an argument while the other reads it from the record, so the two must match for the
        // messages to be equal.
        event.sequence = Nat(42);
        event.kind = "provider_stdout";
        event.message = c.message;
        event.provider_payload = c.payload;
        event = build(event);
        std::string rewritten;
        // The text is appended to what the string already holds, so each case starts with an empty
        // one.
        append_event_stream_message(rewritten, 42, event.kind, to_json_text(event));
        EXPECT_EQ(rewritten, event_stream_message(event)) << c.name;
    }
}

TEST_F(JobRoutes, AStreamedRowNotInTheWrittenFormIsReadAsItsRecord) {
    Job job = job_through(RUNNING);  // four events
    // Rewritten with sorted keys, as the start-up scrub leaves a payload.
    {
        persistence::ConnectionSettings settings;
        settings.write_ahead_log = true;
        persistence::Connection connection = persistence::Connection::open(store_->path(), settings);
        // Event 2 lies in the middle, so the stream has to change from rows in the written form to
        // this one and back again within the same answer.
        persistence::Statement read = connection.prepare("SELECT payload_json FROM job_events WHERE sequence = 2 AND job_id = ?");
        read.bind(1, job.id.str());
        ASSERT_TRUE(read.step());
        // Parsing and writing again in the canonical form gives the same values with sorted keys.
        // A rewriting that only touched separators would send the members in this order, while the
        // record's message has them in the record's order.
        const std::string sorted = write_json(parse_json(read.text(0)), JsonFormat::canonical_utf8());
        persistence::Statement write = connection.prepare("UPDATE job_events SET payload_json = ? WHERE sequence = 2 AND job_id = ?");
        write.bind(1, sorted).bind(2, job.id.str());
        write.run();
    }
    std::string expected;
    // Reading the events as records makes the form of the changed row irrelevant, so the expected
    // text has the usual member order for all four.
    for (const JobEvent& event : store_->list_events(job.id)) expected += event_stream_message(event);
    Reply reply = get("/api/v1/jobs/" + job.id.str() + "/events/stream?follow=false");
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, expected);
}

TEST_F(JobRoutes, LastEventIdTable) {
    Job job = job_through(SUCCEEDED);  // six events, terminal: the stream ends by itself
    struct Case {
        // No value means that the header is not sent at all, which differs from sending "0"
        // although both give the whole stream.
        std::optional<std::string> last_event_id;
        std::string query;
        int status;
        std::vector<std::string> ids;
    };
    // With both a header and a query cursor the larger one counts: 5 with 2 and 2 with 5 both
    // leave event 6. Leading zeros are accepted, so "0006" means 6 and nothing remains. The
    // largest signed 64-bit number is a valid cursor, and one more is refused with 400.
    const std::vector<Case> cases = {
        {std::nullopt, "", 200, {"1", "2", "3", "4", "5", "6"}},
        {"5", "?after_sequence=2", 200, {"6"}},
        {"2", "?after_sequence=5", 200, {"6"}},
        {"0", "", 200, {"1", "2", "3", "4", "5", "6"}},
        {"0006", "", 200, {}},
        {"9223372036854775807", "", 200, {}},
        {"9223372036854775808", "", 400, {}},
        {"-1", "", 400, {}},
        {"five", "", 400, {}},
        {"5.0", "", 400, {}},
        {"+5", "", 400, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last_event_id.value_or("(none)") + c.query);
        auto headers = testing::auth();
        if (c.last_event_id) headers.emplace_back("Last-Event-ID", *c.last_event_id);
        Reply reply = get("/api/v1/jobs/" + job.id.str() + "/events/stream" + c.query, headers);
        ASSERT_EQ(reply.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(reply.body, R"({"detail":"Last-Event-ID must be a non-negative event sequence."})");
            // A refusal has no events in its body, so the stream checks below do not apply to it.
            continue;
        }
        EXPECT_EQ(stream_ids(reply.body), c.ids);
        // The job is already terminal, so the stream ends after its events without a keep-alive,
        // even though the request did not switch following off.
        EXPECT_THAT(reply.body, Not(HasSubstr("keepalive")));
    }
}

// Every piece a stream hands out until it ends, read on a loop of its own.
std::vector<std::string> pieces_of(std::shared_ptr<JobEventStream> stream) {
    std::vector<std::string> pieces;
    asio::io_context io;
    // The stream and the output list are passed as parameters and not captured, because the lambda
    // is a temporary that is gone before the coroutine runs. The shared pointer is copied into the
    // coroutine's frame and keeps the stream alive; the list is a local that outlives the loop.
    asio::co_spawn(
        io,
        [](std::shared_ptr<JobEventStream> s, std::vector<std::string>& out) -> asio::awaitable<void> {
            while (std::optional<std::string> piece = co_await s->next()) out.push_back(*piece);
        }(stream, pieces),
        asio::detached);
    // Returns once the loop has no work left, which is when next() has given its empty value and
    // the coroutine has ended. The list is therefore complete when it is returned.
    io.run();
    return pieces;
}

// A source whose first state read finds the job terminal only after its
// terminal event was appended, which is the window between a round's two
// reads: the event must still be sent before the stream ends.
TEST(JobEventStreamRounds, TerminalEventAppendedBetweenReadsIsDelivered) {
    // Declared before the store so that it is destroyed after it: the directory must not go while
    // the database in it is still open.
    quvela::testing::TempDir dir;
    persistence::SQLiteRepository store(dir / "quvela.db");
    RunSpec spec;
    spec.project_id = Uuid::random_v4();
    spec.workflow_id = "basic_md";
    spec.workflow_version = "1.0.0";
    Job job = store.create_job(build(spec));
    for (JobState s : {validating, staging, submitted, running}) {
        persistence::TransitionOptions options;
        options.event_kind = "state";
        store.transition_job(job.id, s, options);
    }
    // Counts the reads of the job's state, so that the change can be placed exactly inside the
    // second one without any dependence on timing.
    int reads = 0;
    EventStreamSource source{
        [&](const Nat& after) { return store.list_events(job.id, after); },
        [&]() -> std::optional<Job> {
            // The first state read sees a running job. During the second, events 5 and 6 are
            // appended before the state is returned, so events fetched earlier in that round
            // cannot include them although the state now says succeeded.
            if (++reads == 2) {
                for (JobState s : {finalizing, succeeded}) {
                    persistence::TransitionOptions options;
                    options.event_kind = "state";
                    options.event_message = "Reached " + std::string(to_text(s)) + ".";
                    store.transition_job(job.id, s, options);
                }
            }
            // Read after the transitions above, so the second call already reports the terminal
            // state.
            return store.get_job(job.id);
        },
    };
    const std::vector<std::string> pieces =
        pieces_of(std::make_shared<JobEventStream>(std::move(source), Nat(), true, 5ms));
    // One piece carries events 1 to 4 and a keep-alive, since the job was still running. The other
    // carries 5 and 6 and no keep-alive, since nothing comes after it. Ending on the terminal
    // state without looking for further events would lose the second piece.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(stream_ids(pieces[0]), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_THAT(pieces[0], ::testing::EndsWith(std::string(KEEPALIVE_MESSAGE)));
    EXPECT_EQ(stream_ids(pieces[1]), (std::vector<std::string>{"5", "6"}));
    EXPECT_THAT(pieces[1], HasSubstr("\"message\": \"Reached succeeded.\""));
    EXPECT_THAT(pieces[1], Not(HasSubstr("keepalive")));
}

// A long log goes out in rounds of bounded size, every event once, in order,
// also when the end is seen while a round is full.
TEST_F(JobRoutes, ALongLogIsStreamedInBoundedRounds) {
    Job job = job_through(RUNNING);  // four events
    // Three full rounds and seven events more, so the stream needs several rounds and the last
    // events do not fill one.
    const std::size_t total = 3 * EVENT_STREAM_ROUND + 7;
    for (std::size_t i = 4; i < total; ++i)
        store_->append_event({.job_id = job.id, .kind = "provider_stdout", .message = "line " + std::to_string(i)});
    Reply whole = get("/api/v1/jobs/" + job.id.str() + "/events/stream?follow=false");
    ASSERT_EQ(whole.status, 200);
    std::vector<std::string> ids = stream_ids(whole.body);
    ASSERT_EQ(ids.size(), total);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(ids[i], std::to_string(i + 1));

    // The same log read directly from the stream object, because the HTTP answer joins the pieces
    // and no longer shows where one ended.
    EventStreamSource source{
        [&](const Nat& after) {
            // The limit is what bounds a round: at most EVENT_STREAM_ROUND events come back per
            // read, and the cursor passed in makes the next read go on from there.
            return store_->list_events(job.id, after, static_cast<std::int64_t>(EVENT_STREAM_ROUND));
        },
        [&]() -> std::optional<Job> { return store_->get_job(job.id); },
    };
    const std::vector<std::string> pieces =
        pieces_of(std::make_shared<JobEventStream>(std::move(source), Nat(), false, 5ms));
    std::size_t seen = 0;
    for (const std::string& piece : pieces) {
        const std::size_t count = stream_ids(piece).size();
        // The bound leaves room for two full reads in one piece. More than that would mean that
        // the log was gathered in memory instead of being sent in parts.
        EXPECT_LE(count, 2 * EVENT_STREAM_ROUND);
        seen += count;
    }
    // Together with the bound on each piece, the sum shows that the limit dropped nothing and
    // repeated nothing. The order of the events was checked on the HTTP answer above.
    EXPECT_EQ(seen, total);
    EXPECT_GE(pieces.size(), 3u);
}

// A written round's memory holds the next round's text, and the streams
// after it take it up: each stream still carries its own events only, once
// and in order, whatever the stream before it left in that memory.
TEST_F(JobRoutes, StreamsReadOneAfterAnotherCarryOnlyTheirOwnEvents) {
    Job job = job_through(RUNNING);  // four events
    const std::size_t total = 2 * EVENT_STREAM_ROUND + 5;
    for (std::size_t i = 4; i < total; ++i)
        store_->append_event({.job_id = job.id, .kind = "provider_stdout", .message = "line " + std::to_string(i)});
    const std::string stream = "/api/v1/jobs/" + job.id.str() + "/events/stream?follow=false";
    // Both ends are included, so ids_from(3, 5) gives 3, 4 and 5. When first is one more than last
    // the loop does not run and the list is empty, which is what a cursor at the final event
    // needs.
    auto ids_from = [](std::size_t first, std::size_t last) {
        std::vector<std::string> ids;
        for (std::size_t i = first; i <= last; ++i) ids.push_back(std::to_string(i));
        return ids;
    };
    const Reply whole = get(stream);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(stream_ids(whole.body), ids_from(1, total));
    // The lengths are mixed on purpose. After the whole log come a stream of 2 events, one of
    // EVENT_STREAM_ROUND + 2, the whole log again and an empty one, so short streams follow longer
    // ones and text left over from those would show up.
    for (std::size_t after : {total - 2, EVENT_STREAM_ROUND + 3, std::size_t{0}, total}) {
        const Reply part = get(stream + "&after_sequence=" + std::to_string(after));
        ASSERT_EQ(part.status, 200);
        EXPECT_EQ(stream_ids(part.body), ids_from(after + 1, total)) << "after " << after;
        if (after == 0) EXPECT_EQ(part.body, whole.body);
    }
}

TEST_F(JobRoutes, FollowingStreamEndsWithTheTerminalEvent) {
    Job job = job_through(RUNNING);
    // The request does not return until the stream ends, so it needs a thread of its own. The
    // async policy is given because the default one may put off the call until pending.get(),
    // after the job has already finished.
    auto pending = std::async(std::launch::async, [&] { return get("/api/v1/jobs/" + job.id.str() + "/events/stream"); });
    // Gives the stream time to send the four existing events and begin waiting. The keep-alive
    // expected below comes from this period, in which the job is still running.
    std::this_thread::sleep_for(300ms);
    for (JobState s : {finalizing, succeeded}) {
        persistence::TransitionOptions options;
        options.event_kind = "state";
        options.event_message = "Now " + std::string(to_text(s)) + ".";
        store_->transition_job(job.id, s, options);
    }
    Reply reply = pending.get();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(stream_ids(reply.body), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_THAT(reply.body, HasSubstr(std::string(KEEPALIVE_MESSAGE)));
    // The end of the body is fixed down to the closing blank line, so a keep-alive or another
    // event after the terminal one would fail here. The time is taken from the stored event
    // because it is not known beforehand.
    EXPECT_THAT(reply.body, ::testing::EndsWith("\"message\": \"Now succeeded.\", \"provider_payload\": {}, "
                                                "\"created_at\": \"" +
                                                store_->list_events(job.id).back().created_at.isoformat() + "\"}\n\n"));
}

TEST_F(JobRoutes, HundredStreamsHeldWhileLivenessAnswers) {
    Job job = job_through(RUNNING);
    std::vector<int> sockets;
    for (int i = 0; i < 100; ++i) {
        int fd = testing::connect_loopback(port_);
        ASSERT_GE(fd, 0);
        // The request is written by hand on a raw socket, because the ordinary get waits for the
        // end of the answer and this job stays running.
        testing::send_all(fd, "GET /api/v1/jobs/" + job.id.str() +
                                  "/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                  testing::TEST_TOKEN + "\r\n\r\n");
        sockets.push_back(fd);
    }
    // Every stream is open: each has sent its first round and keep-alive.
    for (int fd : sockets) {
        std::string seen;
        char buffer[4096];
        // A keep-alive follows the first round, so seeing it means the stream has sent its events
        // and is now waiting. The bytes are gathered over several reads because the word may be
        // split between two of them.
        while (seen.find("keepalive") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_THAT(seen, ::testing::StartsWith("HTTP/1.1 200"));
    }
    // The clock starts when all hundred streams are known to be open, so the time measured is that
    // of the liveness request alone.
    auto started = std::chrono::steady_clock::now();
    Reply live = get("/api/v1/health/live");
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(live.status, 200);
    // A loose bound: the loop is not held by the streams' waits.
    EXPECT_LT(waited, 5s);
    // No terminal event is ever written for this job, so the client ends the streams by closing
    // its side.
    for (int fd : sockets) ::close(fd);
}

// ------------------------------------------------------ submit, cancel, retry

std::string profile_body(const ComputeProfile& profile) {
    return R"({"profile_id":")" + profile.id.str() + R"("})";
}

TEST_F(JobRoutes, SubmitTwiceWithTheSameAndWithAnotherProfile) {
    ComputeProfile mine = local_profile("mine");
    ComputeProfile other = local_profile("other");
    Job job = job_through({});
    const std::string path = "/api/v1/jobs/" + job.id.str() + "/submit";

    Reply first = post(path, profile_body(mine));
    ASSERT_EQ(first.status, 200) << first.body;
    Json submitted = parse_json(first.body);
    EXPECT_EQ(submitted.find("state")->as_string(), "validating");
    EXPECT_EQ(submitted.find("target_profile_id")->as_string(), mine.id.str());
    std::vector<JobEvent> events = store_->list_events(job.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Submission accepted for validation.");

    // Sending the same submission again succeeds but changes nothing: the update time is the one
    // from the first answer and there is still a single event. A client that lost the first answer
    // can therefore repeat the request.
    Reply again = post(path, profile_body(mine));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(parse_json(again.body).find("updated_at")->as_string(), submitted.find("updated_at")->as_string());
    EXPECT_EQ(store_->list_events(job.id).size(), 1u);

    // The job keeps the profile of its first submission. Naming another is a conflict, not a
    // silent move to that target.
    Reply elsewhere = post(path, profile_body(other));
    EXPECT_EQ(elsewhere.status, 409);
    EXPECT_EQ(elsewhere.body, R"({"detail":"Job is already assigned to another compute profile."})");
}

TEST_F(JobRoutes, SubmitRefusals) {
    ComputeProfile mine = local_profile();
    ComputeProfile custom;
    custom.name = "site wrapper";
    custom.backend_type = ComputeBackendType::custom;
    custom = build(custom);
    store_->save_compute_profile(custom);

    Job draft = job_through({});
    Reply unknown = post("/api/v1/jobs/" + draft.id.str() + "/submit", R"({"profile_id":")" + Uuid::random_v4().str() + R"("})");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Compute profile not found."})");
    Reply reviewed = post("/api/v1/jobs/" + draft.id.str() + "/submit", profile_body(custom));
    EXPECT_EQ(reviewed.status, 409);
    EXPECT_THAT(reviewed.body, HasSubstr("Custom-site submissions require an exact destination review."));
    // Checked after both refusals, an unknown profile and a custom site, so neither of them moved
    // the job on.
    EXPECT_EQ(store_->get_job(draft.id)->state, JobState::draft);

    // The job is submitted to the profile it already has, so the refusal can only be about its
    // failed state and not about being assigned elsewhere.
    Job failed_job = job_through({validating, failed}, ExecutionMode::demo, mine.id);
    Reply terminal = post("/api/v1/jobs/" + failed_job.id.str() + "/submit", profile_body(mine));
    EXPECT_EQ(terminal.status, 409);
    EXPECT_EQ(terminal.body, R"({"detail":"Cannot submit a failed job."})");
    // The profile is required by submit, so an empty object is bad input. Retry, in contrast,
    // accepts one.
    EXPECT_EQ(post("/api/v1/jobs/" + draft.id.str() + "/submit", R"({})").status, 422);
}

TEST_F(JobRoutes, CancelTable) {
    ComputeProfile mine = local_profile();
    struct Case {
        std::vector<JobState> path;
        JobState answered;
        std::vector<std::string> new_messages;
    };
    // A draft is canceled at once with one event. A validating job is canceled in the same request
    // but records two, the request and its completion. A running job stops at canceling until the
    // backend confirms. A job already canceling or finished is answered with its present state and
    // gains no event.
    const std::vector<Case> cases = {
        {{}, canceled, {"Canceled before submission."}},
        {{validating},
         canceled,
         {"Cancellation requested before provider submission.", "Canceled before provider submission."}},
        {RUNNING, canceling, {"Cancellation requested; awaiting backend confirmation."}},
        {{validating, staging, submitted, running, canceling}, canceling, {}},
        {SUCCEEDED, succeeded, {}},
    };
    for (const Case& c : cases) {
        Job job = job_through(c.path, ExecutionMode::demo, mine.id);
        SCOPED_TRACE(std::string(to_text(job.state)));
        // Separates the events of the walk from those of the request. For the running job this is
        // 4, so the message at index 4 is the one the cancel added.
        std::size_t before = store_->list_events(job.id).size();
        Reply reply = post("/api/v1/jobs/" + job.id.str() + "/cancel");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(parse_json(reply.body).find("state")->as_string(), to_text(c.answered));
        std::vector<JobEvent> events = store_->list_events(job.id);
        std::vector<std::string> added;
        for (std::size_t i = before; i < events.size(); ++i) added.push_back(events[i].message);
        EXPECT_EQ(added, c.new_messages);
    }
}

TEST_F(JobRoutes, RetryReopensOnlyFailedOrCanceledJobs) {
    ComputeProfile mine = local_profile("mine");
    ComputeProfile other = local_profile("other");
    Job running_job = job_through(RUNNING, ExecutionMode::demo, mine.id);
    Reply refused = post("/api/v1/jobs/" + running_job.id.str() + "/retry", "{}");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body, R"({"detail":"only failed or canceled jobs can retry, not running"})");

    // This job was given a profile before it failed, so an empty body is enough: the retry goes to
    // the same target.
    Job failed_job = job_through({validating, failed}, ExecutionMode::demo, mine.id);
    Reply reopened = post("/api/v1/jobs/" + failed_job.id.str() + "/retry", "{}");
    ASSERT_EQ(reopened.status, 200) << reopened.body;
    EXPECT_EQ(parse_json(reopened.body).find("state")->as_string(), "validating");
    JobEvent last = store_->list_events(failed_job.id).back();
    EXPECT_EQ(last.kind, "retry");
    EXPECT_EQ(last.message, "Retry requested; a new attempt will be created.");

    // Canceled straight from draft, this job has no profile. A null in the body adds none, so the
    // retry is refused, and the job stays canceled for the request that follows with a profile.
    Job canceled_job = job_through({canceled});
    Reply without_profile = post("/api/v1/jobs/" + canceled_job.id.str() + "/retry", R"({"profile_id":null})");
    EXPECT_EQ(without_profile.status, 409);
    EXPECT_EQ(without_profile.body, R"({"detail":"retry requires a compute profile"})");
    Reply moved = post("/api/v1/jobs/" + canceled_job.id.str() + "/retry", profile_body(other));
    ASSERT_EQ(moved.status, 200);
    EXPECT_EQ(parse_json(moved.body).find("target_profile_id")->as_string(), other.id.str());
    // The job has been reopened by now and could not be retried for that reason either. The 404
    // shows that the unknown profile is reported first.
    EXPECT_EQ(post("/api/v1/jobs/" + canceled_job.id.str() + "/retry",
                   R"({"profile_id":")" + Uuid::random_v4().str() + R"("})")
                  .status,
              404);
}

// A retry meets the check its first submission met: on this computer, which
// reports no GPU, a real run asking for one is refused with the sentence that
// names the request, and the job stays failed.
TEST_F(JobRoutes, RetryOfARealRunAskingForAGpuThisComputerLacksIsRefused) {
    ComputeProfile mine = local_profile("mine");
    Reply discovered = get("/api/v1/compute-profiles/" + mine.id.str() + "/capabilities");
    ASSERT_EQ(discovered.status, 200) << discovered.body;
    // The refusal below depends on the machine that runs the test, so the test stops here with an
    // explanation if an accelerator is reported.
    ASSERT_TRUE(parse_json(discovered.body).find("accelerators")->as_array().empty())
        << "the case needs a computer without an accelerator";
    // Goes through validating so that the profile is attached before the failure, which lets the
    // retries below send an empty body. The two jobs made this way differ just in the number of
    // GPUs they ask for.
    const auto failed_real_job = [&](std::int64_t gpus) {
        RunSpec spec = run_spec(ExecutionMode::real);
        spec.workflow_id = "protein.basic_md";
        spec.resources.gpus = gpus;
        Job job = store_->create_job(build(spec));
        persistence::TransitionOptions options;
        options.target_profile_id = mine.id;
        store_->transition_job(job.id, validating, options);
        return store_->transition_job(job.id, failed, {});
    };
    Job asks_gpu = failed_real_job(1);
    Reply refused = post("/api/v1/jobs/" + asks_gpu.id.str() + "/retry", "{}");
    EXPECT_EQ(refused.status, 409);
    // Copied out of the parsed document, because that document is a temporary and is gone at the
    // end of this statement; a pointer to its member would be left dangling.
    Json detail = *parse_json(refused.body).find("detail");
    EXPECT_EQ(detail.find("message")->as_string(),
              "This run requests 1 GPU, but this computer reports no GPU. Set GPUs to 0 to run on its CPU cores, or "
              "choose a compute target with a GPU.");
    EXPECT_EQ(detail.find("environment_preflight")->find("can_launch")->as_bool(), false);
    EXPECT_EQ(store_->get_job(asks_gpu.id)->state, failed);

    // Without the request nothing about a GPU stands in the way.
    Job cpu_only = failed_real_job(0);
    Reply retried = post("/api/v1/jobs/" + cpu_only.id.str() + "/retry", "{}");
    // Only the wording is checked and not the status, since a real run may still be refused here
    // for software this computer lacks.
    EXPECT_THAT(retried.body, Not(HasSubstr("GPU")));
}

// ---------------------------------------------------------------- download

struct Stored {
    Job job;
    Artifact artifact;
};

class Download : public RouteTest {
protected:
    // The base class goes first because the store and the directories come from it. The job and
    // the profile are then made before the attempt that ties them together, and the artifacts
    // saved later belong to that attempt.
    void SetUp() override {
        RouteTest::SetUp();
        profile_ = local_profile();
        job_ = job_through(SUCCEEDED, ExecutionMode::demo, profile_.id);
        attempt_ = attempt(job_, profile_);
    }

    // Creates the directories on the way and replaces a file that is already there, which some
    // cases use to alter a saved one. The stream is closed within its statement, so the bytes can
    // be read as soon as this returns.
    std::filesystem::path write(const std::filesystem::path& path, const std::string& content) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The size and digest come from the content passed in and not from the file at the path. A
    // record can therefore be saved for a file that is missing, is no regular file or holds
    // something else. A given uri takes the place of the one built from the path.
    Artifact save(const std::string& logical_name, const std::filesystem::path& path, const std::string& content,
                  ArtifactSyncState sync = ArtifactSyncState::verified, std::optional<std::string> uri = {}) {
        Artifact a;
        a.job_id = job_.id;
        a.attempt_id = attempt_.id;
        // Names are unique within an attempt.
        a.logical_name = "case-" + std::to_string(++saved_) + "/" + logical_name;
        a.artifact_type = "report";
        a.media_type = "text/plain";
        a.size_bytes = static_cast<std::int64_t>(content.size());
        a.sha256 = sha256_of(content);
        a.local_uri = uri ? *uri : "file://" + path.string();
        a.sync_state = sync;
        a = build(a);
        store_->save_artifact(a);
        return a;
    }

    // The content goes through a temporary file because sha256_file works on a path. The file lies
    // outside the artifact root and is removed before the digest is returned.
    std::string sha256_of(const std::string& content) {
        auto path = data_ / "digest.tmp";
        write(path, content);
        std::string digest = sha256_file(path);
        std::filesystem::remove(path);
        return digest;
    }

    Reply download(const Artifact& a) {
        return get("/api/v1/jobs/" + job_.id.str() + "/artifacts/" + a.id.str() + "/download");
    }

    // Starts from zero in each test, since the framework builds a new fixture object for each of
    // them. The first artifact a test saves is thus named "case-1/...".
    int saved_ = 0;
    ComputeProfile profile_;
    Job job_;
    JobAttempt attempt_;
};

TEST_F(Download, VerifiedFileIsSentWithItsHeaders) {
    // The 17 bytes past three mebibytes make the last part of the file an odd size, so a sender
    // that worked in whole blocks would lose or pad the end.
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The second term makes neighbouring 4096-byte blocks differ. Since 4096 times 7 is a multiple
    // of 256, the first term alone would begin each block with 0; with the second, block 0 begins
    // with 0 and block 1 with 1, so a swapped or repeated block is noticed.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    auto path = write(artifact_root() / "run" / "outputs" / "trajectory.bin", content);
    Artifact a = save("outputs/trajectory.bin", path, content);
    Reply reply = download(a);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), content.size());
    // Compared as a plain condition so that a failure does not print megabytes of binary data. The
    // size was compared just before, where the numbers are worth seeing.
    EXPECT_TRUE(reply.body == content);
    EXPECT_EQ(reply.header("content-type"), "text/plain");
    // The file name is the last part of the logical name: "case-1/outputs/trajectory.bin" becomes
    // "trajectory.bin", with no directory reaching the client.
    EXPECT_EQ(reply.header("content-disposition"), "attachment; filename=\"trajectory.bin\"");
    EXPECT_EQ(a.logical_name, "case-1/outputs/trajectory.bin");
    // These headers stop a browser from guessing another type for the file, from running it as an
    // active page and from letting other origins embed it. They matter because the content was
    // produced by a job and not by the application.
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("content-security-policy"),
              "sandbox; default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(reply.header("cross-origin-resource-policy"), "same-origin");

    Json views = body_json(get("/api/v1/jobs/" + job_.id.str() + "/artifacts"));
    ASSERT_EQ(views.as_array().size(), 1u);
    EXPECT_EQ(views.as_array()[0].find("execution_mode")->as_string(), "demo");
    EXPECT_EQ(views.as_array()[0].find("scientific_evidence")->as_bool(), false);
}

TEST_F(Download, RefusalTable) {
    const std::string content = "energy 1.25\n";
    // This file and the next hold exactly the recorded bytes, so a refusal that concerns one of
    // them comes from its place or its record and not from a wrong checksum.
    auto outside = write(data_ / "elsewhere" / "result.txt", content);
    auto inside = write(artifact_root() / "kept.txt", content);

    struct Case {
        std::string name;
        // The record and its file are made when the case runs and not when the table is built, so
        // a case can also alter or remove the file between saving the record and the download.
        std::function<Artifact()> make;
        int status;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"tampered",
         [&] {
             auto p = write(artifact_root() / "tampered.txt", content);
             Artifact a = save("tampered.txt", p, content);
             // Both texts are 12 bytes long, so the size still agrees and the change can be found
             // only by computing the digest again.
             write(p, "energy 9.99\n");
             return a;
         },
         409, "Artifact no longer matches its verified checksum."},
        {"grown",
         [&] {
             auto p = write(artifact_root() / "grown.txt", content);
             Artifact a = save("grown.txt", p, content);
             // Here the beginning of the file still matches. Reading no further than the recorded
             // size would miss the added bytes.
             write(p, content + "extra");
             return a;
         },
         409, "Artifact no longer matches its verified checksum."},
        {"removed",
         [&] {
             auto p = write(artifact_root() / "removed.txt", content);
             Artifact a = save("removed.txt", p, content);
             std::filesystem::remove(p);
             return a;
         },
         410, "Artifact file is no longer available."},
        {"directory",
         [&] {
             std::filesystem::create_directories(artifact_root() / "a-directory");
             return save("a-directory", artifact_root() / "a-directory", content);
         },
         410, "Artifact file is no longer available."},
        {"fifo",
         [&] {
             // Opening a pipe for reading normally waits until somebody opens it for writing, and
             // nobody does here. Getting an answer at all shows that the route does not block on
             // it.
             auto p = artifact_root() / "pipe";
             ::mkfifo(p.c_str(), 0600);
             return save("pipe", p, content);
         },
         410, "Artifact file is no longer available."},
        {"link inside the root",
         [&] {
             auto link = artifact_root() / "link.txt";
             // The link leads to a file inside the root whose bytes match the record, and it is
             // still refused: links are not followed even when their target would be acceptable.
             std::filesystem::create_symlink(inside, link);
             return save("link.txt", link, content);
         },
         409, "Artifact path is unsafe."},
        {"linked directory leading outside",
         [&] {
             // The last part of this path is a regular file and the link is a directory above it,
             // so looking at the final name alone would not notice that the path leaves the root.
             std::filesystem::create_directory_symlink(outside.parent_path(), artifact_root() / "linked-dir");
             return save("result.txt", artifact_root() / "linked-dir" / "result.txt", content);
         },
         409, "Artifact path is unsafe."},
        {"outside the root", [&] { return save("result.txt", outside, content); }, 409, "Artifact path is unsafe."},
        {"dot-dot out of the root",
         [&] { return save("result.txt", artifact_root() / ".." / "elsewhere" / "result.txt", content); }, 409,
         "Artifact path is unsafe."},
        {"not verified", [&] { return save("kept.txt", inside, content, ArtifactSyncState::partial); }, 409,
         "Artifact is not locally available and checksum verified."},
        {"remote location",
         [&] { return save("kept.txt", inside, content, ArtifactSyncState::verified, "s3://bucket/kept.txt"); }, 409,
         "Artifact does not have a local file location."},
        {"file URI with a host",
         [&] { return save("kept.txt", inside, content, ArtifactSyncState::verified, "file://server" + inside.string()); },
         409, "Artifact does not have a safe local file location."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Artifact a = c.make();
        Reply reply = download(a);
        EXPECT_EQ(reply.status, c.status);
        // The whole body is compared, so an answer that also gave away a path or another detail
        // would fail.
        EXPECT_EQ(reply.body, write_json(Json::object({{"detail", Json(c.detail)}}), JsonFormat::compact_utf8()));
    }

    // The digest is compared without regard to letter case.
    Artifact upper = save("kept.txt", inside, content);
    std::string digest = upper.sha256;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The changed copy is saved as a second artifact. It needs its own id, and another logical
    // name because names may not repeat within an attempt.
    upper.id = Uuid::random_v4();
    upper.logical_name = "upper/kept.txt";
    upper.sha256 = digest;
    store_->save_artifact(build(upper));
    EXPECT_EQ(download(upper).status, 200);

    // The job exists this time, so the answer names the artifact as what is missing.
    Reply unknown = get("/api/v1/jobs/" + job_.id.str() + "/artifacts/" + Uuid::random_v4().str() + "/download");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"detail":"Artifact not found."})");
}

// A verified file changed while it is being sent: cut short, or rewritten in
// place with bytes of the same length. The client must never receive a
// response it can take for the whole file.
TEST_F(Download, AFileChangedWhileItIsSentNeverArrivesWhole) {
    // That is 33554432 bytes, far more than the small window set below lets through, so most of
    // the file is still to be sent when it is changed.
    constexpr std::size_t SIZE = 32u << 20;
    std::string content(SIZE, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 8191);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    };
    // The first change leaves one mebibyte of the file, so the sender runs out of bytes. The
    // second keeps the length, so the sender can read to the end and has to notice the change in
    // another way.
    const Case cases[] = {
        {"cut short", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 1u << 20); }},
        {"rewritten in place",
         [](const std::filesystem::path& p) {
             // Opening for both reading and writing keeps the existing content; opening for
             // writing alone would empty the file and turn this case into the first one.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // The halfway point is 16 MiB into the file, well beyond the part the client has read
             // by then, and the eight bytes written there replace as many.
             f.seekp(static_cast<std::streamoff>(SIZE / 2));
             f << "tampered";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = write(artifact_root() / "changing" / (std::string(c.name) + ".bin"), content);
        const Artifact a = save("changing.bin", path, content);
        // A small receive window keeps most of the file unsent until the
        // client reads on.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connecting, because the size of the receive buffer influences the window that
        // is agreed when the connection is made.
        const int window = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // With "Connection: close" the end of the connection marks the end of the answer, which
        // the later read to the end depends on.
        testing::send_all(fd, "GET /api/v1/jobs/" + job_.id.str() + "/artifacts/" + a.id.str() +
                                  "/download HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                                  testing::TEST_TOKEN + "\r\n\r\n");
        std::string raw;
        char buffer[16384];
        // Waits for the complete headers and at least 256 KiB in total. By then the checksum test
        // has passed and the body is on its way, so the change falls into the sending and not into
        // the check before it.
        while (raw.find("\r\n\r\n") == std::string::npos || raw.size() < 256 * 1024) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(20ms);  // a later modification time than the check's
        c.change(path);
        // Reads on until the server closes the connection. This also makes room in the window, so
        // the server goes on to the part of the file that has changed.
        raw += testing::read_all(fd);
        ::close(fd);
        Reply reply = testing::parse_reply(raw);
        // The status was sent before the file changed and cannot be taken back. The failure can
        // only be shown by leaving the body unfinished, which is what the two branches below look
        // for.
        ASSERT_EQ(reply.status, 200);
        // Whole would be: every declared byte, or the last chunk.
        if (std::optional<std::string> length = reply.header("content-length")) {
            // The declared length is still that of the whole file, so a body with fewer bytes is
            // recognised by the client as cut off.
            EXPECT_EQ(*length, std::to_string(SIZE));
            EXPECT_LT(reply.body.size(), SIZE);
        } else {
            EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
            // A chunked body is complete once the chunk of length zero has arrived, so that ending
            // must be missing. The raw bytes are examined because the ending belongs to the
            // framing and not to the content.
            EXPECT_FALSE(raw.ends_with("\r\n0\r\n\r\n"));
        }
    }
}

}  // namespace
}  // namespace quvela::api

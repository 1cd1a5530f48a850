// The custom-site review routes against the real store, with a stand-in for
// the custom-site backend's stage planner and the bundle builder, and an
// injected clock for the 15-minute reservation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "api/submission_review_routes.hpp"
#include "persistence/repository.hpp"
#include "support/api/route_fixture.hpp"
#include "support/compute/unused_backend.hpp"
#include "workflows/compiler.hpp"
#include "workflows/registry.hpp"

namespace quvela::api {
namespace {

using testing::body_json;
using testing::detail_of;
using testing::ServedApp;

// Accepts every profile; nothing else of it is used by the review routes.
class AcceptingBackend : public compute::testing::UnusedBackend {
public:
    // The report stays default-constructed, with no finding added to it.
    asio::awaitable<compute::ValidationReport> validate_profile(domain::ComputeProfile) override {
        co_return compute::ValidationReport{};
    }
    // Only the profile id is filled in, which ties the snapshot to the profile that was asked
    // about; the rest keeps its defaults.
    asio::awaitable<domain::CapabilitySnapshot> discover_capabilities(domain::ComputeProfile profile) override {
        domain::CapabilitySnapshot snapshot;
        snapshot.profile_id = profile.id;
        co_return snapshot;
    }
};

// Gives canned answers, with switches that a test flips between requests. The switches are atomic
// and the discard list has a mutex because the blocking operations run on worker threads while the
// test runs on its own.
class FakeReviewer : public CustomSiteReviewer {
public:
    std::optional<CustomSubmissionReview> details(const domain::ComputeProfile& profile) override {
        CustomSubmissionReview review;
        review.profile_id = profile.id;
        review.ssh_target = "alice@hpc.example.org";
        review.remote_root = "/scratch/alice/quvela";
        // The angle brackets are literal text for display. plan_stage fills the same shape with
        // real ids, using f00d where the bundle fingerprint goes.
        review.remote_workspace_pattern = "/scratch/alice/quvela/<run-spec-id>/<attempt-id>-<bundle-fingerprint>";
        review.adapter_id = "site-wrapper";
        review.wrapper_version = "1.0";
        // 64 characters is the length of a SHA-256 digest in hex; the digit itself means nothing.
        review.wrapper_sha256 = std::string(64, 'c');
        review.wrapper_commands = {"probe", "submit", "status", "cancel"};
        return review;
    }
    compute::JobBundle build_bundle(const domain::RunSpec& run_spec) override {
        ++builds;
        // The message carries a path on purpose: the create test compares the whole reply detail,
        // which names the error type and nothing of this text.
        if (fail_build) throw FileError("disk full at /home/alice/secret");
        compute::JobBundle bundle;
        bundle.run_spec_id = run_spec.id;
        bundle.root = "/bundles/" + run_spec.id.str();
        bundle.manifest_path = bundle.root + "/manifest.json";
        // The digit is read anew on each build, so a test that sets it to b after a review makes
        // the rebuild at approval yield a different bundle identity.
        bundle.manifest_sha256 = std::string(64, manifest_digit.load());
        bundle.command.executable = "python3";
        bundle.command.arguments = {"entry.py"};
        return bundle;
    }
    // Nothing is removed from disk; the id is recorded so that tests can tell which run's bundle
    // was given up.
    void discard_bundle(const Uuid& run_spec_id) override {
        std::lock_guard lock(mutex);
        discarded.push_back(run_spec_id);
    }
    CustomSitePlan plan_stage(const compute::JobBundle& bundle, const domain::ComputeProfile&) override {
        // The attempt id must be set before this call, since it is dereferenced without a check.
        // build_bundle above leaves it empty, so the routes have to add the reserved id between
        // the two calls.
        return {"/scratch/alice/quvela/" + bundle.run_spec_id.str() + "/" + bundle.attempt_id->str() + "-f00d",
                std::string(64, 'e')};
    }

    std::atomic<int> builds{0};
    std::atomic<bool> fail_build{false};
    std::atomic<char> manifest_digit{'a'};
    std::mutex mutex;
    std::vector<Uuid> discarded;
};

Time start_time() { return Time::parse("2026-03-01T09:00:00+00:00"); }

// Each test gets its own store, clock and reviewer, with one project and one custom-site profile
// already saved. Requests go over the served routes, and the store is also read directly to see
// what they left behind.
class ReviewRoutes : public ::testing::Test {
protected:
    ReviewRoutes() {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a request names it as input.
        std::ofstream(input_ / "protein.pdb") << "ATOM\n";
        project_.name = "Sites";
        served_.store().save_project(project_);
        custom_.name = "site";
        custom_.backend_type = domain::ComputeBackendType::custom;
        // The built record replaces the draft before saving, so the fixture and the store hold the
        // same profile and custom_.id can be used in requests.
        custom_ = domain::build(custom_);
        served_.store().save_compute_profile(custom_);
    }

    // The profile is a parameter so that the same job can be posted for a custom, a local and an
    // unknown profile.
    std::string review_body(const Uuid& profile) const {
        return write_json(Json::object(
            {{"profile_id", profile.str()},
             {"job", Json::object({{"project_id", project_.id.str()},
                                   {"workflow_id", "protein.basic_md"},
                                   {"mode", "demo"},
                                   {"inputs", Json::array({Json::object(
                                                  {{"logical_name", "structure"},
                                                   {"uri", "file://" + (input_ / "protein.pdb").string()}})})}})}}));
    }
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns Json. After a failed creation the test therefore goes on with the
    // error reply's body.
    Json create_review() {
        testing::Reply reply = served_.post("/api/v1/submission-reviews/custom", review_body(custom_.id));
        EXPECT_EQ(reply.status, 201) << reply.body;
        return body_json(reply);
    }
    std::string approve_path(const Json& review) const {
        return "/api/v1/submission-reviews/" + review.at("review_id").as_string() + "/approve";
    }
    // Moves the time read by both the store and the routes. The cast widens before multiplying: 15
    // minutes is 900,000,000 microseconds, but from 36 minutes on the product would overflow a
    // 32-bit int.
    void advance_minutes(int minutes) { *now_ = now_->plus_micros(std::int64_t(minutes) * 60'000'000); }

    // Members are initialized in declaration order, and the initializer of served_ uses now_ and
    // reviewer_. Both must stay above it.
    quvela::testing::TempDir input_;
    std::shared_ptr<Time> now_ = std::make_shared<Time>(start_time());
    std::shared_ptr<FakeReviewer> reviewer_ = std::make_shared<FakeReviewer>();
    persistence::RepositoryOptions store_options() {
        persistence::RepositoryOptions options;
        auto now = now_;
        // Captures the shared pointer rather than the fixture, so the clock stays valid for as
        // long as the store keeps the function. Later changes to the time are seen because it is
        // read on each call.
        options.clock = [now] { return *now; };
        return options;
    }
    ServedApp served_{
        [this](Application& app) {
            auto now = now_;
            // The overload with an explicit reviewer and clock puts the fake and the movable time
            // in place of the application's own.
            register_submission_review_routes(app, reviewer_, [now] { return *now; });
        },
        store_options(),
        [](AppState& state) {
            // The custom type needs a backend of its own here, because the fake reviewer covers
            // only the review operations and not profile validation.
            state.backends[domain::ComputeBackendType::custom] = std::make_shared<AcceptingBackend>();
        }};
    domain::Project project_;
    domain::ComputeProfile custom_;
};

// Covers the summary, a successful review and the refusals. A successful review leaves a pending
// record holding the run specification, which is not yet stored as a run of its own.
TEST_F(ReviewRoutes, CreateShowsAndReservesThePlan) {
    testing::Reply summary = served_.get("/api/v1/compute-profiles/" + custom_.id.str() + "/submission-review");
    ASSERT_EQ(summary.status, 200) << summary.body;
    EXPECT_EQ(body_json(summary).at("ssh_target"), Json("alice@hpc.example.org"));
    EXPECT_EQ(body_json(summary).at("approval_required"), Json(true));

    Json review = create_review();
    // The clock stands at 09:00 and the reservation lasts 15 minutes, hence 09:15.
    EXPECT_EQ(review.at("expires_at"), Json("2026-03-01T09:15:00+00:00"));
    EXPECT_EQ(review.at("manifest_sha256"), Json(std::string(64, 'a')));
    // The path ends with the attempt id from the reply, which shows that the plan was made with
    // the reserved id.
    EXPECT_THAT(review.at("remote_path").as_string(), ::testing::EndsWith(review.at("attempt_id").as_string() + "-f00d"));
    auto stored = served_.store().get_submission_review(Uuid::parse(review.at("review_id").as_string()).value());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, persistence::ReviewStatus::pending);
    EXPECT_EQ(stored->run_spec.id.str(), review.at("run_spec_id").as_string());
    // Nothing of the run is stored before approval.
    EXPECT_FALSE(served_.store().get_run_spec(stored->run_spec.id));
    EXPECT_TRUE(served_.store().list_jobs().empty());

    // Both routes refuse a profile that is not a custom site with 409, each in its own words,
    // while an unknown profile id gives 404.
    domain::ComputeProfile local;
    local.name = "local";
    local = domain::build(local);
    served_.store().save_compute_profile(local);
    testing::Reply not_custom = served_.post("/api/v1/submission-reviews/custom", review_body(local.id));
    EXPECT_EQ(not_custom.status, 409);
    EXPECT_EQ(detail_of(not_custom), Json("Exact submission review is available only for custom sites."));
    testing::Reply summary_local = served_.get("/api/v1/compute-profiles/" + local.id.str() + "/submission-review");
    EXPECT_EQ(summary_local.status, 409);
    EXPECT_EQ(detail_of(summary_local), Json("Submission review is required only for custom-site profiles."));
    EXPECT_EQ(served_.post("/api/v1/submission-reviews/custom", review_body(Uuid::random_v4())).status, 404);

    // Set last, since every later build in this test would fail as well.
    reviewer_->fail_build = true;
    testing::Reply broken = served_.post("/api/v1/submission-reviews/custom", review_body(custom_.id));
    EXPECT_EQ(broken.status, 422);
    EXPECT_EQ(detail_of(broken), Json("Run bundle could not be prepared for review (FileError)."));
}

// Approval can be repeated: both requests answer 201 and name the same job, so a double click or a
// retry does not start the run twice.
TEST_F(ReviewRoutes, TwoConcurrentApprovalsCreateOneJob) {
    Json review = create_review();
    testing::Reply first, second;
    // Each thread writes only its own reply, and both are joined before either reply is read.
    std::thread a([&] { first = served_.post(approve_path(review)); });
    std::thread b([&] { second = served_.post(approve_path(review)); });
    a.join();
    b.join();
    ASSERT_EQ(first.status, 201) << first.body;
    ASSERT_EQ(second.status, 201) << second.body;
    EXPECT_EQ(body_json(first).at("job").at("id"), body_json(second).at("job").at("id"));
    EXPECT_EQ(body_json(first).at("job").at("state"), Json("validating"));
    EXPECT_EQ(body_json(first).at("run_spec").at("id"), review.at("run_spec_id"));
    EXPECT_EQ(served_.store().list_jobs().size(), 1u);
    Uuid job_id = Uuid::parse(body_json(first).at("job").at("id").as_string()).value();
    auto attempts = served_.store().list_attempts(job_id);
    ASSERT_EQ(attempts.size(), 1u);
    // The first attempt takes the id reserved at review, the one the reviewed remote path was
    // built from.
    EXPECT_EQ(attempts[0].id.str(), review.at("attempt_id").as_string());

    // An approved review keeps its bundle and cannot be discarded.
    testing::Reply discard = served_.del("/api/v1/submission-reviews/" + review.at("review_id").as_string());
    EXPECT_EQ(discard.status, 409);
    EXPECT_EQ(detail_of(discard), Json("An approved submission cannot be discarded."));
    EXPECT_TRUE(reviewer_->discarded.empty());
}

// Discarding can be repeated too, with 204 both times. The review record remains, so a later
// approval gets 409 for a canceled review, whereas an id that never existed gets 404.
TEST_F(ReviewRoutes, DiscardCancelsAndRemovesTheBundle) {
    Json review = create_review();
    const std::string path = "/api/v1/submission-reviews/" + review.at("review_id").as_string();
    EXPECT_EQ(served_.del(path).status, 204);
    EXPECT_EQ(served_.del(path).status, 204);
    // Checks for at least one entry, not exactly one, so the test leaves open whether the second
    // request discards the bundle again.
    ASSERT_FALSE(reviewer_->discarded.empty());
    EXPECT_EQ(reviewer_->discarded[0].str(), review.at("run_spec_id").as_string());
    testing::Reply approve = served_.post(approve_path(review));
    EXPECT_EQ(approve.status, 409);
    EXPECT_EQ(detail_of(approve), Json("Submission review is canceled."));
    testing::Reply unknown = served_.del("/api/v1/submission-reviews/" + Uuid::random_v4().str());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), Json("Submission review not found."));
    EXPECT_EQ(served_.post("/api/v1/submission-reviews/" + Uuid::random_v4().str() + "/approve").status, 404);
}

// Uses two reviews: one is approved too late, the other is left alone until a new review sweeps it
// up.
TEST_F(ReviewRoutes, ExpiryAfterFifteenMinutes) {
    Json late = create_review();
    Json forgotten = create_review();
    // Lands exactly on expires_at, 09:15, so the test fixes the boundary: the reservation is
    // already over at that instant.
    advance_minutes(15);
    testing::Reply approve = served_.post(approve_path(late));
    EXPECT_EQ(approve.status, 409);
    EXPECT_EQ(detail_of(approve), Json("submission review expired"));
    EXPECT_TRUE(served_.store().list_jobs().empty());

    // The next review expires the forgotten one and discards its bundle.
    create_review();
    auto stored = served_.store().get_submission_review(Uuid::parse(forgotten.at("review_id").as_string()).value());
    EXPECT_EQ(stored->status, persistence::ReviewStatus::expired);
    std::vector<std::string> discarded;
    for (const Uuid& id : reviewer_->discarded) discarded.push_back(id.str());
    // Looks for the forgotten run among the discards without fixing their number or order, since
    // the late review's bundle may be there too.
    EXPECT_THAT(discarded, ::testing::Contains(forgotten.at("run_spec_id").as_string()));
    // A second try at the late review is refused by its status, in the same form as for a canceled
    // one, while the first try above was refused for passing the deadline.
    EXPECT_EQ(detail_of(served_.post(approve_path(late))), Json("Submission review is expired."));
}

TEST_F(ReviewRoutes, ChangesBetweenReviewAndApprovalCreateNoJob) {
    Json rebuilt = create_review();
    // Approval builds the bundle again, now with a manifest digest of 64 b's where the review had
    // recorded a's.
    reviewer_->manifest_digit = 'b';
    testing::Reply moved = served_.post(approve_path(rebuilt));
    EXPECT_EQ(moved.status, 409);
    EXPECT_EQ(detail_of(moved), Json("Reviewed bundle identity no longer matches the reserved path."));
    // Restored before the next review, so that the profile change is the only difference left to
    // cause the second refusal.
    reviewer_->manifest_digit = 'a';

    Json review = create_review();
    // The copy keeps the id, so the store replaces the reviewed profile. Even a new display name
    // counts as a change.
    domain::ComputeProfile changed = custom_;
    changed.name = "site renamed";
    served_.store().replace_compute_profile(changed);
    testing::Reply approve = served_.post(approve_path(review));
    EXPECT_EQ(approve.status, 409);
    EXPECT_EQ(detail_of(approve), Json("compute profile changed after submission review"));
    EXPECT_TRUE(served_.store().list_jobs().empty());
}

}  // namespace
}  // namespace quvela::api

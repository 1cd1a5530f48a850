/*
 * Follows submission reviews from reservation to approval, expiry or cancellation, using a store
 * that already holds one custom profile. Time is passed in explicitly almost everywhere, so
 * deadlines are tested at exact instants without waiting. After a refusal the tests read the
 * reservation and the job list again, to tell a refusal that records something, such as an expiry,
 * from one that must leave no trace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "support/persistence/store.hpp"

namespace quvela::persistence {
namespace {

using namespace domain;
using namespace quvela::persistence::testing;

using quvela::testing::error_text;

// A store with one saved custom profile, and a helper that reserves a run on it. The base class
// and site are initialized before the constructor body runs, so the profile can be saved there,
// and it must be saved before reserve asks for its digest.
struct ReviewStore : Store {
    ComputeProfile site = profile("site", ComputeBackendType::custom);
    ReviewStore() { repo->save_compute_profile(site); }

    SubmissionReviewReservation reserve(const Time& expires_at) {
        SubmissionReviewReservation r;
        r.profile_id = site.id;
        // The digest is asked of the store because saving the reservation compares it with the
        // stored text. Calling reserve after a profile change would therefore bind the new text.
        r.profile_payload_sha256 = repo->compute_profile_payload_sha256(site.id);
        // Each reservation gets its own run specification, so two reservations in one store can be
        // approved without colliding on it.
        r.run_spec = run_spec();
        r.manifest_sha256 = std::string(64, '1');
        r.staging_fingerprint = std::string(64, '2');
        r.remote_path = "/scratch/quvela/run";
        r.created_at = at(0);
        r.updated_at = at(0);
        r.expires_at = expires_at;
        r = build(r);
        repo->save_submission_review(r);
        // Returns the built value that was saved, so tests can compare it with what is read back.
        return r;
    }
};

TEST(Reviews, ApprovingTwiceGivesOneJobWithItsReservedAttempt) {
    ReviewStore store;
    SubmissionReviewReservation review = store.reserve(at(900));
    EXPECT_EQ(store->get_submission_review(review.id), review);

    ConsumedReview first = store->consume_submission_review(review.id, at(10));
    // The later time must have no effect: the second call returns the stored records and creates
    // nothing.
    ConsumedReview second = store->consume_submission_review(review.id, at(20));
    EXPECT_EQ(first.job, second.job);
    EXPECT_EQ(first.attempt, second.attempt);
    EXPECT_EQ(first.run_spec, review.run_spec);
    EXPECT_EQ(first.job.state, JobState::validating);
    EXPECT_EQ(first.job.target_profile_id, store.site.id);
    // The attempt carries the id from the reservation, so what was reviewed and what runs share
    // one identity.
    EXPECT_EQ(first.attempt.id, review.attempt_id);
    EXPECT_EQ(first.attempt.attempt_number, 1);
    EXPECT_EQ(first.attempt.backend_type, ComputeBackendType::custom);
    EXPECT_EQ(first.attempt.idempotency_key,
              "job:" + first.job.id.str() + ":profile:" + store.site.id.str() + ":attempt:1");
    EXPECT_EQ(first.attempt.created_at, first.job.created_at);
    EXPECT_EQ(first.attempt.created_at, first.job.updated_at);
    // One event after two approvals shows that the repeat did not log the acceptance again.
    std::vector<JobEvent> events = store->list_events(first.job.id);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].sequence, Nat(1));
    EXPECT_EQ(events[0].kind, "state");
    EXPECT_EQ(events[0].message, "Reviewed custom-site submission accepted for validation.");
    EXPECT_EQ(store->list_jobs().size(), 1u);
    SubmissionReviewReservation stored = *store->get_submission_review(review.id);
    EXPECT_EQ(stored.status, ReviewStatus::consumed);
    EXPECT_EQ(stored.job_id, first.job.id);
    // Cancelling a consumed review returns it unchanged.
    EXPECT_EQ(store->cancel_submission_review(review.id, at(30)), stored);
}

TEST(Reviews, ExpiryAtExactlyExpiresAtIsRecordedAlthoughTheApprovalFails) {
    ReviewStore store;
    SubmissionReviewReservation review = store.reserve(at(900));
    // The approval comes exactly at the deadline, which already counts as expired because the
    // bound is inclusive.
    EXPECT_EQ(error_text([&] { store->consume_submission_review(review.id, at(900)); }),
              "StateConflictError: submission review expired");
    SubmissionReviewReservation stored = *store->get_submission_review(review.id);
    EXPECT_EQ(stored.status, ReviewStatus::expired);
    EXPECT_EQ(stored.updated_at, at(900));
    // The message changes from "expired" to "is expired": the first call found a pending review
    // past its deadline, while this one finds the status already stored.
    EXPECT_EQ(error_text([&] { store->consume_submission_review(review.id, at(901)); }),
              "StateConflictError: submission review is expired");
    // No time is given, so the clock is used, yet the update time stays at 900 because a settled
    // review is not rewritten.
    EXPECT_EQ(store->cancel_submission_review(review.id), stored);
    EXPECT_TRUE(store->list_jobs().empty());
}

TEST(Reviews, AChangedProfileDigestRefusesTheReviewAndTheApproval) {
    ReviewStore store;
    SubmissionReviewReservation review = store.reserve(at(900));
    // Starts from a valid reservation and replaces its ids and run specification, so a duplicate
    // key cannot be the cause of the refusal. Only the digest is wrong.
    SubmissionReviewReservation stale = review;
    stale.id = Uuid::random_v4();
    stale.attempt_id = Uuid::random_v4();
    stale.run_spec = run_spec();
    stale.profile_payload_sha256 = std::string(64, 'f');
    EXPECT_EQ(error_text([&] { store->save_submission_review(stale); }),
              "StateConflictError: compute profile changed during submission review");
    // The digest is still wrong, but the missing profile is reported, since the lookup comes
    // before the comparison.
    stale.profile_id = Uuid();
    EXPECT_EQ(error_text([&] { store->save_submission_review(stale); }), "LookupError: " + Uuid().str());

    // One changed field is enough to alter the stored text and with it the digest. The replacement
    // is allowed because a pending reservation is not a job and does not hold the profile.
    ComputeProfile changed = store.site;
    changed.enabled = false;
    store->replace_compute_profile(changed);
    EXPECT_EQ(error_text([&] { store->consume_submission_review(review.id, at(10)); }),
              "StateConflictError: compute profile changed after submission review");
    // Unlike an expiry, a changed profile is not recorded on the reservation.
    EXPECT_EQ(store->get_submission_review(review.id)->status, ReviewStatus::pending);
    EXPECT_TRUE(store->list_jobs().empty());
    EXPECT_EQ(error_text([&] { store->consume_submission_review(Uuid()); }), "LookupError: " + Uuid().str());
    EXPECT_EQ(error_text([&] { store->cancel_submission_review(Uuid()); }), "LookupError: " + Uuid().str());
}

TEST(Reviews, AFailedInsertLeavesTheReservationPending) {
    ReviewStore store;
    SubmissionReviewReservation review = store.reserve(at(900));
    // The run specification is stored beforehand, so the approval's first insert collides with it.
    // The failure comes after all checks have passed, which tests the rollback and not a refusal.
    store->save_run_spec(review.run_spec);
    EXPECT_THAT(error_text([&] { store->consume_submission_review(review.id, at(10)); }),
                ::testing::HasSubstr("IntegrityError"));
    EXPECT_EQ(store->get_submission_review(review.id)->status, ReviewStatus::pending);
    EXPECT_TRUE(store->list_jobs().empty());
}

TEST(Reviews, CancelAndExpireOnlyTouchPendingReservations) {
    ReviewStore store;
    SubmissionReviewReservation due = store.reserve(at(100));
    SubmissionReviewReservation later = store.reserve(at(300));
    // At 200 the deadline of 100 has passed and that of 300 has not, so exactly one reservation is
    // due.
    std::vector<SubmissionReviewReservation> expired = store->expire_submission_reviews(at(200));
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].id, due.id);
    EXPECT_EQ(expired[0].status, ReviewStatus::expired);
    EXPECT_EQ(store->get_submission_review(due.id), expired[0]);
    // The same sweep again finds nothing, because the first one left no pending reservation that
    // was due.
    EXPECT_TRUE(store->expire_submission_reviews(at(200)).empty());
    EXPECT_EQ(store->get_submission_review(later.id)->status, ReviewStatus::pending);

    // Cancellation ignores the deadline.
    SubmissionReviewReservation canceled = store->cancel_submission_review(later.id, at(400));
    EXPECT_EQ(canceled.status, ReviewStatus::canceled);
    EXPECT_EQ(canceled.updated_at, at(400));
    // The repeated cancel keeps the update time of 400, so the whole value equals the first
    // result.
    EXPECT_EQ(store->cancel_submission_review(later.id, at(500)), canceled);
    // The time 10 lies well before the deadline of 300, so the refusal can come only from the
    // canceled status.
    EXPECT_EQ(error_text([&] { store->consume_submission_review(later.id, at(10)); }),
              "StateConflictError: submission review is canceled");
}

}  // namespace
}  // namespace quvela::persistence

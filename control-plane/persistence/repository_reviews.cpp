// Exact custom-site submission reviews: a reservation binds the profile's
// stored text, the run, the attempt id and the planned staging until it is
// approved, discarded or runs out. Approval creates the job and its first
// attempt in one transaction and may be repeated.
#include "repository.hpp"
#include "core/digest.hpp"
#include "store_rows.hpp"

namespace quvela::persistence {

using namespace domain;

namespace {

constexpr std::string_view ACCEPTED_MESSAGE = "Reviewed custom-site submission accepted for validation.";

// Runs on the caller's connection, so cancel and consume read the reservation under the same write
// lock that covers their update.
std::optional<SubmissionReviewReservation> select_review(Connection& connection, const Uuid& id) {
    Statement statement = connection.prepare("SELECT payload_json FROM submission_reviews WHERE id = ?");
    statement.bind(1, id.str());
    return rows::read_one<SubmissionReviewReservation>(statement);
}

// Writes a status change of a pending reservation.
void update_pending_review(Connection& connection, const SubmissionReviewReservation& review) {
    // Status and update time are kept as columns and in the payload, and one statement writes them
    // all. The SQL filters of expiry and of this update use the columns, while readers get the
    // payload, so the two must not drift apart.
    const std::string updated_at = iso_text(review.updated_at);
    Statement statement = connection.prepare(
        "UPDATE submission_reviews SET status = ?, payload_json = ?, updated_at = ? "
        "WHERE id = ? AND status = 'pending'");
    statement.bind(1, std::string(to_text(review.status)))
        .bind(2, rows::payload(review))
        .bind(3, updated_at)
        .bind(4, review.id.str());
    statement.run();
    // The WHERE clause matches only a row that is still pending. Zero changed rows means the
    // reservation is gone or already settled, and the throw keeps the caller from reaching its
    // commit, so its other writes are undone.
    if (rows::changes(connection) != 1)
        throw StateConflictError("concurrent update of submission review " + review.id.str());
}

// Takes the reservation by value: callers that still need the original pass a copy, the others
// move it in. Only the status and the update time differ in the result.
SubmissionReviewReservation with_status(SubmissionReviewReservation review, ReviewStatus status,
                                        const Time& now) {
    review.status = status;
    review.updated_at = now;
    return review;
}

}  // namespace

void SQLiteRepository::save_submission_review(const SubmissionReviewReservation& reservation) {
    const std::string expires_at = iso_text(reservation.expires_at);
    const std::string updated_at = iso_text(reservation.updated_at);
    PooledConnection connection = session();
    // Taking the write lock first keeps the profile from being replaced between the digest check
    // and the insert.
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<rows::ProfileRow> profile = rows::select_profile(connection, reservation.profile_id);
    if (!profile) throw LookupError(reservation.profile_id.str());
    // The digest in the reservation was taken earlier, when the review was prepared. If the stored
    // text has changed since, the review describes another profile and is not recorded.
    if (sha256_hex(profile->payload_json) != reservation.profile_payload_sha256)
        throw StateConflictError("compute profile changed during submission review");
    Statement insert = connection.prepare(
        "INSERT INTO submission_reviews (id, profile_id, run_spec_id, attempt_id, status, "
        "payload_json, expires_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, reservation.id.str())
        .bind(2, reservation.profile_id.str())
        .bind(3, reservation.run_spec.id.str())
        .bind(4, reservation.attempt_id.str())
        .bind(5, std::string(to_text(reservation.status)))
        .bind(6, rows::payload(reservation))
        .bind(7, expires_at)
        .bind(8, updated_at);
    insert.run();
    transaction.commit();
}

std::optional<SubmissionReviewReservation> SQLiteRepository::get_submission_review(
    const Uuid& review_id) const {
    PooledConnection connection = session();
    return select_review(connection, review_id);
}

std::vector<SubmissionReviewReservation> SQLiteRepository::expire_submission_reviews(
    const std::optional<Time>& now_given) {
    // The time is read once, so the selection and each updated_at written in this run agree.
    const Time now = now_or_clock(now_given);
    const std::string now_text = iso_text(now);
    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::vector<SubmissionReviewReservation> due;
    {
        // The deadline is compared as text, so this relies on iso_text writing times in a form
        // whose text order is time order. The bound is inclusive, as in consume_submission_review:
        // a review due at 900 is expired at 900.
        Statement select = connection.prepare(
            "SELECT payload_json FROM submission_reviews WHERE status = 'pending' AND expires_at <= ?");
        select.bind(1, now_text);
        due = rows::read_all<SubmissionReviewReservation>(select);
    }
    std::vector<SubmissionReviewReservation> expired;
    // All due reservations change in one transaction. If one update fails, none of them is marked
    // and no list is returned.
    for (SubmissionReviewReservation& review : due) {
        expired.push_back(with_status(std::move(review), ReviewStatus::expired, now));
        update_pending_review(connection, expired.back());
    }
    transaction.commit();
    return expired;
}

SubmissionReviewReservation SQLiteRepository::cancel_submission_review(
    const Uuid& review_id, const std::optional<Time>& now_given) {
    const Time now = now_or_clock(now_given);
    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<SubmissionReviewReservation> review = select_review(connection, review_id);
    if (!review) throw LookupError(review_id.str());
    // A settled reservation is returned as stored, with its old status and update time, so a
    // repeated cancel is harmless. The caller must look at the returned status, since a consumed
    // review comes back as consumed, not canceled.
    if (review->status != ReviewStatus::pending) {
        transaction.commit();
        return *review;
    }
    SubmissionReviewReservation canceled = with_status(std::move(*review), ReviewStatus::canceled, now);
    update_pending_review(connection, canceled);
    transaction.commit();
    return canceled;
}

ConsumedReview SQLiteRepository::consume_submission_review(const Uuid& review_id,
                                                           const std::optional<Time>& now_given) {
    const Time now = now_or_clock(now_given);
    PooledConnection connection = session();
    Transaction transaction(connection, TransactionMode::immediate);
    std::optional<SubmissionReviewReservation> review = select_review(connection, review_id);
    if (!review) throw LookupError(review_id.str());

    // A repeated approval returns the job and attempt already created and writes nothing. It comes
    // before the deadline and profile checks, so a retry works even after either would refuse a
    // first approval. The job is read as it stands now and may have moved on from validating.
    if (review->status == ReviewStatus::consumed && review->job_id) {
        std::optional<rows::LeasedJob> job = rows::select_job(connection, *review->job_id);
        std::optional<JobAttempt> attempt = rows::select_attempt(connection, review->attempt_id);
        if (!job || !attempt) throw StateConflictError("consumed submission review is incomplete");
        transaction.commit();
        return ConsumedReview{std::move(job->job), std::move(*attempt), std::move(review->run_spec)};
    }
    // Expired and canceled reservations stop here, and the message names the status.
    if (review->status != ReviewStatus::pending)
        throw StateConflictError("submission review is " + std::string(to_text(review->status)));
    // The commit must come before the throw, because leaving with the transaction open would undo
    // the expiry. A later attempt then fails on the status check above instead.
    if (review->expires_at <= now) {
        // The expiry is kept although the approval fails.
        update_pending_review(connection, with_status(*review, ReviewStatus::expired, now));
        transaction.commit();
        throw StateConflictError("submission review expired");
    }
    // The profile is read again under the lock, and its stored text must still hash to the digest
    // that was reviewed. On a mismatch nothing is written, so the reservation stays pending.
    std::optional<rows::ProfileRow> profile = rows::select_profile(connection, review->profile_id);
    if (!profile) throw LookupError(review->profile_id.str());
    if (sha256_hex(profile->payload_json) != review->profile_payload_sha256)
        throw StateConflictError("compute profile changed after submission review");

    // From here on job, attempt and event all use the same now, so their times are equal. The job
    // starts in validating and not as a draft, since the review has already fixed its run and
    // target.
    Job job;
    job.project_id = review->run_spec.project_id;
    job.run_spec_id = review->run_spec.id;
    job.target_profile_id = review->profile_id;
    job.state = JobState::validating;
    job.created_at = now;
    job.updated_at = now;
    job = build(std::move(job));

    JobAttempt attempt;
    // The attempt takes the id set aside in the reservation, not a new one. That id is also how a
    // repeated approval finds the attempt again.
    attempt.id = review->attempt_id;
    attempt.job_id = job.id;
    attempt.attempt_number = 1;
    attempt.profile_id = review->profile_id;
    attempt.backend_type = profile->backend_type;
    // Built from the job, the profile and the attempt number: job J on profile P gives
    // "job:J:profile:P:attempt:1". The final 1 must match attempt_number.
    attempt.idempotency_key =
        "job:" + job.id.str() + ":profile:" + review->profile_id.str() + ":attempt:1";
    attempt.created_at = now;
    attempt = build(std::move(attempt));

    JobEvent event;
    event.job_id = job.id;
    event.attempt_id = attempt.id;
    // The job is new, so its first event starts the sequence at 1.
    event.sequence = Nat(1);
    event.kind = "state";
    event.state = JobState::validating;
    event.message = std::string(ACCEPTED_MESSAGE);
    event.created_at = now;
    event = build(std::move(event));

    // Rows go in so that each follows the ones it names: the run specification, the job, the
    // attempt, then the event. If one insert fails, for example because the run specification is
    // already stored, the exception undoes them all and the review remains pending.
    rows::insert_run_spec(connection, review->run_spec);
    rows::insert_job(connection, job);
    rows::insert_attempt(connection, attempt);
    rows::insert_event(connection, event);

    // The reservation is copied here because its run specification is still moved into the result
    // below. The job id must be set before the update, since the repeat path needs both the
    // consumed status and a job id.
    SubmissionReviewReservation consumed = with_status(*review, ReviewStatus::consumed, now);
    consumed.job_id = job.id;
    update_pending_review(connection, consumed);
    transaction.commit();
    return ConsumedReview{std::move(job), std::move(attempt), std::move(review->run_spec)};
}

}  // namespace quvela::persistence

// The records that belong to the job store itself rather than to the domain:
// a held job lease, and the reservation that an exact custom-site review
// stores until it is approved, discarded or runs out.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "domain/enums.hpp"
#include "domain/record.hpp"
#include "domain/records.hpp"
#include "core/errors.hpp"

namespace quvela::persistence {

// A check on the stored state failed: the job is not in the expected state,
// the move is not allowed, an identity is already bound, a key or a
// checkpoint does not match.
QUVELA_ERROR_KIND(StateConflictError, RuntimeError);
// The caller does not hold an unexpired lease on the job.
QUVELA_ERROR_KIND(LeaseConflictError, RuntimeError);

// Every state but draft and the terminal ones, in this order.
inline constexpr std::array<domain::JobState, 7> CLAIMABLE_STATES = {
    domain::JobState::validating, domain::JobState::staging,  domain::JobState::submitted,
    domain::JobState::queued,     domain::JobState::running,  domain::JobState::finalizing,
    domain::JobState::canceling};

// A job as read when its lease was taken, the owner and the lease's end.
struct JobLease {
    domain::Job job;
    std::string owner;
    Time expires_at;

    bool operator==(const JobLease&) const = default;
    static constexpr auto schema() {
        using R = JobLease;
        using domain::field;
        return domain::record<R>("JobLease", field("job", &R::job, {.required = true}),
                                 field("owner", &R::owner,
                                       {.required = true, .min_length = 1, .max_length = 255}),
                                 field("expires_at", &R::expires_at, {.required = true}));
    }
};

enum class ReviewStatus { pending, consumed, canceled, expired };
constexpr domain::EnumTable<ReviewStatus, 4> enum_table(ReviewStatus) {
    return {"ReviewStatus", {"pending", "consumed", "canceled", "expired"}};
}

// What a user approved for a custom site: the profile's stored text by its
// digest, the run, the attempt id drawn in advance, the bundle and staging
// identities and the exact remote directory.
struct SubmissionReviewReservation {
    Uuid id = Uuid::random_v4();
    Uuid profile_id;
    std::string profile_payload_sha256;
    domain::RunSpec run_spec;
    Uuid attempt_id = Uuid::random_v4();
    std::string manifest_sha256;
    std::string staging_fingerprint;
    std::string remote_path;
    ReviewStatus status = ReviewStatus::pending;
    std::optional<Uuid> job_id;
    Time created_at = utc_now();
    Time expires_at;
    Time updated_at = utc_now();

    bool operator==(const SubmissionReviewReservation&) const = default;
    static constexpr auto schema() {
        using R = SubmissionReviewReservation;
        using domain::field;
        namespace checks = domain::checks;
        return domain::record<R>(
            "SubmissionReviewReservation", field("id", &R::id),
            field("profile_id", &R::profile_id, {.required = true}),
            field("profile_payload_sha256", &R::profile_payload_sha256,
                  {.required = true, .pattern = checks::LOWER_HEX64}),
            field("run_spec", &R::run_spec, {.required = true}), field("attempt_id", &R::attempt_id),
            field("manifest_sha256", &R::manifest_sha256,
                  {.required = true, .pattern = checks::LOWER_HEX64}),
            field("staging_fingerprint", &R::staging_fingerprint,
                  {.required = true, .pattern = checks::LOWER_HEX64}),
            field("remote_path", &R::remote_path,
                  {.required = true, .min_length = 2, .max_length = 2048}),
            field("status", &R::status), field("job_id", &R::job_id),
            field("created_at", &R::created_at),
            field("expires_at", &R::expires_at, {.required = true}),
            field("updated_at", &R::updated_at));
    }
};

}  // namespace quvela::persistence

extern template struct quvela::domain::RecordIo<quvela::persistence::JobLease>;
extern template struct quvela::domain::RecordIo<quvela::persistence::SubmissionReviewReservation>;

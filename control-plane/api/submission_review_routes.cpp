/*
 * Serves the HTTP routes by which a custom-site job is reviewed, then approved or dropped, before
 * it runs. Creating a review builds the bundle, plans its remote staging and saves a reservation
 * holding the manifest hash, staging fingerprint and remote path. Approval rebuilds from the
 * reserved run spec and attempt id, compares those three values, and then consumes the reservation
 * into a job. The handlers share the repository in the app state and one reviewer, which builds,
 * plans and discards bundles; a reviewer backed by the custom SSH backend is defined at the end.
 */
#include "api/submission_review_routes.hpp"

#include <system_error>

#include "api/app.hpp"
#include "api/request_body.hpp"
#include "api/route_helpers.hpp"
#include "api/routes.hpp"
#include "core/async.hpp"
#include "compute/custom/site_backend.hpp"
#include "persistence/repository.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "workflows/bundle_builder.hpp"

namespace quvela::api {

namespace {

using domain::ComputeBackendType;
using persistence::SubmissionReviewReservation;

// The length of a review in microseconds, the unit plus_micros takes; one minute adds 60,000,000.
constexpr std::int64_t REVIEW_MICROS = SUBMISSION_REVIEW_MINUTES * 60 * 1'000'000;

// The kind name of a system, runtime or value error; nullopt for any other,
// which is not one the routes answer for.
std::optional<std::string> controlled_kind(const std::exception_ptr& failure) {
    // Rethrowing is how a stored exception_ptr gets matched by type, and the first handler that
    // fits supplies the name. Callers put just this kind in their replies, not the error's
    // message.
    try {
        std::rethrow_exception(failure);
    } catch (const ValueError& e) {
        return std::string(e.kind_name());
    } catch (const RuntimeError& e) {
        return std::string(e.kind_name());
    } catch (const FileError& e) {
        return std::string(e.kind_name());
    } catch (const TimeoutError& e) {
        return std::string(e.kind_name());
    } catch (const std::system_error& e) {
        // The standard exception has no kind_name of its own, so a helper derives one.
        return std::string(exception_kind_name(e));
    } catch (...) {
        return std::nullopt;
    }
}

// A bundle and its staging plan, or the failure of making them.
struct Prepared {
    // When failure is null, both optionals are set. When planning failed and was captured, bundle
    // is set but plan is empty, so callers test failure before they dereference either.
    std::optional<compute::JobBundle> bundle;
    std::optional<CustomSitePlan> plan;
    std::exception_ptr failure;
};

// Builds and plans inside offload. A build failure comes back in Prepared::failure; a planning
// failure does so only if plan_failures_too is true, and otherwise leaves through the co_await as
// an exception.
asio::awaitable<Prepared> prepare(std::shared_ptr<CustomSiteReviewer> reviewer, domain::RunSpec run_spec,
                                  domain::ComputeProfile profile, Uuid attempt_id, bool plan_failures_too) {
    // The work owns its copies of the run spec and profile and shares ownership of the reviewer,
    // so it does not depend on the caller's objects.
    auto work = [reviewer, run_spec = std::move(run_spec), profile = std::move(profile), attempt_id,
                 plan_failures_too]() -> Prepared {
        Prepared prepared;
        try {
            compute::JobBundle bundle = reviewer->build_bundle(run_spec);
            // The attempt id must be set before planning, because plan_stage receives this bundle.
            // Review and approval pass the same id, so both plans start from the same attempt.
            bundle.attempt_id = attempt_id;
            prepared.bundle = bundle;
        } catch (...) {
            prepared.failure = std::current_exception();
            return prepared;
        }
        if (plan_failures_too) {
            try {
                prepared.plan = reviewer->plan_stage(*prepared.bundle, profile);
            } catch (...) {
                prepared.failure = std::current_exception();
            }
        } else {
            prepared.plan = reviewer->plan_stage(*prepared.bundle, profile);
        }
        return prepared;
    };
    co_return co_await offload(std::move(work));
}

// Discards a review's bundle; system and value errors come back as false.
asio::awaitable<bool> discard(std::shared_ptr<CustomSiteReviewer> reviewer, Uuid run_spec_id) {
    auto work = [reviewer, run_spec_id]() -> std::exception_ptr {
        try {
            reviewer->discard_bundle(run_spec_id);
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    };
    // The failure travels back as a value and is sorted here. A type that none of the handlers
    // below matches goes on to the caller instead of becoming false.
    std::exception_ptr failure = co_await offload(std::move(work));
    if (!failure) co_return true;
    try {
        std::rethrow_exception(failure);
    } catch (const FileError&) {
    } catch (const ValueError&) {
    } catch (const std::system_error&) {
    }
    co_return false;
}

// Redacts the repository's message before it becomes the body of a 409 reply.
Json conflict(const std::exception& e) { return Json(redact_sensitive_text(e.what())); }

HttpResponse created_job(const persistence::ConsumedReview& consumed) {
    return HttpResponse::json(201, domain::to_json(CreatedJob{consumed.job, consumed.run_spec}));
}

// Being noreturn, it lets handlers use the reviewer freely after the null check that calls it.
[[noreturn]] void not_implemented() { throw HttpError(501, "Compute adapter is not implemented in this build."); }

SubmissionReviewReservation review_or_404(const AppState& state, const Uuid& id) {
    if (auto review = state.repository->get_submission_review(id)) return *review;
    throw HttpError(404, "Submission review not found.");
}

}  // namespace

// The handlers hold a reference to the app's state, so that state must outlive the routes. A null
// reviewer is accepted: the paths that need one then answer 501, while cancelling still works.
// Passing the clock in lets the caller decide what time expiry is measured against.
void register_submission_review_routes(Application& app, std::shared_ptr<CustomSiteReviewer> reviewer,
                                       Clock clock) {
    Router& router = app.router();
    const AppState& state = app.state();

    router.add("GET", "/api/v1/compute-profiles/{profile_id}/submission-review",
               [&state, reviewer](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   domain::ComputeProfile profile = profile_or_404(state, path_uuid(c, "profile_id"));
                   if (profile.backend_type != ComputeBackendType::custom)
                       throw HttpError(409, "Submission review is required only for custom-site profiles.");
                   if (!reviewer) not_implemented();
                   std::optional<CustomSubmissionReview> details = reviewer->details(profile);
                   if (!details) throw HttpError(422, "The custom-site profile is invalid and cannot be reviewed.");
                   co_return HttpResponse::json(200, domain::to_json(*details));
               });

    router.add(
        "POST", "/api/v1/submission-reviews/custom",
        [&state, reviewer, clock](RequestContext& c) -> asio::awaitable<HttpResponse> {
            CustomSubmissionReviewCreate body = read_body<CustomSubmissionReviewCreate>(c.request);
            // Overdue reviews are cleared before this request is checked, so the cleanup happens
            // even if the request is then refused. Without a reviewer their bundles could not be
            // removed, so expiry is skipped too. The result of discard is ignored, and a bundle
            // that will not go away does not block the new review.
            if (reviewer) {
                std::vector<SubmissionReviewReservation> expired =
                    state.repository->expire_submission_reviews(clock());
                for (const SubmissionReviewReservation& review : expired)
                    co_await discard(reviewer, review.run_spec.id);
            }
            domain::ComputeProfile profile = profile_or_404(state, body.profile_id);
            if (profile.backend_type != ComputeBackendType::custom)
                throw HttpError(409, "Exact submission review is available only for custom sites.");
            // The profile, reviewer and input checks all come before prepare, so a request refused
            // by them has built no bundle.
            compute::ValidationReport report = co_await validate_profile_contract(state, profile);
            require_valid_profile(report);
            if (!reviewer) not_implemented();
            std::optional<CustomSubmissionReview> details = reviewer->details(profile);
            if (!details) throw HttpError(422, "The custom-site profile is invalid and cannot be reviewed.");
            domain::RunSpec run_spec = run_spec_from_request(state, body.job);
            require_readable_inputs(run_spec);

            // Chosen here and stored in the reservation, so that approval can plan with the same
            // id.
            Uuid attempt_id = Uuid::random_v4();
            Prepared prepared = co_await prepare(reviewer, run_spec, profile, attempt_id, false);
            if (prepared.failure) {
                std::optional<std::string> kind = controlled_kind(prepared.failure);
                // An error without a controlled kind is passed on unchanged rather than reported
                // as a 422.
                if (!kind) std::rethrow_exception(prepared.failure);
                throw HttpError(422, Json("Run bundle could not be prepared for review (" +
                                          redact_sensitive_text(*kind) + ")."));
            }

            // Read after the bundle is built, so a slow build does not shorten the time left to
            // approve.
            Time now = clock();
            SubmissionReviewReservation reservation;
            reservation.id = Uuid::random_v4();
            reservation.profile_id = profile.id;
            reservation.profile_payload_sha256 = state.repository->compute_profile_payload_sha256(profile.id);
            reservation.run_spec = run_spec;
            reservation.attempt_id = attempt_id;
            // Stored in lower case, and approval lowers its own hash as well, so "AB12" and "ab12"
            // count as equal.
            reservation.manifest_sha256 = text::ascii_lower(prepared.bundle->manifest_sha256);
            reservation.staging_fingerprint = prepared.plan->staging_fingerprint;
            reservation.remote_path = prepared.plan->remote_path;
            reservation.created_at = now;
            reservation.updated_at = now;
            reservation.expires_at = now.plus_micros(REVIEW_MICROS);
            reservation = domain::build(std::move(reservation));
            // C++ does not allow co_await inside a catch handler, so the refusal is carried out of
            // the try block and the bundle is discarded afterwards. A null Json stands for a
            // missing profile and gives 404; a text value is the conflict message and gives 409.
            std::optional<Json> refused;
            try {
                state.repository->save_submission_review(reservation);
            } catch (const persistence::StateConflictError& e) {
                refused = conflict(e);
            } catch (const LookupError&) {
                refused = Json();
            }
            if (refused) {
                // No reservation was saved for this bundle, so it is removed before the error is
                // sent.
                co_await discard(reviewer, run_spec.id);
                if (refused->is_null()) throw HttpError(404, "Compute profile not found.");
                throw HttpError(409, *refused);
            }

            // Starts from the general profile details and adds the values fixed by this
            // reservation, which are the ones approval will compare.
            ExactCustomSubmissionReview exact = ExactCustomSubmissionReview::of(*details);
            exact.review_id = reservation.id;
            exact.run_spec_id = run_spec.id;
            exact.attempt_id = attempt_id;
            exact.manifest_sha256 = reservation.manifest_sha256;
            exact.staging_fingerprint = reservation.staging_fingerprint;
            exact.remote_path = reservation.remote_path;
            exact.expires_at = reservation.expires_at;
            co_return HttpResponse::json(201, domain::to_json(exact));
        });

    router.add(
        "POST", "/api/v1/submission-reviews/{review_id}/approve",
        [&state, reviewer, clock](RequestContext& c) -> asio::awaitable<HttpResponse> {
            Uuid review_id = path_uuid(c, "review_id");
            SubmissionReviewReservation review = review_or_404(state, review_id);
            // Shared by the repeat approval and the first one, so both map repository errors to
            // the same replies. It reads the clock at the moment of the call, not when the handler
            // starts.
            auto consume = [&state, &review_id, &clock]() -> persistence::ConsumedReview {
                try {
                    return state.repository->consume_submission_review(review_id, clock());
                } catch (const persistence::StateConflictError& e) {
                    throw HttpError(409, conflict(e));
                } catch (const LookupError&) {
                    throw HttpError(404, "Compute profile not found.");
                }
            };
            // A second approval answers with what the first one made.
            if (review.status == persistence::ReviewStatus::consumed) co_return created_job(consume());
            // A consumed review has already returned above, without a rebuild or a worker wake-up.
            // Any other status that is not pending is named in the 409.
            if (review.status != persistence::ReviewStatus::pending)
                throw HttpError(409, Json("Submission review is " + std::string(domain::to_text(review.status)) + "."));
            domain::ComputeProfile profile = profile_or_404(state, review.profile_id);
            if (!reviewer) not_implemented();
            // Only real runs go through the environment preflight; other modes move straight on to
            // the rebuild.
            if (review.run_spec.mode == domain::ExecutionMode::real) {
                workflows::WorkflowEnvironmentPreflight preflight = co_await workflow_environment_preflight(
                    state, review.run_spec.workflow_id, profile, review.run_spec.parameters,
                    review.run_spec.resources.gpus);
                if (!preflight.can_launch) refuse_unready_launch(preflight);
            }
            // Rebuilds from the reserved run spec and attempt id but with the profile as it is
            // now. Planning failures are captured here, so one with a controlled kind is answered
            // as a 409 like a build failure.
            Prepared prepared = co_await prepare(reviewer, review.run_spec, profile, review.attempt_id, true);
            if (prepared.failure) {
                std::optional<std::string> kind = controlled_kind(prepared.failure);
                if (!kind) std::rethrow_exception(prepared.failure);
                throw HttpError(409, Json("Reviewed bundle or profile changed (" + redact_sensitive_text(*kind) + ")."));
            }
            // One difference is enough to refuse: an equal manifest hash with another remote path
            // still gives 409, and the review is not consumed.
            if (text::ascii_lower(prepared.bundle->manifest_sha256) != review.manifest_sha256 ||
                prepared.plan->staging_fingerprint != review.staging_fingerprint ||
                prepared.plan->remote_path != review.remote_path)
                throw HttpError(409, "Reviewed bundle identity no longer matches the reserved path.");
            // Consuming comes after every check and before the wake-up, so the worker is not woken
            // for a job that was refused.
            const persistence::ConsumedReview consumed = consume();
            wake_lease_worker(state);
            co_return created_job(consumed);
        });

    router.add("DELETE", "/api/v1/submission-reviews/{review_id}",
               [&state, reviewer, clock](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   Uuid review_id = path_uuid(c, "review_id");
                   SubmissionReviewReservation review;
                   try {
                       // Cancelling reports a consumed review through its returned status rather
                       // than an exception, hence the check that follows.
                       review = state.repository->cancel_submission_review(review_id, clock());
                   } catch (const LookupError&) {
                       throw HttpError(404, "Submission review not found.");
                   }
                   if (review.status == persistence::ReviewStatus::consumed)
                       throw HttpError(409, "An approved submission cannot be discarded.");
                   // The cancellation is already recorded at this point, so a failed removal
                   // answers 500 but does not bring the review back. With no reviewer, the removal
                   // is skipped and the reply is 204.
                   if (reviewer && !co_await discard(reviewer, review.run_spec.id))
                       throw HttpError(500, "The review was canceled, but its local bundle could not be removed.");
                   HttpResponse response;
                   response.status = 204;
                   co_return response;
               });
}

// Registers the same routes with the reviewer held in the app state and the system clock.
void register_submission_review_routes(Application& app) {
    register_submission_review_routes(app, app.state().custom_site_reviewer, system_clock());
}

namespace {

// Joins a supplied build function, the bundle directory on disk and the custom SSH backend's
// planner behind the reviewer interface.
class BackendReviewer final : public CustomSiteReviewer {
public:
    BackendReviewer(std::function<compute::JobBundle(const domain::RunSpec&)> build, std::filesystem::path root)
        : build_(std::move(build)), bundle_root_(std::move(root)) {}

    // Returns nullopt when reading the configuration raises a ValueError, which the routes turn
    // into a 422.
    std::optional<CustomSubmissionReview> details(const domain::ComputeProfile& profile) override {
        compute::custom::CustomSiteProfileConfig config;
        try {
            config = compute::custom::read_site_config(profile.config);
        } catch (const ValueError&) {
            return std::nullopt;
        }
        // Trailing slashes are cut so the pattern below joins cleanly: "/data/jobs//" becomes
        // "/data/jobs". The size test keeps a bare "/" from becoming empty.
        std::string root = config.remote_root;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        CustomSubmissionReview review;
        review.profile_id = profile.id;
        review.backend_type = profile.backend_type;
        // With user "ops" and host "login1" this gives "ops@login1"; with no user it is just
        // "login1".
        review.ssh_target = config.user ? *config.user + "@" + config.host : config.host;
        review.port = config.port;
        review.proxy_jump = config.proxy_jump;
        review.remote_root = root;
        // The angle-bracket parts are literal text for the reader. The concrete path comes from
        // plan_stage once a bundle exists.
        review.remote_workspace_pattern = root + "/<run-spec-id>/<attempt-id>-<bundle-fingerprint>";
        review.adapter_id = config.adapter_id;
        review.wrapper_version = config.wrapper_version;
        review.wrapper_sha256 = config.wrapper_sha256;
        review.wrapper_commands = config.wrapper_commands();
        return domain::build(std::move(review));
    }
    compute::JobBundle build_bundle(const domain::RunSpec& run_spec) override { return build_(run_spec); }
    void discard_bundle(const Uuid& run_spec_id) override {
        // canonical resolves symbolic links and throws a filesystem_error if the root does not
        // exist. That is a std::system_error, so the discard helper reports it as false.
        workflows::discard_bundle_directory(std::filesystem::canonical(bundle_root_), run_spec_id.str());
    }
    CustomSitePlan plan_stage(const compute::JobBundle& bundle, const domain::ComputeProfile& profile) override {
        compute::ssh::RemoteStagePlan plan = compute::custom::CustomSiteSshBackend::plan_stage(bundle, profile);
        // The braces fill CustomSitePlan by position, so this order must follow the order of its
        // fields. The plan's remote_root is what the routes store and compare as the remote path.
        return {plan.remote_root, plan.staging_fingerprint};
    }

private:
    std::function<compute::JobBundle(const domain::RunSpec&)> build_;
    std::filesystem::path bundle_root_;
};

}  // namespace

// Callers get the interface type, since the class itself is local to this source.
std::shared_ptr<CustomSiteReviewer> make_custom_site_reviewer(
    std::function<compute::JobBundle(const domain::RunSpec&)> build_bundle, std::filesystem::path bundle_root) {
    return std::make_shared<BackendReviewer>(std::move(build_bundle), std::move(bundle_root));
}

}  // namespace quvela::api

// The exact review of custom-site submissions: the run is compiled and its
// remote directory planned without contacting the site, the plan is shown
// and reserved for 15 minutes, and approval rebuilds everything, checks that
// nothing changed and creates the job with its first attempt in one store
// transaction.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/views.hpp"
#include "compute/protocol/contract_records.hpp"
#include "domain/records.hpp"
#include "core/time.hpp"

namespace quvela::api {

class Application;

inline constexpr std::int64_t SUBMISSION_REVIEW_MINUTES = 15;

// Where a custom site would stage a bundle, as planned without contact.
struct CustomSitePlan {
    std::string remote_path;
    std::string staging_fingerprint;
};

// What the review routes need of the custom-site backend and the bundle
// builder. The blocking operations run on worker threads.
class CustomSiteReviewer {
public:
    virtual ~CustomSiteReviewer() = default;
    // The non-secret summary, or nullopt when the profile's configuration
    // does not read as a custom-site configuration.
    virtual std::optional<CustomSubmissionReview> details(const domain::ComputeProfile& profile) = 0;
    virtual compute::JobBundle build_bundle(const domain::RunSpec& run_spec) = 0;
    virtual void discard_bundle(const Uuid& run_spec_id) = 0;
    // `bundle` carries the reserved attempt id.
    virtual CustomSitePlan plan_stage(const compute::JobBundle& bundle, const domain::ComputeProfile& profile) = 0;
};

// The reviewer of this build: details and plans of the custom-site backend,
// bundles of the application's builder, discards below its bundle root.
std::shared_ptr<CustomSiteReviewer> make_custom_site_reviewer(
    std::function<compute::JobBundle(const domain::RunSpec&)> build_bundle, std::filesystem::path bundle_root);

// With the application's reviewer; without one (no custom-site backend in
// this build) the routes exist and answer that the adapter is not
// implemented.
void register_submission_review_routes(Application& app);
void register_submission_review_routes(Application& app, std::shared_ptr<CustomSiteReviewer> reviewer,
                                       Clock clock);

}  // namespace quvela::api

// The environment preflight: whether a compute target offers the scientific
// software a workflow needs, from the target's capability snapshot alone,
// with per-target guidance and, for this computer only, a complete install
// plan drawn from the allow-listed install table. Pure functions: nothing
// here touches a target.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "domain/record.hpp"
#include "domain/records.hpp"
#include "portable/json.hpp"

namespace quvela::workflows {

// A parameter of the wrong kind where a number was expected.
class TypeError : public Error {
public:
    using Error::Error;
    std::string_view kind_name() const noexcept override { return "TypeError"; }
};

struct RuntimeRequirement {
    std::string id;
    std::string label;
    std::vector<std::string> any_of;  // capability keys; any one meets it
    std::vector<std::string> local_install;
    std::vector<std::string> hpc_install;
    std::optional<std::string> installation_manager;  // "pip", "conda" or none
    std::vector<std::string> installation_packages;
    std::vector<std::string> installation_channels;

    bool operator==(const RuntimeRequirement&) const = default;
    static constexpr auto schema() {
        using R = RuntimeRequirement;
        using namespace domain;
        return record<R>("RuntimeRequirement",
                         field("id", &R::id, {.required = true, .pattern = "^[a-z][a-z0-9_.-]{1,63}$"}),
                         field("label", &R::label, {.required = true}),
                         field("any_of", &R::any_of, {.required = true}),
                         field("local_install", &R::local_install, {.required = true}),
                         field("hpc_install", &R::hpc_install, {.required = true}),
                         field("installation_manager", &R::installation_manager, {.pattern = "^(pip|conda)$"}),
                         field("installation_packages", &R::installation_packages),
                         field("installation_channels", &R::installation_channels));
    }
};

struct RuntimeRequirementCheck {
    std::string id;
    std::string label;
    std::string status;  // "ready" or "missing"
    std::vector<std::string> alternatives;
    std::vector<std::string> detected;  // in the order of alternatives
    std::vector<std::string> guidance;
    std::optional<std::string> installation_manager;
    std::vector<std::string> installation_packages;
    std::vector<std::string> installation_channels;
    // What was found for a ready check, which of its alternatives and, where
    // the target reported it, its version ("AutoDock Vina 1.2.3 (executable
    // /usr/bin/vina)"); none for a missing one.
    std::optional<std::string> found;
    std::optional<std::string> installed_version;
    // The catalogue's minimum for what was found ("MDAnalysis>=2.10"), and
    // the warning naming both when the installed version is below it: a
    // warning, never a block.
    std::optional<std::string> minimum_version;
    std::optional<std::string> warning;

    bool operator==(const RuntimeRequirementCheck&) const = default;
    static constexpr auto schema() {
        using R = RuntimeRequirementCheck;
        using namespace domain;
        return record<R>("RuntimeRequirementCheck",
                         field("id", &R::id, {.required = true, .pattern = "^[a-z][a-z0-9_.-]{1,63}$"}),
                         field("label", &R::label, {.required = true}),
                         field("status", &R::status, {.required = true, .pattern = "^(ready|missing)$"}),
                         field("alternatives", &R::alternatives, {.required = true}),
                         field("detected", &R::detected, {.required = true}),
                         field("guidance", &R::guidance, {.required = true}),
                         field("installation_manager", &R::installation_manager, {.pattern = "^(pip|conda)$"}),
                         field("installation_packages", &R::installation_packages),
                         field("installation_channels", &R::installation_channels),
                         field("found", &R::found), field("installed_version", &R::installed_version),
                         field("minimum_version", &R::minimum_version), field("warning", &R::warning));
    }
};

struct WorkflowEnvironmentPreflight {
    std::string schema_version{domain::SCHEMA_VERSION};
    std::string workflow_id;
    Uuid profile_id;
    domain::ComputeBackendType backend_type{};
    std::string status;  // "ready" or "install_required"
    bool can_launch = false;
    Time checked_at = utc_now();
    std::vector<RuntimeRequirementCheck> checks;
    // "user_approved_local", "administrator_managed_hpc" or "image_managed"
    std::string installation_policy;
    std::optional<std::string> scientific_python;
    std::int64_t monitor_after_seconds = 5;
    // What the target's discovery warned of that does not stop the run,
    // told beside the verdict; what stops it is the target check instead.
    std::vector<std::string> warnings;

    bool operator==(const WorkflowEnvironmentPreflight&) const = default;
    static constexpr auto schema() {
        using R = WorkflowEnvironmentPreflight;
        using namespace domain;
        return record<R>(
            "WorkflowEnvironmentPreflight",
            schema_version_field<R>(),
            field("workflow_id", &R::workflow_id, {.required = true}),
            field("profile_id", &R::profile_id, {.required = true}),
            field("backend_type", &R::backend_type, {.required = true}),
            field("status", &R::status, {.required = true, .pattern = "^(ready|install_required)$"}),
            field("can_launch", &R::can_launch, {.required = true}),
            field("checked_at", &R::checked_at,
                  {.check = +[](Time& t) { checks::timezone_aware(t, "checked_at"); }}),
            field("checks", &R::checks),
            field("installation_policy", &R::installation_policy,
                  {.required = true,
                   .pattern = "^(user_approved_local|administrator_managed_hpc|image_managed)$"}),
            field("scientific_python", &R::scientific_python),
            field("monitor_after_seconds", &R::monitor_after_seconds, {.min = 5, .max = 5}),
            field("warnings", &R::warnings));
    }
};

// Built by the service's install route.
struct WorkflowEnvironmentInstallResult {
    std::string schema_version{domain::SCHEMA_VERSION};
    std::string workflow_id;
    Uuid profile_id;
    std::string status;  // "ready" or "check_required"
    std::vector<std::string> packages;
    std::string scientific_python;
    WorkflowEnvironmentPreflight preflight;

    bool operator==(const WorkflowEnvironmentInstallResult&) const = default;
    static constexpr auto schema() {
        using R = WorkflowEnvironmentInstallResult;
        using namespace domain;
        return record<R>("WorkflowEnvironmentInstallResult",
                         schema_version_field<R>(),
                         field("workflow_id", &R::workflow_id, {.required = true}),
                         field("profile_id", &R::profile_id, {.required = true}),
                         field("status", &R::status, {.required = true, .pattern = "^(ready|check_required)$"}),
                         field("packages", &R::packages),
                         field("scientific_python", &R::scientific_python, {.required = true}),
                         field("preflight", &R::preflight, {.required = true}));
    }
};

// The runtime requirements of a workflow, in order. `parameters`: the run's
// parameter map, or null for none. Throws ValueError for a validation_ns that
// is neither a number nor numeric text, TypeError for a non-empty list or
// object there.
std::vector<RuntimeRequirement> requirements_for(const std::string& workflow_id, const Json& parameters);

// The check that stands for what the target's discovery found that stops
// every run there (a missing bucket, container, queue ...), whatever is
// installed: its guidance is the discovery's own sentences.
inline constexpr std::string_view TARGET_CHECK = "compute_target";

// The check that stands for a GPU request this computer cannot meet.
inline constexpr std::string_view GPU_REQUEST_CHECK = "gpu_request";

// The sentence that refuses a run asking for `gpus` GPUs on this computer
// when it reports none.
std::string gpu_request_refusal(std::int64_t gpus);
// The same for a run of this workflow: one that cannot run without a GPU is
// pointed at another target instead of at fewer GPUs.
std::string gpu_request_refusal(const std::string& workflow_id, const Json& parameters, std::int64_t gpus);

// `gpus`: the GPUs the run asks for. On this computer a request that its
// discovery cannot meet (no accelerator reported) is a missing check of its
// own, first in the report. A discovery warning that stops every run on the
// target makes the target check missing; the others are the report's
// warnings (on this computer the checks judge the software its warnings
// name).
WorkflowEnvironmentPreflight evaluate_environment(const std::string& workflow_id, const Json& parameters,
                                                  const domain::ComputeProfile& profile,
                                                  const domain::CapabilitySnapshot& snapshot,
                                                  std::int64_t gpus = 0);

// The check of a report that blocks a run whose pipeline this build lacks
// (id PIPELINE_CHECK of pipelines.hpp), if any.
const RuntimeRequirementCheck* pipeline_check(const WorkflowEnvironmentPreflight& report);

// The missing GPU-request check of a report, if any.
const RuntimeRequirementCheck* gpu_request_check(const WorkflowEnvironmentPreflight& report);

// The missing target check of a report, if any.
const RuntimeRequirementCheck* target_check(const WorkflowEnvironmentPreflight& report);

struct InstallPlan {
    std::vector<std::string> pip_packages;
    std::vector<std::string> conda_packages;
    std::vector<std::string> conda_channels;
    bool operator==(const InstallPlan&) const = default;
};

// The complete allow-listed plan for a local report with missing checks;
// none when anything missing cannot be installed that way.
std::optional<InstallPlan> installable_environment_packages(const WorkflowEnvironmentPreflight& report);

}  // namespace quvela::workflows

extern template struct quvela::domain::RecordIo<quvela::workflows::RuntimeRequirement>;
extern template struct quvela::domain::RecordIo<quvela::workflows::RuntimeRequirementCheck>;
extern template struct quvela::domain::RecordIo<quvela::workflows::WorkflowEnvironmentPreflight>;
extern template struct quvela::domain::RecordIo<quvela::workflows::WorkflowEnvironmentInstallResult>;

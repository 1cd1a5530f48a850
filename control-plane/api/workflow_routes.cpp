#include "api/workflow_routes.hpp"
#include "api/routes.hpp"

#include <sys/stat.h>

#include <system_error>

#include "api/app.hpp"
#include "api/request_body.hpp"
#include "api/route_helpers.hpp"
#include "core/async.hpp"
#include "compute/local/local_backend.hpp"
#include "compute/local/scientific_runtime.hpp"
#include "core/file_uri.hpp"
#include "core/guards.hpp"
#include "core/redaction.hpp"
#include "core/text.hpp"
#include "workflows/fasta.hpp"
#include "workflows/preflight.hpp"
#include "workflows/registry.hpp"

namespace quvela::api {

using namespace domain;
namespace fs = std::filesystem;

namespace {

// One sentence of an installer's failure: its first line ("pip exited with
// code 1", with the first line kept of its output) and its output's last
// line, which names the cause; never the whole of what the tool printed.
std::string installer_cause(const std::string& message) {
    constexpr std::size_t LONGEST = 300;
    const std::vector<std::string> lines = text::split(message, '\n');
    std::string out = lines.empty() ? std::string() : lines.front();
    if (lines.size() > 1) {
        const std::size_t detail = out.find(": ");
        if (detail != std::string::npos) out.resize(detail);
        out += ": " + lines.back();
    }
    return std::string(text::cut(out, LONGEST));
}

const WorkflowDefinition& workflow_or_404(const AppState& state, std::string_view workflow_id) {
    try {
        return state.registry->get(workflow_id);
    } catch (const workflows::WorkflowNotFoundError&) {
        throw HttpError(404, "Workflow not found.");
    }
}

[[noreturn]] void unprocessable(std::string_view message) {
    throw HttpError(422, redact_sensitive_text(message));
}

workflows::FastaInspection inspect_path(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        throw ValueError("Symbolic-link FASTA inputs are not allowed.");
    return workflows::inspect_fasta(path);
}

// What the preflight and install routes are asked: the path's workflow,
// and the body's profile (404 when it is not stored) and parameters.
struct WorkflowOnProfile {
    std::string workflow_id;
    ComputeProfile profile;
    Json parameters;
    std::int64_t gpus = 0;
};

WorkflowOnProfile workflow_on_profile(const AppState& state, RequestContext& c) {
    WorkflowPreflightRequest body = read_body<WorkflowPreflightRequest>(c.request);
    ComputeProfile profile = profile_or_404(state, body.profile_id);
    return {c.path_param("workflow_id"), std::move(profile), std::move(body.parameters), body.gpus};
}

// Installs what the preflight found missing on this computer, from the
// allow-listed plan only, then checks the environment again.
asio::awaitable<workflows::WorkflowEnvironmentInstallResult> install_environment(const AppState& state,
                                                                                 std::string workflow_id,
                                                                                 ComputeProfile profile,
                                                                                 Json parameters,
                                                                                 std::int64_t gpus) {
    workflows::WorkflowEnvironmentPreflight preflight =
        co_await workflow_environment_preflight(state, workflow_id, profile, parameters, gpus);
    if (preflight.installation_policy != "user_approved_local")
        throw HttpError(409,
                        "Quvela only installs software into an explicitly selected local scientific environment. "
                        "Configure shared clusters and managed images through their administrator controls.");
    workflows::WorkflowEnvironmentInstallResult result;
    result.workflow_id = workflow_id;
    result.profile_id = profile.id;
    if (preflight.can_launch) {
        result.status = "ready";
        result.scientific_python = preflight.scientific_python.value_or("");
        result.preflight = std::move(preflight);
        co_return result;
    }
    // No install makes a pipeline this build lacks appear.
    if (const workflows::RuntimeRequirementCheck* pipeline = workflows::pipeline_check(preflight))
        throw HttpError(409, pipeline->guidance.front());
    std::optional<workflows::InstallPlan> plan = workflows::installable_environment_packages(preflight);
    if (!plan) {
        std::vector<std::string> missing;
        for (const workflows::RuntimeRequirementCheck& check : preflight.checks)
            if (check.status == "missing") missing.push_back(check.label);
        throw HttpError(409, "Quvela cannot install every missing requirement automatically: " +
                                 text::join(missing, ", ") +
                                 ". Review the target-specific setup instructions and check again.");
    }
    auto found = state.backends.find(ComputeBackendType::local);
    auto* installer = found == state.backends.end()
                          ? nullptr
                          : dynamic_cast<compute::local::LocalBackend*>(found->second.get());
    if (!installer) throw HttpError(501, "This build does not include the local scientific installer.");

    std::optional<std::string> interpreter;
    std::optional<HttpError> refusal;
    try {
        interpreter = co_await installer->install_scientific_dependencies(profile, plan->pip_packages,
                                                                          plan->conda_packages, plan->conda_channels);
    } catch (const compute::local::InstallInProgressError&) {
        // The installers of one environment must not run over each other.
        refusal.emplace(409,
                        "Another installation into this scientific environment is still running. Wait for it to "
                        "finish, then check again.");
    } catch (const TimeoutError&) {
        refusal.emplace(504,
                        "Scientific software installation exceeded 14 minutes and was stopped. Check the network "
                        "connection, then try again.");
    } catch (const std::exception& e) {
        if (!dynamic_cast<const RuntimeError*>(&e) && !dynamic_cast<const ValueError*>(&e) &&
            !dynamic_cast<const FileError*>(&e) && !dynamic_cast<const std::system_error*>(&e))
            throw;
        const std::string message = installer_cause(redact_sensitive_text(e.what()));
        refusal.emplace(502, "Scientific software installation failed" + (message.empty() ? "." : ": " + message));
    }
    if (refusal) throw *refusal;

    workflows::WorkflowEnvironmentPreflight after =
        co_await workflow_environment_preflight(state, std::move(workflow_id), profile, std::move(parameters), gpus);
    result.status = after.can_launch ? "ready" : "check_required";
    result.packages = plan->conda_packages;
    result.packages.insert(result.packages.end(), plan->pip_packages.begin(), plan->pip_packages.end());
    result.scientific_python = *interpreter;
    result.preflight = std::move(after);
    co_return result;
}

}  // namespace

asio::awaitable<FastaInspectionView> inspect_fasta_uri(std::string uri) {
    std::optional<workflows::FastaInspection> inspection;
    std::optional<std::string> refusal;
    try {
        fs::path path = file_uri_to_path(uri);
        auto work = [path] { return inspect_path(path); };
        inspection = co_await offload(std::move(work));
    } catch (const workflows::UnicodeDecodeError&) {
        refusal = "The FASTA must be UTF-8 text.";
    } catch (const workflows::FileNotFoundError&) {
        refusal = "The selected FASTA file is not available.";
    } catch (const FileError& e) {
        refusal = redact_sensitive_text(e.what());
    } catch (const ValueError& e) {
        refusal = redact_sensitive_text(e.what());
    } catch (const std::system_error& e) {
        refusal = redact_sensitive_text(e.what());
    }
    if (refusal) unprocessable(*refusal);

    FastaInspectionView view;
    view.filename = inspection->filename;
    view.record_count = inspection->record_count;
    view.total_residues = inspection->total_residues;
    view.first_record_residues = inspection->first_record_residues;
    std::optional<std::string> issue = workflows::single_protein_fasta_issue(*inspection);
    view.accepted = !issue;
    view.message = issue ? *issue
                         : "Ready: 1 protein record with " +
                               workflows::with_thousands_separators(inspection->first_record_residues) +
                               " residues.";
    co_return view;
}

void register_workflow_routes(Application& app) {
    Router& router = app.router();
    const AppState* state = &app.state();

    router.add("GET", "/api/v1/workflows", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        bool include_planned = query_flag(c.request, "include_planned", true);
        JsonArray items;
        for (const WorkflowDefinition& definition : state->registry->list(include_planned))
            items.push_back(to_json(definition));
        co_return HttpResponse::json(200, Json(std::move(items)));
    });

    router.add("POST", "/api/v1/workflows/protein.structure_prediction/inspect-fasta",
               [](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   FastaInspectRequest body = read_body<FastaInspectRequest>(c.request);
                   FastaInspectionView view = co_await inspect_fasta_uri(std::move(body.uri));
                   co_return HttpResponse::json(200, to_json(view));
               });

    router.add("GET", "/api/v1/workflows/{workflow_id}/schema", [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
        const WorkflowDefinition& definition = workflow_or_404(*state, c.path_param("workflow_id"));
        Json full = to_json(definition);
        co_return HttpResponse::json(200, Json::object({
                                              {"id", Json(definition.id)},
                                              {"version", Json(definition.version)},
                                              {"readiness", *full.find("readiness")},
                                              {"runnable", Json(definition.is_runnable())},
                                              {"supported_modes", *full.find("supported_modes")},
                                              {"inputs", definition.input_schema},
                                              {"parameters", definition.parameter_schema},
                                              {"limitations", *full.find("limitations")},
                                          }));
    });

    if (!state->repository) return;  // the routes below read compute profiles

    router.add("POST", "/api/v1/workflows/{workflow_id}/preflight",
               [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   WorkflowOnProfile asked = workflow_on_profile(*state, c);
                   workflows::WorkflowEnvironmentPreflight preflight = co_await workflow_environment_preflight(
                       *state, std::move(asked.workflow_id), std::move(asked.profile), std::move(asked.parameters),
                       asked.gpus);
                   co_return HttpResponse::json(200, to_json(preflight));
               });

    router.add("POST", "/api/v1/workflows/{workflow_id}/install",
               [state](RequestContext& c) -> asio::awaitable<HttpResponse> {
                   WorkflowOnProfile asked = workflow_on_profile(*state, c);
                   workflows::WorkflowEnvironmentInstallResult result = co_await install_environment(
                       *state, std::move(asked.workflow_id), std::move(asked.profile), std::move(asked.parameters),
                       asked.gpus);
                   co_return HttpResponse::json(200, to_json(result));
               });
}

}  // namespace quvela::api
